#!/usr/bin/env bash
# Builds and runs the console append benchmark (release build in build/bench).
# Usage: bench/console_append.sh [lines]   (default 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target console_append_bench >/dev/null
exec build/bench/interface/console_append_bench "$@"

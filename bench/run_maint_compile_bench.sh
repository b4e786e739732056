#!/usr/bin/env bash
# Builds and runs the category compile benchmark (optimised build in build/bench).
# Usage: bench/run_maint_compile_bench.sh [files] [work directory]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BENCH=ON -DMV_GUI=OFF >/dev/null
cmake --build build/bench --target maint_compile_bench
build/bench/bench/maint_compile_bench "$@"

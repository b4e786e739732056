#!/usr/bin/env bash
# Builds and runs the terminal search benchmark (optimised build in build/bench).
# Usage: bench/run_search_bench.sh [names (1000000)] [work directory (/tmp)]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BENCH=ON -DMV_GUI=OFF >/dev/null
cmake --build build/bench --target search_bench mvsearch
build/bench/bench/search_bench build/bench/tools/mvsearch "$@"

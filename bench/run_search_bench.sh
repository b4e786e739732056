#!/usr/bin/env bash
# Builds and runs the terminal search benchmark (optimised build in build/bench).
# Usage: bench/run_search_bench.sh [names (1000000)] [work directory (/tmp)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
mv_bench_build search_bench mvsearch
"$MV_BENCH_BUILD"/bench/search_bench "$MV_BENCH_BUILD"/tools/mvsearch "$@"

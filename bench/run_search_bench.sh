#!/usr/bin/env bash
# Builds and runs the terminal search benchmark (optimised build in build/bench): mvsearch beside
# grep -c -i (LC_ALL=C and this locale) and rg --count-matches -i -a over the same category name
# files, and mvsearch --threads 1 beside rg -j1, ROUNDS rounds with the order rotating, each run
# checked for the same hit count (bench/search_bench.cpp). Prints median and spread of each side and
# the goals (mvsearch within 2x of the faster grep of each round; at most rg's time), and the
# one-thread ratio without a goal.
# Usage: bench/run_search_bench.sh [names (1000000)] [work directory (/tmp)] [rounds (7)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
mv_bench_build search_bench mvsearch
figures=$(mktemp /tmp/mvsearchfigures-XXXXXX)
trap 'rm -f "$figures"' EXIT
"$MV_BENCH_BUILD"/bench/search_bench "$MV_BENCH_BUILD"/tools/mvsearch "$figures" "${1:-1000000}" "${2:-/tmp}" "${3:-7}" ||
  mv_bench_fail "mvsearch and grep did not find the same hits (or a run failed)"
echo
# shellcheck disable=SC2046  # one argument per side line
mv_bench_stats --unit ms --goal "mvsearch/fastest_grep <= 2" --goal "mvsearch/rg <= 1" \
  --ratio "mvsearch_1thread/rg_1thread" $(cat "$figures")

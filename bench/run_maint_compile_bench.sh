#!/usr/bin/env bash
# Category compile of one machine with many files beside a plain copy of the same bytes, several
# rounds alternately (optimised build in build/bench). Prints the median and spread of both
# throughputs and the ratio of the medians (goal: the compile at least a quarter of the copy's
# speed), and the peak memory. Fails when a round's compile did not put every file into the
# category files as the machine's record says, or the copy is short.
# Usage: bench/run_maint_compile_bench.sh [files (1000000)] [work directory (.)] [rounds (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
mv_bench_build maint_compile_bench
out=$("$MV_BENCH_BUILD"/bench/maint_compile_bench "$@") || mv_bench_fail "the compile did not do its work"
grep -v '^round' <<<"$out"
compile=$(sed -nE 's/^round compile_mb_per_s=([0-9.]+).*/\1/p' <<<"$out" | paste -sd,)
copy=$(sed -nE 's/^round .*copy_mb_per_s=([0-9.]+).*/\1/p' <<<"$out" | paste -sd,)
mv_bench_stats --unit MB/s --goal "compile/copy >= 0.25" "compile=$compile" "copy=$copy"

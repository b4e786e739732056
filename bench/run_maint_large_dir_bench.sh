#!/usr/bin/env bash
# The category compile of one machine whose directory file is 3 GB (its directory records spread
# over a sparse file), beside a plain copy of the same bytes, several rounds alternately (optimised
# build in build/bench). Goals: the compile's own peak memory under 64 MB (the check of each round
# runs in a process of its own), and the compile at least 0.4 of the copy's speed. Fails when a
# round's compile did not put every file into the category files under its own directory.
# Usage: bench/run_maint_large_dir_bench.sh [files (1000000)] [work directory (.)] [rounds (3)] [directory file bytes (3 GB)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
mv_bench_build maint_compile_bench
files=${1:-1000000}
work=${2:-.}
rounds=${3:-3}
bytes=${4:-3000000000}
out=$("$MV_BENCH_BUILD"/bench/maint_compile_bench "$files" "$work" "$rounds" "$bytes") ||
  mv_bench_fail "the compile did not do its work"
grep -v '^round' <<<"$out"
compile=$(sed -nE 's/^round compile_mb_per_s=([0-9.]+).*/\1/p' <<<"$out" | paste -sd,)
copy=$(sed -nE 's/^round .*copy_mb_per_s=([0-9.]+).*/\1/p' <<<"$out" | paste -sd,)
mv_bench_stats --unit MB/s --goal "compile/copy >= 0.4" "compile=$compile" "copy=$copy"
peak=$(sed -nE 's/^result peak_rss_mb=([0-9.]+).*/\1/p' <<<"$out")
verdict=$(awk -v p="$peak" 'BEGIN { print (p < 64 ? "met" : "NOT met") }')
echo "compile's own peak memory ${peak} MB   goal < 64 MB   ${verdict}"

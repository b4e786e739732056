#!/usr/bin/env bash
# Console panel benchmark (not part of the test command): one worker thread prints coloured lines
# through a visible panel's handle, several runs. Goals: at least 50 000 lines/s in every tenth of
# the run (as the worker sees it) and overall until the last line is shown, the last tenth at least
# 0.67 of the first (flat), resident memory growth under 100 MB.
# Each run checks that the panel holds exactly the newest lines up to its limit, in order and in
# their colours, and the script fails when one does not.
# Usage: bench/console_append.sh [lines (1000000)] [runs (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
lines=${1:-1000000}
runs=${2:-3}
mv_bench_build console_append_bench

slowest=() flat=() rss=() shown=()
for run in $(seq "$runs"); do
  out=$("$MV_BENCH_BUILD"/bench/console_append_bench "$lines" 2> >(grep -v XDG_RUNTIME_DIR >&2)) || mv_bench_fail "run $run: the panel did not show the lines printed"
  echo "run $run: $(grep -v '^result' <<<"$out" | tr '\n' ' ')"
  result=$(grep '^result' <<<"$out")
  slowest+=("$(sed -E 's/.*slowest_tenth_lines_per_s=([0-9.]+).*/\1/' <<<"$result")")
  flat+=("$(sed -E 's/.*last_to_first=([0-9.]+).*/\1/' <<<"$result")")
  rss+=("$(sed -E 's/.*rss_growth_mb=([0-9.-]+).*/\1/' <<<"$result")")
  shown+=("$(sed -E 's/.*shown_lines_per_s=([0-9.]+).*/\1/' <<<"$result")")
done
mv_bench_stats --goal "slowest_tenth >= 50000" --goal "shown_overall >= 50000" --goal "last_to_first >= 0.67" \
  --goal "rss_growth_mb <= 100" \
  "slowest_tenth=$(mv_bench_join "${slowest[@]}")" \
  "shown_overall=$(mv_bench_join "${shown[@]}")" \
  "last_to_first=$(mv_bench_join "${flat[@]}")" \
  "rss_growth_mb=$(mv_bench_join "${rss[@]}")"

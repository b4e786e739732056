# Sourced by every bench script (from the source root): one configuration of build/bench, the same
# whichever script ran first, and the figures of repeated runs.

MV_BENCH_BUILD=build/bench

# mv_bench_build TARGET...: configures build/bench with every option given explicitly (so a script
# never inherits another one's choices from the cache) and builds the named targets.
mv_bench_build() {
  cmake -S . -B "$MV_BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BENCH=ON -DMV_GUI=ON \
    -DMV_SANITIZE=OFF -DMV_FUZZ=OFF -DMV_WERROR=OFF >/dev/null
  local log
  if ! log=$(cmake --build "$MV_BENCH_BUILD" --target "$@" 2>&1); then
    echo "$log" >&2
    echo "building $* failed" >&2
    return 1
  fi
}

# mv_bench_stats ARGS...: median and spread of each side, and the goals (bench/benchstats.py).
mv_bench_stats() { /usr/bin/python3 bench/benchstats.py "$@"; }

# mv_bench_fail MESSAGE: the two sides did not do the same work; the figures mean nothing.
mv_bench_fail() {
  echo "BENCH FAILED: $*" >&2
  exit 1
}

# mv_bench_alternate ROUND A B: runs the commands A and B, A first in odd rounds, B first in even
# ones, so that neither side always meets the caches the other one warmed.
mv_bench_alternate() {
  if [ $(($1 % 2)) -eq 1 ]; then "$2"; "$3"; else "$3"; "$2"; fi
}

# mv_bench_same_listing WHAT EXPECTED_FILE INDEX_FILE: fails unless the two sorted listings are equal.
mv_bench_same_listing() {
  cmp -s "$2" "$3" && return 0
  diff "$2" "$3" | head -5 >&2
  mv_bench_fail "$1: the index and the reference listing differ"
}

# mv_bench_rate COUNT SECONDS: COUNT per second, rounded.
mv_bench_rate() { /usr/bin/python3 -c "print(f'{$1 / $2:.0f}')"; }

# mv_bench_seconds START END: the seconds between two `date +%s.%N` readings.
mv_bench_seconds() { /usr/bin/python3 -c "print(f'{$2 - $1:.3f}')"; }

# mv_bench_join VALUE...: the values joined by commas, as mv_bench_stats takes them.
mv_bench_join() {
  local IFS=,
  echo "$*"
}

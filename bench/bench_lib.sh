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

#!/usr/bin/env bash
# Builds and runs the web search page's load benchmark (release build in build/bench): 200 clients
# at once searching 1 000 000 names through HTTP on loopback, each pausing about a second between
# searches; goal: median latency under 100 ms, no error. Then the same without pauses (no goal).
# Usage: bench/websearch_load.sh [names (1000000)] [clients (200)] [seconds (10)] [pause ms (1000)] [work dir (/tmp)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
mv_bench_build websearch_load
exec "$MV_BENCH_BUILD"/bench/websearch_load "$@"

#!/usr/bin/env bash
# Builds and runs the web search page's load benchmark (release build in build/bench): 200 clients
# at once searching 1 000 000 names (or as many as given) through HTTP on loopback, each pausing
# about a second between searches; goals: median latency under 5 ms, 99% under 50 ms, no error;
# then the same without pauses: at least 5 000 searches a second; the search core's name index
# under 2x the size of the name files, its build time printed beside the maintenance run's;
# grep -c -i and rg --count-matches -i -a over the same name files beside it.
# Usage: bench/websearch_load.sh [names (1000000)] [clients (200)] [seconds (10)] [pause ms (1000)] [work dir (/tmp)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
mv_bench_build websearch_load
exec "$MV_BENCH_BUILD"/bench/websearch_load "$@"

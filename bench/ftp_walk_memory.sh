#!/usr/bin/env bash
# Peak memory of an FTP walk over one listing of N subdirectories (default 1 000 000), measured in
# the walker's own process (not part of the test command).
# Usage: bench/ftp_walk_memory.sh [subdirectories (1000000)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
count=${1:-1000000}
mv_bench_build ftp_walk_memory_bench

work=$(mktemp -d /tmp/mvftpmem-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/temp/index"
mkfifo "$work/port"
/usr/bin/python3 bench/ftp_huge_listing_server.py "$count" > "$work/port" &
server_pid=$!
read -r _ port < "$work/port"
echo "listing server on 127.0.0.1:$port with $count subdirectories"
"$MV_BENCH_BUILD/bench/ftp_walk_memory_bench" "$work" "$port" "$count" || mv_bench_fail "the walk did not index every directory, or its memory missed the goal"

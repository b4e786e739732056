#!/usr/bin/env bash
# Benchmark of the FTP site walk against two peers on the same server (not part of the test command).
#
# Builds a tree of 50 000 empty files in 2 000 directories, serves it with pyftpdlib
# (tests/support/pyftpd_server.py) and walks it with the console's FTP indexer in active mode
# (FtpMode=active) and in passive mode (FtpMode=passive), with `lftp -e 'find'` in active mode
# (ftp:passive-mode off) and in passive mode (its default), and with a plain walker doing the same
# CWD and LIST per directory as the indexer in active mode (bench/ftp_plain_walk.py, Python's
# ftplib), several rounds, the order of the five rotating from round to round. First on 127.0.0.1, then (as root) over a veth
# link between two network namespaces the bench makes (names from MV_BENCH_PREFIX, default
# mvfb<pid>; subnet MV_BENCH_NET.0.0/24, default 10.252). Prints the median and spread of files per
# second of each side on each link and the ratios of the medians (goals: the indexer at least half
# of each peer's speed in the same mode, and its passive walk at least 0.8 of its active one). Fails
# when a round's listings differ: every path lftp and the plain walker find must be in each index,
# and nothing else. Needs the Debian package lftp.
#
# Usage: bench/ftp_walk_bench.sh [rounds (5)] [top-level dirs (40)] [subdirs each (49)] [files per dir (25)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
rounds=${1:-5}
tops=${2:-40}
subs=${3:-49}
per=${4:-25}
command -v lftp >/dev/null || { echo "lftp is missing: apt-get install -y lftp"; exit 1; }
mv_bench_build ftp_walk_bench

work=$(mktemp -d /tmp/mvftpbench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "creating $((tops + tops * subs)) directories with $per files each"
root="$work/root"
/usr/bin/python3 - "$root" "$tops" "$subs" "$per" <<'PY'
import os, sys
root, tops, subs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def fill(d):
    os.makedirs(d, exist_ok=True)
    for f in range(per):
        open(os.path.join(d, "file %03d.dat" % f), "wb").close()
for t in range(tops):
    top = os.path.join(root, "top%03d" % t)
    fill(top)
    for s in range(subs):
        fill(os.path.join(top, "sub%03d" % s))
PY
chmod -R a+rX "$work"

data="$work/data"
mkdir -p "$data/data/search" "$data/temp/index"
printf '[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n' > "$data/moravel.ini"
expected=$((tops * per + tops * subs * per))

# start_server ADDRESS [NETNS]: pyftpdlib serving the root on ADDRESS (in NETNS when given).
start_server() {
  rm -f "$work/port"
  mkfifo "$work/port"
  local run=()
  [ -n "${2:-}" ] && run=(ip netns exec "$2")
  # The server goes back to its starting directory after each command: start it in the served root.
  (cd "$root" && exec "${run[@]}" /usr/bin/python3 "$OLDPWD/tests/support/pyftpd_server.py" "$root" bench benchpw \
    --address "$1") > "$work/port" 2>"$work/server.log" &
  server_pid=$!
  read -r _ port < "$work/port"
  echo "pyftpdlib on $1:$port (pid $server_pid)"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Each side walks the site from $host (in the namespace $walker_ns when set) and leaves its sorted
# listing and its rate.
walker=()
# walk_indexer_in MODE: the indexer with FtpMode=MODE; its paths in indexer-MODE.txt.
walk_indexer_in() {
  local mode=$1 out
  out=$("${walker[@]}" "$MV_BENCH_BUILD"/bench/ftp_walk_bench "$data" "$port" bench benchpw "$work/ours.raw" "$host" \
    "$mode") || mv_bench_fail "the indexer's walk ($mode) failed"
  local files secs
  files=$(sed -E 's/.*files=([0-9]+).*/\1/' <<<"$out")
  secs=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")
  # The index holds absolute paths ("/top000/sub000/" and the name) and sizes.
  cut -f1 "$work/ours.raw" | sed 's|^/||' | sort > "$work/indexer-$mode.txt"
  if [ "$mode" = active ]; then rate_indexer+=("$(mv_bench_rate "$files" "$secs")")
  else rate_indexer_passive+=("$(mv_bench_rate "$files" "$secs")"); fi
  said="$said indexer ($mode) $files files in $secs s;"
}
walk_indexer() { walk_indexer_in active; }
walk_indexer_passive() { walk_indexer_in passive; }
# walk_lftp_in MODE: lftp in active (passive-mode off) or passive mode; its paths in lftp-MODE.txt.
walk_lftp_in() {
  local mode=$1 passive=off start end files secs
  [ "$mode" = passive ] && passive=on
  start=$(date +%s.%N)
  "${walker[@]}" lftp -u bench,benchpw -p "$port" -e "set ftp:passive-mode $passive; set cmd:fail-exit yes; find; bye" \
    "$host" > "$work/lftp.raw"
  end=$(date +%s.%N)
  # "./top000/sub000/file 000.dat"; directories end in "/".
  grep -v '/$' "$work/lftp.raw" | sed 's|^\./||' | sort > "$work/lftp-$mode.txt"
  files=$(wc -l < "$work/lftp-$mode.txt")
  secs=$(mv_bench_seconds "$start" "$end")
  [ "$files" -eq "$expected" ] || mv_bench_fail "lftp ($mode) found $files files, the site holds $expected"
  if [ "$mode" = active ]; then rate_lftp+=("$(mv_bench_rate "$files" "$secs")")
  else rate_lftp_passive+=("$(mv_bench_rate "$files" "$secs")"); fi
  said="$said lftp ($mode) $files files in $secs s;"
}
walk_lftp() { walk_lftp_in active; }
walk_lftp_passive() { walk_lftp_in passive; }
walk_plain() {
  local start end files secs
  start=$(date +%s.%N)
  "${walker[@]}" /usr/bin/python3 bench/ftp_plain_walk.py "$host" "$port" bench benchpw > "$work/plain.raw"
  end=$(date +%s.%N)
  sort "$work/plain.raw" > "$work/plain.txt"
  files=$(wc -l < "$work/plain.txt")
  secs=$(mv_bench_seconds "$start" "$end")
  [ "$files" -eq "$expected" ] || mv_bench_fail "the plain walker found $files files, the site holds $expected"
  rate_plain+=("$(mv_bench_rate "$files" "$secs")")
  said="$said plain walk $files files in $secs s;"
}

# bench_link NAME: the rounds over the link that start_server, host and walker describe.
bench_link() {
  rate_indexer=() rate_indexer_passive=() rate_lftp=() rate_lftp_passive=() rate_plain=()
  local sides=(walk_indexer walk_lftp walk_plain walk_indexer_passive walk_lftp_passive) round k mode
  for round in $(seq "$rounds"); do
    said=""
    for k in 0 1 2 3 4; do "${sides[$(((round - 1 + k) % 5))]}"; done
    echo "$1 round $round:$said"
    for mode in active passive; do
      mv_bench_same_listing "$1 round $round (lftp $mode)" "$work/lftp-$mode.txt" "$work/indexer-$mode.txt"
      mv_bench_same_listing "$1 round $round (plain walk, indexer $mode)" "$work/plain.txt" "$work/indexer-$mode.txt"
    done
  done
  mv_bench_stats --unit files/s --goal "indexer/lftp >= 0.5" --goal "indexer/plain_walk >= 0.5" \
    --goal "indexer_passive/lftp_passive >= 0.5" --goal "indexer_passive/indexer >= 0.8" \
    "indexer=$(mv_bench_join "${rate_indexer[@]}")" "indexer_passive=$(mv_bench_join "${rate_indexer_passive[@]}")" \
    "lftp=$(mv_bench_join "${rate_lftp[@]}")" "lftp_passive=$(mv_bench_join "${rate_lftp_passive[@]}")" \
    "plain_walk=$(mv_bench_join "${rate_plain[@]}")"
}

host=127.0.0.1
start_server "$host"
bench_link loopback
stop_server

if [ "$(id -u)" != 0 ]; then
  echo "the veth link needs root (network namespaces): skipped"
  exit 0
fi
prefix=${MV_BENCH_PREFIX:-mvfb$$}
net=${MV_BENCH_NET:-10.252}
server_ns=${prefix}s walker_ns=${prefix}w
cleanup_netns() {
  ip netns del "$server_ns" 2>/dev/null || true
  ip netns del "$walker_ns" 2>/dev/null || true
}
trap 'cleanup; cleanup_netns' EXIT
ip netns add "$server_ns"
ip netns add "$walker_ns"
ip -n "$server_ns" link set lo up
ip -n "$walker_ns" link set lo up
ip -n "$server_ns" link add mvf0 type veth peer name mvf0 netns "$walker_ns"
ip -n "$server_ns" addr add "$net.0.1/24" dev mvf0
ip -n "$walker_ns" addr add "$net.0.2/24" dev mvf0
ip -n "$server_ns" link set mvf0 up
ip -n "$walker_ns" link set mvf0 up
host=$net.0.1
walker=(ip netns exec "$walker_ns")
start_server "$host" "$server_ns"
bench_link veth
stop_server

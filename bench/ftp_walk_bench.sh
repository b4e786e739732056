#!/usr/bin/env bash
# Benchmark of the FTP site walk against lftp on the same server (not part of the test command).
#
# Builds a tree of 50 000 empty files in 2 000 directories, serves it with pyftpdlib on 127.0.0.1
# (tests/support/pyftpd_server.py), walks it with the console's FTP indexer and with
# `lftp -e 'set ftp:passive-mode off; find'` (both in active mode) several times, alternately (the
# one that goes first changes each round), and prints the median and spread of files per second of
# both and the ratio of the medians (goal: the indexer at least half of lftp's speed). Fails when a
# round's two listings differ: every path lftp finds must be in the index, and nothing else.
# Needs the Debian package lftp.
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

mkfifo "$work/port"
# The server goes back to its starting directory after each command: start it in the served root.
(cd "$root" && exec /usr/bin/python3 "$OLDPWD/tests/support/pyftpd_server.py" "$root" bench benchpw) \
  > "$work/port" 2>"$work/server.log" &
server_pid=$!
read -r _ port < "$work/port"
echo "pyftpdlib on 127.0.0.1:$port (pid $server_pid)"

data="$work/data"
mkdir -p "$data/data/search" "$data/temp/index"
printf '[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n' > "$data/moravel.ini"

expected=$((tops * per + tops * subs * per))
our_rates=() lftp_rates=()
walk_ours() {
  local out
  out=$("$MV_BENCH_BUILD"/bench/ftp_walk_bench "$data" "$port" bench benchpw "$work/ours.raw") \
    || mv_bench_fail "the indexer's walk failed"
  our_files=$(sed -E 's/.*files=([0-9]+).*/\1/' <<<"$out")
  our_secs=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")
  # The index holds absolute paths ("/top000/sub000/" and the name) and sizes.
  cut -f1 "$work/ours.raw" | sed 's|^/||' | sort > "$work/ours.txt"
  our_rates+=("$(mv_bench_rate "$our_files" "$our_secs")")
}
walk_lftp() {
  local start end
  start=$(date +%s.%N)
  lftp -u bench,benchpw -p "$port" -e 'set ftp:passive-mode off; set cmd:fail-exit yes; find; bye' 127.0.0.1 \
    > "$work/lftp.raw"
  end=$(date +%s.%N)
  # "./top000/sub000/file 000.dat"; directories end in "/".
  grep -v '/$' "$work/lftp.raw" | sed 's|^\./||' | sort > "$work/lftp.txt"
  lftp_files=$(wc -l < "$work/lftp.txt")
  lftp_secs=$(mv_bench_seconds "$start" "$end")
  lftp_rates+=("$(mv_bench_rate "$lftp_files" "$lftp_secs")")
}

for round in $(seq "$rounds"); do
  mv_bench_alternate "$round" walk_lftp walk_ours
  echo "round $round: lftp $lftp_files files in $lftp_secs s; indexer $our_files files in $our_secs s"
  [ "$lftp_files" -eq "$expected" ] || mv_bench_fail "lftp found $lftp_files files, the site holds $expected"
  mv_bench_same_listing "round $round (lftp)" "$work/lftp.txt" "$work/ours.txt"
done

mv_bench_stats --unit files/s --goal "indexer/lftp >= 0.5" \
  "indexer=$(mv_bench_join "${our_rates[@]}")" "lftp=$(mv_bench_join "${lftp_rates[@]}")"

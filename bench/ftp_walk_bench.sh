#!/usr/bin/env bash
# Benchmark of the FTP site walk against lftp on the same server (not part of the test command).
#
# Builds a tree of 50 000 empty files in 2 000 directories, serves it with pyftpdlib on 127.0.0.1
# (tests/support/pyftpd_server.py), walks it with the console's FTP indexer and with
# `lftp -e 'set ftp:passive-mode off; find'` (both in active mode), and prints files per second of
# both and their ratio (ours / lftp). Needs a normal build (scripts/test.sh makes build/normal) and
# the Debian package lftp.
#
# Usage: bench/ftp_walk_bench.sh [top-level dirs (40)] [subdirs each (49)] [files per dir (25)]
set -euo pipefail
cd "$(dirname "$0")/.."
tops=${1:-40}
subs=${2:-49}
per=${3:-25}
command -v lftp >/dev/null || { echo "lftp is missing: apt-get install -y lftp"; exit 1; }
[ -f build/normal/libmvcore.a ] || { echo "build/normal is missing: run scripts/test.sh first"; exit 1; }

work=$(mktemp -d /tmp/mvftpbench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the walker"
g++ -std=c++20 -O2 -I. bench/ftp_walk_bench.cpp build/normal/libmvcore.a \
  $(pkg-config --libs smbclient) -pthread -o "$work/ftp_walk_bench"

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

ours=$("$work/ftp_walk_bench" "$data" "$port" bench benchpw)
echo "console walker: $ours"
our_files=$(sed -E 's/.*files=([0-9]+).*/\1/' <<<"$ours")
our_secs=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$ours")

start=$(date +%s.%N)
lftp_files=$(lftp -u bench,benchpw -p "$port" -e 'set ftp:passive-mode off; set cmd:fail-exit yes; find; bye' 127.0.0.1 \
  | grep -cv '/$')
end=$(date +%s.%N)
lftp_secs=$(/usr/bin/python3 -c "print('%.3f' % ($end - $start))")
echo "lftp find: files=$lftp_files seconds=$lftp_secs"

/usr/bin/python3 - "$our_files" "$our_secs" "$lftp_files" "$lftp_secs" <<'PY'
import sys
of, os_, lf, ls = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
ours, theirs = of / os_, lf / ls
print("console walker: %.0f files/s" % ours)
print("lftp find:      %.0f files/s" % theirs)
print("ratio (console / lftp): %.2f" % (ours / theirs))
PY

#!/usr/bin/env bash
# Crawl speed of the share indexer against smbclient on the same share: 50 000 files in 2 000
# directories served by a private smbd on loopback. Prints files per second of both and the ratio
# (indexer / smbclient). Not part of the test command. Needs smbd and smbclient; run as root.
# Usage: bench/smb_crawl.sh [build dir, default build/normal]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
dirs=2000
per_dir=25

cmake --build "$build" --target mvapps >/dev/null
work=$(mktemp -d /tmp/mvbench-XXXXXX)
smbd_pid=""
cleanup() {
  if [ -n "$smbd_pid" ]; then
    local helper=""
    [ -f "$work/pid/samba-dcerpcd.pid" ] && helper=$(cat "$work/pid/samba-dcerpcd.pid")
    local kids
    kids=$(ps -o pid= --ppid "$smbd_pid" 2>/dev/null || true)
    kill "$smbd_pid" $kids 2>/dev/null || true
    if [ -n "$helper" ]; then
      kill $(ps -o pid= --ppid "$helper" 2>/dev/null || true) "$helper" 2>/dev/null || true
    fi
    wait "$smbd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -I. bench/share_crawl.cpp "$build/libmvcore.a" $(pkg-config --cflags --libs smbclient) \
  -pthread -o "$work/share_crawl"

echo "creating $((dirs * per_dir)) files in $dirs directories"
mkdir -p "$work"/{share,private,lock,state,cache,pid,ncalrpc,logs,data/temp/index,home/.smb}
python3 - "$work/share" "$dirs" "$per_dir" <<'PY'
import os, sys
root, dirs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# 40 top directories of 50 subdirectories each (2 000 directories in all), 25 files in each.
made = 0
for top in range(40):
    for sub in range(dirs // 40):
        d = os.path.join(root, f"top{top:02d}", f"dir{sub:03d}")
        os.makedirs(d, exist_ok=True)
        for f in range(per):
            with open(os.path.join(d, f"file{f:02d}.dat"), "wb") as out:
                out.write(b"x" * (f + 1))
PY
chmod -R a+rX "$work"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/smb.conf" <<CONF
[global]
server role = standalone server
smb ports = $port
interfaces = lo
bind interfaces only = yes
disable netbios = yes
map to guest = Bad User
guest account = nobody
private dir = $work/private
lock directory = $work/lock
state directory = $work/state
cache directory = $work/cache
pid directory = $work/pid
ncalrpc dir = $work/ncalrpc
log file = $work/logs/log.smbd
log level = 0
load printers = no
disable spoolss = yes
[bench]
path = $work/share
guest ok = yes
read only = yes
CONF
cat > "$work/home/.smb/smb.conf" <<CONF
[global]
lock directory = $work/home
state directory = $work/home
cache directory = $work/home
private dir = $work/home
name resolve order = lmhosts host
interfaces = lo
bind interfaces only = yes
CONF
export HOME="$work/home"

setsid smbd --foreground --no-process-group --debug-stdout -s "$work/smb.conf" >"$work/logs/smbd.out" 2>&1 &
smbd_pid=$!
for _ in $(seq 100); do
  (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done

# Both crawls run three times, alternately, and the best run of each counts: the first runs
# warm the server's caches for both alike.
best_smb="" best_ours=""
for round in 1 2 3; do
  # smbclient prints one line per file; count the lines of the benchmark's files.
  start=$(date +%s.%N)
  smb_files=$(smbclient -N -p "$port" //127.0.0.1/bench -c 'recurse ON; ls' 2>/dev/null | grep -c ' file[0-9]*\.dat ' || true)
  end=$(date +%s.%N)
  smb_secs=$(python3 -c "print(f'{$end - $start:.3f}')")
  read -r status ours_files ours_secs < <("$work/share_crawl" 127.0.0.1 "$port" "$work/data")
  echo "round $round: smbclient $smb_files files in $smb_secs s; indexer $ours_files files in $ours_secs s ($status)"
  best_smb=$(python3 -c "print(min(x for x in [${best_smb:-1e9}, $smb_secs]))")
  best_ours=$(python3 -c "print(min(x for x in [${best_ours:-1e9}, $ours_secs]))")
done

python3 - "$smb_files" "$best_smb" "$ours_files" "$best_ours" <<'PY'
import sys
sf, ss, of, os_ = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
smb_rate, our_rate = sf / ss, of / os_
print(f"smbclient {smb_rate:,.0f} files/s, indexer {our_rate:,.0f} files/s, ratio {our_rate / smb_rate:.2f}")
PY

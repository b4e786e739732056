#!/usr/bin/env bash
# Crawl speed and CPU time of the share indexer against smbclient on the same share, served by a
# private smbd on loopback: the "tree" shape is 50 000 files in 2 000 directories, the "flat" shape
# 100 000 files in one directory (where the cost per entry shows). Both crawl it several times,
# alternately (the one that goes first changes each round); prints the median and spread of files
# per second and of CPU seconds (user and system) of both, and the ratios of the medians (goals:
# tree, the indexer at least half of smbclient's speed; flat, at least 0.95 of its speed and at most
# 1.5x its CPU). Fails when a round's two listings differ: every file (path and size) that smbclient
# lists must be in the index, and nothing else. Not part of the test command. Needs smbd and
# smbclient; run as root.
# Usage: bench/smb_crawl.sh [rounds (5)] [tree|flat (tree)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
rounds=${1:-5}
shape=${2:-tree}
case "$shape" in
  tree) tops=40 dirs=2000 per_dir=25 ;;
  flat) tops=0 dirs=1 per_dir=100000 ;;
  *) echo "shape: tree or flat"; exit 1 ;;
esac

mv_bench_build share_crawl_bench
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

echo "creating $((dirs * per_dir)) files in $dirs directories"
mkdir -p "$work"/{share,private,lock,state,cache,pid,ncalrpc,logs,data/temp/index,home/.smb}
python3 - "$work/share" "$tops" "$dirs" "$per_dir" <<'PY'
import os, sys
root, tops, dirs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# tree: 40 top directories of 50 subdirectories each (2 000 directories in all), 25 files in each;
# flat: every file in the share's own directory.
places = [os.path.join(root, f"top{t:02d}", f"dir{s:03d}") for t in range(tops) for s in range(dirs // tops)] if tops else [root]
for d in places:
    os.makedirs(d, exist_ok=True)
    for f in range(per):
        with open(os.path.join(d, f"file{f:05d}.dat"), "wb") as out:
            out.write(b"x" * (f % 97 + 1))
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

# smbclient's recursive listing as "path<TAB>size" lines: a "\dir\sub" line names the directory
# of the file lines after it ("  name  A  size  date").
smb_listing() {
  /usr/bin/python3 -c '
import re, sys
directory = ""
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.startswith("\\"):
        directory = line[1:].replace("\\", "/") + "/"
        continue
    m = re.match(r"^  (\S.*?)\s+([A-Z]*)\s+(\d+)\s+\w{3} \w{3} +\d+ ", line)
    if m and "D" not in m.group(2) and m.group(1) not in (".", ".."):
        print(f"{directory}{m.group(1)}\t{m.group(3)}")
' < "$1" | sort
}

# Wall and CPU seconds (user and system, with its children) of a command, stdout to a file.
timed_run() {
  /usr/bin/python3 -c '
import os, sys, time
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os.dup2(out, 1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
print(f"{time.monotonic() - start:.3f} {usage.ru_utime + usage.ru_stime:.3f}")
' "$@"
}

smb_rates=() our_rates=() smb_cpus=() our_cpus=()
crawl_smb() {
  read -r smb_secs smb_cpu < <(timed_run "$work/smb.raw" smbclient -N -p "$port" //127.0.0.1/bench -c 'recurse ON; ls')
  smb_listing "$work/smb.raw" > "$work/smb.txt"
  smb_files=$(wc -l < "$work/smb.txt")
  smb_rates+=("$(mv_bench_rate "$smb_files" "$smb_secs")")
  smb_cpus+=("$smb_cpu")
}
crawl_ours() {
  local status
  read -r status our_files our_secs our_cpu < <("$MV_BENCH_BUILD"/bench/share_crawl_bench 127.0.0.1 "$port" "$work/data" "$work/ours.raw")
  [ "$status" = ok ] || mv_bench_fail "the indexer's crawl failed"
  # The index holds UNC paths (\\BENCH\bench\dir\name): the same form as smbclient's.
  sed -e 's|^\\\\BENCH\\bench\\||' -e 's|\\|/|g' "$work/ours.raw" | sort > "$work/ours.txt"
  our_rates+=("$(mv_bench_rate "$our_files" "$our_secs")")
  our_cpus+=("$our_cpu")
}

for round in $(seq "$rounds"); do
  mv_bench_alternate "$round" crawl_smb crawl_ours
  echo "round $round: smbclient $smb_files files in $smb_secs s ($smb_cpu s CPU); indexer $our_files files in $our_secs s ($our_cpu s CPU)"
  [ "$smb_files" -eq $((dirs * per_dir)) ] || mv_bench_fail "smbclient listed $smb_files files, the share holds $((dirs * per_dir))"
  mv_bench_same_listing "round $round (smbclient)" "$work/smb.txt" "$work/ours.txt"
done

if [ "$shape" = flat ]; then speed_goal=0.95; else speed_goal=0.5; fi
mv_bench_stats --unit files/s --goal "indexer/smbclient >= $speed_goal" \
  "indexer=$(mv_bench_join "${our_rates[@]}")" "smbclient=$(mv_bench_join "${smb_rates[@]}")"
cpu_goals=()
if [ "$shape" = flat ]; then cpu_goals=(--goal "indexer_cpu/smbclient_cpu <= 1.5"); fi
mv_bench_stats --unit s "${cpu_goals[@]}" \
  "indexer_cpu=$(mv_bench_join "${our_cpus[@]}")" "smbclient_cpu=$(mv_bench_join "${smb_cpus[@]}")"

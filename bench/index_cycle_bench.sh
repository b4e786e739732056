#!/usr/bin/env bash
# Benchmark of the index service's cycle over a LAN of Samba servers and FTP sites (not part of the
# test command; needs root, smbd, nmbd, smbclient and Python's pyftpdlib).
#
# Makes its own PID, network and mount namespaces (so that every server and console it starts ends
# with it, even when the bench is killed) and in them a LAN on a bridge: SERVERS Samba servers, each
# smbd with nmbd in a network namespace of its own, two guest shares of 5 000 to 20 000 files in
# all (16 trees of different sizes and shapes, three folders deep; with more than 16 servers the
# trees are served again by the later ones), and two FTP sites (pyftpdlib) of 8 000 and 12 000
# files. The headless console runs on a data directory whose machine map holds them all. Each round
# measures, in an order that rotates from round to round:
#   - one index cycle at IndexParallel=PARALLEL (default 16) and one at IndexParallel=1 (one machine
#     at a time): a fresh console each, timed from its "Beginning Cycle 2" line to the last pair
#     written in that cycle (the steady state: every machine due again after the pause; the first
#     cycle, which also waits for the IP map service to name the machines, is printed beside it);
#   - each machine crawled alone by the console's own crawlers (bench/share_crawl.cpp,
#     bench/ftp_walk_bench.cpp), one after the other: the longest of these single crawls;
#   - one `smbclient -N -c 'recurse; ls'` run per share, a server's shares one after the other,
#     every server at once: the time until the last has ended;
#   - every machine crawled by those same crawlers all at once, each in a process of its own: the
#     crawler's parallel limit on this LAN and machine (the cycle's ratio to it is the service's own
#     cost: scheduling, probes, line ordering);
#   - one cycle at IndexParallel=32 with the memory of the console and its crawl processes sampled
#     every 50 ms (bench/index_cycle_run.py: the peak of the console's resident size, the private
#     pages of its crawl helpers and the pages the helpers share once; the summed resident and
#     proportional sizes beside it).
# The CPU seconds of every process of the bench during each side show how busy the machine was.
# Checks its work: after every console run each machine's pair holds exactly the files (paths and
# sizes) of its tree, and every single crawl and every smbclient listing does too; otherwise it fails.
# Goals (with SERVERS at most PARALLEL): the cycle within 1.5x the longest single crawl and within 2x
# the smbclient runs; the ratio to the one-at-a-time cycle beside them; memory at IndexParallel=32
# under 256 MB.
#
# Usage: bench/index_cycle_bench.sh [servers (16)] [rounds (3)] [parallel (16)]
# Environment: MV_BENCH_PREFIX names the bridge and veths (default mvic<pid>), MV_BENCH_NET gives the
# subnet's first two octets (default 10.253); both live in the bench's own network namespace.
# MV_BENCH_SKIP_MEMORY=1 leaves out the IndexParallel=32 run, MV_BENCH_SKIP_ONE=1 the one at a time.
# MV_BENCH_DETAIL=1 prints, for each cycle, when each machine's pair was finished.
# MV_BENCH_CONSOLE_BUILD names another build directory whose interface/mvconsole and tools/mvctl
# run instead of build/bench's (another branch's console on the same LAN).
set -euo pipefail
cd "$(dirname "$0")/.."
servers=${1:-16}
rounds=${2:-3}
parallel=${3:-16}
prefix=${MV_BENCH_PREFIX:-mvic$$}
net=${MV_BENCH_NET:-10.253}
ftp_sites=2
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 1; }
[[ "$net" =~ ^[0-9]+\.[0-9]+$ ]] || { echo "MV_BENCH_NET: two octets, e.g. 10.253"; exit 1; }
[ "$servers" -ge 1 ] && [ "$servers" -le 180 ] || { echo "servers: 1 to 180"; exit 1; }
for program in smbd nmbd smbclient nmblookup unshare nsenter ip; do
  command -v "$program" >/dev/null || { echo "$program is missing (apt-get install samba smbclient)"; exit 1; }
done
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || { echo "pyftpdlib is missing: apt-get install python3-pyftpdlib"; exit 1; }

source bench/bench_lib.sh
mv_bench_build mvconsole mvcrawl mvctl share_crawl_bench ftp_walk_bench index_pair_listing

work=$(mktemp -d /tmp/mvcyclebench-XXXXXX)
lan_pid=
cleanup() {
  # The LAN's namespaces end with their first process, and everything in them with it. unshare
  # ignores SIGTERM while it waits, and the namespace's first process takes only SIGKILL from here.
  if [ -n "$lan_pid" ]; then
    kill -KILL $(ps -o pid= --ppid "$lan_pid") 2>/dev/null || true
    wait "$lan_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$work"
mkdir -p "$work/bin" "$work/trees"
for program in bench/share_crawl_bench bench/ftp_walk_bench bench/index_pair_listing; do
  ln -s "$PWD/$MV_BENCH_BUILD/$program" "$work/bin/"
done
console_build=$(realpath "${MV_BENCH_CONSOLE_BUILD:-$MV_BENCH_BUILD}")
for program in interface/mvconsole tools/mvctl; do
  [ -x "$console_build/$program" ] || { echo "no $console_build/$program"; exit 1; }
  ln -s "$console_build/$program" "$work/bin/"
done

distinct=$((servers < 16 ? servers : 16))
echo "making $distinct share trees and $ftp_sites FTP trees"
for t in $(seq 0 $((distinct - 1))); do
  /usr/bin/python3 bench/index_cycle_tree.py "$work/trees/smb$t" "$t" $((5000 + t * 15000 / (distinct > 1 ? distinct - 1 : 1))) \
    "$work/trees/smb$t.txt" &
done
/usr/bin/python3 bench/index_cycle_tree.py "$work/trees/ftp0" 20 8000 "$work/trees/ftp0.txt" &
/usr/bin/python3 bench/index_cycle_tree.py "$work/trees/ftp1" 21 12000 "$work/trees/ftp1.txt" &
wait
chmod -R a+rX "$work/trees"

PREFIX=$prefix NET=$net DISTINCT_TREES=$distinct SKIP_MEMORY=${MV_BENCH_SKIP_MEMORY:-0} SKIP_ONE=${MV_BENCH_SKIP_ONE:-0} \
  unshare --net --mount --pid --fork --kill-child --mount-proc -- \
  bash bench/index_cycle_lan.sh "$work" "$servers" "$ftp_sites" "$rounds" "$parallel" &
lan_pid=$!
wait "$lan_pid" || { lan_pid=; mv_bench_fail "a round did not finish or did not do its work (see above)"; }
lan_pid=

echo
p=$parallel
figures=()
while read -r line; do figures+=("$line"); done < "$work/figures"
pick() { local f; for f in "${figures[@]}"; do case $f in "$1="*) echo "$f" ;; esac; done; }
seconds=($(pick "cycle_p$p") $(pick longest_single) $(pick smbclient_all) $(pick crawls_all) $(pick cycle_p1) $(pick cycle_p32))
goals=()
if [ "$servers" -le "$p" ]; then
  goals=(--goal "cycle_p$p/longest_single <= 1.5" --goal "cycle_p$p/smbclient_all <= 2")
else
  goals=(--ratio "cycle_p$p/longest_single" --ratio "cycle_p$p/smbclient_all")
fi
goals+=(--ratio "cycle_p$p/crawls_all")
[ -n "$(pick cycle_p1)" ] && goals+=(--ratio "cycle_p$p/cycle_p1")
echo "$servers Samba servers and $ftp_sites FTP sites, $rounds rounds; steady cycles (the second after a start):"
mv_bench_stats --unit s "${goals[@]}" "${seconds[@]}"
echo "first cycles after a start (they also wait for the IP map service to name the machines):"
mv_bench_stats --unit s $(pick "first_cycle_p$p") $(pick first_cycle_p1) $(pick first_cycle_p32)
echo "CPU seconds of the console and its crawl processes during the steady cycle:"
mv_bench_stats --unit s $(pick "cpu_p$p") $(pick cpu_p1) $(pick cpu_p32)
echo "CPU seconds of every process of the bench (servers, clients, console) during each side ($(nproc) cores):"
mv_bench_stats --unit s $(pick "lan_cpu_p$p") $(pick lan_cpu_p1) $(pick lan_cpu_smbclient_all) $(pick lan_cpu_crawls_all)
if [ -n "$(pick memory_p32)" ]; then
  echo "memory of the console and its crawl helpers at IndexParallel=32 (peaks: memory = the console's"
  echo "resident size, the helpers' private pages and the pages they share among them once; rss = the"
  echo "resident sizes summed, shared pages counted again for every helper; pss = the proportional sizes):"
  mv_bench_stats --unit MB --goal "memory_p32 <= 256" $(pick memory_p32) $(pick rss_p32) $(pick pss_p32)
fi

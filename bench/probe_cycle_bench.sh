#!/usr/bin/env bash
# Benchmark of one ping cycle and one IP map cycle over a LAN of mostly switched-off machines, beside
# Debian's fping with the same limits on the same list (not part of the test command; needs root).
#
# Makes two network namespaces of its own, linked by a veth pair: a "lan" namespace that answers for
# LIVE addresses (NET.64.0/18, a local route on its loopback) and routes DEAD addresses
# (NET.128.0/17) into a blackhole, so that they drop every packet silently, and a "console"
# namespace that runs the bench with a hosts file of its own (half of the machines have names; the
# resolver asks only 127.0.0.1 of that namespace, where nothing listens). Builds
# bench/probe_cycle_bench.cpp (optimised, build/bench) and runs it there: ROUNDS rounds of fping, a
# ping cycle and an IP map cycle, the order rotating from round to round (so with 3 rounds each side
# runs once first, once in the middle, once last). Prints median and spread of each side beside the
# goals (each cycle at most 30 s and within 1.5x of fping); fails when the sides did not find the
# same live machines in every round. fping gets the same limits and no spacing of its own between
# targets (-i 1, its least).
#
# Usage: bench/probe_cycle_bench.sh [live (200)] [dead (800)] [rounds (3)]
# Environment: MV_BENCH_PREFIX names the namespaces (default mvpb<pid>), MV_BENCH_NET the first two
# octets of the subnet (default 10.251), so that two runs at once do not meet.
set -euo pipefail
cd "$(dirname "$0")/.."
live=${1:-200}
dead=${2:-800}
rounds=${3:-3}
prefix=${MV_BENCH_PREFIX:-mvpb$$}
net=${MV_BENCH_NET:-10.251}
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 1; }
command -v fping >/dev/null || { echo "fping is missing: apt-get install -y fping"; exit 1; }
[ "$live" -le 16000 ] && [ "$dead" -le 32000 ] || { echo "at most 16000 live and 32000 dead"; exit 1; }
[[ "$net" =~ ^[0-9]+\.[0-9]+$ ]] || { echo "MV_BENCH_NET: two octets, e.g. 10.251"; exit 1; }

source bench/bench_lib.sh
mv_bench_build probe_cycle_bench

lan=${prefix}l
console=${prefix}c
work=$(mktemp -d /tmp/mvprobebench-XXXXXX)
cleanup() {
  ip netns del "$lan" 2>/dev/null || true
  ip netns del "$console" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$lan"
ip netns add "$console"
ip -n "$lan" link set lo up
ip -n "$console" link set lo up
ip -n "$lan" link add mvb0 type veth peer name mvb0 netns "$console"
ip -n "$lan" addr add "$net.0.1/24" dev mvb0
ip -n "$console" addr add "$net.0.2/24" dev mvb0
ip -n "$lan" link set mvb0 up
ip -n "$console" link set mvb0 up
ip netns exec "$lan" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
ip -n "$lan" route add local "$net.64.0/18" dev lo
ip -n "$lan" route add blackhole "$net.128.0/17"
ip -n "$console" route add "$net.64.0/18" via "$net.0.1"
ip -n "$console" route add "$net.128.0/17" via "$net.0.1"

# The k-th address of a range whose third octet starts at base (fourth octet 1 to 254).
address() { echo "$net.$(($2 + $1 / 254)).$((1 + $1 % 254))"; }
: > "$work/live"
: > "$work/dead"
printf '127.0.0.1 localhost\n' > "$work/hosts"
for i in $(seq 0 $((live - 1))); do
  a=$(address "$i" 64)
  echo "$a" >> "$work/live"
  if [ $((i % 2)) = 0 ]; then echo "$a live$i.bench.lan" >> "$work/hosts"; fi
done
for i in $(seq 0 $((dead - 1))); do
  a=$(address "$i" 128)
  echo "$a" >> "$work/dead"
  if [ $((i % 2)) = 0 ]; then echo "$a dead$i.bench.lan" >> "$work/hosts"; fi
done
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
printf 'hosts: files dns\n' > "$work/nsswitch.conf"

# The bind mounts live only in the private mount namespace of the run.
unshare --mount --propagation private -- /bin/sh -c '
  set -e
  mount --bind "$1/hosts" /etc/hosts
  if [ -e /etc/resolv.conf ]; then mount --bind "$1/resolv.conf" /etc/resolv.conf; fi
  if [ -e /etc/nsswitch.conf ]; then mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf; fi
  exec ip netns exec "$2" "$3" "$1/live" "$1/dead" "$4" "$1/figures"
' sh "$work" "$console" "$PWD/build/bench/bench/probe_cycle_bench" "$rounds" ||
  mv_bench_fail "the sides did not find the same live machines (or a cycle did not complete)"

echo
# shellcheck disable=SC2046  # one argument per side line
mv_bench_stats --unit s --goal "ping_cycle <= 30" --goal "ping_cycle/fping <= 1.5" \
  --goal "ipmap_cycle <= 30" --goal "ipmap_cycle/fping <= 1.5" $(cat "$work/figures")

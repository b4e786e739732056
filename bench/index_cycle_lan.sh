#!/usr/bin/env bash
# The LAN and the rounds of bench/index_cycle_bench.sh. Runs as the first process of the bench's own
# PID, network and mount namespaces (made by index_cycle_bench.sh), so that when it ends every server
# and console it started ends with it and the network is gone.
#
# Usage (from index_cycle_bench.sh only): index_cycle_lan.sh WORK SERVERS FTP_SITES ROUNDS PARALLEL
#   WORK holds trees/ (smbN and ftpN, each with its listing N.txt) and bin/ (the programs); the
#   figures go to WORK/figures, one "side=v1,v2,..." line per side.
# Environment: PREFIX (names of the bridge and veths), NET (first two octets of the subnet).
#
#   NET.0.1      this namespace: the bridge, the console, smbclient and the single crawls
#   NET.0.10+k   SRVkk: smbd and nmbd in a network namespace of their own, shares docs and media
#   NET.0.200+j  FTPj: pyftpdlib (tests/support/pyftpd_server.py), anonymous, read-only
set -euo pipefail
work=$1 servers=$2 ftp_sites=$3 rounds=$4 parallel=$5
bin=$work/bin
src=$PWD
trees=$work/trees
distinct=${DISTINCT_TREES:-16}
prefix=${PREFIX:-mvic}
net=${NET:-10.253}
export LC_ALL=C

fail() {
  echo "BENCH FAILED: $*" >&2
  exit 1
}

ip link set lo up
bridge=${prefix}br
ip link add "$bridge" type bridge
ip addr add "$net.0.1/24" dev "$bridge"
ip link set "$bridge" up

# machine K ADDRESS: a network namespace of its own (held by a sleeping process) on the bridge;
# holder[K] is the holder's pid.
declare -A holder
machine() {
  unshare --net sleep infinity &
  local pid=$!
  while [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
  ip link add "${prefix}v$1" type veth peer name eth0 netns "$pid"
  ip link set "${prefix}v$1" master "$bridge" up
  nsenter -t "$pid" -n sh -c "ip link set lo up && ip addr add $2/24 dev eth0 && ip link set eth0 up"
  holder[$1]=$pid
}

name_of() { printf 'SRV%02d' "$1"; }
address_of() { echo "$net.0.$((10 + $1))"; }
tree_of() { echo "$trees/smb$(($1 % distinct))"; }

# samba K: smbd and nmbd of server K, its files below WORK/srv/K; guests may read both shares.
samba() {
  local k=$1 dir=$work/srv/$1 tree
  tree=$(tree_of "$k")
  mkdir -p "$dir"/{private,lock,state,cache,pid,ncalrpc,nmbd,logs}
  cat > "$dir/smb.conf" <<CONF
[global]
netbios name = $(name_of "$k")
workgroup = MVBENCH
server role = standalone server
interfaces = eth0
bind interfaces only = yes
map to guest = Bad User
guest account = nobody
private dir = $dir/private
lock directory = $dir/lock
state directory = $dir/state
cache directory = $dir/cache
pid directory = $dir/pid
ncalrpc dir = $dir/ncalrpc
nmbd:socket dir = $dir/nmbd
log file = $dir/logs/log.%m
log level = 0
load printers = no
printcap name = /dev/null
disable spoolss = yes
local master = no
domain master = no
preferred master = no
dns proxy = no
rpc start on demand helpers = no
[docs]
path = $tree/docs
read only = yes
guest ok = yes
[media]
path = $tree/media
read only = yes
guest ok = yes
CONF
  nsenter -t "${holder[$k]}" -n smbd --foreground --no-process-group --debug-stdout -s "$dir/smb.conf" \
    > "$dir/smbd.out" 2>&1 &
  nsenter -t "${holder[$k]}" -n nmbd --foreground --no-process-group --debug-stdout -s "$dir/smb.conf" \
    > "$dir/nmbd.out" 2>&1 &
  # The RPC services (the share enumeration) run all the time, as on a file server: smbd would
  # otherwise start them at the first request after a quiet while and end them again when idle.
  nsenter -t "${holder[$k]}" -n /usr/libexec/samba/samba-dcerpcd --libexec-rpcds --foreground --no-process-group \
    --debug-stdout -s "$dir/smb.conf" > "$dir/dcerpcd.out" 2>&1 &
}

# wait_port ADDRESS PORT: until something accepts connections there (at most 30 s).
wait_port() {
  local i
  for i in $(seq 300); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing listens on $1 port $2 (logs in $work/srv)" >&2
  return 1
}

echo "bench: bringing up $servers Samba servers and $ftp_sites FTP sites"
for k in $(seq 0 $((servers - 1))); do
  machine "$k" "$(address_of "$k")"
  samba "$k"
done
declare -A ftp_port
for j in $(seq 0 $((ftp_sites - 1))); do
  machine "f$j" "$net.0.$((200 + j))"
  mkdir -p "$work/srv/f$j"
  mkfifo "$work/srv/f$j/port"
  # The server goes back to its starting directory after each command: it starts in its root.
  (cd "$trees/ftp$j" && exec nsenter -t "${holder[f$j]}" -n /usr/bin/python3 "$src/tests/support/pyftpd_server.py" \
    "$trees/ftp$j" bench benchpw --address "$net.0.$((200 + j))") > "$work/srv/f$j/port" 2> "$work/srv/f$j/ftpd.err" &
  read -r _ port < "$work/srv/f$j/port"
  ftp_port[$j]=$port
done
for k in $(seq 0 $((servers - 1))); do wait_port "$(address_of "$k")" 445; done

# Name look-ups: the bench's hosts file only, never a DNS server.
mkdir -p "$work/etc"
{
  echo "127.0.0.1 localhost"
  echo "$net.0.1 console.bench.lan"
  for k in $(seq 0 $((servers - 1))); do echo "$(address_of "$k") $(name_of "$k" | tr A-Z a-z).bench.lan"; done
  for j in $(seq 0 $((ftp_sites - 1))); do echo "$net.0.$((200 + j)) ftp$j.bench.lan"; done
} > "$work/etc/hosts"
echo "nameserver 127.0.0.1" > "$work/etc/resolv.conf"
echo "hosts: files" > "$work/etc/nsswitch.conf"
for f in hosts resolv.conf nsswitch.conf; do
  [ -e "/etc/$f" ] && mount --bind "$work/etc/$f" "/etc/$f"
done
# The SMB client's own configuration and state (the console's libsmbclient and smbclient).
mkdir -p "$work/client/.smb" "$work/client/state"
cat > "$work/client/.smb/smb.conf" <<CONF
[global]
lock directory = $work/client/state
state directory = $work/client/state
cache directory = $work/client/state
private dir = $work/client/state
name resolve order = host
CONF
export HOME=$work/client
export MV_SHARED_NAMES_DIR=$work/names
# One share listing of every server before the first side, so that no side meets a server whose
# RPC workers are not started yet.
listings_pids=()
for k in $(seq 0 $((servers - 1))); do
  smbclient -N -L "//$(address_of "$k")" > /dev/null 2>&1 &
  listings_pids+=($!)
done
for pid in "${listings_pids[@]}"; do wait "$pid" || fail "no share listing from a server (logs in $work/srv)"; done
# And every nmbd answers for its name (it takes a few seconds after its start), so that the IP map
# service of the first run names every server at once.
for k in $(seq 0 $((servers - 1))); do
  for i in $(seq 60); do
    nmblookup -A "$(address_of "$k")" 2>/dev/null | grep -q "$(name_of "$k")" && break
    [ "$i" = 60 ] && fail "nmbd of $(name_of "$k") does not answer"
    sleep 0.5
  done
done
mkdir -p "$MV_SHARED_NAMES_DIR"

# Every machine's name and expected listing, in map order: the servers, then the FTP sites.
names=() listings=()
for k in $(seq 0 $((servers - 1))); do names+=("$(name_of "$k")"); listings+=("$(tree_of "$k").txt"); done
for j in $(seq 0 $((ftp_sites - 1))); do names+=("FTP$j"); listings+=("$trees/ftp$j.txt"); done
name_list=$(IFS=,; echo "${names[*]}")

# The console's data directory, fresh for every run: the machine map (names of the FTP sites given,
# as the valid exception list gives them; the servers' names come from the IP map service), the
# FTP site list, a template, no index files.
data=$work/data
fresh_data() {
  rm -rf "$data"
  mkdir -p "$data/data/search" "$data/temp/index"
  printf '[Moravel]\nIndexRefresh=1\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=%s\n' "$1" > "$data/moravel.ini"
  printf '<html><body><!-- results --></body></html>\n' > "$data/data/SearchTemplate.html"
  {
    echo "$ftp_sites"
    for j in $(seq 0 $((ftp_sites - 1))); do
      printf '%s\nbench\nbenchpw\n%s\n%s\n' "$net.0.$((200 + j))" "$net.0.$((200 + j))" "${ftp_port[$j]}"
    done
  } > "$data/data/FtpSites.txt"
  /usr/bin/python3 - "$data/data/ValidMachineMap.dat" "$net" "$servers" "$ftp_sites" <<'PY'
import struct, sys
path, net, servers, sites = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rows = [("%s.0.%d" % (net, 10 + k), "", 1) for k in range(servers)]
rows += [("%s.0.%d" % (net, 200 + j), "FTP%d" % j, 2) for j in range(sites)]
with open(path, "wb") as f:
    for index, (address, name, flag) in enumerate(rows):
        f.write(struct.pack("<17s64s17sBBiiii", address.encode(), b"", name.encode(), 0, 0, 0, 0, flag, index))
PY
}

# normalise_listing FILE: a pair's "directory+name<TAB>size" lines (\\NAME\share\dir\ or /dir/ of an
# FTP site) as the trees' "share/dir/name<TAB>size", sorted.
normalise_listing() {
  sed -e 's|^\\\\[^\\]*\\||' -e 's|\\|/|g' -e 's|^/||' "$1" | sort
}

# check_pairs WHAT: every machine's pair holds exactly the files of its tree.
check_pairs() {
  local i name files
  for i in "${!names[@]}"; do
    name=${names[$i]}
    files=$("$bin/index_pair_listing" "$data/temp/index/$name.tmd" "$data/temp/index/$name.tmn" "$work/pair.raw") ||
      fail "$1: the pair of $name is not finished"
    normalise_listing "$work/pair.raw" > "$work/pair.txt"
    if ! cmp -s "$work/pair.txt" "${listings[$i]}"; then
      diff "$work/pair.txt" "${listings[$i]}" | head -5 >&2
      fail "$1: the pair of $name ($files files) differs from its tree ($(wc -l < "${listings[$i]}") files)"
    fi
  done
}

# cycle_at P [--memory]: one console run at IndexParallel=P; its figures as cycle1_pP, cycle_pP, ...
declare -A sides
add() { sides[$1]="${sides[$1]:-}${sides[$1]:+,}$2"; }
cycle_at() {
  local p=$1 out
  shift
  fresh_data "$p"
  out=$(/usr/bin/python3 "$src/bench/index_cycle_run.py" "$bin/mvconsole" "$bin/mvctl" "$data" "$name_list" "$@" \
    --timeout 1200) || { tail -n 30 "$data/data/logs/index.log" >&2; fail "the console's run at IndexParallel=$p"; }
  check_pairs "IndexParallel=$p"
  local key value
  for pair in $out; do
    key=${pair%%=*} value=${pair#*=}
    case $key in
      cycle1) add "first_cycle_p$p" "$value" ;;
      cycle2) add "cycle_p$p" "$value" ;;
      cpu2) add "cpu_p$p" "$value" ;;
      allcpu2) add "lan_cpu_p$p" "$value" ;;
      total_mb) add "memory_p$p" "$value" ;;
      rss_mb) add "rss_p$p" "$value" ;;
      pss_mb) add "pss_p$p" "$value" ;;
    esac
  done
  said="$said IndexParallel=$p: $out;"
}
cycle_parallel() { cycle_at "$parallel"; }
cycle_one() { cycle_at 1; }
cycle_memory() { cycle_at 32 --memory; }

# singles: each machine crawled alone by the console's own crawlers, one after the other; the
# longest of them.
singles() {
  local i k longest=0 status files secs cpu out
  for i in "${!names[@]}"; do
    rm -rf "$work/single" && mkdir -p "$work/single/temp/index" "$work/single/data/search"
    if [ "$i" -lt "$servers" ]; then
      k=$i
      read -r status files secs cpu < <("$bin/share_crawl_bench" "$(address_of "$k")" 445 "$work/single" "$work/pair.raw")
      [ "$status" = ok ] || fail "the single crawl of ${names[$i]} failed"
    else
      k=$((i - servers))
      printf '[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n' > "$work/single/moravel.ini"
      out=$("$bin/ftp_walk_bench" "$work/single" "${ftp_port[$k]}" bench benchpw "$work/pair.raw" "$net.0.$((200 + k))") ||
        fail "the single walk of ${names[$i]} failed"
      secs=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")
      # The FTP bench's listing is "path<TAB>size" already.
    fi
    normalise_listing "$work/pair.raw" > "$work/pair.txt"
    cmp -s "$work/pair.txt" "${listings[$i]}" || fail "the single crawl of ${names[$i]} differs from its tree"
    longest=$(/usr/bin/python3 -c "print(max($longest, $secs))")
  done
  add longest_single "$longest"
  said="$said longest single crawl $longest s;"
}

# ns_cpu: CPU seconds of every process of the bench's PID namespace, with the children they reaped.
ns_cpu() {
  /usr/bin/python3 -c '
import os
total = 0
for e in os.listdir("/proc"):
    try:
        raw = open("/proc/%s/stat" % e, "rb").read() if e.isdigit() else None
    except OSError:
        raw = None
    if raw:
        total += sum(int(v) for v in raw[raw.rindex(b")") + 2:].split()[11:15])
print(total / os.sysconf("SC_CLK_TCK"))'
}

# crawls_all: every machine crawled by the console's own crawlers (bench/share_crawl.cpp,
# bench/ftp_walk_bench.cpp), all at once, each in a process and data directory of its own: the
# parallel limit of the crawler on this LAN and this machine.
crawls_all() {
  local i k start end cpu_start cpu_end pids=()
  for i in "${!names[@]}"; do
    rm -rf "$work/all$i" && mkdir -p "$work/all$i/temp/index" "$work/all$i/data/search"
    printf '[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n' > "$work/all$i/moravel.ini"
  done
  cpu_start=$(ns_cpu)
  start=$(date +%s.%N)
  for i in "${!names[@]}"; do
    if [ "$i" -lt "$servers" ]; then
      "$bin/share_crawl_bench" "$(address_of "$i")" 445 "$work/all$i" "$work/all$i/pair.raw" > "$work/all$i/out" &
    else
      k=$((i - servers))
      "$bin/ftp_walk_bench" "$work/all$i" "${ftp_port[$k]}" bench benchpw "$work/all$i/pair.raw" "$net.0.$((200 + k))" \
        > "$work/all$i/out" &
    fi
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || fail "the crawl of ${names[$i]} (all at once) failed"; done
  end=$(date +%s.%N)
  cpu_end=$(ns_cpu)
  for i in "${!names[@]}"; do
    normalise_listing "$work/all$i/pair.raw" > "$work/pair.txt"
    cmp -s "$work/pair.txt" "${listings[$i]}" || fail "the crawl of ${names[$i]} (all at once) differs from its tree"
    rm -rf "$work/all$i"
  done
  local secs
  secs=$(/usr/bin/python3 -c "print(f'{$end - $start:.3f}')")
  add crawls_all "$secs"
  add lan_cpu_crawls_all "$(/usr/bin/python3 -c "print(f'{$cpu_end - $cpu_start:.2f}')")"
  said="$said ${#names[@]} crawls at once $secs s;"
}

# smbclient_all: one `smbclient -N -c 'recurse; ls'` run per share, the shares of a server one after
# the other, every server at once; the time until the last one has ended.
smb_listing() {
  /usr/bin/python3 -c '
import re, sys
share, directory = sys.argv[1], ""
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.startswith("\\"):
        directory = line[1:].replace("\\", "/") + "/"
        continue
    m = re.match(r"^  (\S.*?)\s+([A-Z]*)\s+(\d+)\s+\w{3} \w{3} +\d+ ", line)
    if m and "D" not in m.group(2) and m.group(1) not in (".", ".."):
        print(f"{share}/{directory}{m.group(1)}\t{m.group(3)}")
' "$1"
}
smbclient_all() {
  local k start end cpu_start cpu_end pids=()
  cpu_start=$(ns_cpu)
  start=$(date +%s.%N)
  for k in $(seq 0 $((servers - 1))); do
    ( for share in docs media; do
        smbclient -N "//$(address_of "$k")/$share" -c 'recurse; ls' > "$work/smbc.$k.$share" 2>/dev/null || exit 1
      done ) &
    pids+=($!)
  done
  for k in "${!pids[@]}"; do wait "${pids[$k]}" || fail "smbclient on $(name_of "$k") failed"; done
  end=$(date +%s.%N)
  cpu_end=$(ns_cpu)
  for k in $(seq 0 $((servers - 1))); do
    { smb_listing docs < "$work/smbc.$k.docs"; smb_listing media < "$work/smbc.$k.media"; } | sort > "$work/smbc.txt"
    cmp -s "$work/smbc.txt" "$(tree_of "$k").txt" || fail "smbclient's listing of $(name_of "$k") differs from its tree"
  done
  local secs
  secs=$(/usr/bin/python3 -c "print(f'{$end - $start:.3f}')")
  add smbclient_all "$secs"
  add lan_cpu_smbclient_all "$(/usr/bin/python3 -c "print(f'{$cpu_end - $cpu_start:.2f}')")"
  said="$said $servers smbclient at once $secs s;"
}

sequence=(cycle_parallel cycle_one singles smbclient_all crawls_all cycle_memory)
[ "${SKIP_MEMORY:-0}" = 1 ] && sequence=("${sequence[@]/cycle_memory}")
[ "${SKIP_ONE:-0}" = 1 ] && sequence=("${sequence[@]/cycle_one}")
for round in $(seq "$rounds"); do
  said=""
  n=${#sequence[@]}
  for s in $(seq 0 $((n - 1))); do
    side=${sequence[$(((round - 1 + s) % n))]}
    [ -n "$side" ] && "$side"
  done
  echo "round $round:$said (load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
: > "$work/figures"
for side in "${!sides[@]}"; do echo "$side=${sides[$side]}" >> "$work/figures"; done

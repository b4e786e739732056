#!/usr/bin/env bash
# The demo LAN itself. Runs as the first process of the demo's own PID, network and mount
# namespaces (made by demolan.sh; inside a user namespace when not started as root), so that when
# it ends, every server it started ends with it and the network is gone.
#
# Usage (from demolan.sh only): lan.sh window|headless DEMO_DIR BUILD_DIR
#
#   10.77.0.1   this namespace: a bridge, the console
#   10.77.0.11  FILESRV1  smbd + nmbd, shares Musik, Bilder, Filme
#   10.77.0.12  FILESRV2  smbd + nmbd, shares software, dokumente, misc; refuses guests: the console
#                         logs in with its entry of data/SmbLogins.txt (user crawler)
#   10.77.0.13  FTPSITE   pyftpdlib, anonymous, read-only
#
# The console's namespace drops connections coming in from the LAN (a firewall in front of the
# console), so the FTP site's active-mode data connections never arrive: with FtpMode=auto the
# console lists the site in passive mode after the first listing.
#
# The console finds the machines' reverse names in a hosts file of this mount namespace, and no
# name look-up leaves it. Touching DEMO_DIR/lan/stop stops the console, and with it the LAN.
set -euo pipefail
mode=$1
demo=$2
bin=$3
here=$(cd "$(dirname "$0")" && pwd)
lan=$demo/lan
rm -f "$lan/stop"

# Samba wants to become root and change groups; in a user namespace only uid 0 exists and
# setgroups is refused, so it runs under uid_wrapper there, which plays those changes.
wrap=()
if [ "${MV_DEMO_USERNS:-0}" = 1 ]; then
  wrap=(env UID_WRAPPER=1 UID_WRAPPER_ROOT=1 LD_PRELOAD=libuid_wrapper.so)
fi

ip link set lo up
ip link add mvdemo0 type bridge
ip addr add 10.77.0.1/24 dev mvdemo0
ip link set mvdemo0 up

# machine NAME ADDRESS: a network namespace of its own (held by a sleeping process) on the bridge.
declare -A netns_of
machine() {
  unshare --net sleep infinity &
  local holder=$!
  while [ "$(readlink "/proc/$holder/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.02; done
  ip link add "v$1" type veth peer name eth0 netns "$holder"
  ip link set "v$1" master mvdemo0 up
  nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add $2/24 dev eth0 && ip link set eth0 up"
  netns_of[$1]=$holder
}

# samba NAME ADDRESS guests|logins SHARE...: smbd and nmbd for one file server, all their files
# below lan/NAME. A server for logins refuses guests and knows one account, "crawler" (Samba's
# root through a user name map), whose password is the demo's SmbLogins.txt entry.
samba() {
  local name=$1 address=$2 access=$3 dir=$lan/$1
  shift 3
  mkdir -p "$dir"/{private,lock,state,cache,pid,ncalrpc,nmbd,logs}
  {
    cat <<CONF
[global]
netbios name = $name
workgroup = MVDEMO
server string = Moravel demo file server $name
server role = standalone server
interfaces = eth0
bind interfaces only = yes
map to guest = $( [ "$access" = guests ] && echo "Bad User" || echo Never )
guest account = root
username map = $dir/users.map
private dir = $dir/private
lock directory = $dir/lock
state directory = $dir/state
cache directory = $dir/cache
pid directory = $dir/pid
ncalrpc dir = $dir/ncalrpc
nmbd:socket dir = $dir/nmbd
log file = $dir/logs/log.%m
load printers = no
printcap name = /dev/null
disable spoolss = yes
local master = no
domain master = no
preferred master = no
dns proxy = no
unix charset = UTF-8
CONF
    local share
    for share in "$@"; do
      printf '[%s]\npath = %s\nread only = yes\nguest ok = %s\n' "$share" "$lan/trees/${name,,}/$share" \
        "$( [ "$access" = guests ] && echo yes || echo no )"
    done
  } > "$dir/smb.conf"
  echo "root = crawler" > "$dir/users.map"
  if [ "$access" = logins ]; then
    # The password only ever goes from the login list (mode 0600) to smbpasswd's standard input.
    local password
    password=$(sed -n 5p "$demo/data/SmbLogins.txt")
    printf '%s\n%s\n' "$password" "$password" |
      "${wrap[@]}" smbpasswd -c "$dir/smb.conf" -s -a root > "$dir/smbpasswd.out" 2>&1
  fi
  local ns=${netns_of[$name]}
  nsenter -t "$ns" -n "${wrap[@]}" smbd --foreground --no-process-group --debug-stdout -s "$dir/smb.conf" \
    > "$dir/smbd.out" 2>&1 &
  nsenter -t "$ns" -n "${wrap[@]}" nmbd --foreground --no-process-group --debug-stdout -s "$dir/smb.conf" \
    > "$dir/nmbd.out" 2>&1 &
}

# wait_port ADDRESS PORT: until something accepts connections there (at most 20 s).
wait_port() {
  local i
  for i in $(seq 200); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: nothing listens on $1 port $2; see the logs in $lan" >&2
  return 1
}

machine FILESRV1 10.77.0.11
machine FILESRV2 10.77.0.12
machine FTPSITE 10.77.0.13
samba FILESRV1 10.77.0.11 guests Musik Bilder Filme
samba FILESRV2 10.77.0.12 logins software dokumente misc
mkdir -p "$lan/FTPSITE"
nsenter -t "${netns_of[FTPSITE]}" -n /usr/bin/python3 "$here/ftpsite.py" 10.77.0.13 21 "$lan/trees/ftpsite" \
  > "$lan/FTPSITE/ftpsite.out" 2>&1 &
# The firewall in front of the console: nothing may connect to it from the LAN.
if command -v nft >/dev/null &&
  nft -f - <<'NFT'
table inet mvdemo {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "mvdemo0" tcp flags & (syn | ack) == syn drop
  }
}
NFT
then
  echo "demo: the console's firewall drops connections from the LAN (active-mode FTP cannot reach it)"
else
  echo "demo: no firewall for the console (nft missing or refused): FTPSITE is listed in active mode" >&2
fi
wait_port 10.77.0.11 445
wait_port 10.77.0.12 445
wait_port 10.77.0.13 21

# Name look-ups of the console: the demo's hosts file only, never a DNS server.
mkdir -p "$lan/etc"
cat > "$lan/etc/hosts" <<'HOSTS'
127.0.0.1   localhost
10.77.0.1   console.demo.lan console
10.77.0.11  filesrv1.demo.lan filesrv1
10.77.0.12  filesrv2.demo.lan filesrv2
10.77.0.13  ftpsite.demo.lan ftpsite
HOSTS
echo "nameserver 127.0.0.1" > "$lan/etc/resolv.conf"
echo "hosts: files" > "$lan/etc/nsswitch.conf"
for f in hosts resolv.conf nsswitch.conf; do
  [ -e "/etc/$f" ] && mount --bind "$lan/etc/$f" "/etc/$f"
done

# The SMB client's own configuration and state, so that it writes nothing outside the demo.
mkdir -p "$lan/client/.smb" "$lan/client/state"
cat > "$lan/client/.smb/smb.conf" <<CONF
[global]
lock directory = $lan/client/state
state directory = $lan/client/state
cache directory = $lan/client/state
private dir = $lan/client/state
name resolve order = host
CONF
export HOME=$lan/client
# The window library's runtime directory, owned by the console's user inside the namespaces (the
# user's own one is not theirs there, and the library warns about it).
mkdir -p -m 700 "$lan/client/runtime"
export XDG_RUNTIME_DIR=$lan/client/runtime

echo "demo: the LAN is up: FILESRV1 10.77.0.11 and FILESRV2 10.77.0.12 (Samba), FTPSITE 10.77.0.13 (FTP)"
args=(-d "$demo")
[ "$mode" = headless ] && args=(--headless "${args[@]}")
"$bin/interface/mvconsole" "${args[@]}" &
console=$!
trap 'kill -TERM "$console" 2>/dev/null || true' TERM
trap 'kill -INT "$console" 2>/dev/null || true' INT
status=0
while kill -0 "$console" 2>/dev/null; do
  if [ -e "$lan/stop" ]; then
    kill -TERM "$console" 2>/dev/null || true
    rm -f "$lan/stop"
  fi
  sleep 0.5 &
  wait $! 2>/dev/null || true
done
wait "$console" || status=$?
echo "demo: the console has ended (status $status); taking the demo LAN down"
exit "$status"

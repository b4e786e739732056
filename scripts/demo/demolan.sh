#!/usr/bin/env bash
# Brings up the demo LAN in namespaces of its own and runs the console on it; takes everything
# down when the console ends. Needs root, or a system that gives other users unprivileged user
# namespaces (then it runs as "root" of one of its own).
#
# Usage: demolan.sh [--headless | --check] BUILD_DIR DEMO_DIR
#   (window)    the operator window; after the first crawls, "Perform Maintenance" makes the
#               databases (when nobody presses it within a minute, MV_DEMO_CLICK_WAIT seconds,
#               the demo runs the maintenance itself) and the demo prints the mvsearch command and
#               the web page address
#   --headless  the headless console; the demo runs the maintenance itself once all is indexed;
#               Ctrl+C ends it
#   --check     as --headless, then searches for one known file of each machine, stops the
#               console and checks that nothing is left running (the demo's own test)
#   --preflight only checks that the namespaces (and, for the window, a display) can be had
# BUILD_DIR holds interface/mvconsole and tools/ (mvctl, mvmap, mvsearch, mvsearchd); DEMO_DIR is
# the data directory (made if missing; the demo LAN's files go to DEMO_DIR/lan).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
original_args=("$@")
mode=window
check=0
preflight=0
while [ $# -gt 0 ]; do
  case $1 in
    --headless) mode=headless ;;
    --check) mode=headless; check=1 ;;
    --preflight) preflight=1 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 2 ] || { echo "Usage: $0 [--headless | --check] [--preflight] BUILD_DIR DEMO_DIR" >&2; exit 1; }
bin=$(realpath -m "$1")
demo=$(realpath -m "$2")
lan=$demo/lan
python=/usr/bin/python3

say() { printf '\ndemo: %s\n' "$*"; }

# Samba's servers and ip live in /usr/sbin, which is not on an ordinary user's PATH.
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
# Every program the LAN needs, named before anything starts.
missing=()
for program in smbd nmbd smbpasswd nft ip unshare nsenter timeout; do
  command -v "$program" >/dev/null 2>&1 || missing+=("$program")
done
[ -x "$python" ] || missing+=("$python")
if [ ${#missing[@]} -gt 0 ]; then
  echo "The demo LAN needs ${missing[*]}, which this system does not have (looked in $PATH)." >&2
  echo "Install them with: sudo apt-get install samba iproute2 nftables util-linux coreutils python3 python3-pyftpdlib" >&2
  exit 3
fi
if ! "$python" -c 'import pyftpdlib' 2>/dev/null; then
  echo "The demo's FTP site needs pyftpdlib for $python: sudo apt-get install python3-pyftpdlib" >&2
  exit 3
fi

# ---- what the namespaces need
if [ "$(id -u)" -eq 0 ]; then
  userns=0
  ns=(unshare --net --mount --pid --fork --kill-child --mount-proc)
else
  userns=1
  ns=(unshare --user --map-root-user --net --mount --pid --fork --kill-child --mount-proc)
fi
if ! why=$("${ns[@]}" true 2>&1); then
  again=${MV_DEMO_COMMAND:-$0 ${original_args[*]}}
  if [ $userns = 0 ]; then
    echo "The demo LAN needs network, mount and PID namespaces of its own, and this system refuses them" >&2
    echo "even to root (a container without CAP_SYS_ADMIN?): $why" >&2
    echo "Run it on a machine or in a privileged container." >&2
  else
    setting() { [ -r "/proc/sys/$1" ] && cat "/proc/sys/$1"; }
    {
      echo "The demo LAN needs network namespaces of its own. As user $(id -un) that takes an unprivileged user"
      echo "namespace, which this system does not allow ($why). Either run the demo as root:"
      echo "  sudo $again"
      echo "or allow user namespaces for every user (as root):"
      shown=0
      if [ "$(setting kernel/unprivileged_userns_clone)" = 0 ]; then
        echo "  sysctl -w kernel.unprivileged_userns_clone=1"; shown=1
      fi
      if [ "$(setting user/max_user_namespaces)" = 0 ]; then
        echo "  sysctl -w user.max_user_namespaces=15000"; shown=1
      fi
      if [ "$(setting kernel/apparmor_restrict_unprivileged_userns)" = 1 ]; then
        echo "  sysctl -w kernel.apparmor_restrict_unprivileged_userns=0"; shown=1
      fi
      if [ $shown = 0 ]; then
        echo "  (none of kernel.unprivileged_userns_clone, user.max_user_namespaces and"
        echo "  kernel.apparmor_restrict_unprivileged_userns forbids them here: a container's seccomp profile or"
        echo "  a security module does; allow unshare(CLONE_NEWUSER) there)"
      fi
    } >&2
  fi
  exit 3
fi
if [ $userns = 1 ] && ! compgen -G "/usr/lib/*/libuid_wrapper.so" >/dev/null && [ ! -e /usr/lib/libuid_wrapper.so ]; then
  echo "Samba needs uid_wrapper in a user namespace: sudo apt-get install libuid-wrapper" >&2
  exit 3
fi

if [ "$mode" = window ] && [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'HINT'
No display found. Run the demo under a virtual X server, or use the headless console:
  xvfb-run -a scripts/demo.sh          # the window on a virtual display (nothing is shown)
  scripts/demo.sh --headless           # no window; Ctrl+C ends it
HINT
  exit 1
fi

[ $preflight = 0 ] || exit 0

# ---- the programs
console_bin=$bin/interface/mvconsole
[ -x "$console_bin" ] || { echo "No console at $console_bin: build it first" >&2; exit 1; }
tool() { # the path of a built tool, or nothing
  local path
  for path in "$bin/tools/$1" "$bin/tools/$1/$1"; do
    if [ -f "$path" ] && [ -x "$path" ]; then echo "$path"; return; fi
  done
}
mvctl=$(tool mvctl)
mvmap=$(tool mvmap)
mvsearch=$(tool mvsearch)
mvsearchd=$(tool mvsearchd)
[ -n "$mvctl" ] || { echo "No mvctl in $bin/tools: build it first" >&2; exit 1; }

# ---- the data directory: the demo's own, or a new one
mkdir -p "$demo"
if [ -n "$(ls -A "$demo")" ] && [ ! -e "$lan/README" ]; then
  echo "$demo is not empty and is no demo directory (no lan/README): name another with MV_DEMO_DIR" >&2
  exit 1
fi
mkdir -p "$demo/data/search" "$demo/temp/index" "$lan/trees"
echo "The Moravel demo LAN's files: generated trees, server state and logs. Safe to delete." > "$lan/README"
# Short times, so that the demo shows change within minutes: a machine is crawled again after
# two minutes, names expire after ten. The console's firewall (lan.sh) keeps active-mode FTP out:
# FtpMode=auto falls back to passive mode for the FTP site.
cat > "$demo/moravel.ini" <<'INI'
[Moravel]
IndexRefresh=120
IndexExpire=3600
NameExpire=600
FtpMode=auto
INI
[ -f "$demo/data/SearchTemplate.html" ] || cat > "$demo/data/SearchTemplate.html" <<'HTML'
<html><head><meta charset="utf-8"><title>MoravelSearch demo</title></head>
<body><h1>MoravelSearch demo LAN</h1>
<!-- results -->
</body></html>
HTML
# The FTP site: listed with its anonymous account, and named (with its scan flag 2) by the valid
# exception list, since an FTP site has no NetBIOS name to learn.
printf '1\n10.77.0.13\nanonymous\ndemo@demo.lan\n10.77.0.13\n21\n' > "$demo/data/FtpSites.txt"
printf '1\n10.77.0.13\nFTPSITE\n2\n' > "$demo/data/ValidException.txt"
# FILESRV2 refuses guests: the console logs in as MVDEMO\crawler, with a password made for this run.
# The list holds it, so only its owner may read it (the console refuses it otherwise).
( umask 077
  rm -f "$demo/data/SmbLogins.txt"
  printf '1\n10.77.0.12\nMVDEMO\ncrawler\n%s\n' "$("$python" -c 'import secrets; print(secrets.token_urlsafe(18))')" \
    > "$demo/data/SmbLogins.txt" )
printf '2\n10.77.0.11\nMusic, pictures and films (1st floor)\n10.77.0.12\nSoftware and documents (2nd floor)\n' \
  > "$demo/data/MachineException.txt"
for kind in filesrv1 filesrv2 ftpsite; do
  [ -d "$lan/trees/$kind" ] || "$python" "$here/maketree.py" "$kind" "$lan/trees/$kind"
done
# A new map, and no index files of an earlier run: what the demo shows is crawled now.
rm -f "$demo/data/ValidMachineMap.dat" "$demo"/temp/index/*.tmd "$demo"/temp/index/*.tmn "$demo"/temp/index/*.log
if [ -n "$mvmap" ]; then
  "$mvmap" -d "$demo" add 10.77.0.11 10.77.0.12 >/dev/null
  "$mvmap" -d "$demo" add 10.77.0.13 --ftp >/dev/null
else
  # Until the map generator is built: the three 116-byte records written directly.
  "$python" - "$demo/data/ValidMachineMap.dat" <<'PY'
import struct, sys
rows = [(b"10.77.0.11", 1), (b"10.77.0.12", 1), (b"10.77.0.13", 2)]
with open(sys.argv[1], "wb") as f:
    for index, (address, flag) in enumerate(rows):
        f.write(struct.pack("<17s64s17sBBiiii", address, b"", b"", 0, 0, 0, 0, flag, index))
PY
fi
export MV_SHARED_NAMES_DIR=$demo/names

# How long the window waits for "Perform Maintenance" before the demo runs the maintenance itself.
click_wait=${MV_DEMO_CLICK_WAIT:-60}

# ---- the demo's side of the operator: runs beside the console
complete_pair() { # NAME: true once the machine's index pair is finished (its end mark written)
  local tmn=$demo/temp/index/$1.tmn
  [ -s "$tmn" ] && [ -e "$demo/temp/index/$1.tmd" ] && [ "$(tail -c 9 "$tmn" | head -c 1)" = ">" ]
}
completed_runs() {
  cat "$demo/data/logs/maintenance.log"* 2>/dev/null | grep -c "Maintenance completed successfully" || true
}
free_port() {
  "$python" -c 'import socket
for port in [8035] + list(range(8036, 8100)):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port)); print(port); break
    except OSError: pass
    finally: s.close()'
}
search_hint() {
  if [ -n "$mvsearch" ]; then
    say "The databases are ready. Search them from a terminal:"
    echo "  MV_SHARED_NAMES_DIR=$MV_SHARED_NAMES_DIR $mvsearch -d $demo sakura"
    echo "  MV_SHARED_NAMES_DIR=$MV_SHARED_NAMES_DIR $mvsearch -d $demo --category doc handbuch"
  else
    say "The databases are ready (mvsearch is not built yet: look into $demo/data/search)."
  fi
  [ -n "$web" ] && echo "  or open the search page: $web"
  return 0
}
check_searches() { # the demo's own test: one known file of each machine is found
  local failed=0 word expected out
  while IFS='|' read -r word expected; do
    if [ -n "$mvsearch" ]; then
      out=$("$mvsearch" -d "$demo" "$word" 2>&1) || true
    else
      # Without mvsearch: the name at least is in the compiled category files.
      expected=${expected##*[\\/]}
      out=$(grep -a -o -F "$expected" "$demo"/data/search/*.dat 2>&1 | head -1) || true
    fi
    if printf '%s' "$out" | grep -q -F "$expected"; then
      echo "check: found $expected"
    else
      echo "check: FAILED: '$word' did not find $expected; it gave:"
      echo "$out"
      failed=1
    fi
  done <<'EXPECT'
sakura|\\FILESRV1\Musik\Bücher\日本\Sakura Demo Lied.mp3
installer|\\FILESRV2\software\tools\Moravel Demo Installer.exe
handbuch|ftp://10.77.0.13/pub/docs/FTP Demo Handbuch.pdf
EXPECT
  # FILESRV2 was reached through its login, the FTP site fell back to passive mode, and the
  # password is in no log and no index file.
  local index=$demo/data/logs/index.log password
  password=$(sed -n 5p "$demo/data/SmbLogins.txt")
  if grep -q -F 'Connected as MVDEMO\crawler (data\SmbLogins.txt)' "$index"*; then
    echo "check: FILESRV2 was indexed as MVDEMO\crawler"
  else
    echo "check: FAILED: no login line for FILESRV2 in $index"; failed=1
  fi
  if grep -q -F 'No data connection came in active mode: the site is listed in passive mode from here on' "$index"*; then
    echo "check: FTPSITE fell back to passive mode"
  else
    echo "check: FAILED: no passive fall-back line for FTPSITE in $index"; failed=1
  fi
  if grep -r -l -F -e "$password" "$demo/data/logs" "$demo/temp/index" >/dev/null 2>&1; then
    echo "check: FAILED: the password of data/SmbLogins.txt is in a log or index file"; failed=1
  else
    echo "check: the password is in no log or index file"
  fi
  return $failed
}
web=
searchd=
operator_steps() {
  local i
  for i in $(seq 120); do
    "$mvctl" -d "$demo" status >/dev/null 2>&1 && break
    sleep 0.5
  done
  # A first run applies the exception lists (the FTP site gets its name) and turns searching on,
  # so that the scanners start.
  "$mvctl" -d "$demo" maintain --wait >/dev/null || { say "the first maintenance run failed"; return 1; }
  say "Searching is on and the scanners run: the Indexer panel (data/logs/index.log) shows the crawls."
  echo "  A maintenance run at any time: $mvctl -d $demo maintain --wait (or SIGUSR1 to the console);"
  echo "  the console's state: $mvctl -d $demo status"
  if [ -n "$mvsearchd" ]; then
    local port
    port=$(free_port)
    "$mvsearchd" --listen "127.0.0.1:$port" -d "$demo" >"$lan/mvsearchd.out" 2>&1 &
    searchd=$!
    echo "$searchd" > "$lan/mvsearchd.pid"
    web="http://127.0.0.1:$port/"
  fi
  for i in $(seq 600); do
    complete_pair FILESRV1 && complete_pair FILESRV2 && complete_pair FTPSITE && break
    sleep 1
  done
  if ! { complete_pair FILESRV1 && complete_pair FILESRV2 && complete_pair FTPSITE; }; then
    say "not everything was indexed in 10 minutes: see $demo/data/logs/index.log"
    return 1
  fi
  if [ "$mode" = headless ]; then
    say "FILESRV1, FILESRV2 and FTPSITE are indexed; running a maintenance (mvctl maintain)."
    "$mvctl" -d "$demo" maintain --wait >/dev/null || { say "the maintenance run failed"; return 1; }
  else
    local before waited=0
    before=$(completed_runs)
    say "FILESRV1, FILESRV2 and FTPSITE are indexed. Press \"Perform Maintenance\" in the window."
    echo "  (or from a terminal: $mvctl -d $demo maintain --wait, or: kill -USR1 <the console's pid>;"
    echo "   without a click within $click_wait seconds the demo runs it itself)"
    while [ "$(completed_runs)" -le "$before" ] && [ $waited -lt "$click_wait" ]; do sleep 1; waited=$((waited + 1)); done
    if [ "$(completed_runs)" -le "$before" ]; then
      say "nobody pressed \"Perform Maintenance\" within $click_wait seconds: the demo runs the maintenance itself (mvctl maintain)."
      "$mvctl" -d "$demo" maintain --wait >/dev/null || { say "the maintenance run failed"; return 1; }
    fi
    while [ "$(completed_runs)" -le "$before" ]; do sleep 1; done
  fi
  search_hint
  [ $check = 0 ] || check_searches
}
operator() {
  trap '[ -n "$searchd" ] && kill "$searchd" 2>/dev/null; exit 0' TERM INT HUP
  local verdict=0
  operator_steps || verdict=1
  if [ $check = 1 ]; then
    echo "$verdict" > "$lan/check.result"
    touch "$lan/stop"
  fi
  wait
}

rm -f "$lan/check.result"
say "bringing up the demo LAN in $demo ($( [ $userns = 1 ] && echo "user namespace of $(id -un)" || echo root ))"
operator &
operator_pid=$!
status=0
MV_DEMO_USERNS=$userns "${ns[@]}" bash "$here/lan.sh" "$mode" "$demo" "$bin" || status=$?
kill "$operator_pid" 2>/dev/null || true
wait "$operator_pid" 2>/dev/null || true
# The search page runs beside the LAN, outside its namespaces: a Ctrl+C reaches the operator
# before its trap is set, or not at all (a background job ignores it), so it is ended here too.
if [ -s "$lan/mvsearchd.pid" ]; then
  searchd=$(cat "$lan/mvsearchd.pid")
  case $( { tr '\0' ' ' < "/proc/$searchd/cmdline"; } 2>/dev/null) in
    *mvsearchd*"-d $demo"*) kill "$searchd" 2>/dev/null || true ;;
  esac
  rm -f "$lan/mvsearchd.pid"
fi
say "the demo LAN is down; nothing of it runs any more."
if [ $check = 1 ]; then
  # Nothing of the demo may be left: no server (their command lines name files below lan/) and
  # no console (its working directory is the data directory).
  left=
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = $$ ] && continue
    cmdline=$( { tr '\0' ' ' < "$proc/cmdline"; } 2>/dev/null) || continue
    case $cmdline in *"$lan/"* | *mvsearchd*"-d $demo"*) left="$left $pid($cmdline)" ;; esac
    [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$demo" ] && left="$left $pid($cmdline)"
  done
  if [ -n "$left" ]; then echo "check: FAILED: still running:$left"; exit 1; fi
  [ "$(cat "$lan/check.result" 2>/dev/null)" = 0 ] || { echo "check: FAILED"; exit 1; }
  [ $status = 0 ] || { echo "check: FAILED: the console ended with status $status"; exit 1; }
  echo "check: passed"
fi
exit $status

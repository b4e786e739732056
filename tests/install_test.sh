#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the console, the tools, the systemd unit and the
# README land in their places, and the installed programs run (help, version, a headless console
# answering the installed mvctl in a data directory of its own).
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
dir=$(mktemp -d /tmp/mvinstall-test-XXXXXX)
console=
cleanup() {
  [ -n "$console" ] && kill "$console" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" > "$dir/install.out" || { cat "$dir/install.out"; fail "cmake --install"; }
for program in mvconsole mvcrawl mvctl mvmap mvsearch; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
unit=$prefix/lib/systemd/system/mvconsole.service
[ -f "$unit" ] || fail "no systemd unit"
for line in "Type=simple" "ExecStart=$prefix/bin/mvconsole --headless" "WorkingDirectory=/var/lib/moravel" \
            "AmbientCapabilities=CAP_NET_RAW" "Restart=on-failure" "ExecReload=/bin/kill -HUP \$MAINPID" \
            "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks '$line'"
done
if grep -q -E "@[A-Z_]+@" "$unit"; then fail "the unit has an unreplaced placeholder: $(grep -E "@[A-Z_]+@" "$unit")"; fi
if command -v systemd-analyze >/dev/null && systemd-analyze --help | grep -q verify; then
  # Only the unit's own syntax: the service user and paths of a real system need not exist here.
  systemd-analyze verify "$unit" 2>&1 | grep -i -E "unknown|invalid|syntax" && fail "systemd-analyze finds fault"
fi
readme=$(find "$prefix/share/doc" -name README.md)
[ -n "$readme" ] || fail "no README installed"
grep -q "MoravelSearch 3.5 System Console" "$readme" || fail "the README is not the project's"

# The installed programs, not the build tree's.
"$prefix/bin/mvconsole" --version | grep -q "MoravelSearch 3.5 System Console" || fail "mvconsole --version"
"$prefix/bin/mvconsole" --help | grep -q -- "--headless" || fail "mvconsole --help"
"$prefix/bin/mvctl" --help | grep -q "maintain" || fail "mvctl --help"
"$prefix/bin/mvsearch" --help >/dev/null || fail "mvsearch --help"
"$prefix/bin/mvcrawl" --version | grep -q "MoravelSearch 3.5 System Console" || fail "mvcrawl --version"

data=$dir/data
mkdir -p "$data/data/search" "$data/temp/index"
printf 'IndexRefresh=60\nIndexExpire=600\nNameExpire=600\n' > "$data/moravel.ini"
"$prefix/bin/mvmap" -d "$data" add 127.0.0.1 --no-index >/dev/null || fail "mvmap add"
echo "<html><body><!-- results --></body></html>" > "$data/data/SearchTemplate.html"
export MV_SHARED_NAMES_DIR=$dir/names
"$prefix/bin/mvconsole" --headless -d "$data" 2> "$dir/console.err" &
console=$!
for _ in $(seq 100); do
  "$prefix/bin/mvctl" -d "$data" status > "$dir/status" 2>/dev/null && break
  sleep 0.2
done
grep -qx "search monitor: running" "$dir/status" || { cat "$dir/console.err"; fail "mvctl status"; }
kill -TERM "$console"
status=0
wait "$console" || status=$?
console=
[ $status -eq 0 ] || { cat "$dir/console.err"; fail "the console ended with status $status"; }
[ -s "$data/data/logs/searchmonitor.log" ] || fail "no log written"

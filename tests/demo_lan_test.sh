#!/usr/bin/env bash
# The demo LAN end to end in namespaces of its own: two Samba servers and an FTP site come up, the
# headless console indexes all three, mvctl runs the maintenance, mvsearch finds a known file of
# each machine, and once the console ends nothing of the demo is left running. As root, and again
# as an ordinary user with a stock PATH (Samba's servers in /usr/sbin are not on it) where the
# system gives unprivileged users namespaces of their own.
# Usage: demo_lan_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
demolan=$(realpath "$(dirname "$0")/../scripts/demo/demolan.sh")
dir=$(mktemp -d /tmp/mvdemo-test-XXXXXX)
chmod 755 "$dir"
trap 'rm -rf "$dir"' EXIT

userns=(unshare --user --map-root-user --net --mount --pid --fork --kill-child --mount-proc true)
# The ordinary user of the second run, and how to become it (nothing when there is none to be).
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if id nobody >/dev/null 2>&1 && runuser -u nobody -- "${userns[@]}" 2>/dev/null; then
    as_user=(runuser -u nobody --)
  fi
elif "${userns[@]}" 2>/dev/null; then
  as_user=(env)
fi

# run NAME COMMAND...: one demo with --check in dir/NAME; its logs when it fails.
run() {
  local name=$1 status=0
  shift
  mkdir -p "$dir/$name"
  chmod 777 "$dir/$name"
  echo "==== demo as $name"
  timeout 900 "$@" "$demolan" --check "$build" "$dir/$name/demo" || status=$?
  if [ $status -ne 0 ]; then
    for log in "$dir/$name"/demo/data/logs/*.log "$dir/$name"/demo/lan/*/*.out; do
      [ -f "$log" ] && { echo "---- $log"; tail -n 40 "$log"; }
    done
  fi
  return $status
}

ran=0
if [ "$(id -u)" -eq 0 ]; then
  if unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    run root env
    ran=1
  else
    echo "this system refuses namespaces even to root"
  fi
fi
if [ ${#as_user[@]} -gt 0 ]; then
  # A stock Debian account's environment: no /usr/sbin on its PATH, a home of its own.
  run user "${as_user[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$dir/user" LANG=C.UTF-8 \
    TMPDIR="$dir/user"
  ran=1
else
  echo "no unprivileged user namespaces here: the demo as an ordinary user is not run"
fi
[ $ran = 1 ] || exit 77

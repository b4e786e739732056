#!/usr/bin/env bash
# The demo LAN end to end, as root in namespaces of its own: two Samba servers and an FTP site come
# up, the headless console indexes all three, mvctl runs the maintenance, mvsearch finds a known
# file of each machine, and once the console ends nothing of the demo is left running.
# Usage: demo_lan_test.sh BUILD_DIR
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network, mount and PID namespaces)"
  exit 77
fi
if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
  echo "this system refuses namespaces even to root"
  exit 77
fi
dir=$(mktemp -d /tmp/mvdemo-test-XXXXXX)
trap 'rm -rf "$dir"' EXIT
status=0
timeout 900 "$(dirname "$0")/../scripts/demo/demolan.sh" --check "$1" "$dir/demo" || status=$?
if [ $status -ne 0 ]; then
  for log in "$dir"/demo/data/logs/*.log "$dir"/demo/lan/*/*.out; do
    [ -f "$log" ] && { echo "---- $log"; tail -n 40 "$log"; }
  done
fi
exit $status

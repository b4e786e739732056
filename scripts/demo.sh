#!/usr/bin/env bash
# Builds the console and its tools, brings up a small demo LAN in namespaces of its own (two Samba
# file servers and an FTP site) and runs the console on it; closing the console takes the LAN down.
# Usage: scripts/demo.sh [--headless] [demo directory]
#        (directory default: $MV_DEMO_DIR, else ~/moravel-demo; it must lie outside the source tree)
# As root, or as any user where the system allows unprivileged user namespaces (it says what it
# needs otherwise). The demo's own test runs it with --check: scripts/demo/demolan.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
# How to run this again, for the demo's messages.
export MV_DEMO_COMMAND="scripts/demo.sh $*"
mode=()
case "${1:-}" in
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
if [ "${1:-}" = --headless ]; then
  mode=(--headless)
  shift
fi
source scripts/deps.sh
mv_install_deps
# Namespaces (and a display for the window) before a build that would be of no use without them.
scripts/demo/demolan.sh --preflight "${mode[@]}" build/demo "${1:-${MV_DEMO_DIR:-$HOME/moravel-demo}}"

echo "==== building mvconsole and the tools (build/demo)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for target in mvconsole mvcrawl mvctl mvmap mvsearch mvsearchd; do
  cmake --build build/demo --target help | grep -q "^$target:" && targets+=("$target")
done
cmake --build build/demo --target "${targets[@]}"

demo=$(realpath -m "${1:-${MV_DEMO_DIR:-$HOME/moravel-demo}}")
case "$demo/" in
  "$src"/*) echo "The demo directory must lie outside the source tree: $demo" >&2; exit 1 ;;
esac
if [ ${#mode[@]} -eq 0 ]; then
  echo "==== running the console window on the demo LAN in $demo (close the window or press Ctrl+C to stop)"
else
  echo "==== running the headless console on the demo LAN in $demo (Ctrl+C stops it)"
fi
exec scripts/demo/demolan.sh "${mode[@]}" build/demo "$demo"

#!/usr/bin/env bash
# Builds the console and runs it on a demo data directory outside the source tree.
# Usage: scripts/demo.sh [demo directory]     (default: $MV_DEMO_DIR, else ~/moravel-demo)
# The directory gets moravel.ini, a machine map listing this machine as 127.0.0.1, a search page
# template and the empty data/search and temp/index folders, unless they are there already.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/deps.sh
mv_install_deps

echo "==== building mvconsole (build/demo)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo --target mvconsole

demo=$(realpath -m "${1:-${MV_DEMO_DIR:-$HOME/moravel-demo}}")
case "$demo/" in
  "$src"/*) echo "The demo directory must lie outside the source tree: $demo" >&2; exit 1 ;;
esac
mkdir -p "$demo/data/search" "$demo/temp/index"
[ -f "$demo/moravel.ini" ] || cat > "$demo/moravel.ini" <<'INI'
[Moravel]
IndexRefresh=3600
IndexExpire=604800
NameExpire=86400
INI
# One 116-byte machine record: this machine on loopback, to be indexed through its shares. Only
# 127.0.0.1: every address listed here is probed and looked up in the DNS.
[ -f "$demo/data/ValidMachineMap.dat" ] || python3 - "$demo/data/ValidMachineMap.dat" <<'PY'
import struct, sys
record = struct.pack("<17s64s17sBBiiii", b"127.0.0.1", b"", b"", 0, 0, 0, 0, 1, 0)
assert len(record) == 116
open(sys.argv[1], "wb").write(record)
PY
[ -f "$demo/data/SearchTemplate.html" ] || cat > "$demo/data/SearchTemplate.html" <<'HTML'
<html><head><title>MoravelSearch</title></head>
<body><form method="get"><input name="q"> <input type="submit" value="Search"></form></body></html>
HTML

if [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'HINT'
No display found. Run the demo under a virtual X server or serve the window over VNC:
  xvfb-run -a scripts/demo.sh                     # runs without showing anything
  QT_QPA_PLATFORM=vnc:size=1000x680 scripts/demo.sh  # then connect a VNC viewer to port 5900
HINT
  exit 1
fi

echo "==== running mvconsole in $demo (close the window or press Ctrl+C to stop)"
cd "$demo"
exec "$src/build/demo/interface/mvconsole"

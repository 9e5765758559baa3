#!/usr/bin/env bash
# The page's tree on a big folder in the real window (bench/page_tree.mjs), under its own Xvfb
# when there is no display. Generates the folder once (bench/make_page_tree.py) under
# ${BENCH_TREE:-/tmp/forklume-page-tree}. Usage: bench/page_tree.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
TREE=${BENCH_TREE:-/tmp/forklume-page-tree}
[ -d "$TREE" ] || python3 bench/make_page_tree.py "$TREE"
mkdir -p "$BUILD/bench"
cc -O2 -o "$BUILD/bench/shell_peer" bench/shell_peer.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$@"
fi
export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_COLOR=1
exec node bench/page_tree.mjs "$TREE" "${1:-3}"

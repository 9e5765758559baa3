#!/usr/bin/env bash
# The Selection Summary and treemap with a selection of 65,000 files in the real window
# (bench/page_summary.mjs): the tree benchmark's folder (bench/make_page_tree.py: 65,000 files
# in 14,000 folders; BENCH_TREE to move it, as for bench/page_tree.sh) is opened through the
# recent list and ticked whole. Runs itself under xvfb-run when there is no
# display.   bench/page_summary.sh [RUNS]     (3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

if [ -z "${DISPLAY:-}" ]; then
  export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$@"
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1

cmake --build "$BUILD_DIR" --target forklume >/dev/null
FOLDER=${BENCH_TREE:-/tmp/forklume-page-tree}
[ -d "$FOLDER" ] || python3 bench/make_page_tree.py "$FOLDER"
BUILD_DIR=$BUILD_DIR node bench/page_summary.mjs "$FOLDER" "${1:-3}"

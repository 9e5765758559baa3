#!/usr/bin/env bash
# The Selection Summary and treemap with a selection of about 65,000 files in the real window
# (bench/page_summary.mjs): a folder made by bench/make_tree.py (FK_BENCH_PAGE to move it) is
# opened through the recent list and ticked whole. Runs itself under xvfb-run when there is no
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
FOLDER=${FK_BENCH_PAGE:-/tmp/forklume-bench-page-65k}
# 72 top folders of 10 x 90 files each, and a part of the 73rd: 65,000 files.
[ -d "$FOLDER" ] || python3 bench/make_tree.py "$FOLDER" 65796
BUILD_DIR=$BUILD_DIR node bench/page_summary.mjs "$FOLDER" "${1:-3}"

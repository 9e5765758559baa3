#!/usr/bin/env bash
# Sets everything up, builds, and starts the program (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BIN="${BUILD_DIR:-build}/forklume"
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display; starting the program under Xvfb"
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$BIN" "$@"
fi
exec "$BIN" "$@"

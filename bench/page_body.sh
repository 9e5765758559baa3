#!/usr/bin/env bash
# A large page call in the real web view: the longest stall of the window's main loop and the
# call's time, the shell's page server against a read-and-parse-on-the-main-thread handler
# (see bench/bench_page_body.cpp). Runs under its own Xvfb when there is no display.
# Usage: bench/page_body.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target bench_page_body >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$@"
fi
export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
exec "$BUILD/bench/bench_page_body" "${1:-7}"

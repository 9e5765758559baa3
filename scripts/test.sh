#!/usr/bin/env bash
# Sets everything up, builds, and runs every test (C++ through ctest, the page's own tests,
# the end-to-end suite). Tests that need an X display get one from Xvfb, started with
# -noreset: without it the server resets whenever its last client leaves, and a test that
# connects during that reset finds no display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" scripts/run-tests.sh
fi
exec scripts/run-tests.sh

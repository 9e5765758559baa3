#!/usr/bin/env bash
# End-to-end tests: the real window under Xvfb (scripts/test.sh provides the display),
# driven by WebKitWebDriver through selenium-webdriver (tests/e2e).
set -euo pipefail
cd "$(dirname "$0")/../../tests/e2e"
export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
export WEBKIT_DISABLE_COMPOSITING_MODE=1
exec node --test --test-concurrency=1 .

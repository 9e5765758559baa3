#!/usr/bin/env bash
# Runs every test against an existing build; scripts/test.sh provides the display.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" --timeout 900 || status=1
for t in scripts/test.d/*.sh; do
  [ -e "$t" ] || continue
  echo "== $t"
  bash "$t" || status=1
done
exit $status

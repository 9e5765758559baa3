#!/usr/bin/env bash
# Builds the page into WEB_DIR/dist with Vite (type check first). Installs the pinned npm
# modules first when they are missing or older than the lock file, so a plain CMake build
# works as well as scripts/setup.sh.
set -euo pipefail
cd "$1"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/tsc --noEmit
node_modules/.bin/vite build --logLevel warn

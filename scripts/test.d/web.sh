#!/usr/bin/env bash
# The page's own tests (Vitest), run against the pinned modules of web/.
set -euo pipefail
cd "$(dirname "$0")/../../web"
node_modules/.bin/vitest run

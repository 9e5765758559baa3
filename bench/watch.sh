#!/usr/bin/env bash
# Folder watcher benchmark on the tree benchmark's 100,000-entry folder (made by bench/tree.sh
# when missing): start time beside `inotifywait -r`, memory held, callback cost per event.
#   bench/watch.sh [RUNS]          FK_BENCH_TREE=/path to choose the folder
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
CORPUS=${FK_BENCH_TREE:-/tmp/forklume-bench-tree}
[ -f "$CORPUS/.complete" ] || bench/tree.sh 1 >/dev/null
command -v inotifywait >/dev/null || { echo "needs inotifywait (apt-get install inotify-tools)"; exit 1; }
cmake --build "$BUILD_DIR" --target bench_watch >/dev/null
/usr/bin/time -f "peak RSS of the whole benchmark: %M KiB" "$BUILD_DIR/bench/bench_watch" "$CORPUS" "${1:-5}"

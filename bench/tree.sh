#!/usr/bin/env bash
# Tree scan benchmark: builds a folder of at least 100,000 entries from files already on
# this machine (hard links where possible), with a .gitignore, then runs bench_tree on it:
# get_file_tree + JSON reply beside `rg --files -j1` with the same rules, and memory per node.
#   bench/tree.sh [RUNS]          FK_BENCH_TREE=/path to choose the folder (kept for reruns),
#                                 FK_BENCH_ENTRIES=N for at least N entries (130,000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
CORPUS=${FK_BENCH_TREE:-/tmp/forklume-bench-tree}
WANT=${FK_BENCH_ENTRIES:-130000}

if [ ! -f "$CORPUS/.complete" ]; then
  rm -rf "$CORPUS"; mkdir -p "$CORPUS"
  sources=(/usr/include /usr/lib/python3* /usr/lib/node_modules /usr/share/doc)
  for v in /root/.pyenv/versions/* "$HOME"/.pyenv/versions/*; do [ -d "$v/lib" ] && sources+=("$v/lib"); done
  n=0; i=0
  for src in "${sources[@]}" "${sources[@]}" "${sources[@]}"; do
    [ "$n" -ge "$WANT" ] && break
    [ -d "$src" ] || continue
    dest="$CORPUS/part$i-$(basename "$src")"; i=$((i + 1))
    cp -al "$src" "$dest" 2>/dev/null || cp -a "$src" "$dest" 2>/dev/null || true
    n=$(find "$CORPUS" | wc -l)
  done
  cat > "$CORPUS/.gitignore" <<'IGN'
# benchmark rules: a mix of the usual shapes
*.pyo
*.o
*.a
/part0-include/linux/
*.[ch]pp
test_*.py
!test_keep.py
**/idlelib/**
docs/*.html
IGN
  touch "$CORPUS/.complete"
fi
echo "corpus $CORPUS: $(find "$CORPUS" | wc -l) entries"

cmake --build "$BUILD_DIR" --target bench_tree >/dev/null
/usr/bin/time -f "peak RSS of the whole benchmark: %M KiB" "$BUILD_DIR/bench/bench_tree" "$CORPUS" "${1:-7}"

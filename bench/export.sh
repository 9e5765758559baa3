#!/usr/bin/env bash
# The export of a whole folder (tree option "include", every file selected) beside
# repomix 1.14 packing the same folder as plain text, in the same run; prints the ratios.
# Corpora: this machine's Python standard library (PY_STDLIB to choose), a generated folder
# of 100,000 entries of small text files (FK_EXPORT_TREE, made by bench/make_tree.py when
# missing) and, when bench/tree.sh has built it, the tree benchmark's folder (FK_BENCH_TREE).
# Needs an X display for the clipboard part; runs itself under xvfb-run when there is none.
#   bench/export.sh               RUNS=3 by default (best run taken for each side)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${RUNS:-3}

if [ -z "${DISPLAY:-}" ]; then
  export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$@"
fi

[ -x node_modules/.bin/repomix ] || npm ci --no-audit --no-fund --loglevel=error
cmake --build "$BUILD_DIR" --target bench_export >/dev/null

STDLIB=${PY_STDLIB:-}
if [ -z "$STDLIB" ]; then
  for d in /usr/lib/python3.11 /root/.pyenv/versions/3.11.7/lib/python3.11; do
    [ -d "$d" ] && { STDLIB=$d; break; }
  done
fi
GENERATED=${FK_EXPORT_TREE:-/tmp/forklume-bench-export-100k}
[ -d "$GENERATED" ] || python3 bench/make_tree.py "$GENERATED" 100000
TREE_BENCH=${FK_BENCH_TREE:-/tmp/forklume-bench-tree}
corpora=("$STDLIB" "$GENERATED")
[ -f "$TREE_BENCH/.complete" ] && corpora+=("$TREE_BENCH")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
best() { sort -g | head -1; }
value() { grep "^$1=" "$work/out" | cut -d= -f2; }
ratio() { awk -v p="$2" -v t="$3" -v what="$1" 'BEGIN { printf "ratio repomix / forklume %-16s %6.1f\n", what ":", p / t }'; }

for corpus in "${corpora[@]}"; do
  [ -n "$corpus" ] && [ -d "$corpus" ] || continue
  echo "== $corpus"
  : >"$work/text"; : >"$work/xclip"; : >"$work/count"; : >"$work/repomix"
  for _ in $(seq "$RUNS"); do
    if ! FORKLUME_BENCH_COUNT=1 "$BUILD_DIR/bench/bench_export" "$corpus" >"$work/out" 2>"$work/err"; then
      grep -v '^Warning: ' "$work/err"; continue 2
    fi
    value to_text_seconds >>"$work/text"
    value to_xclip_seconds >>"$work/xclip"
    awk -v t="$(value to_text_seconds)" -v c="$(value count_seconds)" 'BEGIN { print t + c }' >>"$work/count"
    start=$(now)
    if node_modules/.bin/repomix "$corpus" --style plain --no-file-summary --no-security-check \
         --no-git-sort-by-changes --quiet -o "$work/repomix.txt" >"$work/repomix.log" 2>&1; then
      awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }' >>"$work/repomix"
    fi
  done
  echo "files $(value files), export text $(value text_bytes) bytes, $(value tokens) tokens"
  echo "peak RSS: $(value peak_rss_before_kib) KiB after listing the files, $(value peak_rss_text_kib) KiB" \
       "with the text, $(value peak_rss_kib) KiB after the copy and one paste"
  text=$(best <"$work/text"); xclip_s=$(best <"$work/xclip"); count_s=$(best <"$work/count")
  printf 'forklume to text:           %8.3f s (best of %s)\n' "$text" "$RUNS"
  printf 'forklume until xclip read:  %8.3f s\n' "$xclip_s"
  printf 'forklume text + one count:  %8.3f s\n' "$count_s"
  if [ ! -s "$work/repomix" ]; then
    echo "repomix failed: $(grep -m1 -iE 'error|exceed' "$work/repomix.log" || tail -1 "$work/repomix.log")"
    continue
  fi
  peer=$(best <"$work/repomix")
  printf 'repomix:                    %8.3f s (output %s bytes)\n' "$peer" "$(stat -c %s "$work/repomix.txt")"
  ratio "to text" "$peer" "$text"
  ratio "until xclip" "$peer" "$xclip_s"
  ratio "text + count" "$peer" "$count_s"
done

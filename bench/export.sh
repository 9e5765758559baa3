#!/usr/bin/env bash
# The export of a whole folder (tree option "include", every file selected) beside
# repomix 1.14 packing the same folder as plain text, in the same run; prints the ratio.
# Corpora: this machine's Python standard library and a generated 100,000-entry folder
# (FORKLUME_BENCH_TREE, made by bench/make_tree.py when missing). Needs an X display for
# the clipboard part; runs itself under xvfb-run when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${RUNS:-3}

if [ -z "${DISPLAY:-}" ] && [ -z "${FORKLUME_BENCH_NO_X:-}" ]; then
  export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

[ -x node_modules/.bin/repomix ] || npm ci --no-audit --no-fund --loglevel=error
cmake --build "$BUILD_DIR" --target bench_export >/dev/null

STDLIB=${PY_STDLIB:-}
if [ -z "$STDLIB" ]; then
  for d in /usr/lib/python3.11 /root/.pyenv/versions/3.11.7/lib/python3.11; do
    [ -d "$d" ] && { STDLIB=$d; break; }
  done
fi
LARGE=${FORKLUME_BENCH_TREE:-/tmp/forklume-bench-100k}
[ -d "$LARGE" ] || python3 bench/make_tree.py "$LARGE" 100000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
best() { sort -g | head -1; }

for corpus in "$STDLIB" "$LARGE"; do
  [ -n "$corpus" ] && [ -d "$corpus" ] || continue
  echo "== $corpus"
  : >"$work/text" ; : >"$work/xclip" ; : >"$work/repomix"
  for _ in $(seq "$RUNS"); do
    "$BUILD_DIR/bench/bench_export" "$corpus" >"$work/out" 2>"$work/err" || { cat "$work/err"; exit 1; }
    grep '^to_text_seconds=' "$work/out" | cut -d= -f2 >>"$work/text"
    grep '^to_xclip_seconds=' "$work/out" | cut -d= -f2 >>"$work/xclip" || true
    start=$(now)
    node_modules/.bin/repomix "$corpus" --style plain --no-file-summary --no-security-check \
      --no-git-sort-by-changes --quiet -o "$work/repomix.txt" >/dev/null 2>&1
    awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }' >>"$work/repomix"
  done
  grep -E '^(files|text_bytes|peak_rss_kib)=' "$work/out"
  text=$(best <"$work/text"); peer=$(best <"$work/repomix")
  printf 'repomix output bytes: %s\n' "$(stat -c %s "$work/repomix.txt")"
  printf 'forklume to text:   %8.3f s (best of %s)\n' "$text" "$RUNS"
  if [ -s "$work/xclip" ]; then
    xclip_s=$(best <"$work/xclip")
    printf 'forklume to xclip:  %8.3f s\n' "$xclip_s"
  fi
  printf 'repomix:            %8.3f s\n' "$peer"
  awk -v p="$peer" -v t="$text" 'BEGIN { printf "ratio repomix / forklume to text:  %.1f\n", p / t }'
  if [ -s "$work/xclip" ]; then
    awk -v p="$peer" -v t="$xclip_s" 'BEGIN { printf "ratio repomix / forklume to xclip: %.1f\n", p / t }'
  fi
done

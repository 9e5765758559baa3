#!/usr/bin/env bash
# Start-up of the window: time from the program's start to the page's first call answered,
# and the proportional set size (PSS) of the program with all its web processes once the
# page is up. The peer is a bare WebKitGTK program (bench/shell_peer.c) that shows an HTML
# string posting one script message: the floor that WebKitGTK itself sets on this machine.
# Runs under its own Xvfb when there is no display. Usage: bench/shell_startup.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
BUILD=${BUILD_DIR:-build}
PROBE="$BUILD/src/shell/forklume-shell-probe"
PEER="$BUILD/bench/shell_peer"
mkdir -p "$BUILD/bench"
cc -O2 -o "$PEER" bench/shell_peer.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$@"
fi
export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_COLOR=1
export XDG_DATA_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_DATA_HOME"' EXIT

# PSS in kB of a process and all its descendants.
tree_pss() {
  local root=$1 total=0 pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    local p=${pids[$i]}
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    local v
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Runs one program; prints "milliseconds-to-first-answer pss-kB".
# $1: line to wait for (a pattern), $2: how to read ms from the line, then the command.
measure() {
  local pattern=$1 out; shift
  out=$(mktemp)
  local start_ns; start_ns=$(date +%s%N)
  "$@" >"$out" 2>/dev/null &
  local pid=$!
  local end=$(( $(date +%s) + 30 ))
  until grep -q "$pattern" "$out"; do
    [ "$(date +%s)" -lt $end ] || { echo "timeout" >&2; kill "$pid"; return 1; }
    sleep 0.005
  done
  local line; line=$(grep -m1 "$pattern" "$out")
  local ms
  if [[ $line =~ after\ ([0-9.]+)\ ms ]]; then
    ms=${BASH_REMATCH[1]}
  else
    # Our log line starts with its UTC time in RFC 3339 with microseconds.
    local stamp=${line%% *}
    local line_ns; line_ns=$(date -d "$stamp" +%s%N)
    ms=$(awk -v a="$line_ns" -v b="$start_ns" 'BEGIN { printf "%.1f", (a - b) / 1e6 }')
  fi
  sleep 1
  local pss; pss=$(tree_pss "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "$out"
  echo "$ms $pss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours_ms=(); ours_pss=(); peer_ms=(); peer_pss=()
for _ in $(seq "$RUNS"); do
  read -r ms pss < <(FORKLUME_LOG=forklume_lib::shell=debug measure "Answered page call" "$PROBE" --packaged)
  ours_ms+=("$ms"); ours_pss+=("$pss")
  read -r ms pss < <(measure "first message" "$PEER")
  peer_ms+=("$ms"); peer_pss+=("$pss")
done
om=$(printf '%s\n' "${ours_ms[@]}" | median); pm=$(printf '%s\n' "${peer_ms[@]}" | median)
op=$(printf '%s\n' "${ours_pss[@]}" | median); pp=$(printf '%s\n' "${peer_pss[@]}" | median)
echo "runs: $RUNS (medians); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "start to first page call answered: forklume $om ms, bare WebKitGTK peer $pm ms, ratio $(awk -v a="$om" -v b="$pm" 'BEGIN{printf "%.2f", a/b}')"
echo "PSS of the program and its web processes: forklume $((op / 1024)) MB, peer $((pp / 1024)) MB, ratio $(awk -v a="$op" -v b="$pp" 'BEGIN{printf "%.2f", a/b}')"

#!/usr/bin/env bash
# Start-up of forklume-invoke: the whole process for a trivial command
# (get_application_settings), beside /bin/true and `python3 -c pass` measured in the same
# run, in turn (invoke, true, python, invoke, ...), so that the ratios hold on a busy
# machine. Each run has an empty data folder of its own made before the clock starts.
# Usage: bench/invoke_startup.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-40}
INVOKE=${BUILD_DIR:-build}/tools/forklume-invoke/forklume-invoke
[ -x "$INVOKE" ] || { echo "build $INVOKE first (make build)" >&2; exit 1; }
echo "shared libraries loaded at start: $(ldd "$INVOKE" | wc -l)"
exec python3 - "$RUNS" "$INVOKE" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

runs, invoke = int(sys.argv[1]), sys.argv[2]
commands = {
    "forklume-invoke get_application_settings": [invoke, "get_application_settings", "{}"],
    "/bin/true": ["/bin/true"],
    "python3 -c pass": [sys.executable, "-c", "pass"],
}
times = {name: [] for name in commands}
env = dict(os.environ, NO_COLOR="1")
for i in range(runs + 1):  # the first round warms the caches and is not counted
    for name, argv in commands.items():
        home = tempfile.mkdtemp(prefix="fk-invoke-bench-")
        env["XDG_DATA_HOME"] = home
        start = time.perf_counter_ns()
        done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = (time.perf_counter_ns() - start) / 1e6
        shutil.rmtree(home)
        if done.returncode != 0:
            sys.exit(f"{name} exited {done.returncode}")
        if i:
            times[name].append(elapsed)
ours = statistics.median(times["forklume-invoke get_application_settings"])
print(f"runs: {runs} each, in turn (medians, wall ms); load average: {open('/proc/loadavg').read().split()[0]}")
for name, values in times.items():
    m = statistics.median(values)
    print(f"  {name:45s} {m:7.1f} ms  (min {min(values):.1f}, max {max(values):.1f})")
print(f"ratio forklume-invoke / python3 -c pass: {ours / statistics.median(times['python3 -c pass']):.2f}")
print(f"ratio forklume-invoke / /bin/true:       {ours / statistics.median(times['/bin/true']):.2f}")
PY

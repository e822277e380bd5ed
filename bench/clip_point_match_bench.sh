#!/usr/bin/env bash
# The second stage of the structural-variant resolution (the clip-point
# matching tasks, bench/clip_point_match_bench.cpp) on 10^4 and 10^5
# synthetic clip points at 1, 2, 4 and 8 threads, and the syn-mode duplicate
# grouping on 500 to 4000 points. Each threaded run's pairs must equal the
# inline run's and find every planted junction (checked before the times
# are printed). Printed: seconds, CPU seconds of all threads, pairs per
# second, the speed-up over 1 thread, and the speed-up that a control of
# the same task shape without memory traffic gets through the same pool at
# the same moment (on shared cores the wall-clock speed-up means something
# only beside it); for the grouping, CPU seconds and time / n^2 against the
# smallest n. Target: at least 6x from 1 to 8 threads on the second stage
# (on 8 idle cores; CORES, default 2-7, gives 6).
# SIZES limits the sizes (default "10000 100000").
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_build clip_point_match_bench
driver=$build/bench/clip_point_match_bench
sizes=${SIZES:-10000 100000}
filter="BM_SecondStage/($(echo $sizes | tr ' ' '|'))/|BM_Control|BM_Grouping"

taskset -c "${CORES:-2-7}" "$driver" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null \
  >"$work/bench.json" || bench_fail "benchmark failed"
/usr/bin/python3 - "$work/bench.json" <<'PY' || bench_fail "a threaded run differs from the inline run"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["run_name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if bad:
    sys.exit("\n".join(bad))
stage, group, control = {}, {}, {}
for r in runs:
    parts = r["run_name"].split("/")
    if parts[0] == "BM_SecondStage":
        stage[(int(parts[1]), int(parts[2]))] = r
        if r["junctions"] < r["planted"]:
            sys.exit("%s: %d of %d planted junctions found" % (r["run_name"], r["junctions"], r["planted"]))
    elif parts[0] == "BM_Control":
        control[int(parts[2])] = r
    else:
        group[int(parts[1])] = r
print("%10s %8s %10s %10s %12s %8s %8s" % ("points", "threads", "seconds", "cpu s", "pairs/s", "speedup", "control"))
for n in sorted({n for n, _ in stage}):
    one = stage.get((n, 1))
    for t in sorted(t for m, t in stage if m == n):
        r = stage[(n, t)]
        s = r["real_time"] / 1e3
        up = one["real_time"] / r["real_time"] if one else float("nan")
        c = control[1]["real_time"] / control[t]["real_time"] if 1 in control and t in control else float("nan")
        print("%10d %8d %10.3f %10.3f %12.3e %8.2f %8.2f" % (n, t, s, r["cpu_s"], r["pairs/s"], up, c))
if group:
    # One thread: its CPU time, which waits for a shared core do not stretch.
    print("%10s %12s %14s %12s" % ("points", "grouping cpu s", "pairs/s", "t/n^2 ratio"))
    n0 = min(group)
    base = group[n0]["cpu_time"] / n0 ** 2
    for n in sorted(group):
        s = group[n]["cpu_time"] / 1e3
        print("%10d %12.3f %14.3e %12.2f" % (n, s, group[n]["pairs/s"], group[n]["cpu_time"] / n ** 2 / base))
PY

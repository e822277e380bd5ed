#!/usr/bin/env bash
# Bndweave's pair search (bench/bndweave_bench.cpp) on 10^3, 10^4 and 10^5
# synthetic single breakends, mated in pairs, at 1 thread (one search on the
# caller) and 8 threads (the pool's runs of 100 breakends). The search is
# quadratic in the breakends; printed: seconds, breakends per second and the
# speed-up of 8 threads over 1. Every breakend must get its mate (checked
# before the times are printed). Target: 10^4 breakends in under 10 s at 8
# threads. SIZES limits the sizes (default "1000 10000 100000").
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_build bndweave_bench
driver=$build/bench/bndweave_bench
sizes=${SIZES:-1000 10000 100000}
filter="BM_PairSearch/($(echo $sizes | tr ' ' '|'))/"

taskset -c "${CORES:-2-7}" "$driver" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null \
  >"$work/bench.json" || bench_fail "benchmark failed"
/usr/bin/python3 - "$work/bench.json" <<'PY' || bench_fail "a search left breakends without their mate"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["run_name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if bad:
    sys.exit("\n".join(bad))
by = {}
for r in runs:
    _, n, t = r["run_name"].split("/")[:3]
    by[(int(n), int(t))] = r
    if r["mated"] != int(n):
        sys.exit("%s: %d of %s breakends mated" % (r["run_name"], r["mated"], n))
print("%10s %12s %12s %12s %12s %8s" % ("breakends", "1 thread s", "8 threads s", "1t bnd/s", "8t bnd/s", "speedup"))
for n in sorted({n for n, _ in by}):
    one, eight = by.get((n, 1)), by.get((n, 8))
    s1 = one["real_time"] / 1e3 if one else float("nan")
    s8 = eight["real_time"] / 1e3 if eight else float("nan")
    print("%10d %12.3f %12.3f %12.0f %12.0f %8.2f" % (n, s1, s8, n / s1, n / s8, s1 / s8))
t = by.get((10000, 8))
if t and t["real_time"] / 1e3 >= 10:
    sys.exit("10^4 breakends took %.1f s at 8 threads" % (t["real_time"] / 1e3))
PY

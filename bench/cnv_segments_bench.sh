#!/usr/bin/env bash
# The segmentation's arc statistics (bench/cnv_segments_bench.cpp), one
# thread: permutations per second of the full test (shuffle + block-bounded
# maximal arc) and of the hybrid test (shuffle + short arcs up to 25 values)
# on 200, 2,000 and 20,000 values, beside the exact search over every arc
# (the driver checks both find the same statistic on 20 permutations first),
# findMaxArc calls per second, and the one-off default stopping boundary.
# Rates are the medians of 5 repetitions; the permutation loops must not
# allocate.
#   bash bench/cnv_segments_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_build cnv_segments_bench
driver=$build/bench/cnv_segments_bench

"$driver" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null \
  > "$work/bench.json" || bench_fail "benchmark failed"
/usr/bin/python3 - "$work/bench.json" <<'PY' || bench_fail "a benchmark failed or allocated (see above)"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["run_name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if bad:
    sys.exit("\n".join(bad))
v = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
print("%-7s %18s %18s %16s %18s %14s" % ("values", "full perm/s", "hybrid perm/s", "findMaxArc/s", "exhaustive perm/s",
                                           "ratio full/exh"))
for n in (200, 2000, 20000):
    full = v["BM_FullPermutation/%d" % n]["calls/s"]
    hybrid = v["BM_HybridPermutation/%d" % n]["calls/s"]
    once = v["BM_FindMaxArc/%d" % n]["calls/s"]
    exh = v.get("BM_ExhaustivePermutation/%d" % n)
    print("%-7d %18.0f %18.0f %16.0f %18s %14s" % (n, full, hybrid, once, "%.0f" % exh["calls/s"] if exh else "-",
                                                   "%.1f" % (full / exh["calls/s"]) if exh else "-"))
print("default stopping boundary (101 rows, 5151 entries): %.1f ms" % (v["BM_ComputeStopBoundary"]["seconds"] * 1e3))
allocs = {n: r["allocs"] for n, r in v.items() if "allocs" in r}
if any(allocs.values()):
    sys.exit("allocations in the timed permutations: %s" % allocs)
print("allocations in the timed permutations: 0")
PY

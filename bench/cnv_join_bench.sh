#!/usr/bin/env bash
# Joining the copy-ratio and het-site segmentations (5,000 CNV and 2,000 SNP
# segments, then the small-segment merge at width 3) and one copy-ratio
# model fit (200,000 targets in 500 segments, 100 samples, burn-in 50), one
# thread (bench/cnv_join_bench.cpp). There is no peer for either: the
# script prints the medians of 3 repetitions and the share of the joining
# time spent in the quadratic Hodges-Lehmann shift (from a callgrind
# profile when valgrind is installed).
#   bash bench/cnv_join_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_build cnv_join_bench
driver=$build/bench/cnv_join_bench

taskset -c 2-7 "$driver" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  2>/dev/null > "$work/bench.json" || bench_fail "benchmark failed"
/usr/bin/python3 - "$work/bench.json" <<'PY' || bench_fail "a benchmark failed (see above)"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["run_name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if bad:
    sys.exit("\n".join(bad))
v = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
print("join 5,000 CNV + 2,000 SNP segments  %8.2f ms  (%d segments out)" %
      (v["BM_JoinSegments"]["real_time"], v["BM_JoinSegments"]["segments"]))
print("copy-ratio fit, 200,000 targets       %8.1f ms" % v["BM_CopyRatioFit"]["real_time"])
print("Hodges-Lehmann shift, 100 x 100       %8.1f us" % v["BM_HodgesLehmann"]["real_time"])
PY
if command -v valgrind >/dev/null; then
  taskset -c 2-7 valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$driver" \
    --benchmark_filter=BM_JoinSegments --benchmark_min_time=0.01 >/dev/null 2>&1 || bench_fail "callgrind failed"
  callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null | /usr/bin/python3 -c '
import re, sys
first = {}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s.*SegmentJoin\.cpp:(\w+)\(", line)
    if m and m.group(2) not in first:
        first[m.group(2)] = int(m.group(1).replace(",", ""))
join = first.get("mergeCnvAndSnpSegments", 0) + first.get("mergeSmallSegments", 0)
if join:
    print("Hodges-Lehmann share of the join: %.1f %% of %.1f M instructions"
          % (100.0 * first.get("hodgesLehmannShift", 0) / join, join / 1e6))
'
fi

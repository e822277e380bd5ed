#!/usr/bin/env bash
# Somassem2's strand-artifact annotation per record at 50, 500 and 5000
# informative tumor reads (bench/strand_artifact_bench.cpp). No packaged tool
# computes the same posteriors, so the figures are a baseline: records per
# second and milliseconds per record. Each size checks its record's values
# before timing.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build strand_artifact_bench
bench_workdir
"$build/bench/strand_artifact_bench" --benchmark_format=json --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true "$@" > "$work/out.json" || bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%-26s %12s %14s" % ("benchmark (median of 3)", "records/s", "ms/record"))
for r in runs:
    if r.get("error_occurred"):
        sys.exit("strand_artifact_bench: %s: %s" % (r["name"], r.get("error_message")))
    if r.get("aggregate_name") != "median":
        continue
    print("%-26s %12.1f %14.3f" % (r["run_name"], r["items_per_second"], 1000.0 / r["items_per_second"]))
PY

#!/usr/bin/env bash
# The allele-fraction model's per-site LODs (bench/somatic_evidence_bench.cpp):
# ns per site, posterior rounds per site and the allocations per site once
# the reused workspace is warm (must be 0), per matrix of reads x alleles.
# CPU time is the measure on a shared machine.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build somatic_evidence_bench
bench_workdir
"$build/bench/somatic_evidence_bench" --benchmark_format=json --benchmark_min_time=0.2 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@" >"$work/out.json" ||
  bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%6s %7s %12s %8s %7s" % ("reads", "alleles", "ns/site cpu", "rounds", "allocs"))
bad = []
for r in runs:
    if r.get("error_occurred"):
        sys.exit("somatic_evidence_bench: %s: %s" % (r["name"], r.get("error_message")))
    if r.get("aggregate_name") != "median":
        continue
    _, reads, alleles = r["run_name"].split("/")
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[r["time_unit"]]
    print("%6s %7s %12.0f %8.1f %7g" % (reads, alleles, r["cpu_time"] * scale, r["rounds_per_call"],
                                         r["allocs_per_call"]))
    if r["allocs_per_call"] != 0:
        bad.append(r["run_name"])
if bad:
    sys.exit("somatic_evidence_bench: allocations per site once warm in %s" % bad)
PY

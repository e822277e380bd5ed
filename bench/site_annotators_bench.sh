#!/usr/bin/env bash
# The site annotators (bench/site_annotators_bench.cpp): allele counts, GQ
# statistics, MQ0, inbreeding, tandem repeats, coverage and the per-allele
# read medians, every key selected, on a two-sample SNP site with 30 and 1000
# pileup reads and with 60 scored read clips. No packaged tool does the same
# work, so the figures are a baseline: sites per second and nanoseconds per
# read. The benchmark checks the site's record before timing.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build site_annotators_bench
bench_workdir
"$build/bench/site_annotators_bench" --benchmark_format=json --benchmark_min_time=0.2 "$@" > "$work/out.json" ||
  bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%-20s %8s %14s %12s" % ("benchmark", "reads", "sites/s", "ns/read"))
for r in runs:
    if r.get("error_occurred"):
        sys.exit("site_annotators_bench: %s: %s" % (r["name"], r.get("error_message")))
    print("%-20s %8d %14.0f %12.2f" % (r["name"], r["reads"], r["items_per_second"], r["seconds_per_read"] * 1e9))
PY

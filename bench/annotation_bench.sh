#!/usr/bin/env bash
# The per-site annotation path and the joint-genotyping combiners
# (bench/annotation_bench.cpp). No packaged tool does the same work, so the
# figures are a baseline: records per second of setSiteFields +
# setGenotypeFields + VCFRecord::write for 1 and 100 samples, input texts per
# second of the ASKV and ASSum combiners (1000 texts a site), and the heap
# allocations per site once warm: the context's own and the combiners' must
# be 0. Each benchmark checks its record or its texts before timing.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build annotation_bench
bench_workdir
"$build/bench/annotation_bench" --benchmark_format=json --benchmark_min_time=0.2 "$@" > "$work/out.json" ||
  bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = []
print("%-18s %14s %12s %12s %12s" % ("benchmark", "items/s", "allocs/site", "record's", "context's"))
for r in runs:
    if r.get("error_occurred"):
        sys.exit("annotation_bench: %s: %s" % (r["name"], r.get("error_message")))
    own = r.get("context_allocs_per_site", r.get("allocs_per_site"))
    print("%-18s %14.0f %12.1f %12s %12.1f" % (r["name"], r["items_per_second"], r["allocs_per_site"],
          "%.1f" % r["direct_allocs_per_site"] if "direct_allocs_per_site" in r else "-", own))
    if own != 0:
        bad.append(r["name"])
if bad:
    sys.exit("annotation_bench: allocations per warm site: " + ", ".join(bad))
PY

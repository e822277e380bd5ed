#!/usr/bin/env bash
# The allele-count models against the plain recursion without the early stop
# (bench/allele_count_bench.cpp): sites per second of each and their ratio,
# and the allocations per call of the models once warm (must be 0). Each
# benchmark checks first that both give the same result on its site.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build allele_count_bench
bench_workdir
"$build/bench/allele_count_bench" --benchmark_format=json --benchmark_min_time=0.1 "$@" > "$work/out.json" ||
  bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
by = {}
for r in runs:
    if r.get("error_occurred"):
        sys.exit("allele_count_bench: %s: %s" % (r["name"], r.get("error_message")))
    name, n, alts = r["name"].split("/")[:3]
    by[(name, int(n), int(alts))] = r
pairs = [("BM_DiploidModel", "BM_PlainDiploid"), ("BM_AnyPloidyModelOnDiploid", "BM_PlainAnyPloidyOnDiploid"),
         ("BM_AnyPloidyModelMixed", "BM_PlainAnyPloidyMixed")]
bad = [k for k, r in by.items() if "Model" in k[0] and r.get("allocs_per_call", 0) != 0]
print("%-28s %7s %5s %14s %14s %9s %7s" % ("model", "samples", "alts", "sites/s", "plain sites/s", "ratio", "allocs"))
for model, plain in pairs:
    for (name, n, alts), r in sorted(by.items()):
        if name != model:
            continue
        p = by.get((plain, n, alts))
        ratio = "%9.1f" % (r["items_per_second"] / p["items_per_second"]) if p else "%9s" % "-"
        print("%-28s %7d %5d %14.1f %14s %s %7g" % (model, n, alts, r["items_per_second"],
              "%.1f" % p["items_per_second"] if p else "-", ratio, r.get("allocs_per_call", 0)))
if bad:
    sys.exit("allele_count_bench: allocations per call after warm-up in %s" % bad)
PY

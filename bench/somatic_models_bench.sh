#!/usr/bin/env bash
# The tumor/normal pileup caller's model start-up ("algo_cache_init", target
# under 100 ms) and its per-base genotype update through the cache against
# the model it is filled from (bench/somatic_models_bench.cpp): ns per base
# of each and the speed-up. The benchmark checks first that both give the
# same sums.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build somatic_models_bench
bench_workdir
"$build/bench/somatic_models_bench" --benchmark_format=json --benchmark_min_time=0.2 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@" > "$work/out.json" ||
  bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("error_occurred"):
        sys.exit("somatic_models_bench: %s: %s" % (r["name"], r.get("error_message")))
    if r.get("aggregate_name") != "median":
        continue
    best[r["run_name"]] = r
init = best["BM_AlgoCacheInit"]
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[init["time_unit"]]
ms, cpu = init["real_time"] * scale, init["cpu_time"] * scale
# CPU time is the measure on a shared machine; wall time beside it.
print("algo_cache_init      %8.1f ms CPU, %.1f ms wall   (target < 100 ms)" % (cpu, ms))
cached = 1e9 / best["BM_GenotypeCached"]["items_per_second"]
plain = 1e9 / best["BM_GenotypeModel"]["items_per_second"]
print("genotype update      %8.2f ns/base cached, %.2f ns/base model, ratio %.1f" % (cached, plain, plain / cached))
if cpu >= 100:
    sys.exit("somatic_models_bench: algo_cache_init takes %.1f ms" % cpu)
PY

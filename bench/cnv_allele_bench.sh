#!/usr/bin/env bash
# The allele-fraction model's global log-likelihood (bench/cnv_allele_bench.cpp),
# one thread, over 100,000 simulated het sites in 100 segments:
# evaluations per second of AllelicFraction::logLikelihood, which keeps each
# site's outlier lnΓ terms from initSites, beside the same sum with every
# term recomputed per site (the driver checks the two equal first). Rates are
# the medians of 5 repetitions.
#   bash bench/cnv_allele_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_build cnv_allele_bench
driver=$build/bench/cnv_allele_bench

taskset -c 2-7 "$driver" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  2>/dev/null > "$work/bench.json" || bench_fail "benchmark failed"
/usr/bin/python3 - "$work/bench.json" <<'PY' || bench_fail "a benchmark failed (see above)"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["run_name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if bad:
    sys.exit("\n".join(bad))
v = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
ours, peer = v["BM_LogLikelihood"]["evals/s"], v["BM_RecomputedTerms"]["evals/s"]
print("logLikelihood, 100,000 sites  %6.1f evaluations/s (%5.1f M sites/s)   terms recomputed %6.1f evaluations/s"
      "  ratio %.2f" % (ours, v["BM_LogLikelihood"]["sites/s"] / 1e6, peer, ours / peer))
PY

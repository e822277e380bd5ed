#!/usr/bin/env bash
# The copy-number numeric kit (bench/cnv_numeric_bench.cpp), one thread:
# MTRandom::nextUniform against std::mt19937 loaded with the same state (the
# driver checks the first 10^5 uniforms equal before timing),
# sampleExponential against std::exponential_distribution, and the rates of
# sliceSample on a normal log-density and of summarizePosterior on 100 and
# 10^4 samples. Rates are the medians of 5 repetitions; the sampler's and the
# draws' allocations in the timed loops must be 0.
#   bash bench/cnv_numeric_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_build cnv_numeric_bench
driver=$build/bench/cnv_numeric_bench

"$driver" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null \
  > "$work/bench.json" || bench_fail "benchmark failed"
# The counters differ between the benchmarks, which the CSV format cannot
# hold: read the medians from the JSON report.
/usr/bin/python3 - "$work/bench.json" <<'PY' || bench_fail "a benchmark failed or allocated (see above)"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["run_name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if bad:
    sys.exit("\n".join(bad))
v = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
def rate(name, counter):
    return v[name][counter]
ours, peer = rate("BM_NextUniform", "draws/s"), rate("BM_StdMt19937Uniform", "draws/s")
print("nextUniform        %7.1f M draws/s    std::mt19937, same stream %7.1f M draws/s  ratio olvex/peer %.2f"
      % (ours / 1e6, peer / 1e6, ours / peer))
ours, peer = rate("BM_SampleExponential", "draws/s"), rate("BM_StdExponential", "draws/s")
print("sampleExponential  %7.1f M draws/s    std::exponential_distribution %5.1f M draws/s  ratio olvex/peer %.2f"
      % (ours / 1e6, peer / 1e6, ours / peer))
print("sliceSample normal %7.2f M updates/s  %.1f M evaluations/s"
      % (rate("BM_SliceSampleNormal", "updates/s") / 1e6, rate("BM_SliceSampleNormal", "evals/s") / 1e6))
print("summarizePosterior n=100 %.0f summaries/s, n=10^4 %.1f summaries/s"
      % (rate("BM_SummarizePosterior/100", "summaries/s"), rate("BM_SummarizePosterior/10000", "summaries/s")))
allocs = {n: rate(n, "allocs") for n in ("BM_NextUniform", "BM_SampleExponential", "BM_SliceSampleNormal")}
print("allocations in the timed draws: " + ", ".join("%s %d" % (n[3:], a) for n, a in allocs.items()))
if any(allocs.values()):
    sys.exit("the draws allocated")
PY

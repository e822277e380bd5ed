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

"$driver" --benchmark_format=csv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null \
  > "$work/bench.csv" || bench_fail "benchmark failed"
awk -F, 'NR > 1 && $9 == "true" { print; bad = 1 } END { exit bad }' "$work/bench.csv" >&2 ||
  bench_fail "a benchmark reported an error (see above)"
# Columns after the fixed ones are the user counters, in the header's order.
awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
  /_median"/ {
    gsub(/"/, "", $1); sub(/_median$/, "", $1)
    for (c in col) if (col[c] > 10 && $col[c] != "") v[$1, c] = $col[c]
  }
  END {
    ours = v["BM_NextUniform", "draws/s"]; peer = v["BM_StdMt19937Uniform", "draws/s"]
    printf "nextUniform          %8.1f M draws/s  std::mt19937 %8.1f M draws/s  ratio olvex/peer %.2f  allocs %d\n",
      ours / 1e6, peer / 1e6, ours / peer, v["BM_NextUniform", "allocs"]
    ours = v["BM_SampleExponential", "draws/s"]; peer = v["BM_StdExponential", "draws/s"]
    printf "sampleExponential    %8.1f M draws/s  std::exponential %4.1f M draws/s  ratio olvex/peer %.2f  allocs %d\n",
      ours / 1e6, peer / 1e6, ours / peer, v["BM_SampleExponential", "allocs"]
    printf "sliceSample normal   %8.2f M updates/s  %.1f M evaluations/s  allocs %d\n",
      v["BM_SliceSampleNormal", "updates/s"] / 1e6, v["BM_SliceSampleNormal", "evals/s"] / 1e6,
      v["BM_SliceSampleNormal", "allocs"]
    printf "summarizePosterior   n=100 %9.0f summaries/s   n=10^4 %7.1f summaries/s\n",
      v["BM_SummarizePosterior/100", "summaries/s"], v["BM_SummarizePosterior/10000", "summaries/s"]
    if (v["BM_NextUniform", "allocs"] + v["BM_SampleExponential", "allocs"] + v["BM_SliceSampleNormal", "allocs"] > 0) {
      print "draws allocated" > "/dev/stderr"; exit 1
    }
  }' "$work/bench.csv"

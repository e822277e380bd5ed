#!/usr/bin/env bash
# K-mer ids per second of KmerIdList construction against interning the same
# k-mers in a std::unordered_map; the driver checks that both give the same
# ids before it times them, and prints the ratio per k-mer size.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build kmer_factory_bench
"$build/bench/kmer_factory_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

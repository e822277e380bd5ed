#!/usr/bin/env bash
# Reads and k-mers per second of read threading (KMerFactory, builder and
# buildGraph) against a map-based de Bruijn graph, with the memory of the
# factory and of the graph; the driver checks that both graphs have the same
# k-mers and edges before it times them, and prints the ratio per k-mer size.
# kmer_factory_bench gives the k-mer interning rate beside it.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build read_threading_bench
"$build/bench/read_threading_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

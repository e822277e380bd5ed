#!/usr/bin/env bash
# The multi-k-mer assembler (clips downsampled to depth 1000, k-mer sizes
# grown from 10) against the read-threading assembler (k-mer sizes 10 and
# 25) on the same simulated regions of 300 and 600 bases at 30x and 300x:
# regions per second, their ratio and the peak heap of one region. The
# driver checks that both assemble both true haplotypes before timing.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build multi_kmer_assembler_bench
"$build/bench/multi_kmer_assembler_bench" "$@"

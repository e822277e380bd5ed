#!/usr/bin/env bash
# Read realignment speed: the vector path of the Smith-Waterman aligner
# against our scalar fill with the backtrack-matrix traceback and against
# libssw's ssw_align, on 150-base reads against 300- and 700-base
# haplotypes. The driver checks the vector path against the scalar one (and
# that ssw returns cigars) before it times anything, then prints cells/s,
# alignments/s and the ratios. Extra arguments go to the driver
# (--benchmark_repetitions=5, say).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

bench_build smith_waterman_bench
"$build/bench/smith_waterman_bench" "$@"

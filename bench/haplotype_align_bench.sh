#!/usr/bin/env bash
# Haplotype-to-reference alignment speed: the sorted haplotypes of regions of
# 300 and 600 bases (17, 32, 64 and 128 haplotypes) aligned in the workspace
# with the incremental aligner, one by one with alignHaplotypeToRef, and one
# by one with plain align. The driver checks that both haplotype forms accept
# the same cigars before it times anything, then prints haplotypes/s and the
# ratios. Extra arguments go to the driver (--benchmark_repetitions=5, say).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

bench_build haplotype_align_bench
"$build/bench/haplotype_align_bench" "$@"

#!/usr/bin/env bash
# Ranking 128 haplotypes by 2,000 read runs (and the containment test alone,
# the share the substring search takes), the best paths of a 100-bubble
# sequence graph and every path of a 12-bubble k-mer path graph. The driver
# checks the ranking and the best path before timing. There is no peer
# program: the figures are the baseline.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build path_haplotypes_bench
"$build/bench/path_haplotypes_bench" "$@"

#!/usr/bin/env bash
# Read-threading assembly per active region (k-mer sizes 10 and 25) for
# simulated regions of 300 and 600 bases at 30x and 300x: regions per second
# and each named timer's share. The driver checks that both true haplotypes
# of every region are assembled before timing. There is no peer program:
# the figures are the baseline.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build local_assembler_bench
"$build/bench/local_assembler_bench" "$@"

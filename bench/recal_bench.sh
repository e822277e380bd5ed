#!/usr/bin/env bash
# Cost of base-quality recalibration on a full read sweep: the same BAM read
# sequentially into BAMReads, once as it is and once with every read's base,
# insertion and deletion qualities recalibrated (BI/BD added first, as the
# calibration filter does). Prints both CPU times and the overhead per base.
# Input: the simulated fixture merged with itself (COPIES times). The driver
# comes from the release build with benchmarks (build/release,
# -DOLVEX_BENCH=ON; built here unless RECAL_BENCH names one). Both sweeps
# must count the bases samtools counts before any time is printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-32}
rounds=${ROUNDS:-5}
bench_driver recal_bench "${RECAL_BENCH:-}"

bench_workdir
bench_merged_copies "$copies" "$work/big.bam"
"$driver" table "$work/big.bam" "$work/recal.table"

bases=$(samtools view "$work/big.bam" | awk -F'\t' '$10 != "*" { n += length($10) } END { print n + 0 }')

bench_best t_plain cpu "$rounds" "$driver" sweep "$work/big.bam"; n_plain=$(cat "$work/out")
bench_same "bases of the plain sweep" "$n_plain" "$bases"
bench_best t_recal cpu "$rounds" "$driver" sweep "$work/big.bam" "$work/recal.table"; n_recal=$(cat "$work/out")
bench_same "bases of the recalibrating sweep" "$n_recal" "$bases"
# The table load and lookup-table build, timed alone on an empty sweep.
head_bam="$work/head.bam"
samtools view -b -o "$head_bam" -H "$work/big.bam"
bench_best t_load cpu "$rounds" "$driver" sweep "$head_bam" "$work/recal.table"
bench_same "bases of the empty sweep" "$(cat "$work/out")" 0
awk -v tp="$t_plain" -v tr="$t_recal" -v tl="$t_load" -v n="$n_plain" -v m="$n_recal" 'BEGIN {
  printf "sweep   %d bases %7.3fs %7.2f ns/base\n", n, tp, tp / n * 1e9
  printf "recal   %d bases %7.3fs %7.2f ns/base (table load and build %.3fs)\n", m, tr, tr / m * 1e9, tl
  printf "overhead %.2f ns/base (%.1f%% of the plain sweep), excluding the build\n", (tr - tl - tp) / n * 1e9, (tr - tl - tp) / tp * 100
}'

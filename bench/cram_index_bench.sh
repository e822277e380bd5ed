#!/usr/bin/env bash
# Building the `.crai` of a CRAM 3.0 file of about 2 M simulated reads (the
# simulated fixture, 28000 reads, copied COPIES=72 times, written by
# samtools) against `samtools index`. Both indexes must hold the same lines
# before any time is printed. Prints wall and CPU seconds and the ratios
# (> 1: olvex is faster), and the build's own wall time inside the olvex
# process (the rest of its time is process start-up, ~50 ms, which samtools
# does not pay).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-72}
rounds=${ROUNDS:-3}
bench_driver cram_index_bench "${CRAM_INDEX_BENCH:-}"

bench_workdir
bench_sim_copies_cram "$copies" "$work"
reads=$(samtools view -c -T "$work/ref.fa" "$work/big.cram")

"$driver" "$work/big.cram" "$work/ref.fa" "$work/ours.cram"
samtools index "$work/big.cram"
cmp <(gzip -dc "$work/ours.cram.crai") <(gzip -dc "$work/big.cram.crai") >/dev/null ||
  bench_fail "the .crai files differ"
lines=$(gzip -dc "$work/ours.cram.crai" | wc -l)

bench_best w_ours wall "$rounds" "$driver" "$work/big.cram" "$work/ref.fa" "$work/ours.cram"
bench_best c_ours cpu "$rounds" "$driver" "$work/big.cram" "$work/ref.fa" "$work/ours.cram"
inner=$(cat "$work/out")
bench_best w_them wall "$rounds" samtools index "$work/big.cram"
bench_best c_them cpu "$rounds" samtools index "$work/big.cram"

awk -v inner="$inner" -v n="$reads" -v l="$lines" -v wo="$w_ours" -v co="$c_ours" -v wt="$w_them" -v ct="$c_them" 'BEGIN {
  printf "%d reads, %d index lines (CRAM 3.0)\n", n, l
  printf "olvex cram_index_build %7.3f s wall %7.3f s CPU (the build alone: %.3f s wall)\n", wo, co, inner
  printf "samtools index         %7.3f s wall %7.3f s CPU\n", wt, ct
  printf "ratio (samtools / olvex): wall %.2f, CPU %.2f\n", wt / wo, ct / co
}'

#!/usr/bin/env bash
# Single-thread CRAM 3.0 decoding against samtools on about 2 M simulated
# reads (the simulated fixture, 28000 reads, copied COPIES=72 times, written as CRAM 3.0 by
# samtools): our decode into BAM records against `samtools view -c -T` (decode
# and count) and `samtools view -b -o /dev/null -T` (decode and write BAM).
# Prints records/s, CPU seconds, peak RSS and the CPU ratios (> 1: olvex is
# faster), and our allocations per record once warm. Both tools must count
# the same records before any time is printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-72}
rounds=${ROUNDS:-3}
bench_driver cram_decode_bench "${CRAM_DECODE_BENCH:-}"

bench_workdir
bench_sim_copies_cram "$copies" "$work"

bench_best t_ours cpu "$rounds" "$driver" "$work/big.cram" "$work/ref.fa"; n_ours=$(cat "$work/out")
allocs=$(grep -o 'allocations per record once warm: .*' "$work/err" || true)
bench_best t_count cpu "$rounds" samtools view -c -T "$work/ref.fa" "$work/big.cram"; n_them=$(cat "$work/out")
bench_same "decoded records" "$n_ours" "$n_them"
bench_best t_bam cpu "$rounds" samtools view --no-PG -b -T "$work/ref.fa" -o /dev/null "$work/big.cram"
read -r _ _ rss_ours < <(bench_timed "$driver" "$work/big.cram" "$work/ref.fa")
read -r _ _ rss_count < <(bench_timed samtools view -c -T "$work/ref.fa" "$work/big.cram")
read -r _ _ rss_bam < <(bench_timed samtools view --no-PG -b -T "$work/ref.fa" -o /dev/null "$work/big.cram")

awk -v n="$n_ours" -v to="$t_ours" -v tc="$t_count" -v tb="$t_bam" -v ro="$rss_ours" -v rc="$rss_count" \
  -v rb="$rss_bam" 'BEGIN {
  printf "%d records (CRAM 3.0)\n", n
  printf "olvex decode            %7.2f s CPU %10.0f rec/s peak %5d MB\n", to, n / to, ro
  printf "samtools view -c        %7.2f s CPU %10.0f rec/s peak %5d MB  CPU ratio %.2f\n", tc, n / tc, rc, tc / to
  printf "samtools view -b (null) %7.2f s CPU %10.0f rec/s peak %5d MB  CPU ratio %.2f\n", tb, n / tb, rb, tb / to
}'
echo "olvex $allocs"

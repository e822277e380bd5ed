#!/usr/bin/env bash
# What checking every BGZF block's CRC-32 costs the read-only sweep: CPU time
# of inflating every block with and without the CRC-32, against the reader's
# full sequential decode (which checks it) and against samtools view -c.
# Input: the simulated fixture merged with itself (COPIES times). The record
# counts of olvex and samtools, and the block counts of both inflate runs,
# must agree before any time is printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-64}
rounds=${ROUNDS:-5}
if [ -n "${BAM_READ_BENCH:-}" ]; then
  driver=$BAM_READ_BENCH
else
  bench_build bam_read_bench
  driver=$build/bench/bam_read_bench
fi
[ -x "$driver" ] || bench_fail "missing $driver (build with -DOLVEX_BENCH=ON)"

bench_workdir
sim=$top/tests/data/sim/sim.bam
inputs=()
for ((i = 0; i < copies; i++)); do inputs+=("$sim"); done
samtools merge -f -o "$work/big.bam" "${inputs[@]}"

bench_best t_decode cpu "$rounds" "$driver" decode "$work/big.bam"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools view -c "$work/big.bam"; n_them=$(cat "$work/out")
bench_same "decoded records" "$n_ours" "$n_them"
bench_best t_plain cpu "$rounds" "$driver" inflate "$work/big.bam"; b_plain=$(cat "$work/out")
bench_best t_crc cpu "$rounds" "$driver" inflate_crc "$work/big.bam"; b_crc=$(cat "$work/out")
bench_same "blocks inflated (-1: a CRC-32 mismatch)" "$b_crc" "$b_plain"

awk -v td="$t_decode" -v tt="$t_them" -v tp="$t_plain" -v tc="$t_crc" -v n="$n_ours" -v b="$b_crc" 'BEGIN {
  crc = tc - tp; if (crc < 0) crc = 0
  printf "decode   %9d records | olvex %7.3fs (CRC-32 checked) | samtools %7.3fs | speed ratio %.2f\n", n, td, tt, tt / td
  printf "inflate  %9d blocks  | without CRC-32 %7.3fs | with %7.3fs | CRC-32 %.3fs\n", b, tp, tc, crc
  printf "CRC-32 cost: %.2f%% of inflating, %.2f%% of the read-only sweep\n", 100 * crc / tp, 100 * crc / td
}'

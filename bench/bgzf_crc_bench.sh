#!/usr/bin/env bash
# What checking every BGZF block's CRC-32 costs the read-only sweep: the CPU
# time of the CRC-32 of every block (timed apart from inflating, in one
# process) against the reader's full sequential decode, which checks it, and
# samtools view -c for scale. Input: the simulated fixture merged with itself
# (COPIES times). The record counts of olvex and samtools must agree, every
# block's CRC-32 must match and the block count must equal a plain count of
# the file's blocks before any time is printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-64}
rounds=${ROUNDS:-5}
bench_driver bam_read_bench "${BAM_READ_BENCH:-}"

bench_workdir
bench_merged_copies "$copies" "$work/big.bam"

bench_best t_decode cpu "$rounds" "$driver" decode "$work/big.bam"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools view -c "$work/big.bam"; n_them=$(cat "$work/out")
bench_same "decoded records" "$n_ours" "$n_them"
"$driver" crc_cost "$work/big.bam" > "$work/crc"
read -r blocks t_inflate t_crc < "$work/crc"
[ "$blocks" -gt 0 ] || bench_fail "a block failed to inflate or its CRC-32 differs"
bench_same "blocks" "$blocks" "$(python3 - "$work/big.bam" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
at = n = 0
while at + 18 <= len(d):
    at += struct.unpack_from('<H', d, at + 16)[0] + 1
    n += 1
print(n)
PY
)"

awk -v td="$t_decode" -v tt="$t_them" -v ti="$t_inflate" -v tc="$t_crc" -v n="$n_ours" -v b="$blocks" 'BEGIN {
  printf "decode   %9d records | olvex %7.3fs (CRC-32 checked) | samtools %7.3fs | speed ratio %.2f\n", n, td, tt, tt / td
  printf "blocks   %9d         | inflate %7.4fs | CRC-32 %7.4fs\n", b, ti, tc
  printf "CRC-32 cost: %.2f%% of inflating, %.2f%% of the read-only sweep\n", 100 * tc / ti, 100 * tc / td
}'

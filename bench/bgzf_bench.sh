#!/usr/bin/env bash
# Times olvex's BGZF writer and reader against bgzip on the same ~200 MB
# input (uncompressed BAM records and SAM text of the simulated fixture,
# repeated), at 1 and 8 threads, and prints MB/s and the olvex/bgzip ratio
# (above 1 means olvex is faster). Best of REPEAT runs (default 3).
#   bash bench/bgzf_bench.sh [LEVEL]
# Both use libdeflate, but number their levels differently except at level 1,
# where the two outputs are byte-identical: `bash bench/bgzf_bench.sh 1`
# compares like with like. olvex's reader is serial, so its decompression
# figure is the same one-thread reader on both lines.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
level=${1:-}
repeat=${REPEAT:-3}

bench_build bgzf_bench
driver=$build/bench/bgzf_bench

bench_workdir

bgzip -dc "$top/tests/data/sim/sim.bam" > "$work/bam.raw"
samtools view "$top/tests/data/sim/sim.bam" > "$work/sam.txt"
: > "$work/input"
while [ "$(stat -c %s "$work/input")" -lt 200000000 ]; do
  cat "$work/bam.raw" "$work/sam.txt" >> "$work/input"
done
bytes=$(stat -c %s "$work/input")
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')

rate() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.1f", b / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

bgzip_level=()
[ -n "$level" ] && bgzip_level=(-l "$level")

echo "input: $mb MB, level ${level:-default}, best of $repeat"
printf "%-10s %8s %14s %14s %10s %16s %16s %10s\n" threads "" "olvex MB/s" "bgzip MB/s" ratio \
  "olvex size" "bgzip size" "size ratio"
for threads in 1 8; do
  pool=$threads
  [ "$threads" = 1 ] && pool=0   # one thread: compress on the calling thread
  rm -f "$work/olvex.gz" "$work/bgzip.gz" "$work/olvex.out" "$work/bgzip.out"
  bench_best to wall "$repeat" "$driver" compress "$work/input" "$work/olvex.gz" "$pool" "$level"
  bench_best tb wall "$repeat" bash -c 'bgzip -@ "$1" "${@:3}" -c "$2" > "$0"' "$work/bgzip.gz" "$threads" \
    "$work/input" "${bgzip_level[@]}"
  bgzip -dc "$work/olvex.gz" | cmp -s - "$work/input" || bench_fail "bgzip cannot read olvex's output back"
  bgzip -dc "$work/bgzip.gz" | cmp -s - "$work/input" || bench_fail "bgzip cannot read its own output back"
  so=$(stat -c %s "$work/olvex.gz")
  sb=$(stat -c %s "$work/bgzip.gz")
  printf "%-10s %8s %14s %14s %10s %16s %16s %10s\n" "$threads" compress "$(rate "$to")" "$(rate "$tb")" \
    "$(ratio "$to" "$tb")" "$so" "$sb" "$(awk -v a="$so" -v b="$sb" 'BEGIN { printf "%.4f", a / b }')"

  # Both readers on the same (bgzip-made) file; olvex's reader is serial.
  bench_best do_ wall "$repeat" "$driver" decompress "$work/bgzip.gz" "$work/olvex.out"
  bench_best db wall "$repeat" bash -c 'bgzip -d -@ "$1" -c "$2" > "$0"' "$work/bgzip.out" "$threads" "$work/bgzip.gz"
  cmp -s "$work/olvex.out" "$work/input" || bench_fail "olvex decompression differs from the input"
  cmp -s "$work/bgzip.out" "$work/input" || bench_fail "bgzip decompression differs from the input"
  printf "%-10s %8s %14s %14s %10s\n" "$threads" decomp "$(rate "$do_")" "$(rate "$db")" "$(ratio "$do_" "$db")"
done

#!/usr/bin/env bash
# Records per CPU second of the BAM reader against samtools, one thread each:
#  - a full sequential decode against `samtools view -c`;
#  - many small region queries against `samtools view -c -M -L regions.bed`.
# Input: the simulated fixture merged with itself (COPIES times) into one
# sorted BAM. The driver comes from the release build with benchmarks
# (build/release, -DOLVEX_BENCH=ON; built here unless BAM_READ_BENCH names
# one). Both tools must count the same records before any time is printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-64}
regions=${REGIONS:-20000}
rounds=${ROUNDS:-5}
bench_driver bam_read_bench "${BAM_READ_BENCH:-}"

bench_workdir
bench_merged_copies "$copies" "$work/big.bam"
samtools index "$work/big.bam"

# Small regions (100 bp) with gaps of at least 300 bp, so no 101 bp read
# overlaps two of them and both tools count every read once.
samtools idxstats "$work/big.bam" | awk -v n="$regions" '
  BEGIN { c = 0 }
  $1 != "*" { name[c] = $1; len[c] = $2; c++ }
  END {
    per = int(n / c) + 1
    for (i = 0; i < c; i++) {
      step = int(len[i] / per); if (step < 400) step = 400
      for (p = 0; p + 100 < len[i]; p += step) print name[i] "\t" p "\t" p + 100
    }
  }' > "$work/regions.bed"
nreg=$(wc -l < "$work/regions.bed")

report() {  # name ours_time theirs_time count
  awk -v name="$1" -v to="$2" -v tt="$3" -v n="$4" 'BEGIN {
    printf "%-8s %9d records | olvex %7.3fs %10.0f rec/s | samtools %7.3fs %10.0f rec/s | speed ratio %.2f\n",
      name, n, to, n / to, tt, n / tt, tt / to }'
}

bench_best t_ours cpu "$rounds" "$driver" decode "$work/big.bam"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools view -c "$work/big.bam"; n_them=$(cat "$work/out")
bench_same "decoded records" "$n_ours" "$n_them"
report decode "$t_ours" "$t_them" "$n_ours"

bench_best t_ours cpu "$rounds" "$driver" regions "$work/big.bam" "$work/regions.bed"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools view -c -M -L "$work/regions.bed" "$work/big.bam"; n_them=$(cat "$work/out")
bench_same "records in the regions" "$n_ours" "$n_them"
report regions "$t_ours" "$t_them" "$n_ours"
echo "($nreg regions of 100 bp; ratio > 1 means olvex is faster)"

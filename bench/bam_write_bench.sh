#!/usr/bin/env bash
# Times olvex's BAM copy (read every record, write it through BamWriter with
# its .bai built while writing) against `samtools view -@N -b -o out.bam
# in.bam` followed by `samtools index -@N out.bam`, with 1 and 8 threads, on
# a coordinate-sorted input of ~1.4 M reads (50 copies of the simulated
# fixture on renamed contigs). Prints records/s and MB/s (output bytes) and the
# samtools/olvex time ratio (above 1 means olvex is faster). Best of REPEAT
# runs (default 3).
#   bash bench/bam_write_bench.sh [LEVEL] [COPIES]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
level=${1:-}
copies=${2:-50}
repeat=${REPEAT:-3}

bench_build bam_write_bench
driver=$build/bench/bam_write_bench

bench_workdir

bench_sim_copies "$copies" "$work/in.bam"
records=$(samtools view -c "$work/in.bam")
inbytes=$(stat -c %s "$work/in.bam")

recs() { awk -v n="$records" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }
mbs() { awk -v b="$2" -v t="$1" 'BEGIN { printf "%.1f", b / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

samtools_copy() {
  local threads=$1 out=$2
  shift 2
  samtools view --no-PG -@ "$threads" "$@" -b -o "$out" "$work/in.bam" && samtools index -@ "$threads" "$out"
}

# Checksum of samtools' view of the records.
view_sum() { samtools view --no-PG "$1" | md5sum | cut -d' ' -f1; }
in_sum=$(view_sum "$work/in.bam")

st_level=()
[ -n "$level" ] && st_level=(--output-fmt-option "level=$level")

echo "input: $records records, $inbytes bytes, level ${level:-default}, best of $repeat"
printf "%-8s %14s %14s %12s %12s %12s %12s %8s\n" threads "olvex rec/s" "samtools rec/s" "olvex MB/s" \
  "samtools MB/s" "olvex size" "samtools size" ratio
for threads in 1 8; do
  pool=$threads
  [ "$threads" = 1 ] && pool=0   # one thread: compress on the calling thread
  st_threads=$((threads - 1))    # samtools -@ counts extra threads
  rm -f "$work/olvex.bam" "$work/olvex.bam.bai" "$work/st.bam" "$work/st.bam.bai"
  bench_best to wall "$repeat" "$driver" "$work/in.bam" "$work/olvex.bam" "$pool" "$level"
  bench_best ts wall "$repeat" samtools_copy "$st_threads" "$work/st.bam" "${st_level[@]}"
  so=$(stat -c %s "$work/olvex.bam")
  ss=$(stat -c %s "$work/st.bam")
  bench_same "records of the copies" "$(view_sum "$work/olvex.bam")" "$(view_sum "$work/st.bam")"
  bench_same "records of olvex's copy and of the input" "$(view_sum "$work/olvex.bam")" "$in_sum"
  printf "%-8s %14s %14s %12s %12s %12s %12s %8s\n" "$threads" "$(recs "$to")" "$(recs "$ts")" \
    "$(mbs "$to" "$so")" "$(mbs "$ts" "$ss")" "$so" "$ss" "$(ratio "$to" "$ts")"
done

#!/usr/bin/env bash
# Times olvex's join of sharded BAM parts (ParallelBamWriter: raw BGZF block
# copy on a writer thread, index merged from the parts' prebuilt index data)
# against `samtools cat` of the same parts, on a coordinate-sorted input of
# ~1.4 M reads (COPIES copies of the simulated fixture on renamed contigs) cut
# into WINDOW-sized region parts. samtools cat needs a header in every input,
# so its parts are the same blocks behind a copy of the header blocks. Also
# shown: samtools cat followed by samtools index, which is what olvex's join
# delivers. Prints the times and the samtools/olvex ratio (above 1 means olvex
# is faster). Best of REPEAT runs (default 3).
#   bash bench/bam_join_bench.sh [WINDOW] [COPIES]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
window=${1:-50000}
copies=${2:-50}
repeat=${REPEAT:-3}

bench_build bam_join_bench
driver=$build/bench/bam_join_bench

bench_workdir

bench_sim_copies "$copies" "$work/in.bam"
records=$(samtools view -c "$work/in.bam")

# Header blocks without their end-of-file block, for the samtools parts.
samtools view --no-PG -H -b "$work/in.bam" > "$work/hdr.bam"
hsize=$(($(stat -c %s "$work/hdr.bam") - 28))
head -c "$hsize" "$work/hdr.bam" > "$work/hdr.raw"

best_ol="" best_cat="" best_catidx="" nparts=0 bytes=0
for _ in $(seq "$repeat"); do
  rm -rf "$work/parts" "$work/st"
  mkdir -m 700 "$work/parts" "$work/st"
  "$driver" "$work/in.bam" "$work/olvex.bam" "$work/parts" "$window" > "$work/join.out" ||
    bench_fail "the join driver failed"
  read -r t nparts < "$work/join.out"
  if [ -z "$best_ol" ] || awk -v t="$t" -v b="$best_ol" 'BEGIN { exit !(t < b) }'; then best_ol=$t; fi
  list=()
  for ((i = 0; i < nparts; i++)); do
    cat "$work/hdr.raw" "$work/parts/keep_$i.bam" > "$work/st/p$i.bam"
    list+=("$work/st/p$i.bam")
  done
  s=$(date +%s.%N)
  samtools cat --no-PG -o "$work/st.bam" "${list[@]}" || bench_fail "samtools cat failed"
  e=$(date +%s.%N)
  samtools index "$work/st.bam" || bench_fail "samtools index failed"
  f=$(date +%s.%N)
  t=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }')
  u=$(awk -v s="$s" -v f="$f" 'BEGIN { printf "%.4f", f - s }')
  if [ -z "$best_cat" ] || awk -v t="$t" -v b="$best_cat" 'BEGIN { exit !(t < b) }'; then best_cat=$t; fi
  if [ -z "$best_catidx" ] || awk -v t="$u" -v b="$best_catidx" 'BEGIN { exit !(t < b) }'; then best_catidx=$u; fi
done
bytes=$(stat -c %s "$work/olvex.bam")
# Both outputs hold the input's records (checksums of samtools' views, so a
# failed view never compares equal to another).
view_sum() { samtools view --no-PG "$1" | md5sum | cut -d' ' -f1; }
bench_same "records of the join and of the input" "$(view_sum "$work/olvex.bam")" "$(view_sum "$work/in.bam")"
bench_same "records of samtools cat and of the input" "$(view_sum "$work/st.bam")" "$(view_sum "$work/in.bam")"

echo "input: $records records, $nparts parts of window $window, output $bytes bytes, best of $repeat"
mbs() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.0f", b / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
printf "%-26s %10s %10s %10s\n" "" seconds "MB/s" ratio
printf "%-26s %10s %10s %10s\n" "olvex join + index" "$best_ol" "$(mbs "$best_ol")" 1.00
printf "%-26s %10s %10s %10s\n" "samtools cat" "$best_cat" "$(mbs "$best_cat")" "$(ratio "$best_ol" "$best_cat")"
printf "%-26s %10s %10s %10s\n" "samtools cat + index" "$best_catidx" "$(mbs "$best_catidx")" \
  "$(ratio "$best_ol" "$best_catidx")"

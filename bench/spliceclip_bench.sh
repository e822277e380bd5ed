#!/usr/bin/env bash
# Times the RNA read splitter `olvex -t N -r REF -i IN --algo Spliceclip
# --reassign_mapq 255:60 OUT` against the plain read copy `--algo Bamsink` of
# the same BAM, for N = 1 and 8: best CPU and wall time of REPEAT runs
# (default 3) and the ratio Spliceclip/Bamsink (the goal: at most 1.5).
#   bash bench/spliceclip_bench.sh [IN.bam [REF.fa]]
# Without arguments the input is made here like tests/data/rna (dwgsim reads
# from the fixture genome's transcripts aligned by STAR), RNA_PAIRS pairs
# (default 300000). SPLICECLIP_OLVEX names another olvex executable to time
# instead of the one built here. Both algos run with --traverse_param
# SHARD (default 50000), so the fixture genome's 300 kb give every thread
# shards.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
threads=${THREADS:-"1 8"}
shard=${SHARD:-50000}
bench_workdir
if [ $# -ge 1 ]; then
  in=$1
  ref=${2:-$(dirname "$in")/ref.fa}
else
  RNA_PAIRS=${RNA_PAIRS:-300000} RNA_THREADS=4 OUT_DIR=$work/data bash "$top/tests/data/rna/make_rna.sh"
  in=$work/data/rna.bam
  ref=$work/data/ref.fa
fi
if [ -n "${SPLICECLIP_OLVEX:-}" ]; then
  olvex=$SPLICECLIP_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi

records=$(samtools view -c "$in")
introns=$(samtools view "$in" | awk '$6 ~ /N/ { n += gsub(/N/, "N", $6) } END { print n + 0 }')
echo "input: $in ($records records, $introns introns)"

# The output is checked before any time counts: one record per segment of
# every input record, none with an intron left, no MAPQ 255.
"$olvex" -t 8 --traverse_param "$shard" -r "$ref" -i "$in" --algo Spliceclip --reassign_mapq 255:60 "$work/s.bam" 2>/dev/null ||
  bench_fail "Spliceclip run failed"
"$olvex" -t 8 --traverse_param "$shard" -r "$ref" -i "$in" --algo Bamsink "$work/b.bam" 2>/dev/null || bench_fail "Bamsink run failed"
bench_same "record counts (input + introns)" "$(samtools view -c "$work/s.bam")" "$((records + introns))"
bench_same "copied records" "$(samtools view -c "$work/b.bam")" "$records"
bench_same "records with N or MAPQ 255" \
  "$(samtools view "$work/s.bam" | awk '$6 ~ /N/ || $5 == 255' | wc -l)" 0

printf "%-3s | %-18s | %-18s | %s\n" "N" "Spliceclip cpu/wall" "Bamsink cpu/wall" "ratio cpu wall"
for n in $threads; do
  bench_best sc cpu "$repeat" "$olvex" -t "$n" --traverse_param "$shard" -r "$ref" -i "$in" --algo Spliceclip --reassign_mapq 255:60 "$work/s.bam"
  bench_best sw wall "$repeat" "$olvex" -t "$n" --traverse_param "$shard" -r "$ref" -i "$in" --algo Spliceclip --reassign_mapq 255:60 "$work/s.bam"
  bench_best bc cpu "$repeat" "$olvex" -t "$n" --traverse_param "$shard" -r "$ref" -i "$in" --algo Bamsink "$work/b.bam"
  bench_best bw wall "$repeat" "$olvex" -t "$n" --traverse_param "$shard" -r "$ref" -i "$in" --algo Bamsink "$work/b.bam"
  printf "%-3s | %7.2fs %8.2fs | %7.2fs %8.2fs | %5.2f %5.2f\n" "$n" "$sc" "$sw" "$bc" "$bw" \
    "$(awk -v a="$sc" -v b="$bc" 'BEGIN { print a / b }')" "$(awk -v a="$sw" -v b="$bw" 'BEGIN { print a / b }')"
done

#!/usr/bin/env bash
# Wall time, CPU time and reads/s of the structural-variant first stage,
# `olvex -t N -r ref.fa -i T.bam -i N.bam --algo Somrearr ...`, at N = 1 and
# 8, against the I/O floor `samtools view -c -@N` over both BAMs (decoding
# every record, nothing else) and against `delly call` on the same pair, on
# the simulated 30x/20x tumor/normal pair of the fixture kit (SCALE 64: a
# 20.5 Mb reference; bench_sim_sv). Before timing, the mate lines per AR
# value and sample must equal the samtools + awk count
# (tests/algo/sv/mate_lines.awk); the planted breakpoints without a data
# line are listed. Best wall time of REPEAT runs (default 3); CPU time of the same
# run kind; prints the ratios olvex/samtools and olvex/delly.
#   bash bench/somrearr_bench.sh [DATA]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
data=${1:-/work/benchdata/sv_kit_64}
bench_need samtools bwa dwgsim delly python3
bench_build olvex
olvex=$build/olvex
bench_workdir

bench_sim_sv "$data" 64 30 20 41
ref=$data/ref.fa tumor=$data/tumor.bam normal=$data/normal.bam
reads=$(($(samtools view -c "$tumor") + $(samtools view -c "$normal")))
echo "input: $data ($reads reads)"

somrearr() {
  rm -f "$work"/d.vcf.gz* "$work"/m.vcf.gz*
  "$olvex" -t "$1" -r "$ref" -i "$tumor" -i "$normal" --algo Somrearr --tumor_sample T --normal_sample N \
    --data_tmp_output "$work/d.vcf.gz" --mate_tmp_output "$work/m.vcf.gz" "$work/base"
}
floor() {
  samtools view -c -@ "$1" "$tumor" && samtools view -c -@ "$1" "$normal"
}
delly_call() {
  rm -f "$work"/delly.bcf*
  OMP_NUM_THREADS=$1 delly call -g "$ref" -o "$work/delly.bcf" "$tumor" "$normal"
}

# The checks: mate lines against samtools + awk, data lines at the planted
# breakpoints (within 2 bases, on the planted side).
somrearr 8 >/dev/null 2>"$work/err" || { tail "$work/err" >&2; bench_fail "olvex failed"; }
ours=$(gzip -dc "$work/m.vcf.gz" | grep -v '^#' | sed 's/.*AR=\([0-9]\);TN=\([01]\);.*/\1 \2/' | sort | uniq -c |
  tr -s ' ' | tr '\n' ',')
peer=$({
  samtools view -f 1 -F 0x604 -q 6 "$tumor" | awk -v tn=1 -v lo=-500 -v hi=1000 -f "$top/tests/algo/sv/mate_lines.awk"
  samtools view -f 1 -F 0x604 -q 6 "$normal" | awk -v tn=0 -v lo=-500 -v hi=1000 -f "$top/tests/algo/sv/mate_lines.awk"
} | awk '{ print $5, $6 }' | sort | uniq -c | tr -s ' ' | tr '\n' ',')
bench_same "mate lines per AR and TN" "$ours" "$peer"
# Planted breakpoints without a data line of their side within 2 bases are
# listed, not fatal: a longer microhomology moves a clip further, and bwa
# mem hard-clips supplementary alignments, which give no soft clip.
missed=$(gzip -dc "$work/d.vcf.gz" | grep -v '^#' | awk -F '\t' '
  NR == FNR { c[NR] = $1; p[NR] = $2; s[NR] = $3; e[NR] = $4; n = NR; next }
  { split($8, kv, ";"); t = substr(kv[3], 6)
    for (i = 1; i <= n; i++) if (c[i] == $1 && s[i] == t && $2 - p[i] <= 2 && p[i] - $2 <= 2) hit[i] = 1 }
  END { for (i = 1; i <= n; i++) if (!hit[i]) printf "%s:%s %s (%s); ", c[i], p[i], s[i], e[i] }' \
  "$data/breakpoints.tsv" -)
echo "checks: mate lines ${ours%,} as samtools + awk; $(gzip -dc "$work/d.vcf.gz" | grep -vc '^#') data lines;" \
  "planted breakpoints without a line within 2 bases: ${missed:-none}"

printf "%-3s | %-30s | %-30s | %-30s | %s\n" "N" "olvex wall/cpu s, reads/s" "samtools floor wall/cpu s" \
  "delly wall/cpu s" "wall ratio olvex/floor, olvex/delly"
for n in 1 8; do
  bench_best ow wall "$repeat" somrearr "$n"
  bench_best oc cpu 1 somrearr "$n"
  bench_best sw wall "$repeat" floor "$n"
  bench_best sc cpu 1 floor "$n"
  bench_best dw wall 1 delly_call "$n"
  bench_best dc cpu 1 delly_call "$n"
  printf "%-3s | %8.2f %8.2f %12.0f | %8.2f %8.2f %12s | %8.2f %8.2f %12s | %.2f, %.3f\n" "$n" \
    "$ow" "$oc" "$(awk -v r="$reads" -v t="$ow" 'BEGIN { print r / t }')" "$sw" "$sc" "" "$dw" "$dc" "" \
    "$(awk -v a="$ow" -v b="$sw" 'BEGIN { print a / b }')" "$(awk -v a="$ow" -v b="$dw" 'BEGIN { print a / b }')"
done

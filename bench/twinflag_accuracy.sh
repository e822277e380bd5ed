#!/usr/bin/env bash
# Accuracy of duplicate marking beside samtools markdup and picard-tools
# MarkDuplicates. dwgsim simulates pairs with known variants on
# tests/data/sim/ref.fa; a share of the pairs is copied under new names with
# lowered qualities (the planted duplicates); bwa mem aligns all, samtools
# sorts. Each tool marks the same BAM. Printed per tool:
#   - duplicate-flag F1 against the planted truth, per template: a planted
#     set of k templates should have k - 1 flagged; a flagged template of no
#     set is a false positive;
#   - SNP and indel F1 of `bcftools mpileup | bcftools call -mv` on the marked
#     BAM against dwgsim's variants (position and alleles, both normalised).
#   bash bench/twinflag_accuracy.sh [PAIRS]   (default 400000 pairs)
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build olvex
olvex=$build/olvex
bench_workdir
pairs=${1:-400000}
ref=$work/ref.fa
cp "$top/tests/data/sim/ref.fa" "$ref"
samtools faidx "$ref"
bwa index "$ref" 2>/dev/null

dwgsim -z 11 -N "$pairs" -1 101 -2 101 -d 350 -s 40 -r 0.001 -R 0.15 -y 0.01 "$ref" "$work/sim" >/dev/null 2>&1
truth=$work/sim.mutations.vcf
# Planted duplicates: 10 % of the pairs copied once or twice under names
# dupK_<original>, qualities lowered by 2 per copy.
for r in 1 2; do
  gzip -dc "$work/sim.bwa.read$r.fastq.gz" | awk -v seed=5 -v rate=0.10 -f "$top/scripts/plant_duplicates.awk" >"$work/r$r.fq"
done
bwa mem -t 8 -R '@RG\tID:g\tSM:s\tLB:lib' "$ref" "$work/r1.fq" "$work/r2.fq" 2>/dev/null |
  samtools sort -@ 4 -m 1G -o "$work/in.bam" -
samtools index "$work/in.bam"

"$olvex" -t 8 -i "$work/in.bam" --algo Pairtally "$work/score.txt.gz" 2>/dev/null
"$olvex" -t 8 -i "$work/in.bam" --algo Twinflag --score_info "$work/score.txt.gz" "$work/olvex.bam" 2>/dev/null
samtools collate -@ 8 -O -u "$work/in.bam" "$work/collate" | samtools fixmate -@ 8 -m -u - - |
  samtools sort -@ 8 -m 1G -u -T "$work/sort" - | samtools markdup -@ 8 - "$work/samtools.bam" 2>/dev/null
picard-tools MarkDuplicates I="$work/in.bam" O="$work/picard.bam" M="$work/picard.txt" QUIET=true \
  VERBOSITY=ERROR 2>/dev/null

# Truth sets of the variants, split by kind.
# Both sides are left-aligned and split (`bcftools norm -m -any`), so an
# indel compares equal whatever place in a repeat each one chose.
bcftools norm -f "$ref" -m -any "$truth" 2>/dev/null |
  awk 'BEGIN { OFS = "\t" } !/^#/ { k = (length($4) == 1 && length($5) == 1) ? "snp" : "indel"; print k, $1, $2, $4, $5 }' |
  sort -u >"$work/truth.txt"

printf "%-9s | %-8s | %-8s | %-8s\n" "tool" "dup F1" "SNP F1" "indel F1"
for tool in olvex samtools picard; do
  b=$work/$tool.bam
  samtools index "$b"
  # Templates: flagged or not, and the planted set each belongs to.
  samtools view -F 0x900 "$b" | awk '
    { t = $1; base = t; sub(/^dup[0-9]+_/, "", base); set[base] = set[base] " " t
      if (int($2 / 1024) % 2) flagged[t] = 1; seen[t] = 1 }
    END {
      for (b in set) {
        n = split(set[b], m, " "); delete u; k = 0; f = 0
        for (i = 1; i <= n; i++) if (!(m[i] in u)) { u[m[i]] = 1; k++; if (m[i] in flagged) f++ }
        want = k - 1
        if (f <= want) { tp += f; fn += want - f } else { tp += want; fp += f - want }
      }
      p = tp + fp ? tp / (tp + fp) : 0; r = tp + fn ? tp / (tp + fn) : 0
      printf "%.4f\n", p + r ? 2 * p * r / (p + r) : 0
    }' >"$work/dupf1"
  bcftools mpileup -f "$ref" "$b" 2>/dev/null | bcftools call -mv 2>/dev/null |
    bcftools norm -f "$ref" -m -any 2>/dev/null | awk 'BEGIN { OFS = "\t" } !/^#/ { n = split($5, a, ","); for (i = 1; i <= n; i++) {
      k = (length($4) == 1 && length(a[i]) == 1) ? "snp" : "indel"; print k, $1, $2, $4, a[i] } }' |
    sort -u >"$work/calls.txt"
  f1() {
    awk -F '\t' -v kind="$1" 'NR == FNR { if ($1 == kind) t[$0] = 1; next }
      $1 == kind { if ($0 in t) tp++; else fp++ }
      END { nt = 0; for (x in t) nt++; p = tp + fp ? tp / (tp + fp) : 0; r = nt ? tp / nt : 0
            printf "%.4f", p + r ? 2 * p * r / (p + r) : 0 }' "$work/truth.txt" "$work/calls.txt"
  }
  printf "%-9s | %-8s | %-8s | %-8s\n" "$tool" "$(cat "$work/dupf1")" "$(f1 snp)" "$(f1 indel)"
done

#!/usr/bin/env bash
# The bundled example end to end: installs what is missing (scripts/setup.sh),
# builds the optimised olvex in build/release, and runs the germline road on
# the two simulated samples of tests/data/example (a 100 kb reference, 15,000
# read pairs each at about 30x, with about 5 % PCR duplicates):
#   1. Pairtally   the score file of reads whose mates lie far away
#   2. Twinflag    duplicates flagged, a new BAM and the duplication metrics
#   3. Phredmend   the base-quality calibration table, known sites masked
#   4. Assemcall   calls on the calibrated qualities (-q): the VCF and the GVCF
#                  in one pass over the reads (two algos, one traversal)
#   5. Jointcall   the GVCFs of both samples genotyped together
# Each step prints its output and one line of what it found; at the end every
# BAM must pass `samtools quickcheck`, every VCF `bcftools view` and `tabix`,
# every score file `tabix`. Outputs go to example-output/ in the repository root, which is
# emptied first so that nothing of an earlier run passes for this one's.
#   bash scripts/example.sh          (JOBS=N sets the build jobs and threads)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/release_build.sh
olvex=build/release/olvex
threads=${JOBS:-$(nproc)}
data=tests/data/example
out=example-output
rm -rf "$out"
mkdir -p "$out/logs"

# run NAME CMD...: runs one step with its log in $out/logs/NAME.log; a failed
# step shows the log's end and stops the road.
run() {
  local name=$1 log=$out/logs/$1.log
  shift
  "$@" 2>"$log" || {
    tail -n 20 "$log" >&2
    echo "example: step $name failed (log: $top/$log)" >&2
    exit 1
  }
}

records() { gzip -dc "$1" | grep -vc '^#' || true; }

# metric FILE COLUMN: the first library's value of a duplication-metrics column.
metric() {
  awk -F '\t' -v col="$2" '/^#/ || !NF { next }
    !head { for (i = 1; i <= NF; i++) if ($i == col) c = i; head = 1; next }
    { print $c; exit }' "$1"
}

# road SAMPLE BAM ASSEMCALL_OUTPUTS...: duplicates, calibration and calls of one
# sample; the Assemcall segments are the arguments after BAM.
road() {
  local s=$1 bam=$2
  shift 2
  echo "$s:"
  run "$s.pairtally" "$olvex" -t "$threads" -i "$bam" --algo Pairtally "$out/$s.score.txt.gz"
  echo "  Pairtally  $out/$s.score.txt.gz: $(records "$out/$s.score.txt.gz") reads with a distant mate recorded"

  run "$s.twinflag" "$olvex" -t "$threads" -i "$bam" --algo Twinflag --score_info "$out/$s.score.txt.gz" \
    --metrics "$out/$s.dedup.metrics.txt" "$out/$s.dedup.bam"
  local m=$out/$s.dedup.metrics.txt
  echo "  Twinflag   $out/$s.dedup.bam: $(metric "$m" READ_PAIR_DUPLICATES) of $(metric "$m" READ_PAIRS_EXAMINED)" \
    "pairs flagged as duplicates ($(awk -v p="$(metric "$m" PERCENT_DUPLICATION)" 'BEGIN { printf "%.1f", 100 * p }') %;" \
    "metrics in $m)"

  run "$s.phredmend" "$olvex" -t "$threads" -r "$data/ref.fa" -i "$out/$s.dedup.bam" \
    --algo Phredmend -k "$data/known.vcf.gz" "$out/$s.recal.table"
  echo "  Phredmend  $out/$s.recal.table: $(awk -F '\t' '/RecalTable0/ { t = 1; next }
    t && $2 == "M" { printf "%d bases, empirical quality %.1f against %.1f reported", $5, $3, $4; exit }' \
    "$out/$s.recal.table")"

  run "$s.assemcall" "$olvex" -t "$threads" -r "$data/ref.fa" -i "$out/$s.dedup.bam" -q "$out/$s.recal.table" "$@"
  local vcf=$out/$s.vcf.gz gvcf=$out/$s.g.vcf.gz
  if [ -e "$vcf" ]; then
    echo "  Assemcall  $vcf: $(records "$vcf") variants ($(count "$vcf" -v snps) SNPs," \
      "$(count "$vcf" -v indels) indels)"
  fi
  if [ -e "$gvcf" ]; then
    echo "  Assemcall  $gvcf: $(records "$gvcf") records, $(count "$gvcf" -i 'GT="alt"') of them" \
      "variant sites, the rest reference blocks"
  fi
}

count() { bcftools view --no-version -H "$@" | wc -l; }

road example "$data/sim.bam" --algo Assemcall "$out/example.vcf.gz" \
  --algo Assemcall --emit_mode gvcf "$out/example.g.vcf.gz"
road example2 "$data/sim2.bam" --algo Assemcall --emit_mode gvcf "$out/example2.g.vcf.gz"

echo "both samples:"
run jointcall "$olvex" -t "$threads" -r "$data/ref.fa" --algo Jointcall "$out/joint.vcf.gz" \
  "$out/example.g.vcf.gz" "$out/example2.g.vcf.gz"
joint=$out/joint.vcf.gz
echo "  Jointcall  $joint: $(records "$joint") joint sites: $(count "$joint" -i 'GT[0]="alt" && GT[1]="alt"')" \
  "variant in both samples, $(count "$joint" -i 'GT[0]="alt" && GT[1]!="alt"') in example only," \
  "$(count "$joint" -i 'GT[0]!="alt" && GT[1]="alt"') in example2 only"

for bam in "$out"/*.bam; do
  samtools quickcheck "$bam" || { echo "example: $bam fails samtools quickcheck" >&2; exit 1; }
done
for vcf in "$out"/*.vcf.gz; do
  bcftools view --no-version "$vcf" >/dev/null && tabix -l "$vcf" >/dev/null || {
    echo "example: $vcf does not read back with bcftools view and tabix" >&2
    exit 1
  }
done
for score in "$out"/*.score.txt.gz; do
  tabix -l "$score" >/dev/null || { echo "example: $score does not read back with tabix" >&2; exit 1; }
done
echo
echo "The simulation placed $(grep -vc '^#' "$data/sim.mutations.vcf") variants in example and" \
  "$(grep -vc '^#' "$data/sim2.mutations.vcf") in example2 ($data/sim*.mutations.vcf)."
echo "Every BAM passed samtools quickcheck, every VCF bcftools view and tabix, every score file tabix."
echo "Outputs in $top/$out (logs with each run's command line, progress and statistics in $out/logs)."

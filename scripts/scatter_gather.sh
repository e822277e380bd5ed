#!/usr/bin/env bash
# The germline road past one machine, run here with GNU parallel on the
# bundled example: every step is cut into partial runs over genome ranges
# (`--shard`), each of which could run on a machine of its own, and joined by
# the step's `--merge` run; the script then checks that every joined output
# equals the output of one whole run of the same step.
#   Pairtally  one score file per range; Twinflag reads them all (--score_info
#              once per file), nothing to join
#   Twinflag   one BAM per range (reads starting in it; the range "NO_COOR"
#              holds the unmapped pairs), read by the next steps as inputs
#              side by side; partial duplication metrics joined by --merge
#   Phredmend  binary partial tables, joined by --merge into the text table
#   Assemcall  partial VCF and GVCF per range, joined by --merge
#   Jointcall  partial joint VCFs of both samples' GVCFs, joined by --merge
# Ranges are given to --merge in genome order. A workflow engine runs the same
# commands: the partial runs of a step are independent jobs, its merge waits
# for all of them, the next step waits for the merge.
#   bash scripts/scatter_gather.sh   SHARD=bases per range (default 20000),
#                                    JOBS=partial runs at once (default 4),
#                                    THREADS=threads of each run (default 2)
# Outputs in scatter-output/ (emptied first): whole/ the one-run outputs,
# parts/ the partial ones, merged/ the joined ones.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/release_build.sh >/dev/null
olvex=$top/build/release/olvex
data=$top/tests/data/example
ref=$data/ref.fa
known=$data/known.vcf.gz
shard=${SHARD:-20000}
jobs=${JOBS:-4}
threads=${THREADS:-2}
out=$top/scatter-output
rm -rf "$out"
mkdir -p "$out/whole" "$out/parts" "$out/merged" "$out/logs"
whole=$out/whole parts=$out/parts merged=$out/merged

# The ranges: SHARD bases each along every contig of the reference, numbered
# in genome order ("index<TAB>region", 1-based closed regions).
awk -v size="$shard" 'BEGIN { OFS = "\t" } {
  for (s = 1; s <= $2; s += size) { e = s + size - 1; if (e > $2) e = $2; printf "%03d\t%s:%d-%d\n", ++n, $1, s, e }
}' "$ref.fai" >"$out/ranges.tsv"
# The reads steps also take the unmapped pairs, as one range of their own, last.
{ cat "$out/ranges.tsv"; printf "%03d\tNO_COOR\n" "$(($(wc -l <"$out/ranges.tsv") + 1))"; } >"$out/ranges_nocoor.tsv"
echo "$(wc -l <"$out/ranges.tsv") ranges of $shard bases (and NO_COOR), $jobs partial runs at once, -t $threads each"

# whole NAME CMD...: one whole run of a step, its log in logs/NAME.log.
whole_run() {
  local name=$1
  shift
  "$@" 2>"$out/logs/$name.log" || {
    tail -n 20 "$out/logs/$name.log" >&2
    echo "scatter_gather: $name failed" >&2
    exit 1
  }
}

# scatter NAME RANGES TEMPLATE: the partial runs of a step, one per range, at
# most $jobs at once; in TEMPLATE {1} is the range's index, {2} its region.
# Any failed run stops the others and the script.
scatter() {
  local name=$1 ranges=$2 template=$3
  parallel --jobs "$jobs" --colsep '\t' --halt now,fail=1 \
    "$template 2>$out/logs/$name.{1}.log || { tail -n 20 $out/logs/$name.{1}.log >&2; exit 1; }" :::: "$ranges" || {
    echo "scatter_gather: a partial run of $name failed" >&2
    exit 1
  }
}

# parts_of PATTERN: the partial files of PATTERN (with % for the index) in
# genome order, one argument each.
parts_of() { sed "s|^\([0-9]*\)\t.*|${1//%/\\1}|" "${2:-$out/ranges.tsv}"; }

# same WHAT ONE_RUN MERGED FILTER: stops unless both outputs, read through
# FILTER (a command reading standard input), are equal.
same() {
  if ! cmp -s <(eval "$4" <"$2") <(eval "$4" <"$3"); then
    echo "scatter_gather: $1 differs between the one run and the merged partial runs" >&2
    diff <(eval "$4" <"$2") <(eval "$4" <"$3") | head -n 10 >&2
    exit 1
  fi
  echo "  $1: $3 equals $2"
}

vcf_body() { gzip -dc | grep -v '^##ZelkorinCommandLine'; }

# One whole run of every step, the reference the merged outputs must equal.
for s in example example2; do
  bam=$data/sim.bam
  [ "$s" = example2 ] && bam=$data/sim2.bam
  whole_run "$s.pairtally" "$olvex" -t "$threads" -i "$bam" --algo Pairtally "$whole/$s.score.txt.gz"
  whole_run "$s.twinflag" "$olvex" -t "$threads" -i "$bam" --algo Twinflag --score_info "$whole/$s.score.txt.gz" \
    --metrics "$whole/$s.dedup.metrics.txt" "$whole/$s.dedup.bam"
  whole_run "$s.phredmend" "$olvex" -t "$threads" -r "$ref" -i "$whole/$s.dedup.bam" --algo Phredmend -k "$known" \
    "$whole/$s.recal.table"
  whole_run "$s.assemcall" "$olvex" -t "$threads" -r "$ref" -i "$whole/$s.dedup.bam" -q "$whole/$s.recal.table" \
    --algo Assemcall "$whole/$s.vcf.gz" --algo Assemcall --emit_mode gvcf "$whole/$s.g.vcf.gz"
done
whole_run jointcall "$olvex" -t "$threads" -r "$ref" --algo Jointcall "$whole/joint.vcf.gz" \
  "$whole/example.g.vcf.gz" "$whole/example2.g.vcf.gz"

# The same road of the sample example, scattered and gathered.
bam=$data/sim.bam
scatter pairtally "$out/ranges_nocoor.tsv" \
  "$olvex -t $threads -i $bam --shard {2} --algo Pairtally $parts/score.{1}.txt.gz"
score_args=$(parts_of "--score_info $parts/score.%.txt.gz" "$out/ranges_nocoor.tsv" | tr '\n' ' ')
scatter twinflag "$out/ranges_nocoor.tsv" \
  "$olvex -t $threads -i $bam --shard {2} --algo Twinflag $score_args --metrics $parts/dedup.{1}.metrics.txt \
   $parts/dedup.{1}.bam"
mapfile -t metrics < <(parts_of "$parts/dedup.%.metrics.txt" "$out/ranges_nocoor.tsv")
whole_run twinflag.merge "$olvex" --algo Twinflag --merge "$merged/dedup.metrics.txt" "${metrics[@]}"
dedup_inputs=$(parts_of "-i $parts/dedup.%.bam" "$out/ranges_nocoor.tsv" | tr '\n' ' ')

scatter phredmend "$out/ranges.tsv" \
  "$olvex -t $threads -r $ref $dedup_inputs --shard {2} --algo Phredmend -k $known $parts/recal.{1}.part"
mapfile -t tables < <(parts_of "$parts/recal.%.part")
whole_run phredmend.merge "$olvex" --algo Phredmend --merge "$merged/recal.table" "${tables[@]}"

scatter assemcall "$out/ranges.tsv" \
  "$olvex -t $threads -r $ref $dedup_inputs -q $merged/recal.table --shard {2} \
   --algo Assemcall $parts/calls.{1}.vcf.gz --algo Assemcall --emit_mode gvcf $parts/calls.{1}.g.vcf.gz"
mapfile -t vcfs < <(parts_of "$parts/calls.%.vcf.gz")
mapfile -t gvcfs < <(parts_of "$parts/calls.%.g.vcf.gz")
whole_run assemcall.merge "$olvex" --algo Assemcall --merge "$merged/example.vcf.gz" "${vcfs[@]}"
whole_run assemcall.gmerge "$olvex" --algo Assemcall --merge "$merged/example.g.vcf.gz" "${gvcfs[@]}"

scatter jointcall "$out/ranges.tsv" \
  "$olvex -t $threads -r $ref --shard {2} --algo Jointcall $parts/joint.{1}.vcf.gz \
   $merged/example.g.vcf.gz $whole/example2.g.vcf.gz"
mapfile -t joints < <(parts_of "$parts/joint.%.vcf.gz")
whole_run jointcall.merge "$olvex" --algo Jointcall --merge "$merged/joint.vcf.gz" "${joints[@]}"

echo "merged outputs against one run of each step:"
mapfile -t dedup_bams < <(parts_of "$parts/dedup.%.bam" "$out/ranges_nocoor.tsv")
# The partial BAMs one after the other hold the one run's records in its order.
for b in "${dedup_bams[@]}"; do samtools view "$b"; done >"$merged/dedup.sam"
samtools view "$whole/example.dedup.bam" >"$whole/dedup.sam"
same "duplicate-marked reads" "$whole/dedup.sam" "$merged/dedup.sam" cat
same "duplication metrics" "$whole/example.dedup.metrics.txt" "$merged/dedup.metrics.txt" \
  "grep -v '^#ZelkorinCommandLine'"
same "calibration table" "$whole/example.recal.table" "$merged/recal.table" cat
same "variant calls" "$whole/example.vcf.gz" "$merged/example.vcf.gz" vcf_body
same "GVCF" "$whole/example.g.vcf.gz" "$merged/example.g.vcf.gz" vcf_body
same "joint calls" "$whole/joint.vcf.gz" "$merged/joint.vcf.gz" vcf_body
for vcf in "$merged"/*.vcf.gz; do
  bcftools view --no-version "$vcf" >/dev/null && tabix -l "$vcf" >/dev/null || {
    echo "scatter_gather: $vcf does not read back with bcftools view and tabix" >&2
    exit 1
  }
done
echo "Every merged output equals the one-run output; merged VCFs read back with bcftools view and tabix."

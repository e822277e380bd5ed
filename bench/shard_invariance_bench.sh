#!/usr/bin/env bash
# Every product algo at genome scale: its outputs, GVCF included, must be the
# same for one thread over one shard per contig and for eight threads over
# shards of 1000 bases (windows of 1000), on a simulated genome of SIZE bases
# (default 1 Mb, two contigs) at DEPTH (default 30x) with dwgsim pairs of
# LEN bases (default 150; 100 shares the data of bench_sim_genome). The unit
# test harness holds the same on fixtures of a few kilobases; this one
# crosses some two thousand seams with regions, blocks, mates and targets
# of real size.
#   bash bench/shard_invariance_bench.sh [DATA_DIR]
# Outputs are compared as text: BAM and CRAM through `samtools view -h`
# (the @PG command lines masked), VCF without ##fileDate and the command
# line's date and text, tables without their command-line line. Printed per
# case: "same" or the first differing line, the lines of its first output,
# and the wall time of both runs with their ratio (one shard over eight
# threads). The script fails when any case differs or an output is missing.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/invariance}
size=${SIZE:-1000000}
depth=${DEPTH:-30}
len=${LEN:-150}

bench_need samtools bcftools tabix bgzip bwa dwgsim python3

# The simulated genome: bench_sim_genome's reference (its set in
# DATA/genome), then 2xLEN pairs at DEPTH with dwgsim (seed 11, 0.5 % base
# errors, a variant every 1000 bases, 30 % of them indels), bwa mem and
# samtools sort; dbsnp.vcf.gz holds every simulated variant, split and
# left-aligned, with an ID. Capture targets and baits for Baitgauge: 200
# bases every 5 kb. Made once, as steps of the data folder's
# (bench_data_keep): the genome in a staging folder (output_staged, its
# first argument), the reads drawn in a scratch folder there; the targets
# named.
make_genome() {
  local made=$1 scratch pairs
  bench_sim_genome "$data/genome" "$size" "$depth"
  scratch=$(bench_scratch "$made")
  cp "$data/genome/ref.fa" "$data/genome/ref.fa.fai" "$made/"
  bwa index "$made/ref.fa" 2>/dev/null
  pairs=$((size * depth / (2 * len)))
  dwgsim -z 11 -N "$pairs" -1 "$len" -2 "$len" -d 400 -s 40 -e 0.005 -E 0.005 -r 0.001 -R 0.3 -X 0.3 -y 0 \
    "$made/ref.fa" "$scratch/sim" >/dev/null 2>&1
  mv "$scratch/sim.mutations.vcf" "$scratch/sim.mutations.txt" "$made/"
  bwa mem -t "$(nproc)" -R '@RG\tID:sim\tSM:sim\tPL:ILLUMINA\tLB:lib1' "$made/ref.fa" \
    "$scratch/sim.bwa.read1.fastq.gz" "$scratch/sim.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@ 4 -T "$scratch/sort" -o "$made/sim.bam" -
  samtools index "$made/sim.bam"
  bcftools norm --no-version -m -any -f "$made/ref.fa" "$made/sim.mutations.vcf" 2>/dev/null |
    awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $3 = "rs" NR; $8 = "."; print }' |
    bgzip >"$made/dbsnp.vcf.gz"
  tabix -f -p vcf "$made/dbsnp.vcf.gz"
  rm -rf -- "$scratch"
}
make_targets() {
  {
    printf '@HD\tVN:1.6\n'
    samtools view -H "$data/sim.bam" | grep '^@SQ'
    awk '{ for (s = 1000; s + 200 <= $2; s += 5000) printf "%s\t%d\t%d\t+\tt%d\n", $1, s + 1, s + 200, s }' \
      "$data/ref.fa.fai"
  } >"$data/targets.interval_list"
}
if [ ! -r "$data/sim.bam.bai" ] || [ ! -r "$data/dbsnp.vcf.gz.tbi" ] || [ ! -r "$data/targets.interval_list" ]; then
  bench_data_keep "$data"
  if [ ! -r "$data/sim.bam.bai" ] || [ ! -r "$data/dbsnp.vcf.gz.tbi" ]; then output_staged "$data" make_genome; fi
  output_step --makes "$data/targets.interval_list" make_targets
fi

bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
bam=$data/sim.bam
dbsnp=$data/dbsnp.vcf.gz
one=(-t 1 --traverse_param 1000000000)
many=(-t 8 --traverse_param 1000/1000)
failed=0

# The text of an output for comparison.
text_of() {
  case $1 in
    *.bam | *.cram) samtools view -h --no-PG -T "$ref" "$1" | sed -E 's/(^@PG.*\tCL:)[^\t]*/\1*/' ;;
    *.bai | *.crai | *.tbi) echo "(index of $(basename "$1"))" ;;
    *.txt.gz) gzip -cd "$1" ;;
    *.vcf.gz | *.vcf)
      { gzip -cdf "$1" 2>/dev/null || cat "$1"; } |
        sed -E '/^##fileDate=/d; s/(Date|CommandLine)="[^"]*"/\1="*"/g' ;;
    *) grep -v '^#ZelkorinCommandLine' "$1" || true ;;
  esac
}

# invariant NAME "OLVEX OPTIONS" "SEGMENT" OUTPUT...: runs the algo segment
# in both layouts (the word OUT in the segment stands for each run's
# directory) and compares every OUTPUT (a name in that directory); indexes
# are read back through their readers.
invariant() {
  local name=$1 opts=$2 segment=$3 out d t1 t8 first lines
  shift 3
  for d in one many; do
    mkdir -p "$work/$d/$name"
    local layout=("${one[@]}")
    [ "$d" = many ] && layout=("${many[@]}")
    # shellcheck disable=SC2086
    read -r wall _ < <(bench_timed "$olvex" "${layout[@]}" $opts ${segment//OUT/$work/$d/$name})
    if [ "$d" = one ]; then t1=$wall; else t8=$wall; fi
  done
  first=""
  for out in "$@"; do
    # Two missing outputs would compare equal.
    for d in one many; do
      [ -s "$work/$d/$name/$out" ] || { first="$out: missing or empty after the $d run"; break 2; }
    done
    if ! cmp -s <(text_of "$work/one/$name/$out") <(text_of "$work/many/$name/$out"); then
      first="$out: $(diff <(text_of "$work/one/$name/$out") <(text_of "$work/many/$name/$out") | sed -n 2p | cut -c1-160)"
      break
    fi
    case $out in
      *.tbi)
        local query
        query=$(awk 'NR == 1 { printf "%s:1-%d", $1, $2 / 2 }' "$ref.fai")
        cmp -s <(tabix "$work/one/$name/${out%.tbi}" "$query") <(tabix "$work/many/$name/${out%.tbi}" "$query") ||
          { first="$out: a tabix query differs"; break; }
        ;;
    esac
  done
  lines=$(text_of "$work/one/$name/$1" 2>/dev/null | wc -l)
  printf "%-16s %-9s %8d lines  one shard %6.1fs, 8 threads x 1000 bases %6.1fs (%.2fx)%s\n" "$name" \
    "$([ -z "$first" ] && echo same || echo DIFFERENT)" "$lines" "$t1" "$t8" \
    "$(awk -v a="$t1" -v b="$t8" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$([ -n "$first" ] && echo " -- $first")"
  [ -z "$first" ] || failed=1
}

reads="-r $ref -i $bam"
invariant Pileupcall "$reads" "--algo Pileupcall --var_type both -d $dbsnp OUT/calls.vcf.gz" calls.vcf.gz calls.vcf.gz.tbi
invariant Assemcall "$reads" "--algo Assemcall -d $dbsnp --bam_output OUT/hap.bam OUT/calls.vcf.gz" \
  calls.vcf.gz calls.vcf.gz.tbi hap.bam
invariant Assemcall_gvcf "$reads" "--algo Assemcall --emit_mode gvcf -d $dbsnp OUT/calls.g.vcf.gz" \
  calls.g.vcf.gz calls.g.vcf.gz.tbi
invariant Germscan "$reads" "--algo Germscan -d $dbsnp OUT/calls.vcf.gz" calls.vcf.gz calls.vcf.gz.tbi
invariant Germscan_gvcf "$reads" "--algo Germscan --emit_mode gvcf -d $dbsnp --bam_output OUT/hap.bam OUT/calls.g.vcf.gz" \
  calls.g.vcf.gz calls.g.vcf.gz.tbi hap.bam
# The joint caller over the two callers' GVCFs of the one-shard runs.
gvcfs="$work/one/Assemcall_gvcf/calls.g.vcf.gz $work/one/Germscan_gvcf/calls.g.vcf.gz"
invariant Jointcall "-r $ref" "--algo Jointcall --uniquify_samples -d $dbsnp OUT/joint.vcf.gz $gvcfs" \
  joint.vcf.gz joint.vcf.gz.tbi
invariant Bamsink "$reads" "--algo Bamsink OUT/copy.bam" copy.bam
invariant Bamsink_cram "$reads" "--algo Bamsink --cram_write_options version=3.0 OUT/copy.cram" copy.cram
invariant Indelshift "$reads" "--algo Indelshift -k $dbsnp OUT/realigned.bam" realigned.bam
invariant Pairtally "-i $bam" "--algo Pairtally OUT/score.txt.gz" score.txt.gz
score=$work/one/Pairtally/score.txt.gz
invariant Twinflag "$reads" "--algo Twinflag --score_info $score --metrics OUT/dup.txt OUT/marked.bam" marked.bam dup.txt
invariant Spliceclip "$reads" "--algo Spliceclip OUT/split.bam" split.bam
invariant Phredmend "$reads" "--algo Phredmend -k $dbsnp OUT/recal.table" recal.table
for m in Mapsummary Stepphred Phredhist Stepnucs Phredcount Spanhist Genomegauge; do
  invariant "$m" "$reads" "--algo $m OUT/$m.txt" "$m.txt"
done
invariant Skewgauge "$reads" "--algo Skewgauge --summary OUT/gs.txt OUT/g.txt" g.txt gs.txt
invariant Damagegauge "$reads" "--algo Damagegauge --dbsnp $dbsnp OUT/da" \
  da.pre_adapter_detail_metrics da.bait_bias_detail_metrics da.oxog_metrics
invariant Depthgauge "$reads" "--algo Depthgauge --partition sample OUT/depth" depth depth.sample_summary
invariant Baitgauge "$reads" "--algo Baitgauge --targets_list $data/targets.interval_list \
  --baits_list $data/targets.interval_list OUT/hs.txt" hs.txt
calls=$work/one/Pileupcall/calls.vcf.gz
invariant Callgauge "-r $ref" "--algo Callgauge --vcf $calls --dbsnp $dbsnp OUT/cg" \
  cg.variant_calling_summary_metrics cg.variant_calling_detail_metrics
invariant Concordex "-r $ref" "--algo Concordex --eval $calls --dbsnp $dbsnp --comp $dbsnp OUT/report.txt" report.txt
invariant Mixscore "-r $ref" "--algo Mixscore -v $calls --var_type BOTH --resource $dbsnp \
  --resource_param truth,known=false,training=true,truth=true,prior=12 --annotation QD --annotation DP \
  --annotation FS --annotation SOR --srand 7 --max_gaussians 4 --tranches_file OUT/t.tranches OUT/recal.vcf.gz" recal.vcf.gz t.tranches
model=$work/one/Mixscore
invariant Mixfilter "-r $ref" "--algo Mixfilter --vcf $calls --vqsr_model \
  var_type=BOTH,recal=$model/recal.vcf.gz,tranches_file=$model/t.tranches,sensitivity=99 OUT/filtered.vcf.gz" \
  filtered.vcf.gz
# The tumor/normal caller with the simulated sample as the tumor (its
# records are not written yet: the header and index only).
invariant Somapile "$reads" "--algo Somapile --tumor_sample sim OUT/calls.vcf.gz" calls.vcf.gz calls.vcf.gz.tbi
invariant Python "$reads" "--algo Python $top/tests/data/python/depth.py Algo OUT/depth.txt" depth.txt

[ "$failed" = 0 ] || bench_fail "outputs differ between the layouts"
echo "every output the same in both layouts"

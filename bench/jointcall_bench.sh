#!/usr/bin/env bash
# Joint genotyping on its road: three samples simulated on one random
# reference of SIZE bases (default 2 Mb, two contigs), each with its own
# dwgsim mutations (seeds 7, 11 and 13) at 30x, bwa mem, samtools sort.
#   olvex -t 8 --algo Assemcall --emit_mode gvcf     (per sample)
#   olvex -t N --algo Jointcall -v s1.g.vcf.gz -v s2.g.vcf.gz -v s3.g.vcf.gz
#   bcftools mpileup -B -f ref (three BAMs) | bcftools call -mv
#   freebayes -f ref (three BAMs)
# Checked first: the joint VCF parses, every REF matches the reference
# (`bcftools norm -c e`), -t 1 and -t 8 and --traverse_param 100000,
# 1000000 and whole contigs write the same records, and no position is
# written twice. Printed per sample and caller, SNPs and indels apart:
# precision, recall and F1 of the sample's non-reference genotypes against
# its own truth (as bench/assemcall_bench.sh scores them); the concordance of
# one GVCF through Jointcall with Assemcall's variant-mode calls on the same
# BAM (CHROM, POS, REF, ALT and GT); wall, CPU and peak memory of Jointcall on
# 10 and 100 GVCFs against `bcftools merge -g ref.fa` (an I/O-bound floor) at
# -t 1 and -t 8; and the whole GVCF road at -t 8 (three gvcf runs, then
# Jointcall) against freebayes calling the three BAMs (goal: at most 0.2 of
# its wall time).
#   bash bench/jointcall_bench.sh [DATA_DIR]
# SKIP_FREEBAYES=1 leaves freebayes out.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/jointcall}
size=${SIZE:-2000000}
depth=${DEPTH:-30}

bench_need samtools bcftools bgzip tabix bwa dwgsim freebayes python3

bench_build olvex
olvex=$build/olvex
bench_workdir

# The first sample is the shared simulated genome; the others are simulated
# on its reference with seeds of their own.
bench_sim_genome "$data/s1" "$size" "$depth"
ref=$data/s1/ref.fa
# sim_sample NAME SEED: $data/NAME/sim.bam, made once in a data folder of
# its own; the reads are drawn in a scratch folder there, removed whole.
sim_sample() {
  [ -r "$data/$1/sim.bam.bai" ] && return 0
  bench_make_data "$data/$1" make_sample "$@"
}
make_sample() {  # DIR NAME SEED
  local dir=$1 scratch
  scratch=$(bench_scratch "$dir")
  local pairs=$((size * depth / 200))
  dwgsim -z "$3" -N "$pairs" -1 100 -2 100 -d 350 -s 35 -e 0.002 -E 0.002 -r 0.001 -R 0.15 -X 0.3 -y 0 \
    "$ref" "$scratch/sim" >/dev/null 2>&1
  mv "$scratch/sim.mutations.vcf" "$scratch/sim.mutations.txt" "$dir/"
  bwa mem -t 6 -R "@RG\tID:$2\tSM:$2" "$ref" "$scratch/sim.bwa.read1.fastq.gz" "$scratch/sim.bwa.read2.fastq.gz" \
    2>/dev/null | samtools sort -@ 4 -T "$scratch/sort" -o "$dir/sim.bam" -
  samtools index "$dir/sim.bam"
  rm -rf -- "$scratch"
}
sim_sample s2 11
sim_sample s3 13
samples=(sim s2 s3)  # the SM names, in the order of s1 s2 s3
for k in 1 2 3; do
  bcftools norm --no-version -m -any -f "$ref" "$data/s$k/sim.mutations.vcf" 2>/dev/null |
    bcftools view --no-version -Oz -o "$work/truth$k.vcf.gz"
  for kind in snps indels; do
    bcftools view --no-version -v "$kind" -Oz -o "$work/truth$k.$kind.vcf.gz" "$work/truth$k.vcf.gz"
    tabix -f -p vcf "$work/truth$k.$kind.vcf.gz"
  done
done
bams=("$data/s1/sim.bam" "$data/s2/sim.bam" "$data/s3/sim.bam")

# score TAG VCF SAMPLE K KIND: "precision recall F1" of the sample's
# non-reference genotypes of KIND against truth K.
score() {
  bcftools view --no-version -s "$3" -c1 "$2" 2>/dev/null | bcftools norm --no-version -m -any -f "$ref" 2>/dev/null |
    bcftools view --no-version -v "$5" -f .,PASS -i 'QUAL>=20 && GT!="ref"' -Oz -o "$work/$1.$5.vcf.gz"
  tabix -f -p vcf "$work/$1.$5.vcf.gz"
  bench_prf "$work/$1.$5.vcf.gz" "$work/truth$4.$5.vcf.gz" | cut -d' ' -f1-3
}
rows() {  # NAME VCF
  local k kind p r f
  for k in 1 2 3; do
    for kind in snps indels; do
      read -r p r f <<<"$(score "$(tr -c 'a-zA-Z0-9\n' _ <<<"$1").$k" "$2" "${samples[k - 1]}" "$k" "$kind")"
      printf "%-24s %-7s %-6s %9s %7s %7s\n" "$1" "s$k" "$kind" "$p" "$r" "$f"
    done
  done
}
body() { bgzip -dc "$1" | grep -v '^##ZelkorinCommandLine'; }

# The GVCF road at -t 8.
road_wall=0
road_cpu=0
for k in 1 2 3; do
  read -r w c m < <(bench_timed "$olvex" -t 8 -r "$ref" -i "${bams[k - 1]}" --algo Assemcall --emit_mode gvcf \
    "$work/s$k.g.vcf.gz")
  echo "Assemcall gvcf s$k -t 8: ${w}s wall, ${c}s cpu, $m MB"
  road_wall=$(awk -v a="$road_wall" -v b="$w" 'BEGIN { print a + b }')
  road_cpu=$(awk -v a="$road_cpu" -v b="$c" 'BEGIN { print a + b }')
done
gvcfs=(-v "$work/s1.g.vcf.gz" -v "$work/s2.g.vcf.gz" -v "$work/s3.g.vcf.gz")
read -r w c m < <(bench_timed "$olvex" -t 8 -r "$ref" --algo Jointcall "${gvcfs[@]}" "$work/joint.vcf.gz")
echo "Jointcall 3 GVCFs -t 8: ${w}s wall, ${c}s cpu, $m MB"
road_wall=$(awk -v a="$road_wall" -v b="$w" 'BEGIN { print a + b }')
road_cpu=$(awk -v a="$road_cpu" -v b="$c" 'BEGIN { print a + b }')

# Checks of the joint VCF.
bcftools view --no-version -H "$work/joint.vcf.gz" >/dev/null || bench_fail "bcftools cannot read the joint VCF"
bcftools norm --no-version --check-ref e -f "$ref" -Ou "$work/joint.vcf.gz" >/dev/null 2>"$work/norm.err" ||
  bench_fail "joint records do not match the reference: $(head -n 3 "$work/norm.err")"
repeated=$(bcftools query -f '%CHROM\t%POS\n' "$work/joint.vcf.gz" | uniq -d | wc -l)
[ "$repeated" -eq 0 ] || bench_fail "$repeated positions written twice"
for variant in "-t 1" "-t 8 --traverse_param 100000" "-t 8 --traverse_param 1000000" "-t 8 --traverse_param 1000000000"; do
  # shellcheck disable=SC2086
  "$olvex" $variant -r "$ref" --algo Jointcall "${gvcfs[@]}" "$work/other.vcf.gz" 2>/dev/null
  cmp <(body "$work/joint.vcf.gz") <(body "$work/other.vcf.gz") >/dev/null ||
    bench_fail "Jointcall $variant writes other records than -t 8"
done
echo "joint VCF: $(bcftools view -H "$work/joint.vcf.gz" | wc -l) records; bcftools norm -c e clean; same for -t 1, -t 8 and traverse_param 100 kb, 1 Mb, whole contigs"

# One GVCF through Jointcall against Assemcall's variant-mode calls.
"$olvex" -t 8 -r "$ref" -i "${bams[0]}" --algo Assemcall "$work/s1.vcf.gz" 2>/dev/null
"$olvex" -t 8 -r "$ref" --algo Jointcall -v "$work/s1.g.vcf.gz" "$work/s1.joint.vcf.gz" 2>/dev/null
sites() { bcftools query -i 'GT!="ref"' -f '%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n' "$1" | sed 's/|/\//g' | sort; }
sites "$work/s1.vcf.gz" >"$work/a.txt"
sites "$work/s1.joint.vcf.gz" >"$work/j.txt"
same=$(comm -12 "$work/a.txt" "$work/j.txt" | wc -l)
echo "one GVCF through Jointcall against Assemcall variant mode: $same same of $(wc -l <"$work/a.txt") Assemcall and $(wc -l <"$work/j.txt") Jointcall non-reference sites"

# Accuracy per sample.
printf "%-24s %-7s %-6s %9s %7s %7s\n" caller sample kind precision recall F1
rows "olvex GVCF road" "$work/joint.vcf.gz"
cat >"$work/bcftools.sh" <<EOF
set -o pipefail
bcftools mpileup --no-version -B -Ou -f "$ref" ${bams[*]} 2>/dev/null | bcftools call --no-version -mv -Oz -o "$work/bcftools.vcf.gz"
EOF
read -r bw bc bm < <(bench_timed bash "$work/bcftools.sh")
rows "bcftools mpileup|call" "$work/bcftools.vcf.gz"
fb_wall=
if [ -z "${SKIP_FREEBAYES:-}" ]; then
  read -r fb_wall fb_cpu fb_mb < <(bench_timed bash -c "freebayes -f '$ref' ${bams[*]} | bgzip > '$work/freebayes.vcf.gz'")
  rows "freebayes" "$work/freebayes.vcf.gz"
fi

# Jointcall on many GVCFs against bcftools merge -g.
for n in 10 100; do
  list=()
  for ((i = 0; i < n; i++)); do
    copy=$work/many.$i.g.vcf.gz
    if [ ! -e "$copy" ]; then
      echo "S$i" >"$work/name"
      bcftools reheader -s "$work/name" -o "$copy" "$work/s$((i % 3 + 1)).g.vcf.gz"
      tabix -f -p vcf "$copy"
    fi
    list+=("$copy")
  done
  for t in 1 8; do
    read -r jw jc jm < <(bench_timed "$olvex" -t "$t" -r "$ref" --algo Jointcall --uniquify_samples "$work/many.vcf.gz" \
      "${list[@]}")
    read -r mw mc mm < <(bench_timed bcftools merge --no-version --threads "$t" -g "$ref" -Oz -o "$work/merge.vcf.gz" \
      "${list[@]}")
    awk -v n="$n" -v t="$t" -v jw="$jw" -v jc="$jc" -v jm="$jm" -v mw="$mw" -v mc="$mc" -v mm="$mm" 'BEGIN {
      printf "%d GVCFs -t %d: Jointcall %.2fs wall %.2fs cpu %d MB; bcftools merge -g %.2fs wall %.2fs cpu %d MB; wall ratio %.2f\n",
        n, t, jw, jc, jm, mw, mc, mm, jw / mw }'
  done
done

echo "bcftools mpileup|call (3 BAMs): ${bw}s wall, ${bc}s cpu, $bm MB"
if [ -n "$fb_wall" ]; then
  echo "freebayes (3 BAMs): ${fb_wall}s wall, ${fb_cpu}s cpu, $fb_mb MB"
  awk -v a="$road_wall" -v c="$road_cpu" -v f="$fb_wall" 'BEGIN {
    printf "GVCF road -t 8: %.2fs wall, %.2fs cpu against freebayes %.2fs wall: ratio %.3f (goal <= 0.2)\n", a, c, f, a / f }'
fi

#!/usr/bin/env bash
# The pileup caller against its peers on a simulated genome with known truth:
# a random reference of SIZE bases (default 10 Mb, two contigs), dwgsim
# pairs of 2x100 at DEPTH (default 30x) with SNPs and short indels, bwa mem,
# samtools sort. Calls of
#   olvex -t N --algo Pileupcall              (N in THREADS, default "1 8")
#   bcftools mpileup -B -f ref | bcftools call -mv
#   freebayes -f ref
# on the same BAM are timed (wall, CPU = user + system, peak memory) and
# scored for SNPs against dwgsim's truth: both sides split into one allele
# a record and left-aligned (`bcftools norm -m -any`), SNPs only, calls of
# QUAL >= 20 whose FILTER is PASS or "."; a true positive has the truth's
# position, REF and ALT (`bcftools isec -c none`). Printed: precision,
# recall and F1 of each caller, and our time per core against bcftools'
# (the goal: at least as fast per core).
#   bash bench/pileupcall_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/pileupcall, not in the repository) gets
# the reference, the reads, the BAM and the truth once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/pileupcall}
size=${SIZE:-10000000}
depth=${DEPTH:-30}
threads=${THREADS:-"1 8"}

for tool in samtools bcftools bgzip tabix bwa dwgsim freebayes python3; do
  command -v "$tool" >/dev/null || bench_fail "missing $tool"
done
[ -x /usr/bin/time ] || bench_fail "missing /usr/bin/time"

if [ ! -r "$data/sim.bam.bai" ]; then
  mkdir -p "$data"
  python3 - "$data/ref.fa" "$size" <<'PY'
import random, sys
rng = random.Random(23)
path, size = sys.argv[1], int(sys.argv[2])
with open(path, 'w') as out:
    for k, length in enumerate((size // 2, size - size // 2)):
        out.write('>chr%d\n' % (k + 1))
        seq = ''.join(rng.choice('ACGT') for _ in range(length))
        for i in range(0, length, 60):
            out.write(seq[i:i + 60] + '\n')
PY
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  pairs=$((size * depth / 200))
  dwgsim -z 7 -N "$pairs" -1 100 -2 100 -d 350 -s 35 -e 0.002 -E 0.002 -r 0.001 -R 0.15 -X 0.3 -y 0 \
    "$data/ref.fa" "$data/sim" >/dev/null 2>&1
  bwa mem -t "$(nproc)" -R '@RG\tID:sim\tSM:sim' "$data/ref.fa" \
    "$data/sim.bwa.read1.fastq.gz" "$data/sim.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@ 4 -o "$data/sim.bam" -
  samtools index "$data/sim.bam"
  bcftools norm --no-version -m -any -f "$data/ref.fa" "$data/sim.mutations.vcf" 2>/dev/null |
    bcftools view --no-version -v snps -Oz -o "$data/truth.snps.vcf.gz"
  tabix -f -p vcf "$data/truth.snps.vcf.gz"
  rm -f "$data"/sim.bwa.read*.fastq.gz "$data"/sim.bfast.fastq.gz
fi

bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
bam=$data/sim.bam

# score NAME VCF: "precision recall F1" of the VCF's SNPs against the truth.
score() {
  bcftools norm --no-version -m -any -f "$ref" "$2" 2>/dev/null |
    bcftools view --no-version -v snps -f .,PASS -i 'QUAL>=20' -Oz -o "$work/$1.snps.vcf.gz"
  tabix -f -p vcf "$work/$1.snps.vcf.gz"
  local calls truth tp
  calls=$(bcftools view --no-version -H "$work/$1.snps.vcf.gz" | wc -l)
  truth=$(bcftools view --no-version -H "$data/truth.snps.vcf.gz" | wc -l)
  tp=$(bcftools isec -c none -n=2 -w1 "$work/$1.snps.vcf.gz" "$data/truth.snps.vcf.gz" | grep -vc '^#' || true)
  awk -v tp="$tp" -v c="$calls" -v t="$truth" 'BEGIN {
    p = c ? tp / c : 0; r = t ? tp / t : 0; f = p + r ? 2 * p * r / (p + r) : 0
    printf "%.4f %.4f %.4f %d %d", p, r, f, c - tp, t - tp }'
}

printf "%-22s %8s %8s %6s %8s %7s %7s %7s %5s %5s\n" caller wall cpu cores peak_mb precision recall F1 FP FN
row() {  # name "wall cpu peak" "p r f fp fn" cores
  read -r w c m <<<"$2"
  read -r p r f fp fn <<<"$3"
  printf "%-22s %8.2f %8.2f %6s %8d %7s %7s %7s %5d %5d\n" "$1" "$w" "$c" "$4" "$m" "$p" "$r" "$f" "$fp" "$fn"
}

declare -A cpu_of
for t in $threads; do
  out=$work/olvex.t$t.vcf.gz
  times=$(bench_timed "$olvex" -t "$t" -r "$ref" -i "$bam" --algo Pileupcall "$out")
  cpu_of[$t]=$(cut -d' ' -f2 <<<"$times")
  row "olvex Pileupcall -t $t" "$times" "$(score olvex$t "$out")" "$t"
done
first=$(cut -d' ' -f1 <<<"$threads")
for t in $threads; do
  [ "$t" = "$first" ] && continue
  cmp <(bgzip -dc "$work/olvex.t$first.vcf.gz" | grep -v '^##ZelkorinCommandLine') \
    <(bgzip -dc "$work/olvex.t$t.vcf.gz" | grep -v '^##ZelkorinCommandLine') >/dev/null ||
    bench_fail "calls of -t $first and -t $t differ"
done

cat >"$work/bcftools.sh" <<EOF
set -o pipefail
bcftools mpileup --no-version -B -Ou -f "$ref" "$bam" 2>/dev/null | bcftools call --no-version -mv -Oz -o "$work/bcftools.vcf.gz"
EOF
times=$(bench_timed bash "$work/bcftools.sh")
bcf_cpu=$(cut -d' ' -f2 <<<"$times")
row "bcftools mpileup|call" "$times" "$(score bcftools "$work/bcftools.vcf.gz")" 1

if [ -z "${SKIP_FREEBAYES:-}" ]; then
  times=$(bench_timed bash -c "freebayes -f '$ref' '$bam' > '$work/freebayes.vcf'")
  row "freebayes" "$times" "$(score freebayes "$work/freebayes.vcf")" 1
fi

for t in $threads; do
  awk -v t="$t" -v o="${cpu_of[$t]}" -v b="$bcf_cpu" 'BEGIN {
    printf "olvex -t %s CPU %.2fs against bcftools %.2fs: per-core speed ratio %.2f (> 1: olvex faster)\n", t, o, b, b / o }'
done

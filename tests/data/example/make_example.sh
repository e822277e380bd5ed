#!/usr/bin/env bash
# Regenerates the bundled example: a random 100 kb reference (chr1 60 kb,
# chr2 40 kb) and two samples of 15,000 read pairs each (2x101, insert 350,
# about 30x) simulated by dwgsim with SNPs and short indels (truth in
# sim.mutations.vcf and sim2.mutations.vcf; the second sample carries every
# second variant of the first besides its own) and Illumina-like base
# qualities. About 4 % of the pairs are planted again as PCR duplicates
# (scripts/plant_duplicates.awk) before bwa mem aligns them and samtools
# sorts. known.vcf.gz, the known sites of the calibration step, holds every
# second simulated variant of each sample, as a public catalogue of common
# variants would.
#   bash tests/data/example/make_example.sh
set -euo pipefail
cd "$(dirname "$0")"
plant=$(cd ../../../scripts && pwd)/plant_duplicates.awk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - <<'PY'
import random
rng = random.Random(11)
with open('ref.fa', 'w') as out:
    for name, length in (('chr1', 60000), ('chr2', 40000)):
        out.write('>%s\n' % name)
        seq = ''.join(rng.choice('ACGT') for _ in range(length))
        for i in range(0, length, 60):
            out.write(seq[i:i + 60] + '\n')
PY
samtools faidx ref.fa
cp ref.fa "$work/ref.fa"
bwa index "$work/ref.fa" 2>/dev/null

# simulate NAME SEED SAMPLE MUTATIONS...: NAME.bam (indexed) and
# NAME.mutations.vcf; MUTATIONS are dwgsim's options that choose them.
simulate() {
  local name=$1 seed=$2 sample=$3 r
  shift 3
  dwgsim -z "$seed" -N 15000 -1 101 -2 101 -d 350 -s 40 -e 0.001 -E 0.002 "$@" -y 0.01 ref.fa \
    "$work/$name" >/dev/null 2>&1
  cp "$work/$name.mutations.vcf" "$name.mutations.vcf"
  for r in 1 2; do
    gzip -dc "$work/$name.bwa.read$r.fastq.gz" | awk -v seed="$seed" -v rate=0.04 -f "$plant" >"$work/$name.r$r.fq"
  done
  bwa mem -t 1 -R "@RG\tID:$sample\tSM:$sample\tPL:ILLUMINA\tLB:lib-$sample" "$work/ref.fa" "$work/$name.r1.fq" \
    "$work/$name.r2.fq" 2>/dev/null | samtools sort --no-PG -o "$name.bam" -
  samtools index "$name.bam"
}
simulate sim 5 example -r 0.001 -R 0.15
dwgsim -z 6 -M -r 0.001 -R 0.15 ref.fa "$work/own" >/dev/null 2>&1
{
  grep '^#' sim.mutations.vcf
  { grep -v '^#' sim.mutations.vcf | awk 'NR % 2 == 0'; grep -v '^#' "$work/own.mutations.vcf"; } | sort -k1,1 -k2,2n -u
} >"$work/sim2.candidates.vcf"
simulate sim2 6 example2 -r 0 -v "$work/sim2.candidates.vcf"

{
  grep '^#' sim.mutations.vcf
  for truth in sim.mutations.vcf sim2.mutations.vcf; do grep -v '^#' "$truth" | awk 'NR % 2 == 1'; done |
    sort -k1,1 -k2,2n -u
} | bgzip -c >known.vcf.gz
tabix -f -p vcf known.vcf.gz

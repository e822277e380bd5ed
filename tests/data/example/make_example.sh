#!/usr/bin/env bash
# Regenerates the bundled example: a random 100 kb reference (chr1 60 kb,
# chr2 40 kb), 15,000 read pairs (2x101, insert 350, about 30x) simulated by
# dwgsim with SNPs and short indels (their truth in sim.mutations.vcf) and
# Illumina-like base qualities, aligned by bwa mem and sorted by samtools.
#   bash tests/data/example/make_example.sh
set -euo pipefail
cd "$(dirname "$0")"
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
dwgsim -z 5 -N 15000 -1 101 -2 101 -d 350 -s 40 -e 0.001 -E 0.002 -r 0.001 -R 0.15 -y 0.01 ref.fa "$work/sim" >/dev/null
cp "$work/sim.mutations.vcf" sim.mutations.vcf
bwa mem -t 1 -R '@RG\tID:rg1\tSM:example\tPL:ILLUMINA\tLB:lib1' "$work/ref.fa" "$work/sim.bwa.read1.fastq.gz" \
  "$work/sim.bwa.read2.fastq.gz" 2>/dev/null | samtools sort -o sim.bam -
samtools index sim.bam

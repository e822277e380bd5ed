#!/usr/bin/env bash
# The dense-variant fixture of the assembly callers' seam and shard-invariance
# cases: two random contigs (chrA 11 kb, chrB 9 kb), dwgsim pairs of 2x150 at
# about 30x with a variant every 100 bases (30 % indels), bwa mem, samtools
# sort; truth.vcf the simulated variants left-aligned; dbsnp.vcf.gz holds
# every other of them with an ID, and at the positions between a decoy
# allele that no read carries.
#   bash make_seams.sh OUT_DIR
set -euo pipefail
out=${1:-.}
cd "$out"
python3 - <<'PY'
import random
rng = random.Random(41)
with open('ref.fa', 'w') as f:
    for name, length in (('chrA', 11000), ('chrB', 9000)):
        seq = ''.join(rng.choice('ACGT') for _ in range(length))
        f.write('>%s\n' % name)
        for i in range(0, length, 60):
            f.write(seq[i:i + 60] + '\n')
PY
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
dwgsim -z 5 -N 2000 -1 150 -2 150 -d 350 -s 50 -e 0.003 -E 0.003 -r 0.01 -R 0.3 -X 0.3 -y 0 ref.fa sim >/dev/null 2>&1
bwa mem -R '@RG\tID:rg1\tSM:seams\tPL:ILLUMINA\tLB:lib1' ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null |
  samtools sort --no-PG -o seams.bam -
samtools index seams.bam
bcftools norm --no-version -m -any -f ref.fa sim.mutations.vcf 2>/dev/null | cut -f1-8 >truth.vcf
python3 - <<'PY'
lines = [l for l in open('truth.vcf') if not l.startswith('#')]
head = [l for l in open('truth.vcf') if l.startswith('#')]
out = []
for i, l in enumerate(lines):
    f = l.rstrip('\n').split('\t')
    if i % 2 == 0:
        f[2] = 'rs%d' % (1000 + i)
    else:
        # A known site at the variant's position whose allele no read has.
        ref = f[3][0]
        alt = [b for b in 'ACGT' if b != ref and not f[4].startswith(b)][0]
        f[2], f[3], f[4] = 'rs%d' % (1000 + i), ref, alt
    f[7] = '.'
    out.append('\t'.join(f) + '\n')
open('dbsnp.vcf', 'w').write(''.join(head) + ''.join(out))
PY
bgzip -f dbsnp.vcf
tabix -f -p vcf dbsnp.vcf.gz
rm -f sim.bwa.read*.fastq.gz sim.bfast.fastq.gz sim.mutations.* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa

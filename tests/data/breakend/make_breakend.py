#!/usr/bin/env python3
"""The breakend fixture: four random contigs of 800 bases and the reads of a
sample that carries, on one haplotype, a reciprocal translocation of each
orientation, both cut at base 400 of their contigs:
  straight  chrA[:400] + chrB[400:]  and  chrB[:400] + chrA[400:]
  inverted  chrC[:400] + rc(chrD[:400])  and  rc(chrC[400:]) + chrD[400:]
(head to head and tail to tail). The other haplotype is the reference.
Reads: 2x100 pairs of 300-base fragments starting every 12 bases along each
haplotype sequence, strands alternating, all bases of quality 35 and without
errors. They are aligned with bwa mem and sorted and indexed with samtools
(Debian's bwa and samtools):
    python3 make_breakend.py OUT_DIR
"""
import os
import random
import subprocess
import sys

out = sys.argv[1]
rng = random.Random(164)
comp = str.maketrans('ACGT', 'TGCA')


def rc(s):
    return s.translate(comp)[::-1]


names = ['chrA', 'chrB', 'chrC', 'chrD']
cut = 400
while True:
    ref = {n: ''.join(rng.choice('ACGT') for _ in range(800)) for n in names}
    A, B, C, D = (ref[n] for n in names)
    haplotype = [A[:cut] + B[cut:], B[:cut] + A[cut:], C[:cut] + rc(D[:cut]), rc(C[cut:]) + D[cut:]]
    # Seen from either contig, the first base across a junction differs from
    # the reference base it would otherwise extend, so that every clip starts
    # exactly at its junction.
    c = cut
    joins = [(A[c], B[c]), (A[c - 1], B[c - 1]), (C[c], rc(D[c - 1])), (D[c], rc(C[c - 1])),
             (C[c - 1], rc(D[c])), (D[c - 1], rc(C[c]))]
    if all(x != y for x, y in joins):
        break

with open(os.path.join(out, 'ref.fa'), 'w') as f:
    for n in names:
        f.write('>%s\n' % n)
        for i in range(0, len(ref[n]), 60):
            f.write(ref[n][i:i + 60] + '\n')

fq = [open(os.path.join(out, 'reads%d.fq' % k), 'w') for k in (1, 2)]
count = 0
for h, seqs in (('ref', [ref[n] for n in names]), ('alt', haplotype)):
    for s, seq in enumerate(seqs):
        for k, start in enumerate(range(0, len(seq) - 300 + 1, 12)):
            frag = seq[start:start + 300]
            r1, r2 = frag[:100], rc(frag[-100:])
            if k % 2:
                r1, r2 = r2, r1
            name = '%s%d_%d' % (h, s, start)
            for f, r in zip(fq, (r1, r2)):
                f.write('@%s\n%s\n+\n%s\n' % (name, r, 'D' * len(r)))
            count += 1
for f in fq:
    f.close()

ref_fa = os.path.join(out, 'ref.fa')
subprocess.run(['samtools', 'faidx', ref_fa], check=True)
subprocess.run(['bwa', 'index', ref_fa], check=True, stderr=subprocess.DEVNULL)
sam = subprocess.run(['bwa', 'mem', '-R', r'@RG\tID:bnd\tSM:bnd\tPL:ILLUMINA\tLB:lib', ref_fa,
                      os.path.join(out, 'reads1.fq'), os.path.join(out, 'reads2.fq')],
                     check=True, capture_output=True).stdout
bam = os.path.join(out, 'translocations.bam')
# No @PG lines: the fixture stays the same whatever versions made it.
subprocess.run(['samtools', 'sort', '--no-PG', '-o', bam, '-'], input=sam, check=True)
subprocess.run(['samtools', 'index', bam], check=True)
for ext in ('amb', 'ann', 'bwt', 'pac', 'sa'):
    os.remove(ref_fa + '.' + ext)
for k in (1, 2):
    os.remove(os.path.join(out, 'reads%d.fq' % k))
print('%d pairs' % count)

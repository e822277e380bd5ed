#!/usr/bin/env python3
"""The breakend fixtures: four random contigs of 800 bases and the reads of a
sample that carries, on one haplotype, a reciprocal translocation of each
orientation, both cut at base 400 of their contigs:
  straight  chrA[:400] + chrB[400:]  and  chrB[:400] + chrA[400:]
  inverted  chrC[:400] + rc(chrD[:400])  and  rc(chrC[400:]) + chrD[400:]
(head to head and tail to tail). The other haplotype is the reference.
Reads: 2x100 pairs of 300-base fragments starting every 12 bases along each
haplotype sequence, strands alternating, all bases of quality 35 and without
errors. They are aligned with bwa mem and sorted and indexed with samtools
(Debian's bwa and samtools).

Two sets, each with its own contigs:
  ref.fa, translocations.bam   no junction shares a base with the reference
                               beside it, so every soft clip starts exactly
                               at its cut;
  shared.fa, shared.bam        the same, except that the inverted pair's
                               first junction repeats the base after the cut
                               of chrC, so the aligner keeps that base on both
                               sides: chrC's clips of both sides start after
                               base 401 and chrD's after base 400.
    python3 make_breakend.py OUT_DIR
"""
import os
import random
import subprocess
import sys

out = sys.argv[1]
comp = str.maketrans('ACGT', 'TGCA')
names = ['chrA', 'chrB', 'chrC', 'chrD']
c = 400


def rc(s):
    return s.translate(comp)[::-1]


def no_shared_base(A, B, C, D):
    # Seen from either contig, the first base across a junction differs from
    # the reference base it would otherwise extend.
    joins = [(A[c], B[c]), (A[c - 1], B[c - 1]), (C[c], rc(D[c - 1])), (D[c], rc(C[c - 1])), (C[c - 1], rc(D[c])),
             (D[c - 1], rc(C[c]))]
    return all(x != y for x, y in joins)


def one_shared_base(A, B, C, D):
    # chrC[400] is also the first base of rc(chrD[:400]), and no second base
    # repeats; the tail-to-tail junction shares none. Seen from chrD the same
    # base is the last of its kept part on both sides.
    straight = A[c] != B[c] and A[c - 1] != B[c - 1]
    return straight and C[c] == rc(D[c - 1]) and C[c + 1] != rc(D[c - 2]) and C[c - 1] != rc(D[c])


def build(fasta, bam, seed, accept):
    rng = random.Random(seed)
    while True:
        ref = {n: ''.join(rng.choice('ACGT') for _ in range(800)) for n in names}
        A, B, C, D = (ref[n] for n in names)
        if accept(A, B, C, D):
            break
    haplotype = [A[:c] + B[c:], B[:c] + A[c:], C[:c] + rc(D[:c]), rc(C[c:]) + D[c:]]

    ref_fa = os.path.join(out, fasta)
    with open(ref_fa, 'w') as f:
        for n in names:
            f.write('>%s\n' % n)
            for i in range(0, len(ref[n]), 60):
                f.write(ref[n][i:i + 60] + '\n')

    fq = [os.path.join(out, 'reads%d.fq' % k) for k in (1, 2)]
    files = [open(p, 'w') for p in fq]
    for h, seqs in (('ref', [ref[n] for n in names]), ('alt', haplotype)):
        for s, seq in enumerate(seqs):
            for k, start in enumerate(range(0, len(seq) - 300 + 1, 12)):
                frag = seq[start:start + 300]
                r1, r2 = frag[:100], rc(frag[-100:])
                if k % 2:
                    r1, r2 = r2, r1
                name = '%s%d_%d' % (h, s, start)
                for f, r in zip(files, (r1, r2)):
                    f.write('@%s\n%s\n+\n%s\n' % (name, r, 'D' * len(r)))
    for f in files:
        f.close()

    subprocess.run(['samtools', 'faidx', ref_fa], check=True)
    subprocess.run(['bwa', 'index', ref_fa], check=True, stderr=subprocess.DEVNULL)
    sam = subprocess.run(['bwa', 'mem', '-R', r'@RG\tID:bnd\tSM:bnd\tPL:ILLUMINA\tLB:lib', ref_fa] + fq, check=True,
                         capture_output=True).stdout
    path = os.path.join(out, bam)
    # No @PG lines: the fixture stays the same whatever versions made it.
    subprocess.run(['samtools', 'sort', '--no-PG', '-o', path, '-'], input=sam, check=True)
    subprocess.run(['samtools', 'index', path], check=True)
    for ext in ('amb', 'ann', 'bwt', 'pac', 'sa'):
        os.remove(ref_fa + '.' + ext)
    for p in fq:
        os.remove(p)


build('ref.fa', 'translocations.bam', 164, no_shared_base)
build('shared.fa', 'shared.bam', 165, one_shared_base)

#!/usr/bin/env python3
"""The tandem-repeat fixture of the assembly callers: contig chrS holds a
pure CA repeat (600-1000) and a pure AGC repeat (1600-2002) between random
stretches, both longer than the 150-base reads; contig chrR is 240 bases of
CA repeat alone. Reads are placed by hand with mapping quality 60: half of
them carry a substitution in the middle of the run, the other half one
repeat unit more there, and one in five of those a unit less 20 bases on.
    python3 make_repeats.py OUT_DIR; then samtools sort and index the SAM.
"""
import random
import sys

out = sys.argv[1]
rng = random.Random(17)


def rnd(n):
    return ''.join(rng.choice('ACGT') for _ in range(n))


flank = [rnd(600) for _ in range(3)]
chrS = flank[0] + 'CA' * 200 + flank[1] + 'AGC' * 134 + flank[2]
chrR = 'CA' * 120
with open(out + '/repeats.fa', 'w') as f:
    for name, seq in (('chrS', chrS), ('chrR', chrR)):
        f.write('>%s\n' % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + '\n')

lines = ['@HD\tVN:1.6\tSO:unsorted', '@SQ\tSN:chrS\tLN:%d' % len(chrS), '@SQ\tSN:chrR\tLN:%d' % len(chrR),
         '@RG\tID:rg1\tSM:repeats\tPL:ILLUMINA\tLB:lib1']
n = 0
for name, ref, s, e, p, R, count in (('chrS', chrS, 600, 1000, 2, 150, 100), ('chrS', chrS, 1600, 2002, 3, 150, 100),
                                     ('chrR', chrR, 0, 240, 2, 100, 60)):
    mid = (s + e) // 2 - ((s + e) // 2 - s) % p
    for i in range(count):
        start = rng.randrange(max(0, s - 100), min(len(ref) - R, e - 50) + 1)
        seq = list(ref[start:start + R])
        cigar = '%dM' % R
        if i % 2 == 0 and start <= mid + 1 < start + R:
            seq[mid + 1 - start] = 'T'
        seq = ''.join(seq)
        if i % 2 == 1 and start + 10 < mid < start + R - 10:
            off = mid - start
            seq = seq[:off] + ref[mid:mid + p] + seq[off:R - p]
            cigar = '%dM%dI%dM' % (off, p, R - off - p)
        elif i % 10 == 3 and start + 10 < mid + 20 < start + R - 10 and start + R + p <= len(ref):
            off = mid + 20 - start
            seq = seq[:off] + ref[mid + 20 + p:start + R + p]
            cigar = '%dM%dD%dM' % (off, p, R - off)
        flag = 16 if i % 3 == 0 else 0
        lines.append('r%d\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg1' %
                     (n, flag, name, start + 1, cigar, seq, 'I' * len(seq)))
        n += 1
with open(out + '/repeats.sam', 'w') as f:
    f.write('\n'.join(lines) + '\n')

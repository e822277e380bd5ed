#!/usr/bin/env python3
"""Writes breakends.vcf: single breakends over tests/data/sim/ref.fa whose
haplotypes pair as reverse complements, in pairs, in triples (two
candidate mates of equal or different overlap) and alone, with inserted
bases and cigars, enough of them that the pair search runs on the pool."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
from fasta import read_fasta  # noqa: E402

COMP = str.maketrans('ACGT', 'TGCA')

def rc(s):
    return s.translate(COMP)[::-1]

def main(ref_path, out_path):
    rng = random.Random(136)
    ref = read_fasta(ref_path)
    contigs = [('chr1', 220000), ('chr2', 150000), ('chr3', 60000)]
    used = set()
    records = []

    def place():
        while True:
            c, n = rng.choice(contigs)
            p = rng.randrange(100, n - 100)
            if all((c, q) not in used for q in range(p - 3, p + 4)):
                used.add((c, p))
                return c, p

    def breakend(hap, dir_, ins):
        c, p = place()
        base = ref[c][p - 1]
        allele = '.' + ins + base if dir_ == 0 else base + ins + '.'
        # hap = ins + S for dir 0, rc(S) + ins for dir 1
        s = hap[len(ins):] if dir_ == 0 else rc(hap[:len(hap) - len(ins)])
        m = len(s)
        cigar = '%dS%dM' % (len(ins) + 1, m) if dir_ == 0 else '%dM%dS' % (m, len(ins) + 1)
        ad = rng.choice(['0,5', '1,8', '0,3', '2,1'])
        records.append((c, p, base, allele, 'BNDHAP=%s|%s;DP=12;MQ=60' % (s, cigar), ad))

    for k in range(70):
        ins = ''.join(rng.choice('ACGT') for _ in range(rng.choice([0, 0, 2, 5])))
        core = ''.join(rng.choice('ACGT') for _ in range(rng.randrange(26, 45)))
        h1 = ins + core
        breakend(h1, 0, ins)
        breakend(rc(h1), 1, '')
        if k % 5 == 0:
            # a second candidate, shorter or as long
            cut = rng.choice([0, 3])
            breakend(rc(h1[:len(h1) - cut]), 1, '')
        if k % 7 == 0:
            breakend(''.join(rng.choice('ACGT') for _ in range(30)), rng.randrange(2), '')
    records.sort(key=lambda r: ([c for c, _ in contigs].index(r[0]), r[1]))
    with open(out_path, 'w') as out:
        out.write('##fileformat=VCFv4.2\n')
        for c, n in contigs:
            out.write('##contig=<ID=%s,length=%d>\n' % (c, n))
        out.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned part of the breakend haplotype">\n')
        out.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        out.write('##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">\n')
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
        out.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n')
        for c, p, base, allele, info, ad in records:
            out.write('%s\t%d\t.\t%s\t%s\t50\tPASS\t%s\tGT:AD\t0/1:%s\n' % (c, p, base, allele, info, ad))

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])

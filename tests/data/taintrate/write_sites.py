#!/usr/bin/env python3
"""Writes contamination sites over a reference into OUT: pop.vcf (INFO
"CEU={MAJOR=F,MINOR=MAF}"), geno.vcf (genotype "1/1" for the minor allele)
and sites.bed. Every STEP-th base from OFFSET of each stretch (default: every
contig whole) is a site whose minor allele is the reference base, the major
allele and the minor frequency (0.05 to 0.5) drawn at random.

    write_sites.py REF OUT --step N [--offset K] [--stretch CONTIG:BEGIN-END ...] [--seed S]
"""
import argparse
import random

import pysam


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("out")
    ap.add_argument("--step", type=int, required=True)
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--stretch", action="append", default=[], help="0-based begin, exclusive end")
    ap.add_argument("--seed", type=int, default=120)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    fa = pysam.FastaFile(a.ref)
    stretches = []
    for s in a.stretch:
        name, span = s.split(":")
        begin, end = span.split("-")
        stretches.append((name, int(begin), int(end)))
    if not stretches:
        stretches = [(name, 0, fa.get_reference_length(name)) for name in fa.references]
    head = "##fileformat=VCFv4.2\n" + "".join(
        "##contig=<ID=%s,length=%d>\n" % (name, fa.get_reference_length(name)) for name in fa.references)
    with open(a.out + "/pop.vcf", "w") as pop, open(a.out + "/geno.vcf", "w") as geno, \
            open(a.out + "/sites.bed", "w") as bed:
        pop.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        geno.write(head + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n")
        for name, begin, end in stretches:
            seq = fa.fetch(name, begin, end).upper()
            for pos in range(begin + a.offset, end, a.step):
                minor = seq[pos - begin]
                if minor not in "ACGT":
                    continue
                major = rnd.choice([b for b in "ACGT" if b != minor])
                maf = round(rnd.uniform(0.05, 0.5), 3)
                pop.write("%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s=%g,%s=%g}\n" % (name, pos + 1, major, minor, major,
                                                                            1 - maf, minor, maf))
                geno.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t1/1\n" % (name, pos + 1, major, minor))
                bed.write("%s\t%d\t%d\n" % (name, pos, pos + 1))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the Mixfilter shard-invariance fixture beside this script.

calls.vcf.gz: SNPs, MNPs, insertions, deletions (some reaching over the
next positions) and multi-allelic records on chr1:101-5900 and
chr3:101-3900 of tests/data/sim/ref.fa, a few with input filters and one
without any variant allele. snp.recal.vcf.gz / indel.recal.vcf.gz: one
record per SNP-class / INDEL-class call as the trainer writes them, a few
with an END that does not match. snp.tranches / indel.tranches: the
tranches files. Every REF is the reference's base(s) at POS (`bcftools
norm --check-ref e -f tests/data/sim/ref.fa` passes); the draws of the
other fields are those of the fixture's first version, whose REF bases were
drawn at random. Needs bgzip and tabix.
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from fasta import read_fasta  # noqa: E402

rng = random.Random(20261214)
BASES = "ACGT"

HEADER = (
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n##contig=<ID=chr3,length=60000>\n"
    '##FILTER=<ID=LowQual,Description="Low quality">\n'
    '##FILTER=<ID=q10,Description="Quality below 10">\n'
    '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
    '##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">\n'
    '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
)
RECAL_HEADER = (
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n##contig=<ID=chr3,length=60000>\n"
    '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">\n'
    '##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description="Used as a negative training site">\n'
    '##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description="Used as a positive training site">\n'
    '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds of being a true variant">\n'
    '##INFO=<ID=culprit,Number=1,Type=String,Description="The annotation which was the worst performing">\n'
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
)


REF = {name: seq.upper() for name, seq in read_fasta(os.path.join(HERE, "..", "sim", "ref.fa")).items()}


def other(base, drawn):
    """A base other than `base`, from three choices as in the first version
    (other than the base it drew where the reference has N)."""
    return rng.choice([b for b in BASES if b != (base if base in BASES else drawn)])


def record(contig, pos):
    def reference(length):
        return REF[contig][pos - 1:pos - 1 + length]

    kind = rng.random()
    drawn = rng.choice(BASES)  # the REF of the first version, drawn so that the later draws stay the same
    ref = reference(1)
    if kind < 0.45:
        alt = other(ref, drawn)
    elif kind < 0.55:
        drawn = "".join(rng.choice(BASES) for _ in range(3))
        ref = reference(3)
        alt = "".join(other(b, d) for b, d in zip(ref, drawn))
    elif kind < 0.70:
        alt = ref + "".join(rng.choice(BASES) for _ in range(rng.randint(1, 4)))
    elif kind < 0.90:
        ref = reference(1 + len("".join(rng.choice(BASES) for _ in range(rng.randint(1, 40)))))
        alt = ref[0]
    else:
        alt = other(ref, drawn) + "," + ref + "T"
    return ref, alt


def main():
    calls = [HEADER + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"]
    recal = {1: [RECAL_HEADER], 2: [RECAL_HEADER]}
    for contig, last in (("chr1", 5900), ("chr3", 3900)):
        pos = 101
        while pos < last:
            ref, alt = record(contig, pos)
            filt = rng.choice(["PASS"] * 6 + ["."] * 2 + ["LowQual", "q10"])
            if rng.random() < 0.02:
                alt = ref  # no variant allele
            info = "DP=%d;AC=1" % rng.randint(5, 60)
            calls.append("%s\t%d\t.\t%s\t%s\t%d\t%s\t%s\tGT\t0/1\n" % (contig, pos, ref, alt, rng.randint(3, 90),
                                                                      filt, info))
            if alt != ref:
                cls = 2 if any(len(a) != len(ref) for a in alt.split(",")) else 1
                end = pos + len(ref) - 1 + (1 if rng.random() < 0.05 else 0)
                flag = rng.choice(["", "", ";POSITIVE_TRAIN_SITE", ";NEGATIVE_TRAIN_SITE"])
                recal[cls].append("%s\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d%s;VQSLOD=%.4f;culprit=%s\n" % (
                    contig, pos, end, flag, rng.uniform(-8, 6), rng.choice(["QD", "MQ", "FS"])))
            pos += rng.randint(1, 30)
    outputs = {"calls.vcf": calls, "snp.recal.vcf": recal[1], "indel.recal.vcf": recal[2]}
    for name, lines in outputs.items():
        path = os.path.join(HERE, name)
        with open(path, "w") as f:
            f.writelines(lines)
        subprocess.run(["bgzip", "-f", path], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
    head = ("# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n")
    for model, lods in (("SNP", (2.5, 0.5, -1.0, -4.0)), ("INDEL", (1.5, -0.5, -2.0, -5.0))):
        rows, prev = [], 0.0
        for target, lod in zip((90.0, 99.0, 99.9, 100.0), lods):
            rows.append("%.2f,0,100,0.0000,2.0000,%.4f,VQSRTranche%s%.2fto%.2f,%s,100,%d,%.4f\n" % (
                target, lod, model, prev, target, model, int(target), target / 100))
            prev = target
        with open(os.path.join(HERE, model.lower() + ".tranches"), "w") as f:
            f.write(head + "".join(rows))


if __name__ == "__main__":
    main()

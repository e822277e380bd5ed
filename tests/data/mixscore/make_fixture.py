#!/usr/bin/env python3
"""Writes the Mixscore fixture beside this script (against tests/data/sim/ref.fa).

calls.vcf.gz: about 2000 calls on chr1:1-40000, chr2:1-20000 (SNPs only) and
chr3:1-20000; seven in ten drawn as good calls (high QD, MQ near 60, DP near
35, FS often exactly 0), the rest as bad ones. INFO keys: QD, MQ, DP, FS,
CONST (1 everywhere) and NOTRAIN (only at sites outside the truth set). A
deletion with a 3-base REF at chr1:100, one call without INFO, three calls
with MQ 70, a few without QD. Every REF is the reference's base(s) at POS
(`bcftools norm --check-ref e -f tests/data/sim/ref.fa` passes); the draws
of the other fields are those of the fixture's first version, whose REF
bases were drawn at random, so the annotations stay as they were.
truth.vcf.gz: about two thirds of the good calls, a few bad ones, and half of
the aggregate calls. aggregate.vcf.gz: 80 calls on chr1 at positions of their
own. Needs bgzip and tabix.
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from fasta import read_fasta  # noqa: E402

rng = random.Random(81)
BASES = "ACGT"


REF = {name: seq.upper() for name, seq in read_fasta(os.path.join(HERE, "..", "sim", "ref.fa")).items()}


def reference(contig, pos, length=1):
    return REF[contig][pos - 1:pos - 1 + length]
HEADER = (
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n##contig=<ID=chr3,length=60000>\n"
    + "".join('##INFO=<ID=%s,Number=1,Type=Float,Description="%s">\n' % (k, k)
              for k in ("QD", "MQ", "DP", "FS", "CONST", "NOTRAIN"))
    + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
)


def annotations(good):
    if good:
        qd, mq, dp = rng.gauss(20, 4), min(60.0, rng.gauss(59, 1.5)), rng.gauss(35, 6)
        fs = 0.0 if rng.random() < 0.3 else abs(rng.gauss(0, 3))
    else:
        qd, mq, dp, fs = rng.gauss(6, 3), rng.gauss(42, 8), rng.gauss(15, 7), abs(rng.gauss(20, 10))
    items = []
    if rng.random() > 0.05:
        items.append("QD=%.2f" % qd)
    items += ["MQ=%.2f" % mq, "DP=%d" % max(1, int(dp)), "FS=%.3f" % fs, "CONST=1"]
    return items


def alleles(contig, pos, indels):
    drawn = rng.choice(BASES)  # the REF of the first version, drawn so that the later draws stay the same
    ref = reference(contig, pos)
    if indels and rng.random() < 0.12:
        extra = "".join(rng.choice(BASES) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.5:
            return reference(contig, pos, 1 + len(extra)), ref
        return ref, ref + extra
    # Three choices, as in the first version, also where the reference has N.
    return ref, rng.choice([b for b in BASES if b != (ref if ref in BASES else drawn)])


calls, truth, aggregate = [], [], []
for contig, end, indels in (("chr1", 40000, True), ("chr2", 20000, False), ("chr3", 20000, True)):
    pos = 100 if contig == "chr1" else rng.randint(20, 60)
    first = True
    while pos < end:
        good = rng.random() < 0.7
        ref, alt = alleles(contig, pos, indels)
        if first and contig == "chr1":
            ref = reference(contig, pos, 3)
            alt = ref[0]
        first = False
        info = annotations(good)
        in_truth = (good and rng.random() < 0.65) or (not good and rng.random() < 0.04)
        if not in_truth:
            info.append("NOTRAIN=%.2f" % rng.gauss(3, 1))
        calls.append([contig, pos, ref, alt, info])
        if in_truth:
            truth.append((contig, pos, ref, alt))
        pos += rng.randint(20, 60)

# Fixed cases: MQ 70 at three calls, one call without INFO.
for k in (10, 500, 900):
    calls[k][4] = [i if not i.startswith("MQ=") else "MQ=70.00" for i in calls[k][4]]
calls[300][4] = []

taken = {(c[0], c[1]) for c in calls}
for k in range(80):
    pos = 1000 + k * 400 + 7
    while ("chr1", pos) in taken:
        pos += 1
    ref, alt = alleles("chr1", pos, False)
    aggregate.append(["chr1", pos, ref, alt, annotations(True)])
    if k % 2 == 0:
        truth.append(("chr1", pos, ref, alt))


def write(name, records):
    path = os.path.join(HERE, name)
    with open(path, "w") as out:
        out.write(HEADER)
        for r in sorted(records, key=lambda r: (r[0], r[1])):
            if len(r) == 5:
                info = ";".join(r[4]) or "."
                out.write("%s\t%d\t.\t%s\t%s\t%.1f\tPASS\t%s\n" % (r[0], r[1], r[2], r[3], rng.uniform(20, 900), info))
            else:
                out.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % r)
    subprocess.check_call(["bgzip", "-f", path])
    subprocess.check_call(["tabix", "-f", "-p", "vcf", path + ".gz"])


write("calls.vcf", calls)
write("truth.vcf", truth)
write("aggregate.vcf", aggregate)

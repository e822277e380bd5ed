#!/usr/bin/env python3
"""Writes a small contamination fixture into OUT: a random reference, a
population VCF whose INFO gives two alleles per site ("CEU={A=0.1,G=0.9}"),
a genotype VCF in which the sample is homozygous for each site's minor
allele, and single-end reads of that sample with a share of reads from a
contaminant whose genotypes are drawn from the population frequencies.

The reads belong to two samples of the same individual: S1 (read groups
rg1 and rg2) and S2 (rg3, a smaller share). Base qualities vary from 2 to
40 and errors follow them; a tenth of the reads have mapping quality 10.

Also written: geno_het.vcf.gz, the same sites as "0/1" (no homozygous
site), geno_major.vcf.gz, the sample homozygous for the major alleles
instead, and sites.bed, the population sites.

    taintrate_fixture.py OUT --seed N --contamination X [--depth D] [--sites N]
"""
import argparse
import os
import random
import subprocess

BASES = "ACGT"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--contamination", type=float, default=0.05)
    ap.add_argument("--depth", type=int, default=20)
    ap.add_argument("--sites", type=int, default=300)
    ap.add_argument("--s2_share", type=float, default=0.2)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    path = lambda name: os.path.join(a.out, name)

    contigs = [("chr1", 24000), ("chr2", 16000)]
    ref = {name: [rnd.choice(BASES) for _ in range(length)] for name, length in contigs}
    sites = []  # (contig, pos, minor, major, maf, first allele listed)
    per = a.sites // len(contigs)
    for name, length in contigs:
        step = (length - 400) // per
        for k in range(per):
            pos = 200 + k * step + rnd.randrange(0, step // 2)
            minor, major = rnd.sample(BASES, 2)
            maf = round(rnd.uniform(0.05, 0.5), 3)
            ref[name][pos] = major
            sites.append((name, pos, minor, major, maf, rnd.random() < 0.5))
    # the sample's own genome: the minor allele at every site
    own = {name: list(seq) for name, seq in ref.items()}
    for name, pos, minor, major, maf, _ in sites:
        own[name][pos] = minor
    # the contaminant's two haplotypes: alleles drawn from the frequencies
    other = [{name: list(seq) for name, seq in ref.items()} for _ in range(2)]
    for name, pos, minor, major, maf, _ in sites:
        for h in other:
            h[name][pos] = minor if rnd.random() < maf else major

    with open(path("ref.fa"), "w") as f:
        for name, _ in contigs:
            f.write(">%s\n" % name)
            s = "".join(ref[name])
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")

    header = "##fileformat=VCFv4.2\n" + "".join(
        "##contig=<ID=%s,length=%d>\n" % c for c in contigs)
    with open(path("pop.vcf"), "w") as f:
        f.write(header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, pos, minor, major, maf, minorFirst in sites:
            entries = [(minor, maf), (major, round(1 - maf, 3))]
            if not minorFirst:
                entries.reverse()
            info = "AF=0.2;CEU={%s=%g,%s=%g};YRI=0.3" % (entries[0][0], entries[0][1], entries[1][0], entries[1][1])
            f.write("%s\t%d\t.\t%s\t%s\t.\t.\t%s\n" % (name, pos + 1, major, minor, info))
    for out, gt, swap in (("geno.vcf", "1/1", False), ("geno_het.vcf", "0/1", False), ("geno_major.vcf", "1/1", True)):
        with open(path(out), "w") as f:
            f.write(header + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n")
            for name, pos, minor, major, maf, _ in sites:
                alleles = (minor, major) if swap else (major, minor)
                f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT:DP\t%s:20\n" % ((name, pos + 1) + alleles + (gt,)))
    with open(path("sites.bed"), "w") as f:
        for name, pos, *_ in sites:
            f.write("%s\t%d\t%d\n" % (name, pos, pos + 1))

    read_len = 60
    lines = ["@HD\tVN:1.6\tSO:unsorted"]
    lines += ["@SQ\tSN:%s\tLN:%d" % c for c in contigs]
    lines += ["@RG\tID:rg1\tSM:S1", "@RG\tID:rg2\tSM:S1", "@RG\tID:rg3\tSM:S2"]
    n = 0
    for name, length in contigs:
        for _ in range(length * a.depth // read_len):
            start = rnd.randrange(0, length - read_len)
            src = own if rnd.random() >= a.contamination else other[rnd.randrange(2)]
            seq, qual = [], []
            for p in range(start, start + read_len):
                q = rnd.choice((2, 8, 14, 19, 20, 25, 30, 30, 35, 37, 40, 40))
                b = src[name][p]
                if rnd.random() < 10 ** (-q / 10):
                    b = rnd.choice([c for c in BASES if c != b])
                seq.append(b)
                qual.append(chr(q + 33))
            rg = "rg3" if rnd.random() < a.s2_share else rnd.choice(("rg1", "rg2"))
            mapq = 10 if rnd.random() < 0.1 else 60
            flag = 16 if rnd.random() < 0.5 else 0
            n += 1
            lines.append("r%d\t%d\t%s\t%d\t%d\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:%s" % (
                n, flag, name, start + 1, mapq, read_len, "".join(seq), "".join(qual), rg))
    with open(path("reads.sam"), "w") as f:
        f.write("\n".join(lines) + "\n")

    def sh(*args):
        subprocess.run(args, check=True)

    sh("samtools", "faidx", path("ref.fa"))
    sh("samtools", "sort", "-o", path("reads.bam"), path("reads.sam"))
    sh("samtools", "index", path("reads.bam"))
    os.remove(path("reads.sam"))
    for v in ("pop.vcf", "geno.vcf", "geno_het.vcf", "geno_major.vcf"):
        sh("bgzip", "-f", path(v))
        sh("tabix", "-f", "-p", "vcf", path(v + ".gz"))


if __name__ == "__main__":
    main()

#!/bin/bash
# Regenerates the site files of this folder (see README.md) from
# tests/data/sim/ref.fa: every 37th base of the stretches the shard-invariance
# cases traverse becomes a population site whose minor allele is the
# reference base, and the genotype VCF makes the sample homozygous for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ref=$here/../sim/ref.fa
cd "$here"
python3 - "$ref" <<'PY'
import random, sys

import pysam
rnd = random.Random(120)
fa = pysam.FastaFile(sys.argv[1])
seqs = {k: fa.fetch(k) for k in fa.references}
stretches = [("chr1", 0, 15000), ("chr1", 216000, 220000), ("chr2", 0, 2500), ("chr2", 147500, 150000),
             ("chr3", 0, 12000), ("chr3", 29000, 31500), ("chr3", 57000, 60000)]
head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % (k, len(v)) for k, v in seqs.items())
pop = open("pop.vcf", "w")
geno = open("geno.vcf", "w")
pop.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
geno.write(head + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsampleA\n")
for name, begin, end in stretches:
    for pos in range(begin + 5, end, 37):
        minor = seqs[name][pos]
        if minor not in "ACGT":
            continue
        major = rnd.choice([b for b in "ACGT" if b != minor])
        maf = round(rnd.uniform(0.05, 0.5), 3)
        pop.write("%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s=%g,%s=%g}\n" % (name, pos + 1, major, minor, major, 1 - maf,
                                                                    minor, maf))
        geno.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t1/1\n" % (name, pos + 1, major, minor))
PY
for v in pop.vcf geno.vcf; do
  bgzip -f "$v"
  tabix -f -p vcf "$v.gz"
done

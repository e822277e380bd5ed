#!/usr/bin/env python3
"""Builds the simulated pairs of the indel realignment tests and bench.

    indelshift_sim.py OUTDIR [COVERAGE] [SCALE]

A random reference (chr1 of 60 kb and chr2 of 20 kb, times SCALE) gets
4-base deletions in CA repeats and 2-base insertions in GT repeats; some of
them straddle multiples of 10 kb (shard edges of small shards). dwgsim
simulates haploid pairs with SNPs from the edited copy, and bwa mem aligns
them to the original reference (gaps and clips made dear, so that many
reads ending near an indel align without a gap). Writes into OUTDIR:
  ref.fa (+ .fai and the bwa index), in.bam (+ .bai),
  known.vcf.gz (+ .tbi): the planted indels, left-aligned,
  truth.vcf: the planted indels and dwgsim's SNPs in reference coordinates,
  sites.txt: "contig position" (1-based) of each planted indel.
"""
import os
import random
import subprocess
import sys

out = sys.argv[1]
coverage = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
scale = int(sys.argv[3]) if len(sys.argv) > 3 else 1
rng = random.Random(20261214)
os.makedirs(out, exist_ok=True)

DEL_UNIT, DEL_COPIES, DEL_LEN = "CA", 8, 4
INS_UNIT, INS_COPIES, INS_SEQ = "GT", 6, "GT"


def run(argv, stdout=None):
    subprocess.run(argv, check=True, stdout=stdout, stderr=subprocess.DEVNULL)


def plan(length):
    """(start, kind) of the repeats, kind 'del' or 'ins', every ~3 kb."""
    sites = []
    pos = 2500
    kinds = ["del", "ins"]
    while pos + 100 < length:
        sites.append((pos, kinds[len(sites) % 2]))
        pos += 3000
    # Repeats that straddle shard edges of 10 kb.
    for edge in range(10000, length - 100, 10000):
        kind = kinds[(edge // 10000) % 2]
        sites = [s for s in sites if abs(s[0] - edge) > 200]
        sites.append((edge - (6 if kind == "del" else 4), kind))
    return sorted(sites)


contigs = [("chr1", 60000 * scale), ("chr2", 20000 * scale)]
ref, copy, known, truth, planted = {}, {}, [], [], []
# Original -> copy coordinate changes per contig: (copy position, shift).
shifts = {}
for name, length in contigs:
    seq = [rng.choice("ACGT") for _ in range(length)]
    sites = plan(length)
    for start, kind in sites:
        unit, copies = (DEL_UNIT, DEL_COPIES) if kind == "del" else (INS_UNIT, INS_COPIES)
        flank = "G" if kind == "del" else "C"
        seq[start - 1] = flank
        seq[start:start + 2 * copies] = list(unit * copies)
        seq[start + 2 * copies] = flank
    ref[name] = "".join(seq)
    parts, at, delta, marks = [], 0, 0, []
    for start, kind in sites:
        parts.append(ref[name][at:start])
        before = ref[name][start - 1]
        if kind == "del":
            at = start + DEL_LEN
            known.append((name, start, before + ref[name][start:start + DEL_LEN], before))
            delta -= DEL_LEN
        else:
            parts.append(INS_SEQ)
            at = start
            known.append((name, start, before, before + INS_SEQ))
            delta += len(INS_SEQ)
        planted.append((name, start))
        copyPos = sum(len(p) for p in parts)
        marks.append((copyPos, delta, kind))
    parts.append(ref[name][at:])
    copy[name] = "".join(parts)
    shifts[name] = marks


def write_fasta(path, seqs):
    with open(path, "w") as f:
        for name, _ in contigs:
            s = seqs[name]
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


write_fasta(out + "/ref.fa", ref)
write_fasta(out + "/copy.fa", copy)
run(["samtools", "faidx", out + "/ref.fa"])

header = "##fileformat=VCFv4.2\n"
for name, length in contigs:
    header += "##contig=<ID=%s,length=%d>\n" % (name, length)
header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
with open(out + "/known.vcf", "w") as f:
    f.write(header)
    for i, (name, start, r, a) in enumerate(known):
        f.write("%s\t%d\tplanted%d\t%s\t%s\t.\tPASS\t.\n" % (name, start, i, r, a))
run(["bgzip", "-f", out + "/known.vcf"])
run(["tabix", "-f", "-p", "vcf", out + "/known.vcf.gz"])
with open(out + "/sites.txt", "w") as f:
    for name, start in planted:
        f.write("%s %d\n" % (name, start))

total = sum(len(s) for s in copy.values())
pairs = int(total * coverage / 200)
run(["dwgsim", "-z", "11", "-N", str(pairs), "-1", "100", "-2", "100", "-d", "320", "-s", "30", "-e", "0.002",
     "-E", "0.002", "-r", "0.001", "-R", "0", "-y", "0", "-H", out + "/copy.fa", out + "/sim"])

# dwgsim's SNPs, moved from copy to reference coordinates (none falls inside
# an inserted stretch: those are skipped).
snps = []
with open(out + "/sim.mutations.vcf") as f:
    for line in f:
        if line.startswith("#"):
            continue
        c = line.rstrip("\n").split("\t")
        name, pos, r, a = c[0], int(c[1]), c[3], c[4]
        if len(r) != 1 or len(a) != 1:
            continue
        copy0 = pos - 1
        delta, skip = 0, False
        for copyPos, d, kind in shifts[name]:
            if copyPos <= copy0:
                delta = d
            if kind == "ins" and copyPos - len(INS_SEQ) <= copy0 < copyPos:
                skip = True
        orig = copy0 - delta + 1
        if skip or ref[name][orig - 1] != r:
            continue
        snps.append((name, orig, r, a))
with open(out + "/truth.vcf", "w") as f:
    f.write(header)
    rows = [(n, p, r, a) for n, p, r, a in known] + snps
    order = {name: i for i, (name, _) in enumerate(contigs)}
    for n, p, r, a in sorted(rows, key=lambda x: (order[x[0]], x[1])):
        f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (n, p, r, a))

run(["bwa", "index", out + "/ref.fa"])
with open(out + "/aln.sam", "w") as sam:
    # A dear gap and a dear clip: reads that end a few bases past an indel
    # align without a gap, their ends mismatched.
    run(["bwa", "mem", "-t", "2", "-O", "10", "-L", "30", "-R", "@RG\\tID:rg1\\tSM:s1\\tPL:ILLUMINA", out + "/ref.fa",
         out + "/sim.bwa.read1.fastq.gz", out + "/sim.bwa.read2.fastq.gz"], stdout=sam)
run(["samtools", "sort", "-o", out + "/in.bam", out + "/aln.sam"])
run(["samtools", "index", out + "/in.bam"])
for f in ["aln.sam", "copy.fa", "sim.bfast.fastq.gz", "sim.bwa.read1.fastq.gz", "sim.bwa.read2.fastq.gz",
          "sim.mutations.txt"]:
    try:
        os.remove(out + "/" + f)
    except OSError:
        pass

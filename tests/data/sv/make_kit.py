#!/usr/bin/env python3
"""Builds the structural-variant fixture kit: a tumor/normal pair with known
germline and somatic events on a random three-contig reference.

    make_kit.py OUTDIR [--scale S] [--tumor-cov X] [--normal-cov X]
                [--error E] [--seed N] [--threads N] [--repeat-deletion]

Genomes (all on the reference's three contigs chr1, chr2, chr3, of 160, 100
and 60 kb times SCALE):
  hap2    the reference itself;
  hap1    the reference with germline SNVs and short indels;
  tumor   hap1 with somatic SNVs, short indels, a 2 kb deletion, a 1.5 kb
          tandem duplication and a 300-base insertion on chr1, a 5 kb
          inversion on chr2, and a reciprocal translocation between chr2
          and chr3.
--repeat-deletion copies 3 kb of chr1 onto chr3 in the reference and has
the tumor lose 800 bases inside the chr1 copy, so that the reads of its
junctions map with MAPQ 0.
dwgsim (its own mutations and random reads off, fixed seeds) simulates
2x100 pairs with inserts of about 400: the normal from hap1 and hap2 in equal
parts, the tumor half from the tumor genome and half from hap1 and hap2 (the
normal cells in the sample). bwa mem aligns each sample with its read group
(SM T or SM N); samtools sorts and indexes. Writes into OUTDIR:
  ref.fa (+ .fai and the bwa index), tumor.bam, normal.bam (+ .bai),
  truth.vcf: every planted event in reference coordinates (INFO SOMATIC
    marks the tumor's own; structural variants as <DEL>, <DUP:TANDEM>,
    <INV>, explicit insertions and BND pairs),
  breakpoints.tsv: "contig, POS, side, event" of each somatic breakpoint
    as a soft-clip scan reports it: side R where the reference-matching
    part ends at POS - 1 (0-based exclusive end POS - 1), side L where it
    starts at 0-based POS - 1.
"""
import argparse
import gzip
import os
import random
import shutil
import subprocess
import tempfile

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("--scale", type=float, default=1.0)
ap.add_argument("--tumor-cov", type=float, default=30.0)
ap.add_argument("--normal-cov", type=float, default=20.0)
ap.add_argument("--error", type=float, default=0.002)
ap.add_argument("--seed", type=int, default=41)
ap.add_argument("--threads", type=int, default=2)
ap.add_argument("--repeat-deletion", action="store_true")
args = ap.parse_args()
out = os.path.abspath(args.out)
os.makedirs(out, exist_ok=True)
rng = random.Random(args.seed)

COMP = str.maketrans("ACGT", "TGCA")


def revcomp(s):
    return s.translate(COMP)[::-1]


def run(argv, stdout=None, stdin=None):
    subprocess.run(argv, check=True, stdout=stdout, stdin=stdin, stderr=subprocess.DEVNULL)


lengths = {"chr1": int(160000 * args.scale), "chr2": int(100000 * args.scale), "chr3": int(60000 * args.scale)}
ref = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in lengths.items()}
# With --repeat-deletion, 3 kb of chr1 stands again on chr3 and the tumor
# loses 800 bases inside the chr1 copy: every read of the junction maps
# equally well to both copies.
REPEAT = ("chr1", int(lengths["chr1"] * 0.40), "chr3", int(lengths["chr3"] * 0.20), 3000)
if args.repeat_deletion:
    c, s, c2, t, n = REPEAT
    ref[c2] = ref[c2][:t] + ref[c][s:s + n] + ref[c2][t + n:]

# Structural events, 0-based reference coordinates.
L1, L2, L3 = lengths["chr1"], lengths["chr2"], lengths["chr3"]
DEL = ("chr1", int(L1 * 0.25), 2000)
DUP = ("chr1", int(L1 * 0.55), 1500)
INS = ("chr1", int(L1 * 0.80), "".join(rng.choice("ACGT") for _ in range(300)))
INV = ("chr2", int(L2 * 0.30), 5000)
TRA = ("chr2", int(L2 * 0.75), "chr3", int(L3 * 0.50))

# Edits: (contig, start, end, replacement, somatic, truth record or None).
edits = []
busy = {c: [] for c in ref}  # spans no small event may come near


def reserve(contig, start, end):
    busy[contig].append((start - 600, end + 600))


c, s, n = DEL
edits.append((c, s, s + n, "", True, (c, s, ref[c][s - 1], "<DEL>", "SVTYPE=DEL;END=%d;SVLEN=-%d" % (s + n, n))))
reserve(c, s, s + n)
c, s, n = DUP
edits.append((c, s, s + n, ref[c][s:s + n] * 2, True,
              (c, s, ref[c][s - 1], "<DUP:TANDEM>", "SVTYPE=DUP;END=%d;SVLEN=%d" % (s + n, n))))
reserve(c, s, s + n)
c, p, x = INS
edits.append((c, p, p, x, True, (c, p, ref[c][p - 1], ref[c][p - 1] + x, "SVTYPE=INS;SVLEN=%d" % len(x))))
reserve(c, p, p)
c, s, n = INV
edits.append((c, s, s + n, revcomp(ref[c][s:s + n]), True,
              (c, s, ref[c][s - 1], "<INV>", "SVTYPE=INV;END=%d;SVLEN=%d" % (s + n, n))))
reserve(c, s, s + n)
reserve(TRA[0], TRA[1], TRA[1])
if args.repeat_deletion:
    c, s, c2, t, n = REPEAT
    edits.append((c, s + 1000, s + 1800, "", True,
                  (c, s + 1000, ref[c][s + 999], "<DEL>", "SVTYPE=DEL;END=%d;SVLEN=-800" % (s + 1800))))
    reserve(c, s, s + n)
    reserve(c2, t, t + n)
reserve(TRA[2], TRA[3], TRA[3])


def free_site(contig, width):
    while True:
        p = rng.randrange(500, lengths[contig] - 500 - width)
        if all(p + width < a or p > b for a, b in busy[contig]):
            busy[contig].append((p - 300, p + width + 300))
            return p


OTHER = {b: [x for x in "ACGT" if x != b] for b in "ACGT"}
for contig in ref:
    seq = ref[contig]
    for somatic in (False, True):
        for _ in range(10 if not somatic else 8):
            p = free_site(contig, 1)
            alt = rng.choice(OTHER[seq[p]])
            edits.append((contig, p, p + 1, alt, somatic, (contig, p + 1, seq[p], alt, "")))
        for k in range(2):
            size = rng.randint(1, 6)
            p = free_site(contig, size + 1)
            if k == 0:  # deletion of `size` bases after the anchor base p
                edits.append((contig, p + 1, p + 1 + size, "", somatic,
                              (contig, p + 1, seq[p:p + 1 + size], seq[p], "")))
            else:
                x = "".join(rng.choice("ACGT") for _ in range(size))
                edits.append((contig, p + 1, p + 1, x, somatic, (contig, p + 1, seq[p], seq[p] + x, "")))


def apply(somatic_too):
    """The genome with the germline edits (and the somatic ones), and per
    contig the (reference start, length change) of every edit applied."""
    genome, shifts = {}, {}
    for contig in ref:
        s = ref[contig]
        mine = sorted((e for e in edits if e[0] == contig and (somatic_too or not e[4])), key=lambda e: -e[1])
        for _, start, end, rep, _, _ in mine:
            s = s[:start] + rep + s[end:]
        genome[contig] = s
        shifts[contig] = [(e[1], len(e[3]) - (e[2] - e[1])) for e in mine]
    return genome, shifts


hap1, _ = apply(False)
tumor, shifts = apply(True)
# The reciprocal translocation, on the edited contigs.
ca, pa, cb, pb = TRA
qa = pa + sum(d for start, d in shifts[ca] if start < pa)
qb = pb + sum(d for start, d in shifts[cb] if start < pb)
a, b = tumor[ca], tumor[cb]
tumor[ca], tumor[cb] = a[:qa] + b[qb:], b[:qb] + a[qa:]


def write_fasta(path, genome):
    with open(path, "w") as f:
        for name, s in genome.items():
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


write_fasta(out + "/ref.fa", ref)
run(["samtools", "faidx", out + "/ref.fa"])
run(["bwa", "index", out + "/ref.fa"])

# Truth and breakpoints.
rows = [e[5] + (".",) for e in edits]
rows.append((ca, pa, ref[ca][pa - 1], "%s[%s:%d[" % (ref[ca][pa - 1], cb, pb + 1), "SVTYPE=BND;MATEID=bnd2", "bnd1"))
rows.append((cb, pb + 1, ref[cb][pb], "]%s:%d]%s" % (ca, pa, ref[cb][pb]), "SVTYPE=BND;MATEID=bnd1", "bnd2"))
rows.append((cb, pb, ref[cb][pb - 1], "%s[%s:%d[" % (ref[cb][pb - 1], ca, pa + 1), "SVTYPE=BND;MATEID=bnd4", "bnd3"))
rows.append((ca, pa + 1, ref[ca][pa], "]%s:%d]%s" % (cb, pb, ref[ca][pa]), "SVTYPE=BND;MATEID=bnd3", "bnd4"))
somatic_keys = {(e[5][0], e[5][1], e[5][3]) for e in edits if e[4]}
order = {c: i for i, c in enumerate(ref)}
with open(out + "/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for cname, n in lengths.items():
        f.write("##contig=<ID=%s,length=%d>\n" % (cname, n))
    for key, text in (("SVTYPE", "String"), ("END", "Integer"), ("SVLEN", "Integer"), ("MATEID", "String")):
        f.write('##INFO=<ID=%s,Number=1,Type=%s,Description="%s">\n' % (key, text, key))
    f.write('##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Tumor only">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for cname, pos, r, alt, info, ident in sorted(rows, key=lambda v: (order[v[0]], v[1], v[3])):
        som = (cname, pos, alt) in somatic_keys or info.startswith("SVTYPE=BND")
        fields = [x for x in (info, "SOMATIC" if som else "") if x]
        f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t%s\n" % (cname, pos, ident, r, alt, ";".join(fields) or "."))

bps = []
c, s, n = DEL
bps += [(c, s + 1, "R", "deletion"), (c, s + n + 1, "L", "deletion")]
c, s, n = DUP
bps += [(c, s + n + 1, "R", "duplication"), (c, s + 1, "L", "duplication")]
c, p, _ = INS
bps += [(c, p + 1, "R", "insertion"), (c, p + 1, "L", "insertion")]
c, s, n = INV
bps += [(c, s + 1, "R", "inversion"), (c, s + n + 1, "R", "inversion"), (c, s + 1, "L", "inversion"),
        (c, s + n + 1, "L", "inversion")]
bps += [(ca, pa + 1, "R", "translocation"), (cb, pb + 1, "L", "translocation"), (cb, pb + 1, "R", "translocation"),
        (ca, pa + 1, "L", "translocation")]
if args.repeat_deletion:
    c, s = REPEAT[0], REPEAT[1]
    bps += [(c, s + 1001, "R", "repeat-deletion"), (c, s + 1801, "L", "repeat-deletion")]
with open(out + "/breakpoints.tsv", "w") as f:
    for row in sorted(bps, key=lambda v: (order[v[0]], v[1], v[2])):
        f.write("%s\t%d\t%s\t%s\n" % row)

# Reads.
work = tempfile.mkdtemp(dir=out)
try:
    write_fasta(work + "/hap1.fa", hap1)
    write_fasta(work + "/hap2.fa", ref)
    write_fasta(work + "/tumor.fa", tumor)
    total = sum(lengths.values())

    # Every source's dwgsim runs at once; their reads are then joined per
    # sample, each read name prefixed with its source.
    seed = args.seed * 10
    plans = {"normal": [("hap1.fa", 0.5), ("hap2.fa", 0.5)],
             "tumor": [("tumor.fa", 0.5), ("hap1.fa", 0.25), ("hap2.fa", 0.25)]}
    sources, running = {}, []
    for sample, parts in plans.items():
        cov = args.tumor_cov if sample == "tumor" else args.normal_cov
        sm = "T" if sample == "tumor" else "N"
        sources[sample] = []
        for genome, share in parts:
            seed += 1
            pairs = int(total * cov * share / 200)
            if pairs < 1:
                continue
            tag = "%s%d" % (sm, seed)
            sources[sample].append(tag)
            running.append(subprocess.Popen(
                ["dwgsim", "-z", str(seed), "-N", str(pairs), "-1", "100", "-2", "100", "-d", "400", "-s", "40", "-e",
                 str(args.error), "-E", str(args.error), "-r", "0", "-y", "0", "-H", work + "/" + genome,
                 work + "/" + tag], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for p in running:
        if p.wait() != 0:
            raise SystemExit("dwgsim failed")
    for sample, tags in sources.items():
        sm = "T" if sample == "tumor" else "N"
        with open(work + "/r1.fq", "w") as fq1, open(work + "/r2.fq", "w") as fq2:
            for tag in tags:
                for r, dest in ((1, fq1), (2, fq2)):
                    with gzip.open("%s/%s.bwa.read%d.fastq.gz" % (work, tag, r), "rt") as src:
                        for i, line in enumerate(src):
                            dest.write("@%s_%s" % (tag, line[1:]) if i % 4 == 0 else line)
        bwa = subprocess.Popen(
            ["bwa", "mem", "-t", str(args.threads), "-R", "@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA\\tLB:%s" % (sm, sm, sm),
             out + "/ref.fa", work + "/r1.fq", work + "/r2.fq"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run(["samtools", "sort", "-@", str(args.threads), "-T", work + "/sort", "-o", "%s/%s.bam" % (out, sample), "-"],
            stdin=bwa.stdout)
        bwa.stdout.close()
        if bwa.wait() != 0:
            raise SystemExit("bwa mem failed")
        run(["samtools", "index", "%s/%s.bam" % (out, sample)])
finally:
    shutil.rmtree(work)

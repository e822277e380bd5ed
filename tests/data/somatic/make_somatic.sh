#!/bin/bash
# Regenerates the tumor/normal fixture of this folder (see README.md) over
# two stretches of tests/data/sim/ref.fa: a script plants germline SNPs and
# short indels on haplotype 1 and somatic SNVs on a copy of it; dwgsim (its
# own mutations and random reads off) simulates the normal from both
# haplotypes and a deeper tumor in which the somatic copy gives 40 % of the
# reads; bwa mem aligns them with SM-tagged read groups; samtools sorts and
# indexes. Most pairs have inserts longer than both reads; a fifth of the
# normal's are short enough for the mates to overlap.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ref=$here/../sim/ref.fa
dest=$(mkdir -p "${OUT_DIR:-$here}" && cd "${OUT_DIR:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

samtools faidx "$ref" chr1:1-15000 chr3:1-12000 | sed 's/^>\(chr[0-9]*\):.*/>\1/' >region.fa
python3 - <<'PY'
import random
rnd = random.Random(118)
seqs, name = {}, None
for line in open("region.fa"):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:]
        seqs[name] = []
    else:
        seqs[name].append(line)
seqs = {k: "".join(v) for k, v in seqs.items()}
other = {b: [c for c in "ACGT" if c != b] for b in "ACGT"}
germ, soma = [], []
hap1 = {k: list(v) for k, v in seqs.items()}
som = {k: list(v) for k, v in seqs.items()}
for name, s in seqs.items():
    used = set()
    def pick():
        while True:
            p = rnd.randrange(300, len(s) - 300)
            if s[p] in "ACGT" and all(abs(p - u) > 400 for u in used):
                used.add(p)
                return p
    for _ in range(6):
        p = pick()
        alt = rnd.choice(other[s[p]])
        germ.append((name, p, s[p], alt))
    for _ in range(6):
        p = pick()
        alt = rnd.choice(other[s[p]])
        soma.append((name, p, s[p], alt))
    # one germline deletion of two bases and one insertion of two
    p = pick()
    germ.append((name, p, s[p:p + 3], s[p]))
    p = pick()
    germ.append((name, p, s[p], s[p] + "".join(rnd.choice("ACGT") for _ in range(2))))
for name, p, ref, alt in sorted(germ, key=lambda v: (v[0], -v[1])):
    for h in (hap1, som):
        h[name][p:p + len(ref)] = list(alt)
for name, p, ref, alt in soma:
    # no germline indel lies before a somatic site's offset within 400 bases
    shift = sum(len(a) - len(r) for n, q, r, a in germ if n == name and q < p)
    som[name][p + shift] = alt
def write(path, seqs):
    with open(path, "w") as f:
        for name, s in seqs.items():
            f.write(">%s\n" % name)
            s = "".join(s)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
write("hap1.fa", hap1)
write("hap2.fa", seqs)
write("somatic.fa", som)
def vcf(path, rows, samples=""):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, s in seqs.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (name, {"chr1": 220000, "chr3": 60000}[name]))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, p, ref, alt in sorted(rows):
            f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t.\n" % (name, p + 1, "rs%d" % (p + 1), ref, alt))
vcf("germline.vcf", germ)
vcf("somatic.vcf", soma)
PY

sim() {  # NAME FASTA PAIRS SEED INSERT SD
  dwgsim -z "$4" -N "$3" -1 100 -2 100 -d "$5" -s "$6" -e 0.004 -E 0.008 -r 0 -y 0 -n 0 "$2" "$1" >/dev/null 2>&1
}
sim n1 hap1.fa 1100 11 400 30
sim n2 hap2.fa 1100 12 400 30
sim n3 hap1.fa 280 13 170 25
sim n4 hap2.fa 280 14 170 25
sim t1 somatic.fa 1620 21 400 30
sim t2 hap1.fa 405 22 400 30
sim t3 hap2.fa 2025 23 400 30
cat n?.bwa.read1.fastq.gz >normal.1.fq.gz
cat n?.bwa.read2.fastq.gz >normal.2.fq.gz
cat t?.bwa.read1.fastq.gz >tumor.1.fq.gz
cat t?.bwa.read2.fastq.gz >tumor.2.fq.gz
cp "$ref" ref.fa
bwa index ref.fa 2>/dev/null
bwa mem -t 2 -R '@RG\tID:normal\tSM:N\tPL:ILLUMINA\tLB:libN' ref.fa normal.1.fq.gz normal.2.fq.gz 2>/dev/null |
  samtools sort -o normal.bam -
bwa mem -t 2 -R '@RG\tID:tumor\tSM:T\tPL:ILLUMINA\tLB:libT' ref.fa tumor.1.fq.gz tumor.2.fq.gz 2>/dev/null |
  samtools sort -o tumor.bam -
samtools index normal.bam
samtools index tumor.bam
bgzip -f germline.vcf
tabix -f -p vcf germline.vcf.gz
cp normal.bam normal.bam.bai tumor.bam tumor.bam.bai germline.vcf.gz germline.vcf.gz.tbi somatic.vcf "$dest/"

#!/bin/bash
# Regenerates the tumor/normal pair of this folder (see README.md) over two
# stretches of tests/data/sim/ref.fa (chr1:1-12000 and chr3:1-8000, which
# holds chr3's N run at 5000-5199): a script plants a germline SNP about
# every 60 bases on haplotype 1; dwgsim (its own mutations and random reads
# off) simulates the normal from both haplotypes equally and the tumor with
# haplotype 1 at two thirds of the reads, as after a gain; bwa mem aligns
# them with SM-tagged read groups against the whole reference; samtools
# sorts and indexes. pair_targets.bed holds the capture targets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ref=$here/../sim/ref.fa
dest=$(mkdir -p "${OUT_DIR:-$here}" && cd "${OUT_DIR:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

samtools faidx "$ref" chr1:1-12000 chr3:1-8000 | sed 's/^>\(chr[0-9]*\):.*/>\1/' >region.fa
python3 - <<'PY'
import random
rnd = random.Random(160)
seqs, name = {}, None
for line in open("region.fa"):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:]
        seqs[name] = []
    else:
        seqs[name].append(line)
seqs = {k: "".join(v) for k, v in seqs.items()}
hap1 = {k: list(v) for k, v in seqs.items()}
for name, s in seqs.items():
    p = 150
    while p < len(s) - 150:
        if s[p].upper() in "ACGT":
            hap1[name][p] = rnd.choice([c for c in "ACGT" if c != s[p].upper()])
        p += rnd.randrange(30, 90)
def write(path, seqs):
    with open(path, "w") as f:
        for name, s in seqs.items():
            f.write(">%s\n" % name)
            s = "".join(s)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
write("hap1.fa", hap1)
write("hap2.fa", seqs)
PY

sim() {  # NAME FASTA PAIRS SEED
  dwgsim -z "$4" -N "$3" -1 100 -2 100 -d 350 -s 40 -e 0.004 -E 0.008 -r 0 -y 0 -n 0 "$2" "$1" >/dev/null 2>&1
}
sim n1 hap1.fa 2000 31
sim n2 hap2.fa 2000 32
sim t1 hap1.fa 3400 41
sim t2 hap2.fa 1700 42
cat n?.bwa.read1.fastq.gz >normal.1.fq.gz
cat n?.bwa.read2.fastq.gz >normal.2.fq.gz
cat t?.bwa.read1.fastq.gz >tumor.1.fq.gz
cat t?.bwa.read2.fastq.gz >tumor.2.fq.gz
cp "$ref" ref.fa
bwa index ref.fa 2>/dev/null
bwa mem -t 2 -R '@RG\tID:normal\tSM:N\tPL:ILLUMINA\tLB:libN' ref.fa normal.1.fq.gz normal.2.fq.gz 2>/dev/null |
  samtools sort --no-PG -o pair_normal.bam -
bwa mem -t 2 -R '@RG\tID:tumor\tSM:T\tPL:ILLUMINA\tLB:libT' ref.fa tumor.1.fq.gz tumor.2.fq.gz 2>/dev/null |
  samtools sort --no-PG -o pair_tumor.bam -
samtools index pair_normal.bam
samtools index pair_tumor.bam
# Targets of 120 to 400 bases, every sixth of 500 to 1000, with gaps of 20 to
# 300 (so a window holds two targets at times), one over the start of chr3's
# N run.
python3 - <<'PY' >pair_targets.bed
import random
rnd = random.Random(161)
for name, length in (("chr1", 12000), ("chr3", 8000)):
    p, k = 200, 0
    while p < length - 600:
        size = rnd.randrange(500, 1000) if k % 6 == 5 else rnd.randrange(120, 400)
        print("%s\t%d\t%d\t%s_t%d" % (name, p, p + size, name, k))
        p += size + rnd.randrange(20, 300)
        k += 1
    if name == "chr3":
        print("chr3\t4950\t5100\tchr3_n")
PY
sort -k1,1 -k2,2n pair_targets.bed >t && mv t pair_targets.bed
cp pair_normal.bam pair_normal.bam.bai pair_tumor.bam pair_tumor.bam.bai pair_targets.bed "$dest/"

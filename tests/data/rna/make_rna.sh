#!/bin/bash
# Regenerates the RNA fixture of this folder (see README.md): a random
# two-contig genome with canonical GT..AG introns, transcripts joined from its
# exons, read pairs simulated from the transcripts by dwgsim and aligned back
# to the genome by STAR (rna-star), sorted and indexed by samtools.
#
# RNA_PAIRS (default 2500) read pairs go to OUT_DIR (default this folder);
# the benchmark makes a larger input the same way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pairs=${RNA_PAIRS:-2500}
dest=$(mkdir -p "${OUT_DIR:-$here}" && cd "${OUT_DIR:-$here}" && pwd)
threads=${RNA_THREADS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'PY'
import random
rnd = random.Random(68)
def seq(n):
    return "".join(rnd.choice("ACGT") for _ in range(n))
contigs = {"chr1": 240000, "chr2": 60000}
genome = {name: list(seq(n)) for name, n in contigs.items()}
transcripts = []
for name, n in contigs.items():
    g = genome[name]
    pos = 500
    k = 0
    while pos < n - 8000:
        exons = []
        p = pos
        for e in range(rnd.randint(2, 5)):
            ln = rnd.randint(60, 400)
            exons.append((p, p + ln))
            p += ln + rnd.randint(150, 2500)
        for (s0, e0), (s1, e1) in zip(exons, exons[1:]):
            g[e0:e0 + 2] = list("GT")
            g[s1 - 2:s1] = list("AG")
        transcripts.append(("%s_t%d" % (name, k), name, exons))
        k += 1
        pos = exons[-1][1] + rnd.randint(200, 3000)
# Genes crossing 100 kb and 200 kb of chr1 make spliced reads span the
# shard boundaries of --traverse_param 100000.
with open("ref.fa", "w") as f:
    for name in contigs:
        f.write(">%s\n" % name)
        s = "".join(genome[name])
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
with open("tx.fa", "w") as f:
    for tname, name, exons in transcripts:
        s = "".join("".join(genome[name][a:b]) for a, b in exons)
        f.write(">%s\n%s\n" % (tname, s))
PY

samtools faidx ref.fa
dwgsim -z 68 -N "$pairs" -1 76 -2 76 -d 250 -s 30 -r 0.002 -R 0.1 -y 0.02 -o 1 tx.fa sim >/dev/null 2>&1
mkdir genome
STAR --runMode genomeGenerate --runThreadN "$threads" --genomeDir genome --genomeFastaFiles ref.fa \
    --genomeSAindexNbases 8 --outFileNamePrefix gen_ >/dev/null
STAR --runThreadN "$threads" --genomeDir genome --readFilesIn sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz \
    --readFilesCommand zcat --outSAMunmapped Within --outSAMattributes NH HI AS nM NM \
    --outSAMattrRGline ID:rg1 SM:rnaA PL:ILLUMINA LB:lib1 --outFileNamePrefix aln_ >/dev/null
samtools sort -@ "$threads" -o rna.bam aln_Aligned.out.sam
samtools index rna.bam
cp ref.fa ref.fa.fai rna.bam rna.bam.bai "$dest/"

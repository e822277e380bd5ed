#!/usr/bin/env bash
# Taintrate on simulated mixtures of two individuals with known truth.
#
# A random reference; a script-written population VCF ("CEU={A=0.1,G=0.9}",
# SITES sites, the reference holding each site's major allele); individual
# A homozygous for the minor allele at three fifths of the sites (the rest
# heterozygous or homozygous for the major allele), B's genotypes drawn
# from the frequencies. Each individual's two haplotypes come from its
# phased VCF by `bcftools consensus`; dwgsim simulates pairs of 2x100 from
# both (DEPTH in total, in two lanes L1 and L2 of half each, error rate
# ERR), bwa mem aligns them (every read group of sample "mix"). A third lane
# L3 holds a few hundred of A's pairs only, too few for an estimate. The
# mixture at x percent takes A's reads at 1 - x and B's at x
# (`samtools view -s`) and merges them.
#
# Per mixture: the META estimate, its interval and site count, next to the
# independent scipy estimate from `samtools mpileup` text
# (tests/algo/onco/taintrate_oracle.py), which must agree on all three; the
# rows of --type SAMPLE and READGROUP. Prints one table line per mixture
# and whether the estimate lies within a point of x.
#   bash bench/taintrate_mixture.sh [SEED] [DEPTH] [ERR] [SITES] [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
seed=${1:-1}
depth=${2:-30}
err=${3:-0.002}
sites=${4:-10000}
data=${5:-/work/benchdata/taintrate_s${seed}_d${depth}_e${err}_n${sites}}
bench_need samtools bcftools bwa dwgsim tabix bgzip
py=/usr/bin/python3
[ -x "$py" ] || py=python3
[ -x "$build/olvex" ] || bench_build olvex
olvex=$build/olvex
oracle=$top/tests/algo/onco/taintrate_oracle.py
threads=$(nproc)
[ "$threads" -gt 6 ] && threads=6

size=$((sites * 200))
# The set, made once in a data folder of its own (bench_make_data): the
# haplotypes and the lanes' reads and BAMs pass through a scratch folder
# there, removed whole.
make_set() {
  local data=$1 scratch pairs who h lane n s v
  scratch=$(bench_scratch "$data")
  bench_random_ref "$data/ref.fa" "$size" "$((40 + seed))"
  "$py" - "$data" "$sites" "$seed" <<'PY'
import random, sys

import pysam
data, sites, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1000 + seed)
fa = pysam.FastaFile(data + "/ref.fa")
seqs = {k: list(fa.fetch(k)) for k in fa.references}
names = list(seqs)
rows = []
for name in names:
    n = sites // len(names)
    step = (len(seqs[name]) - 1000) // n
    for k in range(n):
        pos = 500 + k * step + rnd.randrange(step // 2)
        major = seqs[name][pos]
        minor = rnd.choice([b for b in "ACGT" if b != major])
        maf = round(rnd.uniform(0.05, 0.5), 3)
        r = rnd.random()
        a = (1, 1) if r < 0.6 else (0, 1) if r < 0.8 else (1, 0) if r < 0.9 else (0, 0)
        b = tuple(int(rnd.random() < maf) for _ in range(2))
        rows.append((name, pos, major, minor, maf, a, b))
head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % (k, len(seqs[k])) for k in names)
with open(data + "/pop.vcf", "w") as f:
    f.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for name, pos, major, minor, maf, a, b in rows:
        entries = [(minor, maf), (major, round(1 - maf, 3))]
        rnd.shuffle(entries)
        f.write("%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s=%g,%s=%g}\n" % (name, pos + 1, major, minor, entries[0][0],
                                                                 entries[0][1], entries[1][0], entries[1][1]))
gt = '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
for who, col in (("A", 5), ("B", 6)):
    with open("%s/%s.phased.vcf" % (data, who), "w") as f:
        f.write(head + gt + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % who)
        for row in rows:
            g = row[col]
            if g != (0, 0):
                f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d|%d\n" % (row[0], row[1] + 1, row[2], row[3], g[0], g[1]))
# What a genotyping of A would give, unphased.
with open(data + "/geno.vcf", "w") as f:
    f.write(head + gt + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n")
    for name, pos, major, minor, maf, a, b in rows:
        f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d/%d\n" % (name, pos + 1, major, minor, min(a), max(a)))
with open(data + "/sites.bed", "w") as f:
    for row in rows:
        f.write("%s\t%d\t%d\n" % (row[0], row[1], row[1] + 1))
PY
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  for v in pop geno A.phased B.phased; do
    bgzip -f "$data/$v.vcf"
    tabix -f -p vcf "$data/$v.vcf.gz"
  done
  pairs=$((size * depth / 200 / 2))
  for who in A B; do
    for h in 1 2; do
      bcftools consensus -H "$h" -f "$data/ref.fa" "$data/$who.phased.vcf.gz" 2>/dev/null |
        sed "s/^>\(.*\)/>\1_h$h/"
    done >"$scratch/$who.fa"
    for lane in L1 L2 L3; do
      n=$pairs
      [ "$lane" = L3 ] && { [ "$who" = B ] && continue; n=300; }
      s=$((seed * 100 + ${lane#L} * 10 + $([ "$who" = A ] && echo 1 || echo 2)))
      dwgsim -z "$s" -N "$n" -1 100 -2 100 -d 350 -s 35 -e "$err" -E "$err" -r 0 -R 0 -X 0 -y 0 \
        "$scratch/$who.fa" "$scratch/$who.$lane" >/dev/null 2>&1
      bwa mem -t "$threads" -R "@RG\tID:$lane\tSM:mix\tPL:ILLUMINA\tLB:$lane" "$data/ref.fa" \
        "$scratch/$who.$lane.bwa.read1.fastq.gz" "$scratch/$who.$lane.bwa.read2.fastq.gz" 2>/dev/null |
        samtools sort -@ 4 -T "$scratch/sort" -o "$scratch/$who.$lane.bam" -
    done
    samtools merge -f -c -o "$data/$who.bam" "$scratch/$who".L*.bam
    samtools index "$data/$who.bam"
  done
  rm -rf -- "$scratch"
}
if [ ! -r "$data/B.bam.bai" ]; then bench_make_data "$data" make_set; fi

bench_workdir
printf 'seed %s depth %s err %s sites %s\n' "$seed" "$depth" "$err" "$sites"
printf 'x%%\tolvex\tlow\thigh\tsites\toracle\tlow\thigh\tsites\tagree\twithin1\tinterval_holds_x\tREADGROUP rows\n'
for x in 0 1 2 5 10; do
  mix=$work/mix$x.bam
  if [ "$x" = 0 ]; then
    samtools view -b -o "$mix" "$data/A.bam"
  else
    keep=$(awk -v x="$x" 'BEGIN { printf "%.4f", 1 - x / 100 }')
    take=$(awk -v x="$x" 'BEGIN { printf "%.4f", x / 100 }')
    samtools view -b -s "$((seed + 7))${keep#0}" -o "$work/a.bam" "$data/A.bam"
    samtools view -b -s "$((seed + 11))${take#0}" -o "$work/b.bam" "$data/B.bam"
    samtools merge -f -c -p -o "$mix" "$work/a.bam" "$work/b.bam"
  fi
  samtools index "$mix"
  common=(-t 8 -r "$data/ref.fa" -i "$mix" --algo Taintrate --pop_vcf "$data/pop.vcf.gz" --genotype_vcf
    "$data/geno.vcf.gz")
  "$olvex" "${common[@]}" "$work/meta.txt" 2>"$work/err" || { tail "$work/err" >&2; bench_fail "olvex failed"; }
  "$olvex" "${common[@]}" --type SAMPLE "$work/sample.txt" 2>/dev/null
  "$olvex" "${common[@]}" --type READGROUP "$work/rg.txt" 2>"$work/rg.err"
  samtools mpileup -B -A -x -q 20 -Q 20 -l "$data/sites.bed" -f "$data/ref.fa" -o "$work/p.txt" "$mix" 2>/dev/null
  samtools mpileup -B -A -x -q 0 -Q 0 -l "$data/sites.bed" -f "$data/ref.fa" -o "$work/pa.txt" "$mix" 2>/dev/null
  "$py" "$oracle" META --pileup "$work/p.txt" --all_pileup "$work/pa.txt" --pop "$data/pop.vcf.gz" \
    --geno "$data/geno.vcf.gz" >"$work/oracle.txt"
  [ "$(wc -l <"$work/sample.txt")" = 2 ] || bench_fail "--type SAMPLE: not one row"
  grep -q "is smaller than 500 for category L3" "$work/rg.err" || bench_fail "no warning for lane L3"
  rows=$(tail -n +2 "$work/rg.txt" | awk '{ printf "%s%s:%s", sep, $1, $4; sep = " " }')
  paste <(tail -n 1 "$work/meta.txt") "$work/oracle.txt" | awk -v x="$x" -v rows="$rows" 'BEGIN { FS = OFS = "\t" }
    { agree = ($4 == $12 && $6 == $14 && $7 == $15 && $8 == $16) ? "yes" : "NO"
      d = $4 - x; if (d < 0) d = -d
      # The grid has no bin at 0: the lowest bin stands for no contamination.
      holds = (x >= $6 && x <= $7) || (x == 0 && $6 <= 0.1) ? "yes" : "no"
      print x, $4, $6, $7, $8, $12, $14, $15, $16, agree, (d <= 1 ? "yes" : "NO"), holds, rows }'
done

#!/usr/bin/env bash
# Times Somdosage's het-site pileups on an exome-like tumor/normal pair at
# -t 1 and -t 8 against `bcftools mpileup -a AD -R t.bed -q 30 -Q 20` over
# both BAMs (single-threaded; it piles up the same target bases of both
# samples, with BAQ on as it runs by default). Before any time is printed,
# the reference and other counts of both het files are checked at every site
# against the AD of `bcftools mpileup -B -d 100000 -a AD` (BAQ off and a
# depth cap above ours, so that it counts what we count; its -d 0 is no
# "unlimited" but a lower cap still). Prints wall time, CPU time (user +
# sys) and peak memory of the best of REPEAT (3) runs by wall time at -t 1
# and -t 8 beside bcftools', olvex's gain from -t 1 to -t 8 and the ratios
# (bench_scaling).
#   bash bench/somdosage_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/somdosage, not in the repository) gets,
# once, a random reference of 2 x 10 Mb, TARGETS (8000) targets of 100 to 300
# bases one every 2,500 bases, germline SNPs every 300 bases on one
# haplotype, and single 100-base reads over each target and 100 bases of
# flank placed in place (no aligner): the normal at 60x from both haplotypes,
# the tumor at 80x with the SNP haplotype at two thirds; about one base error
# in 200, a tenth of the bases below quality 20, 3 % of the reads at mapping
# quality 20 and 3 % duplicates.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somdosage}
targets=${TARGETS:-8000}
repeat=${REPEAT:-3}

bench_need samtools bcftools python3

make_data() {
  [ -r "$data/T.bam.bai" ] && [ -r "$data/N.bam.bai" ] && [ -r "$data/t.bed" ] && return
  bench_make_data "$data" make_set
}
# The set, made in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  bench_random_ref "$data/ref.fa" 20000000 43
  samtools faidx "$data/ref.fa"
  python3 - "$data" "$targets" <<'PY'
import random, subprocess, sys
data, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(19)
seqs, name = {}, None
for line in open(data + '/ref.fa'):
    if line.startswith('>'):
        name = line[1:].strip()
        seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: ''.join(v) for k, v in seqs.items()}
hap1 = {}
for k, s in seqs.items():
    h = bytearray(s, 'ascii')
    for p in range(150, len(s), 300):
        h[p] = ord(rng.choice([c for c in 'ACGT' if c != s[p]]))
    hap1[k] = h.decode()
spans = []
with open(data + '/t.bed', 'w') as bed, open(data + '/t.tn.tsv', 'w') as tn, open(data + '/t.seg', 'w') as seg:
    tn.write('contig\tstart\tstop\tname\tT\n')
    seg.write('Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n')
    per_contig = count // len(seqs)
    n = 0
    for contig in seqs:
        first = None
        for i in range(per_contig):
            start = 1000 + i * 2500 + rng.randint(0, 400)
            stop = start + rng.randint(100, 300)
            bed.write('%s\t%d\t%d\tt%d\n' % (contig, start, stop, n))
            tn.write('%s\t%d\t%d\tt%d\t0.1\n' % (contig, start + 1, stop, n))
            spans.append((contig, start, stop))
            first = first or start + 1
            n += 1
        seg.write('T\t%s\t%d\t%d\t%d\t0.1\t0\n' % (contig, first, stop, per_contig))
def sample(path, sm, depth, share1):
    sort = subprocess.Popen(['samtools', 'sort', '-@', '4', '-m', '1G', '-o', path, '-'], stdin=subprocess.PIPE,
                            text=True)
    out = sort.stdin
    out.write('@HD\tVN:1.6\tSO:unsorted\n')
    for k, s in seqs.items():
        out.write('@SQ\tSN:%s\tLN:%d\n' % (k, len(s)))
    out.write('@RG\tID:%s\tSM:%s\tPL:ILLUMINA\n' % (sm, sm))
    r = 0
    for contig, start, stop in spans:
        for _ in range(depth * (stop - start + 200) // 100):
            p = rng.randint(start - 100, stop)
            h = hap1[contig] if rng.random() < share1 else seqs[contig]
            bases = list(h[p:p + 100])
            while rng.random() < 0.33:
                bases[rng.randrange(100)] = rng.choice('ACGT')
            qual = bytearray(b'I' * 100)
            for i in rng.sample(range(100), 10):
                qual[i] = ord('+')
            flag = (16 if rng.random() < 0.5 else 0) | (1024 if rng.random() < 0.03 else 0)
            mq = 20 if rng.random() < 0.03 else 60
            out.write('%s%d\t%d\t%s\t%d\t%d\t100M\t*\t0\t0\t%s\t%s\tRG:Z:%s\n'
                      % (sm, r, flag, contig, p + 1, mq, ''.join(bases), qual.decode(), sm))
            r += 1
    out.close()
    sort.wait()
sample(data + '/N.bam', 'N', 60, 0.5)
sample(data + '/T.bam', 'T', 80, 2 / 3)
PY
  samtools index "$data/N.bam"
  samtools index "$data/T.bam"
}

make_data
ref=$data/ref.fa
bed=$data/t.bed
bench_build olvex
olvex=$build/olvex
bench_workdir
bases=$(awk '{ s += $3 - $2 } END { print s }' "$bed")
ours=("$olvex" -r "$ref" -i "$data/T.bam" -i "$data/N.bam" --interval "$bed" --algo Somdosage --tumor_sample T
  --normal_sample N --tan_normal "$data/t.tn.tsv" --cnv "$data/t.seg" "$work/out")

# The counts first: every het line against bcftools' AD of its sample (the
# reference's depth, and the sum of the others').
"${ours[0]}" -t 8 "${ours[@]:1}" >/dev/null 2>&1 || bench_fail "olvex failed"
bcftools mpileup -B -d 100000 -a AD -R "$bed" -q 30 -Q 20 -f "$ref" "$data/T.bam" "$data/N.bam" 2>/dev/null |
  bcftools query -f '%CHROM\t%POS[\t%AD]\n' >"$work/ad.tsv"
check() {  # HET_FILE COLUMN (3: tumor, 4: normal)
  awk -v col="$2" 'BEGIN { FS = OFS = "\t" }
    NR == FNR { n = split($col, ad, ","); alt = 0; for (i = 2; i <= n; i++) alt += ad[i]
                counts[$1 ":" $2] = ad[1] "\t" alt; next }
    $1 != "CONTIG" { print $1, $2, $3 "\t" $4, counts[$1 ":" $2] }' "$work/ad.tsv" "$1" |
    awk -F '\t' '$3 "\t" $4 != $5 "\t" $6 && ++bad <= 3' 
}
for pair in normal:4 tumor:3; do
  bad=$(check "$work/out_${pair%%:*}.het" "${pair##*:}")
  [ -z "$bad" ] || bench_fail "${pair%%:*} het counts differ from bcftools AD: $bad"
done
sites=$(($(wc -l <"$work/out_normal.het") - 1))
[ "$sites" -gt 1000 ] || bench_fail "only $sites normal het sites"
echo "Somdosage het-site pileups: $targets targets, $bases target bases, $sites normal het sites;" \
  "counts equal bcftools mpileup AD"

bench_scaling "$repeat" "bcftools mpileup -a AD" bcftools mpileup -a AD -R "$bed" -q 30 -Q 20 -f "$ref" -O u \
  -o "$work/peer.bcf" "$data/T.bam" "$data/N.bam" --- "${ours[0]}" -t THREADS "${ours[@]:1}"

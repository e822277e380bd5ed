#!/usr/bin/env bash
# Tumor/normal copy number end to end on a pair with planted allelic events,
# beside CNVkit.
#
# The reference, targets and eight normals of bench/cnv_planted_events.sh
# (2 x 2 Mb, targets of 500 bases every 2 kb) make the panel of normals.
# Two haplotypes of that reference carry germline SNPs, about one per kb
# with the alternate allele on either haplotype at random. dwgsim draws 2x100
# pairs at DEPTH (20) per copy and adds no mutation of its own: the normal
# from haplotypes A and B, the tumor from A, from B with chr1:300,001-600,000
# replaced by A's copy (copy-neutral LOH) and chr2:700,001-1,000,000 cut
# (one-copy loss), and from A's chr1:1,200,001-1,500,000 once more (gain).
# bwa mem against the reference, samtools sort and index.
#
# olvex builds the panel (CNV --create_pon), calls the tumor against it (CNV,
# which writes the segments and the tangent-normal table), then runs
# Somdosage on the pair over the targets. CNVkit runs `batch` with the
# normals as its reference, then `segment -m cbs` and `call -m clonal`, both
# with `--vcf`: bcftools' calls of the pair at the normal's het SNPs give it
# the B-allele frequencies. Per event and tool: the segment that overlaps it
# most, the distance of each of its ends from the truth in targets and (for
# olvex) in het sites, and its values: olvex's MAF_Post_Mode and
# Segment_Mean_Post_Mode, CNVkit's BAF, log2 and allele copy numbers; then
# the same for the segments outside the events. Fails unless olvex makes
# each event one segment whose ends lie within three targets of the truth,
# with MAF_Post_Mode below 0.1 for the LOH and the loss, within 0.05 of 1/3
# for the gain and above 0.4 elsewhere, and Segment_Mean_Post_Mode within
# 0.25 of log2(3/2) for the gain, of -1 for the loss and of 0 elsewhere.
#   bash bench/somdosage_planted_events.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/cnv_planted, shared with
# bench/cnv_planted_events.sh, not in the repository) keeps the simulated
# BAMs between runs; the pair goes to DATA_DIR/pair, the calls to
# DATA_DIR/pair/run.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/cnv_planted}
depth=${DEPTH:-20}
threads=${THREADS:-6}
pair=$data/pair

bench_need dwgsim bwa samtools bcftools cnvkit python3

ONLY_DATA=1 DEPTH=$depth THREADS=$threads bash "$(dirname "$0")/cnv_planted_events.sh" "$data"

# The haplotypes, the copies of each sample and the truth SNPs, made in a
# staging folder (output_staged, its argument).
make_copies() {
  [ -r "$pair/snps.tsv" ] && return
  python3 - "$data/ref.fa" "$1" <<'PY'
import os, random, sys
ref, out = sys.argv[1], sys.argv[2]
rng = random.Random(163)
seqs, name = {}, None
for line in open(ref):
    if line.startswith('>'):
        name = line[1:].split()[0]
        seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: ''.join(v) for k, v in seqs.items()}
hap = {'A': {}, 'B': {}}
with open(out + '/snps.tsv', 'w') as snps:
    for c, s in seqs.items():
        a, b = list(s), list(s)
        pos = 0
        while True:
            pos += rng.randint(500, 1500)
            if pos > len(s):
                break
            alt = rng.choice([x for x in 'ACGT' if x != s[pos - 1]])
            carrier = rng.choice('AB')
            (a if carrier == 'A' else b)[pos - 1] = alt
            snps.write('%s\t%d\t%s\t%s\t%s\n' % (c, pos, s[pos - 1], alt, carrier))
        hap['A'][c], hap['B'][c] = ''.join(a), ''.join(b)


def write(path, contigs):
    with open(path, 'w') as f:
        for c, s in contigs:
            f.write('>%s\n' % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + '\n')


A, B = hap['A'], hap['B']
loh = ('chr1', 300000, 600000)
gain = ('chr1', 1200000, 1500000)
loss = ('chr2', 700000, 1000000)
b_tumor = dict(B)
c, s, e = loh
b_tumor[c] = B[c][:s] + A[c][s:e] + B[c][e:]
c, s, e = loss
b_tumor[c] = B[c][:s] + B[c][e:]
c, s, e = gain
copies = {
    'normal': [[('hA_' + k, v) for k, v in A.items()], [('hB_' + k, v) for k, v in B.items()]],
    'tumor': [[('tA_' + k, v) for k, v in A.items()], [('tB_' + k, v) for k, v in b_tumor.items()],
              [('tG_' + c, A[c][s:e])]],
}
for sample, list_ in copies.items():
    for k, contigs in enumerate(list_, 1):
        os.makedirs('%s/%s' % (out, sample), exist_ok=True)
        write('%s/%s/copy%d.fa' % (out, sample, k), contigs)
PY
}

# simulate_pair STAGE NAME SEED: NAME.bam for $pair, from the copies in
# $pair/NAME, made in STAGE.
simulate_pair() {
  [ -r "$pair/$2.bam.bai" ] && return 0
  bench_dwgsim_bam "$data/ref.fa" "$pair/$2" "$2" "$3" "$depth" "$threads" "$1/$2.bam" -r 0
}

# Made once, as staged steps of the pair's folder (bench_data_keep,
# output_staged); a pair made whole is only read.
if [ ! -r "$pair/snps.tsv" ] || [ ! -r "$pair/normal.bam.bai" ] || [ ! -r "$pair/tumor.bam.bai" ]; then
  bench_data_keep "$pair"
  output_staged "$pair" make_copies
  output_staged "$pair" simulate_pair normal 21
  output_staged "$pair" simulate_pair tumor 22
fi
[ -x "$build/olvex" ] || bench_build olvex
# The calls go to a staging folder, moved into $pair/run at the exit.
bench_run_dir "$pair/run" run
bench_workdir

normals=() inputs=()
for n in 1 2 3 4 5 6 7 8; do
  normals+=("$data/normal$n.bam")
  inputs+=(-i "$data/normal$n.bam")
done
echo "olvex panel (wall cpu peak_MB): $(bench_timed taskset -c 2-7 "$build/olvex" -t "$threads" -r "$data/ref.fa" \
  "${inputs[@]}" --algo CNV --target "$data/t.bed" --create_pon "$run/pon.h5")"
echo "olvex CNV call (wall cpu peak_MB): $(bench_timed taskset -c 2-7 "$build/olvex" -t "$threads" \
  -r "$data/ref.fa" -i "$pair/tumor.bam" --algo CNV --target "$data/t.bed" --pon "$run/pon.h5" "$run/tumor.seg")"
echo "olvex Somdosage (wall cpu peak_MB): $(bench_timed taskset -c 2-7 "$build/olvex" -t "$threads" \
  -r "$data/ref.fa" -i "$pair/tumor.bam" -i "$pair/normal.bam" --interval "$data/t.bed" --algo Somdosage \
  --tumor_sample tumor --normal_sample normal --tan_normal "$run/tumor.seg.tn.tsv" --cnv "$run/tumor.seg" \
  "$run/som")"

(
  cd "$run"
  # The normal's het SNPs of the truth inside the targets, as bcftools calls
  # them in the pair.
  awk 'NR == FNR { t[$1] = t[$1] " " $2 "-" $3; next }
       { n = split(t[$1], r, " "); for (i = 1; i <= n; ++i) { split(r[i], b, "-");
         if ($2 > b[1] && $2 <= b[2]) { print $1 "\t" $2; break } } }' "$data/t.bed" "$pair/snps.tsv" >snps.pos
  taskset -c 2-7 bcftools mpileup -f "$data/ref.fa" -R snps.pos -a AD,DP -Ou "$pair/tumor.bam" "$pair/normal.bam" \
    2>/dev/null | taskset -c 2-7 bcftools call -m -Oz -o pair.vcf.gz 2>/dev/null
  taskset -c 2-7 cnvkit batch "$pair/tumor.bam" --normal "${normals[@]}" --targets "$data/t.bed" \
    --fasta "$data/ref.fa" --method amplicon --output-reference ck_ref.cnn --output-dir ck -p "$threads" \
    >ck.log 2>&1 || {
    tail -n 20 ck.log >&2
    bench_fail "cnvkit batch failed"
  }
  taskset -c 2-7 cnvkit segment -m cbs --vcf pair.vcf.gz -i tumor -n normal ck/tumor.cnr -o ck/tumor.cbs.cns \
    >>ck.log 2>&1
  taskset -c 2-7 cnvkit call -m clonal --vcf pair.vcf.gz -i tumor -n normal ck/tumor.cbs.cns \
    -o ck/tumor.call.cns >>ck.log 2>&1
) || bench_fail "cnvkit or bcftools failed (see $run/ck.log)"

python3 - "$data/t.bed" "$run/som.seg" "$run/som_tumor.het" "$run/ck/tumor.call.cns" <<'PY'
import math, sys
bed, ours, het, peer = sys.argv[1:5]
targets = [(l.split()[0], int(l.split()[1]), int(l.split()[2])) for l in open(bed)]
sites = [(l.split()[0], int(l.split()[1])) for l in open(het)]
# contig, 0-based start, end, name, MAF rule, expected log2 copy ratio.
events = [('chr1', 300000, 600000, 'LOH', 'low', 0.0),
          ('chr1', 1200000, 1500000, 'gain', 'third', math.log2(1.5)),
          ('chr2', 700000, 1000000, 'one-copy loss', 'low', -1.0)]


def table(path):
    rows = [l.rstrip('\n').split('\t') for l in open(path)]
    head = {k: i for i, k in enumerate(rows[0])}
    return head, rows[1:]


def targets_before(contig, pos):
    return sum(1 for c, s, e in targets if c == contig and e <= pos)


def sites_before(contig, pos):
    return sum(1 for c, p in sites if c == contig and p <= pos)


def overlap(c, s, e, ev):
    return min(e, ev[2]) - max(s, ev[1]) if c == ev[0] else 0


def largest(segs, ev):
    """The segment that overlaps event ev most and its ends' distances from the truth in targets."""
    c, s, e = ev[:3]
    big = max((g for g in segs if overlap(g[0], g[1], g[2], ev) > 0), key=lambda g: overlap(g[0], g[1], g[2], ev))
    return big, targets_before(c, big[1]) - targets_before(c, s), targets_before(c, big[2]) - targets_before(c, e)


def maf_ok(rule, maf):
    return maf < 0.1 if rule == 'low' else abs(maf - 1 / 3) < 0.05 if rule == 'third' else maf > 0.4


ok = True
head, rows = table(ours)
segs = [(r[head['Chromosome']], int(r[head['Start']]), int(r[head['End']]), float(r[head['MAF_Post_Mode']]),
         float(r[head['Segment_Mean_Post_Mode']]), int(r[head['Num_SNPs']])) for r in rows]
print('olvex Somdosage: %d segments, %d tumor het sites' % (len(segs), len(sites)))
print('  %-14s %-24s %6s %6s %6s %6s %5s %8s %8s  %s' % ('event', 'segment', 'dT0', 'dT1', 'dS0', 'dS1', 'SNPs',
                                                         'MAF', 'log2', 'rules'))
used = set()
for ev in events:
    c, s, e, name, rule, cr = ev
    big, dt0, dt1 = largest(segs, ev)
    used.add(big)
    many = [g for g in segs if overlap(g[0], g[1], g[2], ev) > (e - s) // 10]
    ds0 = sites_before(c, big[1]) - sites_before(c, s)
    ds1 = sites_before(c, big[2]) - sites_before(c, e)
    good = len(many) == 1 and abs(dt0) <= 3 and abs(dt1) <= 3 and maf_ok(rule, big[3]) and abs(big[4] - cr) < 0.25
    ok = ok and good
    print('  %-14s %-24s %+6d %+6d %+6d %+6d %5d %8.4f %8.4f  %s' % (
        name, '%s:%d-%d' % (c, big[1], big[2]), dt0, dt1, ds0, ds1, big[5], big[3], big[4],
        'hold' if good else 'FAIL (%d segments over a tenth of it)' % len(many)))
for g in segs:
    if g in used:
        continue
    good = maf_ok('balanced', g[3]) and abs(g[4]) < 0.25
    ok = ok and good
    print('  %-14s %-24s %6s %6s %6s %6s %5d %8.4f %8.4f  %s' % ('(no event)', '%s:%d-%d' % g[:3], '', '', '', '',
                                                                 g[5], g[3], g[4], 'hold' if good else 'FAIL'))

head, rows = table(peer)
segs = [(r[head['chromosome']], int(r[head['start']]), int(r[head['end']]), r[head['baf']], float(r[head['log2']]),
         r[head['cn']], r[head['cn1']], r[head['cn2']], int(r[head['probes']])) for r in rows]
print('cnvkit (segment -m cbs --vcf, call -m clonal --vcf): %d segments' % len(segs))
print('  %-14s %-24s %6s %6s %7s %8s %8s %3s %3s %3s' % ('event', 'segment', 'dT0', 'dT1', 'probes', 'BAF', 'log2',
                                                         'cn', 'cn1', 'cn2'))
used = set()
for ev in events:
    c, name = ev[0], ev[3]
    big, dt0, dt1 = largest(segs, ev)
    used.add(big)
    print('  %-14s %-24s %+6d %+6d %7d %8s %8.4f %3s %3s %3s' % (name, '%s:%d-%d' % (c, big[1] + 1, big[2]), dt0,
                                                                 dt1, big[8], big[3][:8], big[4], *big[5:8]))
for g in segs:
    if g not in used:
        print('  %-14s %-24s %6s %6s %7d %8s %8.4f %3s %3s %3s' % ('(no event)', '%s:%d-%d' % (g[0], g[1] + 1, g[2]),
                                                                   '', '', g[8], g[3][:8], g[4], *g[5:8]))
sys.exit(0 if ok else 'olvex: an event is not one segment within three targets of the truth, or a MAF or '
         'copy-ratio rule does not hold')
PY

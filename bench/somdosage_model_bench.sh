#!/usr/bin/env bash
# Times Somdosage's close alone (no reads: the sites come from --tumor_het)
# on simulated het files of SITES sites each (default 10,000, 100,000 and
# 1,000,000) with the default sample counts, and prints the wall and CPU
# time of the best of REPEAT (3) runs, the peak memory and the time per site
# relative to the smallest size (near 1 means linear scaling).
#
# Each size has its own data: two contigs of targets of 300 bases one every
# 400, fifteen sites per target 20 bases apart, tumor depth 60. Each contig
# is cut in five equal stretches: balanced (minor-allele fraction 0.5, log2
# copy ratio 0), copy-neutral LOH (0.05, 0), gain (1/3, log2 1.5), one-copy
# loss (0.02, -1), balanced again; the copy-ratio values carry normal noise
# of sd 0.2 and the CNV segments are the planted stretches. No peer models
# these files, so before any time is printed the run is checked against the
# truth instead: the balanced stretches' MAF_Post_Mode above 0.4, LOH and
# loss below 0.1, gain within 0.05 of 1/3, each weighted by its sites.
# Each size runs at every count of THREADS ("1 8"); the segmentation's tail
# probabilities and permutation statistics, the per-site signal and the
# allele-fraction likelihood sums run on the pool, and the files must be the
# same for every count (checked before any time is printed).
#   bash bench/somdosage_model_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/somdosage_model, not in the repository)
# keeps the simulated files between runs.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somdosage_model}
sizes=${SITES:-10000 100000 1000000}
repeat=${REPEAT:-3}
threads=${THREADS:-1 8}

bench_need python3 samtools
bench_build olvex
bench_workdir

make_data() {
  [ -r "$1/t.het" ] && return
  bench_make_data "$1" make_set "$2"
}
# make_set DIR SITES: the set, made in a data folder of its own (bench_make_data).
make_set() {
  local dir=$1 sites=$2
  python3 - "$dir" "$sites" <<'PY'
import math, random, sys
out, sites = sys.argv[1], int(sys.argv[2])
rng = random.Random(sites)
per_target, step, width, depth = 15, 400, 300, 60
targets = (sites + per_target - 1) // per_target
per_contig = (targets + 1) // 2
# (minor-allele fraction, log2 copy ratio, call) of the five stretches.
levels = [(0.5, 0.0, '0'), (0.05, 0.0, '0'), (1 / 3, math.log2(1.5), '+'), (0.02, -1.0, '-'), (0.5, 0.0, '0')]
with open(out + '/ref.fa', 'w') as ref:
    for c in ('chr1', 'chr2'):
        ref.write('>%s\n' % c)
        seq = ''.join(rng.choice('ACGT') for _ in range(1000))
        length = per_contig * step + 1000
        for i in range(0, length, 1000):
            ref.write(seq[:min(1000, length - i)] + '\n')
with open(out + '/t.bed', 'w') as bed, open(out + '/t.tn.tsv', 'w') as tn, \
        open(out + '/t.seg', 'w') as seg, open(out + '/t.het', 'w') as het, open(out + '/truth.tsv', 'w') as truth:
    tn.write('contig\tstart\tstop\tname\tT\n')
    seg.write('Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n')
    het.write('CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n')
    left = sites
    for c in ('chr1', 'chr2'):
        stretch = per_contig // 5
        for k, (maf, cr, call) in enumerate(levels):
            first = k * stretch
            last = per_contig if k == 4 else (k + 1) * stretch
            for t in range(first, last):
                start = t * step + 1000
                bed.write('%s\t%d\t%d\n' % (c, start, start + width))
                tn.write('%s\t%d\t%d\tt%d\t%.6f\n' % (c, start + 1, start + width, t, cr + rng.gauss(0, 0.2)))
                for s in range(per_target):
                    if left == 0:
                        break
                    left -= 1
                    f = maf if rng.random() < 0.5 else 1 - maf
                    alt = sum(rng.random() < f for _ in range(depth))
                    if alt == 0 or alt == depth:
                        alt = 1 if alt == 0 else depth - 1
                    het.write('%s\t%d\t%d\t%d\n' % (c, start + 10 + 20 * s + 1, depth - alt, alt))
            seg.write('T\t%s\t%d\t%d\t%d\t%.4f\t%s\n' % (c, first * step + 1001, (last - 1) * step + 1000 + width,
                                                       last - first, cr, call))
            truth.write('%s\t%d\t%d\t%.6f\n' % (c, first * step + 1000, (last - 1) * step + 1000 + width, maf))
PY
  samtools faidx "$dir/ref.fa"
}

# Site-weighted share of each truth stretch's sites whose segment meets its
# MAF rule; fails below 0.95.
check() {
  python3 - "$1/truth.tsv" "$2.seg" <<'PY' || bench_fail "modelled MAF does not meet the planted truth"
import sys
truth = [l.split() for l in open(sys.argv[1])]
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[2])][1:]
ok = total = 0
for c, s, e, maf in truth:
    s, e, maf = int(s), int(e), float(maf)
    for r in rows:
        if r[1] != c: continue
        overlap = min(e, int(r[3])) - max(s, int(r[2]))
        if overlap <= 0: continue
        m = float(r[18])
        good = m > 0.4 if maf == 0.5 else (m < 0.1 if maf < 0.1 else abs(m - 1 / 3) < 0.05)
        total += overlap
        ok += overlap if good else 0
share = ok / total
print('truth check: %.3f of the planted bases in segments of the right MAF' % share, file=sys.stderr)
sys.exit(0 if share >= 0.95 else 1)
PY
}

printf '%-9s %7s %8s %8s %8s %12s\n' sites threads wall_s cpu_s peak_mb per_site_rel
base=""
for n in $sizes; do
  dir=$data/s$n
  make_data "$dir" "$n"
  first=""
  for t in $threads; do
    cmd=("$build/olvex" -t "$t" -r "$dir/ref.fa" --interval "$dir/t.bed" --algo Somdosage --tumor_sample T
      --normal_sample N --tan_normal "$dir/t.tn.tsv" --cnv "$dir/t.seg" --tumor_het "$dir/t.het" "$work/out$n.t$t")
    "${cmd[@]}" > /dev/null 2> "$work/err" || { tail -n 20 "$work/err" >&2; bench_fail "failed: ${cmd[*]}"; }
    check "$dir" "$work/out$n.t$t"
    if [ -z "$first" ]; then
      first=$t
    else
      for e in seg af.param cr.param; do
        cmp -s "$work/out$n.t$first.$e" "$work/out$n.t$t.$e" || bench_fail "$n sites: .$e differs at -t $t from -t $first"
      done
    fi
    read -r wall cpu peak < <(bench_best_timed "$repeat" "${cmd[@]}")
    [ -n "$base" ] || base=$(awk -v w="$wall" -v n="$n" 'BEGIN { print w / n }')
    printf '%-9s %7s %8s %8s %8s %12.2f\n' "$n" "$t" "$wall" "$cpu" "$peak" \
      "$(awk -v w="$wall" -v n="$n" -v b="$base" 'BEGIN { print w / n / b }')"
  done
done

#!/usr/bin/env bash
# Times what CNV does after the traversal, from coverage tables (no reads, so
# the run is its close): the panel of normals built from 20 exome-like
# samples over TARGETS (50,000) targets, and one sample called against that
# panel, beside CNVkit's `reference` (the panel's peer) and `fix` plus
# `segment -m cbs` (the call's peer) on the same counts. Prints wall time,
# CPU time (user + sys) and peak memory of the best of REPEAT (3) runs by
# wall time, olvex at -t 1 and -t 8 (the peer's segmentation with 1 and 8
# processes), and the ratios olvex/CNVkit (bench_scaling; CPU time varies
# far less than wall time on a shared machine). Before any time is printed,
# both tools must call the two planted events of the sample (a gain and a
# loss of 600 targets each).
#   bash bench/cnv_close_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/cnv_close, not in the repository) gets,
# once, a random reference of 2 x 30 Mb, the targets (100 to 300 bases, one
# every 1,180 bases), the counts (per target a depth, per sample a depth
# factor and shared bias profiles, Poisson draws) as olvex coverage tables
# and as CNVkit .cnn files (depth = count x 100 / length; no antitargets).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/cnv_close}
targets=${TARGETS:-50000}
repeat=${REPEAT:-3}

bench_need cnvkit samtools
/usr/bin/python3 -c "import numpy" 2>/dev/null || bench_fail "missing python3-numpy"
[ -x "$build/olvex" ] || bench_build olvex

make_data() {
  [ -r "$data/sample.tsv" ] && [ -r "$data/ref.fa.fai" ] && return
  bench_make_data "$data" make_set
}
# The set, made in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  mkdir -p "$data/cnn"
  bench_random_ref "$data/ref.fa" 60000000 43
  samtools faidx "$data/ref.fa"
  /usr/bin/python3 - "$data" "$targets" <<'PY'
import math, sys
import numpy as np
data, count = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(31)
fai = [l.split('\t')[:2] for l in open(data + '/ref.fa.fai')]
targets = []
per = count // len(fai)
for contig, _ in fai:
    for i in range(per):
        start = 1000 + i * 1180 + int(rng.integers(0, 400))
        targets.append((contig, start, start + int(rng.integers(100, 300)), 't%d' % len(targets)))
length = np.array([t[2] - t[1] for t in targets], float)
samples = 21
depth = 30 * length / 100 * rng.uniform(0.5, 1.5, len(targets))
bias = rng.normal(0, 0.1, (len(targets), 6)) @ rng.normal(0, 1, (6, samples))
mean = depth[:, None] * rng.uniform(0.7, 1.4, samples)[None, :] * 2.0 ** bias
# The called sample (the last): a gain and a loss of 600 targets each.
mean[5000:5600, -1] *= 1.5
mean[35000:35600, -1] *= 0.5
counts = rng.poisson(mean)
names = ['N%02d' % (s + 1) for s in range(samples - 1)] + ['T']
with open(data + '/t.bed', 'w') as f:
    for t in targets:
        f.write('%s\t%d\t%d\t%s\n' % t)


def table(path, cols):
    with open(path, 'w') as f:
        f.write('##fileFormat  = tsv\n##title= Read counts per target and sample\n')
        f.write('contig\tstart\tstop\tname\t' + '\t'.join(names[c] for c in cols) + '\n')
        for t, row in zip(targets, counts):
            f.write('%s\t%d\t%d\t%s\t' % t + '\t'.join(str(row[c]) for c in cols) + '\n')


table(data + '/normals.tsv', range(samples - 1))
table(data + '/sample.tsv', [samples - 1])
for c, name in enumerate(names):
    with open('%s/cnn/%s.targetcoverage.cnn' % (data, name), 'w') as f:
        f.write('chromosome\tstart\tend\tgene\tdepth\tlog2\n')
        for t, row, n in zip(targets, counts, length):
            d = row[c] * 100.0 / n
            f.write('%s\t%d\t%d\t%s\t%g\t%g\n' % (t + (d, math.log2(d) if d > 0 else -20.0)))
    with open('%s/cnn/%s.antitargetcoverage.cnn' % (data, name), 'w') as f:
        f.write('chromosome\tstart\tend\tgene\tdepth\tlog2\n')
PY
}

make_data
bench_workdir
ref=(--no-gc --no-edge --no-rmask)
olvex=(taskset -c 2-7 "$build/olvex" -r "$data/ref.fa" --algo CNV --target "$data/t.bed" --target_padding 0)
cnvkit_reference=(taskset -c 2-7 cnvkit reference "$data"/cnn/N*.cnn "${ref[@]}" -o "$work/ck.cnn")
cnvkit_fix=(taskset -c 2-7 cnvkit fix "$data/cnn/T.targetcoverage.cnn" "$data/cnn/T.antitargetcoverage.cnn"
  "$work/ck.cnn" "${ref[@]}" -o "$work/T.cnr")
cnvkit_segment=(taskset -c 2-7 cnvkit segment -m cbs "$work/T.cnr" -o "$work/T.cns")

# Both tools call the planted events before any time counts: a segment of
# olvex's file with call +/- over most of each event, and a CNVkit segment of
# log2 above 0.3 / below -0.3 there.
"${olvex[@]}" --coverage "$data/normals.tsv" --create_pon "$work/pon.h5" >/dev/null 2>&1 ||
  bench_fail "olvex panel creation failed"
"${olvex[@]}" --coverage "$data/sample.tsv" --pon "$work/pon.h5" "$work/T.seg" >/dev/null 2>&1 ||
  bench_fail "olvex call failed"
"${cnvkit_reference[@]}" >/dev/null 2>&1 || bench_fail "cnvkit reference failed"
"${cnvkit_fix[@]}" >/dev/null 2>&1 || bench_fail "cnvkit fix failed"
"${cnvkit_segment[@]}" >/dev/null 2>&1 || bench_fail "cnvkit segment failed"
python3 - "$data/t.bed" "$work/T.seg" "$work/T.cns" <<'PY' || bench_fail "an event is not called"
import sys
targets = [l.split()[:3] for l in open(sys.argv[1])]
events = [(5000, 5600, 1), (35000, 35600, -1)]
ours = [(f[1], int(f[2]) - 1, int(f[3]), {'+': 1, '-': -1}.get(f[6], 0))
        for f in (l.rstrip('\n').split('\t') for l in open(sys.argv[2])) if f[0] != 'Sample']
peer = [(f[0], int(f[1]), int(f[2]), 1 if float(f[4]) > 0.3 else -1 if float(f[4]) < -0.3 else 0)
        for f in (l.rstrip('\n').split('\t') for l in open(sys.argv[3])) if f[0] != 'chromosome']
for label, segs in (('olvex', ours), ('cnvkit', peer)):
    for first, last, call in events:
        c, s, e = targets[first][0], int(targets[first][1]), int(targets[last - 1][2])
        covered = sum(min(b, e) - max(a, s) for g, a, b, k in segs if g == c and k == call and a < e and b > s)
        if covered < 0.9 * (e - s):
            sys.exit('%s: event at targets %d-%d not called' % (label, first, last))
PY


# The peer's call is two commands, timed as one script; its segmentation
# runs 1 or 8 processes (segment -p) beside olvex's -t 1 and -t 8.
for t in 1 8; do
  {
    printf '%q ' "${cnvkit_fix[@]}"
    printf '&& '
    printf '%q ' "${cnvkit_segment[@]}" -p "$t"
    echo
  } >"$work/ck_call$t.sh"
done

# The olvex commands run at -t 1 and -t 8: the segmentation's tail
# probabilities and permutation statistics go to the pool.
olvex_t=("${olvex[@]:0:4}" -t THREADS "${olvex[@]:4}")
echo "panel of normals (20 samples) against cnvkit reference (single process):"
bench_scaling "$repeat" "cnvkit reference" "${cnvkit_reference[@]}" --- \
  "${olvex_t[@]}" --coverage "$data/normals.tsv" --create_pon "$work/pon.h5"
echo "one sample called against the panel, against cnvkit fix + segment -m cbs -p N:"
bench_scaling "$repeat" "cnvkit fix + segment cbs" bash "$work/ck_callTHREADS.sh" --- \
  "${olvex_t[@]}" --coverage "$data/sample.tsv" --pon "$work/pon.h5" "$work/T.seg"

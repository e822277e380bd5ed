#!/usr/bin/env bash
# One sample's segmentation with the defaults (bench/cnv_segment_bench.cpp:
# outlier smoothing, 10,000 permutations, alpha 0.01) against CNVkit's
# "segment -m cbs" at the same significance (-t 0.01) on the same 200,000
# log2 values: 22 contigs of planted levels (runs of 20 to 2,000 targets at
# log2 0, +-0.5, 0.8 or -1.0) with noise of sd 0.2. Both must place a
# breakpoint within two targets of each other at every planted step (or
# neither near it) before any time is printed. Wall time, best of 3 (our driver) and of 2 (CNVkit,
# which also reads and writes its tables), and the ratio.
#   bash bench/cnv_segment_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_workdir
bench_need cnvkit
bench_driver cnv_segment_bench "${1:-}"

/usr/bin/python3 - "$work/sample.cnr" "$work/steps.txt" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(157)
levels = [0.0, 0.0, 0.5, -0.5, 0.8, -1.0]
with open(sys.argv[1], "w") as cnr, open(sys.argv[2], "w") as steps:
    cnr.write("chromosome\tstart\tend\tgene\tlog2\tdepth\tweight\n")
    index = 0
    for c in range(1, 23):
        n = 200000 // 22 + (1 if c <= 200000 % 22 else 0)
        i, level = 0, 0.0
        while i < n:
            run = int(rng.integers(20, 2001))
            new = level
            while new == level:
                new = float(rng.choice(levels))
            if i > 0 and run >= 20 and n - i >= 20:
                steps.write("chr%d\t%d\n" % (c, i))
            level = new
            for k in range(min(run, n - i)):
                cnr.write("chr%d\t%d\t%d\t-\t%.6f\t100\t1\n" % (c, 1000 * (i + k), 1000 * (i + k) + 200,
                                                                level + rng.normal(0, 0.2)))
            i += run
PY

bench_best ours wall 3 taskset -c 2 "$driver" "$work/sample.cnr"
cp "$work/out" "$work/ours.tsv"
bench_best peer wall 2 taskset -c 3 cnvkit segment -m cbs -t 0.01 -p 1 "$work/sample.cnr" -o "$work/peer.cns"

/usr/bin/python3 - "$work/steps.txt" "$work/ours.tsv" "$work/peer.cns" <<'PY' || bench_fail "breakpoints differ"
import collections, sys
steps = [(c, int(i)) for c, i in (l.split() for l in open(sys.argv[1]))]
ours, theirs = collections.defaultdict(list), collections.defaultdict(list)
first = {}
offset, previous = 0, None
for line in open(sys.argv[2]):
    contig, start, count, _ = line.split("\t")
    first.setdefault(contig, int(start))
    if int(start) != first[contig]:
        ours[contig].append(int(start) - first[contig])
for line in list(open(sys.argv[3]))[1:]:
    f = line.split("\t")
    if f[0] == previous:
        theirs[f[0]].append(int(f[1]) // 1000)
    previous = f[0]
def nearest(found, at):
    near = [v for v in found if abs(v - at) <= 5]
    return min(near, key=lambda v: abs(v - at)) if near else None
bad, missed = [], 0
for contig, at in steps:
    a, b = nearest(ours[contig], at), nearest(theirs[contig], at)
    if a is None and b is None:
        missed += 1
    elif a is None or b is None or abs(a - b) > 2:
        bad.append("%s:%d ours %s CNVkit %s" % (contig, at, a, b))
extra_ours = sum(1 for c in ours for v in ours[c] if nearest(theirs[c], v) is None or abs(nearest(theirs[c], v) - v) > 2)
extra_theirs = sum(1 for c in theirs for v in theirs[c] if nearest(ours[c], v) is None or abs(nearest(ours[c], v) - v) > 2)
print("planted steps %d (%d found by neither within 5 targets); breakpoints ours %d, CNVkit %d; without a "
      "counterpart: ours %d, CNVkit %d" % (len(steps), missed, sum(map(len, ours.values())),
                                           sum(map(len, theirs.values())), extra_ours, extra_theirs))
if bad:
    sys.exit("steps where the two disagree: " + "; ".join(bad[:20]))
PY
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "200,000 targets: olvex %.2f s, cnvkit segment -m cbs %.2f s, ratio olvex/peer %.3f\n", o, p, o / p }'

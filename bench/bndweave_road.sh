#!/usr/bin/env bash
# Road test of Bndweave on Germscan's single breakends of the simulated
# structural-variant sets (bench/sv_breakend_set.sh makes them: planted
# deletions, duplications, inversions, insertions and reciprocal
# translocations, straight and inverted). Bndweave mates the breakends of
# `Germscan --var_type snp,indel,bnd`; a mated pair is true when its two ends
# lie within 10 bases of two breakpoints of one planted event. Printed per
# set and kind: planted germline events, events with a true pair, and false
# pairs; then, for the translocations, delly's BND calls of the same reads
# beside ours (a delly call counts when both of its ends lie within 10 bases
# of the event's two cuts).
#   bash bench/bndweave_road.sh [SET ...]   (default: every set under $DATA)
# Sets live in ${DATA:-/work/benchdata/i9}/s<SEED>-<depths>-<error>; a set
# named but missing is made with bench/sv_breakend_set.sh SEED.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
pin=(taskset -c "${CORES:-2-7}")
threads=${THREADS:-6}
bench_need bcftools delly python3 taskset
data=${DATA:-/work/benchdata/i9}
if [ -z "${NO_BUILD:-}" ]; then bench_build olvex; fi
olvex=${OLVEX:-$build/olvex}

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then
  for d in "$data"/s*; do [ -r "$d/germscan.vcf.gz" ] && sets+=("$(basename "$d")"); done
fi
[ ${#sets[@]} -gt 0 ] || bench_fail "no simulated set under $data (bench/sv_breakend_set.sh makes one)"

weave() {
  "${pin[@]}" "$olvex" -t "$threads" -r "$d/ref.fa" --algo Bndweave -v "$d/germscan.vcf.gz" "$d/bndweave.vcf.gz" \
    >"$d/bndweave.log" 2>&1 || { tail "$d/bndweave.log" >&2; bench_fail "Bndweave failed on $s"; }
  # Our output must be what bcftools reads: same records as the input.
  [ "$(bcftools view -H "$d/bndweave.vcf.gz" | wc -l)" = "$(bcftools view -H "$d/germscan.vcf.gz" | wc -l)" ] ||
    bench_fail "Bndweave lost records on $s"
  if [ ! -r "$d/delly.bcf" ]; then
    "${pin[@]}" delly call -g "$d/ref.fa" -o "$d/delly.bcf" "$d/sim.bam" >"$d/delly.log" 2>&1 ||
      bench_fail "delly failed on $s"
  fi
}
for s in "${sets[@]}"; do
  d=$data/$s
  if [ ! -r "$d/germscan.vcf.gz" ]; then
    seed=${s#s}
    NO_BUILD=1 bash "$top/bench/sv_breakend_set.sh" "${seed%%-*}" >/dev/null
  fi
  # What this script adds to the set goes in as a step of its folder's
  # (bench_data_keep), which holds nothing but what the scripts made there:
  # the executable's outputs, and what the step names.
  bench_data_keep "$d"
  output_step --makes "$d/bndweave.log" --makes "$d/delly.bcf" --makes "$d/delly.bcf.csi" --makes "$d/delly.log" weave
done

python3 - "$data" "${sets[@]}" <<'PY'
import re
import subprocess
import sys
from collections import defaultdict

data, sets = sys.argv[1], sys.argv[2:]
WIN = 10
MATE = re.compile(r'[\[\]]([^:\[\]]+):(\d+)[\[\]]')


def truth_events(path):
    events, kinds = defaultdict(set), {}
    for line in open(path):
        if line.startswith('#'):
            continue
        c, p, kind, ev, origin, side, haps = line.rstrip('\n').split('\t')
        events[ev].add((c, int(p)))
        kinds[ev] = (kind, origin)
    return events, kinds


def near(a, b):
    return a[0] == b[0] and abs(a[1] - b[1]) <= WIN


def event_of(end1, end2, events):
    for ev, cuts in events.items():
        cuts = sorted(cuts)
        for i, u in enumerate(cuts):
            for j, v in enumerate(cuts):
                if (i != j or len(cuts) == 1) and near(end1, u) and near(end2, v):
                    return ev
    return None


rows = []
totals = defaultdict(lambda: [0, 0])
false_total = 0
delly_rows = []
for s in sets:
    events, kinds = truth_events('%s/%s/truth.tsv' % (data, s))
    out = subprocess.run(['bcftools', 'query', '-f', '%CHROM\t%POS\t%ALT\n', '%s/%s/bndweave.vcf.gz' % (data, s)],
                         capture_output=True, text=True, check=True).stdout
    found, false = set(), []
    for line in out.splitlines():
        c, p, alts = line.split('\t')
        for a in alts.split(','):
            m = MATE.search(a)
            if not m:
                continue
            ev = event_of((c, int(p)), (m.group(1), int(m.group(2))), events)
            if ev:
                found.add(ev)
            else:
                false.append('%s:%s %s' % (c, p, a))
    false_total += len(false)
    per = defaultdict(lambda: [0, 0])
    for ev, (kind, origin) in kinds.items():
        if origin != 'germline':
            continue
        per[kind][0] += 1
        per[kind][1] += ev in found
        totals[kind][0] += 1
        totals[kind][1] += ev in found
    rows.append((s, per, len(false)))
    for f in false:
        print('  false pair in %s: %s' % (s, f))
    # delly's translocation calls beside ours, per planted translocation.
    dq = subprocess.run(['bcftools', 'query', '-i', 'INFO/SVTYPE="BND"', '-f', '%CHROM\t%POS\t%INFO/CHR2\t%INFO/POS2\t%INFO/CT\n',
                         '%s/%s/delly.bcf' % (data, s)], capture_output=True, text=True, check=True).stdout
    dcalls = [l.split('\t') for l in dq.splitlines()]
    for ev, (kind, origin) in sorted(kinds.items()):
        if kind not in ('tra', 'itra') or origin != 'germline':
            continue
        cuts = sorted(events[ev])
        d = [x for x in dcalls if event_of((x[0], int(x[1])), (x[2], int(x[3])), {ev: events[ev]})]
        delly_rows.append((s, ev, ev in found, '%s %s:%s-%s:%s' % (d[0][4], d[0][0], d[0][1], d[0][2], d[0][3]) if d else '-'))

kinds_order = ['del', 'dup', 'inv', 'ins', 'tra', 'itra']
print('germline events with a true Bndweave pair (ends within %d bases of the event\'s cuts) / planted' % WIN)
print('%-26s' % 'set' + ''.join('%8s' % k for k in kinds_order) + '%8s' % 'false')
for s, per, nf in rows:
    print('%-26s' % s + ''.join('%8s' % ('%d/%d' % tuple(per[k][::-1]) if per[k][0] else '-') for k in kinds_order) + '%8d' % nf)
print('%-26s' % 'all' + ''.join('%8s' % ('%d/%d' % tuple(totals[k][::-1]) if totals[k][0] else '-') for k in kinds_order) +
      '%8d' % false_total)
print()
print('translocations: Bndweave pair and delly BND call (CT, ends) per planted germline event')
for s, ev, ours, theirs in delly_rows:
    print('%-26s %-8s %-8s %s' % (s, ev, 'paired' if ours else '-', theirs))
PY

#!/usr/bin/env bash
# Breakend recall of Germscan on a simulated set with planted structural
# variants (bench/sv_plant.py): a random reference of three contigs with
# deletions, tandem duplications, inversions, novel insertions and both
# orientations of a reciprocal translocation between two contigs (straight,
# and inverted: head to head), some germline (one or both haplotypes), some
# somatic-like (on a third haplotype simulated at a lower depth). Reads are
# simulated per haplotype with dwgsim (2x150), aligned with bwa mem, sorted
# and indexed with samtools; then `Germscan --var_type snp,indel,bnd` runs on
# them. Printed: per kind of event and origin, how many breakpoint sides carry
# a breakend record within 10 bases (any breakend, and one whose '.' points
# to the side the junction lies on), and the count of breakend records that
# lie near no planted breakpoint.
#   bash bench/sv_breakend_set.sh [SEED] [DEPTH_A DEPTH_B DEPTH_C] [ERROR]
# Data stay in ${DATA:-/work/benchdata/i9}/s<SEED>-<depths>-<error>.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
seed=${1:-7} da=${2:-20} db=${3:-12} dc=${4:-8} err=${5:-0.001-0.008}
threads=${THREADS:-6}
pin=(taskset -c "${CORES:-2-7}")
bench_need samtools bcftools bwa dwgsim python3 taskset
data=${DATA:-/work/benchdata/i9}/s$seed-$da-$db-$dc-$err
mkdir -p "$data"

if [ ! -r "$data/sim.bam.bai" ]; then
  python3 "$top/bench/sv_plant.py" "$data" "$seed"
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  for h in A B C; do
    depth=$da
    [ $h = B ] && depth=$db
    [ $h = C ] && depth=$dc
    [ "$depth" = 0 ] && continue
    "${pin[@]}" dwgsim -H -z $((seed * 3 + ${#h})) -C "$depth" -1 150 -2 150 -d 400 -s 40 -e "$err" -E "$err" \
      -r 0 -y 0 -o 1 -P "$h" "$data/hap$h.fa" "$data/reads$h" >/dev/null 2>&1
  done
  for r in 1 2; do
    cat "$data"/reads?.bwa.read$r.fastq.gz >"$data/all.read$r.fastq.gz"
  done
  "${pin[@]}" bwa mem -t "$threads" -R '@RG\tID:sv\tSM:sv\tPL:ILLUMINA\tLB:lib' "$data/ref.fa" \
    "$data/all.read1.fastq.gz" "$data/all.read2.fastq.gz" 2>/dev/null |
    "${pin[@]}" samtools sort -@ 2 -o "$data/sim.bam" -
  samtools index "$data/sim.bam"
  rm -f "$data"/reads?.* "$data"/all.read?.fastq.gz
fi

if [ -z "${NO_BUILD:-}" ]; then bench_build olvex; fi
olvex=${OLVEX:-$build/olvex}
out=$data/germscan.vcf.gz
"${pin[@]}" "$olvex" -t "$threads" -r "$data/ref.fa" -i "$data/sim.bam" --algo Germscan --var_type snp,indel,bnd \
  "$out" >"$data/germscan.log" 2>&1 || { tail "$data/germscan.log" >&2; bench_fail "Germscan failed"; }
bcftools view -H -i 'INFO/SVTYPE="BND"' "$out" | cut -f 1,2,4,5 >"$data/bnd.tsv"

python3 - "$data/truth.tsv" "$data/bnd.tsv" <<'PY'
import sys
from collections import defaultdict
truth = [l.rstrip('\n').split('\t') for l in open(sys.argv[1]) if not l.startswith('#')]
recs = []
for l in open(sys.argv[2]):
    c, pos, refa, alts = l.rstrip('\n').split('\t')
    for a in alts.split(','):
        if a.startswith('.') or a.endswith('.'):
            # "A<clipped>." keeps the reference up to POS (side L, the junction
            # right after it); ".<clipped>A" keeps it from POS on (side R, the
            # junction right before it). Positions below are 0-based, of the
            # first base after the junction.
            if a.endswith('.'):
                recs.append((c, int(pos), 'L'))
            else:
                recs.append((c, int(pos) - 1, 'R'))
win = 10
total, anyhit, sidehit = defaultdict(int), defaultdict(int), defaultdict(int)
used = set()
for c, p, kind, ev, origin, side, haps in truth:
    p = int(p)
    key = (kind, origin)
    total[key] += 1
    near = [i for i, r in enumerate(recs) if r[0] == c and abs(r[1] - p) <= win]
    used.update(near)
    if near:
        anyhit[key] += 1
    if any(recs[i][2] == side for i in near):
        sidehit[key] += 1
print('%-6s %-9s %6s %10s %10s' % ('kind', 'origin', 'sides', 'near', 'near+side'))
for key in sorted(total):
    print('%-6s %-9s %6d %10d %10d' % (key[0], key[1], total[key], anyhit[key], sidehit[key]))
print('breakend alleles: %d, near no planted breakpoint: %d' % (len(recs), len(recs) - len(used)))
PY

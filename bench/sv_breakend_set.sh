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
# The set's folder holds what this script made there and nothing else
# (bench_data_keep): the set, made once in a staging folder (output_staged,
# make_set's argument), the reads drawn in a scratch folder there, removed
# whole; then each run's calls and tables, named by their steps.
bench_data_keep "$data"

make_set() {
  local data=$1 scratch depth h r
  scratch=$(bench_scratch "$data")
  python3 "$top/bench/sv_plant.py" "$data" "$seed"
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  for h in A B C; do
    depth=$da
    [ $h = B ] && depth=$db
    [ $h = C ] && depth=$dc
    [ "$depth" = 0 ] && continue
    "${pin[@]}" dwgsim -H -z $((seed * 3 + ${#h})) -C "$depth" -1 150 -2 150 -d 400 -s 40 -e "$err" -E "$err" \
      -r 0 -y 0 -o 1 -P "$h" "$data/hap$h.fa" "$scratch/reads$h" >/dev/null 2>&1
  done
  for r in 1 2; do
    cat "$scratch"/reads?.bwa.read$r.fastq.gz >"$scratch/all.read$r.fastq.gz"
  done
  "${pin[@]}" bwa mem -t "$threads" -R '@RG\tID:sv\tSM:sv\tPL:ILLUMINA\tLB:lib' "$data/ref.fa" \
    "$scratch/all.read1.fastq.gz" "$scratch/all.read2.fastq.gz" 2>/dev/null |
    "${pin[@]}" samtools sort -@ 2 -T "$scratch/sort" -o "$data/sim.bam" -
  samtools index "$data/sim.bam"
  rm -rf -- "$scratch"
}
if [ ! -r "$data/sim.bam.bai" ]; then output_staged "$data" make_set; fi

if [ -z "${NO_BUILD:-}" ]; then bench_build olvex; fi
olvex=${OLVEX:-$build/olvex}
out=$data/germscan.vcf.gz
call_breakends() {
  "${pin[@]}" "$olvex" -t "$threads" -r "$data/ref.fa" -i "$data/sim.bam" --algo Germscan --var_type snp,indel,bnd \
    "$out" >"$data/germscan.log" 2>&1 || { tail "$data/germscan.log" >&2; bench_fail "Germscan failed"; }
  bcftools view -H -i 'INFO/SVTYPE="BND"' "$out" | cut -f 1,2,4,5,6,10 >"$data/bnd.tsv"
  # The GVCF keeps the breakend alleles that genotyping found below the calling
  # threshold: a miss found there was assembled, one not found there was not.
  gvcf=$data/germscan.g.vcf.gz
  "${pin[@]}" "$olvex" -t "$threads" -r "$data/ref.fa" -i "$data/sim.bam" --algo Germscan --var_type snp,indel,bnd \
    --emit_mode gvcf "$gvcf" >"$data/germscan.g.log" 2>&1 || { tail "$data/germscan.g.log" >&2; bench_fail "Germscan gvcf failed"; }
  bcftools view -H -i 'INFO/SVTYPE="BND"' "$gvcf" | cut -f 1,2,4,5,6,10 >"$data/bnd.g.tsv"
  # Per breakpoint side: primary reads of mapping quality 20 or more whose
  # alignment stops within 3 bases of it with 10 or more clipped bases there.
  samtools view -F 0x904 -q 20 "$data/sim.bam" | awk -v OFS='\t' '
  $6 ~ /^[0-9]+S/ { split($6, a, "S"); if (a[1] + 0 >= 10) print $3, $4 - 1, "R" }
  $6 ~ /[0-9]+S$/ {
    e = $4 - 1; c = $6
    while (match(c, /^[0-9]+[MIDNSHP=X]/)) {
      n = substr(c, RSTART, RLENGTH - 1) + 0; op = substr(c, RLENGTH, 1)
      if (op ~ /[MDN=X]/) e += n
      if (op == "S" && RLENGTH == length(c) && n >= 10) print $3, e, "L"
      c = substr(c, RLENGTH + 1)
    }
  }' | sort | uniq -c | awk -v OFS='\t' '{print $2, $3, $4, $1}' >"$data/clips.tsv"
}
# The executable's outputs name themselves; the logs and tables are named.
output_step --makes "$data/germscan.log" --makes "$data/bnd.tsv" --makes "$data/germscan.g.log" \
  --makes "$data/bnd.g.tsv" --makes "$data/clips.tsv" call_breakends

python3 - "$data/truth.tsv" "$data/bnd.tsv" "$data/bnd.g.tsv" "$data/clips.tsv" "$data/ref.fa" <<'PY'
import os
import sys
from collections import defaultdict
truth = [l.rstrip('\n').split('\t') for l in open(sys.argv[1]) if not l.startswith('#')]
ref, name = defaultdict(list), None
for l in open(sys.argv[5]):
    if l.startswith('>'):
        name = l[1:].strip()
    else:
        ref[name].append(l.strip())
ref = {n: ''.join(v) for n, v in ref.items()}
COMP = str.maketrans('ACGT', 'TGCA')


def shared_base(kind, c1, p1, c2, p2):
    """Whether the aligner keeps exactly one base on both sides of each cut
    of a reciprocal translocation: the first base across one junction
    repeats the reference beside the cut, that of the other junction does
    not. The breakends of both sides then end on one base, at both cuts."""
    def common(a, b):
        n = 0
        while n < min(len(a), len(b)) and a[n] == b[n]:
            n += 1
        return n
    A, B = ref[c1], ref[c2]
    if kind == 'tra':  # A[:p1] + B[p2:] and B[:p2] + A[p1:]
        after, before = common(B[p2:p2 + 20], A[p1:p1 + 20]), common(B[p2 - 20:p2][::-1], A[p1 - 20:p1][::-1])
    else:  # A[:p1] + rc(B[:p2]) and rc(A[p1:]) + B[p2:]
        after = common(B[p2 - 20:p2][::-1].translate(COMP), A[p1:p1 + 20])
        before = common(B[p2:p2 + 20].translate(COMP), A[p1 - 20:p1][::-1])
    return after + before == 1




def breakends(path):
    out = []
    for l in open(path):
        c, pos, refa, alts, qual, sample = l.rstrip('\n').split('\t')
        for a in alts.split(','):
            if a.startswith('.') or a.endswith('.'):
                # "A<clipped>." keeps the reference up to POS (side L, the
                # junction right after it); ".<clipped>A" keeps it from POS on
                # (side R, the junction right before it). Positions are
                # 0-based, of the first base after the junction.
                p, side = (int(pos), 'L') if a.endswith('.') else (int(pos) - 1, 'R')
                out.append((c, p, side, qual, sample.split(':')[1] if ':' in sample else '.', pos))
    return out


recs, grecs = breakends(sys.argv[2]), breakends(sys.argv[3])
clips = defaultdict(int)
for l in open(sys.argv[4]):
    c, p, side, n = l.split()
    clips[(c, int(p), side)] = int(n)
win = 10
total, anyhit, sidehit, causes = defaultdict(int), defaultdict(int), defaultdict(int), defaultdict(int)
ends, kinds = defaultdict(list), {}
used = set()
for c, p, kind, ev, origin, side, haps in truth:
    p = int(p)
    key = (kind, origin)
    kinds[ev] = key
    total[key] += 1
    near = [i for i, r in enumerate(recs) if r[0] == c and abs(r[1] - p) <= win]
    used.update(near)
    if near:
        anyhit[key] += 1
    same = sum(recs[i][2] == side for i in near)
    ends[ev].append('%s:%d%s=%d' % (c, p, side, same))
    if same:
        sidehit[key] += 1
    else:
        # Why the GVCF run's breakend alleles of this side did not make a
        # record: no such allele (not assembled); it shares its site with a
        # breakend allele of the other side, or with another allele of its
        # own side (the site's alternates then split the reads between them
        # and none passes the emit confidence alone); or it is alone and
        # below the calling threshold.
        g = [r for r in grecs if r[0] == c and abs(r[1] - p) <= win and r[2] == side]
        if not g:
            why = 'not assembled'
        else:
            sides = [r[2] for r in grecs if r[0] == c and r[5] == g[0][5]]
            why = ('shares its site with the other side' if len(set(sides)) > 1 else
                   'shares its site with its own side' if len(sides) > 1 else 'alone below the threshold')
        causes[(kind, origin, why)] += 1
        if os.environ.get('LIST'):
            n = sum(clips[(c, q, side)] for q in range(p - 3, p + 4))
            print('miss %s:%d %s %s %s %s: %d clipped reads; %s (QUAL %s AD %s)' %
                  (c, p, side, kind, ev, origin, n, why, g[0][3] if g else '-', g[0][4] if g else '-'))
print('%-6s %-9s %6s %10s %10s' % ('kind', 'origin', 'sides', 'near', 'near+side'))
for key in sorted(total):
    print('%-6s %-9s %6d %10d %10d' % (key[0], key[1], total[key], anyhit[key], sidehit[key]))
print('breakend alleles: %d, near no planted breakpoint: %d' % (len(recs), len(recs) - len(used)))
# Each translocation: its two breakpoints, each with both sides, and how many
# breakend alleles of that side lie within 10 bases (1 is a single breakend).
print('translocations, breakend alleles per breakpoint side:')
for ev in ends:
    if kinds[ev][0] in ('tra', 'itra'):
        (c1, p1), (c2, p2) = [(x.split(':')[0], int(x.split(':')[1][:-3])) for x in ends[ev][:2]]
        note = ' (one base shared at both cuts)' if shared_base(kinds[ev][0], c1, p1, c2, p2) else ''
        print('  %-7s %-5s %-9s %s%s' % (ev, kinds[ev][0], kinds[ev][1], ' '.join(ends[ev]), note))
print('missed sides by cause:')
for key in sorted(causes):
    print('  %-6s %-9s %-40s %d' % (key[0], key[1], key[2], causes[key]))
PY

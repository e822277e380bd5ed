#!/usr/bin/env bash
# The Python algo host, timed two ways on a 30x BAM:
# 1. A script that writes the depth of every position of a region, one
#    `ctx.coverage(start, end, ctx.fetch_reads(start, end))` per window,
#    against `samtools depth -a` (whose output it must equal first) and
#    mosdepth's per-base depth (a peer only: it counts overlapping mates
#    once, so its numbers differ); wall and CPU seconds and the ratios.
# 2. The host's cost per window: a script with an empty `step`, run with
#    windows of 1000 and of 100 bases; the extra CPU time divided by the
#    extra windows, at -t 1 and -t 8.
#   bash bench/python_depth_bench.sh [IN.bam [REF.fa [REGION_CONTIG]]]
# The default input is /work/benchdata/metrics30/in.bam (dwgsim pairs aligned
# with bwa mem, 30x over 3 Mb contigs; not in the repository), contig c1.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
in=${1:-/work/benchdata/metrics30/in.bam}
ref=${2:-$(dirname "$in")/ref.fa}
contig=${3:-c1}
threads=${THREADS:-8}
rounds=${ROUNDS:-2}

for f in "$in" "$in.bai" "$ref" "$ref.fai"; do
  [ -r "$f" ] || bench_fail "missing $f"
done
for p in samtools mosdepth; do
  command -v "$p" >/dev/null || bench_fail "missing $p (scripts/packages.d/t1.txt)"
done
if [ -n "${PYTHON_BENCH_OLVEX:-}" ]; then
  olvex=$PYTHON_BENCH_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi
bench_workdir
length=$(awk -v c="$contig" '$1 == c { print $2 }' "$ref.fai")
[ -n "$length" ] || bench_fail "no contig $contig in $ref.fai"

cat > "$work/empty.py" <<'EOF'
class Engine:
    def start(self): pass
    def step(self, start, end): pass
    def stop(self): return None

class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine()
    def accumulate(self, result): pass
    def close(self): pass
EOF

echo "input: $in, region $contig (${length} bases), threads $threads"
# Correctness first: the script's depth equals samtools'.
"$olvex" -t "$threads" -r "$ref" -i "$in" --interval "$contig" --algo Python "$top/tests/data/python/depth.py" Algo "$work/olvex.txt" \
  2>"$work/err" || { tail "$work/err" >&2; bench_fail "olvex failed"; }
samtools depth -a -r "$contig" "$in" > "$work/samtools.txt"
bench_same "depth checksums" "$(md5sum < "$work/olvex.txt")" "$(md5sum < "$work/samtools.txt")"

bench_best ow wall "$rounds" "$olvex" -t "$threads" -r "$ref" -i "$in" --interval "$contig" \
  --algo Python "$top/tests/data/python/depth.py" Algo "$work/olvex.txt"
bench_best oc cpu "$rounds" "$olvex" -t "$threads" -r "$ref" -i "$in" --interval "$contig" \
  --algo Python "$top/tests/data/python/depth.py" Algo "$work/olvex.txt"
bench_best sw wall "$rounds" samtools depth -a -r "$contig" -o "$work/samtools.txt" "$in"
bench_best sc cpu "$rounds" samtools depth -a -r "$contig" -o "$work/samtools.txt" "$in"
bench_best mw wall "$rounds" mosdepth -t "$threads" -c "$contig" "$work/mos" "$in"
bench_best mc cpu "$rounds" mosdepth -t "$threads" -c "$contig" "$work/mos" "$in"
printf "%-28s %8s %8s\n" "depth of $contig" "wall s" "cpu s"
printf "%-28s %8.2f %8.2f\n" "olvex -t $threads Python" "$ow" "$oc"
printf "%-28s %8.2f %8.2f\n" "samtools depth -a" "$sw" "$sc"
printf "%-28s %8.2f %8.2f\n" "mosdepth -t $threads" "$mw" "$mc"
awk -v a="$sw" -v b="$ow" -v c="$mw" -v d="$sc" -v e="$oc" -v f="$mc" 'BEGIN {
  printf "ratio samtools/olvex: wall %.2f cpu %.2f; mosdepth/olvex: wall %.2f cpu %.2f\n", a / b, d / e, c / b, f / e }'

# The host's own cost per window.
for t in 1 8; do
  bench_best c1000 cpu "$rounds" "$olvex" -t "$t" -r "$ref" -i "$in" --interval "$contig" \
    --traverse_param 1000000/1000 --algo Python "$work/empty.py"
  bench_best c100 cpu "$rounds" "$olvex" -t "$t" -r "$ref" -i "$in" --interval "$contig" \
    --traverse_param 1000000/100 --algo Python "$work/empty.py"
  awk -v a="$c1000" -v b="$c100" -v n="$length" -v t="$t" 'BEGIN {
    w1 = int((n + 999) / 1000); w2 = int((n + 99) / 100)
    printf "empty step, -t %d: %.2f s cpu at %d windows, %.2f s at %d windows: %.2f us per window\n",
      t, a, w1, b, w2, (b - a) / (w2 - w1) * 1e6 }'
done

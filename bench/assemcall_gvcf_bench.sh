#!/usr/bin/env bash
# The assembly caller's per-base work in gvcf mode against `samtools depth
# -a` as a per-base floor, on a simulated genome: a random reference of SIZE
# bases (default 10 Mb, two contigs), dwgsim pairs of 2x100 at DEPTH (default
# 30x), bwa mem, samtools sort (the same data as pileupcall_bench.sh, shared
# through DATA_DIR).
#   olvex -t N --algo Assemcall --emit_mode gvcf   (N in THREADS, default "1 8")
#   samtools depth -a -@ N
# The output is checked first: its records tile every position of every
# contig once and `bcftools convert --gvcf2vcf` expands it. Then each run is
# timed (wall, CPU, peak memory) and the run's own timers split the work:
# the activity step ("fetch_ref", "fetch", "calc", "active", "tracker") and
# the reference confidence ("clip_region", "calc_inactive"). Printed: bases
# per second of the whole run, of each part (bases over that part's wall
# time summed over threads, per thread), and the run's bases per second
# against samtools depth's (the ratio; above 1 is faster).
#   bash bench/assemcall_gvcf_bench.sh [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/pileupcall}
size=${SIZE:-10000000}
depth=${DEPTH:-30}
threads=${THREADS:-"1 8"}

bench_need samtools bcftools tabix bwa dwgsim python3

bench_sim_genome "$data" "$size" "$depth"

bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
bam=$data/sim.bam
bases=$(awk '{ s += $2 } END { print s }' "$ref.fai")

# The output tiles every contig from 1 to its length, record after record.
check_tiling() {
  bcftools query -f '%CHROM\t%POS\t%END\n' "$1" | awk -v fai="$ref.fai" '
    BEGIN { while ((getline l < fai) > 0) { split(l, f, "\t"); len[f[1]] = f[2] } }
    { end = $3 == "." ? $2 : $3
      if (!($1 in next_)) next_[$1] = 1
      if ($2 != next_[$1]) { printf "gap or overlap at %s:%d (expected %d)\n", $1, $2, next_[$1]; bad = 1; exit 1 }
      next_[$1] = end + 1 }
    END { if (bad) exit 1
          for (c in len) if (next_[c] != len[c] + 1) { printf "%s ends at %d of %d\n", c, next_[c] - 1, len[c]; exit 1 } }'
}

bench_best floor wall 3 samtools depth -a -@ 1 "$bam"
floor_rate=$(awk -v b="$bases" -v t="$floor" 'BEGIN { printf "%.0f", b / t }')
echo "samtools depth -a: ${floor}s, $floor_rate bases/s"

for t in $threads; do
  out=$work/out.$t.g.vcf.gz
  read -r wall cpu mb < <(bench_timed "$olvex" -t "$t" -r "$ref" -i "$bam" --algo Assemcall --emit_mode gvcf "$out")
  cp "$work/err" "$work/err.$t"
  check_tiling "$out" || bench_fail "-t $t: the blocks do not tile the genome"
  bcftools convert --gvcf2vcf -f "$ref" "$out" >/dev/null 2>"$work/convert.err" ||
    bench_fail "-t $t: bcftools cannot expand the output: $(head -3 "$work/convert.err")"
  act=$(bench_timer_sum "$work/err.$t" "fetch_ref fetch calc active tracker")
  ref_conf=$(bench_timer_sum "$work/err.$t" "clip_region calc_inactive")
  awk -v t="$t" -v b="$bases" -v w="$wall" -v c="$cpu" -v m="$mb" -v a="$act" -v r="$ref_conf" -v f="$floor_rate" 'BEGIN {
    printf "-t %d: %.2fs wall, %.2fs cpu, %d MB; %.0f bases/s (%.3f x samtools depth -a)\n", t, w, c, m, b / w, b / w / f
    if (a > 0) printf "  activity step: %.0f bases/s per thread (%.2fs over all threads)\n", b / a, a
    if (r > 0) printf "  reference confidence: %.0f bases/s per thread (%.2fs over all threads)\n", b / r, r
  }'
done

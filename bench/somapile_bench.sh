#!/usr/bin/env bash
# Somapile's stage 1 (reads counted per locus, the coverage screen and its
# five wiggle tracks) on simulated tumor/normal pairs (bench_sim_tumor_normal:
# SIZE bases, 5 Mb by default; normal 30x; tumor at each depth of TDEPTHS,
# "60 100" by default), against bcftools mpileup -a AD,DP and samtools depth
# -a -s over the same two BAMs. Per pair:
# 1. correctness first: the tumor and normal depth tracks equal samtools
#    depth -a -s -q 5 -Q 1 at every row;
# 2. the "stage1" timer's CPU time and the reads' bases it covered, in Mbases
#    per CPU second, at -t 1;
# 3. wall, CPU (user + sys) and peak memory of the coverage-only run at -t 1
#    and -t 8 (best of ROUNDS by wall; shards of 100 kb, so that every thread
#    has work) beside bcftools mpileup's (single-threaded), with olvex's gain
#    from -t 1 to -t 8 and the ratios (bench_scaling), then samtools depth's
#    row. On a shared machine the CPU seconds are the steadier measure.
#   bash bench/somapile_bench.sh [DATA_ROOT]
# DATA_ROOT (default /work/benchdata/somatic_pair, not in the repository)
# keeps one folder per pair, SIZE_tDEPTH.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
root=${1:-/work/benchdata/somatic_pair}
rounds=${ROUNDS:-3}
size=${SIZE:-5000000}
tdepths=${TDEPTHS:-60 100}
bench_need samtools bcftools dwgsim bwa
if [ -n "${SOMAPILE_BENCH_OLVEX:-}" ]; then
  olvex=$SOMAPILE_BENCH_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi
bench_workdir

wig_rows() {  # WIG: "contig pos value" per row
  awk '/^track/ { next } /^fixedStep/ { split($2, c, "="); split($3, s, "="); chrom = c[2]; pos = s[2]; next }
       { print chrom "\t" pos++ "\t" $1 }' "$1"
}

for tdepth in $tdepths; do
  data=$root/${size}_t$tdepth
  bench_sim_tumor_normal "$data" "$size" 30 "$tdepth"
  ref=$data/ref.fa tumor=$data/tumor.bam normal=$data/normal.bam
  # The coverage-only run into $work; THREADS is the thread count.
  ours=("$olvex" -t THREADS --traverse_param 100000 -r "$ref" -i "$tumor" -i "$normal" --algo Somapile
    --tumor_sample T --normal_sample N --stdcov_out "$work/std.wig" --q20cov_out "$work/q20.wig"
    --power_out "$work/pw.wig" --tumor_depth_out "$work/td.wig" --normal_depth_out "$work/nd.wig"
    "$work/calls.vcf.gz")
  echo "== pair of $size bases, normal 30x, tumor ${tdepth}x"

  # 1. The depth tracks against samtools.
  "${ours[@]//THREADS/8}" 2>"$work/err" || { tail "$work/err" >&2; bench_fail "olvex failed"; }
  for s in tumor:td normal:nd; do
    IFS=: read -r name track <<<"$s"
    samtools depth -a -s -q 5 -Q 1 "$data/$name.bam" >"$work/$name.depth"
    bad=$(wig_rows "$work/$track.wig" | awk 'NR == FNR { d[$1 "\t" $2] = $3; next }
      { n++; if (!(($1 "\t" $2) in d) || d[$1 "\t" $2] != $3) bad++ } END { print n ? bad + 0 : "none" }' \
      "$work/$name.depth" -)
    bench_same "$name depth rows differing from samtools" "$bad" 0
  done

  # 2. Stage-1 throughput.
  bases=0
  for b in "$tumor" "$normal"; do
    n=$(samtools stats -F 0x704 "$b" | awk -F '\t' '$2 == "bases mapped (cigar):" { print $3 }')
    bases=$((bases + n))
  done
  "${ours[@]//THREADS/1}" 2>"$work/err" || bench_fail "olvex failed"
  stage1=$(awk '$1 == "stage1:" { print $4 + $6 }' "$work/err")
  awk -v b="$bases" -v s="$stage1" 'BEGIN {
    printf "stage1: %.1f Mbases of reads in %.2f cpu s: %.1f Mbases/s\n", b / 1e6, s, b / 1e6 / s }'

  # 3. Wall, CPU and peak memory against the peers.
  bench_scaling "$rounds" "bcftools mpileup -a AD,DP" \
    bcftools mpileup --no-version -a AD,DP -f "$ref" -Ou -o "$work/mp.bcf" "$tumor" "$normal" --- "${ours[@]}"
  read -r w c m < <(bench_best_timed "$rounds" samtools depth -a -s -q 5 -Q 1 -o "$work/sd.txt" "$tumor" "$normal")
  printf '%-34s %8s %8s %8s\n' "samtools depth -a -s" "$w" "$c" "$m"
done

#!/usr/bin/env bash
# Somassem2's locus pass and local assembly on a simulated tumor/normal pair
# (a random reference of SIZE bases, default 1 Mb, two contigs; dwgsim pairs
# of 2x100, the normal at NDEPTH, default 30x, the tumor at TDEPTH, default
# 40x; bwa mem; the data of bench_sim_tumor_normal in DATA_DIR):
#   olvex -t N --algo Somassem2 --tumor_sample T --normal_sample N
# for N in THREADS (default "1 8").
# Checked first: bcftools reads every VCF back, and the calls are the same
# for every thread count.
# Printed per run: wall and CPU time; the locus pass in reference bases per
# CPU second of its "calc" timer (every base of both contigs is counted once
# per engine pass) against `samtools depth -a` over the same BAMs (its bases
# per CPU second, best of ROUNDS, default 3), the ratio; the assembly of a
# piece ("assemble_region" timer) in CPU milliseconds per piece, the mean;
# then, from bench/somassem2_region_timing_bench.cpp (the same engines, each piece
# timed alone, its count checked against the run's), the median and 99th
# percentile of the pieces' whole processing (assembly through genotyping)
# in thread CPU and in wall milliseconds. Under a shared machine's load the
# wall times at -t 8 hold the time threads wait for a core; the CPU times
# are the ones to compare.
#   bash bench/somassem2_locus_bench.sh [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somassem2_locus}
size=${SIZE:-1000000}
ndepth=${NDEPTH:-30}
tdepth=${TDEPTH:-40}
threads=${THREADS:-"1 8"}
rounds=${ROUNDS:-3}

bench_need samtools bcftools bwa dwgsim

bench_sim_tumor_normal "$data" "$size" "$ndepth" "$tdepth"

bench_build olvex
bench_build somassem2_region_timing_bench
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa

# The peer: every position of both contigs, both BAMs.
bench_best peer cpu "$rounds" samtools depth -a "$data/tumor.bam" "$data/normal.bam"
peer_bases=$(wc -l <"$work/out")
[ "$peer_bases" -eq "$size" ] || bench_fail "samtools depth -a gave $peer_bases positions, not $size"

first=""
for t in $threads; do
  name=t$t
  read -r wall cpu _ < <(bench_timed "$olvex" -t "$t" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
    --algo Somassem2 --tumor_sample T --normal_sample N "$work/out.$name.vcf.gz")
  cp "$work/err" "$work/err.$name"
  bcftools view -H "$work/out.$name.vcf.gz" | md5sum | cut -d' ' -f1 >"$work/sum.$name" ||
    bench_fail "bcftools cannot read out.$name.vcf.gz"
  if [ -z "$first" ]; then
    first=$name
  else
    bench_same "calls of $name and $first" "$(cat "$work/sum.$name")" "$(cat "$work/sum.$first")"
  fi
  calc=$(bench_timer_sum "$work/err.$name" calc cpu)
  asm=$(bench_timer_sum "$work/err.$name" assemble_region cpu)
  pieces=$(awk '$NF == "real" && $(NF - 8) == "assemble_region:" { print $(NF - 7) }' "$work/err.$name")
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v calc="$calc" -v b="$size" -v peer="$peer" -v a="$asm" \
    -v p="${pieces:-0}" 'BEGIN {
    printf "%s: %.2fs wall, %.2fs cpu\n", n, w, c
    if (calc > 0) printf "  locus pass: %.3g bases/CPU s (calc %.3fs); samtools depth -a: %.3g bases/CPU s (%.3fs); ratio %.2f\n",
      b / calc, calc, b / peer, peer, (b / calc) / (b / peer)
    if (p > 0) printf "  assembly: %d pieces, %.3f CPU ms per piece (mean, assemble_region)\n", p, 1000 * a / p
  }'
  "$build/bench/somassem2_region_timing_bench" "$ref" "$data/tumor.bam" "$data/normal.bam" "$t" >"$work/pieces.$name" ||
    bench_fail "somassem2_region_timing_bench failed"
  bench_same "pieces of the driver and of $name" "$(awk '{ print $4; exit }' "$work/pieces.$name")" "$pieces"
  sed 's/^/  each piece, /' "$work/pieces.$name"
done


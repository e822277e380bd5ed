#!/usr/bin/env bash
# Somassem2's genotyping of region pieces on a simulated genome (a random
# reference of SIZE bases, default 1 Mb, two contigs; dwgsim pairs of 2x100
# at DEPTH, default 30x, with SNPs and short indels; bwa mem; the data of
# bench_sim_genome in DATA_DIR), called tumor-only so that every variant
# makes active regions:
#   olvex -t N --traverse_param T --algo Somassem2 --tumor_sample sim
#         --phmm_chunk_size C --bam_output hap.bam
# first for N in THREADS (default "1 2 8") at the default C (12800), then for
# C in CHUNKS (default "1000 12800 100000") at -t 8. T is TRAVERSE (default
# 100000/1000), so that a small genome gives every thread shards.
# Checked first: samtools quickcheck and samtools index accept every
# hap.bam, every HAPLOTYPE record carries ZH and every read ZH and ZR, and
# with the pair-HMM engine pinned (PHMM, default frh) the records are the
# same for every run.
# Printed per run: wall, CPU and peak memory; read clips x haplotypes of the
# likelihood stage (cells, from hap.bam: per region its haplotypes times its
# reads) per CPU second of the "pairhmm" timer summed over threads, and per
# wall second of the run; how the CPU time of the timed stages splits
# between assembly
# ("assemble_region", "fg_assemble", "trim_region"), likelihoods
# ("pairhmm") and realignment ("realign"); the scaling against the first
# run.
#   bash bench/somassem2_region_bench.sh [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somassem2_region}
size=${SIZE:-1000000}
depth=${DEPTH:-30}
threads=${THREADS:-"1 2 8"}
chunks=${CHUNKS:-"1000 12800 100000"}
engine=${PHMM:-frh}
traverse=${TRAVERSE:-100000/1000}

bench_need samtools bcftools tabix bwa dwgsim

bench_sim_genome "$data" "$size" "$depth"

bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
bam=$data/sim.bam

first="" base_wall="" n_cells=""
run() {  # run NAME THREADS CHUNK
  local name=$1 t=$2 chunk=$3 hap=$work/hap.$1.bam wall cpu mb
  read -r wall cpu mb < <(bench_timed env phmm="$engine" "$olvex" -t "$t" --traverse_param "$traverse" -r "$ref" \
    -i "$bam" --algo Somassem2 --tumor_sample sim --phmm_chunk_size "$chunk" --bam_output "$hap" \
    "$work/out.$name.vcf.gz")
  cp "$work/err" "$work/err.$name"
  bench_check_hapbam "$hap"
  samtools view "$hap" | md5sum | cut -d' ' -f1 >"$work/sum.$name"
  if [ -z "$first" ]; then
    first=$name base_wall=$wall n_cells=$(bench_hapbam_cells "$hap")
    [ "$n_cells" -gt 0 ] || bench_fail "no likelihood cells: nothing was genotyped"
  else
    bench_same "hap.bam records of $name and $first" "$(cat "$work/sum.$name")" "$(cat "$work/sum.$first")"
  fi
  local asm phmm realign
  asm=$(bench_timer_sum "$work/err.$name" "assemble_region fg_assemble trim_region" cpu)
  phmm=$(bench_timer_sum "$work/err.$name" "pairhmm" cpu)
  realign=$(bench_timer_sum "$work/err.$name" "realign" cpu)
  awk -v name="$name" -v w="$wall" -v c="$cpu" -v m="$mb" -v a="$asm" -v p="$phmm" -v r="$realign" \
    -v x="$n_cells" -v b="$base_wall" -v f="$first" 'BEGIN {
    printf "%s: %.2fs wall, %.2fs cpu, %d MB; %.2f x the speed of %s\n", name, w, c, m, b / w, f
    if (p > 0) printf "  likelihoods: %.0f cells, %.3g cells per CPU second of pairhmm, %.3g cells per wall second\n", x, x / p, x / w
    s = a + p + r
    if (s > 0) printf "  split: assembly %.0f%% (%.2fs), likelihoods %.0f%% (%.2fs), realignment %.0f%% (%.2fs)\n",
      100 * a / s, a, 100 * p / s, p, 100 * r / s, r
  }'
}

for t in $threads; do run "t$t" "$t" 12800; done
for c in $chunks; do run "t8.chunk$c" 8 "$c"; done

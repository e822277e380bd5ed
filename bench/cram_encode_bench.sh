#!/usr/bin/env bash
# Single-thread CRAM encoding against samtools on about 2 M simulated reads
# (dwgsim pairs aligned by bwa, bench_sim_genome): the BAM written as CRAM
# 2.1 and 3.0 at levels 1, 5 and 9 by our codec and by
# `samtools view -C -T ref.fa` with the same options. Prints wall and CPU
# time, output size, the ratios (time: > 1 olvex is faster; size: < 1
# olvex is smaller) and the shares of our CPU time spent in compression
# trials, in gzip (column "zlib": libdeflate and our run-length coder, trials
# and chosen uses) and in rANS. Both outputs must read back (samtools view
# -c) with the input's record count before any time is printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_need samtools bwa dwgsim bcftools tabix
data=${1:-/work/benchdata/cramencode}
size=${SIZE:-5000000}
depth=${DEPTH:-40}
rounds=${ROUNDS:-1}
# Slices per container of both writers: 1, both tools' codec default; the
# CRAM file handle writes 10.
slices=${SLICES:-1}
bench_driver cram_encode_bench "${CRAM_ENCODE_BENCH:-}"
bench_sim_genome "$data" "$size" "$depth"
bench_workdir
bam=$data/sim.bam
ref=$data/ref.fa
n_in=$(samtools view -c "$bam")
echo "$n_in records"
printf "%-7s %-5s %9s %8s %8s %8s %8s %8s %7s %7s %7s %6s %6s %6s\n" version level ours_wall ours_cpu ours_MB \
  st_wall st_cpu st_MB trials zlib rans wall_r cpu_r size_r
for version in 2.1 3.0; do
  for level in 1 5 9; do
    bench_best w_ours wall "$rounds" "$driver" "$bam" "$ref" "$work/ours.cram" "$version" "$level" "$slices"
    bench_best c_ours cpu "$rounds" "$driver" "$bam" "$ref" "$work/ours.cram" "$version" "$level" "$slices"
    read -r _ trial zlib rans < "$work/out"
    bench_same "records read back" "$(samtools view -c -T "$ref" "$work/ours.cram")" "$n_in"
    opts=(--output-fmt-option "version=$version" --output-fmt-option "level=$level"
      --output-fmt-option "slices_per_container=$slices")
    bench_best w_them wall "$rounds" samtools view --no-PG -C -T "$ref" "${opts[@]}" -o "$work/them.cram" "$bam"
    bench_best c_them cpu "$rounds" samtools view --no-PG -C -T "$ref" "${opts[@]}" -o "$work/them.cram" "$bam"
    bench_same "records read back" "$(samtools view -c -T "$ref" "$work/them.cram")" "$n_in"
    s_ours=$(stat -c %s "$work/ours.cram")
    s_them=$(stat -c %s "$work/them.cram")
    awk -v v="$version" -v l="$level" -v wo="$w_ours" -v co="$c_ours" -v so="$s_ours" -v wt="$w_them" \
      -v ct="$c_them" -v st="$s_them" -v tr="$trial" -v zl="$zlib" -v ra="$rans" 'BEGIN {
      printf "%-7s %-5s %9.2f %8.2f %8.1f %8.2f %8.2f %8.1f %6.1f%% %6.1f%% %6.1f%% %6.2f %6.2f %6.3f\n", v, l, wo, co,
        so / 1e6, wt, ct, st / 1e6, 100 * tr / co, 100 * zl / co, 100 * ra / co, wt / wo, ct / co, so / st
    }'
  done
done

#!/usr/bin/env bash
# The novo engine's per-locus pass on the simulated tumor/normal pair of
# bench_sim_tumor_normal (a random reference of SIZE bases, default 1 Mb,
# NDEPTH and TDEPTH 30x; the data in DATA_DIR), run through the test
# executable's NovoProbe with the engine on (the combined caller that
# drives it comes later):
#   olvex_testbin -t N --algo NovoProbe --engine 1 --tumor_sample T
#         --normal_sample N out.vcf.gz
# for N in THREADS (default "1 8"). The region loop does not call yet, so
# the VCF holds the header: checked to read back through bcftools, and the
# peers' pileups to cover every reference position.
# Printed per run: wall and CPU time; the pass in reference bases per CPU
# second of its "calc" timer against `samtools mpileup` and `bcftools
# mpileup` over the same reads and reference (bases per CPU second, best
# of ROUNDS, default 3), and the ratios. Under a shared machine's load the
# CPU times are the ones to compare.
#   bash bench/novo_locus_bench.sh [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/novo_locus}
size=${SIZE:-1000000}
ndepth=${NDEPTH:-30}
tdepth=${TDEPTH:-30}
threads=${THREADS:-"1 8"}
rounds=${ROUNDS:-3}

bench_need samtools bcftools bwa dwgsim

bench_sim_tumor_normal "$data" "$size" "$ndepth" "$tdepth"

bench_build olvex_testbin
olvex=$build/olvex_testbin
bench_workdir
ref=$data/ref.fa

bench_best samtools cpu "$rounds" samtools mpileup -f "$ref" -a "$data/tumor.bam" "$data/normal.bam"
[ "$(wc -l <"$work/out")" -eq "$size" ] || bench_fail "samtools mpileup -a did not cover $size positions"
bench_best bcftools cpu "$rounds" bcftools mpileup -f "$ref" -Ov "$data/tumor.bam" "$data/normal.bam"
[ "$(grep -vc '^#' "$work/out")" -gt 0 ] || bench_fail "bcftools mpileup gave no records"

for t in $threads; do
  name=t$t
  read -r wall cpu _ < <(bench_timed "$olvex" -t "$t" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
    --algo NovoProbe --engine 1 --tumor_sample T --normal_sample N "$work/out.$name.vcf.gz")
  cp "$work/err" "$work/err.$name"
  bcftools view -h "$work/out.$name.vcf.gz" >/dev/null || bench_fail "the VCF of $name does not read back"
  calc=$(bench_timer_sum "$work/err.$name" calc cpu)
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v calc="$calc" -v b="$size" -v s="$samtools" -v f="$bcftools" 'BEGIN {
    printf "%s: %.2fs wall, %.2fs cpu\n", n, w, c
    if (calc > 0) printf "  per-locus pass: %.3g bases/CPU s (calc %.3fs); samtools mpileup %.3g (%.3fs), ratio %.2f; bcftools mpileup %.3g (%.3fs), ratio %.2f\n",
      b / calc, calc, b / s, s, (b / calc) / (b / s), b / f, f, (b / calc) / (b / f)
  }'
done

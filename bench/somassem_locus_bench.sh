#!/usr/bin/env bash
# Somassem's locus pass on the simulated tumor/normal pair of
# bench_sim_tumor_normal (a random reference of SIZE bases, default 1 Mb,
# NDEPTH 30x normal, TDEPTH 40x tumor; the data in DATA_DIR):
#   olvex -t N --algo Somassem --tumor_sample T --normal_sample N
#         --bam_output hap.bam --area_info area.txt out.vcf.gz
# for N in THREADS (default "1 8"). Per-site calling has not landed, so the
# run ends with status 3 and its VCF holds the header.
# Checked first: the realigned-read BAM passes bench_check_hapbam, and its
# records and the area-information table are the same for every thread
# count.
# Printed per run: wall and CPU time; the locus pass in reference bases per
# CPU second of its "calc" timer (every base of both contigs counted once)
# against `samtools depth -a` over the same BAMs (its bases per CPU second,
# best of ROUNDS, default 3), and the ratio. Under a shared machine's load
# the CPU times are the ones to compare.
#   bash bench/somassem_locus_bench.sh [DATA_DIR]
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
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa

# The run ends with status 3 while the VCF holds no calls; any other status
# is a failure. A command, for /usr/bin/time.
somassem=(bash -c 'status=0; "$0" "$@" || status=$?; [ "$status" -eq 3 ] || { echo "status $status" >&2; exit 1; }'
  "$olvex")

bench_best peer cpu "$rounds" samtools depth -a "$data/tumor.bam" "$data/normal.bam"
peer_bases=$(wc -l <"$work/out")
[ "$peer_bases" -eq "$size" ] || bench_fail "samtools depth -a gave $peer_bases positions, not $size"

first=""
for t in $threads; do
  name=t$t
  read -r wall cpu _ < <(bench_timed "${somassem[@]}" -t "$t" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
    --algo Somassem --tumor_sample T --normal_sample N --bam_output "$work/hap.$name.bam" \
    --area_info "$work/area.$name.txt" "$work/out.$name.vcf.gz")
  cp "$work/err" "$work/err.$name"
  bench_check_hapbam "$work/hap.$name.bam" zelkorin-Somassem
  samtools view "$work/hap.$name.bam" | md5sum | cut -d' ' -f1 >"$work/sum.$name"
  [ "$(wc -l <"$work/area.$name.txt")" -gt 1 ] || bench_fail "no area-information row at $name"
  if [ -z "$first" ]; then
    first=$name
  else
    bench_same "realigned reads of $name and $first" "$(cat "$work/sum.$name")" "$(cat "$work/sum.$first")"
    bench_same "area information of $name and $first" "$(md5sum <"$work/area.$name.txt")" \
      "$(md5sum <"$work/area.$first.txt")"
  fi
  calc=$(bench_timer_sum "$work/err.$name" calc cpu)
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v calc="$calc" -v b="$size" -v peer="$peer" 'BEGIN {
    printf "%s: %.2fs wall, %.2fs cpu\n", n, w, c
    if (calc > 0) printf "  locus pass: %.3g bases/CPU s (calc %.3fs); samtools depth -a: %.3g bases/CPU s (%.3fs); ratio %.2f\n",
      b / calc, calc, b / peer, peer, (b / calc) / (b / peer)
  }'
done

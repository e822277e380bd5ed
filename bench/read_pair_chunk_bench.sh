#!/usr/bin/env bash
# The third-stage read-pair chunks (bench/read_pair_chunk_bench.cpp) on the
# simulated 30x/20x tumor/normal pair of the structural-variant benchmark
# (SCALE 64: a 20.5 Mb reference, 1 Mb chunks; bench_sim_sv) with the
# evidence files that `olvex --algo Somrearr` writes for it, at 1 (inline),
# 2 and 8 threads. What the chunks publish must be the same at every thread
# count (checked before any time is printed). Printed per thread count: best
# wall seconds of REPEAT runs (default 3), the CPU seconds of that run,
# Mb/s of reference, the speed-up over 1 thread beside the speed-up that a
# control of the same task shape (one spinning task per chunk) gets at the
# same moment, the peak resident megabytes and the megabytes each thread
# adds over the state before the chunks; and the I/O floor, `samtools view
# -c -@N` over both BAMs, with our time over it; and, from each chunk's CPU
# time at 1 thread, the speed-up that 8 threads could reach. Target: at
# least 5x from 1 to 8 threads (on 8 idle cores; CORES, default 2-7, gives
# 6).
#   bash bench/read_pair_chunk_bench.sh [DATA]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
cores=${CORES:-2-7}
data=${1:-/work/benchdata/sv_kit_64}
bench_need samtools bwa dwgsim python3
bench_build olvex
bench_driver read_pair_chunk_bench
bench_workdir

bench_sim_sv "$data" 64 30 20 41
echo "input: $data"
taskset -c "$cores" "$build/olvex" -t 8 -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" \
  --algo Somrearr --tumor_sample T --normal_sample N --data_tmp_output "$work/d.vcf.gz" \
  --mate_tmp_output "$work/m.vcf.gz" "$work/base" >/dev/null 2>"$work/err" ||
  { tail "$work/err" >&2; bench_fail "olvex Somrearr failed"; }

field() { sed 's/.* '"$1"'=\([^ ]*\).*/\1/' <<<" $2"; }
declare -A best
for t in 1 2 8; do
  for ((i = 0; i < repeat; i++)); do
    line=$(taskset -c "$cores" "$driver" "$data" "$work" "$t" 2>"$work/err") ||
      { tail "$work/err" >&2; bench_fail "the chunks failed at $t threads"; }
    if [ -z "${best[$t]:-}" ] || awk -v a="$(field wall "$line")" -v b="$(field wall "${best[$t]}")" \
      'BEGIN { exit !(a < b) }'; then best[$t]=$line; fi
  done
done
bench_same "published pairs and insertions at 2 threads" "$(field digest "${best[2]}")" "$(field digest "${best[1]}")"
bench_same "published pairs and insertions at 8 threads" "$(field digest "${best[8]}")" "$(field digest "${best[1]}")"
echo "chunks $(field chunks "${best[1]}"), indexed points $(field points "${best[1]}"), windows" \
  "$(field windows "${best[1]}"), counted reads $(field counted "${best[1]}"), pair tests $(field matcher "${best[1]}")"
echo "speed-up 8 threads could reach with the chunks' CPU times (longest first to the least loaded):" \
  "$(field lpt8 "${best[1]}")"

# The I/O floor: decoding every record of both inputs.
floor='samtools view -c -@ "$1" "$2/tumor.bam" && samtools view -c -@ "$1" "$2/normal.bam"'
printf "%8s %9s %9s %8s %8s %8s %8s %9s %9s %9s %9s\n" threads wall cpu Mb/s speedup control peak_mb mb/thread \
  floor_s floor_cpu ours/floor
for t in 1 2 8; do
  l=${best[$t]}
  fl=$(bench_best_timed "$repeat" taskset -c "$cores" bash -c "$floor" _ "$t" "$data")
  awk -v t="$t" -v w="$(field wall "$l")" -v c="$(field cpu "$l")" -v m="$(field mbps "$l")" \
    -v w1="$(field wall "${best[1]}")" -v k="$(field control "$l")" -v k1="$(field control "${best[1]}")" \
    -v p="$(field peak_mb "$l")" -v b="$(field base_mb "$l")" -v f="$fl" 'BEGIN {
      split(f, x, " ")
      printf "%8d %9.2f %9.2f %8.2f %8.2f %8.2f %8.0f %9.1f %9.2f %9.2f %9.2f\n", t, w, c, m, w1 / w, k1 / k, p,
        (p - b) / t, x[1], x[2], w / x[1] }'
done

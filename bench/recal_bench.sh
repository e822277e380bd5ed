#!/usr/bin/env bash
# Cost of base-quality recalibration on a full read sweep: the same BAM read
# sequentially into BAMReads, once as it is and once with every read's base,
# insertion and deletion qualities recalibrated (BI/BD added first, as the
# calibration filter does). Prints both CPU times and the overhead per base.
# Input: the simulated fixture merged with itself (COPIES times). Needs the
# release build with benchmarks:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON
#   cmake --build build/release -j4 --target recal_bench
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${RECAL_BENCH:-$top/build/release/bench/recal_bench}
copies=${COPIES:-32}
rounds=${ROUNDS:-5}
[ -x "$driver" ] || { echo "missing $driver (build with -DOLVEX_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sim=$top/tests/data/sim/sim.bam
inputs=()
for ((i = 0; i < copies; i++)); do inputs+=("$sim"); done
samtools merge -f -o "$work/big.bam" "${inputs[@]}"
"$driver" table "$work/big.bam" "$work/recal.table"

# Smallest CPU time (user + system) of $rounds runs; the output goes to
# $work/out.
best() {
  local t b= TIMEFORMAT='%U %S'
  for ((r = 0; r < rounds; r++)); do
    t=$( { time "$@" > "$work/out"; } 2>&1 | awk '{ printf "%.4f", $1 + $2 }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

t_plain=$(best "$driver" sweep "$work/big.bam"); n_plain=$(cat "$work/out")
t_recal=$(best "$driver" sweep "$work/big.bam" "$work/recal.table"); n_recal=$(cat "$work/out")
# The table load and lookup-table build, timed alone on an empty sweep.
head_bam="$work/head.bam"
samtools view -b -o "$head_bam" -H "$work/big.bam"
t_load=$(best "$driver" sweep "$head_bam" "$work/recal.table")
awk -v tp="$t_plain" -v tr="$t_recal" -v tl="$t_load" -v n="$n_plain" -v m="$n_recal" 'BEGIN {
  printf "sweep   %d bases %7.3fs %7.2f ns/base\n", n, tp, tp / n * 1e9
  printf "recal   %d bases %7.3fs %7.2f ns/base (table load and build %.3fs)\n", m, tr, tr / m * 1e9, tl
  printf "overhead %.2f ns/base (%.1f%% of the plain sweep), excluding the build\n", (tr - tl - tp) / n * 1e9, (tr - tl - tp) / tp * 100
}'

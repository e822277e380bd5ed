#!/usr/bin/env bash
# Records per CPU second of the BAM reader against samtools, one thread each:
#  - a full sequential decode against `samtools view -c`;
#  - many small region queries against `samtools view -c -M -L regions.bed`.
# Input: the simulated fixture merged with itself (COPIES times) into one
# sorted BAM. Needs the release build with benchmarks:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON
#   cmake --build build/release -j4 --target bam_read_bench
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${BAM_READ_BENCH:-$top/build/release/bench/bam_read_bench}
copies=${COPIES:-64}
regions=${REGIONS:-20000}
rounds=${ROUNDS:-5}
[ -x "$driver" ] || { echo "missing $driver (build with -DOLVEX_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sim=$top/tests/data/sim/sim.bam
inputs=()
for ((i = 0; i < copies; i++)); do inputs+=("$sim"); done
samtools merge -f -o "$work/big.bam" "${inputs[@]}"
samtools index "$work/big.bam"

# Small regions (100 bp) with gaps of at least 300 bp, so no 101 bp read
# overlaps two of them and both tools count every read once.
samtools idxstats "$work/big.bam" | awk -v n="$regions" '
  BEGIN { c = 0 }
  $1 != "*" { name[c] = $1; len[c] = $2; c++ }
  END {
    per = int(n / c) + 1
    for (i = 0; i < c; i++) {
      step = int(len[i] / per); if (step < 400) step = 400
      for (p = 0; p + 100 < len[i]; p += step) print name[i] "\t" p "\t" p + 100
    }
  }' > "$work/regions.bed"
nreg=$(wc -l < "$work/regions.bed")

# Smallest CPU time (user + system) of $rounds runs of the command: on a
# shared machine CPU time varies far less than wall time. The command's
# output goes to $work/out.
best() {
  local t b= TIMEFORMAT='%U %S'
  for ((r = 0; r < rounds; r++)); do
    t=$( { time "$@" > "$work/out"; } 2>&1 | awk '{ printf "%.4f", $1 + $2 }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

report() {  # name ours_time ours_count theirs_time theirs_count
  awk -v name="$1" -v to="$2" -v no="$3" -v tt="$4" -v nt="$5" 'BEGIN {
    printf "%-8s olvex %9d records %7.3fs %10.0f rec/s | samtools %9d records %7.3fs %10.0f rec/s | speed ratio %.2f\n",
      name, no, to, no / to, nt, tt, nt / tt, tt / to }'
}

t_ours=$(best "$driver" decode "$work/big.bam"); n_ours=$(cat "$work/out")
t_them=$(best samtools view -c "$work/big.bam"); n_them=$(cat "$work/out")
report decode "$t_ours" "$n_ours" "$t_them" "$n_them"

t_ours=$(best "$driver" regions "$work/big.bam" "$work/regions.bed"); n_ours=$(cat "$work/out")
t_them=$(best samtools view -c -M -L "$work/regions.bed" "$work/big.bam"); n_them=$(cat "$work/out")
report "regions" "$t_ours" "$n_ours" "$t_them" "$n_them"
echo "($nreg regions of 100 bp; ratio > 1 means olvex is faster)"

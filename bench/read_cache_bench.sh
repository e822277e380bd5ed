#!/usr/bin/env bash
# Reads per CPU second of a full sweep through the read cache (every contig in
# 1000-base windows, then the reads without coordinates), one thread:
#  - one input against `samtools view -c`;
#  - three inputs against `samtools merge -u -o /dev/null` of the same three.
# Inputs: the simulated fixture merged with itself (COPIES times) into one
# sorted BAM, and three BAMs of COPIES/3 copies each. Needs the release build
# with benchmarks:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON
#   cmake --build build/release -j4 --target read_cache_bench
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${READ_CACHE_BENCH:-$top/build/release/bench/read_cache_bench}
copies=${COPIES:-48}
rounds=${ROUNDS:-5}
[ -x "$driver" ] || { echo "missing $driver (build with -DOLVEX_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sim=$top/tests/data/sim/sim.bam
all=()
for ((i = 0; i < copies; i++)); do all+=("$sim"); done
samtools merge -f -o "$work/one.bam" "${all[@]}"
samtools index "$work/one.bam"
third=()
for ((i = 0; i < copies / 3; i++)); do third+=("$sim"); done
for k in 1 2 3; do
  samtools merge -f -o "$work/part$k.bam" "${third[@]}"
  samtools index "$work/part$k.bam"
done
parts=("$work/part1.bam" "$work/part2.bam" "$work/part3.bam")

# Smallest CPU time (user + system) of $rounds runs; the command's output goes
# to $work/out.
best() {
  local t b= TIMEFORMAT='%U %S'
  for ((r = 0; r < rounds; r++)); do
    t=$( { time "$@" > "$work/out"; } 2>&1 | awk '{ printf "%.4f", $1 + $2 }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

report() {  # name ours_time ours_count theirs_time theirs_count peer
  awk -v name="$1" -v to="$2" -v no="$3" -v tt="$4" -v nt="$5" -v peer="$6" 'BEGIN {
    printf "%-9s olvex %9d reads %7.3fs %10.0f reads/s | %s %9d reads %7.3fs %10.0f reads/s | speed ratio %.2f\n",
      name, no, to, no / to, peer, nt, tt, nt / tt, tt / to }'
}

t_ours=$(best "$driver" "$work/one.bam"); n_ours=$(cat "$work/out")
t_them=$(best samtools view -c "$work/one.bam"); n_them=$(cat "$work/out")
report "1 input" "$t_ours" "$n_ours" "$t_them" "$n_them" "samtools view -c"

t_ours=$(best "$driver" "${parts[@]}"); n_ours=$(cat "$work/out")
t_them=$(best samtools merge -u -f -o /dev/null "${parts[@]}")
n_them=$(( $(samtools view -c "${parts[0]}") * 3 ))
report "3 inputs" "$t_ours" "$n_ours" "$t_them" "$n_them" "samtools merge -u"
echo "(ratio > 1 means olvex is faster)"

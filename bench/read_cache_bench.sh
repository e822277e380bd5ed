#!/usr/bin/env bash
# Reads per CPU second of a full sweep through the read cache (every contig in
# 1000-base windows, then the reads without coordinates), one thread:
#  - one input against `samtools view -c`;
#  - three inputs against `samtools merge -u -o /dev/null` of the same three.
# Inputs: the simulated fixture merged with itself (COPIES times) into one
# sorted BAM, and three BAMs of COPIES/3 copies each. Those stack COPIES
# times the fixture's depth on each place (about 1400x), so the read cache
# holds thousands of reads per window; the one-input sweep also runs on a
# simulated genome at whole-genome depth (bench_sim_genome in GENOME_DATA,
# default /work/benchdata/cramencode: 5 Mb at 40x, 2 M reads), where a
# window's reads stay in the processor's caches as they would on real data. The driver comes from
# the release build with benchmarks (build/release, -DOLVEX_BENCH=ON; built
# here unless READ_CACHE_BENCH names one). The reads olvex hands out must
# number what samtools counts before any time is printed. Last, the driver's
# counting allocator tells how many allocator calls a second, warm sweep
# made per read: in the read path (filling the windows) and in handing the
# reads out into the caller's ReadList (one node per read).
# With CALLGRIND=1 (and valgrind installed), the one-input sweep and
# `samtools view -c` also run once under callgrind, whose instruction
# counts per read stay steady on a busy machine where CPU times do not.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-48}
rounds=${ROUNDS:-5}
bench_need samtools bcftools tabix bwa dwgsim
bench_driver read_cache_bench "${READ_CACHE_BENCH:-}"

bench_workdir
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

report() {  # name ours_time theirs_time count peer
  awk -v name="$1" -v to="$2" -v tt="$3" -v n="$4" -v peer="$5" 'BEGIN {
    printf "%-9s %9d reads | olvex %7.3fs %10.0f reads/s | %s %7.3fs %10.0f reads/s | speed ratio %.2f\n",
      name, n, to, n / to, peer, tt, n / tt, tt / to }'
}

bench_best t_ours cpu "$rounds" "$driver" "$work/one.bam"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools view -c "$work/one.bam"; n_them=$(cat "$work/out")
bench_same "reads of one input" "$n_ours" "$n_them"
n_one=$n_ours
report "1 input" "$t_ours" "$t_them" "$n_ours" "samtools view -c"

genome_data=${GENOME_DATA:-/work/benchdata/cramencode}
bench_sim_genome "$genome_data" 5000000 40
genome=$genome_data/sim.bam
bench_best t_ours cpu "$rounds" "$driver" "$genome"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools view -c "$genome"; n_them=$(cat "$work/out")
bench_same "reads of the genome" "$n_ours" "$n_them"
n_genome=$n_ours
report "genome" "$t_ours" "$t_them" "$n_ours" "samtools view -c"

bench_best t_ours cpu "$rounds" "$driver" "${parts[@]}"; n_ours=$(cat "$work/out")
bench_best t_them cpu "$rounds" samtools merge -u -f -o /dev/null "${parts[@]}"
n_them=0
for p in "${parts[@]}"; do n_them=$((n_them + $(samtools view -c "$p"))); done
bench_same "reads of three inputs" "$n_ours" "$n_them"
report "3 inputs" "$t_ours" "$t_them" "$n_ours" "samtools merge -u"
echo "(ratio > 1 means olvex is faster)"

allocations() {  # name inputs...
  local name=$1 n fill list
  shift
  read -r n fill list < <("$driver" --allocations "$@")
  awk -v name="$name" -v n="$n" -v f="$fill" -v l="$list" 'BEGIN {
    printf "%-9s warm sweep of %d reads: read path %d allocations (%.4f per read), hand-out lists %d (%.4f per read)\n",
      name, n, f, f / n, l, l / n }'
}
allocations "1 input" "$work/one.bam"
allocations "3 inputs" "${parts[@]}"

if [ "${CALLGRIND:-0}" = 1 ]; then
  command -v valgrind >/dev/null || bench_fail "CALLGRIND=1 needs valgrind"
  instructions() {  # cmd...: instructions of one run under callgrind
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" 2>&1 >/dev/null |
      awk '/Collected :/ { print $NF }'
  }
  i_ours=$(instructions "$driver" "$work/one.bam")
  i_them=$(instructions samtools view -c "$work/one.bam")
  awk -v n="$n_one" -v o="$i_ours" -v t="$i_them" 'BEGIN {
    printf "1 input   instructions per read: olvex %.0f, samtools view -c %.0f | instruction ratio %.2f\n",
      o / n, t / n, t / o }'
  i_ours=$(instructions "$driver" "$genome")
  i_them=$(instructions samtools view -c "$genome")
  awk -v n="$n_genome" -v o="$i_ours" -v t="$i_them" 'BEGIN {
    printf "genome    instructions per read: olvex %.0f, samtools view -c %.0f | instruction ratio %.2f\n",
      o / n, t / n, t / o }'
fi

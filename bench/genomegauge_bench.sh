#!/usr/bin/env bash
# Genomegauge at -t THREADS (8) against `mosdepth -t THREADS -n -Q 20` (the
# same mapping-quality floor, its distribution alone) on a small genome:
# before any time is printed, our table must equal byte for byte (the
# command line aside) the one a baseline olvex writes; then REPEAT (15)
# interleaved runs of each, the best and the median wall time and CPU time
# (user + system) of each, and the olvex/mosdepth ratios. With CALLGRIND=1,
# the instructions of one whole run of each too (valgrind hides AVX-512 from
# the program, so ours are those of its AVX2 scan).
#   bash bench/genomegauge_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/genomegauge, not in the repository) gets,
# once, the genome of bench_metrics_genome: GENOME_MB (1) Mb at COVERAGE
# (30)x. The baseline is OLVEX_BASELINE (a binary) or else built once from
# BASELINE_REF (default main) of this repository into build/baseline-SHA.
# Run it off the cores kept for timing, e.g. taskset -c 2-7.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/genomegauge}
threads=${THREADS:-8}
repeat=${REPEAT:-15}

bench_need samtools bwa dwgsim python3 mosdepth
bench_metrics_genome "$data" "${GENOME_MB:-1}" "${COVERAGE:-30}"
ref=$data/ref.fa
in=$data/in.bam
bench_build olvex
olvex=$build/olvex
bench_workdir

baseline=${OLVEX_BASELINE:-}
if [ -z "$baseline" ]; then
  sha=$(git -C "$top" rev-parse --short "${BASELINE_REF:-main}")
  baseline=$top/build/baseline-$sha/olvex
  if [ ! -x "$baseline" ]; then
    mkdir -p "$top/build/baseline-$sha/src"
    git -C "$top" archive "$sha" | tar -x -C "$top/build/baseline-$sha/src"
    cmake -S "$top/build/baseline-$sha/src" -B "$top/build/baseline-$sha" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$top/build/baseline-$sha" -j4 --target olvex >/dev/null
  fi
fi

run_ours() { "$1" -t "$threads" -r "$ref" -i "$in" --algo Genomegauge "$2"; }
run_ours "$baseline" "$work/baseline.txt" >/dev/null 2>&1 || bench_fail "the baseline failed"
run_ours "$olvex" "$work/ours.txt" >/dev/null 2>&1 || bench_fail "olvex failed"
cmp -s <(tail -n +2 "$work/baseline.txt") <(tail -n +2 "$work/ours.txt") ||
  bench_fail "Genomegauge's table differs from the baseline's ($baseline)"

# One run of CMD: "wall cpu" in seconds to the millisecond, appended to FILE.
#   timed FILE CMD...
timed() {
  local file=$1 TIMEFORMAT='%3R %3U %3S'
  shift
  { time "$@" >/dev/null 2>"$work/err"; } 2>"$work/time" || {
    tail -n 20 "$work/err" >&2
    bench_fail "failed: $*"
  }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time" >>"$file"
}

echo "input: $in ($(stat -c %s "$in") bytes), -t $threads, $repeat interleaved runs each"
for ((i = 0; i < repeat; i++)); do
  timed "$work/ours.times" "$olvex" -t "$threads" -r "$ref" -i "$in" --algo Genomegauge "$work/ours.txt"
  timed "$work/md.times" mosdepth -t "$threads" -n -Q 20 "$work/md" "$in"
done

# "best median" of column COLUMN of FILE.
stats() { sort -g -k "$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { printf "%.3f %.3f", v[1], v[int((NR + 1) / 2)] }'; }
read -r oursWall oursWallMedian <<<"$(stats "$work/ours.times" 1)"
read -r mdWall mdWallMedian <<<"$(stats "$work/md.times" 1)"
read -r oursCpu oursCpuMedian <<<"$(stats "$work/ours.times" 2)"
read -r mdCpu mdCpuMedian <<<"$(stats "$work/md.times" 2)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf "%-22s | %-6s %-6s | %-6s %-6s\n" "" "best" "median" "cpu" "median"
printf "%-22s | %-6s %-6s | %-6s %-6s\n" "olvex Genomegauge" "$oursWall" "$oursWallMedian" "$oursCpu" "$oursCpuMedian"
printf "%-22s | %-6s %-6s | %-6s %-6s\n" "mosdepth -n -Q 20" "$mdWall" "$mdWallMedian" "$mdCpu" "$mdCpuMedian"
printf "%-22s | %-6s %-6s | %-6s %-6s\n" "olvex/mosdepth" "$(ratio "$oursWall" "$mdWall")" \
  "$(ratio "$oursWallMedian" "$mdWallMedian")" "$(ratio "$oursCpu" "$mdCpu")" "$(ratio "$oursCpuMedian" "$mdCpuMedian")"

if [ "${CALLGRIND:-0}" = 1 ]; then
  bench_need valgrind
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/cg.err" ||
      bench_fail "failed under callgrind: $*"
    awk '/Collected/ { print $NF }' "$work/cg.err"
  }
  ours=$(instructions "$olvex" -t "$threads" -r "$ref" -i "$in" --algo Genomegauge "$work/ours.txt")
  md=$(instructions mosdepth -t "$threads" -n -Q 20 "$work/md" "$in")
  printf "instructions (callgrind): olvex %s, mosdepth %s, olvex/mosdepth %s\n" "$ours" "$md" "$(ratio "$ours" "$md")"
fi

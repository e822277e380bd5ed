#!/usr/bin/env bash
# Speed of the packed run counters (bases per ns over 100-base stretches at
# random slots) and of checkPartialMatch2 (calls per second) against their
# byte-by-byte twins; the driver checks that both give the same results
# before it times them, and prints the speed-ups.
# With CALLGRIND=1 (and valgrind installed) each side also runs its workload
# ten times under callgrind, whose instruction counts and simulated branch
# misses stay steady on a busy machine where times do not.
# Last measured (release, taskset -c 6, median of 5, runs interleaved with
# the earlier build on a shared machine, AVX2 processor): run counters
# 20.5-20.6 vs 1.97-1.98 bases/ns (10.4x; the SSE2-only build 15.6,
# 8.4x), checkPartialMatch2 7.3-7.5e7 vs 2.3-2.8e7 calls/s (2.7-3.3x, the
# byte side moving with code layout); callgrind: run counters 338k vs
# 2.35M instructions (the SSE2 form 366k), 28 vs 5.2k mispredicted
# branches.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build packed_match_bench
driver=$build/bench/packed_match_bench
"$driver" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

if [ "${CALLGRIND:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "CALLGRIND=1 needs valgrind" >&2; exit 1; }
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  counts() {  # function pattern: "instructions mispredicted-branches" inside it
    valgrind --tool=callgrind --branch-sim=yes --toggle-collect="$1" --callgrind-out-file="$out" \
      "$driver" --once >/dev/null 2>&1
    awk '/^summary:/ { print $2, $4 + $6 }' "$out"
  }
  echo
  echo "under callgrind (10 passes over each workload): instructions, mispredicted branches"
  for what in runStretches matchAll; do
    read -r i_ours m_ours <<<"$(counts "*$what<true>*")"
    read -r i_them m_them <<<"$(counts "*$what<false>*")"
    awk -v w="$what" -v io="$i_ours" -v mo="$m_ours" -v it="$i_them" -v mt="$m_them" 'BEGIN {
      printf "  %-13s packed %9d / %6d, bytes %9d / %6d | instruction ratio %.2f\n",
        w, io, mo, it, mt, it / io }'
  done
fi

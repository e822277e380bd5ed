#!/usr/bin/env bash
# Speed of the packed run counters (bases per ns over 100-base stretches at
# random slots) and of checkPartialMatch2 (calls per second) against their
# byte-by-byte twins; the driver checks that both give the same results
# before it times them, and prints the speed-ups. Last measured (release,
# taskset -c 4, median of 5, best of 3 runs on a shared machine): run
# counters 12.5 vs 1.8 bases/ns (7x), checkPartialMatch2 68M vs 25M calls/s
# (2.7x).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build packed_match_bench
"$build/bench/packed_match_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

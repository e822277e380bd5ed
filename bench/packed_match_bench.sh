#!/usr/bin/env bash
# Speed of the packed run counters (bases per ns over 100-base stretches at
# random slots) and of checkPartialMatch2 (calls per second) against their
# byte-by-byte twins; the driver checks that both give the same results
# before it times them, and prints the speed-ups.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build packed_match_bench
"$build/bench/packed_match_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

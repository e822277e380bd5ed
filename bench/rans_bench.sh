#!/usr/bin/env bash
# rANS (CRAM block method 4) encode and decode rates, order 0 and 1, on 4 MB
# of quality-like bytes, against zlib level-1 deflate and inflate of the same
# bytes: no peer binary ships a standalone rANS coder, so zlib is the
# baseline. The driver checks every round trip before timing and prints the
# ratios; the goal is order-0 decoding at least as fast as inflate.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build rans_bench
"$build/bench/rans_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

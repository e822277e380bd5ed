#!/usr/bin/env bash
# The feature-graph assembler against the read-threading assembler on the
# same simulated active regions (300 and 600 bases, 30x and 300x), both from
# the regions' read clips: regions per second and their ratio. The driver
# checks that both assemblers return both true haplotypes of every region
# before timing.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build feature_graph_bench
"$build/bench/feature_graph_bench" "$@"

#!/bin/bash
# Builds and runs the sequence-graph simplification benchmark (release build
# in build/release). There is no peer program for this step; the figures are
# the time per call, the passes per call and the vertices left.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build seq_graph_simplify_bench
"$build/bench/seq_graph_simplify_bench" "$@"

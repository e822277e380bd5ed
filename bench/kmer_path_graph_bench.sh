#!/usr/bin/env bash
# Growing the k-mer path graph one k-mer size at a time from 10 to the read
# length, against rebuilding it at every size with the read-threading
# builder; the driver checks that both spell the same haplotypes before it
# times them, prints the path counts per size and the ratio. There is no
# peer program: rebuilding is the baseline.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build kmer_path_graph_bench
"$build/bench/kmer_path_graph_bench" "$@"

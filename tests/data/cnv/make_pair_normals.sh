#!/usr/bin/env bash
# pair_normals.tsv: the per-target read counts of eight normal samples (E01
# to E08) over pair_targets.bed, drawn around pair_normal.bam's counts as
# CNV --create_coverage writes them (tests/algo/cnv/qc_oracle.py extend,
# seed 7): the other normals of the panel the copy-number road builds.
#   bash tests/data/cnv/make_pair_normals.sh    (OLVEX=path of olvex,
#                                                default build/release/olvex;
#                                                PYTHON=a python3 with numpy)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
olvex=${OLVEX:-$top/build/release/olvex}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$olvex" -r "$here/../sim/ref.fa" -i "$here/pair_normal.bam" --algo CNV --target "$here/pair_targets.bed" \
  --create_coverage "$work/normal.tsv" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
"${PYTHON:-python3}" "$top/tests/algo/cnv/qc_oracle.py" extend "$work/normal.tsv" "$here/pair_normals.tsv" 7 8

#!/usr/bin/env bash
# Reads per second of the first duplicate-marking pass,
# `olvex -t N -i IN --algo Pairtally score.txt.gz`, at N = 1 and 8, against
# the read floor `samtools view -c -@N IN` (decoding every record, nothing
# else), on a coordinate-sorted BAM of at least 2 M reads. Before timing, the
# unreduced score file must hold exactly the reads a samtools/awk filter
# selects (paired, primary, both mates mapped, mate on another contig or
# starting 600 or more bases away). Best wall time of REPEAT runs (default 3);
# prints reads/s of both and the samtools/olvex time ratio.
#   bash bench/pairtally_bench.sh [IN.bam]
# The default input is 72 renamed copies of tests/data/sim/sim.bam (2.0 M
# reads), made once in the scratch directory.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
bench_build olvex
olvex=$build/olvex
bench_workdir

in=${1:-}
if [ -z "$in" ]; then
  in=$work/copies.bam
  bench_sim_copies 72 "$in"
  samtools index "$in"
fi
[ -r "$in" ] || bench_fail "missing $in"
reads=$(samtools view -c "$in")
echo "input: $in ($reads reads)"

# The check: the unreduced file against the filter.
"$olvex" -t 8 -i "$in" --algo Pairtally --score_info_reduce 0 "$work/check.txt.gz" 2>"$work/err" ||
  { tail "$work/err" >&2; bench_fail "olvex failed"; }
ours=$(gzip -dc "$work/check.txt.gz" | grep -vc '^#' || true)
peer=$(samtools view -f 1 -F 0x90C "$in" |
  awk '$7 != "*" && ($7 != "=" || ($4 - $8 >= 600 || $8 - $4 >= 600))' | wc -l)
bench_same "recorded reads" "$ours" "$peer"

printf "%-3s | %-16s | %-16s | %s\n" "N" "olvex reads/s" "samtools reads/s" "time ratio samtools/olvex"
for n in 1 8; do
  rm -f "$work/s.txt.gz" "$work/s.txt.gz.tbi"
  bench_best ow wall "$repeat" "$olvex" -t "$n" -i "$in" --algo Pairtally "$work/s.txt.gz"
  bench_best sw wall "$repeat" samtools view -c -@ "$n" "$in"
  printf "%-3s | %16.0f | %16.0f | %.3f\n" "$n" \
    "$(awk -v r="$reads" -v t="$ow" 'BEGIN { print r / t }')" \
    "$(awk -v r="$reads" -v t="$sw" 'BEGIN { print r / t }')" \
    "$(awk -v a="$sw" -v b="$ow" 'BEGIN { print a / b }')"
done

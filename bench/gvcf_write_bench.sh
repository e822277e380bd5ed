#!/usr/bin/env bash
# Times writing the GVCF of POSITIONS (default 4 M) reference-confidence
# positions in GQ bands (gvcf_write_bench write): blocks built and written
# into per-shard BGZF parts (shards of SHARD, default 1 M), parts joined with
# their seam blocks and the .tbi built while appending. The peer is bgzip and
# `tabix -p vcf` of the same final text, which only compresses and indexes;
# the ratio is peer/olvex (above 1 means olvex is faster). Best of REPEAT
# runs (default 3). tabix must answer the same from both files before the
# times are printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
positions=${POSITIONS:-4000000}
shard=${SHARD:-1000000}

bench_build gvcf_write_bench
driver=$build/bench/gvcf_write_bench

bench_workdir

peer() {
  bgzip -c "$work/text.vcf" > "$work/theirs.g.vcf.gz" && tabix -f -p vcf "$work/theirs.g.vcf.gz"
}

# The driver reports the seconds of its writing phase (the synthetic input
# is made before its clock starts).
to=""
for _ in $(seq "$repeat"); do
  "$driver" write "$work/ours.g.vcf.gz" "$positions" "$shard" > "$work/write.out" || bench_fail "the GVCF driver failed"
  t=$(awk '{ print $1 }' "$work/write.out")
  if [ -z "$to" ] || awk -v t="$t" -v b="$to" 'BEGIN { exit !(t < b) }'; then to=$t; fi
done
bgzip -dc "$work/ours.g.vcf.gz" > "$work/text.vcf"
bench_best tt wall "$repeat" peer
records=$(grep -vc '^#' "$work/text.vcf")
[ "$records" -gt 1000 ] || bench_fail "only $records records written"

regions="chr1:1-100000 chr1:1500000-1600000 chr2:1-2000000 chr1:2999990-3000000"
# shellcheck disable=SC2086
answers() { tabix "$1" $regions | md5sum | cut -d' ' -f1; }
bench_same "tabix answers from the two files" "$(answers "$work/ours.g.vcf.gz")" "$(answers "$work/theirs.g.vcf.gz")"
# shellcheck disable=SC2086
[ "$(tabix "$work/ours.g.vcf.gz" $regions | wc -l)" -gt 100 ] || bench_fail "the regions hold too few records"

echo "$positions positions, $records records, shards of $shard, best of $repeat"
printf "%-22s %10s %10s %8s\n" "" "olvex s" "peer s" ratio
printf "%-22s %10s %10s %8s\n" "GVCF write+index" "$to" "$tt" "$(awk -v a="$to" -v b="$tt" 'BEGIN { printf "%.2f", b / a }')"

#!/usr/bin/env bash
# The calibration counting pass, `olvex -t N -r REF -i IN --algo Phredmend
# out.table`, on a coordinate-sorted BAM of at least 2 M reads: counted bases
# per second at N = 1, 2 and 8 and the scaling; the share of counted reads
# that reach the alignment model (reads with a mismatch or an indel, NM > 0);
# and, on one thread, the reads per second of the counting step (the profile's
# "update" timer: events, alignment model and cells) against
# `samtools calmd -r`, which runs its alignment model on every read.
# Before timing: the tables of 1 and 8 threads must be identical, and the
# table's substitution observations must lie within the aligned bases of the
# counted reads (samtools) and above 90 % of them.
# Best wall time of REPEAT runs (default 3).
#   bash bench/phredmend_bench.sh [IN.bam REF.fa]
# The default input is 72 renamed copies of tests/data/sim/sim.bam (2.0 M
# reads) with the matching renamed reference, made once in the scratch
# directory.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
bench_build olvex
olvex=$build/olvex
bench_workdir

in=${1:-}
ref=${2:-}
if [ -z "$in" ]; then
  in=$work/copies.bam
  bench_sim_copies 72 "$in"
  samtools index "$in"
  ref=$work/ref.fa
  for k in $(seq 72); do sed "s/^>\([^[:space:]]*\).*/>\1_$k/" "$top/tests/data/sim/ref.fa"; done >"$ref"
  samtools faidx "$ref"
fi
[ -r "$in" ] && [ -r "$ref" ] || bench_fail "missing $in or $ref"

# Counted reads: mapped, primary, not QC-failed or duplicate, mapping quality
# 1 to 254, no skipped region.
samtools view -F 0xF04 -q 1 "$in" | awk '$5 != 255 && $6 !~ /N/' >"$work/counted.sam"
reads=$(wc -l <"$work/counted.sam")
aligned=$(awk '{ n = $6; while (match(n, /[0-9]+[MIS]/)) { s = substr(n, RSTART, RLENGTH);
  if (s ~ /[MI]$/) t += substr(s, 1, length(s) - 1); n = substr(n, RSTART + RLENGTH) } } END { print t }' \
  "$work/counted.sam")
modelled=$(grep -c 'NM:i:[1-9]' "$work/counted.sam" || true)
rm -f "$work/counted.sam"
echo "input: $in ($reads counted reads, $aligned aligned bases)"

"$olvex" -t 1 -r "$ref" -i "$in" --algo Phredmend "$work/t1.table" 2>"$work/err1" ||
  { tail "$work/err1" >&2; bench_fail "olvex failed"; }
"$olvex" -t 8 -r "$ref" -i "$in" --algo Phredmend "$work/t8.table" 2>"$work/err" ||
  { tail "$work/err" >&2; bench_fail "olvex failed"; }
cmp -s "$work/t1.table" "$work/t8.table" || bench_fail "tables of 1 and 8 threads differ"
obs=$(awk -F'\t' '/RecalTable0:/ { on = 1; next } on && $2 == "M" { n += $5 } /^$/ { on = 0 } END { print n + 0 }' \
  "$work/t1.table")
awk -v o="$obs" -v a="$aligned" 'BEGIN { exit !(o <= a && o > 0.9 * a) }' ||
  bench_fail "substitution observations $obs outside 90-100 % of the aligned bases $aligned"
echo "substitution observations: $obs; reads reaching the alignment model: $modelled of $reads" \
  "($(awk -v m="$modelled" -v r="$reads" 'BEGIN { printf "%.1f", 100 * m / r }') %)"

printf "%-3s | %-18s | %s\n" "N" "counted bases/s" "speed-up over N=1"
base=""
for n in 1 2 8; do
  bench_best w wall "$repeat" "$olvex" -t "$n" -r "$ref" -i "$in" --algo Phredmend "$work/t.table"
  [ -z "$base" ] && base=$w
  printf "%-3s | %18.0f | %.2f\n" "$n" "$(awk -v o="$obs" -v t="$w" 'BEGIN { print o / t }')" \
    "$(awk -v a="$base" -v b="$w" 'BEGIN { print a / b }')"
done

# One thread: the counting step against samtools' alignment model.
# The timer line: "update: CALLS calls USER user SYS sys REAL real".
update=$(awk '$1 == "update:" { print $4 }' "$work/err1")
bench_best cw wall 1 samtools calmd -r -b "$in" "$ref"
printf "counting step (1 thread): %.0f reads/s; samtools calmd -r: %.0f reads/s; ratio olvex/samtools %.2f\n" \
  "$(awk -v r="$reads" -v t="$update" 'BEGIN { print r / t }')" \
  "$(awk -v r="$reads" -v t="$cw" 'BEGIN { print r / t }')" \
  "$(awk -v a="$cw" -v b="$update" 'BEGIN { print a / b }')"

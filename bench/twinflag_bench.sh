#!/usr/bin/env bash
# Duplicate marking end to end on a simulated BAM of about 2 M reads with
# planted duplicates: `olvex --algo Pairtally` then `olvex --algo Twinflag`
# against `samtools collate | samtools fixmate -m | samtools sort | samtools
# markdup` at the same thread count (1 and 8), and against picard-tools
# MarkDuplicates. Before timing, the flags must agree with samtools markdup's
# on at least 99.9 % of the reads (the differences are printed by kind) and
# `samtools flagstat` must count as many duplicates as Twinflag's "duped".
# Prints wall time, CPU time and peak memory of each, the ratios
# olvex/peer, and the share of Twinflag's wall time spent in
# MateInfoByVcf::load (its timer in the run profile).
#   bash bench/twinflag_bench.sh [IN.bam]
# The default input: 60 renamed copies of tests/data/sim/sim.bam with
# duplicates, far mates and lone reads planted by
# tests/algo/preprocess/twinflag_fixture.py, sorted and indexed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build olvex
olvex=$build/olvex
bench_workdir
command -v /usr/bin/time >/dev/null || bench_fail "missing /usr/bin/time (package time)"
command -v picard-tools >/dev/null || bench_fail "missing picard-tools"

in=${1:-}
if [ -z "$in" ]; then
  in=$work/in.bam
  bench_sim_copies 60 "$work/copies.bam"
  samtools view -h "$work/copies.bam" | python3 "$top/tests/algo/preprocess/twinflag_fixture.py" |
    samtools sort -@ 4 -m 1G -o "$in" -
  samtools index "$in"
fi
[ -r "$in" ] || bench_fail "missing $in"
reads=$(samtools view -c "$in")
echo "input: $in ($reads reads)"

ours() { # threads out
  "$olvex" -t "$1" -i "$in" --algo Pairtally "$work/score.txt.gz" &&
    "$olvex" -t "$1" -i "$in" --algo Twinflag --score_info "$work/score.txt.gz" --metrics "$work/m.txt" "$2"
}
peer() { # threads out
  samtools collate -@ "$1" -O -u "$in" "$work/collate" | samtools fixmate -@ "$1" -m -u - - |
    samtools sort -@ "$1" -m 1G -u -T "$work/sort" - | samtools markdup -@ "$1" - "$2"
}
export -f ours peer
export olvex in work

# The check: flags per read against samtools markdup.
ours 8 "$work/ours.bam" 2>"$work/ours.err" || { tail "$work/ours.err" >&2; bench_fail "olvex failed"; }
peer 8 "$work/peer.bam" 2>"$work/peer.err" || { tail "$work/peer.err" >&2; bench_fail "samtools failed"; }
duped=$(awk '$1 == "duped" { s += $2 } END { print s + 0 }' "$work/ours.err")
flagstat=$(samtools flagstat "$work/ours.bam" | awk 'NF == 4 && $4 == "duplicates" { print $1 }')
bench_same "duplicates (flagstat vs duped)" "$flagstat" "$duped"
join -t $'\t' \
  <(samtools view "$work/ours.bam" | awk 'BEGIN { OFS = "\t" } { print $1 "/" int($2 / 64) % 4, int($2 / 1024) % 2, $2 % 2 ? (int($2 / 4) % 4 ? "pair-with-unmapped" : ($7 == "=" ? "pair" : "pair-other-contig")) : "unpaired" }' | sort -k1,1) \
  <(samtools view "$work/peer.bam" | awk 'BEGIN { OFS = "\t" } { print $1 "/" int($2 / 64) % 4, int($2 / 1024) % 2 }' | sort -k1,1) \
  >"$work/joined.txt"
awk -F '\t' -v n="$reads" '
  $2 != $4 { d[$3 " " ($2 ? "only-olvex" : "only-samtools")]++; diff++ }
  END {
    for (k in d) printf "  differs: %s %d\n", k, d[k]
    agree = 1 - diff / n
    printf "agreement with samtools markdup: %.5f (%d of %d reads differ)\n", agree, diff, n
    exit !(agree >= 0.999)
  }' "$work/joined.txt" || bench_fail "flags agree with samtools markdup on less than 99.9 % of the reads"

measure() { # label cmd...
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "$*" >/dev/null 2>"$work/run.err" ||
    { tail "$work/run.err" >&2; bench_fail "$label failed"; }
  read -r wall user sys rss <"$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  printf "%-22s | %8.2f | %8.2f | %8.0f\n" "$label" "$wall" "$cpu" "$((rss / 1024))"
  eval "${label//[^a-z0-9]/_}_wall=$wall"
}
printf "%-22s | %8s | %8s | %8s\n" "run" "wall s" "cpu s" "peak MB"
for n in 1 8; do
  measure "olvex t$n" ours "$n" "$work/o$n.bam"
  measure "samtools t$n" peer "$n" "$work/p$n.bam"
  o=olvex_t${n}_wall s=samtools_t${n}_wall
  awk -v a="${!o}" -v b="${!s}" -v n="$n" 'BEGIN { printf "  -t %d wall ratio olvex/samtools: %.3f\n", n, a / b }'
done
measure "picard" picard-tools MarkDuplicates I="$in" O="$work/picard.bam" M="$work/picard.txt" \
  OPTICAL_DUPLICATE_PIXEL_DISTANCE=100 QUIET=true VERBOSITY=ERROR
awk -v a="$olvex_t8_wall" -v b="$picard_wall" 'BEGIN { printf "  wall ratio olvex -t 8 / picard: %.3f\n", a / b }'

# The mate-record load's share of one Twinflag run.
"$olvex" -t 8 -i "$in" --algo Twinflag --score_info "$work/score.txt.gz" "$work/share.bam" 2>"$work/share.err"
awk '/^MateInfoByVcf::load:/ { l = $6 } /^overall:/ { o = $8 } END {
  printf "MateInfoByVcf::load: %.2f s of %.2f s wall (summed over threads: share %.1f %%)\n", l, o, 100 * l / o }' \
  "$work/share.err"

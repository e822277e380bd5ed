#!/usr/bin/env bash
# The planted deletion, tandem duplication and inversion of simulated
# tumor/normal kits (tests/data/sv/make_kit.py; several seeds, coverages and
# error rates) as olvex's syn-mode detectors call them
# (bench/sv_detect_bench.cpp on Somrearr's data file) and as `delly call`
# calls them on the same BAMs: a call counts when its type matches and both
# its POS and END lie within 20 bases of the truth (for delly, any record of
# the type, whatever its FILTER). Before the table, olvex must have written
# records that bcftools reads. Prints per kit and event "hit dPOS/dEND" or
# "miss" for both, the totals, and the wall seconds of olvex (Somrearr +
# detectors) and delly, with their ratio.
#   bash bench/sv_detect_bench.sh [DATA_DIR]   (KITS="seed:tcov:ncov:error ...")
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/sv_detect}
kits=${KITS:-"41:30:20:0.002 6:60:20:0.005 7:30:20:0.002 8:20:20:0.001"}
bench_need samtools bcftools bwa dwgsim delly python3
bench_build olvex
bench_build sv_detect_bench
olvex=$build/olvex driver=$build/bench/sv_detect_bench
bench_workdir

hits_ours=0 hits_delly=0 events=0 wall_ours=0 wall_delly=0
printf "%-22s %-5s %-16s %-16s\n" "kit seed:tcov:ncov:err" "event" "olvex" "delly"
for kit in $kits; do
  IFS=: read -r seed tcov ncov err <<<"$kit"
  dir=$data/kit_${seed}_${tcov}_${ncov}_${err}
  bench_sim_sv "$dir" 0.25 "$tcov" "$ncov" "$seed" "$err" >/dev/null 2>&1
  ours() {
    rm -f "$work"/d.vcf.gz* "$work"/m.vcf.gz*
    "$olvex" -t 4 -r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam" --algo Somrearr --tumor_sample T \
      --normal_sample N --data_tmp_output "$work/d.vcf.gz" --mate_tmp_output "$work/m.vcf.gz" "$work/base" &&
      "$driver" "$work/d.vcf.gz" "$dir/ref.fa" "$work/ours.vcf"
  }
  peer() {
    rm -f "$work"/delly.bcf*
    OMP_NUM_THREADS=4 delly call -g "$dir/ref.fa" -o "$work/delly.bcf" "$dir/tumor.bam" "$dir/normal.bam"
  }
  bench_best ow wall 1 ours
  bench_best dw wall 1 peer
  bcftools view "$work/ours.vcf" >/dev/null 2>"$work/view.err" || bench_fail "bcftools cannot read olvex's records"
  [ -s "$work/view.err" ] && bench_fail "bcftools warns: $(head -3 "$work/view.err")"
  wall_ours=$(awk -v a="$wall_ours" -v b="$ow" 'BEGIN { print a + b }')
  wall_delly=$(awk -v a="$wall_delly" -v b="$dw" 'BEGIN { print a + b }')
  bcftools query -f '%SVTYPE %CHROM %POS %INFO/END\n' "$work/ours.vcf" >"$work/ours.txt"
  bcftools query -f '%SVTYPE %CHROM %POS %INFO/END\n' "$work/delly.bcf" >"$work/delly.txt"
  while read -r type contig pos end; do
    match() {
      awk -v t="$type" -v c="$contig" -v p="$pos" -v e="$end" '
        $1 == t && $2 == c { dp = $3 - p; de = $4 - e; if (dp < 0) dp = -dp; if (de < 0) de = -de
          if (dp <= 20 && de <= 20 && (best == "" || dp + de < bd)) { best = "hit " dp "/" de; bd = dp + de } }
        END { print best == "" ? "miss" : best }' "$1"
    }
    o=$(match "$work/ours.txt") d=$(match "$work/delly.txt")
    events=$((events + 1))
    [[ $o == hit* ]] && hits_ours=$((hits_ours + 1))
    [[ $d == hit* ]] && hits_delly=$((hits_delly + 1))
    printf "%-22s %-5s %-16s %-16s\n" "$kit" "$type" "$o" "$d"
  done < <(bcftools query -i 'ALT~"^<"' -f '%SVTYPE %CHROM %POS %END\n' "$dir/truth.vcf")
done
printf "%-28s %-16s %-16s\n" "events found (of $events)" "$hits_ours" "$hits_delly"
printf "%-28s %-16s %-16s %s\n" "wall s (4 threads)" "$wall_ours" "$wall_delly" \
  "ratio olvex/delly $(awk -v a="$wall_ours" -v b="$wall_delly" 'BEGIN { printf "%.3f", a / b }')"

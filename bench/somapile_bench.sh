#!/usr/bin/env bash
# Somapile's stage 1 (reads counted per locus, the coverage screen and its
# five wiggle tracks) on a simulated tumor/normal pair (bench_sim_tumor_normal:
# 1 Mb, normal 30x, tumor 60x), against samtools depth -a -s and bcftools
# mpileup -a AD,DP over the same two BAMs:
# 1. correctness first: the tumor and normal depth tracks equal samtools
#    depth -a -s -q 5 -Q 1 at every row;
# 2. the "stage1" timer's CPU time and the reads' bases it covered, in Mbases
#    per CPU second, at -t 1;
# 3. wall and CPU seconds of the coverage-only run at -t 1, 2 and 8 (best of
#    ROUNDS; shards of 100 kb, so that the 1 Mb genome gives every thread
#    work), and of the peers, with the ratios. On a shared machine the CPU
#    seconds are the steadier measure.
#   bash bench/somapile_bench.sh [DATA]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somatic_pair}
rounds=${ROUNDS:-3}
bench_need samtools bcftools dwgsim bwa
bench_sim_tumor_normal "$data" 1000000 30 60
if [ -n "${SOMAPILE_BENCH_OLVEX:-}" ]; then
  olvex=$SOMAPILE_BENCH_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi
bench_workdir
ref=$data/ref.fa tumor=$data/tumor.bam normal=$data/normal.bam

ours() {  # THREADS: the coverage-only run into $work
  "$olvex" -t "$1" --traverse_param 100000 -r "$ref" -i "$tumor" -i "$normal" --algo Somapile --tumor_sample T --normal_sample N \
    --stdcov_out "$work/std.wig" --q20cov_out "$work/q20.wig" --power_out "$work/pw.wig" \
    --tumor_depth_out "$work/td.wig" --normal_depth_out "$work/nd.wig" "$work/calls.vcf.gz"
}

# 1. The depth tracks against samtools.
ours 8 2>"$work/err" || { tail "$work/err" >&2; bench_fail "olvex failed"; }
wig_rows() {  # WIG: "contig pos value" per row
  awk '/^track/ { next } /^fixedStep/ { split($2, c, "="); split($3, s, "="); chrom = c[2]; pos = s[2]; next }
       { print chrom "\t" pos++ "\t" $1 }' "$1"
}
for s in tumor:td normal:nd; do
  IFS=: read -r name track <<<"$s"
  samtools depth -a -s -q 5 -Q 1 "$data/$name.bam" >"$work/$name.depth"
  bad=$(wig_rows "$work/$track.wig" | awk 'NR == FNR { d[$1 "\t" $2] = $3; next }
    { n++; if (!(($1 "\t" $2) in d) || d[$1 "\t" $2] != $3) bad++ } END { print n ? bad + 0 : "none" }' \
    "$work/$name.depth" -)
  bench_same "$name depth rows differing from samtools" "$bad" 0
done

# 2. Stage-1 throughput.
bases=0
for b in "$tumor" "$normal"; do
  n=$(samtools stats -F 0x704 "$b" | awk -F '\t' '$2 == "bases mapped (cigar):" { print $3 }')
  bases=$((bases + n))
done
ours 1 2>"$work/err" || bench_fail "olvex failed"
stage1=$(awk '$1 == "stage1:" { print $4 + $6 }' "$work/err")
awk -v b="$bases" -v s="$stage1" 'BEGIN {
  printf "stage1: %.1f Mbases of reads in %.2f cpu s: %.1f Mbases/s\n", b / 1e6, s, b / 1e6 / s }'

# 3. Wall and CPU time against the peers.
printf "%-34s %8s %8s\n" "coverage of tumor + normal" "wall s" "cpu s"
for t in 1 2 8; do
  bench_best w wall "$rounds" ours "$t"
  bench_best c cpu "$rounds" ours "$t"
  eval "ow$t=$w oc$t=$c"
  printf "%-34s %8.2f %8.2f\n" "olvex -t $t Somapile (tracks)" "$w" "$c"
done
bench_best sw wall "$rounds" samtools depth -a -s -q 5 -Q 1 -o "$work/sd.txt" "$tumor" "$normal"
bench_best sc cpu "$rounds" samtools depth -a -s -q 5 -Q 1 -o "$work/sd.txt" "$tumor" "$normal"
printf "%-34s %8.2f %8.2f\n" "samtools depth -a -s" "$sw" "$sc"
bench_best bw wall "$rounds" bcftools mpileup --no-version -a AD,DP -f "$ref" -Ou -o "$work/mp.bcf" "$tumor" "$normal"
bench_best bc cpu "$rounds" bcftools mpileup --no-version -a AD,DP -f "$ref" -Ou -o "$work/mp.bcf" "$tumor" "$normal"
printf "%-34s %8.2f %8.2f\n" "bcftools mpileup -a AD,DP" "$bw" "$bc"
awk -v s="$sw" -v sc="$sc" -v b="$bw" -v bc="$bc" -v w1="$ow1" -v w2="$ow2" -v w8="$ow8" -v c1="$oc1" 'BEGIN {
  printf "ratio samtools/olvex: wall -t1 %.2f -t2 %.2f -t8 %.2f, cpu -t1 %.2f\n", s / w1, s / w2, s / w8, sc / c1
  printf "ratio mpileup/olvex:  wall -t1 %.2f -t2 %.2f -t8 %.2f, cpu -t1 %.2f\n", b / w1, b / w2, b / w8, bc / c1 }'

#!/usr/bin/env bash
# Taintrate on a simulated genome (bench_sim_genome: SIZE bases, 5 Mb by
# default, at DEPTH, 30x by default, unless GENOME names a folder that holds
# one) with SITES population sites (10^5 by
# default, spread evenly; each site's minor allele is the reference base
# and the sample homozygous for it, so every site makes a record), against
# `samtools mpileup -l sites.bed` as the floor of the pileup alone:
# 1. correctness first: the base report's A, C, G and T counts equal those
#    of `samtools mpileup -B -A -x -q 20 -Q 20` at every site
#    (tests/algo/onco/taintrate_oracle.py --counts);
# 2. the engine's step in sites per CPU second ("Engine_exec" timer at
#    -t 1) and the CPU time of the "done" phase (close: trimming, sums,
#    interval, table);
# 3. wall, CPU (user + sys) and peak memory of the whole run at -t 1 and
#    -t 8 next to mpileup's (single-threaded), best of ROUNDS by wall, with
#    olvex's gain from -t 1 to -t 8 and the ratios (bench_scaling).
#   bash bench/taintrate_bench.sh [GENOME] [SITES]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
size=${SIZE:-5000000}
depth=${DEPTH:-30}
genome=${1:-/work/benchdata/taintrate_genome_${size}_$depth}
sites=${2:-100000}
rounds=${ROUNDS:-3}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
bench_need samtools bwa dwgsim bgzip tabix
bench_sim_genome "$genome" "$size" "$depth"
[ -x "$build/olvex" ] || bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$genome/ref.fa bam=$genome/sim.bam

step=$(($(awk '{ s += $2 } END { print s }' "$ref.fai") / sites))
"$py" "$top/tests/data/taintrate/write_sites.py" "$ref" "$work" --step "$step" --offset "$((step / 2))" --seed 5
for v in pop geno; do
  bgzip -f "$work/$v.vcf"
  tabix -f -p vcf "$work/$v.vcf.gz"
done
n=$(wc -l <"$work/sites.bed")
run() {  # THREADS [EXTRA...]
  local t=$1
  shift
  "$olvex" -t "$t" -r "$ref" -i "$bam" --algo Taintrate --pop_vcf "$work/pop.vcf.gz" --genotype_vcf \
    "$work/geno.vcf.gz" "$@" "$work/table.txt"
}
mpileup() {
  samtools mpileup -B -A -x -q 20 -Q 20 -l "$work/sites.bed" -f "$ref" -o "$work/p.txt" "$bam" 2>/dev/null
}

# 1. The pileups against mpileup's.
run 8 --base_report "$work/report.txt" 2>"$work/err" || { tail "$work/err" >&2; bench_fail "olvex failed"; }
mpileup
samtools mpileup -B -A -x -q 0 -Q 0 -l "$work/sites.bed" -f "$ref" -o "$work/pa.txt" "$bam" 2>/dev/null
"$py" "$top/tests/algo/onco/taintrate_oracle.py" META --counts --pileup "$work/p.txt" --all_pileup "$work/pa.txt" \
  --pop "$work/pop.vcf.gz" --geno "$work/geno.vcf.gz" >"$work/peer_counts.txt"
tail -n +2 "$work/report.txt" | cut -f 2,3,12-15 >"$work/our_counts.txt"
bench_same "per-site base counts (sha1)" "$(sha1sum <"$work/our_counts.txt")" "$(sha1sum <"$work/peer_counts.txt")"
echo "sites: $n, records: $(wc -l <"$work/our_counts.txt"), bases counted: $(awk '{ s += $3 + $4 + $5 + $6 } END { print s }' "$work/our_counts.txt")"
tail -n 1 "$work/table.txt"

# 2. The step and close at -t 1.
run 1 2>"$work/err1"
awk -v n="$n" '
  /^Engine_exec:/ { for (i = 1; i <= NF; i++) if ($i == "user") u = $(i - 1); else if ($i == "sys") s = $(i - 1);
                    printf "step: %.2f s CPU, %.0f sites per CPU second\n", u + s, n / (u + s) }
  /^done:/ { for (i = 1; i <= NF; i++) if ($i == "user") u = $(i - 1); else if ($i == "sys") s = $(i - 1);
             printf "close (done phase): %.3f s CPU\n", u + s }' "$work/err1"

# 3. Whole runs: wall, CPU and peak memory at -t 1 and -t 8 beside mpileup.
bench_scaling "$rounds" "samtools mpileup" samtools mpileup -B -A -x -q 20 -Q 20 -l "$work/sites.bed" -f "$ref" \
  -o "$work/p.txt" "$bam" --- "$olvex" -t THREADS -r "$ref" -i "$bam" --algo Taintrate --pop_vcf "$work/pop.vcf.gz" \
  --genotype_vcf "$work/geno.vcf.gz" "$work/table.txt"

#!/usr/bin/env bash
# Times indel realignment on an indel-rich simulated BAM
# (tests/algo/preprocess/indelshift_sim.py at SCALE times its size, default
# 10: 800 kb with a 4-base deletion or 2-base insertion in a repeat every
# 3 kb, COVERAGE 30x of 2x100 pairs aligned with bwa mem):
#   olvex -t 8 -r REF -i IN --algo Indelshift -k PLANTED OUT
# First checks the output: the same with the serial consensus search
# (--chunk_size 0), -t 1 and shards of 100 kb and 1 Mb; then prints the SNP
# and indel precision, recall and F1 of `bcftools mpileup | bcftools call -mv`
# on the input and on the realigned BAM against the truth (dwgsim's SNPs and
# the planted indels; no packaged peer realigns indels, so the input is the
# baseline). Then prints the best wall time of REPEAT runs (default 3):
# targets cleaned per second, the pooled search against --chunk_size 0 at
# -t 8, and the whole run against the plain read copy of `--algo Bamsink`.
#   bash bench/indelshift_realign_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
scale=${SCALE:-10}
coverage=${COVERAGE:-30}

bench_build olvex
olvex=$build/olvex
bench_workdir

python3 "$top/tests/algo/preprocess/indelshift_sim.py" "$work/sim" "$coverage" "$scale" >/dev/null
sim=$work/sim
ref=$sim/ref.fa
echo "input: $(samtools view -c "$sim/in.bam") reads, $(grep -vc '^#' "$sim/truth.vcf") true variants"

realign() { # OUT OLVEX_OPTIONS... -- ALGO_OPTIONS...
  local out=$1 opts=() algo=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  algo=("$@")
  "$olvex" "${opts[@]}" -r "$ref" -i "$sim/in.bam" --algo Indelshift -k "$sim/known.vcf.gz" ${algo[@]+"${algo[@]}"} \
    "$out" 2>>"$work/runs.log"
}

sum_of() { samtools view "$1" | md5sum | cut -d' ' -f1; }
realign "$work/ref.bam" -t 8
want=$(sum_of "$work/ref.bam")
realign "$work/serial.bam" -t 8 -- --chunk_size 0
bench_same "serial consensus search" "$want" "$(sum_of "$work/serial.bam")"
realign "$work/t1.bam" -t 1
bench_same "-t 1" "$want" "$(sum_of "$work/t1.bam")"
realign "$work/s100k.bam" -t 8 --traverse_param 100000
bench_same "shards of 100 kb" "$want" "$(sum_of "$work/s100k.bam")"
realign "$work/s1m.bam" -t 8 --traverse_param 1000000
bench_same "shards of 1 Mb" "$want" "$(sum_of "$work/s1m.bam")"
samtools index "$work/ref.bam"
echo "realigned reads: $(samtools view "$work/ref.bam" | grep -c $'\tOC:Z:' || true)"

# Precision, recall and F1 of SNPs and indels, normalised calls against the
# normalised truth.
bcftools norm -f "$ref" "$sim/truth.vcf" 2>/dev/null | grep -v '^#' | cut -f1,2,4,5 | sort >"$work/truth.txt"
score() {
  bcftools mpileup -Ou -f "$ref" "$1" 2>/dev/null | bcftools call -mv -Ov 2>/dev/null |
    bcftools norm -f "$ref" 2>/dev/null | grep -v '^#' | cut -f1,2,4,5 | sort >"$work/calls.txt"
  for kind in snp indel; do
    local filter='length($3) == 1 && length($4) == 1'
    [ $kind = indel ] && filter='length($3) != length($4)'
    awk -F'\t' "$filter" "$work/truth.txt" >"$work/t.$kind"
    awk -F'\t' "$filter" "$work/calls.txt" >"$work/c.$kind"
    local tp t c
    tp=$(comm -12 "$work/t.$kind" "$work/c.$kind" | wc -l)
    t=$(wc -l <"$work/t.$kind")
    c=$(wc -l <"$work/c.$kind")
    awk -v tp="$tp" -v t="$t" -v c="$c" -v k="$kind" -v n="$2" 'BEGIN {
      p = c ? tp / c : 0; r = t ? tp / t : 0; f = p + r ? 2 * p * r / (p + r) : 0
      printf "%-10s %-5s precision %.4f recall %.4f F1 %.4f (tp %d, calls %d, truth %d)\n", n, k, p, r, f, tp, c, t }'
  done
}
score "$sim/in.bam" original
score "$work/ref.bam" realigned

targets=$(env dbglevel=4 "$olvex" -t 8 -r "$ref" -i "$sim/in.bam" --algo Indelshift -k "$sim/known.vcf.gz" \
  "$work/trace.bam" 2>&1 >/dev/null | grep -c '^chr[0-9]*:' || true)
bench_best pool wall "$repeat" realign "$work/a.bam" -t 8
bench_best serial wall "$repeat" realign "$work/b.bam" -t 8 -- --chunk_size 0
bench_best t1 wall "$repeat" realign "$work/c.bam" -t 1
copy_reads() { "$olvex" -t 8 -r "$ref" -i "$sim/in.bam" --algo Bamsink "$work/d.bam" 2>>"$work/runs.log"; }
bench_best copy wall "$repeat" copy_reads
printf "targets cleaned: %d (all shards), %.0f per second at -t 8\n" "$targets" \
  "$(awk -v n="$targets" -v t="$pool" 'BEGIN { print n / t }')"
printf "%-34s %7.2fs\n" "Indelshift -t 8 (pooled search)" "$pool" "Indelshift -t 8 --chunk_size 0" "$serial" \
  "Indelshift -t 1" "$t1" "Bamsink -t 8" "$copy"
printf "pooled search speed-up at -t 8: %.2f\n" "$(awk -v a="$serial" -v b="$pool" 'BEGIN { print a / b }')"
printf "Indelshift / Bamsink wall at -t 8: %.2f\n" "$(awk -v a="$pool" -v b="$copy" 'BEGIN { print a / b }')"

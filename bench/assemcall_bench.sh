#!/usr/bin/env bash
# The assembly callers against their peers on simulated genomes with known
# truth: a random reference of SIZE bases (default 2 Mb, two contigs), dwgsim
# pairs of 2x100 with SNPs and short indels at 30x and at 15x (DEPTHS), bwa
# mem, samtools sort. On the same BAM:
#   olvex -t N --algo Assemcall              (N in THREADS, default "1 8")
#   olvex -t 8 --algo Assemcall --emit_mode gvcf
#   olvex -t 8 --algo Germscan
#   bcftools mpileup -B -f ref | bcftools call -mv
#   freebayes -f ref
# Checked first: every REF of our calls matches the reference (`bcftools norm
# -c e`); -t 1 and -t 8 write the same records. Printed per depth and caller,
# SNPs and indels apart: wall, CPU (user + system) and peak memory, then
# precision, recall and F1 against dwgsim's truth (both sides split and
# left-aligned with `bcftools norm -m -any`, calls of QUAL >= 20 whose FILTER
# is PASS or "."; a true positive has the truth's position, REF and ALT,
# `bcftools isec -c none`). Then the ratios: Assemcall -t 8 wall time against
# freebayes' (goal at most 0.2) and gvcf against variant mode (goal within
# 2x).
#   bash bench/assemcall_bench.sh [DATA_PREFIX]
# DATA_PREFIX (default /work/benchdata/assemcall) gets one directory per
# depth, DATA_PREFIX.30x and so on, made once. SKIP_FREEBAYES=1 leaves
# freebayes out.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
prefix=${1:-/work/benchdata/assemcall}
size=${SIZE:-2000000}
depths=${DEPTHS:-"30 15"}
threads=${THREADS:-"1 8"}

bench_need samtools bcftools bgzip tabix bwa dwgsim freebayes python3

bench_build olvex
olvex=$build/olvex
bench_workdir

# score TAG VCF KIND: "precision recall F1 FP FN" of the VCF's records of KIND
# (snps or indels) against the truth of the current depth.
score() {
  local truth=$data/truth.snps.vcf.gz
  [ "$3" = indels ] && truth=$work/truth.indels.vcf.gz
  bench_call_prf "$2" "$3" "$ref" "$truth" "$work/$1.$3.vcf.gz"
}

row() {  # name "wall cpu peak" VCF: one line for SNPs, one for indels
  read -r w c m <<<"$2"
  local kind p r f fp fn tag
  tag=$(tr -c 'a-zA-Z0-9\n' _ <<<"$1")
  for kind in snps indels; do
    read -r p r f fp fn <<<"$(score "$tag" "$3" "$kind")"
    printf "%-5s %-26s %-6s %8.2f %8.2f %8d %7s %7s %7s %5d %5d\n" "${depth}x" "$1" "$kind" "$w" "$c" "$m" "$p" "$r" \
      "$f" "$fp" "$fn"
  done
}

checked() {  # VCF: every REF equal to the reference
  bcftools norm --no-version --check-ref e -f "$ref" -Ou "$1" >/dev/null 2>"$work/norm.err" ||
    bench_fail "records of $1 do not match the reference: $(head -n 3 "$work/norm.err")"
}

body() { bgzip -dc "$1" | grep -v '^##ZelkorinCommandLine'; }

printf "%-5s %-26s %-6s %8s %8s %8s %7s %7s %7s %5s %5s\n" depth caller kind wall cpu peak_mb precision recall F1 FP FN
for depth in $depths; do
  data=$prefix.${depth}x
  bench_sim_genome "$data" "$size" "$depth"
  ref=$data/ref.fa
  bam=$data/sim.bam
  bcftools norm --no-version -m -any -f "$ref" "$data/sim.mutations.vcf" 2>/dev/null |
    bcftools view --no-version -v indels -Oz -o "$work/truth.indels.vcf.gz"
  tabix -f -p vcf "$work/truth.indels.vcf.gz"

  declare -A wall_of=()
  for t in $threads; do
    out=$work/assemcall.t$t.vcf.gz
    times=$(bench_timed "$olvex" -t "$t" -r "$ref" -i "$bam" --algo Assemcall "$out")
    wall_of[$t]=$(cut -d' ' -f1 <<<"$times")
    checked "$out"
    row "olvex Assemcall -t $t" "$times" "$out"
  done
  first=$(cut -d' ' -f1 <<<"$threads")
  for t in $threads; do
    cmp <(body "$work/assemcall.t$first.vcf.gz") <(body "$work/assemcall.t$t.vcf.gz") >/dev/null ||
      bench_fail "Assemcall calls of -t $first and -t $t differ"
  done
  last=$(awk '{ print $NF }' <<<"$threads")

  out=$work/assemcall.g.vcf.gz
  gtimes=$(bench_timed "$olvex" -t "$last" -r "$ref" -i "$bam" --algo Assemcall --emit_mode gvcf "$out")
  checked "$out"
  row "olvex Assemcall gvcf -t $last" "$gtimes" "$out"

  out=$work/germscan.vcf.gz
  times=$(bench_timed "$olvex" -t "$last" -r "$ref" -i "$bam" --algo Germscan "$out")
  checked "$out"
  row "olvex Germscan -t $last" "$times" "$out"

  cat >"$work/bcftools.sh" <<EOF
set -o pipefail
bcftools mpileup --no-version -B -Ou -f "$ref" "$bam" 2>/dev/null | bcftools call --no-version -mv -Oz -o "$work/bcftools.vcf.gz"
EOF
  times=$(bench_timed bash "$work/bcftools.sh")
  row "bcftools mpileup|call" "$times" "$work/bcftools.vcf.gz"

  fb_wall=
  if [ -z "${SKIP_FREEBAYES:-}" ]; then
    times=$(bench_timed bash -c "freebayes -f '$ref' '$bam' > '$work/freebayes.vcf'")
    fb_wall=$(cut -d' ' -f1 <<<"$times")
    row "freebayes" "$times" "$work/freebayes.vcf"
  fi

  [ -n "$fb_wall" ] && awk -v a="${wall_of[$last]}" -v f="$fb_wall" -v t="$last" -v d="$depth" 'BEGIN {
    printf "%sx: Assemcall -t %s wall %.2fs against freebayes %.2fs: ratio %.3f (goal <= 0.2)\n", d, t, a, f, a / f }'
  awk -v g="$(cut -d' ' -f1 <<<"$gtimes")" -v v="${wall_of[$last]}" -v d="$depth" 'BEGIN {
    printf "%sx: gvcf mode wall %.2fs against variant mode %.2fs: ratio %.2f (goal <= 2)\n", d, g, v, g / v }'
  # KEEP=DIR keeps the scored calls of every caller there.
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP/${depth}x" && cp "$work"/*.vcf.gz "$KEEP/${depth}x"/; fi
done

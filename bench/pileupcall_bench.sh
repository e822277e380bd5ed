#!/usr/bin/env bash
# The pileup caller against its peers on a simulated genome with known truth:
# a random reference of SIZE bases (default 10 Mb, two contigs), dwgsim
# pairs of 2x100 at DEPTH (default 30x) with SNPs and short indels, bwa mem,
# samtools sort. Calls of
#   olvex -t N --algo Pileupcall              (N in THREADS, default "1 8")
#   bcftools mpileup -B -f ref | bcftools call -mv
#   freebayes -f ref
# on the same BAM are timed (wall, CPU = user + system, peak memory) and
# scored for SNPs against dwgsim's truth: both sides split into one allele
# a record and left-aligned (`bcftools norm -m -any`), SNPs only, calls of
# QUAL >= 20 whose FILTER is PASS or "."; a true positive has the truth's
# position, REF and ALT (`bcftools isec -c none`). Printed: precision,
# recall and F1 of each caller, and our time per core against bcftools'
# (the goal: at least as fast per core).
#   bash bench/pileupcall_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/pileupcall, not in the repository) gets
# the reference, the reads, the BAM and the truth once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/pileupcall}
size=${SIZE:-10000000}
depth=${DEPTH:-30}
threads=${THREADS:-"1 8"}

bench_need samtools bcftools bgzip tabix bwa dwgsim freebayes python3

bench_sim_genome "$data" "$size" "$depth"

bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
bam=$data/sim.bam

# The truth's indels, split and left-aligned like the calls.
bcftools norm --no-version -m -any -f "$ref" "$data/sim.mutations.vcf" 2>/dev/null |
  bcftools view --no-version -v indels -Oz -o "$work/truth.indels.vcf.gz"
tabix -f -p vcf "$work/truth.indels.vcf.gz"

# score NAME VCF KIND: "precision recall F1 FP FN" of the VCF's records of
# KIND (snps or indels) against the truth; the scored calls stay in
# $work/NAME.KIND.vcf.gz for a look at the differences.
score() {
  local truth=$data/truth.snps.vcf.gz
  [ "$3" = indels ] && truth=$work/truth.indels.vcf.gz
  bcftools norm --no-version -m -any -f "$ref" "$2" 2>/dev/null |
    bcftools view --no-version -v "$3" -f .,PASS -i 'QUAL>=20' -Oz -o "$work/$1.$3.vcf.gz"
  tabix -f -p vcf "$work/$1.$3.vcf.gz"
  bench_prf "$work/$1.$3.vcf.gz" "$truth"
}

printf "%-22s %-6s %8s %8s %6s %8s %7s %7s %7s %5s %5s\n" caller kind wall cpu cores peak_mb precision recall F1 FP FN
row() {  # name "wall cpu peak" cores VCF: one line for SNPs, one for indels
  read -r w c m <<<"$2"
  local kind p r f fp fn
  for kind in snps indels; do
    read -r p r f fp fn <<<"$(score "$(tr -c 'a-zA-Z0-9\n' _ <<<"$1")" "$4" "$kind")"
    printf "%-22s %-6s %8.2f %8.2f %6s %8d %7s %7s %7s %5d %5d\n" "$1" "$kind" "$w" "$c" "$3" "$m" "$p" "$r" "$f" \
      "$fp" "$fn"
  done
}

declare -A cpu_of pairhmm_of
for t in $threads; do
  out=$work/olvex.t$t.vcf.gz
  times=$(bench_timed "$olvex" -t "$t" -r "$ref" -i "$bam" --algo Pileupcall --var_type both "$out")
  cpu_of[$t]=$(cut -d' ' -f2 <<<"$times")
  # "pairhmm: N calls U user S sys W real": one call per read scored.
  pairhmm_of[$t]=$(awk '$1 == "pairhmm:" { print $2, $4 + $6 }' "$work/err")
  [ -n "${pairhmm_of[$t]}" ] || bench_fail "no pairhmm timer in the profile of -t $t"
  bcftools norm --no-version --check-ref e -f "$ref" -Ou "$out" >/dev/null 2>"$work/norm.err" ||
    bench_fail "records of -t $t do not match the reference: $(head -n 3 "$work/norm.err")"
  row "olvex Pileupcall -t $t" "$times" "$t" "$out"
done
first=$(cut -d' ' -f1 <<<"$threads")
for t in $threads; do
  [ "$t" = "$first" ] && continue
  cmp <(bgzip -dc "$work/olvex.t$first.vcf.gz" | grep -v '^##ZelkorinCommandLine') \
    <(bgzip -dc "$work/olvex.t$t.vcf.gz" | grep -v '^##ZelkorinCommandLine') >/dev/null ||
    bench_fail "calls of -t $first and -t $t differ"
done

cat >"$work/bcftools.sh" <<EOF
set -o pipefail
bcftools mpileup --no-version -B -Ou -f "$ref" "$bam" 2>/dev/null | bcftools call --no-version -mv -Oz -o "$work/bcftools.vcf.gz"
EOF
times=$(bench_timed bash "$work/bcftools.sh")
bcf_cpu=$(cut -d' ' -f2 <<<"$times")
row "bcftools mpileup|call" "$times" 1 "$work/bcftools.vcf.gz"

if [ -z "${SKIP_FREEBAYES:-}" ]; then
  times=$(bench_timed bash -c "freebayes -f '$ref' '$bam' > '$work/freebayes.vcf'")
  row "freebayes" "$times" 1 "$work/freebayes.vcf"
fi

for t in $threads; do
  awk -v t="$t" -v o="${cpu_of[$t]}" -v b="$bcf_cpu" 'BEGIN {
    printf "olvex -t %s CPU %.2fs against bcftools %.2fs: per-core speed ratio %.2f (> 1: olvex faster)\n", t, o, b, b / o }'
  read -r reads hmm_cpu <<<"${pairhmm_of[$t]}"
  awk -v t="$t" -v n="$reads" -v h="$hmm_cpu" -v o="${cpu_of[$t]}" 'BEGIN {
    printf "olvex -t %s pairhmm: %.2fs CPU, %.1f%% of the run, %d reads scored, %.0f reads/s\n", t, h, 100 * h / o, n,
      (h > 0 ? n / h : 0) }'
done
# KEEP=DIR keeps the scored calls of every caller there.
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$work"/*.vcf.gz "$KEEP"/; fi

#!/usr/bin/env bash
# Speed of the assembly tumor/normal callers on simulated pairs of at least
# 5 Mb: Somscan (its small-variant half, --disable_detector sv) and Somassem
# beside freebayes on the tumor BAM, and beside Somassem2 on the same pair.
# The pair is bench_sim_somatic's (planted somatic SNVs and indels, germline
# variants in both normal haplotypes, dwgsim, bwa mem): BINS contigs of SIZE
# bases (default 16 of 320 kb, so that -t 8 has shards to share out), VAFs
# 0.05, 0.1, 0.2, 0.3 and 0.5 in turn, normal NDEPTH (30x), tumor at each of
# TDEPTHS (60x and 100x). Per tumor depth:
# 1. before any time is printed, each caller's VCF of -t 8 is read by
#    bcftools view, its REFs checked by bcftools norm -c e and indexed by
#    tabix, and its records equal those of -t 1; freebayes' VCF is read by
#    bcftools; against the planted truth, the SNVs of the bins at VAF 0.2 and
#    above found by Somscan's and Somassem's PASS records and by freebayes on
#    the tumor each reach MIN_RECALL (0.9);
# 2. wall, CPU (user + system) and peak memory of each caller at -t 1 and
#    -t 8 and of freebayes (one thread), the ratios of wall and CPU to
#    freebayes', and of each caller's CPU to Somassem2's at -t 1 (the goal:
#    at most 3);
# 3. per region, from the -t 1 run's own timers: regions called (the
#    "calc_region" calls), assembly graphs per assembled piece
#    ("assemble_buildGraph" over "assemble_region" calls) and the CPU
#    milliseconds of "assemble_region", "pairhmm", "realign" and
#    "call_region" per region.
# The machine's load enters every time: on a shared machine read the CPU
# columns first.
#   bash bench/somscan_bench.sh [DATA_ROOT]
# CALLERS (default "somscan somassem somassem2"), TDEPTHS (default "60 100"),
# NDEPTH (30), BINS (16), SIZE (320000), SEED (21), MIN_RECALL (0.9).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
root=${1:-/work/benchdata/somscan}
callers=${CALLERS:-somscan somassem somassem2}
tdepths=${TDEPTHS:-60 100} ndepth=${NDEPTH:-30} bins=${BINS:-16} size=${SIZE:-320000} seed=${SEED:-21}
min_recall=${MIN_RECALL:-0.9}
for c in $callers; do
  case $c in
    somscan | somassem | somassem2) ;;
    *) bench_fail "unknown caller $c" ;;
  esac
done
bench_need samtools bcftools tabix dwgsim bwa freebayes
bench_build olvex
olvex=$build/olvex
bench_workdir
cycle=(0.05 0.1 0.2 0.3 0.5)
vafs=()
for ((i = 0; i < bins; i++)); do vafs+=("${cycle[i % 5]}"); done

algo_of() {
  case $1 in
    somscan) echo Somscan ;;
    somassem) echo Somassem ;;
    somassem2) echo Somassem2 ;;
  esac
}
# The SNVs of a VCF (CHROM POS REF ALT, split and left-aligned) on the
# contigs of the bins at VAF 0.2 and above.
high_vaf_snvs() {  # VCF REF BINS_FILE
  bcftools norm --no-version -m -any -f "$2" "$1" 2>/dev/null | bcftools view --no-version -H -v snps - |
    awk -F '\t' 'FNR == NR { if ($2 >= 0.2) keep[$1] = 1; next } $1 in keep { print $1 "\t" $2 "\t" $4 "\t" $5 }' \
      "$3" - | sort -u
}
check_recall() {  # NAME CALLS TRUTH
  local found total
  found=$(comm -12 "$3" "$2" | wc -l)
  total=$(wc -l <"$3")
  awk -v n="$1" -v f="$found" -v t="$total" -v m="$min_recall" 'BEGIN {
    printf "  %s: %d of %d planted SNVs at VAF >= 0.2 found (recall %.3f)\n", n, f, t, t ? f / t : 0
    exit !(t > 0 && f / t >= m) }' || bench_fail "$1: recall of the planted SNVs at VAF >= 0.2 below $min_recall"
}
# "wall cpu peak_mb" of a /usr/bin/time line "%e %U %S %M".
time_line() { awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$1"; }

for tdepth in $tdepths; do
  data=$root/s${seed}_t${tdepth}_${bins}x${size}
  bench_sim_somatic "$data" "$size" "$ndepth" "$tdepth" "$seed" "${vafs[@]}"
  ref=$data/ref.fa
  echo "== seed $seed, $bins contigs of $size bases, tumor ${tdepth}x, normal ${ndepth}x"
  high_vaf_snvs "$data/somatic.vcf.gz" "$ref" "$data/bins.txt" >"$work/truth"

  for c in $callers; do
    algo=$(algo_of "$c")
    extra=()
    [ "$c" = somscan ] && extra=(--disable_detector sv)
    for t in 8 1; do
      /usr/bin/time -f "%e %U %S %M" -o "$work/$c.$t.time" "$olvex" -t "$t" -r "$ref" -i "$data/tumor.bam" \
        -i "$data/normal.bam" --algo "$algo" --tumor_sample T --normal_sample N "${extra[@]}" \
        "$work/$c.$t.vcf.gz" 2>"$work/$c.$t.err" || { tail "$work/$c.$t.err" >&2; bench_fail "$algo -t $t failed"; }
    done
    vcf=$work/$c.8.vcf.gz
    bcftools view --no-version -o /dev/null "$vcf" || bench_fail "$algo: bcftools cannot read its VCF"
    bcftools norm --no-version -c e -f "$ref" -o /dev/null "$vcf" 2>/dev/null ||
      bench_fail "$algo: a REF differs from the reference"
    tabix -f -p vcf "$vcf" || bench_fail "$algo: tabix cannot index its VCF"
    cmp -s <(bcftools view --no-version -H "$work/$c.1.vcf.gz") <(bcftools view --no-version -H "$vcf") ||
      bench_fail "$algo: records differ between -t 1 and -t 8"
    if [ "$c" != somassem2 ]; then
      bcftools view --no-version -f PASS "$vcf" -Oz -o "$work/$c.pass.vcf.gz"
      high_vaf_snvs "$work/$c.pass.vcf.gz" "$ref" "$data/bins.txt" >"$work/$c.snvs"
      check_recall "$c PASS" "$work/$c.snvs" "$work/truth"
    fi
  done
  /usr/bin/time -f "%e %U %S %M" -o "$work/freebayes.time" bash -c 'freebayes -f "$1" "$2" >"$3"' _ "$ref" \
    "$data/tumor.bam" "$work/freebayes.vcf" 2>"$work/freebayes.err" ||
    { tail "$work/freebayes.err" >&2; bench_fail "freebayes failed"; }
  bcftools view --no-version -o /dev/null "$work/freebayes.vcf" || bench_fail "freebayes: bcftools cannot read its VCF"
  high_vaf_snvs "$work/freebayes.vcf" "$ref" "$data/bins.txt" >"$work/freebayes.snvs"
  check_recall "freebayes (tumor)" "$work/freebayes.snvs" "$work/truth"

  read -r fw fc fm < <(time_line "$work/freebayes.time")
  printf "  %-22s wall %8.2f s  cpu %8.2f s  peak %6d MB\n" "freebayes (tumor)" "$fw" "$fc" "$fm"
  s2c=
  if [[ " $callers " == *" somassem2 "* ]]; then read -r _ s2c _ < <(time_line "$work/somassem2.1.time"); fi
  for c in $callers; do
    for t in 1 8; do
      read -r w cpu m < <(time_line "$work/$c.$t.time")
      printf "  %-22s wall %8.2f s  cpu %8.2f s  peak %6d MB\n" "$(algo_of "$c") -t $t" "$w" "$cpu" "$m"
    done
    read -r w1 c1 _ < <(time_line "$work/$c.1.time")
    read -r w8 c8 _ < <(time_line "$work/$c.8.time")
    awk -v n="$(algo_of "$c")" -v w1="$w1" -v w8="$w8" -v c1="$c1" -v c8="$c8" -v fw="$fw" -v fc="$fc" -v s2="$s2c" '
      BEGIN {
        printf "  %s/freebayes: wall -t 1 %.2f, -t 8 %.2f; cpu -t 1 %.2f, -t 8 %.2f", n, w1 / fw, w8 / fw, c1 / fc, c8 / fc
        if (s2 != "" && n != "Somassem2") printf "; cpu -t 1 / Somassem2 %.2f (goal <= 3)", c1 / s2
        printf "\n" }'
    awk -v n="$(algo_of "$c")" '
      $NF == "real" && $(NF - 6) == "calls" {
        name = $(NF - 8); sub(/:$/, "", name); gsub(/"/, "", name)
        calls[name] = $(NF - 7); cpu[name] = $(NF - 5) + $(NF - 3) }
      END {
        r = calls["calc_region"]; a = calls["assemble_region"]
        if (r == 0) { printf "  %s: no region called\n", n; exit }
        printf "  %s -t 1 per region: %d regions (%d pieces assembled), %.2f graphs per piece;", n, r, a,
          a ? calls["assemble_buildGraph"] / a : 0
        printf " cpu ms per region: assemble_region %.2f, pairhmm %.2f, realign %.2f, call_region %.2f\n",
          1000 * cpu["assemble_region"] / r, 1000 * cpu["pairhmm"] / r, 1000 * cpu["realign"] / r,
          1000 * cpu["call_region"] / r }' "$work/$c.1.err"
  done
done

#!/usr/bin/env bash
# Germline call accuracy on simulated data that no caller was tuned on: a
# random reference of about 1 Mb (two contigs, with a few hundred short
# tandem repeats), dwgsim pairs with the base-quality profile of an older
# instrument (mostly Q17 to Q25), bwa mem with a read group, samtools sort.
# The sets (SETS, default all of them):
#   s12      2x150 at 12x, -e 0.004 -E 0.008, SNPs and indels (-r 0.0012 -R 0.15)
#   s30      the same at 30x
#   s30hi    2x150 at 30x, -e 0.01 -E 0.015, more and longer indels (-r 0.0015 -R 0.3 -X 0.8)
#   s20x100  2x100 at 20x, as s12 otherwise
#   joint    three samples of their own mutations, 2x150 at 20x, as s12 otherwise
# Callers, default options on every side, on the same BAM:
#   olvex -t 8 --algo Assemcall | Germscan | Pileupcall --var_type both
#   olvex --algo Assemcall --emit_mode gvcf, then --algo Jointcall on it
#   olvex --algo Phredmend -k truth, then olvex -q table --algo Assemcall
#   bcftools mpileup -f ref | bcftools call -mv;  freebayes -f ref
# (joint: the three GVCFs into one Jointcall, against bcftools and freebayes
# calling the three BAMs together, scored per sample.)
# Every call set is split and left-aligned (`bcftools norm -m -any -f ref`),
# records whose FILTER is PASS or "." are kept (no QUAL cut: default options
# decide), and a call is true when dwgsim's truth, normalised the same way,
# has its position, REF and ALT. Printed per set and caller, SNPs and indels
# apart: precision, recall, F1, false and missed calls. For the Phredmend
# table, the empirical error rate per recalibrated quality outside the truth
# sites (bases of mapping quality 60, counted by samtools mpileup) is
# printed too, so that a drop of calls can be held against qualities that
# are right.
#   bash bench/germline_accuracy_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/germline_accuracy, outside the
# repository) keeps the reference, the BAMs and the truth, made once with
# fixed seeds; KEEP=1 keeps every call set there too (calls/SET/CALLER.vcf.gz)
# for tracing. SKIP_FREEBAYES=1 leaves freebayes out; THREADS (8) and
# CORES (2-7) set the threads and the cores every tool is pinned to.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/germline_accuracy}
sets=${SETS:-"s12 s30 s30hi s20x100 joint"}
threads=${THREADS:-8}
pin=(taskset -c "${CORES:-2-7}")

bench_need samtools bcftools bgzip tabix bwa dwgsim freebayes python3 taskset
bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
# DATA holds what this script made there (bench_data_keep): the reference
# and the sets, each made once in a staging folder (output_staged), and with
# KEEP the call sets, named by their steps.
if [ -n "${KEEP:-}" ]; then bench_data_keep "$data"; fi

# make_ref STAGE: the reference, its index and the aligner's, in STAGE.
make_ref() {
  python3 - "$1/ref.fa" <<'PY'
import random, sys
rng = random.Random(4471)
out = open(sys.argv[1], 'w')
for name, length in (('chrA', 600000), ('chrB', 400000)):
    seq = [rng.choice('ACGT') for _ in range(length)]
    # Short tandem repeats every few kilobases: the places where indels are
    # placed ambiguously and callers disagree most.
    for _ in range(length // 3000):
        unit = ''.join(rng.choice('ACGT') for _ in range(rng.randint(1, 6)))
        copies = rng.randint(4, 16) if len(unit) > 1 else rng.randint(8, 20)
        at = rng.randrange(length - 200)
        rep = (unit * copies)[:150]
        seq[at:at + len(rep)] = rep
    out.write('>%s\n' % name)
    text = ''.join(seq)
    for i in range(0, len(text), 60):
        out.write(text[i:i + 60] + '\n')
PY
  samtools faidx "$1/ref.fa"
  bwa index "$1/ref.fa" 2>/dev/null
}
if [ ! -s "$ref.bwt" ]; then
  bench_data_keep "$data"
  output_staged "$data" make_ref
fi

# sim DIR SAMPLE SEED READLEN DEPTH DWGSIM_OPTIONS...: reads.bam (read group
# SAMPLE) and truth.vcf.gz (split, left-aligned) in DIR (in DATA), made
# once in a staging folder.
sim() {
  [ -s "$1/truth.vcf.gz.tbi" ] && return 0
  bench_data_keep "$data"
  output_staged "$data" sim_set "$@"
}
sim_set() {
  bench_sim_reads "$ref" "$1/${2#"$data"/}" "$3" "$4" "$5" "$6" "$threads" "${@:7}"
}

base_opts=(-e 0.004 -E 0.008 -r 0.0012 -R 0.15)
make_set() {
  case $1 in
    s12) sim "$data/s12" s12 1201 150 12 "${base_opts[@]}" ;;
    s30) sim "$data/s30" s30 3001 150 30 "${base_opts[@]}" ;;
    s30hi) sim "$data/s30hi" s30hi 3002 150 30 -e 0.01 -E 0.015 -r 0.0015 -R 0.3 -X 0.8 ;;
    s20x100) sim "$data/s20x100" s20x100 2001 100 20 "${base_opts[@]}" ;;
    joint)
      sim "$data/joint/j1" j1 7101 150 20 "${base_opts[@]}"
      sim "$data/joint/j2" j2 7102 150 20 "${base_opts[@]}"
      sim "$data/joint/j3" j3 7103 150 20 "${base_opts[@]}"
      ;;
    *) bench_fail "unknown set $1" ;;
  esac
}

# score CALLS TRUTH SAMPLE: "kind precision recall F1 FP FN" lines for snps
# and indels; SAMPLE (or "-") picks one sample's non-reference genotypes.
score() {
  local calls=$1 truth=$2 sample=$3 kind
  local pick=(cat)
  [ "$sample" != - ] && pick=(bcftools view --no-version -s "$sample" -Ou)
  bcftools view --no-version -f .,PASS -Ou "$calls" | "${pick[@]}" |
    bcftools norm --no-version -m -any -f "$ref" -Ou 2>/dev/null |
    bcftools view --no-version -i 'GT="alt"' -Oz -o "$work/scored.vcf.gz"
  for kind in snps indels; do
    bcftools view --no-version -v "$kind" -Oz -o "$work/c.$kind.vcf.gz" "$work/scored.vcf.gz"
    bcftools view --no-version -v "$kind" -Oz -o "$work/t.$kind.vcf.gz" "$truth"
    tabix -f -p vcf "$work/c.$kind.vcf.gz"
    tabix -f -p vcf "$work/t.$kind.vcf.gz"
    echo "$kind $(bench_prf "$work/c.$kind.vcf.gz" "$work/t.$kind.vcf.gz")"
  done
}

row() {  # SET CALLER VCF TRUTH [SAMPLE]
  local kind p r f fp fn
  while read -r kind p r f fp fn; do
    printf "%-8s %-22s %-6s %7s %7s %7s %5d %5d\n" "$1" "$2" "$kind" "$p" "$r" "$f" "$fp" "$fn"
  done < <(score "$3" "$4" "${5:--}")
  if [ -n "${KEEP:-}" ]; then
    local kept called=$3
    kept=$data/calls/$1/$(tr -c 'A-Za-z0-9.\n-' _ <<<"$2").vcf.gz
    output_step --makes "$data/calls" --makes "$data/calls/$1" --makes "$kept" eval 'mkdir -p "${kept%/*}" && cp "$called" "$kept"'
  fi
}

run() {  # LOG CMD...: runs CMD pinned, stops the benchmark when it fails
  local log=$1
  shift
  "${pin[@]}" "$@" >"$log" 2>&1 || { tail -n 20 "$log" >&2; bench_fail "failed: $*"; }
}

checked() {  # VCF: every REF equal to the reference
  bcftools norm --no-version --check-ref e -f "$ref" -Ou "$1" >/dev/null 2>"$work/norm.err" ||
    bench_fail "records of $1 do not match the reference: $(head -n 3 "$work/norm.err")"
}

olvex_call() {  # OUT BAM ALGO [OPTIONS...] (olvex options before ALGO: OLVEX_PRE)
  local out=$1 bam=$2
  shift 2
  run "$work/olvex.log" "$olvex" -t "$threads" -r "$ref" -i "$bam" ${OLVEX_PRE:-} --algo "$@" "$out"
  checked "$out"
}

peers() {  # SET OUT_PREFIX TRUTH SAMPLE BAM...
  local set=$1 prefix=$2 truth=$3 sample=$4
  shift 4
  run "$work/bcf.log" bash -c "set -o pipefail; bcftools mpileup --no-version -Ou -f '$ref' $* 2>/dev/null |
    bcftools call --no-version -mv -Oz -o '$prefix.bcftools.vcf.gz'"
  row "$set" "bcftools mpileup|call" "$prefix.bcftools.vcf.gz" "$truth" "$sample"
  if [ -z "${SKIP_FREEBAYES:-}" ]; then
    run "$work/fb.log" bash -c "freebayes -f '$ref' $* > '$prefix.freebayes.vcf'"
    row "$set" "freebayes" "$prefix.freebayes.vcf" "$truth" "$sample"
  fi
}

# The empirical error rate per base quality outside the truth sites: bases of
# mapping quality 60 from samtools mpileup of a BAM whose qualities the table
# rewrote, against the reference.
quality_check() {  # TABLE BAM TRUTH
  run "$work/recal.log" "$olvex" -t "$threads" -r "$ref" -i "$2" -q "$1" --algo Bamsink "$work/recal.bam"
  samtools index "$work/recal.bam"
  bcftools query -f '%CHROM\t%POS\n' "$3" | awk '{ print $1 "\t" ($2 > 30 ? $2 - 30 : 0) "\t" $2 + 30 }' >"$work/mask.bed"
  samtools mpileup -B -x -Q 0 -q 60 -f "$ref" --output-QNAME "$work/recal.bam" 2>/dev/null |
    python3 -c '
import sys
mask = {}
for line in open(sys.argv[1]):
    c, s, e = line.split()
    mask.setdefault(c, []).append((int(s), int(e)))
for c in mask: mask[c].sort()
n, err = {}, {}
import bisect
starts = {c: [s for s, _ in v] for c, v in mask.items()}
for line in sys.stdin:
    f = line.split("\t")
    c, p = f[0], int(f[1])
    iv = mask.get(c, [])
    k = bisect.bisect_right(starts.get(c, []), p) - 1
    if k >= 0 and iv[k][0] < p <= iv[k][1]:
        continue
    bases, quals = f[4], f[5]
    i = j = 0
    while i < len(bases):
        ch = bases[i]
        if ch == "^": i += 2; continue
        if ch == "$": i += 1; continue
        if ch in "+-":
            k2 = i + 1
            while bases[k2].isdigit(): k2 += 1
            i = k2 + int(bases[i + 1:k2]); continue
        q = ord(quals[j]) - 33; j += 1
        if ch != "*":
            n[q] = n.get(q, 0) + 1
            if ch not in ".,": err[q] = err.get(q, 0) + 1
        i += 1
import math
print("  reported Q  bases     empirical Q")
for q in sorted(n):
    if n[q] < 2000: continue
    e = err.get(q, 0)
    emp = -10 * math.log10(max(e, 1) / n[q])
    print("  %10d %8d %8.1f" % (q, n[q], emp))
' "$work/mask.bed"
}

printf "%-8s %-22s %-6s %7s %7s %7s %5s %5s\n" set caller kind prec recall F1 FP FN
for set in $sets; do
  make_set "$set"
  if [ "$set" = joint ]; then
    gvcfs=()
    for k in 1 2 3; do
      olvex_call "$work/j$k.g.vcf.gz" "$data/joint/j$k/reads.bam" Assemcall --emit_mode gvcf
      gvcfs+=(-v "$work/j$k.g.vcf.gz")
    done
    run "$work/jc.log" "$olvex" -t "$threads" -r "$ref" --algo Jointcall "${gvcfs[@]}" "$work/joint.vcf.gz"
    checked "$work/joint.vcf.gz"
    bams="$data/joint/j1/reads.bam $data/joint/j2/reads.bam $data/joint/j3/reads.bam"
    run "$work/bcf.log" bash -c "set -o pipefail; bcftools mpileup --no-version -Ou -f '$ref' $bams 2>/dev/null |
      bcftools call --no-version -mv -Oz -o '$work/joint.bcftools.vcf.gz'"
    if [ -z "${SKIP_FREEBAYES:-}" ]; then
      run "$work/fb.log" bash -c "freebayes -f '$ref' $bams > '$work/joint.freebayes.vcf'"
    fi
    for k in 1 2 3; do
      truth=$data/joint/j$k/truth.vcf.gz
      row "joint.j$k" "Jointcall (3 GVCFs)" "$work/joint.vcf.gz" "$truth" "j$k"
      row "joint.j$k" "bcftools mpileup|call" "$work/joint.bcftools.vcf.gz" "$truth" "j$k"
      [ -z "${SKIP_FREEBAYES:-}" ] && row "joint.j$k" "freebayes" "$work/joint.freebayes.vcf" "$truth" "j$k"
    done
    continue
  fi
  bam=$data/$set/reads.bam
  truth=$data/$set/truth.vcf.gz
  olvex_call "$work/assemcall.vcf.gz" "$bam" Assemcall
  row "$set" "Assemcall" "$work/assemcall.vcf.gz" "$truth"
  olvex_call "$work/germscan.vcf.gz" "$bam" Germscan
  row "$set" "Germscan" "$work/germscan.vcf.gz" "$truth"
  olvex_call "$work/pileupcall.vcf.gz" "$bam" Pileupcall --var_type both
  row "$set" "Pileupcall both" "$work/pileupcall.vcf.gz" "$truth"
  olvex_call "$work/assemcall.g.vcf.gz" "$bam" Assemcall --emit_mode gvcf
  run "$work/jc.log" "$olvex" -t "$threads" -r "$ref" --algo Jointcall -v "$work/assemcall.g.vcf.gz" \
    "$work/jointcall.vcf.gz"
  checked "$work/jointcall.vcf.gz"
  row "$set" "gvcf + Jointcall" "$work/jointcall.vcf.gz" "$truth"
  run "$work/pm.log" "$olvex" -t "$threads" -r "$ref" -i "$bam" --algo Phredmend -k "$truth" "$work/recal.table"
  OLVEX_PRE="-q $work/recal.table" olvex_call "$work/assemcall.q.vcf.gz" "$bam" Assemcall
  row "$set" "Assemcall -q table" "$work/assemcall.q.vcf.gz" "$truth"
  peers "$set" "$work/$set" "$truth" - "$bam"
  if [ -n "${QUALITY_CHECK:-}" ]; then
    echo "$set: empirical quality of the recalibrated bases outside the truth sites"
    quality_check "$work/recal.table" "$bam" "$truth"
  fi
done

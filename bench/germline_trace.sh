#!/usr/bin/env bash
# Traces every true variant that a germline caller (Assemcall, Germscan, the
# GVCF road into Jointcall, Pileupcall) misses on one read set to the step
# that loses it, by running the caller again with one rule at a time relaxed
# through its own options (defaults are never changed):
#   poorly-modelled  --phmm_param filterPoorlyModeledRead=0: the clip's best
#                    haplotype likelihood lies below the model's threshold
#                    (one error allowed on clips of at most 50 bases), so the
#                    read leaves genotyping and AD
#   low-quality base --phmm_param baseQualThresh=0: base qualities below 18
#                    enter the pair-HMM as 6
#   confidence       --call_conf 10 --emit_conf 10 (with the two above): the
#                    site's QUAL stays below 30
#   evidence         the GVCF of the default run has the allele, but no
#                    relaxation above calls it
#   read-threading   (Germscan only) --assemble_mode 1: the read-threading
#                    assembler of Assemcall finds the allele that the
#                    multi-k-mer assembler lost
#   no candidate     the GVCF has no such allele at the position: no active
#                    region or no assembled haplotype; "repeat" when the
#                    reference within 150 bases holds a repeated 25-mer (the
#                    assembler then grows its k-mer size past the repeat)
# With ALGO Pileupcall (--var_type both) a missed indel is classed by the
# reads that show it at its left-aligned anchor (samtools mpileup): "support
# <= 4" (a candidate needs more than 4), "under 25 % of depth" (a read's event
# counts only where at least a quarter of the covering reads show one), or
# "other".
# A miss is counted under the first relaxation that recovers it. Printed:
# the count per class, SNPs and indels apart, and how many of each class
# `bcftools mpileup | bcftools call -mv` calls.
#   bash bench/germline_trace.sh REF.fa READS.bam TRUTH.vcf.gz [ALGO]
# TRUTH is split and left-aligned (as bench/germline_accuracy_bench.sh makes
# it); ALGO is Assemcall (default), Germscan, Pileupcall or Jointcall (the
# GVCF road: Assemcall --emit_mode gvcf, then Jointcall on that GVCF; the
# confidence relaxation applies to Jointcall). LIST=1 prints every miss.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
ref=$1 bam=$2 truth=$3 algo=${4:-Assemcall}
threads=${THREADS:-8}
pin=(taskset -c "${CORES:-2-7}")
bench_need samtools bcftools bgzip tabix python3 taskset
bench_build olvex
olvex=$build/olvex
bench_workdir

run() {  # OUT OLVEX_ARGUMENTS...
  local out=$1
  shift
  "${pin[@]}" "$olvex" -t "$threads" -r "$ref" "$@" "$out" >"$work/log" 2>&1 ||
    { tail "$work/log" >&2; bench_fail "olvex $* failed"; }
}
# call OUT [OPTIONS...] [-- JOINTCALL_OPTIONS...]: one run of the traced
# caller with OPTIONS; on the GVCF road, Assemcall --emit_mode gvcf with
# OPTIONS, then Jointcall on that GVCF with the options after "--" (ignored
# by the other callers).
call() {
  local out=$1 opts=() jopts=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift && jopts=("$@")
  if [ "$algo" = Jointcall ]; then
    run "${out%.vcf.gz}.g.vcf.gz" -i "$bam" --algo Assemcall --emit_mode gvcf "${opts[@]}"
    run "$out" --algo Jointcall "${jopts[@]}" -v "${out%.vcf.gz}.g.vcf.gz"
  else
    run "$out" -i "$bam" --algo "$algo" "${opts[@]}"
  fi
}
norm() {  # IN OUT: PASS records, split, left-aligned, non-reference genotypes, as CHROM POS REF ALT lines
  bcftools view --no-version -f .,PASS -Ou "$1" | bcftools norm --no-version -m -any -f "$ref" -Ou 2>/dev/null |
    bcftools view --no-version -i 'GT="alt"' -Ou | bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' >"$2"
}

relaxed=(--phmm_param filterPoorlyModeledRead=0,baseQualThresh=0)
low_conf=(--call_conf 10 --emit_conf 10)
case $algo in
  Pileupcall)
    call "$work/default.vcf.gz" --var_type both
    for s in pm bq conf rt g; do cp "$work/default.vcf.gz" "$work/$s.vcf.gz"; done
    ;;
  Assemcall | Germscan | Jointcall)
    call "$work/default.vcf.gz"
    call "$work/pm.vcf.gz" --phmm_param filterPoorlyModeledRead=0
    call "$work/bq.vcf.gz" "${relaxed[@]}"
    call "$work/conf.vcf.gz" "${relaxed[@]}" "${low_conf[@]}" -- "${low_conf[@]}"
    if [ "$algo" = Germscan ]; then
      call "$work/rt.vcf.gz" --assemble_mode 1 "${relaxed[@]}" "${low_conf[@]}"
    else
      cp "$work/default.vcf.gz" "$work/rt.vcf.gz"
    fi
    if [ "$algo" = Jointcall ]; then
      cp "$work/default.g.vcf.gz" "$work/g.vcf.gz"
    else
      call "$work/g.vcf.gz" --emit_mode gvcf
    fi
    ;;
  *) bench_fail "unknown caller $algo" ;;
esac
"${pin[@]}" bash -c "bcftools mpileup --no-version -Ou -f '$ref' '$bam' 2>/dev/null |
  bcftools call --no-version -mv -Oz -o '$work/bcftools.vcf.gz' 2>/dev/null"
for s in default pm bq conf rt bcftools; do norm "$work/$s.vcf.gz" "$work/$s.txt"; done
# Every allele of the GVCF, split, with QUAL (reference blocks have none).
bcftools norm --no-version -m -any -f "$ref" -Ou "$work/g.vcf.gz" 2>/dev/null |
  bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\n' >"$work/gvcf.txt"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$truth" >"$work/truth.txt"

python3 - "$work" "$ref" "${LIST:-}" "$algo" "$bam" <<'PY'
import sys, collections, subprocess
work, ref_path, listing, algo, bam = sys.argv[1:6]
def load(name):
    return {tuple(l.split('\t')[:4]) for l in open('%s/%s.txt' % (work, name)).read().splitlines() if l}
truth = load('truth')
calls = {n: load(n) for n in ('default', 'pm', 'bq', 'conf', 'rt', 'bcftools')}
gvcf = {}
for l in open(work + '/gvcf.txt'):
    c, p, r, a, q = l.rstrip('\n').split('\t')
    gvcf[(c, p, r, a)] = q
seqs, name = {}, None
for l in open(ref_path):
    if l.startswith('>'):
        name = l[1:].split()[0]; seqs[name] = []
    else:
        seqs[name].append(l.strip())
seqs = {k: ''.join(v).upper() for k, v in seqs.items()}
def repeat_near(c, p, k=25, w=150):
    s = seqs[c][max(0, p - 1 - w):p - 1 + w]
    seen = set()
    for i in range(len(s) - k + 1):
        if s[i:i + k] in seen: return True
        seen.add(s[i:i + k])
    return False
def indel_support(c, p):
    """Reads showing an indel at the anchor, and the depth there."""
    out = subprocess.run(['samtools', 'mpileup', '-B', '-Q', '0', '-r', '%s:%d-%d' % (c, p, p), '-f', ref_path, bam],
                         capture_output=True, text=True).stdout.split('\t')
    if len(out) < 5: return 0, 0
    return sum(1 for i, ch in enumerate(out[4]) if ch in '+-' and out[4][i + 1].isdigit()), int(out[3])
def pileup_class(v):
    events, depth = indel_support(v[0], int(v[1]))
    if events <= 4: return 'support <= 4'
    return 'under 25 % of depth' if depth * 0.25 > events else 'other'
order = ['poorly-modelled', 'low-quality base', 'confidence', 'read-threading', 'evidence', 'no candidate, repeat',
         'no candidate', 'support <= 4', 'under 25 % of depth', 'other']
table = collections.defaultdict(lambda: [0, 0])
for v in sorted(truth - calls['default']):
    kind = 'snps' if len(v[2]) == len(v[3]) == 1 else 'indels'
    if algo == 'Pileupcall':
        cls = 'other' if kind == 'snps' else pileup_class(v)
    elif v in calls['pm']: cls = 'poorly-modelled'
    elif v in calls['bq']: cls = 'low-quality base'
    elif v in calls['conf']: cls = 'confidence'
    elif algo == 'Germscan' and v in calls['rt']: cls = 'read-threading'
    elif v in gvcf: cls = 'evidence'
    elif repeat_near(v[0], int(v[1])): cls = 'no candidate, repeat'
    else: cls = 'no candidate'
    cell = table[(kind, cls)]
    cell[0] += 1
    cell[1] += v in calls['bcftools']
    if listing:
        print('\t'.join(v), kind, cls, 'QUAL=' + gvcf.get(v, '-'), 'bcftools' if v in calls['bcftools'] else '-')
print('%-6s %-22s %6s %s' % ('kind', 'class', 'missed', 'of them called by bcftools'))
for kind in ('snps', 'indels'):
    total = sum(table[(kind, c)][0] for c in order)
    for c in order:
        n, b = table[(kind, c)]
        if n: print('%-6s %-22s %6d %d' % (kind, c, n, b))
    print('%-6s %-22s %6d of %d true' % (kind, 'all', total,
          sum(1 for v in truth if (len(v[2]) == len(v[3]) == 1) == (kind == 'snps'))))
PY

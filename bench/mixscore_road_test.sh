#!/usr/bin/env bash
# Road test of the variant calibration, as a new user runs it: simulated
# samples (bench/calibration_set.sh with another seed, depth, read length and
# error profile each), called by freebayes and by Assemcall; per caller two
# Mixscore runs (SNP and INDEL models) trained on a resource holding the true
# variants at even positions; Mixfilter with both models at truth
# sensitivity 99 and 99.9. Printed per sample and caller:
#   - the oracle's view of each model (bench/mixscore_oracle.py: training
#     and negative sets, VQSLOD rank correlation, AUC of our VQSLOD, the
#     oracle's and QUAL at the held-out positions);
#   - SNP and indel precision, recall and F1 at the held-out (odd) positions
#     of the caller's plain calls, of QUAL >= 20 and of Mixfilter's PASS
#     calls at 99 and 99.9, alleles matched after `bcftools norm -m -any`.
#   bash bench/mixscore_road_test.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/road) holds one folder per sample, made
# once. SETS overrides the samples ("SEED DEPTH READ_LEN ERR1 ERR2", one per
# line); CORES (default 3-5) pins every run, THREADS (3) is olvex's -t.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
root=${1:-/work/benchdata/road}
cores=${CORES:-3-5}
threads=${THREADS:-3}
pin=(taskset -c "$cores")
py=/usr/bin/python3
sets=${SETS:-"113 20 100 0.005 0.01
114 20 100 0.01 0.02"}

bench_need bcftools tabix bgzip taskset freebayes dwgsim bwa samtools
$py -c 'import numpy, scipy, sklearn' 2>/dev/null || bench_fail "missing numpy/scipy/sklearn for $py"
bench_build olvex
olvex=$build/olvex
bench_workdir

fb_ann=(DP MQM QA SAF)
ac_ann=(QD MQ FS SOR ReadPosRankSum MQRankSum)
param=truth,known=false,training=true,truth=true,prior=12

# F1 table of one caller: the plain calls, QUAL >= 20 and each filtered file.
#   f1_table REF TRUTH CALLS FILTERED99 FILTERED999
f1_table() {
  $py - "$@" <<'PY'
import subprocess, sys
ref, truth, calls, f99, f999 = sys.argv[1:6]
def alleles(path, *view):
    """(chrom, pos, ref, alt, qual, filter) of every allele at an odd POS after normalising."""
    cmd = 'bcftools view %s %s | bcftools norm -m -any -f %s - 2>/dev/null | ' \
          'bcftools query -f "%%CHROM\\t%%POS\\t%%REF\\t%%ALT\\t%%QUAL\\t%%FILTER\\n"' % (' '.join(view), path, ref)
    out = subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        c, p, r, a, q, f = line.split('\t')
        if int(p) % 2 == 1 and a not in ('*', '.') and not a.startswith('<'):
            rows.append(((c, int(p), r, a), 0.0 if q == '.' else float(q), f))
    return rows
def kind(key):
    return 'SNP' if len(key[2]) == len(key[3]) else 'INDEL'
true = {k for k, _, _ in alleles(truth)}
plain = alleles(calls)
sets = [('plain calls', {k for k, _, f in plain if f in ('PASS', '.')}),
        ('QUAL >= 20', {k for k, q, f in plain if f in ('PASS', '.') and q >= 20})]
for label, path in (('Mixfilter 99', f99), ('Mixfilter 99.9', f999)):
    # A record no model covers keeps the caller's empty FILTER.
    sets.append((label, {k for k, _, f in alleles(path) if f in ('PASS', '.')}))
for t in ('SNP', 'INDEL'):
    truth_t = {k for k in true if kind(k) == t}
    for label, called in sets:
        called_t = {k for k in called if kind(k) == t}
        tp = len(called_t & truth_t)
        p = tp / max(1, len(called_t))
        r = tp / max(1, len(truth_t))
        f1 = 2 * p * r / max(1e-12, p + r)
        print('  %-6s %-15s calls %6d  TP %5d  FP %6d  FN %5d  precision %.4f  recall %.4f  F1 %.4f'
              % (t, label, len(called_t), tp, len(called_t) - tp, len(truth_t) - tp, p, r, f1))
PY
}

assemcall() {
  "${pin[@]}" "$olvex" -t "$threads" -r "$data/ref.fa" -i "$data/reads.bam" --algo Assemcall \
    "$data/assemcall.vcf.gz" >"$data/assemcall.log" 2>&1 || bench_fail "Assemcall failed on $data"
}
while read -r seed depth readlen err1 err2; do
  [ -n "$seed" ] || continue
  data=$root/s$seed
  SEED=$seed DEPTH=$depth READ_LEN=$readlen ERRORS="$err1 $err2" SIZE=6000000 CORES=$cores \
    bash "$top/bench/calibration_set.sh" "$data" >/dev/null
  if [ ! -s "$data/assemcall.vcf.gz.tbi" ]; then
    # Beside the calibration set, as a step of its folder's (bench_data_keep).
    bench_data_keep "$data"
    output_step --makes "$data/assemcall.log" assemcall
  fi
  echo "== sample s$seed: 2x$readlen at ${depth}x, read error rates $err1 / $err2," \
    "$(bcftools view -H "$data/truth.vcf.gz" | wc -l) true variants"
  for caller in freebayes assemcall; do
    if [ "$caller" = freebayes ]; then ann=("${fb_ann[@]}"); else ann=("${ac_ann[@]}"); fi
    calls=$data/$caller.vcf.gz
    out=$work/s$seed.$caller
    mkdir -p "$out"
    echo "-- $caller: $(bcftools view -H "$calls" | wc -l) calls, annotations ${ann[*]}"
    models=()
    for vt in SNP INDEL; do
      cmd=("${pin[@]}" "$olvex" -t "$threads" -r "$data/ref.fa" --algo Mixscore -v "$calls" --var_type "$vt"
        --resource "$data/resource.vcf.gz" --resource_param "$param" --srand 81
        --tranches_file "$out/$vt.tranches")
      for a in "${ann[@]}"; do cmd+=(--annotation "$a"); done
      if ! "${cmd[@]}" "$out/$vt.recal.vcf.gz" 2>"$out/$vt.err"; then
        echo "  $vt model: Mixscore failed: $(grep -v -e '^progress' -e '^$' "$out/$vt.err" | tail -n 1)"
        continue
      fi
      models+=("$vt")
      oracle=(--calls "$calls" --resource "$data/resource.vcf.gz" --prior 12 --recal "$out/$vt.recal.vcf.gz"
        --heldout "$data/heldout.vcf.gz" --var_type "$vt" --label "  ")
      for a in "${ann[@]}"; do oracle+=(--annotation "$a"); done
      "${pin[@]}" $py "$top/bench/mixscore_oracle.py" "${oracle[@]}" || echo "  $vt: oracle failed"
      grep -h "warning" "$out/$vt.err" | sed 's/^/  /' || true
    done
    for s in 99 99.9; do
      cmd=("${pin[@]}" "$olvex" -t "$threads" -r "$data/ref.fa" --algo Mixfilter -v "$calls")
      for vt in "${models[@]}"; do
        cmd+=(--vqsr_model "var_type=$vt,recal=$out/$vt.recal.vcf.gz,tranches_file=$out/$vt.tranches,sensitivity=$s")
      done
      if [ "${#models[@]}" = 0 ] || ! "${cmd[@]}" "$out/filtered.$s.vcf.gz" 2>"$out/filter.$s.err"; then
        cp "$calls" "$out/filtered.$s.vcf.gz"
        echo "  Mixfilter at $s did not run (models: ${models[*]:-none})"
      fi
    done
    f1_table "$data/ref.fa" "$data/truth.vcf.gz" "$calls" "$out/filtered.99.vcf.gz" "$out/filtered.99.9.vcf.gz"
  done
done <<<"$sets"

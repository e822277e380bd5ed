#!/usr/bin/env bash
# Mixscore end to end: training, scores and outputs.
#
# 1. The calibration set (bench/calibration_set.sh; freebayes calls, the
#    resource at even positions): the recal VCF is read by bcftools, tabix
#    finds every record, and the three outputs are byte-identical (the
#    VCF decompressed, its header Date aside) at -t 1, -t 8 and two
#    --traverse_param values with one --srand. Then the separation of true
#    and false SNP calls at the held-out (odd) positions: the AUC of VQSLOD
#    beside the AUC of QUAL, for the freebayes and the bcftools calls. Then
#    Mixfilter applies the model (truth sensitivity 99) and precision,
#    recall and F1 at the held-out positions are printed with and without
#    its filter.
# 2. Times at -t 1 and -t 8 on the calibration set and on the synthetic
#    10^6-record VCF of bench/mixscore_bench.sh (six annotations): wall, CPU
#    (user + sys), peak memory, the shares of the named timers in the wall
#    time, the 1-to-8 speed-up and the ratio to `bcftools query` reading the
#    same file's annotations (a floor: no Debian tool trains such a model).
#   bash bench/mixscore_training_bench.sh [CALIB_DIR [SYNTH_DIR]]
# CORES (default 3-5) pins every timed run; SKIP_SYNTH=1 leaves out the 10^6
# records.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
calib=${1:-/work/benchdata/calib}
synth=${2:-/work/benchdata/mixscore}
cores=${CORES:-3-5}
pin=(taskset -c "$cores")
py=/usr/bin/python3

bench_need bcftools tabix bgzip taskset
$py -c 'import numpy, scipy' 2>/dev/null || bench_fail "missing numpy/scipy for $py"

bash "$top/bench/calibration_set.sh" "$calib" >/dev/null
if [ -z "${SKIP_SYNTH:-}" ] && [ ! -r "$synth/resource.vcf.gz.tbi" ]; then
  bench_fail "no synthetic set in $synth: run bench/mixscore_bench.sh first"
fi
bench_build olvex
olvex=$build/olvex
bench_workdir

# mixscore_cmd OUTDIR THREADS TRAVERSE CALLS RESOURCE REF ANNOTATIONS...:
# sets `cmd` to one run writing OUTDIR/recal.vcf.gz, OUTDIR/t.tranches and
# (unless NO_PLOT is set) OUTDIR/p.csv; `mixscore` runs it.
mixscore_cmd() {
  local out=$1 threads=$2 traverse=$3 calls=$4 resource=$5 ref=$6
  shift 6
  mkdir -p "$out"
  cmd=("${pin[@]}" "$olvex" -t "$threads" --traverse_param "$traverse" -r "$ref" --algo Mixscore -v "$calls"
    --resource "$resource" --resource_param truth,known=false,training=true,truth=true,prior=12)
  for a in "$@"; do cmd+=(--annotation "$a"); done
  cmd+=(--srand 81 --tranches_file "$out/t.tranches")
  [ -n "${NO_PLOT:-}" ] || cmd+=(--plot_file "$out/p.csv")
  cmd+=("$out/recal.vcf.gz")
}
mixscore() {
  mixscore_cmd "$@"
  "${cmd[@]}"
}

# The outputs of a run as one text: the VCF decompressed without its Date.
outputs_text() {
  bgzip -dc "$1/recal.vcf.gz" | sed 's/,Date="[^"]*"//; s/,CommandLine="[^"]*"//'
  cat "$1/t.tranches"
  [ -f "$1/p.csv" ] && cat "$1/p.csv"
  return 0
}

fb_ann=(QA DP MQM AB SRP)
echo "== calibration set: freebayes calls, annotations ${fb_ann[*]}"
mixscore "$work/a" 1 1000000 "$calib/freebayes.vcf.gz" "$calib/resource.vcf.gz" "$calib/ref.fa" "${fb_ann[@]}" \
  2>"$work/a.err" || { tail "$work/a.err"; bench_fail "Mixscore failed on the calibration set"; }
bcftools view "$work/a/recal.vcf.gz" >/dev/null || bench_fail "bcftools cannot read the recal VCF"
n=$(bcftools view -H "$work/a/recal.vcf.gz" | wc -l)
found=$(tabix "$work/a/recal.vcf.gz" c1 c2 | wc -l)
[ "$n" = "$found" ] || bench_fail "tabix finds $found of $n records"
for layout in "8 1000000" "8 100000/1000" "8 25000/333"; do
  set -- $layout
  mixscore "$work/b" "$1" "$2" "$calib/freebayes.vcf.gz" "$calib/resource.vcf.gz" "$calib/ref.fa" "${fb_ann[@]}" \
    2>/dev/null || bench_fail "Mixscore failed at -t $1 --traverse_param $2"
  cmp -s <(outputs_text "$work/a") <(outputs_text "$work/b") || bench_fail "outputs differ at -t $1 --traverse_param $2"
done
echo "recal records $n, all found by tabix; outputs identical at -t 1 and -t 8 with 1 Mb, 100 kb/1000 and 25 kb/333"
grep -E "positive training|negative training" "$work/a.err" | sed 's/^/  /'

# AUC of a score over the SNP records of RECAL at odd positions: truth is a
# held-out site at that position.
auc() {
  $py - "$@" <<'PY'
import subprocess, sys
import numpy as np
from scipy.stats import rankdata
recal, calls, heldout, truth = sys.argv[1:5]
def query(fmt, path):
    out = subprocess.run(['bcftools', 'query', '-f', fmt, path], check=True, capture_output=True, text=True).stdout
    return [l.split('\t') for l in out.splitlines()]
held = {(c, int(p)) for c, p in query('%CHROM\t%POS\n', heldout)}
anytruth = {(c, int(p)) for c, p in query('%CHROM\t%POS\n', truth)}
qual = {(c, int(p)): float(q) if q != '.' else 0.0 for c, p, q in query('%CHROM\t%POS\t%QUAL\n', calls)}
lod, qs, label = [], [], []
for c, p, v in query('%CHROM\t%POS\t%VQSLOD\n', recal):
    key = (c, int(p))
    if key[1] % 2 == 0:
        continue
    lod.append(float(v))
    qs.append(qual[key])
    label.append(key in held)
label = np.array(label)
def area(score):
    r = rankdata(score)
    npos, nneg = label.sum(), (~label).sum()
    return (r[label].sum() - npos * (npos + 1) / 2) / (npos * nneg)
print('held-out SNP calls %d (true %d, false %d): AUC VQSLOD %.4f, AUC QUAL %.4f'
      % (len(label), label.sum(), (~label).sum(), area(np.array(lod)), area(np.array(qs))))
PY
}
echo "== separation at held-out positions"
# The negative set is what the positive model scores below --bad_lod_thresh:
# with annotations whose tails are not where the false calls lie (DP, MQM,
# SRP) it misses them, and VQSLOD falls behind QUAL; with QA and DP it does
# not.
for set in "DP MQM" "QA DP" "${fb_ann[*]}"; do
  mixscore "$work/s" 8 1000000 "$calib/freebayes.vcf.gz" "$calib/resource.vcf.gz" "$calib/ref.fa" $set \
    2>"$work/s.err" || { echo "freebayes ($set): $(tail -n 2 "$work/s.err" | head -n 1)"; continue; }
  printf 'freebayes (%s, %s): ' "$set" "$(grep -o 'negative training data size [0-9]*' "$work/s.err")"
  auc "$work/s/recal.vcf.gz" "$calib/freebayes.vcf.gz" "$calib/heldout.vcf.gz" "$calib/truth.vcf.gz"
done
bc_ann=(DP MQ MQ0F SGB VDB)
mixscore "$work/c" 8 1000000 "$calib/bcftools.vcf.gz" "$calib/resource.vcf.gz" "$calib/ref.fa" "${bc_ann[@]}" \
  2>"$work/c.err" || { tail "$work/c.err"; bench_fail "Mixscore failed on the bcftools calls"; }
printf 'bcftools (%s): ' "${bc_ann[*]}"
auc "$work/c/recal.vcf.gz" "$calib/bcftools.vcf.gz" "$calib/heldout.vcf.gz" "$calib/truth.vcf.gz"

# The applying algo on the freebayes model: SNP calls at odd positions.
echo "== Mixfilter at truth sensitivity 99 (freebayes SNP calls at held-out positions)"
"${pin[@]}" "$olvex" -t 8 -r "$calib/ref.fa" --algo Mixfilter -v "$calib/freebayes.vcf.gz" \
  --recal "$work/a/recal.vcf.gz" --tranches_file "$work/a/t.tranches" --sensitivity 99 "$work/filtered.vcf.gz" \
  2>"$work/f.err" || { tail "$work/f.err"; bench_fail "Mixfilter failed"; }
$py - "$work/filtered.vcf.gz" "$calib/heldout.vcf.gz" <<'PY'
import subprocess, sys
def query(fmt, path, *more):
    out = subprocess.run(['bcftools', 'query', *more, '-f', fmt, path], check=True, capture_output=True,
                         text=True).stdout
    return [l.split('\t') for l in out.splitlines()]
held = {(c, int(p)) for c, p, t in query('%CHROM\t%POS\t%TYPE\n', sys.argv[2]) if t == 'SNP'}
calls = [(c, int(p), f) for c, p, f in query('%CHROM\t%POS\t%FILTER\n', sys.argv[1], '-i', 'TYPE="snp"')
         if int(p) % 2 == 1]
for label, kept in (('all calls', calls), ('PASS only', [x for x in calls if x[2] == 'PASS'])):
    sites = {(c, p) for c, p, _ in kept}
    tp = len(sites & held)
    precision, recall = tp / max(1, len(sites)), tp / max(1, len(held))
    f1 = 2 * precision * recall / max(1e-12, precision + recall)
    print('  %-10s calls %6d  precision %.4f  recall %.4f  F1 %.4f' % (label, len(sites), precision, recall, f1))
PY

# Times: "wall cpu peak_mb" and the named timers' shares of the wall time.
shares() {
  awk '/^overall:/ { for (i = 1; i <= NF; i++) if ($i == "real") total = $(i - 1) }
       /^(vqsr::|fetch_db|VBEM::evaluateData|findCulprit)/ { for (i = 1; i <= NF; i++) if ($i == "real") t[$1] = $(i - 1) }
       END { for (k in t) printf "  %s %.0f%%", k, 100 * t[k] / total; printf "\n" }' "$1"
}
timed_set() {
  local label=$1 calls=$2 resource=$3 ref=$4 fields=$5
  shift 5
  echo "== times: $label ($(bcftools index -n "$calls") records, annotations $*)"
  read -r qwall qcpu qmem < <(bench_timed "${pin[@]}" bcftools query -f "$fields" "$calls")
  echo "bcftools query: wall ${qwall}s cpu ${qcpu}s peak ${qmem} MB"
  local w1=""
  for t in 1 8; do
    mixscore_cmd "$work/t$t" "$t" 1000000 "$calls" "$resource" "$ref" "$@"
    read -r wall cpu mem < <(bench_timed "${cmd[@]}")
    cp "$work/err" "$work/t$t.err"
    echo "olvex -t $t: wall ${wall}s cpu ${cpu}s peak ${mem} MB; ratio to bcftools query (wall) $(awk -v a="$wall" -v b="$qwall" 'BEGIN { printf "%.1f", a / b }')"
    shares "$work/t$t.err"
    [ "$t" = 1 ] && w1=$wall
  done
  cmp -s <(outputs_text "$work/t1") <(outputs_text "$work/t8") || bench_fail "$label: -t 1 and -t 8 outputs differ"
  echo "speed-up 1 -> 8 threads: $(awk -v a="$w1" -v b="$wall" 'BEGIN { printf "%.2f", a / b }') (on cores $cores)"
}
timed_set "calibration set, freebayes" "$calib/freebayes.vcf.gz" "$calib/resource.vcf.gz" "$calib/ref.fa" \
  '%DP\t%MQM\t%QA\t%AB\t%SRP\n' "${fb_ann[@]}"
if [ -z "${SKIP_SYNTH:-}" ]; then
  NO_PLOT=1 timed_set "synthetic" "$synth/calls.vcf.gz" "$synth/resource.vcf.gz" "$synth/ref.fa" \
    '%QD\t%MQ\t%FS\t%SOR\t%ReadPosRankSum\t%MQRankSum\n' QD MQ FS SOR ReadPosRankSum MQRankSum
fi

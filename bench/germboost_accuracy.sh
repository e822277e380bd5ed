#!/usr/bin/env bash
# Germboost on simulated germline calls with known truth, beside the calls
# unfiltered and `bcftools filter -e 'QUAL<30'`. The reads are those of
# bench/germline_accuracy_bench.sh (random 1 Mb reference with short tandem
# repeats, dwgsim, bwa mem, samtools sort; made there, in
# /work/benchdata/germline_accuracy) plus three noisier sets made here
# (2x150, dwgsim -r 0.002 -R 0.3 -X 0.7): n10 at 10x (-e 0.012 -E 0.03),
# n14 at 14x (-e 0.015 -E 0.04), n8 at 8x (-e 0.01 -E 0.025, -r 0.0015
# -R 0.2 -X 0.5), each with its own seed.
#   1. Germscan calls every set with --model of a bundle whose "algo_param"
#      adds the INFO values the rows read beyond its default set
#      (--annotation NBQ,UDP,ReadPosEndDist,Entropy,RU), so that its header
#      carries the bundle's model ID.
#   2. The rows of every call (germboost_bench dump: the algo's own rows)
#      of the training sets TRAIN (default "n10 s30 j1") are labelled from
#      their truth (0 false, 1 het, 2 hom-alt, 3 a multi-allelic call with a
#      true allele) and train one scikit-learn HistGradientBoostingClassifier
#      per type (bench/germboost_sklearn.py), written as model text by
#      tests/algo/model/hgb_model_text.py and sealed with the caller's
#      bundle fields.
#   3. On every set of TEST (default "n14 n8 s12 s20x100 s30hi"), Germboost
#      filters the calls; each record must carry what sklearn's own
#      predict_proba of the same row gives (class, ML_PROB to two decimals),
#      and the calls before, after and under the QUAL filter are scored
#      against the truth: precision, recall, F1, false and missed calls,
#      genotype concordance of the true calls; SNPs and indels apart.
#   bash bench/germboost_accuracy.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/germboost_accuracy) keeps the new sets,
# the calls and the models. CORES (2-7) pins every tool.
# Measured (TRAIN "n10 s30 j1": 2,523 SNP rows of classes 3/1,538/982/0,
# 622 indel rows of 1/362/259/0): every record of the five test sets
# carries sklearn's own class and probability (805, 573, 1052, 1130, 1525
# of as many). F1 after filtering equals the unfiltered calls' and the QUAL
# filter's on every set and type (the calls hold 0 to 3 false SNPs and at
# most 1 false indel, and the models reject none of them nor any true
# call). Genotype concordance falls where the models move low-depth 1/1
# calls to 0/1 (n14 SNPs 0.907 -> 0.832: 95 genotypes changed, 67 of them
# against a homozygous truth): sklearn's own predictions on the same rows
# do the same, so it is the models trained on these sets, not the rows.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/germboost_accuracy}
sims=/work/benchdata/germline_accuracy
train=${TRAIN:-"n10 s30 j1"}
test=${TEST:-"n14 n8 s12 s20x100 s30hi"}
pin=(taskset -c "${CORES:-2-7}")
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
py=/usr/bin/python3

bench_need samtools bcftools bgzip tabix bwa dwgsim taskset
$py -c "import sklearn" 2>/dev/null || bench_fail "missing python3-sklearn"
[ -s "$sims/ref.fa.bwt" ] || bench_fail "run bench/germline_accuracy_bench.sh first (it makes $sims)"
bench_driver germboost_bench
bench_build olvex
olvex=$build/olvex
bench_workdir
# What the run makes in DATA: the sets, made once in staging folders
# (output_staged); the calls, rows and models, each named by its step (the
# executable's outputs name themselves).
bench_data_keep "$data"
ref=$sims/ref.fa

# sim NAME SEED DEPTH DWGSIM_OPTIONS...: reads.bam and truth.vcf.gz in DATA/NAME, made once.
sim() {
  [ -s "$data/$1/truth.vcf.gz.tbi" ] && return 0
  output_staged "$data" sim_set "$@"
}
sim_set() {
  bench_sim_reads "$ref" "$1/$2" "$2" "$3" 150 "$4" 6 "${@:5}"
}
sim n10 8101 10 -e 0.012 -E 0.03 -r 0.002 -R 0.3 -X 0.7
sim n14 8102 14 -e 0.015 -E 0.04 -r 0.002 -R 0.3 -X 0.7
sim n8 8103 8 -e 0.01 -E 0.025 -r 0.0015 -R 0.2 -X 0.5

# Reads and truth of a set by name.
set_dir() {
  case $1 in
    n*) echo "$data/$1" ;;
    j*) echo "$sims/joint/$1" ;;
    *) echo "$sims/$1" ;;
  esac
}

model_id=germboost-sim-1
params="--annotation NBQ,UDP,ReadPosEndDist,Entropy,RU"
# The caller reads only the bundle's ID and options: any valid texts serve.
for cols in 71 74; do
  mkdir -p "$work/seed/c$cols"
  $py "$top/tests/algo/model/hgb_model_text.py" "$work/seed/c$cols" --columns "$cols" --iterations 2 \
    --max-depth 2 --train-rows 200 --rows 2 >/dev/null
done
"$driver" bundle "$work/caller.model" "$model_id" Germscan "$params" "$work/seed/c71/model.txt" \
  "$work/seed/c74/model.txt" || bench_fail "cannot seal the caller's bundle"

output_step --makes "$data/calls" mkdir -p "$data/calls"
for s in $train $test; do
  calls=$data/calls/$s.vcf.gz
  if [ ! -s "$calls.tbi" ]; then
    output_step "${pin[@]}" "$olvex" -t 6 -r "$ref" -i "$(set_dir "$s")/reads.bam" --algo Germscan \
      --model "$work/caller.model" "$calls" >"$work/$s.log" 2>&1 ||
      { tail -n 20 "$work/$s.log" >&2; bench_fail "Germscan on $s failed"; }
  fi
  [ "$(bcftools view -h "$calls" | grep -c "^##ZelkorinModelID=$model_id\$")" = 1 ] ||
    bench_fail "no model ID in the calls of $s"
  output_step --makes "$data/calls/$s.rows.tsv" "${pin[@]}" "$driver" dump "$calls" "$data/calls/$s.rows.tsv" ||
    bench_fail "rows of $s"
done

pairs=()
for s in $train; do pairs+=("$data/calls/$s.rows.tsv:$(set_dir "$s")/truth.vcf.gz"); done
echo "training on: $train"
# train_models STAGE: the models and their bundle in STAGE/model, which
# goes to DATA/model (output_staged).
train_models() {
  mkdir -p "$1/model"
  "${pin[@]}" $py "$top/bench/germboost_sklearn.py" train "$1/model" "${pairs[@]}"
  "$driver" bundle "$1/model/bundle.model" "$model_id" Germscan "$params" "$1/model/snp.txt" \
    "$1/model/indel.txt" || bench_fail "cannot seal the bundle"
}
output_staged "$data" train_models

printf '%-26s %-6s %6s %6s %6s %5s %5s %6s\n' "set / calls" type prec recall F1 FP FN GT
for s in $test; do
  calls=$data/calls/$s.vcf.gz
  out=$data/calls/$s.germboost.vcf.gz
  output_step "${pin[@]}" "$olvex" -t 6 -r "$ref" --algo Germboost --vcf "$calls" \
    --model "$data/model/bundle.model" "$out" >"$work/gb.log" 2>&1 ||
    { tail -n 20 "$work/gb.log" >&2; bench_fail "Germboost on $s failed"; }
  "${pin[@]}" $py "$top/bench/germboost_sklearn.py" check "$data/model" "$data/calls/$s.rows.tsv" "$calls" "$out" \
    >"$work/check.txt" || { cat "$work/check.txt" >&2; bench_fail "Germboost's records differ from sklearn's on $s"; }
  echo "$s: $(tail -n 1 "$work/check.txt")"
  output_step --makes "$data/calls/$s.qual30.vcf.gz" bcftools filter -e 'QUAL<30' -Oz -o "$data/calls/$s.qual30.vcf.gz" "$calls"
  "${pin[@]}" $py "$top/bench/germboost_sklearn.py" score "$ref" "$(set_dir "$s")/truth.vcf.gz" \
    "$s unfiltered" "$calls" "$s Germboost" "$out" "$s QUAL>=30" "$data/calls/$s.qual30.vcf.gz"
done

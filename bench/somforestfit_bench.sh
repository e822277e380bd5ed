#!/usr/bin/env bash
# Times Somforestfit's training against python3-sklearn's
# RandomForestClassifier on the same rows. A synthetic pair (truth and call
# set, N reference) of ROWS (default 200000) SNP calls and ROWS/50 indel calls,
# each with 20 INFO features and no missing value, about 40 % of them true;
# olvex trains 100 trees of depth 15 per type at -t 1 and -t 8 (the whole
# run: reading the pair, training both types, choosing the cutoffs, writing
# the model). The peer fits 100 trees of depth 15 (sqrt of the features per
# split, as ours) on the SNP training rows that olvex's dump names, with
# n_jobs 1 and 8, then predicts the cutoff rows' probabilities.
# Before any time is printed: olvex's dump must hold every call once with its
# label, and the SNP cutoff-set AUC of ours must be within 0.02 of the peer's.
# Prints the best wall time of ROUNDS (default 1) runs of each, the CPU time
# of that run and the wall ratio of ours to the peer's fit at the same thread
# count. The peer's time is its fit and prediction alone (no file reading),
# ours the whole run, so the ratio leans against us. Then both whole
# processes at 1 and 8 threads with CPU time and peak memory
# (bench_scaling).
# Measured on the shared 8-core machine (cores 2-7), 200000 rows: -t 1
# 116.7 s against sklearn's 113.6 s (ratio 1.03); -t 8 48.1 s against
# 20.2 s (2.39): ours gains only 2.4 times from eight threads (cpu 157 s
# against 146 s at -t 1). Traced on 50000 rows (sum of the threads'
# /proc schedstat): no lock, allocator or OpenCV thread holds the trees
# back (the CPU time stays flat from -t 1 to -t 6, almost every switch is a
# preemption, OpenCV starts no thread of its own). Three things make the
# figure: -t 1 already trains on two threads (the owner runs tasks while it
# waits), 1.6 cores; each tree costs OpenCV's builder about 1.8 times
# sklearn's CPU (variable importance alone a quarter of it); and under the
# shared load the threads spent 32 s runnable but unscheduled against 28 s
# running. The cutoff scoring takes 0.02 s there. The non-training part of
# the run (reading the pair, one tree) takes 1.5 s.
#   bash bench/somforestfit_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/somforestfit, not in the repository) gets
# the reference and the pair once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somforestfit}
rows=${ROWS:-200000}
threads=${THREADS:-"1 8"}
rounds=${ROUNDS:-1}

bench_need samtools bgzip tabix python3
# The Debian package's interpreter: python3-sklearn installs there.
sk=/usr/bin/python3
"$sk" -c 'import sklearn' 2>/dev/null || bench_fail "missing python3-sklearn"

# The set, made once in a data folder of its own (bench_make_data), the
# unsorted VCFs written in a scratch folder there, removed whole.
make_set() {
  local data=$1 scratch f
  scratch=$(bench_scratch "$data")
  python3 - "$data" "$rows" "$scratch" <<'PY'
import math, random, sys
data, rows, scratch = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(149)
indels = rows // 50
sites = rows + indels
contigs = [('c1', sites * 50 + 1000), ('c2', sites * 50 + 1000)]
with open(data + '/ref.fa', 'w') as out:
    for name, length in contigs:
        out.write('>%s\n' % name + ('N' * 60 + '\n') * (length // 60))
header = ['##fileformat=VCFv4.2']
header += ['##contig=<ID=%s,length=%d>' % (name, length // 60 * 60) for name, length in contigs]
header += ['##INFO=<ID=F%d,Number=1,Type=Float,Description="Feature %d">' % (k, k) for k in range(1, 21)]
head = '\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
with open(scratch + '/calls.vcf', 'w') as calls, open(scratch + '/truth.vcf', 'w') as truth:
    calls.write(head)
    truth.write(head)
    for i in range(sites):
        name = contigs[i % 2][0]
        pos = 100 + (i // 2) * 100
        ref, alt = ('AC', 'A') if i % 51 == 50 else ('A', 'C')
        f = [rng.gauss(0, 1) for _ in range(20)]
        # Signal in a few features, with an interaction and noise.
        z = 1.2 * f[0] - 0.8 * f[1] + 0.6 * f[2] * f[3] + 0.4 * abs(f[4]) - 0.6 + rng.gauss(0, 0.7)
        info = ';'.join('F%d=%.4f' % (k + 1, v) for k, v in enumerate(f))
        calls.write('%s\t%d\t.\t%s\t%s\t50\tPASS\t%s\n' % (name, pos, ref, alt, info))
        if z > 0:
            truth.write('%s\t%d\t.\t%s\t%s\t50\tPASS\t.\n' % (name, pos, ref, alt))
PY
  samtools faidx "$data/ref.fa"
  for f in calls truth; do
    # The two contigs' sites were written interleaved.
    (grep '^#' "$scratch/$f.vcf"; grep -v '^#' "$scratch/$f.vcf" | sort -k1,1 -k2,2n -T "$scratch") | bgzip -c >"$data/$f.vcf.gz"
    tabix -f -p vcf "$data/$f.vcf.gz"
  done
  rm -rf -- "$scratch"
}
if [ ! -r "$data/calls.vcf.gz.tbi" ] || [ ! -r "$data/truth.vcf.gz.tbi" ]; then
  bench_make_data "$data" make_set
fi

bench_build olvex
olvex=$build/olvex
bench_workdir
features=$(seq -s, -f 'F%g' 1 20)
cat >"$work/param.json" <<EOF
{"TruthVCF": "$data/truth.vcf.gz", "InputVCF": "$data/calls.vcf.gz", "Features": "$features",
 "Model_Params_File": "$work/model.bin", "Tuning_Info": "$work/tuning.txt"}
EOF
ours() { "$olvex" -t "$1" -r "$data/ref.fa" --algo Somforestfit -p "$work/param.json" "${@:2}"; }

ours 8 --dump_samples "$work/dump.tsv" >/dev/null 2>"$work/err" || {
  tail -n 20 "$work/err" >&2
  bench_fail "olvex failed"
}
calls=$(gzip -dc "$data/calls.vcf.gz" | grep -vc '^#')
true_calls=$(gzip -dc "$data/truth.vcf.gz" | grep -vc '^#')
bench_same "dumped rows" "$(wc -l <"$work/dump.tsv")" "$calls"
bench_same "dumped positives" "$(awk -F'\t' '$2 == 1' "$work/dump.tsv" | wc -l)" "$true_calls"

# The peer: fit on the SNP training rows, predict the cutoff rows; prints
# the seconds of fit + predict and both AUCs.
cat >"$work/peer.py" <<'PY'
import sys, time
import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_auc_score
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1]) if l.startswith('SNP\t')]
def part(name):
    sel = [r for r in rows if r[-2] == name]
    return (np.array([[float(v) for v in r[2:-2]] for r in sel], dtype=np.float32),
            np.array([int(r[1]) for r in sel]), np.array([float(r[-1]) for r in sel]))
xt, yt, _ = part('training')
xc, yc, ours = part('cutoff')
start = time.perf_counter()
forest = RandomForestClassifier(n_estimators=100, max_depth=15, min_samples_split=5, max_features='sqrt',
                                n_jobs=int(sys.argv[2]), random_state=149).fit(xt, yt)
prob = forest.predict_proba(xc)[:, 1]
seconds = time.perf_counter() - start
print('%.2f %.4f %.4f %d %d' % (seconds, roc_auc_score(yc, ours), roc_auc_score(yc, prob), len(yt), len(yc)))
PY
peer() { "$sk" "$work/peer.py" "$work/dump.tsv" "$1"; }

read -r _ our_auc peer_auc ntrain ncut < <(peer 8)
awk -v a="$our_auc" -v b="$peer_auc" 'BEGIN { exit !(a >= b - 0.02) }' ||
  bench_fail "SNP cutoff-set AUC: ours $our_auc, sklearn $peer_auc"
printf 'SNP rows: %d training, %d cutoff; cutoff-set AUC ours %s, sklearn %s\n' "$ntrain" "$ncut" "$our_auc" \
  "$peer_auc"
for t in $threads; do
  best_peer=""
  for ((i = 0; i < rounds; i++)); do
    read -r s _ < <(peer "$t")
    best_peer=$(awk -v a="$s" -v b="${best_peer:-1e9}" 'BEGIN { print (a < b ? a : b) }')
  done
  bench_best wall wall "$rounds" ours "$t"
  # The run's own timer of the cutoff scoring (every type, every set).
  scoring=$(awk '$1 == "scoreCutoffs:" { print $(NF - 1) }' "$work/err")
  [ -n "$scoring" ] || bench_fail "no scoreCutoffs timer in the run's report"
  bench_best cpu cpu 1 ours "$t"
  ratio=$(awk -v a="$wall" -v b="$best_peer" 'BEGIN { printf "%.2f", a / b }')
  printf '%-34s wall %7.2f s\n' "sklearn fit+predict n_jobs $t" "$best_peer"
  printf '%-34s wall %7.2f s  cpu %7.2f s  wall ratio %s\n' "olvex Somforestfit -t $t (whole run)" "$wall" \
    "$cpu" "$ratio"
  printf '%-34s wall %7.2f s\n' "  of which scoreCutoffs" "$scoring"
done

# The whole processes side by side: olvex's run (reading the pair, training
# both types, the cutoffs, the model) and the peer's (reading the dump,
# fitting the SNP rows, predicting), wall, CPU and peak memory at 1 and 8
# threads (n_jobs for the peer).
echo "whole processes:"
bench_scaling "$rounds" "sklearn (python3, n_jobs)" "$sk" "$work/peer.py" "$work/dump.tsv" THREADS --- \
  "$olvex" -t THREADS -r "$data/ref.fa" --algo Somforestfit -p "$work/param.json"

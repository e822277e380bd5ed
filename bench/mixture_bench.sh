#!/usr/bin/env bash
# Times the calibration mixture (8 components, 6 annotations) on synthetic
# data: one EM iteration on 10^5 and 10^6 data (the difference of trainings
# of 30 and 10 iterations, as for the peer) and
# evaluateData on 10^5 data with 30 % missing values, with 1, 2 and 8
# threads (bench/mixture_bench.cpp), and compares the EM iteration with
# python3-sklearn's BayesianGaussianMixture (full covariance, 8 components)
# on the same matrix, single-threaded BLAS. Before any time is printed, the
# means trained here are checked: every true cluster centre must have a
# trained mean within 0.3 (the distance of sklearn's nearest mean is shown
# beside it).
#   bash bench/mixture_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
command -v python3 >/dev/null || bench_fail "missing python3"
/usr/bin/python3 -c "import sklearn" 2>/dev/null || bench_fail "missing python3-sklearn"
bench_workdir
bench_build mixture_bench
driver=$build/bench/mixture_bench

# 8 clusters in 6 dimensions, 10^6 rows of float64.
/usr/bin/python3 - "$work/data.f64" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(80)
centres = rng.uniform(-3, 3, size=(8, 6))
x = centres[np.arange(1000000) % 8] + rng.normal(0, 0.6, size=(1000000, 6))
x.astype(np.float64).tofile(sys.argv[1])
np.savetxt(sys.argv[1] + ".centres", centres, fmt="%.17g")
PY
export MIXTURE_BENCH_DATA=$work/data.f64

"$driver" --train-means 100000 150 > "$work/ours.txt"
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 - "$work/data.f64" "$work/ours.txt" <<'PY' > "$work/peer.txt" 2> "$work/peer.err" || { grep -v Warn "$work/peer.err" >&2; bench_fail "the trained means are wrong"; }
import sys, time
import numpy as np
from sklearn.mixture import BayesianGaussianMixture
x = np.fromfile(sys.argv[1]).reshape(-1, 6)[:100000]
ours = np.loadtxt(sys.argv[2])
centres = np.loadtxt(sys.argv[1] + ".centres")
fit = BayesianGaussianMixture(n_components=8, covariance_type="full", max_iter=1000, random_state=1).fit(x)
for c in centres:
    d = np.min(np.linalg.norm(ours[ours[:, 0] > 0.01, 1:] - c, axis=1))
    if d > 0.3:
        sys.exit("true centre %s has no trained mean within 0.3 (nearest %.3f)" % (c, d))
    e = np.min(np.linalg.norm(fit.means_[fit.weights_ > 0.01] - c, axis=1))
    print("# centre: nearest olvex mean %.3f, nearest sklearn mean %.3f" % (d, e), file=sys.stderr)
# Time per EM iteration: the difference of 10 and 30 iterations, without
# convergence stop, after the same initialisation.
for n in (100000, 1000000):
    xs = np.fromfile(sys.argv[1]).reshape(-1, 6)[:n]
    t = {}
    for it in (10, 30):
        best = None
        for _ in range(2):
            model = BayesianGaussianMixture(n_components=8, covariance_type="full", max_iter=it, tol=0,
                                            init_params="random_from_data", random_state=1)
            start = time.perf_counter()
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model.fit(xs)
            el = time.perf_counter() - start
            best = el if best is None else min(best, el)
        t[it] = best
    print(n, (t[30] - t[10]) / 20 * 1000)
PY
grep '^#' "$work/peer.err" || true

"$driver" --benchmark_format=csv --benchmark_repetitions=1 2>/dev/null > "$work/bench.csv"
echo "benchmark,threads,ms_per_call,speedup_vs_1_thread"
awk -F, '/^"BM_/ { gsub(/"/, "", $1); split($1, p, "/"); key = p[1] "/" p[2]; ms = $3;
  if (p[3] == 1) one[key] = ms; printf "%s,%s,%.2f,%.2f\n", key, p[3], ms, one[key] / ms }' "$work/bench.csv"
echo "EM iteration vs sklearn (1 thread each): n,olvex_ms,sklearn_ms,sklearn/olvex"
while read -r n peer; do
  ours=$(awk -F, -v k="\"BM_EMIteration/$n/1/iterations:2/manual_time\"" '$1 == k { print $3 }' "$work/bench.csv")
  awk -v n="$n" -v o="$ours" -v p="$peer" 'BEGIN { printf "%d,%.2f,%.2f,%.2f\n", n, o, p, p / o }'
done < "$work/peer.txt"

#!/usr/bin/env bash
# The copy-number code's order statistics and decomposition
# (bench/cnv_matrix_bench.cpp): the median of 10^6 values against
# std::nth_element, and `svd` plus `pseudoInverse` of a 20,000 x 100 matrix
# against numpy on the same matrix, both on the system's LAPACK and BLAS, one
# thread. numpy is timed twice: numpy.linalg.svd plus numpy.linalg.pinv (which
# decomposes again), and numpy.linalg.svd plus the pseudo-inverse formed from
# that decomposition (the same work as ours). All times are CPU times (ours
# the median of 3 repetitions, numpy's the best of 3): on a shared machine
# they vary far less than wall times. Before any time is printed our singular
# values and pseudo-inverse are checked against numpy's.
#   bash bench/cnv_matrix_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
/usr/bin/python3 -c "import numpy" 2>/dev/null || bench_fail "missing python3-numpy"
bench_workdir
bench_build cnv_matrix_bench
driver=$build/bench/cnv_matrix_bench
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

"$driver" --dump "$work" > "$work/shape" || bench_fail "the decomposition failed"
/usr/bin/python3 - "$work" $(cat "$work/shape") <<'PY' > "$work/peer.txt" || bench_fail "our decomposition differs from numpy's"
import sys, time
import numpy as np
work, m, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
a = np.fromfile(work + "/a.f64").reshape(n, m).T
s = np.fromfile(work + "/s.f64")
pinv = np.fromfile(work + "/pinv.f64").reshape(m, n).T
u, ws, vt = np.linalg.svd(a, full_matrices=False)
wp = np.linalg.pinv(a)
if np.max(np.abs(s - ws)) > 1e-10 * ws[0]:
    sys.exit("singular values differ by %g" % np.max(np.abs(s - ws)))
if np.max(np.abs(pinv - wp)) > 1e-10 * np.max(np.abs(wp)):
    sys.exit("pseudo-inverses differ by %g" % np.max(np.abs(pinv - wp)))
def best(fn):
    times = []
    for _ in range(3):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return min(times) * 1000
def svd_pinv():
    np.linalg.svd(a, full_matrices=False)
    np.linalg.pinv(a)
def svd_product():
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    (vt.T / s) @ u.T
print("%.1f %.1f" % (best(svd_pinv), best(svd_product)))
PY

"$driver" --benchmark_format=csv --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null \
  > "$work/bench.csv" || bench_fail "benchmark failed"
awk -F, 'NR > 1 && $9 == "true" { print; bad = 1 } END { exit bad }' "$work/bench.csv" >&2 ||
  bench_fail "a benchmark reported an error"
read -r peerPinv peerProduct < "$work/peer.txt"
awk -F, -v pp="$peerPinv" -v pq="$peerProduct" '
  /_median"/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); ms[$1] = $4 }
  END {
    split("(random) (ties) (5values)", label, " ")
    for (kind = 0; kind <= 2; kind++) {
      ours = ms["BM_Median/1000000/" kind]; peer = ms["BM_NthElement/1000000/" kind]
      printf "median of 10^6 %-8s  olvex %7.2f ms  std::nth_element %7.2f ms  ratio olvex/peer %.2f\n",
        label[kind + 1], ours, peer, ours / peer
    }
    ours = ms["BM_SvdPinv/iterations:3"]
    printf "svd + pinv 20000x100      olvex %7.1f ms  numpy svd+pinv %7.1f ms  ratio olvex/peer %.2f\n", ours, pp, ours / pp
    printf "                          olvex %7.1f ms  numpy svd+product %5.1f ms  ratio olvex/peer %.2f\n", ours, pq, ours / pq
  }' "$work/bench.csv"

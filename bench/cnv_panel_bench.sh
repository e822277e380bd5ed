#!/usr/bin/env bash
# The panel-of-normals build from 200,000 targets x 100 samples
# (bench/cnv_panel_bench.cpp): target factors, the filters and log
# normalisation, and the decomposition into the panel, against numpy doing
# the same steps on the same matrix (the steps of
# tests/algo/cnv/panel_oracle.py; its decomposition is one numpy.linalg.svd,
# the pseudo-inverse formed from it, and numpy.linalg.pinv of the reduced
# panel). The matrix is Poisson counts of targets of uneven capture divided
# by each sample's total, with zero-heavy samples and targets, scattered
# zeros and outliers planted. Both run on the system's LAPACK and BLAS, one
# thread, each in its own process; per step the wall and CPU seconds and the
# process's peak RSS at the step's end, best of ROUNDS runs by CPU time.
# Before any time is printed our surviving targets and samples, normalised
# values and pseudo-inverse are checked against numpy's.
#   bash bench/cnv_panel_bench.sh [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
rounds=${1:-3}
/usr/bin/python3 -c "import numpy" 2>/dev/null || bench_fail "missing python3-numpy"
bench_workdir
bench_build cnv_panel_bench
driver=$build/bench/cnv_panel_bench
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
rows=200000 cols=100

/usr/bin/python3 - "$work/counts.f64" $rows $cols <<'PY'
import sys
import numpy as np
path, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(11)
capture = 150 * rng.lognormal(0, 0.5, rows)
a = rng.poisson(capture[:, None] * rng.uniform(0.7, 1.3, cols)[None, :]).astype(float)
a[::3, 4] = 0
a[::2, 9] = 0
a[7, ::4] = 0
a[rng.integers(0, rows, rows // 10), rng.integers(0, cols, rows // 10)] = 0
a[rng.integers(0, rows, 500), rng.integers(0, cols, 500)] *= 40
a /= a.sum(axis=0)
a.tofile(path)
PY

mkdir -p "$work/ours" "$work/peer"
cat > "$work/peer.py" <<PY
import resource, sys, time
import numpy as np
sys.path.insert(0, "$top/tests/algo/cnv")
from panel_oracle import target_factors, filter_and_log_normalize
out = sys.argv[1]
a = np.fromfile("$work/counts.f64").reshape($rows, $cols)
def step(name, fn):
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("%s %.3f %.3f %.0f" % (name, time.perf_counter() - wall, time.process_time() - cpu, peak), flush=True)
    return result
factors, kept, f = step("calcTargetFactors", lambda: target_factors(a, 25))
normal, r, c = step("filterAndLogNormalize", lambda: filter_and_log_normalize(factors, 2, 5, 2.5, 0.1))
def panel():
    u, s, vt = np.linalg.svd(normal, full_matrices=False)
    pinv = (vt.T / s) @ u.T
    k = 0
    while k < len(s) and s[k] > 0.7 * s.mean():
        k += 1
    reduced = u[:, :k] * s[:k]
    return k, pinv, np.linalg.pinv(reduced)
k, pinv, _ = step("createPanelOfNormals", panel)
open(out + "/shape.txt", "w").write("%d %d %d %d\n" % (len(kept), normal.shape[0], normal.shape[1], k))
normal.tofile(out + "/normal.f64")
pinv.tofile(out + "/pinv.f64")
PY

# best-of-ROUNDS per step, by CPU seconds: "step wall cpu peak".
best_of() {
  local side=$1 i
  shift
  for ((i = 0; i < rounds; i++)); do
    "$@" 2>/dev/null || bench_fail "$side run failed"
  done | awk '{ if (!($1 in cpu) || $3 < cpu[$1]) { cpu[$1] = $3; wall[$1] = $2; peak[$1] = $4 }
               if (!($1 in order)) { order[$1] = n++; name[n - 1] = $1 } }
              END { for (i = 0; i < n; i++) print name[i], wall[name[i]], cpu[name[i]], peak[name[i]] }'
}
best_of olvex taskset -c 2 "$driver" "$work/counts.f64" $rows $cols "$work/ours" > "$work/ours.txt"
best_of numpy taskset -c 2 /usr/bin/python3 "$work/peer.py" "$work/peer" > "$work/peer.txt"

cmp -s "$work/ours/shape.txt" "$work/peer/shape.txt" ||
  bench_fail "surviving targets/samples differ: $(cat "$work/ours/shape.txt") vs $(cat "$work/peer/shape.txt")"
/usr/bin/python3 - "$work" <<'PY' || bench_fail "our panel differs from numpy's"
import sys
import numpy as np
w = sys.argv[1]
for name, tol in (("normal", 1e-9), ("pinv", 1e-8)):
    ours, peer = np.fromfile(w + "/ours/" + name + ".f64"), np.fromfile(w + "/peer/" + name + ".f64")
    d = np.max(np.abs(ours - peer))
    if d > tol * max(1.0, np.max(np.abs(peer))):
        sys.exit("%s differs by %g" % (name, d))
PY

echo "panel of normals from ${rows} x ${cols} (after filters: $(cut -d' ' -f2-3 "$work/ours/shape.txt" | tr ' ' x), $(cut -d' ' -f4 "$work/ours/shape.txt") eigen-samples), best of $rounds by CPU time"
join <(sort "$work/ours.txt") <(sort "$work/peer.txt") | awk '
  { line[$1] = sprintf("%-22s olvex %7.2f s wall %7.2f s cpu %6.0f MB   numpy %7.2f s wall %7.2f s cpu %6.0f MB   ratio olvex/numpy cpu %.2f",
                       $1, $2, $3, $4, $5, $6, $7, ($6 > 0 ? $3 / $6 : 0)) }
  END { print line["calcTargetFactors"]; print line["filterAndLogNormalize"]; print line["createPanelOfNormals"] }'

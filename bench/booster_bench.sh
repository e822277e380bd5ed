#!/usr/bin/env bash
# Gradient-boosted tree prediction (src/algo/model/Booster.h): rows per
# second for rows of 71 and 74 columns (the germline filter's SNP and indel
# rows) with a model of 4 classes and 100 iterations (400 trees of up to 31
# leaves), one row a call and 1,000 rows a call, against scikit-learn's
# predict_proba of the same classifier (one thread). The models are
# HistGradientBoostingClassifiers written as model text by
# tests/algo/model/hgb_model_text.py; the driver checks every probability
# against predict_proba (within 1e-9) before it times anything.
#   bash bench/booster_bench.sh [benchmark options]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
/usr/bin/python3 -c "import sklearn" 2>/dev/null || bench_fail "missing python3-sklearn"
bench_workdir
bench_build booster_bench
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

for cols in 71 74; do
  mkdir -p "$work/cols$cols"
  /usr/bin/python3 "$top/tests/algo/model/hgb_model_text.py" "$work/cols$cols" --columns "$cols" \
    --iterations 100 --max-depth 0 --max-leaf-nodes 31 --train-rows 20000 --rows 10000 --seed "$cols" --pickle
  leaves=$(grep '^num_leaves=' "$work/cols$cols/model.txt" | cut -d= -f2 | sort -n | uniq -c | sort -rn | head -3 |
    awk '{ printf "%s%d trees of %d leaves", sep, $1, $2; sep = ", " }')
  echo "$cols columns: $leaves" >&2
done

# The peer: predict_proba on the same rows, best of 3, one row a call over
# 500 rows and 1,000 rows a call over all 10,000.
/usr/bin/python3 - "$work" > "$work/peer.txt" <<'PY'
import pickle, sys, time
import numpy as np
work = sys.argv[1]
for cols in (71, 74):
    with open("%s/cols%d/classifier.pickle" % (work, cols), "rb") as f:
        clf = pickle.load(f)
    rows = np.fromfile("%s/cols%d/rows.f64" % (work, cols)).reshape(-1, cols)
    for batch, count in ((1, 500), (1000, 10000)):
        best = None
        for _ in range(3):
            start = time.perf_counter()
            for at in range(0, count, batch):
                clf.predict_proba(rows[at:at + batch])
            took = time.perf_counter() - start
            best = took if best is None else min(best, took)
        print(cols, batch, count / best)
PY

"$build/bench/booster_bench" "$work" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true "$@"

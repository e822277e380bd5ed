#!/usr/bin/env bash
# Pairing reads by name (bench/read_pairing_bench.cpp): ns per offered read
# of extractMatePairs over Twinflag-like window lists of the simulated
# fixture and of extractOverlappingMates over plain windows, best of
# REPEAT (default 5) repetitions, and the share of reads paired.
#   bash bench/read_pairing_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build read_pairing_bench
bench_workdir
OLVEX_BENCH_SIM="$top/tests/data/sim" "$build/bench/read_pairing_bench" --benchmark_format=json \
  --benchmark_min_time=0.3 --benchmark_repetitions="${REPEAT:-5}" > "$work/out.json" || bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

best = {}
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r.get("error_occurred"):
        sys.exit("read_pairing_bench: %s: %s" % (r["name"], r.get("error_message")))
    if r.get("run_type") != "iteration":
        continue
    ns = 1e9 / r["items_per_second"]
    if r["name"] not in best or ns < best[r["name"]][0]:
        best[r["name"]] = (ns, r["paired_share"])
print("%-22s %12s %8s" % ("pairing", "ns/read", "paired"))
for name, (ns, share) in best.items():
    print("%-22s %12.2f %8.3f" % (name[3:], ns, share))
PY

#!/usr/bin/env bash
# The pileup caller's accumulation (bench/pileup_bench.cpp): ns per aligned
# base of addSingleReads and addMatePairs with the SSE2 row additions and
# with the plain loop, their ratio, and the time and bytes of the ploidy-2
# likelihood tables ("init_lookup"). Each benchmark checks first that both
# paths give the same rows.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build pileup_bench
bench_workdir
OLVEX_BENCH_SIM="$top/tests/data/sim" "$build/bench/pileup_bench" --benchmark_format=json \
  --benchmark_min_time=0.2 "$@" > "$work/out.json" || bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = {r["name"].split("/")[0]: r for r in json.load(open(sys.argv[1]))["benchmarks"]}
for r in runs.values():
    if r.get("error_occurred"):
        sys.exit("pileup_bench: %s: %s" % (r["name"], r.get("error_message")))
print("%-14s %12s %12s %8s" % ("accumulation", "SSE2 ns/base", "plain ns/base", "ratio"))
for what in ("SingleReads", "MatePairs"):
    sse = 1e9 / runs["BM_%sSse2" % what]["items_per_second"]
    plain = 1e9 / runs["BM_%sPlain" % what]["items_per_second"]
    print("%-14s %12.2f %12.2f %8.2f" % (what, sse, plain, plain / sse))
init = runs["BM_InitLookup"]
print("init_lookup (ploidy 2): %.0f ms, tables %.1f MB" % (init["real_time"], init["table_bytes"] / 1e6))
PY

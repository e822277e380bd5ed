#!/usr/bin/env bash
# The site annotators (bench/site_annotators_bench.cpp): allele counts, GQ
# statistics, MQ0, inbreeding, tandem repeats, coverage, the per-allele read
# medians, strand bias and rank sums, every key selected, on a two-sample SNP
# site with 30 and 1000 pileup reads and with 60 scored read clips; then the
# INFO keys every caller starts with at 30 and 1000 reads, as a pileup and as
# scored clips, with each annotator's share of the site's time. No packaged
# tool does the same work, so the figures are a baseline: sites per second
# and nanoseconds per read. The benchmark checks the site's record before
# timing; this script fails when a warm site allocates more at 1000 reads
# than at 30 (the per-read work must not allocate).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build site_annotators_bench
bench_workdir
"$build/bench/site_annotators_bench" --benchmark_format=json --benchmark_min_time=0.2 "$@" > "$work/out.json" ||
  bench_fail "benchmark failed"
python3 - "$work/out.json" <<'PY'
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%-22s %8s %14s %12s %12s" % ("benchmark", "reads", "sites/s", "ns/read", "allocs/site"))
allocs = {}
for r in runs:
    if r.get("error_occurred"):
        sys.exit("site_annotators_bench: %s: %s" % (r["name"], r.get("error_message")))
    print("%-22s %8d %14.0f %12.2f %12s" % (r["name"], r["reads"], r["items_per_second"],
          r["seconds_per_read"] * 1e9, "%.1f" % r["allocs_per_site"] if "allocs_per_site" in r else "-"))
    shares = sorted(((v, k[6:]) for k, v in r.items() if k.startswith("share_")), reverse=True)
    if shares:
        print("    share: " + ", ".join("%s %.0f%%" % (name, 100 * v) for v, name in shares))
    if "allocs_per_site" in r:
        allocs.setdefault(r["name"].split("/")[0], {})[int(r["reads"])] = r["allocs_per_site"]
bad = [name for name, by in allocs.items() if 30 in by and 1000 in by and by[1000] > by[30] + 0.5]
if bad:
    sys.exit("site_annotators_bench: allocations grow with the depth: " + ", ".join(bad))
PY

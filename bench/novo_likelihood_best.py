#!/usr/bin/env python3
"""Best-of-N table of novo_likelihood_bench runs.

Reads the JSON files written with --benchmark_out=FILE --benchmark_out_format=json
(any number of files, any --benchmark_repetitions) and prints, per region shape
and thread count, the repetition with the most cells per second: its time per
region, the speed-up over the best one-thread row of the same shape, and the
threads' use counters (busy, late_us, tail_us) of that repetition.

  novo_likelihood_bench --benchmark_filter='NovoLikelihoodChunks/.*threads:[1248]/' \\
      --benchmark_repetitions=3 --benchmark_out=run.json --benchmark_out_format=json
  python3 bench/novo_likelihood_best.py run.json
"""
import collections
import json
import re
import sys


def main(paths):
    best = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") != "iteration" or "cells/s" not in b:
                    continue
                name = b["run_name"]
                if name not in best or b["cells/s"] > best[name]["cells/s"]:
                    best[name] = b
    rows = collections.defaultdict(dict)
    for name, b in best.items():
        m = re.search(r"reads:(\d+)/haps:(\d+)/threads:(\d+)", name)
        if m:
            rows[(int(m[1]), int(m[2]))][int(m[3])] = b
    print("%-9s %3s %10s %8s %8s %6s %9s %9s" % ("shape", "thr", "ms", "Gcell/s", "speedup", "busy", "late_us", "tail_us"))
    for (reads, haps), byThreads in sorted(rows.items()):
        one = byThreads.get(1)
        for t, b in sorted(byThreads.items()):
            speedup = "%.2fx" % (b["cells/s"] / one["cells/s"]) if one else "-"
            print("%-9s %3d %10.3f %8.2f %8s %6.2f %9.1f %9.1f" % ("%dx%d" % (reads, haps), t, b["real_time"],
                  b["cells/s"] / 1e9, speedup, b["busy"], b["late_us"], b["tail_us"]))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: novo_likelihood_best.py RUN.json...")
    main(sys.argv[1:])

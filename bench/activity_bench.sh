#!/usr/bin/env bash
# ActivityTracker (add plus popRegion) against the dense brute-force model
# over a 10 Mb simulated track, in both spread modes. The driver checks that
# both cut the same regions before it times them; prints positions per second
# and the tracker / model speed ratio per mode.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build activity_bench
driver=$build/bench/activity_bench
[ -x "$driver" ] || bench_fail "missing $driver (build with -DOLVEX_BENCH=ON)"
bench_workdir
"$driver" --benchmark_format=csv >"$work/out.csv" || bench_fail "driver failed"
awk -F, '
  /^"(tracker|dense_model)\/[01]/ {
    split($1, k, "/"); gsub(/"/, "", k[1]); mode = k[2] == "1" ? "at-site" : "spread"
    rate[k[1], mode] = $NF; if (rate[k[1], mode] == "") rate[k[1], mode] = $(NF - 1)
    secs[k[1], mode] = $4
  }
  END {
    for (m = 0; m < 2; ++m) {
      mode = m == 0 ? "at-site" : "spread"
      t = secs["tracker", mode]; d = secs["dense_model", mode]
      printf "%s: tracker %.0f ms, dense model %.0f ms per 10 Mb, tracker/model speed ratio %.3f\n", mode, t, d, d / t
    }
  }' "$work/out.csv"

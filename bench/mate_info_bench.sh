#!/usr/bin/env bash
# MateInfoByVcf::load (one window of 200,000 score records) without a pool
# and on pools of 1 and 8 worker threads. The driver checks each pooled map
# against the serial one before timing; prints records per second and the
# speed ratio of each pool to the serial load.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_driver mate_info_bench "${1:-}"
bench_workdir
"$driver" --benchmark_format=csv >"$work/out.csv" 2>"$work/err" || { cat "$work/err" >&2; bench_fail "driver failed"; }
awk -F, '
  /^"load\/[0-9]+/ {
    split($1, k, "/"); n = k[2] + 0
    for (i = 1; i <= NF; ++i) if (h[i] == "items_per_second") rate[n] = $i
  }
  /^name,/ { for (i = 1; i <= NF; ++i) h[i] = $i }
  END {
    if (!(0 in rate) || !(1 in rate) || !(8 in rate) || rate[0] == "" || rate[1] == "" || rate[8] == "") {
      print "mate_info_bench: a load failed its check or gave no rate" > "/dev/stderr"; exit 1
    }
    printf "MateInfoByVcf::load, 200,000 records per window\n"
    for (n = 0; n <= 8; ++n) if (n in rate)
      printf "  %-8s %12.0f records/s  ratio to serial %.2f\n", n == 0 ? "serial" : n " threads", rate[n], rate[n] / rate[0]
  }' "$work/out.csv"

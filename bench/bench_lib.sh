# Set-up shared by the benchmark scripts; source it right after
# `set -euo pipefail`. Sets `top` (the repository) and `build` (the optimised
# build, OLVEX_BENCH_BUILD or build/release).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OLVEX_BENCH_BUILD:-$top/build/release}

# Builds TARGET in $build, configuring it (with the benchmark drivers) first
# when it is not configured that way yet.
bench_build() {
  if ! grep -q '^OLVEX_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j4 --target "$1" >/dev/null
}

# A private scratch directory in $work, removed when the script exits.
bench_workdir() {
  work=$(mktemp -d)
  chmod 700 "$work"
  trap 'rm -rf "$work"' EXIT
}

# COPIES copies of the simulated fixture as one BAM at OUT: copy k on contigs
# renamed chrN_k, so the input is coordinate-sorted and compresses like real
# data (no duplicate neighbours); the reads without coordinates of all copies
# last.
bench_sim_copies() {
  local sim=$top/tests/data/sim/sim.bam
  {
    samtools view -H "$sim" | grep -v '^@SQ'
    for k in $(seq "$1"); do
      samtools view -H "$sim" | awk -v k="$k" 'BEGIN { OFS = "\t" } /^@SQ/ { $2 = $2 "_" k; print }'
    done
    for k in $(seq "$1"); do
      samtools view "$sim" | awk -v k="$k" 'BEGIN { FS = OFS = "\t" }
        $3 != "*" { $3 = $3 "_" k; if ($7 != "=" && $7 != "*") $7 = $7 "_" k; $1 = $1 "_" k; print }'
    done
    for k in $(seq "$1"); do
      samtools view "$sim" | awk -v k="$k" 'BEGIN { FS = OFS = "\t" } $3 == "*" { $1 = $1 "_" k; print }'
    done
  } | samtools view --no-PG -@ 4 -b -o "$2" -
}

# Sets `driver` to the benchmark driver TARGET: the path in OVERRIDE when one
# is given, else TARGET built in $build.
bench_driver() {
  if [ -n "${2:-}" ]; then
    driver=$2
  else
    bench_build "$1"
    driver=$build/bench/$1
  fi
  [ -x "$driver" ] || bench_fail "missing $driver (build with -DOLVEX_BENCH=ON)"
}

# COPIES copies of the simulated fixture merged by samtools into one BAM at OUT
# (reads of the copies side by side, as duplicates would lie).
bench_merged_copies() {
  local sim=$top/tests/data/sim/sim.bam inputs=() i
  for ((i = 0; i < $1; i++)); do inputs+=("$sim"); done
  samtools merge -f -o "$2" "${inputs[@]}"
}

# bench_timed CMD...: runs CMD once under /usr/bin/time (output discarded,
# standard error in $work/err) and prints "wall cpu peak_mb" (seconds, user +
# system seconds, megabytes). A failed run stops the benchmark.
bench_timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    tail -n 20 "$work/err" >&2
    bench_fail "failed: $*"
  }
  awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$work/time"
}

# Stops the benchmark with a message: a run failed or its output is wrong, so
# no time of it may be printed.
bench_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# bench_best VAR KIND ROUNDS CMD...: runs CMD ROUNDS times in this shell and
# sets VAR to the smallest time in seconds, KIND "cpu" (user + system: on a
# shared machine it varies far less than wall time) or "wall". The last
# run's standard output is left in $work/out, its standard error in
# $work/err. A failed run stops the benchmark.
bench_best() {
  local _var=$1 _kind=$2 _rounds=$3 _best="" _t _i TIMEFORMAT
  shift 3
  case $_kind in
    cpu) TIMEFORMAT='%U %S' ;;
    wall) TIMEFORMAT='%R' ;;
    *) bench_fail "bench_best: unknown measure $_kind" ;;
  esac
  for ((_i = 0; _i < _rounds; _i++)); do
    if ! { time "$@" > "$work/out" 2> "$work/err"; } 2> "$work/time"; then
      tail -n 20 "$work/err" >&2
      bench_fail "failed: $*"
    fi
    _t=$(awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.4f", s }' "$work/time")
    if [ -z "$_best" ] || awk -v t="$_t" -v b="$_best" 'BEGIN { exit !(t < b) }'; then _best=$_t; fi
  done
  printf -v "$_var" '%s' "$_best"
}

# bench_same WHAT OURS PEERS: stops the benchmark unless olvex's value (a
# count, a checksum) equals the peer's and is not empty.
bench_same() {
  [ -n "$2" ] && [ "$2" = "$3" ] || bench_fail "$1 differ: olvex '$2', peer '$3'"
}

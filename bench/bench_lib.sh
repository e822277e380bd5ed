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

#!/usr/bin/env bash
# Times the test command's build (AddressSanitizer and UndefinedBehaviorSanitizer
# at -O1, tests included) from scratch with ccache disabled, as CI builds on
# two cores: the working tree on cores 0,1 and, when REV is given, that
# revision at the same time on cores 2,3, so both see the same load from the
# rest of the machine. Prints CPU seconds (user + system, steadier than wall
# time on a shared machine), wall seconds and the REV/tree ratios (above 1
# means the tree builds faster).
#   bash bench/build_time_bench.sh [REV]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
rev=${1:-}
bench_workdir

# measure NAME SOURCE CORES: builds SOURCE in $work/NAME-build; writes
# "cpu wall" to $work/NAME.time.
measure() {
  local name=$1 src=$2 cores=$3
  CCACHE_DISABLE=1 cmake -S "$src" -B "$work/$name-build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVEX_SANITIZE=ON \
    -DOLVEX_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
  CCACHE_DISABLE=1 /usr/bin/time -f '%U %S %e' -o "$work/$name.raw" \
    taskset -c "$cores" cmake --build "$work/$name-build" -j 2 >"$work/$name.log" 2>&1 ||
    { echo "build of $name failed, see below" >&2; tail -20 "$work/$name.log" >&2; return 1; }
  awk '{ printf "%.0f %.0f\n", $1 + $2, $3 }' "$work/$name.raw" >"$work/$name.time"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
measure tree "$top" 0,1 &
tree_pid=$!
if [ -n "$rev" ]; then
  mkdir "$work/rev-src"
  git -C "$top" archive "$rev" | tar -x -C "$work/rev-src"
  measure rev "$work/rev-src" 2,3 &
  rev_pid=$!
  wait "$rev_pid"
fi
wait "$tree_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

read -r tree_cpu tree_wall <"$work/tree.time"
echo "tree: ${tree_cpu} s CPU, ${tree_wall} s wall"
if [ -n "$rev" ]; then
  read -r rev_cpu rev_wall <"$work/rev.time"
  echo "$rev: ${rev_cpu} s CPU, ${rev_wall} s wall"
  awk -v r="$rev" -v a="$rev_cpu" -v b="$tree_cpu" -v c="$rev_wall" -v d="$tree_wall" \
    'BEGIN { printf "ratio %s/tree: CPU %.2f, wall %.2f\n", r, a / b, c / d }'
fi

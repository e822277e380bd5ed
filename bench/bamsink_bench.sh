#!/usr/bin/env bash
# Times the read copy `olvex -t N -r REF -i IN --algo Bamsink OUT` (output
# with its .bai) against its peer `samtools view -@N -b -o OUT IN` followed by
# `samtools index -@N OUT`, for N = 1, 2 and 8, on a coordinate-sorted BAM of
# at least 2 M reads. Per tool and N: wall time, CPU time (user + sys) and
# peak resident memory (/usr/bin/time; for samtools the two steps' times are
# added and the larger peak taken), best wall time of REPEAT runs (default
# 3), and the samtools/olvex ratios (above 1 means olvex is faster / leaner).
#   bash bench/bamsink_bench.sh [IN.bam [REF.fa]]
# BAMSINK_OLVEX names another olvex executable to time instead of the one
# built here. The default input is /work/benchdata/bamsink/big.bam with its ref.fa (made
# by gen.sh there: dwgsim pairs aligned with bwa mem; not in the repository).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
in=${1:-/work/benchdata/bamsink/big.bam}
ref=${2:-$(dirname "$in")/ref.fa}
repeat=${REPEAT:-3}
threads=${THREADS:-"1 2 8"}

for f in "$in" "$in.bai" "$ref" "$ref.fai"; do
  [ -r "$f" ] || { echo "bamsink_bench: missing $f" >&2; exit 1; }
done
if [ -n "${BAMSINK_OLVEX:-}" ]; then
  olvex=$BAMSINK_OLVEX  # an olvex built elsewhere (an earlier revision, say)
else
  bench_build olvex
  olvex=$build/olvex
fi

bench_workdir

reads=$(samtools idxstats "$in" | awk '{ n += $3 + $4 } END { print n }')
echo "input: $in ($reads reads, $(stat -c %s "$in") bytes)"

# Runs a command under /usr/bin/time; writes "wall cpu peak_kb" to FILE. A
# failed run stops the benchmark.
timed() {
  local file=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    bench_fail "failed: $*"
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time" > "$file"
}

# The best (lowest wall) of `repeat` runs of a measuring function, which
# writes its "wall cpu peak_kb" to $work/measure; sets bw, bc and bm.
best() {
  local fn=$1 n=$2 w c m
  bw="" bc="" bm=""
  for _ in $(seq "$repeat"); do
    "$fn" "$n"
    read -r w c m < "$work/measure"
    if [ -z "$bw" ] || awk -v a="$w" -v b="$bw" 'BEGIN { exit !(a < b) }'; then bw=$w bc=$c bm=$m; fi
  done
}

run_olvex() {
  rm -f "$work/o.bam" "$work/o.bam.bai"
  timed "$work/measure" "$olvex" -t "$1" -r "$ref" -i "$in" --algo Bamsink "$work/o.bam"
}

run_samtools() {
  rm -f "$work/s.bam" "$work/s.bam.bai"
  timed "$work/view" samtools view -@ "$1" -b -o "$work/s.bam" "$in"
  timed "$work/index" samtools index -@ "$1" "$work/s.bam"
  cat "$work/view" "$work/index" | paste -s -d' ' |
    awk '{ printf "%.2f %.2f %d\n", $1 + $4, $2 + $5, ($3 > $6 ? $3 : $6) }' > "$work/measure"
}

# Checksum of a copy's records without the PG aux tag (olvex drops it; none
# here unless the input has one).
records_sum() { samtools view "$1" | sed 's/\tPG:Z:[^\t]*//' | md5sum | cut -d' ' -f1; }

printf "%-3s | %-26s | %-26s | %s\n" "N" "olvex wall/cpu/peak" "samtools view+index" "ratio wall cpu mem"
for n in $threads; do
  best run_olvex "$n"
  ow=$bw oc=$bc om=$bm
  best run_samtools "$n"
  sw=$bw sc=$bc sm=$bm
  # Same records as the peer's copy.
  bench_same "records of the copies" "$(records_sum "$work/o.bam")" "$(records_sum "$work/s.bam")"
  printf "%-3s | %6.2fs %7.2fs %7.0fMB | %6.2fs %7.2fs %7.0fMB | %5.2f %5.2f %5.2f\n" "$n" \
    "$ow" "$oc" "$(awk -v k="$om" 'BEGIN { print k / 1024 }')" \
    "$sw" "$sc" "$(awk -v k="$sm" 'BEGIN { print k / 1024 }')" \
    "$(awk -v a="$sw" -v b="$ow" 'BEGIN { print a / b }')" \
    "$(awk -v a="$sc" -v b="$oc" 'BEGIN { print a / b }')" \
    "$(awk -v a="$sm" -v b="$om" 'BEGIN { print a / b }')"
done

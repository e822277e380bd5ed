#!/usr/bin/env bash
# Times the CRAM copy `olvex -t N -r REF -i IN --algo Bamsink OUT.cram` (output
# with its .crai and .bai) against its peer `samtools view -C -@N -T REF`
# followed by `samtools index`, for N = 1, 2 and 8 and CRAM versions 2.1 and
# 3.0. The default input is the simulated genome of the caller benchmarks
# (bench_sim_genome in DATA, default /work/benchdata/cramencode: dwgsim pairs
# aligned by bwa on a 5 Mb genome of two contigs, about 2 M reads), so
# containers fill to 100,000 reads as they do on a genome of long contigs.
# CRAM_WRITE_INPUT=copies times instead the simulated fixture copied
# COPIES=72 times (bench_sim_copies_cram, about 2 M reads on 216 contigs):
# every contig copy is a container of one slice of about 9,000 reads, so
# every block of it is compressed with each method of its set before the
# smallest is kept. Both copies must decode to the same records before any
# time is printed. Per version and N: wall time, CPU time (user + sys), peak
# resident memory (for samtools the two steps' times are added and the
# larger peak taken), each the best of REPEAT runs (default 3), the output
# sizes, and the ratios samtools/olvex (above 1: olvex is faster, leaner or
# smaller).
#   bash bench/cram_write_bench.sh [DATA]
# CRAM_WRITE_OLVEX names another olvex executable to time instead of the one
# built here. CRAM_WRITE_BAM and CRAM_WRITE_REF (both, the BAM indexed) time
# another input.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-72}
repeat=${REPEAT:-3}
threads=${THREADS:-"1 2 8"}
versions=${VERSIONS:-"2.1 3.0"}
bench_need samtools bwa dwgsim bcftools tabix
if [ -n "${CRAM_WRITE_OLVEX:-}" ]; then
  olvex=$CRAM_WRITE_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi

bench_workdir
if [ -n "${CRAM_WRITE_BAM:-}" ]; then
  in=$CRAM_WRITE_BAM ref=${CRAM_WRITE_REF:?CRAM_WRITE_REF names the reference of CRAM_WRITE_BAM}
elif [ "${CRAM_WRITE_INPUT:-genome}" = copies ]; then
  bench_sim_copies_cram "$copies" "$work"
  in=$work/big.bam ref=$work/ref.fa
  samtools index "$in"
else
  data=${1:-/work/benchdata/cramencode}
  bench_sim_genome "$data" "${SIZE:-5000000}" "${DEPTH:-40}"
  in=$data/sim.bam ref=$data/ref.fa
fi
reads=$(samtools idxstats "$in" | awk '{ n += $3 + $4 } END { print n }')
echo "input: $reads reads, $(stat -c %s "$in") bytes of BAM"

# Runs a command under /usr/bin/time; writes "wall cpu peak_kb" to FILE.
timed() {
  local file=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    tail -n 20 "$work/err" >&2
    bench_fail "failed: $*"
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time" >"$file"
}

# The best (lowest wall) of `repeat` runs of a measuring function, which
# writes "wall cpu peak_kb" to $work/measure; sets bw, bc and bm.
best() {
  local fn=$1 n=$2 v=$3 w c m
  bw="" bc="" bm=""
  for _ in $(seq "$repeat"); do
    "$fn" "$n" "$v"
    read -r w c m <"$work/measure"
    if [ -z "$bw" ] || awk -v a="$w" -v b="$bw" 'BEGIN { exit !(a < b) }'; then bw=$w bc=$c bm=$m; fi
  done
}

run_olvex() {
  rm -f "$work/o.cram" "$work/o.cram.crai" "$work/o.cram.bai"
  timed "$work/measure" "$olvex" -t "$1" -r "$ref" -i "$in" --algo Bamsink \
    --cram_write_options "version=$2" "$work/o.cram"
}

run_samtools() {
  rm -f "$work/s.cram" "$work/s.cram.crai"
  timed "$work/view" samtools view --no-PG -@ "$1" -C -T "$ref" --output-fmt-option "version=$2" \
    -o "$work/s.cram" "$in"
  timed "$work/index" samtools index -@ "$1" "$work/s.cram"
  cat "$work/view" "$work/index" | paste -s -d' ' |
    awk '{ printf "%.2f %.2f %d\n", $1 + $4, $2 + $5, ($3 > $6 ? $3 : $6) }' >"$work/measure"
}

# Checksum of a copy's records as samtools decodes them, without the PG aux
# tag.
records_sum() { samtools view -T "$ref" "$1" | sed 's/\tPG:Z:[^\t]*//' | md5sum | cut -d' ' -f1; }

printf "%-3s %-3s | %-26s | %-26s | %-17s | %s\n" "v" "N" "olvex wall/cpu/peak" "samtools view+index" \
  "size olvex/peer" "ratio wall cpu mem size"
for v in $versions; do
  for n in $threads; do
    best run_olvex "$n" "$v"
    ow=$bw oc=$bc om=$bm
    best run_samtools "$n" "$v"
    sw=$bw sc=$bc sm=$bm
    samtools quickcheck "$work/o.cram" || bench_fail "olvex's CRAM fails samtools quickcheck"
    bench_same "records of the copies" "$(records_sum "$work/o.cram")" "$(records_sum "$work/s.cram")"
    os=$(stat -c %s "$work/o.cram") ss=$(stat -c %s "$work/s.cram")
    printf "%-3s %-3s | %6.2fs %7.2fs %7.0fMB | %6.2fs %7.2fs %7.0fMB | %7.1f/%7.1fMB | %5.2f %5.2f %5.2f %5.2f\n" \
      "$v" "$n" "$ow" "$oc" "$(awk -v k="$om" 'BEGIN { print k / 1024 }')" \
      "$sw" "$sc" "$(awk -v k="$sm" 'BEGIN { print k / 1024 }')" \
      "$(awk -v k="$os" 'BEGIN { print k / 1048576 }')" "$(awk -v k="$ss" 'BEGIN { print k / 1048576 }')" \
      "$(awk -v a="$sw" -v b="$ow" 'BEGIN { print a / b }')" \
      "$(awk -v a="$sc" -v b="$oc" 'BEGIN { print a / b }')" \
      "$(awk -v a="$sm" -v b="$om" 'BEGIN { print a / b }')" \
      "$(awk -v a="$ss" -v b="$os" 'BEGIN { print a / b }')"
  done
done

#!/usr/bin/env bash
# Times the read-metrics algos `olvex -t N -r REF -i IN --algo X OUT` for
# N = 1, 2 and 8 against their picard-tools programs (single-threaded Java:
# Stepphred, Phredhist, Mapsummary, Stepnucs and Phredcount)
# and `samtools stats -@N`: wall time, CPU time (user + sys) and peak
# resident memory (/usr/bin/time), the best wall time of REPEAT runs
# (default 1), and the olvex/picard wall ratio (the goal at -t 8: 0.1 or
# less). Before any time is printed each table is checked against picard's
# (Mapsummary's mismatch rates and median, mean read length, bad cycles and
# chimeras excepted, where our rules differ from picard's). Last, the
# accumulators of Mapsummary, Stepnucs and Phredcount alone, in process:
# reads per second and allocations per warm read.
#   bash bench/metrics_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/metrics, not in the repository) gets,
# once, a reference of GENOME_MB (30) Mb in ten contigs and dwgsim 2x150
# pairs at COVERAGE (30)x in two read groups, aligned with bwa mem,
# duplicates marked by samtools markdup.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/metrics}
mb=${GENOME_MB:-30}
coverage=${COVERAGE:-30}
repeat=${REPEAT:-1}
threads=${THREADS:-"1 2 8"}

for tool in samtools bwa dwgsim picard-tools python3 R; do
  command -v "$tool" >/dev/null || bench_fail "missing $tool"
done
[ -x /usr/bin/time ] || bench_fail "missing /usr/bin/time"

make_data() {
  [ -r "$data/in.bam.bai" ] && return
  mkdir -p "$data"
  python3 - "$data/ref.fa" "$mb" <<'PY'
import random, sys
rng = random.Random(7)
total = int(float(sys.argv[2]) * 1e6)
with open(sys.argv[1], 'w') as out:
    for c in range(10):
        out.write('>c%d\n' % (c + 1))
        n = total // 10
        for i in range(0, n, 60):
            out.write(''.join(rng.choice('ACGT') for _ in range(min(60, n - i))) + '\n')
PY
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  local pairs parts=() rg
  pairs=$(awk -v m="$mb" -v c="$coverage" 'BEGIN { printf "%d", m * 1e6 * c / 300 / 2 }')
  for rg in 1 2; do
    dwgsim -z "$rg" -N "$pairs" -1 150 -2 150 -d 400 -s 50 -e 0.005-0.02 -E 0.01-0.03 -y 0.01 -o 1 \
      -P "rg$rg" "$data/ref.fa" "$data/rg$rg" >/dev/null 2>&1
    bwa mem -t 4 -R "@RG\tID:rg$rg\tSM:S\tLB:lib$rg\tPL:ILLUMINA" "$data/ref.fa" \
      "$data/rg$rg.bwa.read1.fastq.gz" "$data/rg$rg.bwa.read2.fastq.gz" 2>/dev/null |
      samtools fixmate -m - - | samtools sort -@ 4 -o "$data/rg$rg.bam" -
    parts+=("$data/rg$rg.bam")
  done
  samtools merge -f -c -p -@ 4 "$data/merged.bam" "${parts[@]}"
  samtools markdup -@ 4 "$data/merged.bam" "$data/in.bam" 2>/dev/null
  samtools index "$data/in.bam"
  rm -f "$data"/merged.bam "$data"/rg*.bam "$data"/rg*.fastq.gz "$data"/*.txt
}

make_data
ref=$data/ref.fa
in=$data/in.bam
bench_build olvex
olvex=$build/olvex
bench_workdir

# Runs a command under /usr/bin/time; prints "wall cpu peak_mb". A failed run
# stops the benchmark.
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    tail -n 20 "$work/err" >&2
    bench_fail "failed: $*"
  }
  awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$work/time"
}

# The lowest-wall of `repeat` runs.
best() {
  local line bestLine=""
  for _ in $(seq "$repeat"); do
    line=$(timed "$@")
    if [ -z "$bestLine" ] || awk -v a="${line%% *}" -v b="${bestLine%% *}" 'BEGIN { exit !(a < b) }'; then
      bestLine=$line
    fi
  done
  echo "$bestLine"
}

# The data lines of a picard histogram / of our table, as "key value".
picard_rows() { awk -v h="$2" '$0 == h { on = 1; next } on && NF == 0 { exit } on { print $1, $2 }' "$1"; }
our_rows() { awk -v h="$2" 'NR > 1 && $0 == h { on = 1; next } on && NF == 0 { exit } on { print $1, $2 }' "$1"; }

# algo, picard program, picard header, our header, tolerance of the values
checks=("Phredhist QualityScoreDistribution QUALITY\tCOUNT_OF_Q QUALITY\tCOUNT_OF_Q\t 0"
  "Stepphred MeanQualityByCycle CYCLE\tMEAN_QUALITY CYCLE\tMEAN_QUALITY\t 0.00001")

reads=$(samtools idxstats "$in" | awk '{ n += $3 + $4 } END { print n }')
echo "input: $in ($reads reads, $(stat -c %s "$in") bytes)"
printf "%-9s %-3s | %-22s | %-22s | %-22s | %s\n" algo N "olvex wall cpu MB" "picard wall cpu MB" \
  "samtools stats" "olvex/picard wall"
for check in "${checks[@]}"; do
  IFS=' ' read -r algo program picardHeader ourHeader tolerance <<<"$check"
  picardHeader=$(printf '%b' "$picardHeader")
  ourHeader=$(printf '%b' "$ourHeader")
  picard=$(best picard-tools "$program" "I=$in" "O=$work/picard.txt" "CHART_OUTPUT=$work/picard.pdf" \
    PF_READS_ONLY=true VALIDATION_STRINGENCY=SILENT)
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo "$algo" "$work/ours.txt")
    paste -d' ' <(picard_rows "$work/picard.txt" "$picardHeader") <(our_rows "$work/ours.txt" "$ourHeader") |
      awk -v t="$tolerance" '$1 != $3 || ($2 - $4 > t || $4 - $2 > t) { bad = 1 } END { exit bad || NR == 0 }' ||
      bench_fail "$algo differs from picard $program"
    [ "$(picard_rows "$work/picard.txt" "$picardHeader" | wc -l)" = "$(our_rows "$work/ours.txt" "$ourHeader" | wc -l)" ] ||
      bench_fail "$algo has another number of rows than picard $program"
    stats=$(best samtools stats -@ "$n" "$in")
    printf "%-9s %-3s | %-22s | %-22s | %-22s | %.3f\n" "$algo" "$n" "$ours" "$picard" "$stats" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
  done
done

# The tables compared column by column, by name: ours (the table under the
# header beginning with KEY after our command-line line) against picard's,
# rows in order; numbers within TOLERANCE, columns in SKIP not compared.
compare_tables() {
  python3 - "$@" <<'PY'
import sys
ours_path, picard_path, key, tolerance, skip = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), set(sys.argv[5].split(','))
def rows(path):
    names, out = None, []
    for line in open(path):
        line = line.rstrip('\n')
        if names is None:
            if line.startswith(key + '\t'):
                names = [n for n in line.split('\t') if n]
            continue
        if not line:
            break
        out.append(dict(zip(names, line.split('\t'))))
    return out
ours, picard = rows(ours_path), rows(picard_path)
if not ours or len(ours) != len(picard):
    sys.exit('%d rows against picard\'s %d' % (len(ours), len(picard)))
for o, p in zip(ours, picard):
    for name, value in o.items():
        if name in skip or name not in p:
            continue
        try:
            same = abs(float(value) - float(p[name])) <= tolerance
        except ValueError:
            same = value == p[name]
        if not same:
            sys.exit('%s: %s against picard\'s %s' % (name, value, p[name]))
PY
}

# algo, picard program and options, the table's first column,
# tolerance, columns not compared
tables=("Mapsummary|CollectAlignmentSummaryMetrics R=$ref MAX_INSERT_SIZE=100000|CATEGORY|0.00001|PF_MISMATCH_RATE,PF_HQ_ERROR_RATE,PF_HQ_MEDIAN_MISMATCHES,MEAN_READ_LENGTH,BAD_CYCLES,PCT_CHIMERAS"
  "Stepnucs|CollectBaseDistributionByCycle CHART_OUTPUT=$work/picard.pdf|READ_END|0.0001|-"
  "Phredcount|CollectQualityYieldMetrics USE_ORIGINAL_QUALITIES=false|TOTAL_READS|0|-")
for entry in "${tables[@]}"; do
  IFS='|' read -r algo program key tolerance skip <<<"$entry"
  read -r -a programWords <<<"$program"
  picard=$(best picard-tools "${programWords[@]}" "I=$in" "O=$work/picard.txt" VALIDATION_STRINGENCY=SILENT)
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo "$algo" "$work/ours.txt")
    compare_tables "$work/ours.txt" "$work/picard.txt" "$key" "$tolerance" "$skip" ||
      bench_fail "$algo differs from picard $program"
    stats=$(best samtools stats -@ "$n" "$in")
    printf "%-10s %-3s | %-22s | %-22s | %-22s | %.3f\n" "$algo" "$n" "$ours" "$picard" "$stats" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
  done
done

# The accumulators alone, in process: reads per second and allocations per
# read once warm (the driver fails when a warm accumulator allocates).
bench_build metrics_read_bench
echo "accumulators on $in:"
"$build/bench/metrics_read_bench" "$in" "$ref" 3 || bench_fail "a warm accumulator allocated"

# Skewgauge and Spanhist against picard-tools CollectGcBiasMetrics and
# CollectInsertSizeMetrics: the summary and the detail rows with windows
# (picard also prints GC percents without any), and the insert-size
# statistics, checked before the times are printed.
gc_block() {
  local picard ours n
  picard=$(best picard-tools CollectGcBiasMetrics "I=$in" "R=$ref" "O=$work/picard.txt" "S=$work/picard_s.txt" \
    "CHART_OUTPUT=$work/picard.pdf" SCAN_WINDOW_SIZE=100 VALIDATION_STRINGENCY=SILENT)
  awk -F'\t' 'NR == 1 || /^#/ || NF == 0 { print; next } $3 == "GC" { print; next } $4 > 0 { print }' \
    "$work/picard.txt" >"$work/picard_windows.txt"
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Skewgauge --summary "$work/ours_s.txt" "$work/ours.txt")
    # GC_DROPOUT: ours also takes the shortfall of the GC-50 bin.
    compare_tables "$work/ours_s.txt" "$work/picard_s.txt" ACCUMULATION_LEVEL 0.01 GC_DROPOUT ||
      bench_fail "Skewgauge's summary differs from picard CollectGcBiasMetrics"
    compare_tables "$work/ours.txt" "$work/picard_windows.txt" ACCUMULATION_LEVEL 0.01 - ||
      bench_fail "Skewgauge differs from picard CollectGcBiasMetrics"
    printf "%-10s %-3s | %-22s | %-22s | %-22s | %.3f\n" Skewgauge "$n" "$ours" "$picard" "-" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
  done
  picard=$(best picard-tools CollectInsertSizeMetrics "I=$in" "O=$work/picard.txt" "H=$work/picard.pdf" \
    MINIMUM_PCT=0.05 DEVIATIONS=10 VALIDATION_STRINGENCY=SILENT)
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Spanhist "$work/ours.txt")
    compare_tables "$work/ours.txt" "$work/picard.txt" MEDIAN_INSERT_SIZE 0.01 - ||
      bench_fail "Spanhist differs from picard CollectInsertSizeMetrics"
    printf "%-10s %-3s | %-22s | %-22s | %-22s | %.3f\n" Spanhist "$n" "$ours" "$picard" "-" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
  done
}
gc_block

#!/usr/bin/env bash
# Times every metrics algo `olvex -t N -r REF -i IN --algo X OUT` for
# N = 1 and 8 against its picard-tools program (single-threaded Java:
# Stepphred, Phredhist, Mapsummary, Stepnucs and Phredcount)
# and `samtools stats -@N` (Damagegauge against CollectSequencingArtifactMetrics
# at the end), and Depthgauge against `samtools depth -a` and
# mosdepth: wall time, CPU time (user + sys) and peak
# resident memory (/usr/bin/time), the best wall time of REPEAT runs
# (default 1), and the olvex/picard wall ratio (the goal at -t 8: 0.1 or
# less). Before any time is printed each table is checked against picard's
# (Mapsummary's mismatch rates and median, mean read length, bad cycles and
# chimeras excepted, where our rules differ from picard's). Then the
# accumulators of Mapsummary, Stepnucs and Phredcount alone, in process:
# reads per second and allocations per warm read. Then the read metrics
# that share one pass, as one run against picard-tools
# CollectMultipleMetrics, and Callgauge (bench/callgauge_bench.sh, its own
# call set). Last, one table of every olvex/peer wall ratio.
#   bash bench/metrics_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/metrics, not in the repository) gets,
# once, the genome of bench_metrics_genome: GENOME_MB (30) Mb at COVERAGE
# (30)x.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/metrics}
mb=${GENOME_MB:-30}
coverage=${COVERAGE:-30}
repeat=${REPEAT:-1}
threads=${THREADS:-"1 8"}

bench_need samtools bwa dwgsim picard-tools python3 R mosdepth

bench_metrics_genome "$data" "$mb" "$coverage"
ref=$data/ref.fa
in=$data/in.bam
bench_build olvex
olvex=$build/olvex
bench_workdir

# A timed row for the closing table: algo, N, olvex's and the peer's
# "wall cpu MB", the peer's name.
ratio() { printf "%s %s %s %s %s\n" "$1" "$2" "${3%% *}" "${4%% *}" "$5" >>"$work/ratios"; }
# A checked output of a single-algo run, for the one-pass run to equal.
keep() { cp "$1" "$work/single.$2"; }

# The lowest-wall of `repeat` runs.
best() {
  local line bestLine=""
  for _ in $(seq "$repeat"); do
    line=$(bench_timed "$@")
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
    ratio "$algo" "$n" "$ours" "$picard" "picard $program"
  done
  keep "$work/ours.txt" "$algo"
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
    ratio "$algo" "$n" "$ours" "$picard" "picard ${programWords[0]}"
  done
  keep "$work/ours.txt" "$algo"
done

# The accumulators alone, in process: reads per second and allocations per
# read once warm (the driver fails when a warm accumulator allocates).
bench_build metrics_read_bench
echo "accumulators on $in:"
"$build/bench/metrics_read_bench" "$in" "$ref" 3 || bench_fail "a warm accumulator allocated"

# Depthgauge (the per-locus file and its tables for one sample) against
# `samtools depth -a` (per-base text) and mosdepth's per-base output, after
# checking our per-locus totals against samtools' (the reference has no N).
samtools depth -a "$in" | cut -f3 >"$work/samtools.depth"
echo "Depthgauge against samtools depth -a and mosdepth (per-base); olvex per-locus MB/s:"
printf "%-3s | %-22s | %-22s | %-22s | %-8s | %s\n" N "olvex wall cpu MB" "samtools depth" "mosdepth" "MB/s" \
  "olvex/samtools olvex/mosdepth wall"
for n in $threads; do
  ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Depthgauge "$work/depth")
  tail -n +2 "$work/depth" | cut -f2 | cmp -s - "$work/samtools.depth" ||
    bench_fail "Depthgauge totals differ from samtools depth -a"
  st=$(best samtools depth -@ "$n" -a -o "$work/st.txt" "$in")
  md=$(best mosdepth -t "$n" --thresholds 15 --by 1000000 "$work/md" "$in")
  printf "%-3s | %-22s | %-22s | %-22s | %-8.1f | %.3f %.3f\n" "$n" "$ours" "$st" "$md" \
    "$(awk -v s="$(stat -c %s "$work/depth")" -v w="${ours%% *}" 'BEGIN { print s / 1e6 / w }')" \
    "$(awk -v a="${ours%% *}" -v b="${st%% *}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${ours%% *}" -v b="${md%% *}" 'BEGIN { print a / b }')"
  ratio Depthgauge "$n" "$ours" "$md" "mosdepth per-base"
done

# Genomegauge against picard-tools CollectWgsMetrics (both algorithms, the
# same settings), mosdepth and samtools depth -a. Before any time is printed
# our table is checked against picard's: territory, coverage statistics,
# exclusion shares and depth fractions equal within our five significant
# digits and picard's six decimals (the input has no vendor-failed reads,
# which picard counts among the duplicates and we never see), het SNP
# sensitivity within 0.01 and its Q within 1 (picard samples other draws).
wgs_check() {
  python3 - "$1" "$2" <<'PY'
import sys
def row(path):
    lines = open(path).read().split('\n')
    for i, line in enumerate(lines):
        if line.startswith('GENOME_TERRITORY\t'):
            return dict(zip([n for n in line.split('\t') if n], lines[i + 1].split('\t')))
    sys.exit('no metrics line in ' + path)
ours, picard = row(sys.argv[1]), row(sys.argv[2])
exact = ['GENOME_TERRITORY', 'MEAN_COVERAGE', 'SD_COVERAGE', 'MEDIAN_COVERAGE', 'MAD_COVERAGE'] + \
    ['PCT_EXC_' + e for e in ('MAPQ', 'DUPE', 'UNPAIRED', 'BASEQ', 'OVERLAP', 'CAPPED', 'TOTAL')] + \
    ['PCT_%dX' % d for d in (1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100)]
for name in exact:
    # Ours has five significant digits, picard's fractions six decimals.
    a, b = float(ours[name]), float(picard[name])
    if abs(a - b) > 5e-7 + abs(b) * 1e-4:
        sys.exit('%s: %s against picard\'s %s' % (name, ours[name], picard[name]))
for name, tolerance in [('HET_SNP_SENSITIVITY', 0.01), ('HET_SNP_Q', 1)]:
    if abs(float(ours[name]) - float(picard[name])) > tolerance:
        sys.exit('%s: %s against picard\'s %s' % (name, ours[name], picard[name]))
PY
}
wgsSettings=(MINIMUM_MAPPING_QUALITY=20 MINIMUM_BASE_QUALITY=20 COVERAGE_CAP=250 COUNT_UNPAIRED=false
  INCLUDE_BQ_HISTOGRAM=true SAMPLE_SIZE=10000 VALIDATION_STRINGENCY=SILENT)
printf "%-12s %-3s | %-22s | %-22s | %-22s | %-22s | %-22s | %s\n" algo N "olvex wall cpu MB" "picard wall cpu MB" \
  "picard fast" "mosdepth" "samtools depth -a" "olvex/picard olvex/picard-fast olvex/mosdepth"
picard=$(best picard-tools CollectWgsMetrics "I=$in" "R=$ref" "O=$work/picard.txt" "${wgsSettings[@]}")
fast=$(best picard-tools CollectWgsMetrics "I=$in" "R=$ref" "O=$work/fast.txt" USE_FAST_ALGORITHM=true \
  "${wgsSettings[@]}")
for n in $threads; do
  ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Genomegauge --base_qual_histogram true "$work/ours.txt")
  wgs_check "$work/ours.txt" "$work/picard.txt" || bench_fail "Genomegauge differs from picard CollectWgsMetrics"
  mosdepth=$(best mosdepth -t "$n" -n -Q 20 "$work/mosdepth" "$in")
  depth=$(best samtools depth -@ "$n" -a "$in")
  printf "%-12s %-3s | %-22s | %-22s | %-22s | %-22s | %-22s | %.3f %.3f %.3f\n" Genomegauge "$n" "$ours" "$picard" \
    "$fast" "$mosdepth" "$depth" "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${ours%% *}" -v b="${fast%% *}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${ours%% *}" -v b="${mosdepth%% *}" 'BEGIN { print a / b }')"
  ratio Genomegauge "$n" "$ours" "$picard" "picard CollectWgsMetrics"
  ratio Genomegauge "$n" "$ours" "$fast" "picard CollectWgsMetrics-fast"
  ratio Genomegauge "$n" "$ours" "$mosdepth" "mosdepth -n -Q 20"
done

# Baitgauge against picard-tools CollectHsMetrics on a capture-like BAM over
# the same reference: CAPTURE_TARGETS (3000, at most one per 2 kb) targets of 80 to 400 bases with
# 120-base baits tiled over each, dwgsim 2x100 pairs from the targets and 300
# bases of flank on each side at CAPTURE_COVERAGE (60)x of those regions,
# plus a background of 0.5x over the whole reference; bwa mem, samtools
# markdup. Every column of the summary is checked first (library size and
# penalties within 1 %, fractions within 1e-4, counts exact; PCT_EXC_BASEQ and
# PCT_EXC_OFF_TARGET apart: bases of quality 3 to 19 count off target here,
# for quality only in picard; ON_TARGET_BASES within 1e-5 of picard's: of two
# mates that start at one position we clip the first, picard the second, so
# the bases of such pairs that count differ by their qualities), then timed.
capture_targets=${CAPTURE_TARGETS:-3000}
capture_coverage=${CAPTURE_COVERAGE:-60}
# Made once, as a staged step of the data folder's (bench_data_keep,
# output_staged): the files go to the step's staging folder (its first
# argument), those that making passes through to a scratch folder there,
# removed whole.
make_capture() {
  [ -r "$data/capture.bam.bai" ] && return
  bench_data_keep "$data"
  output_staged "$data" capture_files
}
capture_files() {
  local made=$1 scratch
  scratch=$(bench_scratch "$made")
  python3 - "$data" "$capture_targets" "$scratch" "$made" <<'PY'
import random, sys
data, n, scratch, made = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(17)
contigs = [l.split('\t')[:2] for l in open(data + '/ref.fa.fai')]
targets = []
for name, length in contigs:
    length = int(length)
    room = range(1, length // 2000 - 1)
    slots = sorted(rng.sample(room, min(n // len(contigs), len(room))))
    for s in slots:
        start = s * 2000 + rng.randint(0, 1000)
        targets.append((name, start, start + rng.randint(80, 400)))
with open(made + '/capture_targets.bed', 'w') as t, open(made + '/capture_baits.bed', 'w') as b, \
        open(scratch + '/capture_regions.txt', 'w') as r:
    for name, start, end in targets:
        t.write('%s\t%d\t%d\n' % (name, start, end))
        p = start - 40
        while p < end + 40:
            b.write('%s\t%d\t%d\n' % (name, p, p + 120))
            p += 100
        r.write('%s:%d-%d\n' % (name, start - 300 + 1, end + 300))
PY
  samtools faidx -r "$scratch/capture_regions.txt" "$data/ref.fa" >"$scratch/capture_regions.fa"
  local bases pairs background
  bases=$(awk '{ split($1, a, "[:-]"); n += a[3] - a[2] + 1 } END { print n }' "$scratch/capture_regions.txt")
  pairs=$(awk -v b="$bases" -v c="$capture_coverage" 'BEGIN { printf "%d", b * c / 200 }')
  background=$(awk -v m="$mb" 'BEGIN { printf "%d", m * 1e6 * 0.5 / 200 }')
  dwgsim -z 21 -N "$pairs" -1 100 -2 100 -d 190 -s 40 -e 0.001-0.01 -E 0.002-0.02 -y 0 -o 1 -P cap \
    "$scratch/capture_regions.fa" "$scratch/cap" >/dev/null 2>&1
  dwgsim -z 22 -N "$background" -1 100 -2 100 -d 300 -s 40 -e 0.001-0.01 -E 0.002-0.02 -y 0.01 -o 1 -P bg \
    "$data/ref.fa" "$scratch/bg" >/dev/null 2>&1
  cat "$scratch/cap.bwa.read1.fastq.gz" "$scratch/bg.bwa.read1.fastq.gz" >"$scratch/capture.1.fq.gz"
  cat "$scratch/cap.bwa.read2.fastq.gz" "$scratch/bg.bwa.read2.fastq.gz" >"$scratch/capture.2.fq.gz"
  bwa mem -t 4 -R '@RG\tID:cap\tSM:S\tLB:capLib\tPL:ILLUMINA' "$data/ref.fa" "$scratch/capture.1.fq.gz" \
    "$scratch/capture.2.fq.gz" 2>/dev/null | samtools fixmate -m - - |
    samtools sort -@ 4 -T "$scratch/sort" -o "$scratch/capture.sorted.bam" -
  samtools markdup -@ 4 -T "$scratch/markdup" "$scratch/capture.sorted.bam" "$made/capture.bam" 2>/dev/null
  samtools index "$made/capture.bam"
  for list in targets baits; do
    picard-tools BedToIntervalList I="$made/capture_$list.bed" O="$made/capture_$list.interval_list" \
      SD="$made/capture.bam" QUIET=true VERBOSITY=ERROR >/dev/null 2>&1
  done
  rm -rf -- "$scratch"
}

make_capture
cin=$data/capture.bam
ctargets=$data/capture_targets.interval_list
cbaits=$data/capture_baits.interval_list
echo "capture input: $cin ($(samtools idxstats "$cin" | awk '{ n += $3 + $4 } END { print n }') reads)"
picard=$(best picard-tools CollectHsMetrics "I=$cin" "O=$work/picard.txt" "R=$ref" "TARGET_INTERVALS=$ctargets" \
  "BAIT_INTERVALS=$cbaits" MINIMUM_MAPPING_QUALITY=20 MINIMUM_BASE_QUALITY=20 CLIP_OVERLAPPING_READS=true \
  COVERAGE_CAP=200 NEAR_DISTANCE=250 VALIDATION_STRINGENCY=SILENT)
for n in $threads; do
  ours=$(best "$olvex" -t "$n" -r "$ref" -i "$cin" --algo Baitgauge --targets_list "$ctargets" \
    --baits_list "$cbaits" "$work/ours.txt")
  compare_tables "$work/ours.txt" "$work/picard.txt" BAIT_SET 0.0001 \
    "HS_LIBRARY_SIZE,HS_PENALTY_10X,HS_PENALTY_20X,HS_PENALTY_30X,HS_PENALTY_40X,HS_PENALTY_50X,HS_PENALTY_100X,PCT_EXC_BASEQ,PCT_EXC_OFF_TARGET,ON_TARGET_BASES" ||
    bench_fail "Baitgauge differs from picard CollectHsMetrics"
  python3 - "$work/ours.txt" "$work/picard.txt" <<'PY' || bench_fail "Baitgauge's library size, penalties or on-target bases differ from picard's"
import sys
def row(path):
    names = None
    for line in open(path):
        f = line.rstrip('\n').split('\t')
        if names is None:
            if f[0] == 'BAIT_SET':
                names = f
            continue
        return dict(zip(names, f))
ours, picard = row(sys.argv[1]), row(sys.argv[2])
for name, tolerance in [('HS_LIBRARY_SIZE', 0.01), ('HS_PENALTY_10X', 0.01), ('HS_PENALTY_20X', 0.01),
                        ('HS_PENALTY_30X', 0.01), ('HS_PENALTY_40X', 0.01), ('HS_PENALTY_50X', 0.01),
                        ('HS_PENALTY_100X', 0.01), ('ON_TARGET_BASES', 1e-5)]:
    a, b = float(ours[name]), float(picard[name])
    if abs(a - b) > abs(b) * tolerance:
        sys.exit('%s: %s against picard\'s %s' % (name, ours[name], picard[name]))
PY
  printf "%-10s %-3s | %-22s | %-22s | %-22s | %.3f\n" Baitgauge "$n" "$ours" "$picard" "-" \
    "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
  ratio Baitgauge "$n" "$ours" "$picard" "picard CollectHsMetrics"
done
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
    ratio Skewgauge "$n" "$ours" "$picard" "picard CollectGcBiasMetrics"
  done
  keep "$work/ours.txt" Skewgauge
  keep "$work/ours_s.txt" Skewgauge_summary
  picard=$(best picard-tools CollectInsertSizeMetrics "I=$in" "O=$work/picard.txt" "H=$work/picard.pdf" \
    MINIMUM_PCT=0.05 DEVIATIONS=10 VALIDATION_STRINGENCY=SILENT)
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Spanhist "$work/ours.txt")
    compare_tables "$work/ours.txt" "$work/picard.txt" MEDIAN_INSERT_SIZE 0.01 - ||
      bench_fail "Spanhist differs from picard CollectInsertSizeMetrics"
    printf "%-10s %-3s | %-22s | %-22s | %-22s | %.3f\n" Spanhist "$n" "$ours" "$picard" "-" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
    ratio Spanhist "$n" "$ours" "$picard" "picard CollectInsertSizeMetrics"
  done
  keep "$work/ours.txt" Spanhist
}
gc_block

# Damagegauge (context size 1) against picard-tools
# CollectSequencingArtifactMetrics (CONTEXT_SIZE=1, its defaults otherwise).
# Before the times are printed both detail tables are checked against
# picard's, keyed by library, substitution and context: counts and Q scores
# equal, rates within 1e-5.
artifact_check() {
  python3 - "$1" "$2" <<'PY'
import sys
ours, picard = sys.argv[1], sys.argv[2]
def rows(path):
    names, out = None, []
    for line in open(path):
        line = line.rstrip('\n')
        if names is None:
            if line.startswith('SAMPLE_ALIAS\t'):
                names = [n for n in line.split('\t') if n]
            continue
        if not line:
            break
        out.append(dict(zip(names, line.split('\t'))))
    return out
keys = ('SAMPLE_ALIAS', 'LIBRARY', 'REF_BASE', 'ALT_BASE', 'CONTEXT')
for suffix, exact, close in [
        ('.pre_adapter_detail_metrics', ('PRO_REF_BASES', 'PRO_ALT_BASES', 'CON_REF_BASES', 'CON_ALT_BASES',
                                         'QSCORE'), ('ERROR_RATE',)),
        ('.bait_bias_detail_metrics', ('FWD_CXT_REF_BASES', 'FWD_CXT_ALT_BASES', 'REV_CXT_REF_BASES',
                                       'REV_CXT_ALT_BASES', 'QSCORE'),
         ('FWD_ERROR_RATE', 'REV_ERROR_RATE', 'ERROR_RATE'))]:
    o, p = rows(ours + suffix), rows(picard + suffix)
    if not o or len(o) != len(p):
        sys.exit('%s: %d rows against picard\'s %d' % (suffix, len(o), len(p)))
    byKey = {tuple(r[k] for k in keys): r for r in p}
    for r in o:
        q = byKey.get(tuple(r[k] for k in keys))
        if q is None:
            sys.exit('%s: %s not in picard\'s table' % (suffix, [r[k] for k in keys]))
        for c in exact:
            if r[c] != q[c]:
                sys.exit('%s %s %s: %s against picard\'s %s' % (suffix, [r[k] for k in keys], c, r[c], q[c]))
        for c in close:
            if abs(float(r[c]) - float(q[c])) > 1e-5:
                sys.exit('%s %s %s: %s against picard\'s %s' % (suffix, [r[k] for k in keys], c, r[c], q[c]))
PY
}
artifact_block() {
  local picard ours n
  picard=$(best picard-tools CollectSequencingArtifactMetrics "I=$in" "R=$ref" "O=$work/picard" CONTEXT_SIZE=1 \
    VALIDATION_STRINGENCY=SILENT)
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Damagegauge "$work/ours")
    artifact_check "$work/ours" "$work/picard" ||
      bench_fail "Damagegauge differs from picard CollectSequencingArtifactMetrics"
    printf "%-11s %-3s | %-22s | %-22s | %-22s | %.3f\n" Damagegauge "$n" "$ours" "$picard" "-" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
    ratio Damagegauge "$n" "$ours" "$picard" "picard CollectSequencingArtifactMetrics"
  done
  local f
  for f in "$work"/ours.*_metrics; do keep "$f" "Damagegauge${f#"$work"/ours}"; done
}
artifact_block

# The read metrics that share one pass, as one olvex run against one
# picard-tools CollectMultipleMetrics run of the same programs. Before the
# time is printed every table of the one-pass run is checked against the run
# of its algo alone above (itself checked against picard's program): the
# same bytes after the command-line line.
multi_block() {
  local picard ours n f name
  picard=$(best picard-tools CollectMultipleMetrics "I=$in" "O=$work/multi" "R=$ref" PROGRAM=null \
    PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=CollectInsertSizeMetrics PROGRAM=QualityScoreDistribution \
    PROGRAM=MeanQualityByCycle PROGRAM=CollectBaseDistributionByCycle PROGRAM=CollectGcBiasMetrics \
    PROGRAM=CollectSequencingArtifactMetrics PROGRAM=CollectQualityYieldMetrics VALIDATION_STRINGENCY=SILENT)
  echo "one pass: Mapsummary Spanhist Phredhist Stepphred Stepnucs Skewgauge Damagegauge Phredcount"
  for n in $threads; do
    ours=$(best "$olvex" -t "$n" -r "$ref" -i "$in" --algo Mapsummary "$work/one.Mapsummary" \
      --algo Spanhist "$work/one.Spanhist" --algo Phredhist "$work/one.Phredhist" \
      --algo Stepphred "$work/one.Stepphred" --algo Stepnucs "$work/one.Stepnucs" \
      --algo Skewgauge --summary "$work/one.Skewgauge_summary" "$work/one.Skewgauge" \
      --algo Damagegauge "$work/one.Damagegauge" --algo Phredcount "$work/one.Phredcount")
    for f in "$work"/single.*; do
      name=${f#"$work"/single.}
      cmp -s <(tail -n +2 "$f") <(tail -n +2 "$work/one.$name") || bench_fail "the one-pass $name differs from its own run"
    done
    printf "%-10s %-3s | %-22s | %-22s | %.3f\n" one-pass "$n" "$ours" "$picard" \
      "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')"
    ratio one-pass "$n" "$ours" "$picard" "picard CollectMultipleMetrics"
  done
}
multi_block

THREADS=$threads RATIOS=$work/ratios bash "$top/bench/callgauge_bench.sh" "${CALLGAUGE_DATA:-/work/benchdata/callgauge}"
echo
echo "olvex against its peer: wall seconds, best of $repeat"
printf "%-12s %-3s %9s %9s %9s  %s\n" algo N olvex peer ratio peer
awk '{ peer = $5; for (i = 6; i <= NF; i++) peer = peer " " $i
       printf "%-12s %-3s %9.2f %9.2f %9.3f  %s\n", $1, $2, $3, $4, $3 / $4, peer }' "$work/ratios"

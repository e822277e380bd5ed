# Set-up shared by the benchmark scripts; source it right after
# `set -euo pipefail`. Sets `top` (the repository) and `build` (the optimised
# build, OLVEX_BENCH_BUILD or build/release).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OLVEX_BENCH_BUILD:-$top/build/release}
# samtools looks a CRAM's reference up by its digest on a public server when
# no local path names it; every benchmark passes its reference itself.
export REF_PATH=$build/no-ref-path REF_CACHE=$build/no-ref-path
source "$top/scripts/output_folder.sh"

# Builds TARGET in $build, configuring it (with the benchmark drivers) first
# when it is not configured that way yet. OLVEX_BENCH_JOBS sets the build's
# parallelism (default 4), for machines shared with other work.
bench_build() {
  if ! grep -q '^OLVEX_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j"${OLVEX_BENCH_JOBS:-4}" --target "$1" >/dev/null
}

# A random reference of SIZE bases at PATH, two contigs chr1 and chr2, from
# the random generator seeded with SEED.
#   bench_random_ref PATH SIZE SEED
bench_random_ref() {
  python3 - "$1" "$2" "$3" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(int(sys.argv[3]))
with open(path, 'w') as out:
    for k, length in enumerate((size // 2, size - size // 2)):
        out.write('>chr%d\n' % (k + 1))
        seq = ''.join(rng.choice('ACGT') for _ in range(length))
        for i in range(0, length, 60):
            out.write(seq[i:i + 60] + '\n')
PY
}

# The simulated genome the caller benchmarks share, made once in DATA: a
# random reference of SIZE bases (two contigs), dwgsim pairs of 2x100 at
# DEPTH with SNPs and short indels (their truth in sim.mutations.vcf, its
# SNPs split and left-aligned in truth.snps.vcf.gz), bwa mem, samtools sort.
# With DUP_RATE, that share of the pairs is planted again as PCR duplicates
# (scripts/plant_duplicates.awk) before the alignment.
#   bench_sim_genome DATA SIZE DEPTH [DUP_RATE]
bench_sim_genome() {
  [ -r "$1/sim.bam.bai" ] && [ -r "$1/truth.snps.vcf.gz.tbi" ] && return 0
  bench_make_data "$1" bench_make_sim_genome "${@:2}"
}
bench_make_sim_genome() {
  local data=$1 size=$2 depth=$3 dups=${4:-} r scratch
  scratch=$(bench_scratch "$data")
  bench_random_ref "$data/ref.fa" "$size" 23
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  local pairs=$((size * depth / 200))
  dwgsim -z 7 -N "$pairs" -1 100 -2 100 -d 350 -s 35 -e 0.002 -E 0.002 -r 0.001 -R 0.15 -X 0.3 -y 0 \
    "$data/ref.fa" "$scratch/sim" >/dev/null 2>&1
  mv "$scratch/sim.mutations.vcf" "$scratch/sim.mutations.txt" "$data/"
  if [ -n "$dups" ]; then
    for r in 1 2; do
      gzip -dc "$scratch/sim.bwa.read$r.fastq.gz" | awk -v seed=5 -v rate="$dups" -f "$top/scripts/plant_duplicates.awk" |
        gzip -1 >"$scratch/sim.dup.read$r.fastq.gz"
      mv "$scratch/sim.dup.read$r.fastq.gz" "$scratch/sim.bwa.read$r.fastq.gz"
    done
  fi
  bwa mem -t "$(nproc)" -R '@RG\tID:sim\tSM:sim\tPL:ILLUMINA\tLB:lib' "$data/ref.fa" \
    "$scratch/sim.bwa.read1.fastq.gz" "$scratch/sim.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@ 4 -T "$scratch/sort" -o "$data/sim.bam" -
  samtools index "$data/sim.bam"
  bcftools norm --no-version -m -any -f "$data/ref.fa" "$data/sim.mutations.vcf" 2>/dev/null |
    bcftools view --no-version -v snps -Oz -o "$data/truth.snps.vcf.gz"
  tabix -f -p vcf "$data/truth.snps.vcf.gz"
  rm -rf -- "$scratch"
}

# The metrics benchmarks' genome, made once in DATA: a random reference of
# MB megabases in ten contigs (ref.fa) and dwgsim 2x150 pairs at COVERAGE x
# in two read groups (base errors 0.5-2% and 1-3%), aligned with bwa mem,
# duplicates marked by samtools markdup: in.bam.
#   bench_metrics_genome DATA MB COVERAGE
bench_metrics_genome() {
  [ -r "$1/in.bam.bai" ] && return 0
  bench_make_data "$1" bench_make_metrics_genome "${@:2}"
}
bench_make_metrics_genome() {
  local data=$1 mb=$2 coverage=$3 scratch
  scratch=$(bench_scratch "$data")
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
      -P "rg$rg" "$data/ref.fa" "$scratch/rg$rg" >/dev/null 2>&1
    bwa mem -t 4 -R "@RG\tID:rg$rg\tSM:S\tLB:lib$rg\tPL:ILLUMINA" "$data/ref.fa" \
      "$scratch/rg$rg.bwa.read1.fastq.gz" "$scratch/rg$rg.bwa.read2.fastq.gz" 2>/dev/null |
      samtools fixmate -m - - | samtools sort -@ 4 -T "$scratch/sort$rg" -o "$scratch/rg$rg.bam" -
    mv "$scratch/rg$rg.mutations.vcf" "$data/"
    parts+=("$scratch/rg$rg.bam")
  done
  samtools merge -f -c -p -@ 4 "$scratch/merged.bam" "${parts[@]}"
  samtools markdup -@ 4 -T "$scratch/markdup" "$scratch/merged.bam" "$data/in.bam" 2>/dev/null
  samtools index "$data/in.bam"
  rm -rf -- "$scratch"
}

# The simulated tumor/normal pair the somatic benchmarks share, made once in
# DATA: a random reference of SIZE bases (two contigs), dwgsim pairs of
# 2x100 (insert 400) with its own mutations and random reads off, the normal
# at NDEPTH and the tumor at TDEPTH, each aligned by bwa mem with its read
# group (SM N, SM T), sorted and indexed: normal.bam, tumor.bam.
#   bench_sim_tumor_normal DATA SIZE NDEPTH TDEPTH
bench_sim_tumor_normal() {
  [ -r "$1/normal.bam.bai" ] && [ -r "$1/tumor.bam.bai" ] && return 0
  bench_make_data "$1" bench_make_tumor_normal "${@:2}"
}
bench_make_tumor_normal() {
  local data=$1 size=$2 ndepth=$3 tdepth=$4 s scratch
  scratch=$(bench_scratch "$data")
  bench_random_ref "$data/ref.fa" "$size" 29
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  for s in normal:N:"$ndepth":31 tumor:T:"$tdepth":32; do
    IFS=: read -r name sm depth seed <<<"$s"
    dwgsim -z "$seed" -N "$((size * depth / 200))" -1 100 -2 100 -d 400 -s 40 -e 0.004 -E 0.008 -r 0 -y 0 \
      "$data/ref.fa" "$scratch/$name" >/dev/null 2>&1
    bwa mem -t "$(nproc)" -R "@RG\tID:$name\tSM:$sm" "$data/ref.fa" \
      "$scratch/$name.bwa.read1.fastq.gz" "$scratch/$name.bwa.read2.fastq.gz" 2>/dev/null |
      samtools sort -@ 4 -T "$scratch/sort" -o "$data/$name.bam" -
    samtools index "$data/$name.bam"
  done
  rm -rf -- "$scratch"
}

# The structural-variant benchmark pair, made once in DATA by the fixture
# kit (tests/data/sv/make_kit.py): a random three-contig reference of SCALE
# times 320 kb with planted germline and somatic events, tumor (TDEPTH, half
# from the somatic genome) and normal (NDEPTH) pairs from dwgsim with error
# rate ERROR, bwa mem, samtools sort: ref.fa, tumor.bam, normal.bam,
# truth.vcf, breakpoints.tsv.
#   bench_sim_sv DATA SCALE TDEPTH NDEPTH SEED [ERROR]
bench_sim_sv() {
  [ -r "$1/normal.bam.bai" ] && [ -r "$1/tumor.bam.bai" ] && return 0
  bench_make_data "$1" bench_make_sv_kit "${@:2}"
}
bench_make_sv_kit() {
  python3 "$top/tests/data/sv/make_kit.py" "$1" --scale "$2" --tumor-cov "$3" --normal-cov "$4" --seed "$5" \
    --error "${6:-0.002}" --threads "$(nproc)"
}

# Fails unless every TOOL is on the PATH and /usr/bin/time (for the peak
# memory) is there.
#   bench_need TOOL...
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || bench_fail "missing $tool"
  done
  [ -x /usr/bin/time ] || bench_fail "missing /usr/bin/time"
}

# bench_run_dir DIR VAR: DIR becomes the folder of a run's outputs, emptied
# of an earlier run's and held by this run until it exits (sets
# output_folder, see scripts/output_folder.sh), and VAR names a staging
# folder in it, private to this run, that the benchmark writes its outputs
# in: what it holds when the benchmark exits (however it ends, but by
# SIGKILL) is moved into DIR as this run's. DIR lies in a data folder the
# user may name: a link, a file or a folder that holds anything but an
# earlier run's outputs as it made them is refused and kept.
bench_run_dir() {
  take_output_folder "$1" "run folder" "move it away, or name another data folder"
  output_stage_until_exit "$output_folder" "$2" || bench_fail "no staging folder could be made in $output_folder"
}

# bench_data_dir DATA: DATA becomes the folder a data set is made in, as a
# run folder is taken (sets output_folder): a new or empty folder, or one
# that holds nothing but what an earlier making of a set left (removed
# first). A folder that holds anything else, a user's ref.fa among them, is
# refused and kept. What a set is made of goes in through output_step.
bench_data_dir() {
  take_output_folder "$1" "data folder" "move it away, or name another data folder"
}

# bench_make_data DATA MAKER ARG...: a data set made in DATA, taken as
# bench_data_dir takes it, by MAKER run as one staged step
# (output_staged) with the staging folder and ARGs as its arguments: MAKER
# writes the set into its first argument, all of which goes into DATA when
# it ends.
bench_make_data() {
  bench_data_dir "$1"
  output_staged "$output_folder" "$2" "${@:3}"
}

# bench_data_keep DATA: DATA becomes the folder a data set is made in or
# added to (sets output_folder), as bench_data_dir takes it but keeping
# what an earlier run made there (its own still): for a set made piece by
# piece, where a run adds what is missing. A folder that holds anything
# else is refused and kept. What is added goes in through steps that name
# it (output_step --makes; the executable's outputs name themselves) or
# staged steps (output_staged: what a maker writes into its staging folder
# goes into DATA). Called again for the same DATA it only sets
# output_folder, so that each place that is about to write there calls it,
# and a run that only reads a data set made whole never takes (nor refuses)
# its folder. Call it in the benchmark's own shell, not in a subshell.
declare -gA bench_kept=()
bench_data_keep() {
  if [ -n "${bench_kept[$1]+x}" ]; then
    output_folder=${bench_kept[$1]}
    return 0
  fi
  take_output_folder --keep "$1" "data folder" "move it away, or name another data folder"
  bench_kept[$1]=$output_folder
}

# bench_scratch DATA: a new folder in the data folder DATA (printed), for
# the files that making a set passes through; the step that made it removes
# it whole, its name being no one else's.
bench_scratch() {
  mktemp -d "$1/.scratch.XXXXXX"
}

# bench_sim_reads REF DIR SAMPLE SEED LEN DEPTH THREADS [DWGSIM_OPTION...]:
# dwgsim pairs of 2xLEN (insert 400 +- 60) at DEPTH over REF (indexed) with
# seed SEED, bwa mem with read group and sample SAMPLE, samtools sort, each
# tool under the caller's `pin` command when it has one: DIR (in a folder
# the benchmark took) gets reads.bam, dwgsim.log, dwgsim's truth
# (sim.mutations.vcf and .txt) and truth.vcf.gz (split, left-aligned,
# indexed); the reads are drawn in a scratch folder in DIR, removed whole.
bench_sim_reads() {
  local ref=$1 dir=$2 sample=$3 seed=$4 len=$5 depth=$6 threads=$7 size pairs scratch
  local -a run=(${pin[@]+"${pin[@]}"})
  shift 7
  mkdir -p "$dir"
  scratch=$(bench_scratch "$dir")
  size=$(awk '{ s += $2 } END { print s }' "$ref.fai")
  pairs=$((size * depth / (2 * len)))
  "${run[@]}" dwgsim -z "$seed" -N "$pairs" -1 "$len" -2 "$len" -d 400 -s 60 -y 0 -o 1 "$@" "$ref" "$scratch/sim" \
    >"$dir/dwgsim.log" 2>&1
  mv "$scratch/sim.mutations.vcf" "$scratch/sim.mutations.txt" "$dir/"
  "${run[@]}" bwa mem -t "$threads" -R "@RG\tID:$sample\tSM:$sample\tPL:ILLUMINA" "$ref" \
    "$scratch/sim.bwa.read1.fastq.gz" "$scratch/sim.bwa.read2.fastq.gz" 2>/dev/null |
    "${run[@]}" samtools sort -@ 4 -T "$scratch/sort" -o "$dir/reads.bam" -
  samtools index "$dir/reads.bam"
  bcftools norm --no-version -m -any -f "$ref" "$dir/sim.mutations.vcf" 2>/dev/null |
    bcftools sort -Oz -o "$dir/truth.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$dir/truth.vcf.gz"
  rm -rf -- "$scratch"
}

# A private scratch directory in $work, removed when the script exits.
bench_workdir() {
  work=$(mktemp -d)
  chmod 700 "$work"
  on_exit 'rm -rf "$work"'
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

# COPIES copies of the simulated fixture as above, in DIR: big.bam, the
# reference of the copies ref.fa (every contig renamed as the reads are) with
# its .fai, and big.cram (CRAM 3.0 written by samtools).
#   bench_sim_copies_cram COPIES DIR
bench_sim_copies_cram() {
  local dir=$2 k
  bench_sim_copies "$1" "$dir/big.bam"
  for k in $(seq "$1"); do
    awk -v k="$k" '/^>/ { sub(/[ \t].*/, ""); print $0 "_" k; next } { print }' "$top/tests/data/sim/ref.fa"
  done >"$dir/ref.fa"
  samtools faidx "$dir/ref.fa"
  samtools view --no-PG -@ 4 -C -T "$dir/ref.fa" --output-fmt-option version=3.0 -o "$dir/big.cram" "$dir/big.bam"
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

# bench_dwgsim_bam REF DIR SAMPLE SEED DEPTH THREADS OUT [DWGSIM_OPTION...]:
# dwgsim draws 2x100 pairs (insert 350 +- 35, base errors 0.002) at DEPTH
# from every DIR/copy*.fa, the copies side by side (it runs on one thread)
# with seeds SEED * 10 + k; bwa mem aligns them to REF (indexed) as read
# group and sample SAMPLE; OUT gets them sorted and indexed. The reads are
# drawn in a scratch folder of their own beside OUT, removed with it.
bench_dwgsim_bam() {
  local ref=$1 dir=$2 sample=$3 seed=$4 depth=$5 threads=$6 out=$7 k=0 copy size reads
  shift 7
  reads=$(mktemp -d "$(dirname "$out")/.reads.XXXXXX")
  for copy in "$dir"/copy*.fa; do
    k=$((k + 1))
    size=$(grep -v '^>' "$copy" | tr -d '\n' | wc -c)
    taskset -c 2-7 dwgsim -z $((seed * 10 + k)) -N $((size * depth / 200)) -1 100 -2 100 -d 350 -s 35 \
      -e 0.002 -E 0.002 -y 0 "$@" "$copy" "$reads/c$k" >/dev/null 2>&1 &
  done
  wait
  cat "$reads"/c*.bwa.read1.fastq.gz >"$reads/r1.fq.gz"
  cat "$reads"/c*.bwa.read2.fastq.gz >"$reads/r2.fq.gz"
  taskset -c 2-7 bwa mem -t "$threads" -R "@RG\tID:$sample\tSM:$sample\tPL:ILLUMINA" "$ref" \
    "$reads/r1.fq.gz" "$reads/r2.fq.gz" 2>/dev/null |
    taskset -c 2-7 samtools sort -@ 2 -m 1G -T "$reads/sort" -o "$out" -
  taskset -c 2-7 samtools index "$out"
  rm -rf -- "$reads"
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

# bench_best_timed ROUNDS CMD...: bench_timed ROUNDS times; prints the
# "wall cpu peak_mb" line of the run of lowest wall time.
bench_best_timed() {
  local rounds=$1 line best="" i
  shift
  for ((i = 0; i < rounds; i++)); do
    line=$(bench_timed "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

# bench_scaling ROUNDS PEER_LABEL PEER_CMD... --- OLVEX_CMD...: olvex at -t 1
# and -t 8 beside its peer on the same input, each the best of ROUNDS runs
# by wall time (bench_best_timed: /usr/bin/time's elapsed, user + system and
# maximum resident set size). The word THREADS in OLVEX_CMD stands for the
# thread count; in PEER_CMD it runs the peer at 1 and 8 as well, else the
# peer runs once for both rows. Prints a row per run (wall s, cpu s, peak
# MB), then olvex's gain from -t 1 to -t 8 and its ratios to the peer.
bench_scaling() {
  local rounds=$1 label=$2 t w c m
  shift 2
  local peer=() ours=() with=() threaded=0
  while [ "$1" != "---" ]; do
    peer+=("$1")
    [[ $1 == *THREADS* ]] && threaded=1
    shift
  done
  shift
  ours=("$@")
  local -A o p
  for t in 1 8; do
    with=("${ours[@]//THREADS/$t}")
    o[$t]=$(bench_best_timed "$rounds" "${with[@]}")
    if [ "$threaded" = 1 ] || [ "$t" = 1 ]; then
      with=("${peer[@]//THREADS/$t}")
      p[$t]=$(bench_best_timed "$rounds" "${with[@]}")
    else
      p[$t]=${p[1]}
    fi
  done
  printf '%-34s %8s %8s %8s\n' run wall_s cpu_s peak_mb
  for t in 1 8; do
    read -r w c m <<<"${o[$t]}"
    printf '%-34s %8s %8s %8s\n' "olvex -t $t" "$w" "$c" "$m"
  done
  if [ "$threaded" = 1 ]; then
    for t in 1 8; do
      read -r w c m <<<"${p[$t]}"
      printf '%-34s %8s %8s %8s\n' "$label ($t)" "$w" "$c" "$m"
    done
  else
    read -r w c m <<<"${p[1]}"
    printf '%-34s %8s %8s %8s\n' "$label" "$w" "$c" "$m"
  fi
  awk -v o1="${o[1]}" -v o8="${o[8]}" -v p1="${p[1]}" -v p8="${p[8]}" '
    function r(x, y) { return y > 0 ? x / y : 0 }
    BEGIN {
      split(o1, a, " "); split(o8, b, " "); split(p1, c, " "); split(p8, d, " ")
      printf "olvex -t 1 wall / -t 8 wall (gain): %.2f; -t 8 cpu / -t 1 cpu: %.2f\n", r(a[1], b[1]), r(b[2], a[2])
      printf "olvex/peer: wall -t 1 %.2f, -t 8 %.2f; cpu -t 1 %.2f, -t 8 %.2f; peak -t 8 %.2f\n",
        r(a[1], c[1]), r(b[1], d[1]), r(a[2], c[2]), r(b[2], d[2]), r(b[3], d[3]) }'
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

# "precision recall F1 FP FN" of an indexed call set against an indexed
# truth set, both split and left-aligned: a call is true when a truth record
# has its position, REF and ALT.
#   bench_prf CALLS.vcf.gz TRUTH.vcf.gz
bench_prf() {
  local calls total tp
  calls=$(bcftools view --no-version -H "$1" | wc -l)
  total=$(bcftools view --no-version -H "$2" | wc -l)
  tp=$(bcftools isec -c none -n=2 -w1 "$1" "$2" | grep -vc '^#' || true)
  awk -v tp="$tp" -v c="$calls" -v t="$total" 'BEGIN {
    p = c ? tp / c : 0; r = t ? tp / t : 0; f = p + r ? 2 * p * r / (p + r) : 0
    printf "%.4f %.4f %.4f %d %d", p, r, f, c - tp, t - tp }'
}

# "precision recall F1 FP FN" of the KIND (snps or indels) calls of CALLS (a
# VCF) against TRUTH (indexed, split and left-aligned, of that kind): the
# calls are split and left-aligned against REF, those of QUAL >= 20 whose
# FILTER is PASS or "." kept (in KEPT, a .vcf.gz path, when given) and
# matched as by bench_prf.
#   bench_call_prf CALLS KIND REF TRUTH [KEPT]
bench_call_prf() {
  local kept=${5:-}
  [ -n "$kept" ] || kept=$(mktemp -p "$work" calls.XXXXXX).vcf.gz
  bcftools norm --no-version -m -any -f "$3" "$1" 2>/dev/null |
    bcftools view --no-version -v "$2" -f .,PASS -i 'QUAL>=20' -Oz -o "$kept"
  tabix -f -p vcf "$kept"
  bench_prf "$kept" "$4"
}

# The planted somatic benchmark set, made once in DATA: a random reference
# with one contig per VAF bin (bin_K, SIZE bases each), a germline VCF of het
# and hom SNPs and indels applied with bcftools consensus as two normal
# haplotypes, and per bin a copy of haplotype 1 that carries the bin's
# somatic SNVs and indels (at least 1 kb apart; truth in somatic.vcf.gz).
# dwgsim (its own mutations off) simulates the normal from both haplotypes
# at NDEPTH and the tumor at TDEPTH: haplotype 2 half of it, the somatic copy
# the bin's VAF and haplotype 1 the rest; bwa mem with SM-tagged read
# groups, samtools sort. SIM_ERRORS (default "0.002 0.004") gives dwgsim's
# base error rates at the first and the last base of a read.
#   bench_sim_somatic DATA SIZE NDEPTH TDEPTH SEED VAF...
bench_sim_somatic() {
  [ -r "$1/normal.bam.bai" ] && [ -r "$1/tumor.bam.bai" ] && return 0
  bench_make_data "$1" bench_make_somatic "${@:2}"
}
bench_make_somatic() {
  local data=$1 size=$2 ndepth=$3 tdepth=$4 seed=$5 scratch
  shift 5
  scratch=$(bench_scratch "$data")
  python3 - "$data" "$size" "$seed" "$@" <<'PY'
import random, sys
data, size, seed, vafs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
rng = random.Random(seed)
contigs = []
with open(data + '/ref.fa', 'w') as out:
    for k, vaf in enumerate(vafs):
        seq = ''.join(rng.choice('ACGT') for _ in range(size))
        contigs.append(('bin_%d' % k, seq, vaf))
        out.write('>bin_%d\n' % k)
        for i in range(0, size, 60):
            out.write(seq[i:i + 60] + '\n')
head = '##fileformat=VCFv4.2\n' + ''.join('##contig=<ID=%s,length=%d>\n' % (c, size) for c, _, _ in contigs)
head += '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
head += '##INFO=<ID=VAF,Number=1,Type=Float,Description="Planted fraction">\n'
head += '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n'
def variant(seq, pos, indel):
    ref = seq[pos]
    if not indel:
        return ref, rng.choice([b for b in 'ACGT' if b != ref])
    n = rng.randint(1, 6)
    if rng.random() < 0.5:
        return seq[pos:pos + n + 1], ref
    return ref, ref + ''.join(rng.choice('ACGT') for _ in range(n))
germ, som, somcopy = [], [], []
for name, seq, vaf in contigs:
    # Germline every ~700 bases, somatic every 2 kb, never within 100 bases
    # of each other.
    taken = set()
    for pos in range(500, size - 500, 2000):
        r, a = variant(seq, pos, rng.random() < 0.2)
        som.append((name, pos, r, a, vaf))
        taken.update(range(pos - 100, pos + 100))
    for pos in range(300, size - 300, 700):
        pos += rng.randint(0, 200)
        if pos in taken:
            continue
        r, a = variant(seq, pos, rng.random() < 0.2)
        gt = rng.choice(['1|0', '0|1', '1|1'])
        germ.append((name, pos, r, a, gt))
with open(data + '/germline.vcf', 'w') as out:
    out.write(head)
    for c, p, r, a, gt in germ:
        out.write('%s\t%d\trs%d\t%s\t%s\t.\tPASS\t.\tGT\t%s\n' % (c, p + 1, p + 1, r, a, gt))
with open(data + '/somatic.vcf', 'w') as out:
    out.write(head)
    for c, p, r, a, vaf in som:
        out.write('%s\t%d\t.\t%s\t%s\t.\tPASS\tVAF=%s\tGT\t1|1\n' % (c, p + 1, r, a, vaf))
# The somatic copy: haplotype 1's germline alleles and every somatic one.
rows = [(c, p, '%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t1|1\n' % (c, p + 1, r, a))
        for c, p, r, a, gt in germ if gt[0] == '1']
rows += [(c, p, '%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t1|1\n' % (c, p + 1, r, a)) for c, p, r, a, _ in som]
with open(data + '/somcopy.vcf', 'w') as out:
    out.write(head)
    for _, _, line in sorted(rows, key=lambda x: (int(x[0][4:]), x[1])):
        out.write(line)
with open(data + '/bins.txt', 'w') as out:
    for name, _, vaf in contigs:
        out.write('%s\t%s\n' % (name, vaf))
PY
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  local v
  for v in germline somatic somcopy; do
    bcftools sort -Oz -o "$data/$v.vcf.gz" "$data/$v.vcf" 2>/dev/null
    tabix -f -p vcf "$data/$v.vcf.gz"
  done
  bcftools consensus -H 1 -f "$data/ref.fa" "$data/germline.vcf.gz" >"$data/hap1.fa" 2>/dev/null
  bcftools consensus -H 2 -f "$data/ref.fa" "$data/germline.vcf.gz" >"$data/hap2.fa" 2>/dev/null
  bcftools consensus -H 1 -f "$data/ref.fa" "$data/somcopy.vcf.gz" >"$data/somatic_copy.fa" 2>/dev/null
  local z=$seed name contig vaf hap depth
  local errors=(${SIM_ERRORS:-0.002 0.004})
  sim() {  # FASTA CONTIG DEPTH OUT: dwgsim pairs of one contig, appended to OUT
    z=$((z + 1))
    samtools faidx "$1" "$2" >"$scratch/one.fa"
    local pairs
    pairs=$(python3 -c "print(max(1, int($size * $3 / 200)))")
    dwgsim -z "$z" -N "$pairs" -1 100 -2 100 -d 400 -s 40 -e "${errors[0]}" -E "${errors[1]}" -r 0 -R 0 -X 0 -y 0 \
      "$scratch/one.fa" "$scratch/one" >/dev/null 2>&1
    # Names made unique per run; a quality line may begin with "@" too.
    zcat "$scratch/one.bwa.read1.fastq.gz" | awk -v z="$z" 'NR % 4 == 1 { $0 = "@" z "." substr($0, 2) } 1' >>"$4.r1.fq"
    zcat "$scratch/one.bwa.read2.fastq.gz" | awk -v z="$z" 'NR % 4 == 1 { $0 = "@" z "." substr($0, 2) } 1' >>"$4.r2.fq"
  }
  while IFS=$'\t' read -r contig vaf; do
    for hap in hap1 hap2; do sim "$data/$hap.fa" "$contig" "$(python3 -c "print($ndepth / 2)")" "$scratch/normal"; done
    sim "$data/hap2.fa" "$contig" "$(python3 -c "print($tdepth / 2)")" "$scratch/tumor"
    sim "$data/somatic_copy.fa" "$contig" "$(python3 -c "print($tdepth * $vaf)")" "$scratch/tumor"
    depth=$(python3 -c "print($tdepth * (0.5 - $vaf))")
    if python3 -c "import sys; sys.exit(0 if $depth > 0 else 1)"; then sim "$data/hap1.fa" "$contig" "$depth" "$scratch/tumor"; fi
  done <"$data/bins.txt"
  for name in normal:N tumor:T; do
    IFS=: read -r v sm <<<"$name"
    bwa mem -t "$(nproc)" -R "@RG\tID:$v\tSM:$sm" "$data/ref.fa" "$scratch/$v.r1.fq" "$scratch/$v.r2.fq" 2>/dev/null |
      samtools sort -@ 4 -T "$scratch/sort" -o "$data/$v.bam" -
    samtools index "$data/$v.bam"
  done
  rm -rf -- "$scratch"
}

# bench_timer_sum FILE "NAME..." [cpu]: the seconds of the named timers in a
# run's profile on standard error ("NAME: N calls U user S sys R real"
# lines), summed: wall seconds, or with `cpu` user + system seconds (on a
# shared machine far steadier).
bench_timer_sum() {
  awk -v names="$2" -v cpu="${3:-}" '
    BEGIN { n = split(names, k, " "); for (i = 1; i <= n; i++) want[k[i]] = 1 }
    $NF == "real" && $(NF - 6) == "calls" {
      name = $(NF - 8); sub(/:$/, "", name)
      if (name in want) s += cpu == "cpu" ? $(NF - 5) + $(NF - 3) : $(NF - 1) }
    END { printf "%.3f", s }' "$1"
}

# bench_hapbam_cells BAM: the read clips x haplotypes an assembly caller
# scored, from its realigned-read BAM: per region (the ZH text up to _H),
# its HAPLOTYPE records times its read records.
bench_hapbam_cells() {
  samtools view "$1" | awk '
    { zh = ""; for (i = 12; i <= NF; i++) if ($i ~ /^ZH:Z:/) zh = substr($i, 6)
      sub(/_H-?[0-9]+$/, "", zh)
      if ($1 == "HAPLOTYPE") h[zh]++; else r[zh]++ }
    END { for (k in h) s += h[k] * r[k]; printf "%.0f", s }'
}

# bench_check_hapbam BAM [PG_ID]: an assembly caller's realigned-read BAM
# passes samtools quickcheck and indexes (so it is sorted), carries the @PG
# line PG_ID when one is named, its HAPLOTYPE records a ZH tag and every read
# its ZH and ZR tags.
bench_check_hapbam() {
  samtools quickcheck "$1" || bench_fail "$1: samtools quickcheck fails"
  samtools index "$1" || bench_fail "$1: samtools index fails (not sorted?)"
  if [ -n "${2:-}" ]; then
    samtools view -H "$1" | grep -q "^@PG	ID:$2" || bench_fail "$1: no @PG line"
  fi
  samtools view "$1" | awk '
    $1 == "HAPLOTYPE" { if ($0 !~ /\tZH:Z:A[0-9]+_[0-9]+_H[0-9]+(\t|$)/) { print "untagged haplotype: " $0; exit 1 } next }
    $0 !~ /\tZH:Z:A[0-9]+_[0-9]+_H-?[0-9]+(\t|$)/ || $0 !~ /\tZR:Z:A[0-9]+_[0-9]+_H-?[0-9]+_R[0-9]+(\t|$)/ {
      print "untagged read: " $1; exit 1 }' || bench_fail "$1: records without their tags"
}

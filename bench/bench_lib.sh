# Set-up shared by the benchmark scripts; source it right after
# `set -euo pipefail`. Sets `top` (the repository) and `build` (the optimised
# build, OLVEX_BENCH_BUILD or build/release).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OLVEX_BENCH_BUILD:-$top/build/release}
# samtools looks a CRAM's reference up by its digest on a public server when
# no local path names it; every benchmark passes its reference itself.
export REF_PATH=$build/no-ref-path REF_CACHE=$build/no-ref-path

# Builds TARGET in $build, configuring it (with the benchmark drivers) first
# when it is not configured that way yet.
bench_build() {
  if ! grep -q '^OLVEX_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j4 --target "$1" >/dev/null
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
  local data=$1 size=$2 depth=$3 dups=${4:-} r
  [ -r "$data/sim.bam.bai" ] && [ -r "$data/truth.snps.vcf.gz.tbi" ] && return 0
  mkdir -p "$data"
  bench_random_ref "$data/ref.fa" "$size" 23
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  local pairs=$((size * depth / 200))
  dwgsim -z 7 -N "$pairs" -1 100 -2 100 -d 350 -s 35 -e 0.002 -E 0.002 -r 0.001 -R 0.15 -X 0.3 -y 0 \
    "$data/ref.fa" "$data/sim" >/dev/null 2>&1
  if [ -n "$dups" ]; then
    for r in 1 2; do
      gzip -dc "$data/sim.bwa.read$r.fastq.gz" | awk -v seed=5 -v rate="$dups" -f "$top/scripts/plant_duplicates.awk" |
        gzip -1 >"$data/sim.dup.read$r.fastq.gz"
      mv "$data/sim.dup.read$r.fastq.gz" "$data/sim.bwa.read$r.fastq.gz"
    done
  fi
  bwa mem -t "$(nproc)" -R '@RG\tID:sim\tSM:sim\tPL:ILLUMINA\tLB:lib' "$data/ref.fa" \
    "$data/sim.bwa.read1.fastq.gz" "$data/sim.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@ 4 -o "$data/sim.bam" -
  samtools index "$data/sim.bam"
  bcftools norm --no-version -m -any -f "$data/ref.fa" "$data/sim.mutations.vcf" 2>/dev/null |
    bcftools view --no-version -v snps -Oz -o "$data/truth.snps.vcf.gz"
  tabix -f -p vcf "$data/truth.snps.vcf.gz"
  rm -f "$data"/sim.bwa.read*.fastq.gz "$data"/sim.bfast.fastq.gz
}

# The simulated tumor/normal pair the somatic benchmarks share, made once in
# DATA: a random reference of SIZE bases (two contigs), dwgsim pairs of
# 2x100 (insert 400) with its own mutations and random reads off, the normal
# at NDEPTH and the tumor at TDEPTH, each aligned by bwa mem with its read
# group (SM N, SM T), sorted and indexed: normal.bam, tumor.bam.
#   bench_sim_tumor_normal DATA SIZE NDEPTH TDEPTH
bench_sim_tumor_normal() {
  local data=$1 size=$2 ndepth=$3 tdepth=$4 s
  [ -r "$data/normal.bam.bai" ] && [ -r "$data/tumor.bam.bai" ] && return 0
  mkdir -p "$data"
  bench_random_ref "$data/ref.fa" "$size" 29
  samtools faidx "$data/ref.fa"
  bwa index "$data/ref.fa" 2>/dev/null
  for s in normal:N:"$ndepth":31 tumor:T:"$tdepth":32; do
    IFS=: read -r name sm depth seed <<<"$s"
    dwgsim -z "$seed" -N "$((size * depth / 200))" -1 100 -2 100 -d 400 -s 40 -e 0.004 -E 0.008 -r 0 -y 0 \
      "$data/ref.fa" "$data/$name" >/dev/null 2>&1
    bwa mem -t "$(nproc)" -R "@RG\tID:$name\tSM:$sm" "$data/ref.fa" \
      "$data/$name.bwa.read1.fastq.gz" "$data/$name.bwa.read2.fastq.gz" 2>/dev/null |
      samtools sort -@ 4 -o "$data/$name.bam" -
    samtools index "$data/$name.bam"
    rm -f "$data/$name".bwa.read*.fastq.gz "$data/$name".bfast.fastq.gz "$data/$name".mutations.*
  done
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

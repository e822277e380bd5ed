#!/usr/bin/env bash
# Somscan's structural variants against `delly call` + `delly filter -f
# somatic` on a simulated tumor/normal pair. bench/sv_somatic_plant.py plants
# deletions, tandem duplications, inversions and novel insertions of 200 bp
# to 100 kb and one reciprocal translocation into a random reference (truth
# in reference coordinates); dwgsim simulates the tumor at purity 0.6 (the
# events heterozygous: 30 % of its reads from the tumor genome) and the
# normal from the reference, bwa mem aligns, samtools sorts and indexes.
#
# Accuracy: per caller (olvex default, olvex --syn_mode without and with
# bwa mem as the contig aligner, delly) the events
# found (each breakend has one PASS call within 20 bases; a breakend pair
# needs both ends) and the calls whose every end lies within 20 bases of a
# planted breakend. olvex's output must pass `bcftools view` and `tabix`
# first.
#
# Speed: wall, CPU and peak RSS of `Somscan --disable_detector snv_indel` at
# -t 1 and -t 8 (best of ROUNDS; SPEED_OPTIONS adds options, such as
# --syn_mode while a mode cannot run) beside `delly call` on the same BAMs, with
# the ratios, and the named timers of the -t 8 run.
#   bash bench/sv_somatic_bench.sh [SEED] [SIZE] [COVERAGE]
# Data stay in ${DATA:-/work/benchdata/sv_pass}/s<SEED>-<SIZE>-<COVERAGE>;
# BWA_THREADS (default 6) sets the threads of bwa mem and samtools sort while
# they are made, CORES (default 2-7) the cores every step runs on.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
seed=${1:-3} size=${2:-20000000} cov=${3:-30}
rounds=${ROUNDS:-3}
bwa_threads=${BWA_THREADS:-6}
pin=(taskset -c "${CORES:-2-7}")
bench_need samtools bcftools tabix bwa dwgsim delly python3 taskset
bench_build olvex
olvex=$build/olvex
plant=$top/bench/sv_somatic_plant.py
data=${DATA:-/work/benchdata/sv_pass}/s$seed-$size-$cov
bench_workdir

# The pair, made once in a data folder of its own (bench_make_data): the
# reads are drawn in a scratch folder there, removed whole.
# simulate SAMPLE GENOME DEPTH SEED: dwgsim pairs (2x150) of GENOME in $scratch.
simulate() {
  "${pin[@]}" dwgsim -H -z "$4" -C "$3" -1 150 -2 150 -d 400 -s 40 -e 0.002 -E 0.002 -r 0 -y 0 -o 1 \
    "$2" "$scratch/$1" >/dev/null 2>&1
}
make_pair() {
  local data=$1 scratch tumor_part ref_part r s fq
  scratch=$(bench_scratch "$data")
  python3 "$plant" plant "$data" "$seed" "$size"
  samtools faidx "$data/ref.fa"
  "${pin[@]}" bwa index "$data/ref.fa" 2>/dev/null
  tumor_part=$(awk -v c="$cov" 'BEGIN { printf "%.2f", c * 0.3 }')
  ref_part=$(awk -v c="$cov" 'BEGIN { printf "%.2f", c * 0.7 }')
  simulate tmut "$data/tumor.fa" "$tumor_part" $((seed * 7 + 1))
  simulate tref "$data/ref.fa" "$ref_part" $((seed * 7 + 2))
  simulate nref "$data/ref.fa" "$cov" $((seed * 7 + 3))
  for r in 1 2; do
    cat "$scratch/tmut.bwa.read$r.fastq.gz" "$scratch/tref.bwa.read$r.fastq.gz" >"$scratch/T.read$r.fastq.gz"
  done
  for s in T N; do
    if [ $s = T ]; then fq=T; else fq=nref.bwa; fi
    "${pin[@]}" bwa mem -t "$bwa_threads" -R "@RG\tID:$s\tSM:$s\tPL:ILLUMINA\tLB:$s" "$data/ref.fa" \
      "$scratch/$fq.read1.fastq.gz" "$scratch/$fq.read2.fastq.gz" 2>/dev/null |
      "${pin[@]}" samtools sort -@ "$bwa_threads" -T "$scratch/sort" -o "$data/$([ $s = T ] && echo tumor || echo normal).bam" -
  done
  samtools index "$data/tumor.bam"
  samtools index "$data/normal.bam"
  rm -rf -- "$scratch"
}
if [ ! -r "$data/normal.bam.bai" ]; then bench_make_data "$data" make_pair; fi

# VCF on stdin -> "chrom pos ends..." per PASS record (see sv_somatic_plant.py).
calls_of() {
  bcftools view -H -f PASS - 2>/dev/null | awk 'BEGIN { FS = "\t" } {
    ends = ""; alt = $5; svtype = ""; endp = ""; chr2 = ""; pos2 = ""
    n = split($8, kv, ";")
    for (i = 1; i <= n; i++) { split(kv[i], p, "="); if (p[1] == "SVTYPE") svtype = p[2]; if (p[1] == "END") endp = p[2]
      if (p[1] == "CHR2") chr2 = p[2]; if (p[1] == "POS2") pos2 = p[2] }
    if (match(alt, /[\[\]][^\[\]:]+:[0-9]+[\[\]]/)) { m = substr(alt, RSTART + 1, RLENGTH - 2); ends = ends " " m }
    else if (chr2 != "" && pos2 != "" && svtype == "BND") ends = ends " " chr2 ":" pos2
    else if (endp != "" && svtype != "INS") ends = ends " " $1 ":" endp
    print $1, $2 ends }'
}

export olvex data work
olvex_run() {  # THREADS NAME [OPTIONS...]: the VCF at $work/NAME
  local t=$1 out=$work/$2
  rm -f "$work/$2" "$work/$2.tbi"
  shift 2
  taskset -c "${CORES:-2-7}" "$olvex" -t "$t" -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" --algo Somscan \
    --tumor_sample T --normal_sample N "$@" "$out"
}
delly_run() {
  rm -f "$work"/delly.bcf*
  OMP_NUM_THREADS=${1:-1} taskset -c "${CORES:-2-7}" delly call -g "$data/ref.fa" -o "$work/delly.bcf" "$data/tumor.bam" \
    "$data/normal.bam"
}

# Accuracy.
printf "T\ttumor\nN\tcontrol\n" >"$work/samples.tsv"
delly_run 6 >/dev/null 2>&1 || bench_fail "delly call failed"
delly filter -f somatic -s "$work/samples.tsv" -o "$work/somatic.bcf" "$work/delly.bcf" >/dev/null 2>&1 ||
  bench_fail "delly filter failed"
bcftools view "$work/somatic.bcf" | calls_of >"$work/delly.calls"
declare -A found precise
# The contig realignment's aligner: bwa mem on the FASTQ of standard input
# against the reference it is given last.
printf '#!/bin/sh\nexec bwa mem -t 4 "$1" - 2>/dev/null\n' >"$work/bwa_stdin.sh"
chmod +x "$work/bwa_stdin.sh"
for mode in default syn synmap; do
  opts=(--disable_detector snv_indel)
  [ $mode != default ] && opts+=(--syn_mode)
  [ $mode = synmap ] && opts+=(--sv_map_cmd "$work/bwa_stdin.sh")
  if ! olvex_run 8 "$mode.vcf.gz" "${opts[@]}" 2>"$work/$mode.err"; then
    # A mode this build cannot run scores nothing; the others go on.
    echo "olvex ($mode) failed: $(tail -1 "$work/$mode.err")" >&2
    : >"$work/$mode.calls"
    continue
  fi
  bcftools view "$work/$mode.vcf.gz" >/dev/null || bench_fail "bcftools cannot read olvex's $mode output"
  tabix -l "$work/$mode.vcf.gz" >/dev/null || bench_fail "tabix cannot read olvex's $mode output"
  bcftools view "$work/$mode.vcf.gz" | calls_of >"$work/$mode.calls"
done
for who in default syn synmap delly; do
  python3 "$plant" score "$data/truth.tsv" "$work/$who.calls" >"$work/$who.score"
done
printf "%-10s %-6s %-10s %-10s %-10s %-10s\n" event kind "olvex" "syn" "syn+bwa" "delly"
paste -d' ' <(tail -n +3 "$work/default.score") <(tail -n +3 "$work/syn.score" | cut -d' ' -f3) \
  <(tail -n +3 "$work/synmap.score" | cut -d' ' -f3) <(tail -n +3 "$work/delly.score" | cut -d' ' -f3) |
  awk '{ printf "%-10s %-6s %-10s %-10s %-10s %-10s\n", $1, $2, $3, $4, $5, $6 }'
for who in default syn synmap delly; do
  printf "%-10s %s; %s\n" "$who" "$(sed -n 1p "$work/$who.score")" "$(sed -n 2p "$work/$who.score")"
done

# Speed. /usr/bin/time -f "wall cpu rss"
measure() {  # VAR ROUNDS CMD... -> "wall cpu rssKB" of the run with the least wall time
  local var=$1 n=$2 best="" i line
  shift 2
  for ((i = 0; i < n; i++)); do
    # The runners are functions of this script: time a shell that has them.
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "$(declare -f olvex_run delly_run); $(printf '%q ' "$@")" \
      >/dev/null 2>"$work/err" ||
      { tail -5 "$work/err" >&2; bench_fail "failed: $*"; }
    line=$(awk '{ printf "%.2f %.2f %d", $1, $2 + $3, $4 }' "$work/time")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best=$line
      cp "$work/err" "$work/$var.err"
    fi
  done
  printf -v "$var" '%s' "$best"
}
speed_opts=(--disable_detector snv_indel ${SPEED_OPTIONS:-})
measure o1 "$rounds" olvex_run 1 p1.vcf.gz "${speed_opts[@]}"
measure o8 "$rounds" olvex_run 8 p8.vcf.gz "${speed_opts[@]}"
measure d1 "$rounds" delly_run 1
measure d8 "$rounds" delly_run 6
printf "\n%-22s %10s %10s %12s\n" run "wall s" "cpu s" "peak RSS MB"
for row in "olvex -t 1:$o1" "olvex -t 8:$o8" "delly 1 thread:$d1" "delly 6 threads:$d8"; do
  IFS=: read -r name vals <<<"$row"
  read -r w c m <<<"$vals"
  printf "%-22s %10s %10s %12d\n" "$name" "$w" "$c" $((m / 1024))
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "wall ratio olvex/delly: -t 1 $(ratio "${o1%% *}" "${d1%% *}"), -t 8 $(ratio "${o8%% *}" "${d8%% *}")"
echo "named timers of olvex -t 8:"
grep -E '^(SVTrav|BRNTrav|BRNResol1|INSTrav|DCResolve):' "$work/o8.err" || true

#!/usr/bin/env bash
# The germline road of the README against the samtools + bcftools road, on a
# simulated sample with known truth: a random reference of SIZE bases
# (default 5 Mb, two contigs), dwgsim pairs of 2x100 at DEPTH (default 30x)
# with SNPs and short indels, DUPS of the pairs (default 0.10) planted again
# as PCR duplicates, bwa mem, samtools sort (bench_sim_genome); known sites:
# every second simulated variant.
#   olvex road:  Pairtally; Twinflag; Phredmend -k known; Assemcall -q table
#   peer road:   samtools collate | fixmate -m | sort | markdup, samtools index;
#                bcftools mpileup | bcftools call -mv
# each at -t / -@ / --threads N for N in THREADS (default "1 2 8"). Checked
# first: every run of a tool writes the same records at every N (olvex: the
# marked BAM, the table, the calls), the calls' REF match the reference
# (`bcftools norm -c e`). Printed in one table, per N, tool and step (and the
# whole road): wall, CPU (user + system), peak memory, CPU/wall (the cores
# kept busy), "busy" (the threads that wanted a core, on one or waiting for
# one, on average: bench/thread_timeline.py) and the SNP and
# indel F1 of the road's calls; then precision, recall and F1 of both roads'
# calls against the truth (as bench/assemcall_bench.sh scores them); then the
# goals: olvex's road at the largest N in at most half the peer road's wall
# time, olvex's F1 no lower, and each olvex step at least 6x faster at the
# largest N than at 1. On a loaded machine wall time understates the
# scaling, so both goals are also estimated from CPU time and busy threads,
# which load changes little.
#   bash bench/germline_road_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/road.30x) holds the simulated sample, made
# once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/road.${DEPTH:-30}x}
size=${SIZE:-5000000}
depth=${DEPTH:-30}
dups=${DUPS:-0.10}
threads=${THREADS:-"1 2 8"}

bench_need samtools bcftools bgzip tabix bwa dwgsim python3

bench_build olvex
olvex=$build/olvex
bench_workdir

bench_sim_genome "$data" "$size" "$depth" "$dups"
ref=$data/ref.fa
bam=$data/sim.bam
# The known sites, made once beside the genome, as a step of its folder's
# (bench_data_keep).
make_known() {
  { grep '^#' "$data/sim.mutations.vcf"; grep -v '^#' "$data/sim.mutations.vcf" | awk 'NR % 2 == 1'; } |
    bgzip -c >"$data/known.vcf.gz"
  tabix -f -p vcf "$data/known.vcf.gz"
}
if [ ! -r "$data/known.vcf.gz.tbi" ]; then
  bench_data_keep "$data"
  output_step --makes "$data/known.vcf.gz" --makes "$data/known.vcf.gz.tbi" make_known
fi
bcftools norm --no-version -m -any -f "$ref" "$data/sim.mutations.vcf" 2>/dev/null |
  bcftools view --no-version -v indels -Oz -o "$work/truth.indels.vcf.gz"
tabix -f -p vcf "$work/truth.indels.vcf.gz"
echo "sample: $bam ($(samtools view -c -@ 4 "$bam") reads, $size bases at ${depth}x, DUPS $dups)"
echo "load average when starting: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

declare -A wall cpu peak busy
# step N TOOL STEP CMD...: one run under bench/thread_timeline.py, which
# records wall, CPU, peak memory and how many threads of the command (and of
# its child processes) wanted a core on average.
step() {
  local key="$1 $2 $3" w c m b
  shift 3
  python3 "$top/bench/thread_timeline.py" --summary "$work/summary" --stderr "$work/err" -- "$@" >/dev/null || {
    tail -n 20 "$work/err" >&2
    bench_fail "failed: $*"
  }
  read -r w c m b <"$work/summary"
  wall[$key]=$w cpu[$key]=$c peak[$key]=$m busy[$key]=$b
}

body() { bgzip -dc "$1" | grep -v '^##ZelkorinCommandLine'; }
same_as_first() {  # WHAT FIRST THIS (two files compared with FILTER $4)
  cmp -s <($4 "$2") <($4 "$3") || bench_fail "$1 differ between $2 and $3"
}
sam() { samtools view "$1"; }

# prf N TOOL KIND: "precision recall F1 FP FN" of that run's calls.
prf() {
  local truth=$data/truth.snps.vcf.gz
  [ "$3" = indels ] && truth=$work/truth.indels.vcf.gz
  bench_call_prf "$work/$2.$1.vcf.gz" "$3" "$ref" "$truth"
}
row() {  # N TOOL STEP [SNP_F1 INDEL_F1]
  local key="$1 $2 $3"
  awk -v n="$1" -v t="$2" -v s="$3" -v w="${wall[$key]}" -v c="${cpu[$key]}" -v m="${peak[$key]}" \
    -v b="${busy[$key]:--}" -v fs="${4:--}" -v fi="${5:--}" 'BEGIN {
    printf "%-3s %-6s %-13s %8.2f %8.2f %8d %8.2f %6s %7s %7s\n", n, t, s, w, c, m, (w > 0 ? c / w : 0), b, fs, fi }'
}
olvex_steps="Pairtally Twinflag Phredmend Assemcall"
peer_steps="markdup mpileup_call"
# rows N: the table's lines of the runs at N threads, each step and the road.
rows() {
  local n=$1 tool steps w c m s key
  for tool in olvex peer; do
    steps=$olvex_steps
    [ "$tool" = peer ] && steps=$peer_steps
    w=0 c=0 m=0
    for s in $steps; do
      row "$n" "$tool" "$s"
      key="$n $tool $s"
      w=$(awk -v a="$w" -v b="${wall[$key]}" 'BEGIN { print a + b }')
      c=$(awk -v a="$c" -v b="${cpu[$key]}" 'BEGIN { print a + b }')
      m=$(awk -v a="$m" -v b="${peak[$key]}" 'BEGIN { print (a > b ? a : b) }')
    done
    wall["$n $tool road"]=$w cpu["$n $tool road"]=$c peak["$n $tool road"]=$m
    row "$n" "$tool" road "$(prf "$n" "$tool" snps | cut -d' ' -f3)" "$(prf "$n" "$tool" indels | cut -d' ' -f3)"
  done
}

echo
printf "%-3s %-6s %-13s %8s %8s %8s %8s %6s %7s %7s\n" N tool step wall_s cpu_s peak_mb cpu/wall busy snp_F1 \
  indel_F1
first=$(cut -d' ' -f1 <<<"$threads")
for n in $threads; do
  o=$work/olvex.$n
  step "$n" olvex Pairtally "$olvex" -t "$n" -i "$bam" --algo Pairtally "$o.score.txt.gz"
  step "$n" olvex Twinflag "$olvex" -t "$n" -i "$bam" --algo Twinflag --score_info "$o.score.txt.gz" \
    --metrics "$o.metrics.txt" "$o.dedup.bam"
  step "$n" olvex Phredmend "$olvex" -t "$n" -r "$ref" -i "$o.dedup.bam" --algo Phredmend -k "$data/known.vcf.gz" \
    "$o.table"
  awk -F '\t' '/RecalTable0/ { t = 1; next } t && $2 == "M" && $5 > 0 { ok = 1 } END { exit !ok }' "$o.table" ||
    bench_fail "the calibration table at -t $n counted no base (is PL missing from the read group?)"
  step "$n" olvex Assemcall "$olvex" -t "$n" -r "$ref" -i "$o.dedup.bam" -q "$o.table" --algo Assemcall "$o.vcf.gz"
  bcftools norm --no-version --check-ref e -f "$ref" -Ou "$o.vcf.gz" >/dev/null 2>&1 ||
    bench_fail "olvex calls at -t $n do not match the reference"
  if [ "$n" != "$first" ]; then
    f=$work/olvex.$first
    same_as_first "marked reads" "$f.dedup.bam" "$o.dedup.bam" sam
    same_as_first "calibration tables" "$f.table" "$o.table" cat
    same_as_first "olvex calls" "$f.vcf.gz" "$o.vcf.gz" body
  fi

  p=$work/peer.$n
  cat >"$work/markdup.sh" <<EOF
set -o pipefail
samtools collate -@ $n -O -u "$bam" "$work/collate" | samtools fixmate -@ $n -m -u - - |
  samtools sort -@ $n -m 1G -u -T "$work/sort" - | samtools markdup -@ $n - "$p.dedup.bam"
samtools index -@ $n "$p.dedup.bam"
EOF
  step "$n" peer markdup bash "$work/markdup.sh"
  cat >"$work/call.sh" <<EOF
set -o pipefail
bcftools mpileup --no-version --threads $n -Ou -f "$ref" "$p.dedup.bam" 2>/dev/null |
  bcftools call --no-version --threads $n -mv -Oz -o "$p.vcf.gz"
EOF
  step "$n" peer mpileup_call bash "$work/call.sh"
  if [ "$n" != "$first" ]; then
    same_as_first "peer calls" "$work/peer.$first.vcf.gz" "$p.vcf.gz" body
  fi
  rows "$n"
done

echo
printf "%-6s %-6s %9s %7s %7s %5s %5s\n" tool kind precision recall F1 FP FN
declare -A f1
last=$(awk '{ print $NF }' <<<"$threads")
for tool in olvex peer; do
  for kind in snps indels; do
    read -r pr rc f fp fn <<<"$(prf "$last" "$tool" "$kind")"
    f1[$tool.$kind]=$f
    printf "%-6s %-6s %9s %7s %7s %5d %5d\n" "$tool" "$kind" "$pr" "$rc" "$f" "$fp" "$fn"
  done
done
echo
awk -v o="${wall[$last olvex road]}" -v p="${wall[$last peer road]}" -v n="$last" 'BEGIN {
  printf "road at %s threads: olvex %.2fs against peer %.2fs wall: ratio %.3f (goal <= 0.5)\n", n, o, p, o / p }'
# The load-free estimate of a road's wall time: each step's CPU time over its
# busy threads (at most N, the cores it would have).
loadfree() {  # N TOOL
  local s steps=$olvex_steps t=0
  [ "$2" = peer ] && steps=$peer_steps
  for s in $steps; do
    t=$(awk -v t="$t" -v c="${cpu[$1 $2 $s]}" -v b="${busy[$1 $2 $s]}" -v n="$1" 'BEGIN {
      if (b > n) b = n; if (b < 1) b = 1; print t + c / b }')
  done
  echo "$t"
}
awk -v o="$(loadfree "$last" olvex)" -v p="$(loadfree "$last" peer)" -v n="$last" 'BEGIN {
  printf "road at %s threads, load-free estimate (CPU over busy threads per step): olvex %.2fs against peer %.2fs:" \
    " ratio %.3f (goal <= 0.5)\n", n, o, p, o / p }'
for kind in snps indels; do
  awk -v o="${f1[olvex.$kind]}" -v p="${f1[peer.$kind]}" -v k="$kind" 'BEGIN {
    printf "%s F1: olvex %s, peer %s (goal: olvex >= peer) %s\n", k, o, p, (o >= p ? "met" : "NOT met") }'
done
if [ "$first" != "$last" ]; then
  # The load-free estimate: the work of -t 1 over that of -t N, times the
  # threads of -t N that wanted a core (at most N) over those of -t 1: what
  # the speed-up would be with a core for every thread that wants one.
  for s in $olvex_steps; do
    awk -v s="$s" -v w1="${wall[$first olvex $s]}" -v wn="${wall[$last olvex $s]}" -v c1="${cpu[$first olvex $s]}" \
      -v cn="${cpu[$last olvex $s]}" -v b1="${busy[$first olvex $s]}" -v bn="${busy[$last olvex $s]}" \
      -v a="$first" -v b="$last" 'BEGIN {
      if (bn > b) bn = b
      printf "%-10s -t %s against -t %s: wall speed-up %.2fx, CPU time %.2fx, busy threads %.2f against %.2f:" \
        " load-free estimate %.2fx (goal >= 6)\n", s, b, a, (wn > 0 ? w1 / wn : 0), (c1 > 0 ? cn / c1 : 0), bn, b1,
        (cn > 0 && b1 > 0 ? c1 / cn * bn / b1 : 0) }'
  done
fi
echo "load average when done: $(cut -d' ' -f1-3 /proc/loadavg)"

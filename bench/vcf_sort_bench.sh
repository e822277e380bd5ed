#!/usr/bin/env bash
# Times VcfSorter against `bcftools sort` on LINES shuffled VCF records
# (default 10 M, 24 human-sized contigs) written to a BGZF .vcf.gz. olvex's
# sorter also writes the .tbi index, so bcftools is shown both alone and
# followed by `tabix`. bcftools gets MEM of sort memory (-m, default 768M);
# olvex spills chunks of CHUNK lines (default 1000000, what its owners use)
# and runs THREADS pool threads (default 4; a single-threaded run is shown
# too). Prints wall seconds and peak resident memory of each, and the
# bcftools/olvex ratios (above 1 means olvex is faster). The input is made
# once under BENCHDATA (default /work/benchdata/vcfsort) and kept.
#   bash bench/vcf_sort_bench.sh [LINES]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
lines=${1:-10000000}
mem=${MEM:-768M}
chunk=${CHUNK:-1000000}
threads=${THREADS:-4}
data=${BENCHDATA:-/work/benchdata/vcfsort}

bench_build vcf_sort_bench
driver=$build/bench/vcf_sort_bench

input=$data/shuffled_$lines.vcf
# Each input made once, as a step of the data folder's (bench_data_keep),
# which holds the inputs of every LINES.
make_input() {
  awk -v n="$lines" 'BEGIN {
    srand(17)
    split("248956422 242193529 198295559 190214555 181538259 170805979 159345973 145138636 138394717 133797422 135086622 133275309 114364328 107043718 101991189 90338345 83257441 80373285 58617616 64444167 46709983 50818468 156040895 57227415", len, " ")
    print "##fileformat=VCFv4.2"
    print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">"
    total = 0
    for (c = 1; c <= 24; c++) {
      name[c] = c <= 22 ? "chr" c : (c == 23 ? "chrX" : "chrY")
      print "##contig=<ID=" name[c] ",length=" len[c] ">"
      total += len[c]; cum[c] = total
    }
    print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    split("A C G T", base, " ")
    for (i = 0; i < n; i++) {
      # Contigs by length, positions uniform: the order is random.
      x = rand() * total
      for (c = 1; cum[c] < x; c++) ;
      pos = 1 + int(rand() * len[c])
      r = base[1 + int(rand() * 4)]; a = base[1 + int(rand() * 4)]
      id = rand() < 0.3 ? "rs" int(rand() * 100000000) : "."
      printf "%s\t%d\t%s\t%s\t%s\t%d\tPASS\tDP=%d\n", name[c], pos, id, r, a, int(rand() * 100), int(rand() * 80)
    }
  }' > "$input.part"
  mv "$input.part" "$input"
}
if [ ! -s "$input" ]; then
  bench_data_keep "$data"
  output_step --makes "$input.part" --makes "$input" make_input
fi

bench_workdir

# Runs a command under /usr/bin/time and reads "seconds peakKB" into the two
# named variables. A failed run stops the benchmark.
timed() {
  local _t=$1 _m=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    tail -n 20 "$work/err" >&2
    bench_fail "failed: $*"
  }
  read -r "${_t?}" "${_m?}" < "$work/time"
}

timed t_ol m_ol "$driver" "$input" "$work/olvex.vcf.gz" "$threads" "$chunk" "$work"
timed t_ol1 m_ol1 "$driver" "$input" "$work/olvex1.vcf.gz" 0 "$chunk" "$work"
mkdir -m 700 "$work/bcf"
timed t_bc m_bc bcftools sort -m "$mem" -T "$work/bcf" -Oz -o "$work/bcftools.vcf.gz" "$input"
timed t_ix m_ix tabix -p vcf "$work/bcftools.vcf.gz"

# Same records in the same (contig, position) order; lines at one position
# compared as sets.
for f in olvex olvex1 bcftools; do
  bcftools view -H "$work/$f.vcf.gz" | cut -f1,2 | md5sum | cut -d' ' -f1 > "$work/$f.order"
  bcftools view -H "$work/$f.vcf.gz" | LC_ALL=C sort | md5sum | cut -d' ' -f1 > "$work/$f.set"
done
for f in olvex olvex1; do
  bench_same "$f: record order against bcftools sort" "$(cat "$work/$f.order")" "$(cat "$work/bcftools.order")"
  bench_same "$f: records against bcftools sort" "$(cat "$work/$f.set")" "$(cat "$work/bcftools.set")"
done
cmp -s <(bgzip -dc "$work/olvex.vcf.gz") <(bgzip -dc "$work/olvex1.vcf.gz") ||
  bench_fail "olvex output depends on the thread count"

t_bcix=$(awk -v a="$t_bc" -v b="$t_ix" 'BEGIN { printf "%.2f", a + b }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
echo "input: $lines records, $(($(stat -c %s "$input") / 1000000)) MB; bcftools -m $mem; olvex $chunk lines per chunk"
printf "%-28s %9s %9s %12s %12s\n" "" seconds "peak MB" "vs olvex-$threads" "vs olvex-1"
row() { printf "%-28s %9s %9d %12s %12s\n" "$1" "$2" "$(($3 / 1024))" "$(ratio "$t_ol" "$2")" "$(ratio "$t_ol1" "$2")"; }
row "olvex sort+index, $threads threads" "$t_ol" "$m_ol"
row "olvex sort+index, 1 thread" "$t_ol1" "$m_ol1"
row "bcftools sort" "$t_bc" "$m_bc"
row "bcftools sort + tabix" "$t_bcix" "$((m_bc > m_ix ? m_bc : m_ix))"

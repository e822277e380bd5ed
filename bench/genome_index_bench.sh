#!/usr/bin/env bash
# Times building a .tbi for a sorted ~1.5 M-record VCF.gz, record by record
# as olvex's writers do (genome_index_bench index), against `tabix -p vcf`
# on the same file, and prints the seconds and the tabix/olvex ratio (above
# 1 means olvex is faster). Both read and decompress the whole file, which is
# most of the work. tabix must answer the same from both indexes before the
# times are printed. Best of REPEAT runs (default 3).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}

bench_build genome_index_bench
driver=$build/bench/genome_index_bench

bench_workdir

# Three contigs, records every ~100 bases, some deletions up to 5 kb.
awk 'BEGIN {
  srand(3);
  print "##fileformat=VCFv4.2";
  n = split("chr1 chr2 chr3", c, " ");
  for (i = 1; i <= n; i++) print "##contig=<ID=" c[i] ",length=60000000>";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  for (i = 1; i <= n; i++) {
    pos = 1;
    for (k = 0; k < 500000; k++) {
      pos += int(rand() * 200) + 1;
      len = rand() < 0.01 ? int(rand() * 5000) + 2 : 1;
      ref = substr("ACGTACGTAC", 1 + int(rand() * 4), 1);
      alt = ref == "A" ? "C" : "A";
      if (len > 1) { r = ref; while (length(r) < len) r = r "ACGTTGCA"; ref = substr(r, 1, len); alt = substr(ref, 1, 1) }
      print c[i] "\t" pos "\t.\t" ref "\t" alt "\t50\tPASS\tDP=30";
    }
  }
}' | bgzip -c > "$work/ours.vcf.gz"
cp "$work/ours.vcf.gz" "$work/theirs.vcf.gz"
size=$(stat -c %s "$work/ours.vcf.gz")

bench_best to wall "$repeat" "$driver" index "$work/ours.vcf.gz"
bench_best tt wall "$repeat" tabix -f -p vcf "$work/theirs.vcf.gz"

regions="chr1:1-100000 chr2:20000000-20050000 chr3:45000000-59000000 chr1:30000000-30000001"
# shellcheck disable=SC2086
answers() { tabix "$1" $regions | md5sum | cut -d' ' -f1; }
bench_same "tabix answers from the two indexes" "$(answers "$work/ours.vcf.gz")" "$(answers "$work/theirs.vcf.gz")"
[ "$(tabix "$work/ours.vcf.gz" $regions | wc -l)" -gt 1000 ] || bench_fail "the regions hold too few records"

echo "input: $size bytes compressed, 1.5 M records, best of $repeat"
printf "%-12s %12s %12s %8s\n" "" "olvex s" "tabix s" ratio
printf "%-12s %12s %12s %8s\n" "build .tbi" "$to" "$tt" "$(awk -v a="$to" -v b="$tt" 'BEGIN { printf "%.2f", b / a }')"

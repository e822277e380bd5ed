#!/usr/bin/env bash
# Times the VCF cache and the joining of partial VCF files against bcftools
# on a large dbSNP-like VCF.gz (1.5 M records over three contigs, with long
# deletions and END= reference blocks):
#  1. walk: the cache steps window by window (1000 bases, the traversal's
#     default step) over the whole genome and prints each overlapping record
#     once, against `bcftools view -H -R` of the same windows;
#  2. join: 40 indexed partial files joined into one VCF.gz with its .tbi,
#     against `bcftools concat --naive` (which copies blocks and builds no
#     index).
# Prints seconds and the bcftools/olvex ratio (above 1: olvex is faster).
# Best of REPEAT runs (default 3). Both walks must print the same records and
# both joins hold the input's records before their times are printed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}

bench_build vcf_cache_bench
driver=$build/bench/vcf_cache_bench

bench_workdir

awk 'BEGIN {
  srand(5);
  print "##fileformat=VCFv4.2";
  n = split("chr1 chr2 chr3", c, " ");
  for (i = 1; i <= n; i++) print "##contig=<ID=" c[i] ",length=60000000>";
  print "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">";
  print "##INFO=<ID=RS,Number=1,Type=Integer,Description=\"dbSNP ID\">";
  print "##INFO=<ID=VC,Number=1,Type=String,Description=\"Variant class\">";
  print "##INFO=<ID=FREQ,Number=1,Type=Float,Description=\"Frequency\">";
  print "##INFO=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  rs = 1;
  for (i = 1; i <= n; i++) {
    pos = 1;
    for (k = 0; k < 500000; k++) {
      pos += int(rand() * 200) + 1;
      ref = substr("ACGT", 1 + int(rand() * 4), 1);
      alt = ref == "A" ? "C" : "A";
      info = "RS=" rs ";VC=SNV;FREQ=0.01";
      u = rand();
      if (u < 0.01) {
        len = int(rand() * 3000) + 2; r = ref; while (length(r) < len) r = r "ACGTTGCA";
        ref = substr(r, 1, len); alt = substr(ref, 1, 1); info = "RS=" rs ";VC=DEL";
      } else if (u < 0.015) {
        alt = "<*>"; info = "END=" (pos + int(rand() * 20000) + 100) ";MIN_DP=5";
      }
      print c[i] "\t" pos "\trs" rs "\t" ref "\t" alt "\t.\t.\t" info;
      rs++;
    }
  }
}' > "$work/big.vcf"
bgzip -c "$work/big.vcf" > "$work/big.vcf.gz"
tabix -p vcf "$work/big.vcf.gz"

# 1000-base windows over each contig's records.
awk -F'\t' '!/^#/ { if ($2 > last[$1]) last[$1] = $2; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  END { for (i = 1; i <= n; i++) for (b = 0; b < last[order[i]] + 1000; b += 1000) print order[i] "\t" b "\t" b + 1000 }' \
  "$work/big.vcf" > "$work/windows.bed"

# Partial files: 40 pieces of the records, each with the header, bgzipped
# and indexed by olvex, as olvex's own partial outputs are (a .tbi of htslib
# also holds a pseudo-bin of record counts, which the join would take for
# offsets).
grep '^#' "$work/big.vcf" > "$work/header.txt"
grep -v '^#' "$work/big.vcf" > "$work/body.txt"
split -n l/40 -d -a 2 "$work/body.txt" "$work/piece"
rm "$work/body.txt"
parts=()
for p in "$work"/piece??; do
  cat "$work/header.txt" "$p" > "$p.vcf"
  "$driver" index "$p.vcf" "$p.vcf.gz"
  rm "$p" "$p.vcf"
  parts+=("$p.vcf.gz")
done

walk_ours() { "$driver" walk "$work/big.vcf.gz" "$work/windows.bed" > "$work/ours.txt"; }
walk_theirs() { bcftools view -H -R "$work/windows.bed" "$work/big.vcf.gz" > "$work/theirs.txt"; }
join_ours() {
  rm -f "$work/joined.vcf.gz" "$work/joined.vcf.gz.tbi" && "$driver" join "$work/joined.vcf.gz" "${parts[@]}"
}
join_theirs() { bcftools concat --naive -O z -o "$work/concat.vcf.gz" "${parts[@]}"; }

windows=$(wc -l < "$work/windows.bed")
bench_best ours wall "$repeat" walk_ours
bench_best theirs wall "$repeat" walk_theirs
cmp -s "$work/ours.txt" "$work/theirs.txt" || bench_fail "walk: records differ from bcftools"
walked=$(wc -l < "$work/ours.txt")
[ "$walked" -gt 1000000 ] || bench_fail "walk: only $walked records"
echo "walk: $walked records in $windows windows"
printf 'walk: olvex %.3fs  bcftools view -R %.3fs  ratio %.2f\n' "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"

bench_best ours wall "$repeat" join_ours
bench_best theirs wall "$repeat" join_theirs
records() { bgzip -dc "$1" | grep -v '^#' | md5sum | cut -d' ' -f1; }
bench_same "join: records of the joined files" "$(records "$work/joined.vcf.gz")" "$(records "$work/concat.vcf.gz")"
bench_same "join: records of the join and of the input" "$(records "$work/joined.vcf.gz")" "$(records "$work/big.vcf.gz")"
printf 'join: olvex (with .tbi) %.3fs  bcftools concat --naive %.3fs  ratio %.2f\n' "$ours" "$theirs" \
  "$(echo "$theirs / $ours" | bc -l)"

#!/usr/bin/env bash
# The combined caller's final merge (bench/somscan_merge_bench.cpp): a
# sorted small-variant VCF of RECORDS lines (default 10^6) and a
# structural-variant VCF of SV lines (default 10^3, in random order within
# each contig) on two
# contigs, joined into one BGZF VCF with its tabix index. The peer does the
# same with `bcftools sort` of the structural variants and `bcftools concat
# -a` of the two sorted files, then `tabix`. Both outputs must hold the same records in the same order
# (CHROM, POS, ID; structural variants first at equal positions in ours,
# which bcftools sort keeps only by luck, so equal positions are avoided).
# Printed: CPU seconds (best of ROUNDS, default 3), output lines per CPU
# second, and the ratio of ours to the peer's.
#   bash bench/somscan_merge_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
records=${RECORDS:-1000000}
svs=${SV:-1000}
rounds=${ROUNDS:-3}
bench_need bcftools tabix
bench_workdir
bench_driver somscan_merge_bench "${DRIVER:-}"

/usr/bin/python3 - "$work" "$records" "$svs" <<'PY'
import random, sys
work, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(17)
length = 50_000_000
head = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n##contig=<ID=chr2,length=%d>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n") % (length, length)
# Small variants on even positions, structural variants on odd ones.
with open(work + "/small.vcf", "w") as out:
    out.write(head)
    per = n // 2
    for c in ("chr1", "chr2"):
        step = length // per
        for i in range(per):
            out.write("%s\t%d\ts%d\tA\tC\t50\tPASS\tDP=%d\tGT\t0/1\t0/0\n" % (c, 2 * (i * step // 2) + 2, i, 30 + i % 20))
with open(work + "/sv.vcf", "w") as out:
    out.write(head)
    # Grouped by contig (bcftools concat refuses a contig in two blocks),
    # positions in random order within each.
    for i in range(k):
        c = "chr1" if i < k // 2 else "chr2"
        pos = 2 * rng.randrange(length // 2 - 5000) + 1
        out.write("%s\t%d\tv%d\tA\t<DEL>\t60\tPASS\tSVTYPE=DEL;END=%d\tGT\t0/1\t0/0\n" % (c, pos, i, pos + 1000))
PY
bgzip -f "$work/small.vcf"
bgzip -f "$work/sv.vcf"

ours() { "$driver" "$work/small.vcf.gz" "$work/sv.vcf.gz" "$work/ours.vcf.gz" chr1 chr2; }
# The peer sorts the structural variants, then joins both sorted files with
# `bcftools concat -a` (which needs them indexed: the small-variant index is
# made once, outside the timing).
peer() {
  bcftools sort -Oz -o "$work/svs.vcf.gz" "$work/sv.vcf.gz" 2>/dev/null && tabix -f "$work/svs.vcf.gz" &&
    bcftools concat -a --allow-overlaps -Oz -o "$work/peer.vcf.gz" "$work/small.vcf.gz" "$work/svs.vcf.gz" \
      2>/dev/null && tabix -f "$work/peer.vcf.gz"
}
tabix -f "$work/small.vcf.gz"

bench_best t_ours cpu "$rounds" ours
bench_best t_peer cpu "$rounds" peer
bench_same "records" "$(bcftools query -f '%CHROM %POS %ID\n' "$work/ours.vcf.gz" | md5sum)" \
  "$(bcftools query -f '%CHROM %POS %ID\n' "$work/peer.vcf.gz" | md5sum)"
lines=$(bcftools view -H "$work/ours.vcf.gz" | wc -l)
[ "$lines" -eq $((records + svs)) ] || bench_fail "ours wrote $lines records, not $((records + svs))"
tabix -l "$work/ours.vcf.gz" >/dev/null || bench_fail "tabix cannot read our index"
awk -v n="$lines" -v o="$t_ours" -v p="$t_peer" 'BEGIN {
  printf "%-28s %10s %14s\n", "", "cpu s", "lines/cpu s"
  printf "%-28s %10.3f %14.0f\n", "olvex merge", o, n / o
  printf "%-28s %10.3f %14.0f\n", "bcftools sort + concat -a", p, n / p
  printf "ratio (peer cpu / ours): %.2f\n", p / o
}'

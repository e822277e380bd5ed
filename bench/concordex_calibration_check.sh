#!/usr/bin/env bash
# Holds Concordex's report on the calibration set (bench/calibration_set.sh:
# the freebayes and the bcftools calls as eval tracks, the dwgsim truth as
# comp track) against bcftools: per eval track, the "all" row's counts next
# to `bcftools stats` of the eval file (SNP, MNP, indel and multi-allelic
# records, transitions and transversions, the indel length distribution up
# to 10) and nVariantsAtComp next to the records `bcftools isec` finds at
# the same position and of the same kind in the truth (`-c both`). Prints
# one line per value with both numbers; the counts are not all alike by
# rule (see the notes printed with them), so this script reports and does
# not fail on a difference.
#   bash bench/concordex_calibration_check.sh [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/calib}
[ -r "$data/truth.vcf.gz.tbi" ] || bench_fail "no calibration set in $data (run bench/calibration_set.sh)"
for tool in bcftools; do
  command -v "$tool" >/dev/null || bench_fail "missing $tool"
done
bench_build olvex
olvex=$build/olvex
bench_workdir

"$olvex" -t 8 -r "$data/ref.fa" --algo Concordex --name freebayes --eval "$data/freebayes.vcf.gz" \
  --name bcftools --eval "$data/bcftools.vcf.gz" --name truth --comp "$data/truth.vcf.gz" "$work/report.txt" \
  2>"$work/err" || { tail "$work/err" >&2; bench_fail "Concordex failed"; }

for track in freebayes bcftools; do
  bcftools stats "$data/$track.vcf.gz" >"$work/stats.txt"
  bcftools isec -c both -n=2 -w1 "$data/$track.vcf.gz" "$data/truth.vcf.gz" 2>/dev/null | grep -vc '^#' \
    >"$work/isec.txt" || true
  echo "== $track (olvex / bcftools)"
  awk -v track="$track" 'BEGIN { FS = "\t" }
    FNR == 1 { file++ }
    file == 1 && $1 == "SN" { sn[$3] = $4 }
    file == 1 && $1 == "TSTV" { ts = $3; tv = $4 }
    file == 1 && $1 == "IDD" { idd[$3] = $4; indels += $4; if ($3 >= -10 && $3 <= 10) short += $4 }
    file == 2 { isec = $1 }
    file == 3 && /^#/ { next }
    file == 3 && NF == 0 { next }
    file == 3 && !($1 in col) { for (i = 1; i <= NF; i++) col[$1, $i] = i; col[$1] = 1; next }
    file == 3 && $3 == track && $5 == "all" {
      if ($1 == "IndelLengthHistogram") { freq[$col[$1, "Length"]] = $col[$1, "Freq"]; next }
      for (k in col) { split(k, p, SUBSEP); if (p[1] == $1 && p[2] != "") v[$1 "." p[2]] = $col[k] }
    }
    function show(what, ours, theirs) { printf "  %-44s %10s %10s%s\n", what, ours, theirs, ours == theirs ? "" : "  differs" }
    END {
      show("records (CompOverlap nEvalVariants)", v["CompOverlap.nEvalVariants"], sn["number of records:"])
      show("SNP records (CountVariants nSNPs)", v["CountVariants.nSNPs"], sn["number of SNPs:"])
      show("MNP records (CountVariants nMNPs)", v["CountVariants.nMNPs"], sn["number of MNPs:"])
      show("indel records (nInsertions+nDeletions+nComplex)",
           v["CountVariants.nInsertions"] + v["CountVariants.nDeletions"] + v["CountVariants.nComplex"],
           sn["number of indels:"])
      show("mixed records (CountVariants nMixed)", v["CountVariants.nMixed"], sn["number of others:"])
      show("multi-allelic SNP sites", v["MultiallelicSummary.nMultiSNPs"], sn["number of multiallelic SNP sites:"])
      show("multi-allelic sites (SNP + indel)", v["MultiallelicSummary.nMultiSNPs"] + v["MultiallelicSummary.nMultiIndels"],
           sn["number of multiallelic sites:"])
      show("transitions", v["TiTvConcordex.nTi"] + v["MultiallelicSummary.nTi"], ts)
      show("transversions", v["TiTvConcordex.nTv"] + v["MultiallelicSummary.nTv"], tv)
      for (d = -10; d <= 10; d++) if (d != 0)
        show("indel length " d " (fraction of indels up to 10)", freq[d], sprintf("%.2f", idd[d] / (short ? short : 1)))
      show("nVariantsAtComp / isec -c both", v["CompOverlap.nVariantsAtComp"], isec)
    }' "$work/stats.txt" "$work/isec.txt" "$work/report.txt"
done

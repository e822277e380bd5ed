#!/usr/bin/env bash
# Times `olvex -t N -r REF --algo Callgauge` (N = 1, 2 and 8) on a synthetic
# two-sample call set of RECORDS (default 10^6) records and its dbSNP VCF
# against picard-tools CollectVariantCallingMetrics and `bcftools stats` of
# the calls and the dbSNP VCF (their shared and private sites): wall time, CPU time (user + sys) and
# peak memory, and the olvex/picard and olvex/bcftools wall ratios (the goal
# at -t 8: 0.1 of picard's or less). The calls are diploid with two AD values,
# where our reading of genotypes and picard's agree, so before any time is
# printed both tables are checked against picard's, column by column, and
# TOTAL_SNPS against bcftools stats' SNP count over the records we count as
# SNPs (one ALT allele, FILTER exactly PASS or ".", a sample not hom-ref;
# bcftools counts every record with a SNP allele). With RATIOS set, each
# olvex/picard row is also appended there ("Callgauge N olvex picard peer").
#   bash bench/callgauge_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/callgauge, not in the repository) gets
# the reference, the calls and the dbSNP sites once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/callgauge}
records=${RECORDS:-1000000}
threads=${THREADS:-"1 2 8"}

bench_need samtools bcftools bgzip tabix picard-tools python3

# The set, made once in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  python3 - "$data" "$records" <<'PY'
import random, sys
rng = random.Random(11)
data, records = sys.argv[1], int(sys.argv[2])
contigs = [('c%d' % (i + 1), records * 25) for i in range(4)]
with open(data + '/ref.fa', 'w') as out:
    line = 'ACGT' * 15 + '\n'
    for name, length in contigs:
        out.write('>%s\n' % name)
        out.write(line * (length // 60))
header = ['##fileformat=VCFv4.2', '##FILTER=<ID=LowQual,Description="Low quality">',
          '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
          '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">']
header += ['##contig=<ID=%s,length=%d>' % (name, length // 60 * 60) for name, length in contigs]
def base():
    return rng.choice('ACGT')
calls = open(data + '/calls.vcf', 'w')
known = open(data + '/dbsnp.vcf', 'w')
calls.write('\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n')
known.write('\n'.join(header[:2] + header[4:]) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
per = records // len(contigs)
for name, length in contigs:
    for k in range(per):
        pos = 50 + k * 98 + rng.randint(0, 40)
        ref, kind = base(), rng.random()
        if kind < 0.8:
            alts = [rng.choice([b for b in 'ACGT' if b != ref])]
        elif kind < 0.83:
            alts = rng.sample([b for b in 'ACGT' if b != ref], 2)
        elif kind < 0.9:
            alts = [ref + ''.join(base() for _ in range(rng.randint(1, 5)))]
        elif kind < 0.97:
            ref, alts = ref + ''.join(base() for _ in range(rng.randint(1, 5))), [ref]
        else:
            ref, alts = ref + base(), [base() + base() + base()]
        gts = [rng.choice(['0/0', '0/1', '0/1', '1/1', '0|1']) + ':%d,%d' % (rng.randint(0, 40), rng.randint(0, 40))
               for _ in range(2)]
        if gts[0].startswith('0/0') and gts[1].startswith('0/0'):
            gts[1] = '0/1:5,5'
        calls.write('%s\t%d\t.\t%s\t%s\t50\t%s\t.\tGT:AD\t%s\n' % (
            name, pos, ref, ','.join(alts), 'PASS' if rng.random() < 0.9 else 'LowQual', '\t'.join(gts)))
        if rng.random() < 0.5:
            known.write('%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n' % (name, pos, k, ref, ','.join(alts)))
PY
  samtools faidx "$data/ref.fa"
  samtools dict "$data/ref.fa" >"$data/ref.dict"
  for f in calls dbsnp; do
    bgzip -f "$data/$f.vcf"
    tabix -f -p vcf "$data/$f.vcf.gz"
  done
}
if [ ! -r "$data/dbsnp.vcf.gz.tbi" ]; then
  bench_make_data "$data" make_set
fi

# The records of the call set as made (RECORDS only sizes a new one).
records=$(bcftools index -n "$data/calls.vcf.gz")
bench_build olvex
olvex=$build/olvex
bench_workdir

picard=$(bench_timed picard-tools CollectVariantCallingMetrics "INPUT=$data/calls.vcf.gz" "DBSNP=$data/dbsnp.vcf.gz" \
  "SEQUENCE_DICTIONARY=$data/ref.dict" "OUTPUT=$work/picard" THREAD_COUNT=8)
stats=$(bench_timed bcftools stats "$data/calls.vcf.gz" "$data/dbsnp.vcf.gz")
bcftools view --no-version -m2 -M2 -i '(FILTER="PASS" || FILTER=".") && GT!="RR"' -Ou "$data/calls.vcf.gz" |
  bcftools stats - >"$work/snps.stats"
snps=$(awk -F'\t' '$1 == "SN" && $3 == "number of SNPs:" { print $4 }' "$work/snps.stats")
echo "calls: $records records, $snps SNPs by bcftools stats; picard (THREAD_COUNT=8) $picard; bcftools stats $stats (wall cpu MB)"
printf "%-3s | %-22s | %s\n" N "olvex wall cpu MB" "olvex/picard olvex/bcftools wall"
for n in $threads; do
  ours=$(bench_timed "$olvex" -t "$n" -r "$data/ref.fa" --algo Callgauge --vcf "$data/calls.vcf.gz" \
    --dbsnp "$data/dbsnp.vcf.gz" "$work/ours")
  for kind in summary detail; do
    python3 - "$work/ours.variant_calling_${kind}_metrics" "$work/picard.variant_calling_${kind}_metrics" <<'PY' ||
import sys
def rows(path):
    lines = [l.rstrip('\n').split('\t') for l in open(path) if l.strip() and not l.startswith('#')]
    names = [n for n in lines[0] if n]
    return [dict(zip(names, l)) for l in lines[1:]]
ours, picard = rows(sys.argv[1]), rows(sys.argv[2])
assert ours and len(ours) == len(picard), 'row counts differ'
for o, p in zip(ours, picard):
    for name, value in o.items():
        theirs = p[name]
        if theirs == '?':
            assert value == '0', name
        elif name != 'SAMPLE_ALIAS':
            assert abs(float(value) - float(theirs)) <= 1e-4 * max(1.0, abs(float(theirs))), (name, value, theirs)
PY
      bench_fail "the $kind table differs from picard's"
  done
  ourSnps=$(awk -F'\t' 'NR > 1 && $1 == "TOTAL_SNPS" { getline; print $1; exit }' "$work/ours.variant_calling_summary_metrics")
  bench_same "TOTAL_SNPS and bcftools stats' SNPs" "$ourSnps" "$snps"
  [ -z "${RATIOS:-}" ] ||
    printf "Callgauge %s %s %s picard CollectVariantCallingMetrics\n" "$n" "${ours%% *}" "${picard%% *}" >>"$RATIOS"
  printf "%-3s | %-22s | %.3f %.3f\n" "$n" "$ours" \
    "$(awk -v a="${ours%% *}" -v b="${picard%% *}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${ours%% *}" -v b="${stats%% *}" 'BEGIN { print a / b }')"
done

#!/usr/bin/env bash
# Times Mixfilter (cutoff mode, one BOTH model) on a synthetic BGZF call set
# of RECORDS (default 10^6) records and its recal file, at -t 1 and -t 8,
# against the bcftools pipeline doing the same: `bcftools annotate` with the
# recal values (as a tab file of CHROM, POS, REF, ALT, VQSLOD, culprit,
# prepared once and not timed) piped into `bcftools filter -m+ -s LOW_VQSLOD
# -e 'INFO/VQSLOD<0'` writing BGZF and its tabix index. Prints wall time, CPU
# time (user + sys) and peak memory of each, and the olvex/bcftools wall
# ratio (the goal at -t 8: 1 or below). Before any time is printed the
# FILTER, VQSLOD and culprit of every record are checked against the
# pipeline's.
#   bash bench/mixfilter_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/mixfilter, not in the repository) gets
# the reference, the calls, the recal file and the tab file once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/mixfilter}
records=${RECORDS:-1000000}
threads=${THREADS:-"1 8"}

bench_need samtools bcftools bgzip tabix python3

# The set, made once in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  PYTHONPATH="$top/bench" python3 - "$data" "$records" <<'PY'
import random, sys
from synthetic_calls import contig_lines, contigs_for, sites, write_n_reference
rng = random.Random(82)
data, records = sys.argv[1], int(sys.argv[2])
contigs = contigs_for(records)
write_n_reference(data + '/ref.fa', contigs)
contig_lines = contig_lines(contigs)
header = ['##fileformat=VCFv4.2'] + contig_lines
header += ['##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (k, k) for k in ['FS', 'MQ', 'QD', 'SOR']]
header += ['##INFO=<ID=%s,Number=1,Type=Integer,Description="%s">' % (k, k) for k in ['AC', 'AN', 'DP']]
header += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">']
recal_header = ['##fileformat=VCFv4.2'] + contig_lines + [
    '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
    '##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description="Used as a positive training site">',
    '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds of being a true variant">',
    '##INFO=<ID=culprit,Number=1,Type=String,Description="The annotation which was the worst performing">']
calls = open(data + '/calls.vcf', 'w')
recal = open(data + '/recal.vcf', 'w')
tab = open(data + '/tab', 'w')
calls.write('\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n')
recal.write('\n'.join(recal_header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
for name, pos, ref, alt in sites(rng, contigs, records):
    info = 'AC=1;AN=2;DP=%d;FS=%.3f;MQ=%.2f;QD=%.2f;SOR=%.3f' % (
        rng.randint(5, 80), rng.gauss(2, 1), rng.gauss(58, 3), rng.gauss(20, 5), rng.gauss(1, 0.3))
    calls.write('%s\t%d\t.\t%s\t%s\t%.2f\tPASS\t%s\tGT\t0/1\n' % (name, pos, ref, alt, rng.uniform(30, 3000), info))
    lod = '%.4f' % rng.gauss(1, 3)
    culprit = rng.choice(['QD', 'MQ', 'FS', 'SOR'])
    train = ';POSITIVE_TRAIN_SITE' if rng.random() < 0.2 else ''
    recal.write('%s\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d%s;VQSLOD=%s;culprit=%s\n' % (
        name, pos, pos + len(ref) - 1, train, lod, culprit))
    tab.write('%s\t%d\t%s\t%s\t%s\t%s\n' % (name, pos, ref, alt, lod, culprit))
PY
  samtools faidx "$data/ref.fa"
  for f in calls recal; do
    bgzip -f "$data/$f.vcf"
    tabix -f -p vcf "$data/$f.vcf.gz"
  done
  bgzip -f "$data/tab"
  tabix -f -s 1 -b 2 -e 2 "$data/tab.gz"
  printf '%s\n' '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds of being a true variant">' \
    '##INFO=<ID=culprit,Number=1,Type=String,Description="The annotation which was the worst performing">' \
    > "$data/tab.hdr"
  printf '%s\n' '# Variant quality score tranches file' '# Version number 5' \
    'targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity' \
    '99.00,0,100,0.0000,2.0000,-2.0000,VQSRTrancheBOTH0.00to99.00,BOTH,100,99,0.9900' > "$data/both.tranches"
}
if [ ! -r "$data/tab.gz.tbi" ]; then
  bench_make_data "$data" make_set
fi

bench_build olvex
olvex=$build/olvex
bench_workdir

peer() {
  bcftools annotate -a "$data/tab.gz" -h "$data/tab.hdr" -c CHROM,POS,REF,ALT,INFO/VQSLOD,INFO/culprit -Ou \
    "$data/calls.vcf.gz" |
    bcftools filter -m+ -s LOW_VQSLOD -e 'INFO/VQSLOD<0' -Oz -o "$work/peer.vcf.gz" -
  tabix -f -p vcf "$work/peer.vcf.gz"
}
ours() {
  "$olvex" -t "$1" -r "$data/ref.fa" --algo Mixfilter --vcf "$data/calls.vcf.gz" --var_type BOTH \
    --recal "$data/recal.vcf.gz" --tranches_file "$data/both.tranches" "$work/ours.vcf.gz"
}
export -f peer ours
export olvex data work

# FILTER ("." counts as PASS), VQSLOD and culprit of every record.
checksum() {
  bcftools query -f '%CHROM\t%POS\t%FILTER\t%INFO/VQSLOD\t%INFO/culprit\n' "$1" |
    awk 'BEGIN { FS = OFS = "\t" } { if ($3 == ".") $3 = "PASS"; print }' | md5sum | cut -d' ' -f1
}

bench_timed bash -c peer >/dev/null
peer_sum=$(checksum "$work/peer.vcf.gz")
read -r peer_wall peer_cpu peer_mb < <(bench_timed bash -c peer)
printf '%-28s wall %7.2f s  cpu %7.2f s  peak %6d MB\n' "bcftools annotate | filter" "$peer_wall" "$peer_cpu" "$peer_mb"
for t in $threads; do
  bench_timed bash -c "ours $t" >/dev/null
  bench_same "records at -t $t" "$(checksum "$work/ours.vcf.gz")" "$peer_sum"
  read -r wall cpu mb < <(bench_timed bash -c "ours $t")
  ratio=$(awk -v a="$wall" -v b="$peer_wall" 'BEGIN { printf "%.2f", a / b }')
  printf '%-28s wall %7.2f s  cpu %7.2f s  peak %6d MB  wall ratio %s\n' "olvex Mixfilter -t $t" "$wall" "$cpu" "$mb" \
    "$ratio"
done

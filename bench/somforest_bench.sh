#!/usr/bin/env bash
# Times Somforest on a synthetic BGZF tumor/normal call set of RECORDS
# (default 10^6) records with a sealed model of 100 trees of depth 15 per
# variant type (forest_model_bench write: SNPs on five features, indels on
# three), at -t 1 and -t 8, against `bcftools view -Oz` of the same file on
# one thread as the floor of reading and writing it. Before any time is
# printed, the records olvex writes are checked against the peer's (CHROM,
# POS, ID, REF, ALT and every sample's GT, AD and AF), and each FILTER
# against its ML_PROB (MLrejected exactly when not above the cutoff 0.5).
# Prints the best wall time of ROUNDS (default 3) runs of each, the CPU time
# of that run, records per second and the wall ratio to the peer (the goal
# at -t 8: 1 or below).
#   bash bench/somforest_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/somforest, not in the repository) gets
# the reference, the calls and the model once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somforest}
records=${RECORDS:-1000000}
threads=${THREADS:-"1 8"}
rounds=${ROUNDS:-3}

bench_need samtools bcftools bgzip tabix python3
bench_driver forest_model_bench

# The set, made once in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  PYTHONPATH="$top/bench" python3 - "$data" "$records" <<'PY'
import random, sys
from synthetic_calls import contig_lines, contigs_for, sites, write_n_reference
rng = random.Random(147)
data, records = sys.argv[1], int(sys.argv[2])
contigs = contigs_for(records)
write_n_reference(data + '/ref.fa', contigs)
header = ['##fileformat=VCFv4.2'] + contig_lines(contigs)
header += ['##FILTER=<ID=LowQual,Description="Low quality">',
           '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">',
           '##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Somatic">',
           '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
           '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">',
           '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">']
with open(data + '/calls.vcf', 'w') as calls:
    calls.write('\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n')
    for name, pos, ref, alt in sites(rng, contigs, records):
        tdp, ndp = rng.randint(5, 100), rng.randint(5, 100)
        talt, nalt = rng.randint(0, tdp), rng.randint(0, ndp // 4)
        info = 'DP=%d' % (tdp + ndp) + (';SOMATIC' if rng.random() < 0.5 else '')
        filt = 'LowQual' if rng.random() < 0.1 else 'PASS'
        calls.write('%s\t%d\t.\t%s\t%s\t%.2f\t%s\t%s\tGT:AD:AF\t0/1:%d,%d:%.3f\t0/0:%d,%d:%.3f\n' % (
            name, pos, ref, alt, rng.uniform(1, 100), filt, info, tdp - talt, talt, talt / tdp,
            ndp - nalt, nalt, nalt / ndp))
PY
  samtools faidx "$data/ref.fa"
  bgzip -f "$data/calls.vcf"
  tabix -f -p vcf "$data/calls.vcf.gz"
  "$driver" write "$data/m.model" 100 15 "QUAL,DP,AF<0>,AD<0>[1],AD<1>[1]" "DP,QUAL/(DP+1),AF<0>" 147 ||
    bench_fail "cannot write the model"
}
if [ ! -r "$data/calls.vcf.gz.tbi" ] || [ ! -r "$data/m.model" ]; then
  bench_make_data "$data" make_set
fi

bench_build olvex
olvex=$build/olvex
bench_workdir

peer() { bcftools view -Oz -o "$work/peer.vcf.gz" "$data/calls.vcf.gz"; }
ours() {
  "$olvex" -t "$1" -r "$data/ref.fa" --algo Somforest --vcf "$data/calls.vcf.gz" --model "$data/m.model" \
    "$work/ours.vcf.gz"
}

records_sum() {
  bcftools query -f '%CHROM\t%POS\t%ID\t%REF\t%ALT[\t%GT:%AD:%AF]\n' "$1" | md5sum | cut -d' ' -f1
}
# Records whose FILTER disagrees with their probability.
wrong_verdicts() {
  bcftools query -f '%FILTER\t%INFO/ML_PROB\n' "$1" |
    awk -F'\t' '{ rejected = index($1, "MLrejected") > 0; if (rejected != ($2 <= 0.5)) n++ } END { print n + 0 }'
}

peer >/dev/null
peer_sum=$(records_sum "$work/peer.vcf.gz")
n=$(bcftools view -H "$work/peer.vcf.gz" | wc -l)
bench_best peer_wall wall "$rounds" peer
bench_best peer_cpu cpu 1 peer
rate() { awk -v n="$n" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }
printf '%-26s %8d records  wall %7.2f s  cpu %7.2f s  %9s records/s\n' "bcftools view -Oz" "$n" "$peer_wall" \
  "$peer_cpu" "$(rate "$peer_wall")"
for t in $threads; do
  ours "$t" >"$work/stdout" 2>"$work/stderr" || { tail -n 20 "$work/stderr" >&2; bench_fail "olvex -t $t failed"; }
  bench_same "records at -t $t" "$(records_sum "$work/ours.vcf.gz")" "$peer_sum"
  bench_same "FILTER verdicts against ML_PROB at -t $t" "$(wrong_verdicts "$work/ours.vcf.gz")" 0
  grep -q "out of total $n records" "$work/stdout" || bench_fail "summary at -t $t: $(cat "$work/stdout")"
  bench_best wall wall "$rounds" ours "$t"
  bench_best cpu cpu 1 ours "$t"
  ratio=$(awk -v a="$wall" -v b="$peer_wall" 'BEGIN { printf "%.2f", a / b }')
  printf '%-26s %8d records  wall %7.2f s  cpu %7.2f s  %9s records/s  wall ratio %s\n' "olvex Somforest -t $t" \
    "$n" "$wall" "$cpu" "$(rate "$wall")" "$ratio"
done

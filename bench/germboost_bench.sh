#!/usr/bin/env bash
# Times Germboost on a synthetic BGZF germline call set of RECORDS (default
# 10^6) records, about 98 bases apart (bench/synthetic_calls.py), carrying
# the INFO and FORMAT values its rows read, with a sealed bundle of two
# models of 4 classes, 100 iterations and up to 31 leaves a tree
# (scikit-learn classifiers on synthetic rows of 71 and 74 columns, written
# as model text by tests/algo/model/hgb_model_text.py), at -t 1 and -t 8,
# against `bcftools view -Oz` of the same file on one thread as the floor of
# reading and writing it. Before any time is printed, the records olvex
# writes are checked against the peer's (CHROM, POS, ID, REF, ALT, QUAL),
# and each FILTER against its ML_PROB (a class-0 probability above 0.5 is
# always rejected, one below 0.25 never). Prints the best wall time of
# ROUNDS (default 3) runs of each, the CPU time of that run, records per
# second, the wall ratio to the peer, and the CPU seconds of the engine's
# five phases (profile timers of the last run).
#   bash bench/germboost_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/germboost, not in the repository) gets
# the reference, the calls and the bundle once.
# Measured (release build, cores 2-7, load average 26 to 37 from other
# sessions, so wall times are inflated): bcftools view -Oz 14.5 s wall,
# 6.8 s CPU; Germboost -t 1 36.9 s wall, 25.6 s CPU (27,100 records/s,
# ratio 2.54); -t 8 37.1 s wall, 27.1 s CPU. Phase CPU at -t 1: collect_data
# 12.4 s (each record is featured again by every window whose 1000-base
# margin reaches it: about three times at these densities), write_vcf
# 7.2 s, predict 5.2 s, write_data 0.2 s, get_predict 0.01 s. On 5 Mb of
# it, -t 6 took 3.0 s wall against 8.1 s at -t 1 with the same CPU time.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/germboost}
records=${RECORDS:-1000000}
threads=${THREADS:-"1 8"}
rounds=${ROUNDS:-3}

bench_need samtools bcftools bgzip tabix python3
/usr/bin/python3 -c "import sklearn" 2>/dev/null || bench_fail "missing python3-sklearn"
bench_driver germboost_bench

# The set, made once in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  PYTHONPATH="$top/bench" python3 - "$data" "$records" <<'PY'
import random, sys
from synthetic_calls import contig_lines, contigs_for, sites, write_n_reference
rng = random.Random(151)
data, records = sys.argv[1], int(sys.argv[2])
contigs = contigs_for(records)
write_n_reference(data + '/ref.fa', contigs)
header = ['##fileformat=VCFv4.2'] + contig_lines(contigs)
for key, number, kind in (('AC', 'A', 'Integer'), ('AF', 'A', 'Float'), ('AN', '1', 'Integer'),
                          ('DB', '0', 'Flag'), ('DP', '1', 'Integer'), ('Entropy', '1', 'Float'),
                          ('FS', '1', 'Float'), ('MLEAC', 'A', 'Integer'), ('MLEAF', 'A', 'Float'),
                          ('MQ', '1', 'Float'), ('MQRankSum', '1', 'Float'), ('NBQ', '1', 'Float'),
                          ('QD', '1', 'Float'), ('ReadPosEndDist', '1', 'Float'), ('RU', '1', 'String'),
                          ('SOR', '1', 'Float'), ('UDP', '1', 'Integer')):
    header.append('##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, number, kind, key))
for key, number, kind in (('GT', '1', 'String'), ('AD', 'R', 'Integer'), ('DP', '1', 'Integer'),
                          ('GQ', '1', 'Integer'), ('PL', 'G', 'Integer')):
    header.append('##FORMAT=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, number, kind, key))
with open(data + '/calls.vcf', 'w') as calls:
    calls.write('\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n')
    for name, pos, ref, alt in sites(rng, contigs, records):
        dp = rng.randint(5, 60)
        hom = rng.random() < 0.35
        alt_reads = dp - rng.randint(0, 2) if hom else rng.randint(1, dp)
        info = ['AC=%d' % (2 if hom else 1), 'AF=%s' % ('1.00' if hom else '0.500'), 'AN=2',
                'DP=%d' % dp, 'Entropy=%.2f' % rng.uniform(0, 2), 'FS=%.3f' % rng.uniform(0, 30),
                'MLEAC=%d' % (2 if hom else 1), 'MLEAF=%s' % ('1.00' if hom else '0.500'),
                'MQ=%.2f' % rng.uniform(30, 60), 'MQRankSum=%.3f' % rng.uniform(-3, 3),
                'NBQ=%.3f' % rng.uniform(15, 40), 'QD=%.2f' % rng.uniform(1, 35),
                'ReadPosEndDist=%.3f' % rng.uniform(5, 70), 'SOR=%.3f' % rng.uniform(0, 4),
                'UDP=%d' % (dp + rng.randint(0, 5))]
        if rng.random() < 0.3:
            info.append('DB')
        if len(ref) != len(alt):
            info.append('RU=%s' % (alt[1:] if len(alt) > 1 else ref[1:]))
        pl = (rng.randint(100, 900), rng.randint(20, 100), 0) if hom else (rng.randint(50, 900), 0, rng.randint(50, 900))
        calls.write('%s\t%d\t.\t%s\t%s\t%.2f\tPASS\t%s\tGT:AD:DP:GQ:PL\t%s:%d,%d:%d:%d:%d,%d,%d\n' % (
            name, pos, ref, alt, rng.uniform(10, 3000), ';'.join(sorted(info)), '1/1' if hom else '0/1',
            dp - alt_reads, alt_reads, dp, rng.randint(1, 99), pl[0], pl[1], pl[2]))
PY
  samtools faidx "$data/ref.fa"
  bgzip -f "$data/calls.vcf"
  tabix -f -p vcf "$data/calls.vcf.gz"
  for cols in 71 74; do
    mkdir -p "$data/cols$cols"
    OMP_NUM_THREADS=1 /usr/bin/python3 "$top/tests/algo/model/hgb_model_text.py" "$data/cols$cols" --columns "$cols" \
      --iterations 100 --max-depth 0 --max-leaf-nodes 31 --train-rows 20000 --rows 10 --seed "$cols" >/dev/null
  done
  "$driver" bundle "$data/bundle.model" "" Germscan "" "$data/cols71/model.txt" "$data/cols74/model.txt" ||
    bench_fail "cannot seal the bundle"
}
if [ ! -r "$data/calls.vcf.gz.tbi" ] || [ ! -r "$data/bundle.model" ]; then
  bench_make_data "$data" make_set
fi

bench_build olvex
olvex=$build/olvex
bench_workdir

peer() { bcftools view -Oz -o "$work/peer.vcf.gz" "$data/calls.vcf.gz"; }
ours() {
  "$olvex" -t "$1" -r "$data/ref.fa" --algo Germboost --vcf "$data/calls.vcf.gz" --model "$data/bundle.model" \
    "$work/ours.vcf.gz"
}

records_sum() { bcftools query -f '%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\n' "$1" | md5sum | cut -d' ' -f1; }
# Records whose FILTER disagrees with their class-0 probability.
wrong_verdicts() {
  bcftools query -f '%FILTER\t%INFO/ML_PROB\n' "$1" |
    awk -F'\t' '{ rejected = index($1, "MLrejected") > 0
                  if ((rejected && $2 < 0.25) || (!rejected && $2 > 0.5)) n++ } END { print n + 0 }'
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
  rejected=$(bcftools view -H -i 'FILTER~"MLrejected"' "$work/ours.vcf.gz" | wc -l)
  bench_best wall wall "$rounds" ours "$t"
  bench_best cpu cpu 1 ours "$t"
  ratio=$(awk -v a="$wall" -v b="$peer_wall" 'BEGIN { printf "%.2f", a / b }')
  printf '%-26s %8d records  wall %7.2f s  cpu %7.2f s  %9s records/s  wall ratio %s  (%d rejected)\n' \
    "olvex Germboost -t $t" "$n" "$wall" "$cpu" "$(rate "$wall")" "$ratio" "$rejected"
  phases=""
  for phase in collect_data write_data predict get_predict write_vcf; do
    phases+=" $phase $(bench_timer_sum "$work/err" "$phase" cpu)"
  done
  echo "    phase CPU s:$phases"
done

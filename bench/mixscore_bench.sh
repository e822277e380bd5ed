#!/usr/bin/env bash
# Times Mixscore's collection of a call set (the traversal that reads every
# record's annotations and marks it from a resource; bench/mixscore_bench.cpp
# drives it as a run would, since the algo's outputs come later) at -t 1 and
# -t 8 on a synthetic BGZF VCF of RECORDS (default 10^6) records with six
# annotations among other INFO keys, against `bcftools query -f` of the same
# six INFO fields: wall time, CPU time (user + sys), peak memory and the
# olvex/bcftools wall ratio (the goal at -t 8: 1 or below). Before any time is
# printed, every collected value is checked against bcftools'.
#   bash bench/mixscore_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/mixscore, not in the repository) gets the
# reference, the calls and the resource once.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/mixscore}
records=${RECORDS:-1000000}
threads=${THREADS:-"1 8"}
fields='%CHROM\t%POS\t%QD\t%MQ\t%FS\t%SOR\t%ReadPosRankSum\t%MQRankSum\n'

bench_need samtools bcftools bgzip tabix python3

# The set, made once in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  PYTHONPATH="$top/bench" python3 - "$data" "$records" <<'PY'
import random, sys
from synthetic_calls import contig_lines, contigs_for, sites, write_n_reference
rng = random.Random(79)
data, records = sys.argv[1], int(sys.argv[2])
contigs = contigs_for(records)
write_n_reference(data + '/ref.fa', contigs)
keys = ['QD', 'MQ', 'FS', 'SOR', 'ReadPosRankSum', 'MQRankSum']
header = ['##fileformat=VCFv4.2']
header += ['##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (k, k) for k in keys + ['BaseQRankSum', 'ExcessHet']]
header += ['##INFO=<ID=%s,Number=1,Type=Integer,Description="%s">' % (k, k) for k in ['AC', 'AN', 'DP']]
header += ['##INFO=<ID=AF,Number=A,Type=Float,Description="AF">']
header += contig_lines(contigs)
calls = open(data + '/calls.vcf', 'w')
res = open(data + '/resource.vcf', 'w')
calls.write('\n'.join(header) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
res.write('\n'.join(header[:1] + header[-4:]) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
for name, pos, ref, alt in sites(rng, contigs, records):
    info = ['AC=1', 'AF=0.500', 'AN=2', 'BaseQRankSum=%.3f' % rng.gauss(0, 1), 'DP=%d' % rng.randint(5, 80),
            'ExcessHet=3.0103']
    for key in keys:
        if key == 'ReadPosRankSum' and rng.random() < 0.1:
            continue
        info.append('%s=%.3f' % (key, rng.gauss(20, 5) if key in ('QD', 'MQ') else rng.gauss(0, 2)))
    info.sort()
    calls.write('%s\t%d\t.\t%s\t%s\t%.2f\tPASS\t%s\n' % (name, pos, ref, alt, rng.uniform(30, 3000), ';'.join(info)))
    if rng.random() < 0.3:
        res.write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n' % (name, pos, ref, alt))
PY
  samtools faidx "$data/ref.fa"
  for f in calls resource; do
    bgzip -f "$data/$f.vcf"
    tabix -f -p vcf "$data/$f.vcf.gz"
  done
}
if [ ! -r "$data/resource.vcf.gz.tbi" ]; then
  bench_make_data "$data" make_set
fi

bench_driver mixscore_bench "${OLVEX_MIXSCORE_BENCH:-}"
bench_workdir
segment=(--vcf "$data/calls.vcf.gz" --var_type BOTH
  --resource "$data/resource.vcf.gz" --resource_param "hapmap,known=false,training=true,truth=true,prior=15"
  --annotation QD --annotation MQ --annotation FS --annotation SOR --annotation ReadPosRankSum
  --annotation MQRankSum --tranches_file "$work/out.tranches" "$work/out.recal.vcf")

# Every value as bcftools reads it, before anything is timed.
bcftools query -f "$fields" "$data/calls.vcf.gz" >"$work/peer.txt"
"$driver" 8 "$data/ref.fa" "$work/ours.txt" "${segment[@]}" 2>/dev/null
bench_same "entries" "$(wc -l <"$work/ours.txt")" "$(wc -l <"$work/peer.txt")"
paste "$work/ours.txt" "$work/peer.txt" | awk -F'\t' '
  function differ(a, b) { if (a == "." || b == ".") return a != b; d = a - b; if (d < 0) d = -d; return d > 5e-4 }
  { n = NF / 2; if ($1 != $(n + 1) || $2 != $(n + 2)) { print "site " NR; exit 1 }
    for (i = 3; i <= n; i++) if (differ($i, $(n + i))) { print "line " NR " field " i ": " $i " vs " $(n + i); exit 1 } }' ||
  bench_fail "collected values differ from bcftools query"

read -r pwall pcpu pmem <<<"$(bench_timed bcftools query -f "$fields" "$data/calls.vcf.gz")"
printf "%-26s %8s %8s %8s %8s\n" "run ($records records)" wall cpu peak_mb ratio
printf "%-26s %8s %8s %8s %8s\n" "bcftools query" "$pwall" "$pcpu" "$pmem" "1.00"
for t in $threads; do
  read -r wall cpu mem <<<"$(bench_timed "$driver" "$t" "$data/ref.fa" - "${segment[@]}")"
  printf "%-26s %8s %8s %8s %8s\n" "Mixscore collect -t $t" "$wall" "$cpu" "$mem" \
    "$(awk -v a="$wall" -v b="$pwall" 'BEGIN { printf "%.2f", a / b }')"
done

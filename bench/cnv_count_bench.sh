#!/usr/bin/env bash
# Times CNV's per-target read counts (`--create_coverage`, no padding) on a
# 30x exome-like BAM over TARGETS (50,000) capture targets at -t 1 and -t 8
# against `samtools bedcov -c` (single-threaded; its read counts are checked
# cell by cell against ours before any time is printed) and
# `mosdepth --by t.bed -n -t N` (mean depth per target, a different measure
# of the same pass over the reads). Prints wall time, CPU time (user + sys)
# and peak memory of the best of REPEAT (3) runs by wall time, our reads per
# second, and the wall ratios olvex/peer.
#   bash bench/cnv_count_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/cnv_count, not in the repository) gets,
# once, a random reference of 2 x 30 Mb, the targets (100 to 300 bases, one
# every 1,180 bases) and single 100-base reads drawn over each target and 100
# bases of flank on each side at 30x, aligned in place (no aligner: the
# counts do not depend on how reads were placed), 3% of them flagged as
# duplicates.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/cnv_count}
targets=${TARGETS:-50000}
repeat=${REPEAT:-3}

bench_need samtools mosdepth python3

make_data() {
  [ -r "$data/in.bam.bai" ] && [ -r "$data/t.bed" ] && return
  bench_make_data "$data" make_set
}
# The set, made in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  bench_random_ref "$data/ref.fa" 60000000 41
  samtools faidx "$data/ref.fa"
  python3 - "$data" "$targets" <<'PY' | samtools sort -@ 4 -m 1G -o "$data/in.bam" -
import random, sys
data, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
seqs, name = {}, None
for line in open(data + '/ref.fa'):
    if line.startswith('>'):
        name = line[1:].strip()
        seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: ''.join(v) for k, v in seqs.items()}
out = sys.stdout
out.write('@HD\tVN:1.6\tSO:unsorted\n')
for k, s in seqs.items():
    out.write('@SQ\tSN:%s\tLN:%d\n' % (k, len(s)))
out.write('@RG\tID:ex\tSM:exome\tPL:ILLUMINA\n')
qual = 'I' * 100
with open(data + '/t.bed', 'w') as bed:
    per_contig = count // len(seqs)
    n = 0
    for contig, seq in seqs.items():
        for i in range(per_contig):
            start = 1000 + i * 1180 + rng.randint(0, 400)
            stop = start + rng.randint(100, 300)
            bed.write('%s\t%d\t%d\tt%d\n' % (contig, start, stop, n))
            lo, hi = start - 100, stop + 100 - 100
            for _ in range(30 * (stop - start + 200) // 100):
                p = rng.randint(lo, hi)
                flag = (16 if rng.random() < 0.5 else 0) | (1024 if rng.random() < 0.03 else 0)
                out.write('r%d_%d\t%d\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:ex\n'
                          % (n, p, flag, contig, p + 1, seq[p:p + 100], qual))
            n += 1
PY
  samtools index "$data/in.bam"
}

make_data
ref=$data/ref.fa
in=$data/in.bam
bed=$data/t.bed
bench_build olvex
olvex=$build/olvex
bench_workdir
reads=$(samtools idxstats "$in" | awk '{ s += $3 } END { print s }')


# The counts first: ours (rows in reference order, the BED's order here)
# against samtools bedcov -c with the same flags left out (unmapped,
# QC-fail, duplicate; secondary reads are counted as CNV counts them).
"$olvex" -t 8 -r "$ref" -i "$in" --algo CNV --target "$bed" --target_padding 0 --create_coverage "$work/cov.tsv" \
  >/dev/null 2>&1 || bench_fail "olvex failed"
samtools bedcov -c -g SECONDARY "$bed" "$in" | cut -f 1-4,6 >"$work/bedcov.tsv"
grep -v '^#' "$work/cov.tsv" | tail -n +2 >"$work/ours.tsv"
bench_same "per-target read counts" "$(md5sum <"$work/ours.tsv")" "$(md5sum <"$work/bedcov.tsv")"
rows=$(wc -l <"$work/ours.tsv")
echo "CNV per-target read counts: $rows targets, $reads reads; counts equal samtools bedcov -c"

printf "%-3s | %-20s | %-20s | %-20s | %-10s | %s\n" N "olvex wall cpu MB" "samtools bedcov -c" "mosdepth --by" \
  "reads/s" "olvex/bedcov olvex/mosdepth wall"
bedcov=$(bench_best_timed "$repeat" samtools bedcov -c -g SECONDARY "$bed" "$in")
for n in 1 8; do
  ours=$(bench_best_timed "$repeat" "$olvex" -t "$n" -r "$ref" -i "$in" --algo CNV --target "$bed" --target_padding 0 \
    --create_coverage "$work/cov.tsv")
  md=$(bench_best_timed "$repeat" mosdepth -n -t "$n" --by "$bed" "$work/md" "$in")
  awk -v n="$n" -v o="$ours" -v b="$bedcov" -v m="$md" -v r="$reads" 'BEGIN {
    split(o, a, " "); split(b, c, " "); split(m, d, " ")
    printf "%-3s | %-20s | %-20s | %-20s | %-10.0f | %.2f %.2f\n", n, o, b, m, r / a[1], a[1] / c[1], a[1] / d[1] }'
done

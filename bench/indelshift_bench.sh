#!/usr/bin/env bash
# Times the streaming pass of indel realignment (target creation, holding
# reads back, mate fixing; no read is cleaned: the input has no indels)
#   olvex -t N -r REF -i IN --algo Indelshift OUT
# against the plain read copy `olvex -t N -r REF -i IN --algo Bamsink OUT` for
# N = 1 and 8, on a simulated coordinate-sorted BAM of 2 M reads (1 M pairs,
# 2x101, insert about 350, a few mismatches, no indels) made here. Checks that
# both outputs hold the same records apart from the mate fields the fixer
# writes, then prints the best CPU and wall time of REPEAT runs (default 3)
# and the Indelshift/Bamsink ratio (the goal: at most 1.5).
#   bash bench/indelshift_bench.sh
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
threads=${THREADS:-"1 8"}
pairs=${PAIRS:-1000000}

bench_build olvex
olvex=$build/olvex
bench_workdir

python3 - "$work" "$pairs" <<'EOF'
import random, sys
work, pairs = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
contigs = [("chr1", 6000000), ("chr2", 4000000)]
seqs = {n: "".join(rng.choice("ACGT") for _ in range(l)) for n, l in contigs}
with open(work + "/ref.fa", "w") as f:
    for n, l in contigs:
        f.write(">%s\n" % n)
        s = seqs[n]
        for i in range(0, l, 60):
            f.write(s[i:i + 60] + "\n")
comp = str.maketrans("ACGT", "TGCA")
L = 101
with open(work + "/in.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n")
    for n, l in contigs:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (n, l))
    f.write("@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n")
    total = sum(l for _, l in contigs)
    for k in range(pairs):
        r = rng.randrange(total)
        name, length = contigs[0] if r < contigs[0][1] else contigs[1]
        ins = max(L + 20, int(rng.gauss(350, 40)))
        start = rng.randrange(length - ins - 1)
        s = seqs[name]
        q = "I" * L
        def read(b):
            b = list(b)
            for _ in range(rng.randrange(3)):
                i = rng.randrange(L)
                b[i] = rng.choice("ACGT")
            return "".join(b)
        a = read(s[start:start + L])
        bpos = start + ins - L
        b = read(s[bpos:bpos + L])
        tlen = ins
        qn = "p%d" % k
        f.write("%s\t99\t%s\t%d\t60\t101M\t=\t%d\t%d\t%s\t%s\tMC:Z:101M\tMQ:i:60\tRG:Z:rg1\n"
                % (qn, name, start + 1, bpos + 1, tlen, a, q))
        f.write("%s\t147\t%s\t%d\t60\t101M\t=\t%d\t%d\t%s\t%s\tMC:Z:101M\tMQ:i:60\tRG:Z:rg1\n"
                % (qn, name, bpos + 1, start + 1, -tlen, b, q))
EOF
samtools faidx "$work/ref.fa"
samtools sort -@ 4 -o "$work/in.bam" "$work/in.sam"
samtools index "$work/in.bam"
rm -f "$work/in.sam"
echo "input: $(samtools view -c "$work/in.bam") reads"

# Records without MC, MQ and TLEN (the fields the fixer may rewrite), sorted.
records_sum() {
  samtools view "$1" | awk 'BEGIN { FS = OFS = "\t" } { $9 = "*"; out = $1
      for (i = 2; i <= NF; i++) if ($i !~ /^(MC|MQ):/) out = out OFS $i; print out }' | sort | md5sum | cut -d' ' -f1
}

printf "%-3s | %-18s | %-18s | %s\n" "N" "Indelshift cpu/wall" "Bamsink cpu/wall" "ratio cpu wall"
for n in $threads; do
  bench_best ic cpu "$repeat" "$olvex" -t "$n" -r "$work/ref.fa" -i "$work/in.bam" --algo Indelshift "$work/i.bam"
  bench_best iw wall 1 "$olvex" -t "$n" -r "$work/ref.fa" -i "$work/in.bam" --algo Indelshift "$work/i.bam"
  bench_best bc cpu "$repeat" "$olvex" -t "$n" -r "$work/ref.fa" -i "$work/in.bam" --algo Bamsink "$work/b.bam"
  bench_best bw wall 1 "$olvex" -t "$n" -r "$work/ref.fa" -i "$work/in.bam" --algo Bamsink "$work/b.bam"
  bench_same "records of the outputs" "$(records_sum "$work/i.bam")" "$(records_sum "$work/b.bam")"
  printf "%-3s | %7.2fs %7.2fs | %7.2fs %7.2fs | %5.2f %5.2f\n" "$n" "$ic" "$iw" "$bc" "$bw" \
    "$(awk -v a="$ic" -v b="$bc" 'BEGIN { print a / b }')" "$(awk -v a="$iw" -v b="$bw" 'BEGIN { print a / b }')"
done

#!/usr/bin/env bash
# Regenerates the metrics fixture in this folder (fixed seeds; needs python3,
# dwgsim, bwa and samtools):
#   ref.fa, ref.fa.fai  chr1 (180 kb, N run at 60000-60999), chr2 (120 kb),
#                       chrS (80 bases, shorter than a read)
#   metrics.bam(.bai)   pairs of two samples and three libraries (read groups
#                       rgA1 and rgA2 of sample SA with 2x100 reads, rgB1 of
#                       sample SB with 2x90 reads), about 4% of them random
#                       sequence left unmapped, a few pairs sequenced twice and
#                       three pairs reaching past the end of chrS; aligned with
#                       bwa mem, duplicates marked by samtools markdup, every
#                       53rd record flagged as failing the vendor check
#   score300.txt.gz(.tbi) not made here: the duplicate score file of
#                       metrics.bam, `olvex -i metrics.bam --algo Pairtally
#                       --pair_start_dist_thr 300 --score_info_reduce 0`
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Relative names keep the temporary folder out of the @PG lines.
cd "$work"

python3 - <<'PY'
import random
rng = random.Random(20261213)
def bases(n):
    return ''.join(rng.choice('ACGT') for _ in range(n))
def revcomp(s):
    return s[::-1].translate(str.maketrans('ACGT', 'TGCA'))
chrS = bases(80)
contigs = [('chr1', bases(60000) + 'N' * 1000 + bases(119000)), ('chr2', bases(120000)), ('chrS', chrS)]
with open('ref.fa', 'w') as out:
    for name, seq in contigs:
        out.write('>' + name + '\n')
        for i in range(0, len(seq), 60):
            out.write(seq[i:i + 60] + '\n')
# Pairs of rgB1 (2x90) over chrS: most of each read on the contig, the rest
# random, so the alignments are clipped at the contig's ends.
with open('chrS.1.fq', 'w') as r1, open('chrS.2.fq', 'w') as r2:
    for k, (a, b) in enumerate([(0, 70), (5, 75), (10, 80)]):
        one = chrS[a:b] + bases(90 - (b - a))
        two = revcomp(bases(90 - (b - a)) + chrS[a:b])
        qual = ''.join(chr(33 + rng.randint(10, 40)) for _ in range(90))
        r1.write('@chrS_pair_%d\n%s\n+\n%s\n' % (k, one, qual))
        r2.write('@chrS_pair_%d\n%s\n+\n%s\n' % (k, two, qual[::-1]))
PY
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null

# id sample library seed pairs read-length
libs=("rgA1 SA libA1 101 420 100" "rgA2 SA libA2 202 300 100" "rgB1 SB libB1 303 360 90")
parts=()
for lib in "${libs[@]}"; do
  read -r id sample library seed pairs len <<<"$lib"
  dwgsim -z "$seed" -N "$pairs" -1 "$len" -2 "$len" -d 320 -s 40 -e 0.005-0.03 -E 0.01-0.05 \
    -r 0.001 -R 0.1 -y 0.04 -n 2 -o 1 -P "$id" ref.fa "$id" >/dev/null 2>&1
  for end in 1 2; do
    gzip -dc "$id.bwa.read$end.fastq.gz" >"$id.$end.fq"
    # A few pairs sequenced twice under other names: markdup has duplicates.
    sed -n '1,120{1~4s/^@/@dup_/;p}' "$id.$end.fq" >"$id.$end.dup"
    cat "$id.$end.dup" >>"$id.$end.fq"
    if [ "$id" = rgB1 ]; then cat "chrS.$end.fq" >>"$id.$end.fq"; fi
  done
  bwa mem -t 2 -R "@RG\tID:$id\tSM:$sample\tLB:$library\tPL:ILLUMINA" ref.fa "$id.1.fq" "$id.2.fq" 2>/dev/null |
    samtools fixmate -m - - | samtools sort -o "$id.bam" -
  parts+=("$id.bam")
done
samtools merge -f -c -p merged.bam "${parts[@]}"
samtools markdup -s merged.bam marked.bam 2>/dev/null
samtools view -h -x AS -x XS -x ms marked.bam |
  awk 'BEGIN{OFS="\t"} /^@/{print; next} {if (++n % 53 == 0 && int($2 / 512) % 2 == 0) $2 += 512; print}' |
  samtools view -b -o metrics.bam -
samtools index metrics.bam
cp ref.fa ref.fa.fai metrics.bam metrics.bam.bai "$here/"

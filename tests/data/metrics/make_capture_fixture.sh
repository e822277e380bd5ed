#!/usr/bin/env bash
# Regenerates the capture fixture in this folder from ref.fa (fixed seeds;
# needs python3, dwgsim, bwa, samtools and picard-tools):
#   capture.bam(.bai)          2x100 pairs simulated from target regions and
#                              300 bases of flank on each side, plus a thin
#                              background over the whole reference; aligned
#                              with bwa mem, duplicates marked by samtools
#                              markdup, every 61st record flagged as failing
#                              the vendor check
#   capture_targets.bed        31 targets on chr1 and chr2, none overlapping
#                              (one across the start of chr1's N run)
#   capture_baits.bed          120-base baits tiled over each target widened
#                              by 40 bases, and three baits without a target
#   capture_targets.interval_list, capture_baits.interval_list
#                              the two BED files through picard-tools
#                              BedToIntervalList against the BAM's header
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$here/ref.fa" "$here/ref.fa.fai" .

python3 - <<'PY'
import random
rng = random.Random(20261214)
targets = []
for contig, length, n in (('chr1', 180000, 20), ('chr2', 120000, 10)):
    slots = sorted(rng.sample(range(1, length // 3000 - 1), n))
    for s in slots:
        start = s * 3000 + rng.randint(0, 1500)
        targets.append((contig, start, start + rng.randint(80, 400)))
# One across the start of the N run (60000).
targets.append(('chr1', 59900, 60100))
targets.sort(key=lambda t: (t[0], t[1]))
baits = []
for contig, start, end in targets:
    b = start - 40
    while b < end + 40:
        baits.append((contig, b, b + 120))
        b += 100
for start in (100500, 104000, 110000):
    baits.append(('chr2', start, start + 120))
baits.sort(key=lambda t: (t[0], t[1]))
with open('capture_targets.bed', 'w') as out:
    for i, (c, s, e) in enumerate(targets):
        out.write('%s\t%d\t%d\ttarget_%d\n' % (c, s, e, i))
with open('capture_baits.bed', 'w') as out:
    for i, (c, s, e) in enumerate(baits):
        out.write('%s\t%d\t%d\tbait_%d\n' % (c, s, e, i))
# The target regions with their flanks, as samtools faidx region strings.
with open('regions.txt', 'w') as out:
    for c, s, e in targets:
        out.write('%s:%d-%d\n' % (c, max(1, s - 300 + 1), e + 300))
PY
samtools faidx -r regions.txt ref.fa >regions.fa
samtools faidx regions.fa
bwa index ref.fa 2>/dev/null

# Reads of the regions (the bulk) and of the whole reference (background).
dwgsim -z 11 -N 1500 -1 100 -2 100 -d 190 -s 40 -e 0.001-0.01 -E 0.002-0.02 -r 0.001 -R 0.1 -y 0 -n 2 -o 1 \
  -P cap regions.fa cap >/dev/null 2>&1
dwgsim -z 12 -N 200 -1 100 -2 100 -d 300 -s 40 -e 0.001-0.01 -E 0.002-0.02 -r 0.001 -R 0.1 -y 0.02 -n 2 -o 1 \
  -P bg ref.fa bg >/dev/null 2>&1
for end in 1 2; do
  gzip -dc "cap.bwa.read$end.fastq.gz" >"all.$end.fq"
  gzip -dc "bg.bwa.read$end.fastq.gz" >>"all.$end.fq"
  # Some pairs sequenced twice under other names: markdup has duplicates.
  gzip -dc "cap.bwa.read$end.fastq.gz" | sed -n '1,600{1~4s/^@/@dup_/;p}' >>"all.$end.fq"
done
bwa mem -t 2 -R '@RG\tID:cap\tSM:S\tLB:capLib\tPL:ILLUMINA' ref.fa all.1.fq all.2.fq 2>/dev/null |
  samtools fixmate -m - - | samtools sort -o sorted.bam -
samtools markdup -s sorted.bam marked.bam 2>/dev/null
samtools view -h -x AS -x XS -x ms marked.bam |
  awk 'BEGIN{OFS="\t"} /^@/{print; next} {if (++n % 61 == 0 && int($2 / 512) % 2 == 0) $2 += 512; print}' |
  samtools view -b -o capture.bam -
samtools index capture.bam
for list in targets baits; do
  picard-tools BedToIntervalList I="capture_$list.bed" O="capture_$list.interval_list" SD=capture.bam \
    QUIET=true VERBOSITY=ERROR >/dev/null 2>&1
done
cp capture.bam capture.bam.bai capture_targets.bed capture_baits.bed capture_targets.interval_list \
  capture_baits.interval_list "$here/"

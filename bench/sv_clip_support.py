#!/usr/bin/env python3
"""Clip support at the planted breakends, counted straight from the tumor BAM
(samtools view) beside what Somscan's first stage recorded.

  sv_clip_support.py DATA DATAFILE
      DATA      a directory of bench/sv_somatic_bench.sh (truth.tsv, tumor.bam)
      DATAFILE  the first stage's data file of a run on it
                (--keep_tmp_output --sv_data_tmp_output NAME.vcf.gz)

Per breakend and per clip locus within 3 bases of it (side L: reads whose
alignment starts there behind a soft clip; side R: reads whose alignment ends
there before one): "bam=A/C" with C the clipped tumor reads (not unmapped,
QC-failed, duplicate or of mapping quality 255; clip shorter than 1.5 x the
rest) and A the most of them that agree with one seed (a clip of 10 bases or
more: the other clips equal its bases next to the junction and the anchors
agree over up to 25 bases there), then "first=" the rct of the first stage's
line at that locus, or "-" when it wrote none. Then the first stage's lines
within 20 bases. The first stage may differ from A: a forward/reverse read
whose clip lies beyond its fragment is not a clip there, unclipped tumor reads
that carry the junction add to the count, and a conflict moves the locus.
"""
import collections
import gzip
import re
import subprocess
import sys

CIGAR = re.compile(r'(\d+)([MIDNSHP=X])')


def clips(fields):
    pos = int(fields[3]) - 1
    ops = [(int(n), o) for n, o in CIGAR.findall(fields[5])]
    end = pos + sum(n for n, o in ops if o in 'MDN=X')
    seq = fields[9]
    found = []
    if ops[0][1] == 'S':
        c = ops[0][0] + (ops[1][0] if len(ops) > 1 and ops[1][1] == 'I' else 0)
        found.append(('L', pos, seq[:c], seq[c:]))
    if ops[-1][1] == 'S':
        c = ops[-1][0] + (ops[-2][0] if len(ops) > 1 and ops[-2][1] == 'I' else 0)
        found.append(('R', end, seq[len(seq) - c:], seq[:len(seq) - c]))
    return found


def agreeing(group, side):
    group = sorted(group, key=lambda x: -len(x[0]))
    best = 0
    for i, (seed_clip, seed_anchor) in enumerate(group):
        if len(seed_clip) < 10:
            break
        n = 1
        for clip, anchor in group[i + 1:]:
            m = min(len(anchor), len(seed_anchor), 25)
            if side == 'L':
                n += seed_clip.endswith(clip) and anchor[:m] == seed_anchor[:m]
            else:
                n += seed_clip.startswith(clip) and anchor[-m:] == seed_anchor[-m:]
        best = max(best, n)
    return best


def main(data, data_file):
    points = collections.defaultdict(dict)
    with gzip.open(data_file, 'rt') as f:
        for line in f:
            if line.startswith('#'):
                continue
            col = line.rstrip('\n').split('\t')
            info = dict(kv.split('=', 1) for kv in col[7].split(';'))
            points[col[0]][(info['type'], int(col[1]))] = info
    for line in open(data + '/truth.tsv'):
        eid, kind, *ends = line.split()
        for end in ends:
            contig, b = end.rsplit(':', 1)
            b = int(b)
            out = subprocess.run(['samtools', 'view', '-F', '0x604', data + '/tumor.bam',
                                  '%s:%d-%d' % (contig, max(1, b - 200), b + 200)],
                                 capture_output=True, text=True, check=True).stdout
            groups = collections.defaultdict(list)
            for read in out.splitlines():
                fields = read.split('\t')
                if int(fields[4]) == 255:
                    continue
                for side, p, clip, anchor in clips(fields):
                    if abs(p - b) <= 3 and clip and anchor and len(clip) < 1.5 * len(anchor):
                        groups[(side, p)].append((clip, anchor))
            here = []
            for (side, p), group in sorted(groups.items()):
                rec = points[contig].get((side, p + 1))
                here.append('%s%d bam=%d/%d first=%s' % (side, p + 1, agreeing(group, side), len(group),
                                                         rec['rct'] if rec else '-'))
            near = ['%s%d rct=%s' % (t, p, i['rct']) for (t, p), i in sorted(points[contig].items(), key=lambda x: x[0][1])
                    if abs(p - b - 1) <= 20]
            print('%s %s %s:%d  %s  | first stage: %s' % (eid, kind, contig, b + 1, '; '.join(here) or '-',
                                                         ', '.join(near) or '-'))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])

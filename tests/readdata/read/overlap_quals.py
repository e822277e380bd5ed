"""Qualities of overlapping mates as clip pairs report them.

For every mapped pair on one contig whose reads are both aligned without
indels or clips, each base that the mate also covers keeps at most quality 20
when the two bases agree and gets 0 when they differ. Prints one line per
read: name, flag and the adjusted qualities separated by commas.
"""
import re
import sys

import pysam

reads = {}
with pysam.AlignmentFile(sys.argv[1]) as bam:
    for r in bam.fetch(until_eof=True):
        if r.is_unmapped or r.is_secondary or r.is_supplementary:
            continue
        if not re.fullmatch(r"\d+M", r.cigarstring or ""):
            continue
        reads.setdefault(r.query_name, []).append(r)

for name, pair in reads.items():
    if len(pair) != 2 or pair[0].reference_id != pair[1].reference_id:
        continue
    for r, m in (pair, pair[::-1]):
        q = list(r.query_qualities)
        for i in range(r.query_length):
            j = r.reference_start + i - m.reference_start
            if 0 <= j < m.query_length:
                q[i] = min(q[i], 20) if r.query_sequence[i] == m.query_sequence[j] else 0
        print("%s\t%d\t%s" % (name, r.flag, ",".join(map(str, q))))

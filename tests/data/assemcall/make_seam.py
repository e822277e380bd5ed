#!/usr/bin/env python3
"""The seam fixture: 10 kb of the 2 Mb simulated genome of
bench/assemcall_bench.sh (15x, dwgsim + bwa mem, chr1:280001-290000) as a
contig of its own. Reads lying wholly inside the stretch are kept, moved by
-280000; their mates are kept when they lie inside too, else the read
becomes unpaired. A variant at 5,017 sits in an active region across a shard
seam at 5,000 (--traverse_param 5000/1000).
    python3 make_seam.py DATA_DIR OUT_DIR
"""
import sys

import pysam

data, out = sys.argv[1], sys.argv[2]
start, end = 280000, 290000
fasta = pysam.FastaFile(data + "/ref.fa")
seq = fasta.fetch("chr1", start, end)
with open(out + "/seam.fa", "w") as f:
    f.write(">chr1\n")
    for i in range(0, len(seq), 60):
        f.write(seq[i:i + 60] + "\n")
pysam.faidx(out + "/seam.fa")

src = pysam.AlignmentFile(data + "/sim.bam")
header = src.header.to_dict()
header["SQ"] = [{"SN": "chr1", "LN": end - start}]
header.pop("PG", None)
inside = lambda pos, rend: pos is not None and pos >= start and rend is not None and rend <= end
reads = [r for r in src.fetch("chr1", start, end) if not r.is_unmapped and inside(r.reference_start, r.reference_end)]
kept = {(r.query_name, r.is_read1) for r in reads}
with pysam.AlignmentFile(out + "/seam.bam", "wb", header=header) as o:
    for r in reads:
        a = pysam.AlignedSegment(o.header)
        a.query_name = r.query_name
        a.query_sequence = r.query_sequence
        a.query_qualities = r.query_qualities
        a.flag = r.flag
        a.reference_id = 0
        a.reference_start = r.reference_start - start
        a.mapping_quality = r.mapping_quality
        a.cigartuples = r.cigartuples
        a.set_tags([t for t in r.get_tags() if t[0] in ("RG", "NM")])
        if r.is_paired and (r.query_name, not r.is_read1) in kept:
            a.next_reference_id = 0
            a.next_reference_start = r.next_reference_start - start
            a.template_length = r.template_length
        else:
            a.flag = r.flag & ~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80)
            a.next_reference_id = -1
            a.next_reference_start = -1
            a.template_length = 0
        o.write(a)
pysam.index(out + "/seam.bam")

# Prints, for every record of a BAM file in file order, the exclusive
# reference end pysam computes from the cigar, or -1 when it has none.
import sys

import pysam

with pysam.AlignmentFile(sys.argv[1], "rb", check_sq=False) as bam:
    out = sys.stdout
    for rec in bam.fetch(until_eof=True):
        end = rec.reference_end
        out.write("%d\n" % (-1 if end is None else end))

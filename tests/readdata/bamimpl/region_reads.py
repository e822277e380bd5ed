# For each region "contig beg end" (0-based, end exclusive) read from standard
# input, prints "#" and then "name flag pos" (1-based) of every record the
# index iterator returns for it, as `samtools view in.bam contig:beg+1-end`.
import sys

import pysam

with pysam.AlignmentFile(sys.argv[1], "rb") as bam:
    out = sys.stdout
    for line in sys.stdin:
        contig, beg, end = line.split()
        out.write("#\n")
        for rec in bam.fetch(contig, int(beg), int(end)):
            out.write("%s %d %d\n" % (rec.query_name, rec.flag, rec.reference_start + 1))

#!/usr/bin/python3
# Oracle for the VCF cache tests: the raw lines of a bgzipped, tabix-indexed
# VCF that overlap each window, as htslib's tabix reader finds them (record
# ends from REF length, or INFO END=). Windows come one per line on standard
# input as "contig<TAB>begin<TAB>end" (0-based, half-open); for each, one
# line "=" and then the overlapping records in file order.
import sys

import pysam


def main():
    tbx = pysam.TabixFile(sys.argv[1])
    contigs = set(tbx.contigs)
    out = sys.stdout
    for row in sys.stdin:
        contig, beg, end = row.rstrip("\n").split("\t")
        out.write("=\n")
        if contig not in contigs or int(beg) >= int(end):
            continue
        for line in tbx.fetch(contig, int(beg), int(end)):
            out.write(line)
            out.write("\n")


if __name__ == "__main__":
    main()

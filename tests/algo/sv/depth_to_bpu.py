#!/usr/bin/env python3
"""Pileup files from `samtools depth -aa` output on standard input.

Writes PREFIX_CONTIG.bpu for every contig in the input: 32-bit little-endian
counts, entry k the depth at position k + 1. The positions of a contig must
run 1, 2, 3, ... without gaps (which -aa guarantees for whole contigs).
"""
import array
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: depth_to_bpu.py PREFIX < depth.txt")
    prefix = sys.argv[1]
    contig, depths = None, array.array("I")

    def flush():
        if contig is None:
            return
        if sys.byteorder != "little":
            depths.byteswap()
        with open("%s_%s.bpu" % (prefix, contig), "wb") as out:
            depths.tofile(out)

    for line in sys.stdin:
        name, pos, depth = line.rstrip("\n").split("\t")[:3]
        if name != contig:
            flush()
            contig, depths = name, array.array("I")
        if int(pos) != len(depths) + 1:
            sys.exit("depth_to_bpu.py: %s: position %s out of order" % (name, pos))
        depths.append(int(depth))
    flush()


main()

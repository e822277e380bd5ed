#!/usr/bin/python3
"""How well a BAM's base qualities predict its errors.

    measure_quality_error.py REF.fa TRUTH.vcf CONTIG READS.bam...

For every BAM, counts per reported quality the aligned bases of mapped
primary reads (mapping quality 1 to 254, no indels or skips) on CONTIG and
their mismatches against the reference, leaving out the truth sites. Prints
per BAM one line: the observation-weighted mean of |reported - empirical|
over the qualities with at least 500 bases (empirical = -10 log10 of the
mismatch rate), then the bases and the overall mismatch rate.
"""
import math
import sys
from collections import Counter

import pysam


def main():
    ref_path, truth_path, contig = sys.argv[1:4]
    ref = pysam.FastaFile(ref_path).fetch(contig).upper()
    truth = set()
    for line in open(truth_path):
        if line.startswith("#"):
            continue
        f = line.split("\t")
        if f[0] == contig:
            truth.update(range(int(f[1]) - 1, int(f[1]) - 1 + len(f[3])))
    for path in sys.argv[4:]:
        bases, errors = Counter(), Counter()
        for r in pysam.AlignmentFile(path).fetch(contig):
            if r.flag & 0xF04 or r.mapping_quality in (0, 255):
                continue
            if any(op not in (0, 4) for op, _ in r.cigartuples):
                continue
            seq, qual = r.query_sequence, r.query_qualities
            for q, p in r.get_aligned_pairs(matches_only=True):
                if p in truth or seq[q] not in "ACGT":
                    continue
                bases[qual[q]] += 1
                errors[qual[q]] += seq[q] != ref[p]
        total = sum(bases.values())
        gap, weight = 0.0, 0
        for q, n in bases.items():
            if n < 500:
                continue
            empirical = -10.0 * math.log10(max(errors[q], 1) / n)
            gap += n * abs(q - empirical)
            weight += n
        print("%.4f %d %.6f" % (gap / weight if weight else float("nan"), total, sum(errors.values()) / total))


if __name__ == "__main__":
    main()

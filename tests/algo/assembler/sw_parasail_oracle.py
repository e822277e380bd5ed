#!/usr/bin/python3
"""Optimal affine-gap alignment scores from parasail.

Reads one case per line, tab-separated: mode, reference, query, match,
mismatch, gap open, gap extend (the last four as the aligner's signed
scores). Prints the score per case. Modes:
  sw     local alignment
  nw     global alignment
  sg     semi-global: both ends of both texts free
  sg_de  semi-global: only the end of the reference free
parasail takes the query first and the reference (its database sequence)
second, and positive penalties: a gap of k bases costs open + (k - 1) x
extend, so the aligner's gapOpen and gapExtend map to their negatives.
"""
import sys

import parasail

MODES = {"sw": parasail.sw, "nw": parasail.nw, "sg": parasail.sg, "sg_de": parasail.sg_de}

matrices = {}
for line in sys.stdin:
    mode, ref, query, match, mismatch, gap_open, gap_extend = line.rstrip("\n").split("\t")
    key = (int(match), int(mismatch))
    if key not in matrices:
        matrices[key] = parasail.matrix_create("ACGTN", key[0], key[1])
    result = MODES[mode](query, ref, -int(gap_open), -int(gap_extend), matrices[key])
    print(result.score)

"""Independent evaluation of pileup likelihood table rows.

Reads lines from standard input:
    single PLOIDY Q BASE
    paired Q1 Q2 BASE1 BASE2          (ploidy 2)
and prints, per line, the row's values (one per genotype of the bases
A, C, G, T at that ploidy, in VCF genotype order) separated by blanks.

Genotypes are enumerated here from scratch: all allele-count vectors over
four bases summing to the ploidy, ordered as VCF orders genotypes (sorted
by the allele indices of the genotype read from the last copy backwards).
"""
import itertools
import sys

import numpy as np


def genotypes(ploidy):
    # Multisets of allele indices, ordered as VCF does: by the sorted
    # indices compared from the highest position down.
    sets = list(itertools.combinations_with_replacement(range(4), ploidy))
    sets.sort(key=lambda s: tuple(reversed(s)))
    return [np.bincount(np.array(s, dtype=int), minlength=4) for s in sets]


def fragment(ploidy):
    # log10 P(true base k | allele a), as a [k, a] matrix.
    if ploidy == 2:
        same, other = np.log10(1 - 1e-4), np.log10(1e-4 / 3)
        return np.where(np.eye(4, dtype=bool), same, other)
    return np.where(np.eye(4, dtype=bool), 0.0, -np.inf)


def observed(i, q):
    # log10 P(observed base i | true base k, quality q) for k = 0..3.
    with np.errstate(divide="ignore"):
        same = np.log10(1 - 10.0 ** (-q / 10.0))
    other = -q / 10.0 - np.log10(3.0)
    return np.array([same if k == i else other for k in range(4)])


def row(ploidy, terms):
    frag = fragment(ploidy)
    h = np.array([np.sum(10.0 ** (frag[:, a] + terms)) for a in range(4)])
    with np.errstate(divide="ignore"):
        return [np.log10(np.dot(n, h)) - np.log10(ploidy) for n in genotypes(ploidy)]


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "single":
            ploidy, q, i = map(int, words[1:])
            values = row(ploidy, observed(i, q))
        else:
            q1, q2, i, e = map(int, words[1:])
            t1 = observed(i, q1) if q1 > 0 else np.zeros(4)
            t2 = observed(e, q2) if q2 > 0 else np.zeros(4)
            values = row(2, t1 + t2)
        print(" ".join(repr(float(v)) for v in values))


if __name__ == "__main__":
    main()

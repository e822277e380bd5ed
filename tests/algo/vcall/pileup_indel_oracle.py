"""Independent evaluation of indel genotype likelihoods from read rows.

Reads from standard input a first line "PLOIDY N SAMPLES" (N candidate
haplotypes besides the reference) and then one line per read:
    SAMPLE V0 V1 .. VN
the read's log10 likelihoods against the reference and each candidate
haplotype. Prints one line per sample: its genotype log10 likelihoods in VCF
genotype order over the N + 1 haplotypes, shifted so that the best is 0 and
rounded to tenths, or "none" for a sample without reads.

A read's likelihood under a genotype is the mean of its haplotype
likelihoods weighted by the copies of each haplotype; the log10 sum is taken
with the approximate rule of the caller: log10(10^a + 10^b) is the larger
value plus log10(1 + 10^(-j/10000)), j the difference times 10000 rounded
to the nearest integer, or the larger value alone from a difference of 8 on.
"""
import itertools
import math
import sys


def add_approx(a, b):
    high, low = max(a, b), min(a, b)
    if low == -math.inf:
        return high
    diff = high - low
    if diff >= 8.0:
        return high
    j = int(diff * 10000.0 + 0.5)
    return high + math.log10(1.0 + math.pow(10.0, -j / 10000.0))


def genotypes(alleles, ploidy):
    # Multisets of allele indices in VCF order: compared from the highest
    # index of the sorted multiset down.
    sets = list(itertools.combinations_with_replacement(range(alleles), ploidy))
    sets.sort(key=lambda s: tuple(reversed(s)))
    return [[s.count(a) for a in range(alleles)] for s in sets]


def main():
    first = sys.stdin.readline().split()
    ploidy, n, samples = int(first[0]), int(first[1]), int(first[2])
    rows = {s: [] for s in range(samples)}
    for line in sys.stdin:
        f = line.split()
        if f:
            rows[int(f[0])].append([float(x) for x in f[1:]])
    for s in range(samples):
        if not rows[s]:
            print("none")
            continue
        gls = []
        for counts in genotypes(n + 1, ploidy):
            total = 0.0
            for row in rows[s]:
                acc = -math.inf
                for value, c in zip(row, counts):
                    if c > 0:
                        acc = add_approx(acc, value + math.log10(c))
                total += acc - math.log10(ploidy)
            gls.append(total)
        best = max(gls)
        # Halves rounded away from zero, as the caller does.
        out = []
        for x in gls:
            d = -10.0 * (x - best)
            out.append(-0.1 * math.floor(d + 0.5))
        print(" ".join("%.17g" % v for v in out))


main()

#!/usr/bin/python3
"""Reference values for Log10Math_test, computed with scipy.

Prints one case per line:
  erfinv X VALUE
  erfcinv X VALUE
  ranksum DIRECTION SIZE1 SIZE2 GROUPS Z     (GROUPS: c1:c2,c1:c2,... by ascending value)
Floats are printed with repr() so that they read back exactly.
"""
import itertools
import sys

import numpy as np
from scipy import special, stats


def erf_cases():
    xs = set()
    for x in np.linspace(-0.999, 0.999, 61):
        xs.add(float(x))
    # around the series boundaries 0.8 and 0.9975, and close to 1
    for b in (0.8, 0.9975):
        for d in (-1e-9, 0.0, 1e-9):
            xs.add(b + d)
    for k in range(1, 16):
        xs.add(1 - 10.0 ** -k)
        xs.add(-(1 - 10.0 ** -k) / 3)
    xs.update([1e-300, 1e-10, 0.5, -0.5, 0.25, 0.9, 0.99, 0.999999])
    for x in sorted(xs):
        print("erfinv %r %r" % (x, float(special.erfinv(x))))

    ys = set()
    for y in np.linspace(0.001, 1.999, 61):
        ys.add(float(y))
    # the series boundaries in terms of min(y, 2 - y): 0.2/1.8, 0.0025, 5e-16
    for b in (0.2, 1.8, 0.0025, 2 - 0.0025, 5e-16):
        for d in (-1e-9 * b, 0.0, 1e-9 * b):
            ys.add(b + d)
    for k in range(1, 31):
        ys.add(10.0 ** -k)
    ys.update([1e-20, 1e-50, 1e-100, 1e-200, 1e-300, 0.5, 1.5, 1 - 1e-12, 2 - 1e-12, 1.9999])
    for y in sorted(ys):
        print("erfcinv %r %r" % (y, float(special.erfcinv(y))))


def groups_of(x, y):
    values = sorted(set(x) | set(y))
    return [(x.count(v), y.count(v)) for v in values]


def exact_z(x, y):
    """Normal quantile of the mid-p value of the rank sum of x, by enumeration."""
    pooled = list(x) + list(y)
    ranks = stats.rankdata(pooled)
    n1 = len(x)
    observed = sum(ranks[:n1])
    below = equal = above = 0
    for chosen in itertools.combinations(range(len(pooled)), n1):
        s = sum(ranks[i] for i in chosen)
        if abs(s - observed) < 1e-9:
            equal += 1
        elif s < observed:
            below += 1
        else:
            above += 1
    total = below + equal + above
    # take the quantile from the nearer tail, where the p-value is exact
    if above < below:
        return float(stats.norm.isf((above + 0.5 * equal) / total))
    return float(stats.norm.ppf((below + 0.5 * equal) / total))


def asymptotic_z(x, y, direction):
    """z of the tie-corrected normal approximation with continuity correction,
    recovered from scipy's one-sided p-values."""
    n1, n2 = len(x), len(y)
    u1 = stats.mannwhitneyu(x, y, alternative="greater", method="asymptotic").statistic
    sign = direction if direction != 0 else int(u1 > n1 * n2 / 2) - int(u1 < n1 * n2 / 2)
    if sign == 0:
        return 0.0
    if sign > 0:
        p = stats.mannwhitneyu(x, y, alternative="greater", method="asymptotic", use_continuity=True).pvalue
        return float(stats.norm.isf(p))
    p = stats.mannwhitneyu(x, y, alternative="less", method="asymptotic", use_continuity=True).pvalue
    return float(-stats.norm.isf(p))


def print_ranksum(direction, x, y, z):
    g = ",".join("%d:%d" % c for c in groups_of(x, y))
    print("ranksum %d %d %d %s %r" % (direction, len(x), len(y), g, z))


def ranksum_cases():
    rng = np.random.default_rng(20240611)
    # exact path: both samples of at most 9
    sizes = [(1, 1), (1, 9), (9, 1), (3, 4), (5, 5), (9, 9), (8, 9), (2, 7)]
    for n1, n2 in sizes:
        for spread in (3, 6, 40):
            x = [int(v) for v in rng.integers(0, spread, n1)]
            y = [int(v) for v in rng.integers(0, spread, n2)]
            direction = int(rng.integers(-1, 2))
            print_ranksum(direction, x, y, exact_z(x, y))
    # shifted samples so the mid-p value is far from 1/2
    x = [10, 11, 12, 13, 14, 15, 16, 17, 18]
    y = [1, 2, 3, 4, 5, 6, 7, 8, 9]
    print_ranksum(0, x, y, exact_z(x, y))
    print_ranksum(0, y, x, exact_z(y, x))
    # normal approximation: at least one sample above 9
    sizes = [(9, 10), (10, 9), (12, 30), (30, 25), (200, 150)]
    for n1, n2 in sizes:
        for spread in (4, 12, 1000):
            for direction in (-1, 0, 1):
                x = [int(v) for v in rng.integers(0, spread, n1)]
                y = [int(v) + int(rng.integers(0, 2)) for v in rng.integers(0, spread, n2)]
                print_ranksum(direction, x, y, asymptotic_z(x, y, direction))


def main():
    erf_cases()
    ranksum_cases()
    sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reference values of the rank-sum z of two lists of doubles, computed anew:
mid-ranks from scipy.stats.rankdata, the exact mid-p value by enumerating
every placement of the first list's labels over the pooled positions when
both lists hold at most 9 values, the tie-corrected normal form otherwise.
One case a line, fields blank-separated (a list "-" when empty, values in
repr form so they read back exactly):

  case DIRECTION X1,X2,... Y1,Y2,... Z
"""
import itertools
import math
import random

from scipy.special import erfcinv
from scipy.stats import rankdata


def sign(v):
    return (v > 0) - (v < 0)


def z_value(direction, x, y):
    n1, n2 = len(x), len(y)
    if n1 == 0 or n2 == 0:
        return float("nan")
    pooled = sorted(x + y)
    doubled = [2 * r for r in rankdata(pooled)]  # twice the mid-rank, integral
    if n1 <= 9 and n2 <= 9:
        rank_of = dict(zip(pooled, doubled))
        observed = sum(rank_of[v] for v in x) - n1 * (n1 + 1)
        below = equal = total = 0
        for chosen in itertools.combinations(range(n1 + n2), n1):
            s = sum(doubled[i] for i in chosen) - n1 * (n1 + 1)
            total += 1
            below += s < observed
            equal += s == observed
        return -math.sqrt(2) * erfcinv((2 * below + equal) / total)
    ranks = rankdata(x + y)
    u2 = 2 * float(sum(ranks[:n1])) - n1 * (n1 + 1)  # twice the Mann-Whitney U of x
    n = n1 + n2
    ties = sum(t * (t * t - 1) for t in (pooled.count(v) for v in set(pooled)))
    if ties == n * (n * n - 1):
        return 0.0
    c = sign(direction) if direction else sign(u2 - n1 * n2)
    var = n1 * n2 * (n + 1) * (1 - ties / (n**3 - n)) / 3
    return (u2 - n1 * n2 - c) / math.sqrt(var)


def fmt(values):
    return ",".join(repr(v) for v in values) if values else "-"


CASES = [
    (-1, [], [1.0, 2.0]),
    (-1, [3.0], []),
    (-1, [30.0], [20.0]),
    (-1, [20.0], [30.0]),
    (-1, [7.0, 7.0], [7.0, 7.0, 7.0]),
    (-1, [30.0, 20.0, 25.0], [10.0, 12.0, 30.0, 30.0]),
    (-1, [-0.0, 1.5, -2.25], [0.0, 0.0, 1.5]),
    (-1, [4.0] * 12, [4.0] * 15),
    (-1, [1.0] * 10 + [2.0], [1.0] * 10),
]
# One pair under every direction: the continuity correction moves z by a
# half rank toward the direction's sign.
for direction in (-1, 0, 1):
    CASES.append((direction, [float(v) for v in range(3, 15)], [float(v) for v in range(0, 20, 2)]))
rng = random.Random(11)
for n1, n2 in [(9, 9), (8, 9), (9, 10), (10, 9), (15, 22), (40, 3)]:
    for direction in (-1, 0, 1):
        tied = direction != 1  # small integer values force ties
        draw = (lambda: float(rng.randint(0, 6))) if tied else (lambda: rng.uniform(-5, 60))
        CASES.append((direction, [draw() for _ in range(n1)], [draw() + 1 for _ in range(n2)]))

for direction, x, y in CASES:
    print("case", direction, fmt(x), fmt(y), repr(z_value(direction, x, y)))

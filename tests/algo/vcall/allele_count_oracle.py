#!/usr/bin/python3
"""Brute-force allele-count solution of random small biallelic sites.

Usage: allele_count_oracle.py SEED COUNT MODE
MODE: "diploid-skip" (diploid samples, flat samples left out), "diploid-keep"
(diploid samples, flat samples take part) or "omniploid" (ploidy 1..4, flat
samples left out).

For each of COUNT random cases it prints

    case
    priors K v1 .. vK
    sample PLOIDY M v1 .. vM       (one line per sample; M = 0: no data)
    expect L0 LNZ P0 PNZ POST0 POSTNZ MLE ABSENT

with every double in repr form (exact round trip). The likelihood of n
alternate copies among the included samples is the sum, over every
assignment of alternate copies g_s to the samples with sum n, of the
product of the samples' likelihoods of g_s times the hypergeometric weight
prod_s C(p_s, g_s) / C(numChr, n). The counts are walked from 0 with the
early stop (stop after the first n whose likelihood is more than 6 below
the best so far). Cases whose result hinges on a near tie (two counts'
likelihoods, the posterior at 0 against the best non-zero one, or a
likelihood against the stop threshold) are drawn again, so the caller can
compare counts exactly while its sums are only accurate to a table step.
"""
import itertools
import math
import random
import sys

NEG_INF = float("-inf")
TIE = 2e-3


def log10_sum(values):
    values = [v for v in values if v != NEG_INF]
    if not values:
        return NEG_INF
    m = max(values)
    return m + math.log10(math.fsum(10.0 ** (v - m) for v in values))


def log10_choose(n, k):
    return math.log10(math.comb(n, k))


def informative(gl):
    s = 0.0
    for v in gl:
        s += v
    return not (s >= -0.1)


def solve(samples, priors, keep_flat):
    included = [(p, gl) for p, gl in samples if gl and (keep_flat or informative(gl))]
    num_chr = sum(p for p, _ in included)
    assert len(priors) >= num_chr + 1
    totals = {}
    for gs in itertools.product(*[range(p + 1) for p, _ in included]):
        term = sum(gl[g] + log10_choose(p, g) for (p, gl), g in zip(included, gs))
        totals.setdefault(sum(gs), []).append(term)
    like = []
    best, mle, best_post, map_n = NEG_INF, -1, NEG_INF, -1
    hinge = False
    for n in range(num_chr + 1):
        v = log10_sum(totals.get(n, [])) - log10_choose(num_chr, n)
        like.append(v)
        if v != NEG_INF and best != NEG_INF and abs(v - best) < TIE and n != mle:
            hinge = True
        if v > best:
            best, mle = v, n
        if priors[n] + v > best_post:
            best_post, map_n = priors[n] + v, n
        if v != NEG_INF and best != NEG_INF and abs(v - (best - 6.0)) < TIE:
            hinge = True
        if v < best - 6.0:
            break
    last = len(like) - 1
    post0 = priors[0] + like[0]
    post_nz = max([priors[n] + like[n] for n in range(1, last + 1)], default=NEG_INF)
    if post0 != NEG_INF and post_nz != NEG_INF and abs(post0 - post_nz) < TIE:
        hinge = True
    l0 = like[0]
    lnz = log10_sum(like[1:]) if last > 0 else -1000000.0
    p0 = priors[0]
    pnz = log10_sum(priors[1:])
    q0, qnz = l0 + p0, lnz + pnz

    def norm(a, b):
        t = log10_sum([a, b])
        return a - t, b - t

    l0, lnz = norm(l0, lnz)
    q0, qnz = norm(q0, qnz)
    absent = -1000000.0 if map_n >= 1 else 0.0
    return hinge, [l0, lnz, p0, pnz, q0, qnz], mle, absent


def random_sample(rng, ploidy):
    kind = rng.random()
    if kind < 0.12:
        return []
    if kind < 0.3:
        # flat or nearly flat: sums to -0.1 or more
        return [-rng.uniform(0.0, 0.1 / (ploidy + 1)) * rng.randint(0, 1) for _ in range(ploidy + 1)]
    spread = rng.choice([2.0, 8.0, 30.0])
    gl = [-rng.uniform(0.0, spread) for _ in range(ploidy + 1)]
    gl[rng.randrange(ploidy + 1)] = 0.0
    if rng.random() < 0.1:
        gl[rng.randrange(ploidy + 1)] = NEG_INF
    return gl


def random_priors(rng, size):
    if rng.random() < 0.5:
        h = rng.uniform(1e-3, 0.05)
        out = [0.0] + [math.log10(h / k) for k in range(1, size)]
        rest = sum(h / k for k in range(1, size))
        out[0] = math.log10(1.0 - rest) if rest < 1 else math.log10(0.5)
        return out
    w = [rng.random() + 1e-3 for _ in range(size)]
    total = sum(w)
    return [math.log10(x / total) for x in w]


def main():
    seed, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    keep_flat = mode == "diploid-keep"
    out = []
    made = 0
    while made < count:
        n_samples = rng.choice([0, 1, 1, 2, 3, 4, 5, 5])
        ploidies = [2 if mode.startswith("diploid") else rng.randint(1, 4) for _ in range(n_samples)]
        samples = [(p, random_sample(rng, p)) for p in ploidies]
        num_chr = sum(p for p, gl in samples if gl and (keep_flat or informative(gl)))
        priors = random_priors(rng, num_chr + 1 + rng.choice([0, 0, 1, 3]))
        hinge, doubles, mle, absent = solve(samples, priors, keep_flat)
        if hinge:
            continue
        made += 1
        out.append("case")
        out.append("priors %d %s" % (len(priors), " ".join(repr(v) for v in priors)))
        for p, gl in samples:
            out.append("sample %d %d %s" % (p, len(gl), " ".join(repr(v) for v in gl)))
        out.append("expect %s %d %r" % (" ".join(repr(v) for v in doubles), mle, absent))
    print("\n".join(out))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Brute-force allele-count solution of random small biallelic sites.

Usage: allele_count_oracle.py SEED COUNT MODE
MODE: "diploid-skip" (diploid samples, flat samples left out), "diploid-keep"
(diploid samples, flat samples take part) or "omniploid" (ploidy 1..4, flat
samples left out): one alternate allele, the recursions themselves.
"multi-diploid" and "multi-omniploid": sites with 2 or 3 alternate alleles
through the whole model (per-allele problems on quantised vectors, rank
priors, combined problem); these cases add a line "alts A" before the
samples, and "expect" lists A MLE counts and A absence values.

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


def genotypes(ploidy, alts):
    """Per-allele counts of every genotype, in genotype order: sorted allele
    indexes a1 <= ... <= aP ordered by aP, then aP-1, and so on."""
    tuples = sorted(itertools.combinations_with_replacement(range(alts + 1), ploidy), key=lambda t: t[::-1])
    return [[t.count(a) for a in range(alts + 1)] for t in tuples]


def quantise(values):
    """Integer Phred precision below the best; also whether a value sits
    within reach of a rounding boundary (half a tenth)."""
    m = max(values)
    if m == NEG_INF:
        return values, False
    out, hinge = [], False
    for v in values:
        t = -10.0 * (v - m)
        if v != NEG_INF and abs(t - math.floor(t) - 0.5) < 0.01:
            hinge = True
        out.append(NEG_INF if v == NEG_INF else -0.1 * math.floor(t + 0.5))
    return out, hinge


def collapse(samples, alts, a, diploid):
    work, hinge = [], False
    for p, gl in samples:
        if not gl:
            work.append((p, []))
            continue
        P = 2 if diploid else p
        if not informative(gl):
            work.append((P, [] if diploid and a != 0 else [0.0] * (P + 1)))
            continue
        bins = [[] for _ in range(P + 1)]
        for idx, counts in enumerate(genotypes(P, alts)):
            bins[P - counts[0] if a == 0 else counts[a]].append(gl[idx])
        vals, h = quantise([log10_sum(b) for b in bins])
        hinge = hinge or h
        work.append((P, vals))
    return work, hinge


def solve_multi(samples, priors, alts, diploid):
    keep_flat = diploid
    hinge = False
    per = []
    for a in range(1, alts + 1):
        work, h1 = collapse(samples, alts, a, diploid)
        h2, doubles, mle, _ = solve(work, priors, keep_flat)
        hinge = hinge or h1 or h2
        per.append((work, doubles, mle))
    keys = [-d[5] for _, d, _ in per]
    for i in range(alts):
        for j in range(i + 1, alts):
            if abs(keys[i] - keys[j]) < TIE and per[i][0] != per[j][0]:
                hinge = True
    order = sorted(range(alts), key=lambda i: keys[i])  # stable
    e = log10_sum(priors[1:])
    absent = [0.0] * alts
    for r, i in enumerate(order, start=1):
        re = r * e
        p0 = math.log10(1.0 - 10.0 ** re)
        t = log10_sum([p0, re])
        p0, p1 = p0 - t, re - t
        q0, q1 = per[i][1][0] + p0, per[i][1][1] + p1
        absent[i] = q0 - log10_sum([q0, q1])
    work, h1 = collapse(samples, alts, 0, diploid)
    h2, doubles, _, _ = solve(work, priors, keep_flat)
    return hinge or h1 or h2, doubles, [m for _, _, m in per], absent


def random_sample(rng, ploidy, size=None):
    size = ploidy + 1 if size is None else size
    kind = rng.random()
    if kind < 0.12:
        return []
    if kind < 0.3:
        # flat or nearly flat: sums to -0.1 or more
        return [-rng.uniform(0.0, 0.1 / size) * rng.randint(0, 1) for _ in range(size)]
    spread = rng.choice([2.0, 8.0, 30.0])
    gl = [-rng.uniform(0.0, spread) for _ in range(size)]
    gl[rng.randrange(size)] = 0.0
    if rng.random() < 0.1:
        gl[rng.randrange(size)] = NEG_INF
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
    while mode.startswith("multi") and made < count:
        diploid = mode == "multi-diploid"
        alts = rng.choice([2, 2, 3])
        n_samples = rng.choice([0, 1, 1, 2, 3, 4, 5])
        ploidies = [2 if diploid else rng.randint(1, 4) for _ in range(n_samples)]
        samples = [(p, random_sample(rng, p, len(genotypes(p, alts)))) for p in ploidies]
        num_chr = sum(2 if diploid else p for p, gl in samples if gl)
        priors = random_priors(rng, num_chr + 1 + rng.choice([0, 0, 1, 3]))
        hinge, doubles, mles, absent = solve_multi(samples, priors, alts, diploid)
        if hinge:
            continue
        made += 1
        out.append("case")
        out.append("priors %d %s" % (len(priors), " ".join(repr(v) for v in priors)))
        out.append("alts %d" % alts)
        for p, gl in samples:
            out.append("sample %d %d %s" % (p, len(gl), " ".join(repr(v) for v in gl)))
        out.append("expect %s %s %s" % (" ".join(repr(v) for v in doubles), " ".join(str(m) for m in mles),
                                        " ".join(repr(v) for v in absent)))
    while not mode.startswith("multi") and made < count:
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

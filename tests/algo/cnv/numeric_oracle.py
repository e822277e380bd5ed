#!/usr/bin/python3
"""Expected values for the copy-number numeric tests, from numpy and scipy.

Usage: numeric_oracle.py INPUT
INPUT is a stream of whitespace-separated tokens holding cases one after
another; each case starts with its kind:

  mt SEED POS COUNT KEY[624] the index of the first KEY word that differs
                             from the 624 words of the 69069 generator started
                             at SEED (51 steps discarded; -1: none), then COUNT
                             raw outputs of numpy.random.MT19937 whose state
                             is KEY at position POS (624: twist first)
  kstest MEAN N V[N]         scipy.stats.kstest(V, expon(scale=MEAN)): the
                             statistic and the p-value
  target norm MU SIGMA       mean, standard deviation and the three quartiles
  target beta A B            of scipy.stats.norm / scipy.stats.beta
  brent NAME GOAL LO HI P..  scipy.optimize.minimize_scalar(method="bounded",
                             xatol=1e-10) of the named function (GOAL 0
                             maximises, 1 minimises): the point and the value
  summary ALPHA N V[N]       the mode of the Gaussian kernel density with
                             bandwidth 1.06 * std(ddof=1) * N^-0.2 on a grid of
                             20001 points over [min, max], the leftmost
                             narrowest window holding floor((1 - ALPHA) * N)+1
                             sorted values, and
                             numpy.percentile(V, 10..90, method="weibull")

Functions of brent: quad C S (S * (x - C)^2 + 1), binom K N (the binomial
log-likelihood K ln x + (N - K) ln(1 - x)), xlogx (x ln x), cosine (cos x).
Every value is printed with repr, so it reads back exactly; each case's
output is one line.
"""
import math
import os
import sys

import numpy as np
import scipy.optimize
import scipy.stats

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from oracle_tokens import Tokens, out  # noqa: E402


def seeded_key(seed):
    x = seed & 0xFFFFFFFF
    for _ in range(51):
        x = (69069 * x + 1) & 0xFFFFFFFF
    key = []
    for _ in range(624):
        x = (69069 * x + 1) & 0xFFFFFFFF
        key.append(x)
    return key


def function(name, params):
    if name == "quad":
        c, s = params
        return lambda x: s * (x - c) ** 2 + 1
    if name == "binom":
        k, n = params
        return lambda x: k * math.log(x) + (n - k) * math.log(1 - x)
    if name == "xlogx":
        return lambda x: x * math.log(x)
    if name == "cosine":
        return math.cos
    sys.exit("unknown function " + name)


PARAMS = {"quad": 2, "binom": 2, "xlogx": 0, "cosine": 0}

t = Tokens(sys.argv[1])
while t.more():
    kind = t.take()
    if kind == "mt":
        seed, pos, count = int(t.take()), int(t.take()), int(t.take())
        key = [int(v) for v in t.take(624)]
        mismatch = next((i for i, (a, b) in enumerate(zip(key, seeded_key(seed))) if a != b), -1)
        gen = np.random.MT19937()
        gen.state = {"bit_generator": "MT19937",
                     "state": {"key": np.array(key, dtype=np.uint32), "pos": pos}}
        out(np.concatenate(([mismatch], gen.random_raw(count).astype(np.float64))))
    elif kind == "kstest":
        mean = float(t.take())
        n = int(t.take())
        result = scipy.stats.kstest(t.take(n), scipy.stats.expon(scale=mean).cdf)
        out([result.statistic, result.pvalue])
    elif kind == "target":
        name = t.take()
        a, b = float(t.take()), float(t.take())
        dist = scipy.stats.norm(a, b) if name == "norm" else scipy.stats.beta(a, b)
        out([dist.mean(), dist.std(), *dist.ppf([0.25, 0.5, 0.75])])
    elif kind == "brent":
        name, goal = t.take(), int(t.take())
        lo, hi = float(t.take()), float(t.take())
        f = function(name, list(t.take(PARAMS[name])))
        sign = -1 if goal == 0 else 1
        res = scipy.optimize.minimize_scalar(lambda x: sign * f(x), bounds=(min(lo, hi), max(lo, hi)),
                                             method="bounded", options={"xatol": 1e-10})
        out([res.x, f(res.x)])
    elif kind == "summary":
        alpha = float(t.take())
        n = int(t.take())
        v = t.take(n)
        h = 1.06 * np.std(v, ddof=1) * n ** -0.2
        grid = np.linspace(v.min(), v.max(), 20001)
        density = np.exp(-0.5 * ((grid[:, None] - v[None, :]) / h) ** 2).sum(axis=1)
        s = np.sort(v)
        k = int(math.floor((1 - alpha) * n))
        widths = s[k:] - s[:n - k]
        r = int(np.argmin(widths))
        out([grid[np.argmax(density)], s[r], s[r + k],
             *np.percentile(v, np.arange(10, 100, 10), method="weibull")])
    else:
        sys.exit("unknown case " + kind)

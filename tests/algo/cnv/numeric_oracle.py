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
  brenttrace NAME GOAL LO HI START MAXIT REL ABS P..
                             the points evaluated by a step-by-step
                             transcription of our Brent search (the point
                             after each evaluation), then the best pair
  slice NAME P1 P2 LO HI START WIDTH N
                             N successive updates of a step-by-step
                             transcription of our slice sampler on the log
                             density NAME (norm MU SIGMA or beta A B), drawing
                             from java.util.Random seeded with 42, then the
                             number of density evaluations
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
        return lambda x: s * ((x - c) * (x - c)) + 1
    if name == "binom":
        k, n = params
        return lambda x: k * math.log(x) + (n - k) * math.log(1 - x)
    if name == "xlogx":
        return lambda x: x * math.log(x)
    if name == "cosine":
        return math.cos
    sys.exit("unknown function " + name)


PARAMS = {"quad": 2, "binom": 2, "xlogx": 0, "cosine": 0}

def ulp_equal(a, b):
    if math.isnan(a) or math.isnan(b):
        return False
    line = lambda v: (lambda bits: -(bits & 0x7FFFFFFFFFFFFFFF) if bits >> 63 else bits)(
        int.from_bytes(np.float64(v).tobytes(), "little"))
    return abs(line(a) - line(b)) <= 1


def brent_trace(f, goal, lower, upper, start, max_iterations, rel, abs_):
    minimize = goal != 0
    searched = (lambda y: y) if minimize else (lambda y: -y)
    better = (lambda p, q: p if p[1] <= q[1] else q) if minimize else (lambda p, q: p if p[1] >= q[1] else q)
    a, b = min(lower, upper), max(lower, upper)
    x = v = w = start
    d = e = 0.0
    current = (x, f(x))
    trace = [x]
    fx = fv = fw = searched(current[1])
    best = current
    for _ in range(max_iterations):
        m = 0.5 * (a + b)
        tol1 = rel * abs(x) + abs_
        tol2 = 2 * tol1
        if abs(x - m) <= tol2 - 0.5 * (b - a):
            break
        golden = True
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = 2 * (q - r)
            if q > 0:
                p = -p
            else:
                q = -q
            r = e
            e = d
            if p > q * (a - x) and p < q * (b - x) and abs(p) < abs(0.5 * q * r):
                golden = False
                d = p / q
                u = x + d
                if u - a < tol2 or b - u < tol2:
                    d = tol1 if x <= m else -tol1
        if golden:
            e = b - x if x < m else a - x
            d = 0.3819659948348999 * e
        if abs(d) < tol1:
            u = x + tol1 if d >= 0 else x - tol1
        else:
            u = x + d
        previous = current
        current = (u, f(u))
        trace.append(u)
        fu = searched(current[1])
        best = better(best, better(previous, current))
        if fu <= fx:
            if u < x:
                b = x
            else:
                a = x
            v, fv, w, fw, x, fx = w, fw, x, fx, u, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or ulp_equal(w, x):
                v, fv, w, fw = w, fw, u, fu
            elif fu <= fv or ulp_equal(v, x) or ulp_equal(v, w):
                v, fv = u, fu
    return trace + [best[0], best[1]]


class JavaRandom:
    MULTIPLIER, MASK = 0x5DEECE66D, (1 << 48) - 1

    def __init__(self, seed):
        self.state = (seed ^ self.MULTIPLIER) & self.MASK

    def next(self, bits):
        self.state = (self.state * self.MULTIPLIER + 0xB) & self.MASK
        return self.state >> (48 - bits)

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53

    def next_boolean(self):
        return self.next(1) != 0


def exponential_table():
    q, total, factorial = [], 0.0, 1.0
    for i in range(1, 20):
        factorial *= i
        total += math.pow(0.6931471805599453, i) / factorial
        q.append(total)
        if total >= 1:
            break
    return q


def sample_exponential(mean, rng, q):
    a, u = 0.0, rng.next_double()
    while u < 0.5:
        u, a = 2 * u, a + q[0]
    u = 2 * u - 1
    if u <= q[0]:
        return mean * (a + u)
    umin, i = rng.next_double(), 0
    while True:
        i += 1
        umin = min(umin, rng.next_double())
        if not u > q[i]:
            break
    return mean * (a + umin * q[0])


def slice_chain(f, lower, upper, start, width, count):
    rng, q = JavaRandom(42), exponential_table()
    lo, hi = lower + 1e-10, upper - 1e-10
    evaluations = [0]

    def g(x):
        evaluations[0] += 1
        return f(x)

    chain, x0 = [], start
    for _ in range(count):
        x = min(hi, max(lo, x0))
        h = g(x) - sample_exponential(1.0, rng, q)
        left = x - rng.next_double() * width
        right = left + width
        f_left = g(left) if left > lower else -math.inf
        f_right = g(right) if right < upper else -math.inf
        for _ in range(16):
            if not (f_left > h or f_right > h):
                break
            span = right - left
            if rng.next_boolean():
                left -= span
                f_left = g(left) if left > lower else -math.inf
            else:
                right += span
                f_right = g(right) if right < upper else -math.inf
        rejected = 0
        while True:
            x1 = left + rng.next_double() * (right - left)
            if rejected == 100 or (lower < x1 < upper and g(x1) > h):
                break
            rejected += 1
            if x > x1:
                left = x1
            else:
                right = x1
        x0 = min(hi, max(lo, x1))
        chain.append(x0)
    return chain + [evaluations[0]]


def log_density(name, p1, p2):
    if name == "norm":
        def normal(x):
            z = (x - p1) / p2
            return -0.5 * z * z
        return normal
    return lambda x: (p1 - 1) * math.log(x) + (p2 - 1) * math.log1p(-x)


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
    elif kind == "brenttrace":
        name, goal = t.take(), int(t.take())
        lo, hi, start = (float(t.take()) for _ in range(3))
        max_iterations = int(t.take())
        rel, abs_ = float(t.take()), float(t.take())
        f = function(name, list(t.take(PARAMS[name])))
        out(brent_trace(f, goal, lo, hi, start, max_iterations, rel, abs_))
    elif kind == "slice":
        name = t.take()
        p1, p2, lo, hi, start, width = (float(t.take()) for _ in range(6))
        out(slice_chain(log_density(name, p1, p2), lo, hi, start, width, int(t.take())))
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

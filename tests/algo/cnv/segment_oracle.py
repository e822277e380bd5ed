#!/usr/bin/python3
"""Expected values for the segmentation tests, from scipy and step-by-step
transcriptions written apart from the C++ code.

Usage: segment_oracle.py INPUT
INPUT is a stream of whitespace-separated tokens holding cases one after
another; each case starts with its kind:

  boundary NPERM ALPHA ETA   the stopping-boundary table: every entry, row
                             after row, from the bisection and the row error
                             of the sequential test over the hypergeometric
                             distribution function of scipy.stats.hypergeom
  row NPERM ONES ETA         one row at the error level ETA: its entries and
                             the row's exceedance probability
  trimsd T N V[N]            the normal inflation factor of the trimmed
                             standard deviation (scipy.stats.norm.ppf and
                             pdf) and the trimmed standard deviation of V
  maxarc MW TSS N V[N]       the block-bounded best arc of the centred values
                             V: B*, i, j, T and 1 when a retained block pair
                             had a representative arc or complement shorter
                             than MW (its scans skipped), else 0
  tail T N DELTA GRID TOL     the approximate tail probability of the maximal
                             arc statistic t over N values (the hybrid test),
                             with scipy.stats.norm.cdf in its lambda series
  uniform N V[N]             scipy.stats.kstest(V, "uniform"): statistic and
                             p-value

Every value is printed with repr, so it reads back exactly; each case's
output is one line.
"""
import ctypes
import ctypes.util
import math
import os
import sys

import numpy as np
import scipy.special
import scipy.stats

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from oracle_tokens import Tokens, out  # noqa: E402


class HypergeomCdf:
    """P(X <= x) for X marked items among `mid` drawn from n items of which
    `ones` are marked, for every x < ones and every mid at once: the log
    probabilities from log-factorials, summed up over x. Spot checks against
    scipy.stats.hypergeom.cdf keep the table honest."""

    def __init__(self, n, ones):
        lf = scipy.special.gammaln(np.arange(n + 2, dtype=float) + 1)
        x = np.arange(ones)[:, None]
        mid = np.arange(n + 1)[None, :]
        bad = n - ones
        ok = (mid - x >= 0) & (bad - (mid - x) >= 0)
        mx = np.clip(mid - x, 0, n)
        rest = np.clip(bad - (mid - x), 0, n)
        logp = (lf[ones] - lf[x] - lf[ones - x] + lf[bad] - lf[mx] - lf[rest]
                - (lf[n] - lf[mid] - lf[n - mid]))
        pmf = np.where(ok, np.exp(np.where(ok, logp, 0.0)), 0.0)
        self.table = np.cumsum(pmf, axis=0)
        rng = np.random.default_rng(ones)
        for _ in range(3):
            xs, ms = int(rng.integers(0, ones)), int(rng.integers(ones, n + 1))
            if xs < ones + ms - n:
                continue
            want = scipy.stats.hypergeom.cdf(xs, n, ones, ms)
            if not math.isclose(self.table[xs, ms], want, rel_tol=1e-9, abs_tol=1e-300):
                sys.exit("hypergeometric table off at x=%d mid=%d: %r against %r"
                         % (xs, ms, self.table[xs, ms], want))

    def __call__(self, x, mid):
        return float(self.table[x, mid])


def search(lo, hi, ones, n, x, e, cdf):
    while hi - lo >= 2:
        mid = (lo + hi) // 2
        c = 0.0 if x < ones + mid - n else cdf(x, mid)
        if c <= e:
            hi = mid
        else:
            lo = mid
    return hi


# The C library's lgamma_r, not Python's own lgamma: the row errors feed a
# false-position search whose final level, and so the next row's start,
# moves by a whole step when an error changes in its eleventh digit.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.lgamma_r.restype = ctypes.c_double
_libm.lgamma_r.argtypes = [ctypes.c_double, ctypes.POINTER(ctypes.c_int)]


def lgamma(x):
    sign = ctypes.c_int()
    return _libm.lgamma_r(x, ctypes.byref(sign))


def ln_bin(a, b):
    if a < b:
        return -math.inf
    return lgamma(a + 1.0) - lgamma(b + 1.0) - lgamma(a - b + 1.0)


def exceedance(n, ones, e, cdf):
    row = []
    for k in range(1, ones + 1):
        lo = 1 if k == 1 else row[-1] + 1
        row.append(search(lo, n, ones, n, k - 1, e, cdf))
    b = [None] + row  # 1-based
    total = ln_bin(n, ones)

    def term(logs, factors, k):
        if any(f <= 0 for f in factors):
            return 0.0
        s = sum(logs) + sum(math.log(f) for f in factors) + ln_bin(n - b[k], ones - k + 1)
        return math.exp(s - total) if s > -math.inf else 0.0

    p = 0.0
    for k in range(1, ones + 1):
        if k == 1:
            parts = [term([], [], k)]
        elif k == 2:
            parts = [term([], [b[1]], k)]
        elif k == 3:
            parts = [term([-math.log(2)], [b[1], b[1] - 1], k), term([], [b[1], b[2] - b[1]], k)]
        else:
            c3 = b[k - 3]
            d = b[k - 2] - c3
            parts = [term([ln_bin(c3, k - 1)], [], k),
                     term([ln_bin(c3, k - 2)], [b[k - 1] - c3], k),
                     term([ln_bin(c3, k - 3)], [d, b[k - 1] - b[k - 2]], k),
                     term([ln_bin(c3, k - 3), -math.log(2)], [d, d - 1], k)]
        for v in parts:
            p += v
    return row, p


def boundary(n, alpha, eta):
    ones = int(math.floor(n * alpha)) + 1
    rows = [[n - int(n * eta)]]
    e0 = eta
    for i in range(2, ones + 1):
        cdf = HypergeomCdf(n, i)
        ehi = 1.1 * e0
        row, phi = exceedance(n, i, ehi, cdf)
        elo = 0.25 * e0
        row, plo = exceedance(n, i, elo, cdf)
        for _ in range(1000):
            if not (ehi - elo) / elo > 0.01 or phi == plo:
                break
            e0 = elo + (ehi - elo) * (eta - plo) / (phi - plo)
            row, p0 = exceedance(n, i, e0, cdf)
            if p0 > eta:
                ehi, phi = e0, p0
            else:
                elo, plo = e0, p0
        rows.append(row)
    return [v for r in rows for v in r]


def partition(s, nb):
    n = len(s)
    ends, starts = [], []
    for b in range(1, nb + 1):
        v = b * n / nb
        r = math.floor(v)
        if v - r >= 0.5:
            r += 1
        ends.append(int(r - 1))
    starts = [0] + [e + 1 for e in ends[:-1]]
    blocks = []
    for a, e in zip(starts, ends):
        seg = s[a:e + 1]
        blocks.append((a, e, float(seg.min()), a + int(np.argmin(seg)), float(seg.max()), a + int(np.argmax(seg))))
    return blocks


def ieee_div(a, b):
    if b == 0:
        return math.nan if a == 0 else math.copysign(math.inf, a)
    return a / b


def strength(d, n, length):
    return ieee_div(d * d * n, float(length) * (n - length))


def max_arc(mw, tss, x):
    n = len(x)
    s = np.cumsum(x)
    for i in range(1, n):  # sequential sums, as the C++ adds them
        s[i] = s[i - 1] + x[i]
    nb = 1 if n <= 49 else int(math.floor(float(np.sqrt(np.float32(n))) + 0.5))
    blocks = partition(s, nb)
    gmin, imin, gmax, imax = 0.0, n - 1, 0.0, n - 1
    for (_, _, bmin, bimin, bmax, bimax) in blocks:
        if bmin < gmin:
            gmin, imin = bmin, bimin
        if bmax > gmax:
            gmax, imax = bmax, bimax
    i, j = min(imin, imax), max(imin, imax)
    skipped = 0
    if gmax - gmin <= 0:
        best = 0.0
    else:
        g = j - i
        best = strength(gmax - gmin, n, g)
        pairs = []
        for a in range(nb):
            for b in range(a, nb):
                sa, ea, mina, _, maxa, _ = blocks[a]
                sb, eb, minb, _, maxb, _ = blocks[b]
                w = min(eb - sa, n - mw)
                v = 1 if a == b else sb - ea
                v = max(v, mw)
                e = abs(maxa - minb)
                f = abs(maxb - mina)
                m = max(e, f)
                u = ieee_div(m * m * n, min(float(w) * (n - w), float(v) * (n - v)))
                if not u >= best:
                    continue
                if f > e:
                    ell = abs(blocks[b][5] - blocks[a][3])
                    r = strength(f, n, ell)
                else:
                    ell = abs(blocks[b][3] - blocks[a][5])
                    r = strength(e, n, ell)
                if math.isnan(r):
                    r = -math.inf
                pairs.append((-r, len(pairs), a, b, u, v, w, ell))
        pairs.sort()
        for (_, _, a, b, u, v, w, ell) in pairs:
            if u < best:
                continue
            sa, ea = blocks[a][0], blocks[a][1]
            sb, eb = blocks[b][0], blocks[b][1]
            ellp = min(ell, n - ell)
            if ellp < mw:
                skipped = 1
            lengths = []
            if v <= n / 2 and v <= ellp:
                lengths += list(range(v, ellp + 1))
            if w >= n - ellp and w >= n / 2:
                lengths += list(range(w, n - ellp - 1, -1))
            for k in lengths:
                lo, hi = max(sa, sb - k), min(ea, eb - k)
                if lo > hi:
                    continue
                d = np.abs(s[lo + k:hi + k + 1] - s[lo:hi + 1])
                at = int(np.argmax(d))
                st = strength(float(d[at]), n, k)
                if st > best:
                    best, i, j = st, lo + at, lo + at + k
    if tss <= best + 0.0001:
        t = (n - 2) * best
    else:
        t = best / ((tss - best) / (n - 2))
    return [best, i, j, t, skipped]


def trimmed_sd(t, v):
    q = scipy.stats.norm.ppf(1 - t)
    z = -q + (2 * np.arange(10000) + 1) * q / 10000
    c = float(np.sum(scipy.stats.norm.pdf(z) * z * z)) / (1 - 2 * t) * 2 * q / 10000
    factor = 1 / c
    n = len(v)
    keep = int(math.floor((n - 1) * (1 - 2 * t) + 0.5))
    d = np.sort(np.abs(np.diff(v)))[:keep]
    var = float(np.sum(d * d)) * 0.5 / keep if keep > 0 else 0.0
    return [factor, math.sqrt(factor * var)]


def tail(t, n, delta, grid, tol):
    def lam(x):
        if x <= 0.01:
            return -0.583 * x

        def batch(a, b):
            k = np.arange(a, b + 1, dtype=float)
            terms = 2 * scipy.stats.norm.cdf(-x * np.sqrt(k) / 2) / k
            total = 0.0
            for term in terms:  # in order, as the C++ adds them
                total += float(term)
            return total
        before = math.log(2) - 2 * math.log(x)
        value = before - batch(1, 2)
        a, b = 3, 4
        while abs((value - before) / value) > tol:
            before = value
            value -= batch(a, b)
            a, b = b + 1, 2 * b
        return value

    def integral(w):
        y = w - 0.5
        return 8 * y / (1 - 4 * y * y) + 2 * math.log((1 + 2 * y) / (1 - 2 * y))

    d = (0.5 - delta) / grid
    b = t / math.sqrt(n)
    u, v, total = 0.5, 0.5 - d / 2, 0.0
    for _ in range(grid):
        v += d
        x = b / math.sqrt(v * (1 - v))
        nu = math.exp(lam(x))
        total += nu * nu * (integral(u + d) - integral(u))
        u += d
    return 0.19947114 * t ** 3 * math.exp(-t * t / 2) * total


def main():
    tok = Tokens(sys.argv[1])
    while tok.more():
        kind = tok.take()
        if kind == "boundary":
            n, alpha, eta = int(tok.take()), float(tok.take()), float(tok.take())
            out(boundary(n, alpha, eta))
        elif kind == "row":
            n, ones, eta = int(tok.take()), int(tok.take()), float(tok.take())
            row, p = exceedance(n, ones, eta, HypergeomCdf(n, ones))
            out(row + [p])
        elif kind == "trimsd":
            t, n = float(tok.take()), int(tok.take())
            out(trimmed_sd(t, tok.take(n)))
        elif kind == "maxarc":
            mw, tss, n = int(tok.take()), float(tok.take()), int(tok.take())
            out(max_arc(mw, tss, tok.take(n)))
        elif kind == "tail":
            t, n, delta, grid, tol = (float(tok.take()), int(tok.take()), float(tok.take()), int(tok.take()),
                                      float(tok.take()))
            out([tail(t, n, delta, grid, tol)])
        elif kind == "uniform":
            n = int(tok.take())
            r = scipy.stats.kstest(tok.take(n), "uniform")
            out([r.statistic, r.pvalue])
        else:
            sys.exit("unknown case " + kind)


main()

#!/usr/bin/env python3
"""Reference values of the tumor/normal detection power, from the formulas
written out anew here and scipy.stats.binom for every binomial term (tails
through sf/cdf, not summed terms). One case a line, fields blank-separated:

  count DEPTH ERROR NULLFRAC THRESHOLD MINALT WEIGHT
  power DEPTH ERROR NULLFRAC THRESHOLD ERRWEIGHT FRACTION VALUE
  normal DEPTH ERROR THRESHOLD VALUE
  tail0 DEPTH ERROR FRACTION ERRWEIGHT VALUE
  medmad V1,V2,... MEDIAN MAD      (V list "-" for none)
"""
import math

import numpy as np
from scipy.stats import binom


def f32(x):
    return float(np.float32(x))


ERROR = f32(0.001)
DEPTHS = [0, 1, 14, 100, 1023, 1024, 5000]


def threshold_count(n, e, r, t):
    prev = 0.0
    for i in range(n + 1):
        g = i / n if n else float("nan")
        x0 = r if g > r else g

        def lp(x, alts):
            ref = e * x + (1 - e) * (1 - x)
            alt = (1 - e) * x + e * (1 - x)
            return (n - alts) * math.log10(ref) + alts * math.log10(alt) if not math.isnan(x) else float("nan")

        lod = lp(g, i) - lp(x0, i)
        if lod >= t:
            return i, 1 - (t - prev) / (lod - prev)
        prev = lod
    return -1, 0.0


def power(n, e, r, t, x, f):
    k, w = threshold_count(n, e, r, t)
    if k < 0:
        return 0.0
    p = (1 - e) * f + x * (1 - f) * e
    v = binom.sf(k - 1, n, p)
    if k > 0:
        v += w * binom.pmf(k - 1, n, p)
    return v


def normal_power(n, e, t):
    lods = [i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(0.5) for i in range(n + 1)]
    least = next((i for i, l in enumerate(lods) if l >= t), None)
    if least is None:
        return 0.0
    v = binom.cdf(n - least, n, e)
    if least > 0:
        v += binom.pmf(n - least + 1, n, e) * (1 - (t - lods[least - 1]) / (lods[least] - lods[least - 1]))
    return v


def med_mad(values):
    if not values:
        return -1.0, -1.0
    v = sorted(values)
    n = len(v)
    if n % 2:
        med = float(v[n // 2])
    else:
        med = float(np.float32(v[n // 2 - 1] + v[n // 2]) * np.float32(0.5))
    dev = sorted(abs(med - float(x)) for x in v)
    mad = dev[n // 2] if n % 2 else (dev[n // 2 - 1] + dev[n // 2]) / 2
    return med, mad


# The calculators a pileup caller builds with its defaults: the tumor test
# (null fraction = contamination 0.02, threshold 6.3), the strand test (null
# fraction 0, threshold 2.0) and a test against a 10 % null at threshold 4.
CALCULATORS = [
    (f32(0.02), f32(6.3), 1, f32(0.3)),
    (f32(0.02), f32(6.3), 1, 0.05),
    (0.0, f32(2.0), 1, 0.3),
    (0.0, f32(2.0), 0, 0.7),
    (0.1, 4.0, 1, 0.5),
]


def main():
    for n in DEPTHS + [2, 3, 5, 30]:
        for r, t in [(f32(0.02), f32(6.3)), (0.0, f32(2.0)), (0.0, 0.5), (0.1, 4.0), (0.5, 2.0)]:
            k, w = threshold_count(n, ERROR, r, t)
            print("count %d %r %r %r %d %r" % (n, ERROR, r, t, k, w))
    for n in DEPTHS:
        for r, t, x, f in CALCULATORS:
            print("power %d %r %r %r %d %r %r" % (n, ERROR, r, t, x, f, power(n, ERROR, r, t, x, f)))
        for t in [f32(2.2), 2.2, f32(5.5)]:
            print("normal %d %r %r %r" % (n, ERROR, t, normal_power(n, ERROR, t)))
        for f, x in [(0.3, 1), (0.01, 0)]:
            p = (1 - ERROR) * f + x * (1 - f) * ERROR
            print("tail0 %d %r %r %d %r" % (n, ERROR, f, x, binom.sf(-1, n, p) if n else 1.0))
    big = 2**24
    for values in [[5], [1, 2, 3, 10], [], [big + 1, big + 2], [big + 1, big + 2, 7, 2**40], [3, 3, 3, 8, 1, 1]]:
        med, mad = med_mad(values)
        print("medmad %s %r %r" % (",".join(str(v) for v in values) or "-", med, mad))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Expected values and simulated data for the allele-fraction tests, from
numpy and scipy.

Usage: allele_oracle.py INPUT
INPUT holds one case per line, its first word the kind:

  hetll A R ALPHA BETA F       ln of scipy.integrate.quad over lambda > 0 of
                               Gamma(ALPHA, rate BETA)(lambda) *
                               F^A ((1 - F) lambda)^R / ((1 - F) lambda + F)^(A + R)
  sites SEED DEPTH BIAS N F..  het sites of one contig "chr1", N per block with
                               minor fraction F (one block per F): depth
                               Poisson(DEPTH) + 1, the alternate allele the
                               minor or the major one with equal chance, a
                               per-site bias lambda ~ Gamma(mean BIAS,
                               variance 0.0025) weighting the reference reads,
                               alt ~ Binomial(depth, f / (f + (1 - f) lambda));
                               one row per site: position, ref, alt

Every value is printed with repr, so it reads back exactly.
"""
import math
import sys

import numpy as np
from scipy import integrate, stats


def hetll(a, r, alpha, beta, f):
    def integrand(lam):
        log_term = a * math.log(f) + r * math.log((1 - f) * lam) - (a + r) * math.log((1 - f) * lam + f)
        return math.exp(stats.gamma.logpdf(lam, alpha, scale=1 / beta) + log_term)
    mode = alpha / beta
    spread = math.sqrt(alpha) / beta
    value, _ = integrate.quad(integrand, 0, np.inf, points=None, limit=500, epsabs=0, epsrel=1e-12) \
        if spread > mode else integrate.quad(integrand, 0, mode + 60 * spread, limit=500, epsabs=0, epsrel=1e-12,
                                             points=[mode])
    return math.log(value)


def sites(seed, depth, bias, n, fractions):
    rng = np.random.default_rng(seed)
    rows = []
    position = 1000
    variance = 0.0025
    for f in fractions:
        for _ in range(n):
            d = rng.poisson(depth) + 1
            minor = f if rng.random() < 0.5 else 1 - f
            lam = rng.gamma(bias * bias / variance, variance / bias)
            alt = rng.binomial(d, minor / (minor + (1 - minor) * lam))
            if alt == 0 or alt == d:
                alt = max(1, min(d - 1, alt))
            rows.append((position, d - alt, alt))
            position += int(rng.integers(50, 500))
    return rows


def main():
    out = []
    for line in open(sys.argv[1]):
        words = line.split()
        if not words:
            continue
        if words[0] == "hetll":
            a, r = int(words[1]), int(words[2])
            alpha, beta, f = map(float, words[3:6])
            out.append(repr(hetll(a, r, alpha, beta, f)))
        elif words[0] == "sites":
            seed, depth, bias, n = int(words[1]), float(words[2]), float(words[3]), int(words[4])
            for row in sites(seed, depth, bias, n, [float(w) for w in words[5:]]):
                out.append(" ".join(repr(v) for v in row))
        else:
            raise SystemExit("unknown case " + words[0])
    print("\n".join(out))


if __name__ == "__main__":
    main()

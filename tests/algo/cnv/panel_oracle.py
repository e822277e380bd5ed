#!/usr/bin/python3
"""Expected results of the panel-of-normals build, recomputed with numpy.

Usage: panel_oracle.py INPUT
INPUT holds cases one after another as whitespace-separated tokens:

  panel R C P ZS ZT OM TP NEIG A[R*C]

A is the count matrix, row-major (targets by samples). The three steps run
in turn: target factors (rounding, the P-th percentile of the target medians
as the low-median threshold, division by the medians); the filters and log
normalisation with ZS, ZT, OM and TP; the decomposition keeping NEIG
eigen-samples (0: chosen from the singular values). One output line per
case, the numbers in this order:

  R1, the R1 surviving target indices, their R1 factors;
  R2, the R2 surviving target indices, C2, the C2 surviving sample indices,
  the R2*C2 normalised values (row-major);
  K, the pseudo-inverse of the normalised matrix (C2*R2, row-major), the
  projection reducedPon . reducedPonPinv (R2*R2, row-major).

bench/cnv_panel_bench.sh imports the steps as the timed peer.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from oracle_tokens import Tokens, out  # noqa: E402

ZERO = 1e-10


def percentile(values, p):
    return np.percentile(values, p, method="weibull")


def round_counts(a):
    x = a.copy()
    scale = np.ones_like(x)
    small = (x > ZERO) & (x < 1)
    while small.any():
        x[small] *= 10
        scale[small] *= 10
        small = (x > ZERO) & (x < 1)
    y = x * 1000
    nearest = np.sign(y) * np.floor(np.abs(y) + 0.5)
    return nearest / 1000 / scale


def target_factors(a, p):
    a = round_counts(a)
    med = np.median(a, axis=1)
    threshold = percentile(med, p)
    with np.errstate(divide="ignore", invalid="ignore"):
        low = (med - threshold) / threshold < -1e-5
    keep = np.flatnonzero(~low)
    a, f = a[keep], med[keep]
    safe = np.where(f == 0, 1.0, f)
    a = np.where(f[:, None] == 0, 0.0, a / safe[:, None])
    return a, keep, f


def filter_and_log_normalize(a, zs, zt, om, tp):
    rows = np.arange(a.shape[0])
    cols = np.arange(a.shape[1])

    max_zeros = int(math.ceil(zs * a.shape[0] / 100))
    keep = (np.abs(a) < ZERO).sum(axis=0) <= max_zeros
    a, cols = a[:, keep], cols[keep]

    max_zeros = int(math.ceil(zt * a.shape[1] / 100))
    keep = (np.abs(a) < ZERO).sum(axis=1) <= max_zeros
    a, rows = a[keep], rows[keep]

    med = np.median(a, axis=0)
    lower, upper = percentile(med, om), percentile(med, 100 - om)
    keep = (med >= lower) & (med <= upper)
    a, cols = a[:, keep], cols[keep]

    a = a.copy()
    zeros = np.abs(a) < ZERO
    for r in np.flatnonzero(zeros.any(axis=1)):
        a[r, zeros[r]] = np.median(a[r, ~zeros[r]])

    low, high = percentile(a.ravel(), tp), percentile(a.ravel(), 100 - tp)
    a = np.clip(a, low, high)

    a = np.log2(a / np.median(a, axis=0))
    a = a - np.median(np.median(a, axis=0))
    return a, rows, cols


def panel(a, num_eigen):
    u, s, _ = np.linalg.svd(a, full_matrices=False)
    if num_eigen > 0:
        k = min(num_eigen, len(s))
    else:
        k = 0
        threshold = 0.7 * s.mean()
        while k < len(s) and s[k] > threshold:
            k += 1
    reduced = u[:, :k] * s[:k]
    projection = reduced @ np.linalg.pinv(reduced)
    return k, np.linalg.pinv(a), projection


def main():
    tokens = Tokens(sys.argv[1])
    take = tokens.take
    while tokens.more():
        kind = take()
        if kind != "panel":
            sys.exit("unknown case " + kind)
        r, c = int(take()), int(take())
        p, zs, zt, om, tp = (float(take()) for _ in range(5))
        num_eigen = int(take())
        a = take(r * c).reshape(r, c)

        a, kept_targets, factors = target_factors(a, p)
        normal, rows, cols = filter_and_log_normalize(a, zs, zt, om, tp)
        k, pinv, projection = panel(normal, num_eigen)
        out(np.concatenate([[len(kept_targets)], kept_targets, factors,
                            [len(rows)], kept_targets[rows], [len(cols)], cols, normal.ravel(),
                            [k], pinv.ravel(), projection.ravel()]))


if __name__ == "__main__":
    main()

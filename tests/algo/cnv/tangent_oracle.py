#!/usr/bin/python3
"""Tangent normalisation recomputed with numpy.

Usage: tangent_oracle.py INPUT
INPUT holds cases one after another as whitespace-separated tokens:

  tangent T S K C[T*S] U[T*K] V[K*T]

C is the coverage (targets by samples, row-major); U is the reduced panel
(T x K) and V its pseudo-inverse (K x T), both column-major. One output line
per case: the beta hats (K x S), the centred log ratios (T x S) and the
tangent-normalised values (T x S), all row-major.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from oracle_tokens import Tokens, out  # noqa: E402

FLOOR = np.log2(1e-9)


def main():
    tokens = Tokens(sys.argv[1])
    take = tokens.take
    while tokens.more():
        kind = take()
        assert kind == "tangent", kind
        t, s, k = int(take()), int(take()), int(take())
        c = take(t * s).reshape(t, s)
        u = take(t * k).reshape(k, t).T
        v = take(k * t).reshape(t, k).T
        ratio = c / c.mean(axis=0)
        with np.errstate(divide="ignore", invalid="ignore"):
            p = np.where(ratio < 1e-9, FLOOR, np.log2(np.where(ratio < 1e-9, 1.0, ratio)))
        p = p - np.median(p, axis=0)
        q = np.where(p <= FLOOR + 1, 0.0, p)
        b = v @ q
        x = p - u @ b
        out(np.concatenate([b.ravel(), p.ravel(), x.ravel()]))


if __name__ == "__main__":
    main()

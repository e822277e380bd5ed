#!/usr/bin/python3
"""Expected values for the copy-number matrix tests, computed with numpy.

Usage: matrix_oracle.py INPUT
INPUT is a stream of whitespace-separated tokens holding cases one after
another; each case starts with its kind:

  median N V[N]             numpy.median
  percentile N P V[N]       numpy.percentile(V, P, method="weibull")
  std N V[N]                numpy.std(V, ddof=1)
  rowvar R C A[R*C]         per row numpy.var(ddof=1) of the row-major A
  colmean R C A[R*C]        numpy.mean(axis=0) of the row-major A
  svd M N A[M*N]            A column-major; prints K = min(M, N), S[K],
                            U[M*K], VT[K*N] and pinv[N*M] (all column-major,
                            from numpy.linalg.svd(full_matrices=False) and
                            numpy.linalg.pinv), then the rank that keeps the
                            leading singular values above 0.7 times their mean
  sv M N A[M*N]             the singular values alone

Every value is printed with repr, so it reads back exactly; each case's
output is one line.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from oracle_tokens import Tokens, out  # noqa: E402


def main():
    tokens = Tokens(sys.argv[1])
    take = tokens.take

    while tokens.more():
        kind = take()
        if kind == "median":
            n = int(take())
            out([np.median(take(n))])
        elif kind == "percentile":
            n = int(take())
            p = float(take())
            out([np.percentile(take(n), p, method="weibull")])
        elif kind == "std":
            n = int(take())
            out([np.std(take(n), ddof=1)])
        elif kind in ("rowvar", "colmean"):
            r, c = int(take()), int(take())
            a = take(r * c).reshape(r, c)
            out(np.var(a, axis=1, ddof=1) if kind == "rowvar" else np.mean(a, axis=0))
        elif kind in ("svd", "sv"):
            m, n = int(take()), int(take())
            a = take(m * n).reshape(n, m).T
            if kind == "sv":
                out(np.linalg.svd(a, compute_uv=False))
                continue
            u, s, vt = np.linalg.svd(a, full_matrices=False)
            pinv = np.linalg.pinv(a)
            rank = 0
            while rank < len(s) and s[rank] > 0.7 * np.mean(s):
                rank += 1
            out(np.concatenate([[len(s)], s, u.T.ravel(), vt.T.ravel(), pinv.T.ravel(), [rank]]))
        else:
            sys.exit("unknown case " + kind)


main()

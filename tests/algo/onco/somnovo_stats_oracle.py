#!/usr/bin/env python3
"""Independent oracle for the novo engine's per-site tumor/normal statistics.

stdin: a header line "A SYN TUMOR_AF_FLOOR NORMAL_AF_FLOOR", then one line
per clip "T|N MAPQ TAKES v0 .. vA" (TAKES 1 when its status has the mask).
stdout: bestNormal1 bestNormal2, then the lines alleleFraction, refCount,
altCount, tumorGL, normalGL, normalGLF, and the table after the call (the
syn-mode REF replacement), values as %.17g.

log10(10^a + 10^b) follows the approximation the engine uses: the larger
term plus log10(1 + 10^-d) with d rounded to a step of 1e-4, the smaller
term alone when d is 8 or more.
"""
import sys

import numpy as np

LOG10_2 = 0.3010299956639812


def log10_add(a, b):
    hi, lo = max(a, b), min(a, b)
    if lo == -np.inf:
        return hi
    d = hi - lo
    if not d < 8.0:
        return hi
    i = int(d * 10000.0 + 0.5)
    return hi + np.log10(1.0 + np.power(10.0, -i / 10000.0))


def main():
    lines = [l.split() for l in sys.stdin if l.strip()]
    a_count, syn = int(lines[0][0]), int(lines[0][1])
    t_floor, n_floor = float(lines[0][2]), float(lines[0][3])
    tumor = np.array([l[0] == "T" for l in lines[1:]])
    mapq = np.array([int(l[1]) for l in lines[1:]])
    takes = np.array([l[2] == "1" for l in lines[1:]])
    L = np.array([[float(v) for v in l[3:]] for l in lines[1:]]).reshape(len(lines) - 1, a_count + 1)
    cols = a_count + 1

    G = np.zeros((cols, cols))
    for r in np.nonzero(takes & ~tumor)[0]:
        for j in range(cols):
            for k in range(j, cols):
                G[j, k] += log10_add(L[r, j] - LOG10_2, L[r, k] - LOG10_2)
    best = (0, 0)
    for j in range(cols):
        for k in range(j, cols):
            if G[j, k] > G[best]:
                best = (j, k)
    if 1 <= syn <= 4 and best != (0, 0):
        j, k = best
        for r in np.nonzero(takes & tumor)[0]:
            L[r, 0] = L[r, j] if j == k else log10_add(L[r, j] - LOG10_2, L[r, k] - LOG10_2)

    ref = np.zeros(a_count, dtype=int)
    alt = np.zeros(a_count, dtype=int)
    for r in np.nonzero(takes & tumor)[0]:
        for i in range(a_count):
            if abs(L[r, 0] - L[r, i + 1]) >= 0.1:
                if L[r, 0] > L[r, i + 1]:
                    ref[i] += 1
                else:
                    alt[i] += 1
    af = np.array([alt[i] / (alt[i] + ref[i]) if alt[i] + ref[i] > 0 else 0.0 for i in range(a_count)])

    tgl, ngl, nglf = np.zeros(cols), np.zeros(cols), np.zeros(cols)
    with np.errstate(divide="ignore"):
        for r in np.nonzero(takes)[0]:
            if tumor[r]:
                tgl[0] += L[r, 0]
                for i in range(a_count):
                    f = max(af[i], t_floor)
                    tgl[i + 1] += log10_add(L[r, 0] + np.log10(1 - f), L[r, i + 1] + np.log10(f))
                continue
            nglf[0] += L[r, 0]
            if mapq[r] != 0:
                ngl[0] += L[r, 0]
            for i in range(a_count):
                f = max(af[i], n_floor)
                nglf[i + 1] += log10_add(L[r, 0] + np.log10(1 - f), L[r, i + 1] + np.log10(f))
                if mapq[r] != 0:
                    ngl[i + 1] += log10_add(L[r, 0], L[r, i + 1]) - LOG10_2

    print(best[0], best[1])
    for v in (af, ref, alt, tgl, ngl, nglf, L.reshape(-1)):
        print(" ".join("%.17g" % x for x in v))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Plain double-precision forward algorithm of the read-haplotype pair HMM.

Reads one case per line: read, base, insertion, deletion and gap-continuation
qualities (space-separated integers) and haplotype, tab-separated. Prints
log10 P(read | haplotype) per case, computed over the whole matrix with no
split, no backward pass and no reuse. Rows are rescaled as they go, so long
reads do not underflow.

Model: a read starts in the deletion state before any read base, at any
haplotype column, with weight 1; it ends in the match or insertion state at
any column; the result is log10 of the end sum divided by the haplotype length.
"""
import sys

import numpy as np


def eps(q):
    return 10.0 ** (-np.asarray(q, dtype=float) / 10.0)


def likelihood(read, bq, iq, dq, gq, hap):
    R, H = len(read), len(hap)
    e_ins, e_del, e_gcp, e_base = eps(iq), eps(dq), eps(gq), eps(bq)
    mm_t = np.maximum(0.0, 1.0 - e_ins - e_del)
    gm_t = 1.0 - e_gcp
    r = np.frombuffer(read.encode(), dtype=np.uint8)[:, None]
    h = np.frombuffer(hap.encode(), dtype=np.uint8)[None, :]
    n = ord('N')
    same = (r == h) | (r == n) | (h == n)
    emis = np.where(same, (1.0 - e_base)[:, None], (e_base / 3.0)[:, None])

    fm = np.zeros(H + 1)
    fx = np.zeros(H + 1)
    fy = np.ones(H + 1)
    log_scale = 0.0
    for i in range(R):
        nfm = np.zeros(H + 1)
        nfm[1:] = emis[i] * (mm_t[i] * fm[:-1] + gm_t[i] * (fx[:-1] + fy[:-1]))
        nfx = e_gcp[i] * fx + e_ins[i] * fm
        nfx[0] = 0.0
        nfy = np.zeros(H + 1)
        md, dd = e_del[i], e_gcp[i]
        acc = 0.0
        for j in range(1, H + 1):
            acc = dd * acc + md * nfm[j - 1]
            nfy[j] = acc
        top = max(nfm.max(), nfx.max(), nfy.max())
        if top > 0:
            nfm /= top
            nfx /= top
            nfy /= top
            log_scale += np.log10(top)
        fm, fx, fy = nfm, nfx, nfy
    total = (fm[1:] + fx[1:]).sum() / H
    if total <= 0:
        return float('-inf')
    return float(np.log10(total) + log_scale)


def main():
    for line in sys.stdin:
        line = line.rstrip('\n')
        if not line:
            continue
        read, bq, iq, dq, gq, hap = line.split('\t')
        quals = [np.array(q.split(), dtype=int) for q in (bq, iq, dq, gq)]
        print(repr(likelihood(read, *quals, hap)))


if __name__ == '__main__':
    main()

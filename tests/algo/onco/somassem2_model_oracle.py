#!/usr/bin/env python3
"""Independent oracle for the tumor/normal assembly callers' site model.

  downsample MODE FRAC      stdin: one line per clip "T|N v0 v1 ..." (only
                            the clips that take part); prints per clip 1
                            (retained) or 0 (dropped) for the sample FRAC
                            applies to (T), the others always 1.
  digamma X...              scipy's digamma of each X.
  lods                      stdin: matrices "R A" then R rows; prints per
                            matrix log10Evidence with unit prior, the
                            per-allele LODs, then the posterior rounds of
                            all the evidence computations.
"""
import math
import sys

LOG10E = math.log10(math.e)


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v


def ctrunc_mod(a, b):
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def score(counts, total):
    s = sorted(counts)
    return min(total - s[-1], total - 2 * s[-2])


def downsample(mode, frac, rows):
    n_allele = len(rows[0][1])
    best_of = []
    counts = [0] * n_allele
    for tumor, v in rows:
        if not tumor:
            best_of.append(-1)
            continue
        order = sorted(range(n_allele), key=lambda k: (-v[k], k))
        b, s = order[0], order[1]
        if v[b] - v[s] > 0.2:
            best_of.append(b)
            counts[b] += 1
        else:
            best_of.append(-1)
    total = sum(counts)
    n_remove = int(total * frac)
    target = list(counts)
    if n_remove > 0:
        best = score(counts, total)
        for a in range(n_allele):
            for b in range(n_allele):
                c = list(counts)
                if a == b:
                    c[a] = max(0, c[a] - n_remove)
                else:
                    c[a] = max(0, c[a] - n_remove // 2)
                    c[b] = max(0, c[b] - n_remove // 2)
                sc = score(c, sum(c))
                if sc < best:
                    best, target = sc, c
    remove = [counts[a] - target[a] for a in range(n_allele)]
    keep = []
    if mode == 0:
        removed = [0] * n_allele
        for b in best_of:
            if b >= 0 and removed[b] < remove[b]:
                removed[b] += 1
                keep.append(0)
            else:
                keep.append(1)
        return keep
    seed = [wrap32(counts[a] * 32719 + remove[a]) for a in range(n_allele)]
    remaining = list(counts)
    for b in best_of:
        if b < 0:
            keep.append(1)
        elif remove[b] <= 0:
            remaining[b] -= 1
            keep.append(1)
        else:
            x = wrap32(seed[b] * 32719 + 32722)
            r = ctrunc_mod(ctrunc_mod(x, 32749), remaining[b])
            seed[b] = r
            remaining[b] -= 1
            if r < remove[b]:
                remove[b] -= 1
                keep.append(0)
            else:
                keep.append(1)
    return keep


def normalized(x):
    import numpy as np

    w = np.power(10.0, x - x.max(axis=-1, keepdims=True))
    return w / w.sum(axis=-1, keepdims=True)


def evidence(L, prior):
    import numpy as np
    from scipy.special import digamma, gammaln
    alpha = np.ones(L.shape[1])
    rounds = 0
    while True:
        rounds += 1
        e = (digamma(alpha) - digamma(alpha.sum())) * LOG10E
        counts = normalized(e + L).sum(axis=0) if len(L) else np.zeros(L.shape[1])
        new = counts + prior
        change = np.abs(new - alpha).sum()
        alpha = new
        if change < 0.001:
            break

    def term(a):
        return (gammaln(a.sum()) - gammaln(a).sum()) * LOG10E

    e = (digamma(alpha) - digamma(alpha.sum())) * LOG10E
    result = term(prior) - term(alpha)
    if len(L):
        w = normalized(e + L)
        ent = np.where(w >= 1e-8, w * np.log10(np.maximum(w, 1e-300)), 0.0)
        result += (w * L).sum() - ent.sum()
    return result, rounds


def main():
    cmd = sys.argv[1]
    if cmd == "digamma":
        from scipy.special import digamma

        print(" ".join("%.17g" % digamma(float(x)) for x in sys.argv[2:]))
    elif cmd == "downsample":
        rows = []
        for line in sys.stdin:
            f = line.split()
            if f:
                rows.append((f[0] == "T", [float(v) for v in f[1:]]))
        print(" ".join(str(k) for k in downsample(int(sys.argv[2]), float(sys.argv[3]), rows)))
    elif cmd == "lods":
        import numpy as np
        words = sys.stdin.read().split()
        i = 0
        while i < len(words):
            r, a = int(words[i]), int(words[i + 1])
            i += 2
            L = np.array([float(v) for v in words[i:i + r * a]]).reshape(r, a)
            i += r * a
            full, rounds = evidence(L, np.ones(a))
            lods = []
            for j in range(1, a):
                without, taken = evidence(np.delete(L, j, axis=1), np.ones(a - 1))
                lods.append(full - without)
                rounds += taken
            print(" ".join("%.17g" % v for v in [full] + lods + [rounds]))


main()

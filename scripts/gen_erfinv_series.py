#!/usr/bin/python3
"""Prints the Chebyshev coefficients of the four series behind erfinv/erfcinv.

Each series approximates, over t in [-1, 1], a smooth function of the
argument through the variable mappings used in src/base/Log10Math.cpp:
  S1: erfinv(x) / x       with t = 3.125 x^2 - 1               (|x| <= 0.8)
  S2: erfinv(x) / W       with t = -1.5488130423732616 W + 2.565490123147816
  S3: erfinv(x) / W       with t = -0.5594576313298323 W + 2.2879157162633574
  S4: erfinv(x) / W       with t = -9.199992358830151 / sqrt(W) + 2.7949908201245997
where W = sqrt(-ln(1 - x^2)). The sum is c0 + sum_k c_k T_k(t) (c0 is not
halved). Needs python3-mpmath; run once, paste the output into the source.
"""
import mpmath as mp

mp.mp.dps = 50
NODES = 160


def erfc_inv(y):
    """z with erfc(z) = y, for 0 < y < 1, via Newton on log erfc."""
    z = mp.sqrt(-mp.log(y))  # rough start, refined below
    z = mp.findroot(lambda v: mp.log(mp.erfc(v)) - mp.log(y), z)
    return z


def s1(t):
    x = mp.sqrt((t + 1) / mp.mpf("3.125"))
    return mp.erfinv(x) / x


def tail(w):
    # 1 - x^2 = exp(-W^2), so 1 - x = exp(-W^2) / (1 + x)
    e = mp.exp(-w * w)
    x = mp.sqrt(1 - e)
    return erfc_inv(e / (1 + x)) / w


def s2(t):
    return tail((mp.mpf("2.565490123147816") - t) / mp.mpf("1.5488130423732616"))


def s3(t):
    return tail((mp.mpf("2.2879157162633574") - t) / mp.mpf("0.5594576313298323"))


def s4(t):
    r = mp.mpf("9.199992358830151") / (mp.mpf("2.7949908201245997") - t)
    return tail(r * r)


def cheb(f, count):
    vals = []
    for j in range(NODES):
        th = mp.pi * (j + mp.mpf("0.5")) / NODES
        vals.append((th, f(mp.cos(th))))
    out = []
    for k in range(count):
        s = mp.fsum(v * mp.cos(k * th) for th, v in vals)
        c = 2 * s / NODES
        if k == 0:
            c /= 2
        out.append(c)
    return out


for name, f, n in (("S1", s1, 39), ("S2", s2, 27), ("S3", s3, 38), ("S4", s4, 26)):
    cs = cheb(f, n)
    print("    // %s (%d coefficients)" % (name, n))
    for c in cs:
        print("    %s," % mp.nstr(c, 17, min_fixed=0, max_fixed=0))

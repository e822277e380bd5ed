"""The rows the germline filter's models read, from `bcftools query` text.

    germboost_rows.py QUERY.txt FROM TO [FROM TO ...]

QUERY.txt holds one record a line, as

    bcftools query -f '%POS\t%REF\t%ALT\t%QUAL\t%INFO/MQRankSum\t%INFO/FS\t%INFO/MQ\t%INFO/SOR\t%INFO/DP\t%INFO/QD\t%INFO/NBQ\t%INFO/UDP\t%INFO/DB\t%INFO/ReadPosEndDist\t%INFO/Entropy\t%INFO/AC\t%INFO/MLEAF\t%INFO/RU[\t%GQ\t%DP\t%AD\t%PL]\n'

writes them for one contig and one sample. For each window [FROM, TO)
(0-based) prints a line per record that starts in it: "S" or "I", the
0-based start, then the row's values; a value is a float's repr, or for the
category columns "@" and the category's text (the DB flag as "@0"/"@1").

Every record within 1000 bases before the window and up to 1000 after it is
featured; neighbours and window sums are found by search over all of them,
not by a sweep.
"""
import math
import sys

import numpy as np

np.seterr(all="ignore")
MISSING = -999
REACH = 1000


def f(x):
    return np.float64(x)


def div(a, b):
    return f(a) / f(b)


def wrap32(x):
    return (x + 2**31) % 2**32 - 2**31


def truncated(v):
    v = float(v)
    if not (v > -2147483649.0 and v < 2147483648.0):
        return -(2**31)
    return int(math.trunc(v))


def scaled(v):
    return truncated(f(v) * 1000 * 1000)


def first(text):
    """The first value of a field, None when missing."""
    if text in (".", ""):
        return None
    v = text.split(",")[0]
    return None if v in (".", "") else v


def dec(text):
    v = first(text)
    return f(MISSING) if v is None else f(float(v))


def integer(text):
    v = first(text)
    return MISSING if v is None else int(v)


def entry(text, i, default):
    values = [] if text == "" else text.split(",")
    if i >= len(values) or values[i] in (".", ""):
        return default
    return int(values[i])


class Site:
    pass


def site(line):
    (pos, ref, alt, qual, mqrs, fs, mq, sor, dp, qd, nbq, udp, db, rped, entropy, ac, mleaf, ru, gq, fdp, ad,
     pl) = line.rstrip("\n").split("\t")
    s = Site()
    s.pos = int(pos) - 1
    alts = [] if alt == "." else alt.split(",")
    s.indel = len(ref) != 1 or any(len(a) != 1 for a in alts)
    s.qual = f(float("nan")) if qual == "." else f(float(qual))
    s.mqrs, s.fs, s.mq, s.sor = dec(mqrs), dec(fs), dec(mq), dec(sor)
    s.dp, s.qd, s.nbq, s.udp = integer(dp), dec(qd), dec(nbq), integer(udp)
    s.db = db == "1"
    s.rped, s.entropy = dec(rped), dec(entropy)
    s.gq, s.fdp = integer(gq), integer(fdp)
    s.ad = [entry(ad, i, 0) for i in range(3)]
    s.pl = [entry(pl, i, MISSING) for i in range(6)]
    s.ac = "" if ac == "." else ac
    s.ru = "" if ru == "." else ru
    m = [0.0, 0.0]
    if mleaf != ".":
        for i, v in enumerate(mleaf.split(",")[:2]):
            if v != ".":
                m[i] = float(v)
    d = f(m[0]) - f(m[1])
    s.mleaf = "[0.5, 0.5]" if d == 0 else "[0.5]" if d == 0.5 else "[1.0]"
    s.ref, s.alt = ref, ",".join(alts)

    ad, pl, dp = s.ad, s.pl, s.dp
    c = [None] * 69
    c[0], c[1], c[2], c[3], c[4] = s.qual, s.mqrs, s.fs, s.mq, s.sor
    c[5], c[6], c[7], c[8], c[9], c[10] = f(dp), s.qd, s.nbq, f(s.gq), s.entropy, s.rped
    c[15], c[16], c[17], c[18], c[19] = f(ad[0]), f(ad[2]), f(pl[1]), f(pl[2]), f(pl[3])
    c[20] = div(pl[1], pl[0])
    c[21] = div(pl[5], pl[0])
    three = pl[:3]
    c[22] = div(sum(three) - max(three) - min(three), dp + 1)
    c[23] = div((dp - s.fdp) * 100, dp + 1)
    c[24] = div(ad[1] + 1, ad[0] + 1)
    c[25] = div(ad[2] + 1, ad[0] + 1)
    c[26] = div(max(ad[1], ad[2]) - ad[0], dp)
    c[27] = div(pl[1], pl[0]) - div(pl[2], pl[0])
    c[28] = f(ad[1] - ad[2])
    c[29] = div(pl[1] - pl[2], dp)
    c[30] = (s.mq + 1) / (s.nbq + 1)
    c[31] = (s.mqrs + 1) / f(dp + 1)
    c[32] = div(dp, s.udp)
    c[33] = div(s.gq + 1, dp + 1)
    c[34] = div(pl[3], pl[0]) - div(pl[4], pl[0])
    c[35] = div(pl[3], pl[0]) - div(pl[5], pl[0])
    c[36] = f(pl[1] - pl[0])
    c[37] = f(pl[2] - pl[0])
    c[38] = div(pl[2] - pl[3], dp)
    c[39] = div(pl[1] - pl[3], dp)
    c[46] = f(s.udp - dp)
    s.c = c
    return s


def window_rows(sites, lo, hi):
    featured = [s for s in sites if s.pos + REACH >= lo and s.pos < hi + REACH]
    n = len(featured)
    for i, s in enumerate(featured):
        def side(j):
            if j < 0 or j >= n or abs(featured[j].pos - s.pos) > REACH:
                return MISSING, MISSING, MISSING
            o = featured[j]
            return abs(o.pos - s.pos), truncated(o.qual), truncated(o.mq)

        gp, qp, mp = side(i - 1)
        gn, qn, mn = side(i + 1)
        dm = [f(MISSING) if x == MISSING else s.mq - x for x in (mp, mn)]
        dq = [f(MISSING) if x == MISSING else s.qual - x for x in (qp, qn)]
        s.c[40], s.c[41] = dm[0] / s.mq, dm[1] / s.mq
        s.c[42] = f(gp + gn) * 0.5
        s.c[43] = 0.5 * (dm[0] + dm[1])
        s.c[44], s.c[45] = dq[0] / s.qual, dq[1] / s.qual
    for wi, w in enumerate((20, 100, 200, 1000)):
        for s in featured:
            near = [o for o in featured if max(s.pos - w, 0) <= o.pos <= s.pos + w]
            s.c[47 + wi] = f(len(near) - 1)
            if wi == 0:
                continue
            for k, column in enumerate((51, 54, 57, 60, 63, 66)):
                if column == 60:
                    total = wrap32(sum(o.gq for o in near))
                    s.c[column + wi - 1] = f(total) / len(near)
                    continue
                value = {51: lambda o: o.qual, 54: lambda o: o.mq, 57: lambda o: o.nbq, 63: lambda o: o.rped,
                         66: lambda o: o.c[26]}[column]
                total = wrap32(sum(scaled(value(o)) for o in near))
                s.c[column + wi - 1] = f(total) / len(near) / 1000 / 1000
    out = []
    for s in featured:
        if not (lo <= s.pos < hi):
            continue
        row = [repr(float(v)) if v is not None else "" for v in s.c]
        row[12] = "@1" if s.db else "@0"
        if not s.indel:
            row[11], row[13], row[14] = "@" + s.ac, "@" + s.ref, "@" + s.alt
            row += ["@" + s.ref + "_" + s.alt, "@" + s.ac + "_" + s.mleaf]
            out.append("S\t%d\t%s" % (s.pos, "\t".join(row)))
            continue
        length = len(s.ru)
        fractions = [repr(float((f(s.ru.count(b)) + 0.25) / f(length + 1))) for b in "ACGT"]
        ru = s.ru if length < 4 else str(length) if length < 15 else "multi"
        ref = "multi" if len(s.ref) >= 4 else s.ref
        alt = "multi" if len(s.alt) >= 4 else s.alt
        row[11], row[13], row[14] = "@" + s.ac, "@" + ref, "@" + alt
        row += fractions + ["@" + ru]
        out.append("I\t%d\t%s" % (s.pos, "\t".join(row)))
    return out


def main():
    with open(sys.argv[1]) as query:
        lines = [line for line in query if line.strip()]
    bounds = [int(x) for x in sys.argv[2:]]
    for lo, hi in zip(bounds[0::2], bounds[1::2]):
        for line in window_rows([site(l) for l in lines], lo, hi):
            print(line)


if __name__ == "__main__":
    main()

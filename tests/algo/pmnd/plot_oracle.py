#!/usr/bin/python3
"""Independent plot data of a calibration table.

Reads the table text (argv[1]) with its own parser, aggregates the
RecalTable1 and RecalTable2 rows per read group, covariate and value, and
event, and prints the plot rows labelled argv[2], with the empirical quality
computed from scipy's binomial distribution. Sort order is by byte values.
"""
import math
import sys

import numpy
from scipy.stats import binom

LOWEST = -sys.float_info.max
PRIOR = []
for d in range(41):
    v = 0.9 * math.exp(-2.0 * d * d)
    PRIOR.append(math.log10(v) if v > 0 else LOWEST)
ERR_PROB = 10.0 ** (-numpy.arange(61) / 10.0)
EVENTS = {"M": 0, "I": 1, "D": 2}
EVENT_NAMES = ["Base Substitution", "Base Insertion", "Base Deletion"]
KIND_RANK = {"Context": 2, "Cycle": 3, "QualityScore": 4}


def empirical(obs, max_qual, prior_q, errors):
    n = obs + 2
    e = int(errors + 0.5) + 1
    if n > 2147483646:
        e = int(e * (2147483646 / n) + 0.5)
        n = 2147483646
    if e > n:
        return 0
    like = binom.logpmf(e, n, ERR_PROB) / math.log(10.0)
    best, best_q = LOWEST, 0
    for q in range(61):
        lk = float(like[q]) if math.isfinite(like[q]) else LOWEST
        post = lk + PRIOR[min(abs(math.trunc(q - prior_q)), 40)]
        if post > best:
            best, best_q = post, q
    return min(max_qual, best_q)


def fixed(errors_text):
    # The loader's fixed point: error mass x 2^24, ties to even.
    return round(float(errors_text) * 16777216.0)


def main():
    lines = open(sys.argv[1]).read().split("\n")
    label = sys.argv[2]
    records = {}

    def add(rg, kind, value, event, reported, obs, err):
        key = (rg.encode(), KIND_RANK[kind], value.encode(), event)
        r = records.get(key)
        if r is None or r[1] == 0:
            records[key] = [reported, obs, err]
            return
        avg, n0, x0 = r
        mass = 10.0 ** (-reported / 10.0) * obs + 10.0 ** (-avg / 10.0) * n0
        records[key] = [-10.0 * math.log10(mass / (n0 + obs)), n0 + obs, x0 + err]

    i = 0
    while i < len(lines):
        if lines[i].startswith("#:ZELKORIN_PMND_TABLE:") and i + 1 < len(lines):
            name = lines[i + 1].split(":")[2] if lines[i + 1].count(":") >= 2 else ""
            j = i + 3
            while j < len(lines) and lines[j] != "":
                f = lines[j].split("\t")
                if name == "RecalTable1":
                    ev = EVENTS[f[2]]
                    add(f[0], "QualityScore", str(int(f[1])), ev, float(f[1]), int(f[4]), fixed(f[5]))
                elif name == "RecalTable2":
                    ev = EVENTS[f[4]]
                    kind = "Context" if f[3] == "Context" else "Cycle"
                    add(f[0], kind, f[2], ev, float(f[1]), int(f[6]), fixed(f[7]))
                j += 1
            i = j
        i += 1

    out = []
    for key in sorted(records):
        rg, rank, value, event = key
        avg, n, x = records[key]
        mass = x / 16777216.0
        q = empirical(n, 93, avg, mass)
        kind = {2: "Context", 3: "Cycle", 4: "QualityScore"}[rank]
        out.append("%s,%s,%s,%s,%d,%.2f,%.2f,%.2f,%.2f,%s\n" % (
            rg.decode(), value.decode(), kind, EVENT_NAMES[event], n, mass, q, avg, q - avg, label))
    sys.stdout.write("".join(out))


main()

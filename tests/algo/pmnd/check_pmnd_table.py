#!/usr/bin/python3
"""Independent check of a calibration table text.

Recomputes from the table's own rows, with scipy's binomial distribution:
every EmpiricalQuality, each read group's EstimatedQReported, and the
Quantized histogram; checks the row order and that every section's count line
announces its rows. Expects one read-group name per slot (the histogram sums
the RecalTable1 rows). Prints the first problems and exits 1 on any.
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


QS = numpy.arange(61)
ERR_PROB = 10.0 ** (-QS / 10.0)


def posteriors(obs, prior_q, errors):
    n = obs + 2
    e = int(errors + 0.5) + 1
    if n > 2147483646:
        e = int(e * (2147483646 / n) + 0.5)
        n = 2147483646
    if e > n:
        like = numpy.full(61, LOWEST)
    else:
        like = binom.logpmf(e, n, ERR_PROB) / math.log(10.0)
        like[~numpy.isfinite(like)] = LOWEST
    dist = [min(abs(math.trunc(q - prior_q)), 40) for q in range(61)]
    return [float(like[q]) + PRIOR[dist[q]] for q in range(61)]


def empirical(obs, max_qual, prior_q, errors):
    post = posteriors(obs, prior_q, errors)
    best, best_q = LOWEST, 0
    for q, p in enumerate(post):
        if p > best:
            best, best_q = p, q
    return min(max_qual, best_q), post


problems = []


def check_quality(what, printed, obs, prior_q, errors, max_qual=93):
    want, post = empirical(obs, max_qual, prior_q, errors)
    got = int(round(printed))
    if got != want:
        # Accept only a numerical near-tie between the two candidates.
        if not (got <= 60 and abs(post[got] - post[want]) < 1e-9):
            problems.append("%s: printed %s, expected %d" % (what, printed, want))


def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def main():
    text = open(sys.argv[1]).read()
    assert text.endswith("\n\n"), "table must end with a blank line"
    lines = text.split("\n")[:-1]
    assert lines[0] == "#:ZELKORIN_PMND_TABLE.V1:5"
    tables = {}
    i = 1
    while i < len(lines):
        head, name = lines[i], lines[i + 1]
        rows = int(head.rsplit(":", 1)[1].rstrip(";"))
        key = name.split(":")[2]
        body = []
        j = i + 3
        while lines[j] != "":
            body.append(lines[j].split("\t"))
            j += 1
        if len(body) != rows:
            problems.append("%s announces %d rows, has %d" % (key, rows, len(body)))
        tables[key] = body
        i = j + 1
    assert list(tables) == ["Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"]
    args = dict(tables["Arguments"])
    levels = int(args["quantizing_levels"])
    offset = {"M": 0, "I": 33, "D": 33}
    event_order = {"M": 0, "I": 1, "D": 2}

    # RecalTable1: empirical qualities, order, and the reported-quality sums.
    sums = {}
    hist = [0] * 94
    last = {}
    for rg, q, ev, emp, obs, err in tables["RecalTable1"]:
        q, obs, err = int(q), int(obs), float(err)
        check_quality("RecalTable1 %s %d %s" % (rg, q, ev), float(emp), obs, q, err)
        o, e = sums.get((rg, ev), (0, 0.0))
        sums[(rg, ev)] = (o + obs, e + obs * 10.0 ** (-q / 10.0))
        hist[round_half_away(float(emp))] += obs
        order = (event_order[ev], q + offset[ev])
        if rg in last and last[rg] >= order:
            problems.append("RecalTable1 rows of %s out of order at %d %s" % (rg, q, ev))
        last[rg] = order

    for rg, ev, emp, reported, obs, err in tables["RecalTable0"]:
        if (rg, ev) not in sums:
            continue
        o, e = sums[(rg, ev)]
        want = -10.0 * math.log10(e / o)
        if abs(float(reported) - want) > 5.1e-5:
            problems.append("RecalTable0 %s %s: reported %s, expected %.6f" % (rg, ev, reported, want))
        check_quality("RecalTable0 %s %s" % (rg, ev), float(emp), int(obs), want, float(err))

    seen_cycle = False
    for rg, q, value, kind, ev, emp, obs, err in tables["RecalTable2"]:
        check_quality("RecalTable2 %s %s %s %s" % (rg, q, value, ev), float(emp), int(obs), int(q),
                      float(err))
        if kind == "Cycle":
            seen_cycle = True
        elif seen_cycle:
            problems.append("Context row after the cycle rows")

    quantized = tables["Quantized"]
    if [int(r[0]) for r in quantized] != list(range(len(quantized))):
        problems.append("Quantized must list every quality once, in order")
    counts = [int(r[1]) for r in quantized]
    if counts != hist[: len(counts)]:
        problems.append("Quantized counts %s differ from the histogram %s" % (counts, hist))
    scores = [int(r[2]) for r in quantized]
    bins = 1 + sum(1 for a, b in zip(scores, scores[1:]) if a != b)
    if bins > levels:
        problems.append("%d quantization bins for %d levels" % (bins, levels))

    for p in problems[:20]:
        print(p)
    sys.exit(1 if problems else 0)


main()

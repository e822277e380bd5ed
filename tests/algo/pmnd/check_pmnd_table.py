#!/usr/bin/python3
"""Independent check of a calibration table text.

    check_pmnd_table.py TABLE [--shared NAME,NAME...]...

Recomputes from the table's own rows, with scipy's binomial distribution:
every EmpiricalQuality, each read group's EstimatedQReported, the Quantized
histogram and the quantized scores; checks the row order and that every
section's count line announces its rows. Read groups that share one model
slot print the same rows: name each such group with --shared (the histogram
counts the slot once, under the first name). Prints the first problems and
exits 1 on any.
"""
import argparse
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


MIN_INTERESTING_QUAL = 6


def quantize(hist, levels):
    """Greedy merging of neighbouring quality bins, cheapest merge first."""
    max_qual = len(hist) - 1
    single_rate = [-k / 10.0 for k in range(len(hist))]
    # a bin: [first, last, count, error count, log10 error rate]
    bins = [[k, k, n, int(n * 10.0 ** (-k / 10.0)), single_rate[k]] for k, n in enumerate(hist)]

    def merged(a, b):
        n, e = a[2] + b[2], a[3] + b[3]
        rate = math.log10((e + 1) / (n + 1)) if n > 0 else 0.0
        penalty = 0.0
        if n > 0:
            for k in range(max(a[0], MIN_INTERESTING_QUAL + 1), b[1] + 1):
                penalty += abs(single_rate[k] - rate) * hist[k]
        return penalty, [a[0], b[1], n, e, rate]

    while len(bins) > max(levels, 1):
        best = None
        for i in range(len(bins) - 1):
            penalty, joined = merged(bins[i], bins[i + 1])
            if best is None or penalty < best[0]:
                best = (penalty, i, joined)
        _, i, joined = best
        bins[i : i + 2] = [joined]
    scores = []
    for first, last, n, _, rate in bins:
        if first == last:
            score = first
        elif n > 0:
            score = min(max(round_half_away(-10.0 * rate), 1), max_qual)
        else:
            score = max(max_qual, 1)
        scores += [score] * (last - first + 1)
    return scores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("table")
    parser.add_argument("--shared", action="append", default=[])
    opts = parser.parse_args()
    # every name of a shared group but the first repeats the first's rows
    repeats = {name for group in opts.shared for name in group.split(",")[1:]}
    text = open(opts.table).read()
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
        if rg not in repeats:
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
    want = quantize(counts, levels)
    if scores != want:
        problems.append("QuantizedScore column %s, expected %s" % (scores, want))

    for p in problems[:20]:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

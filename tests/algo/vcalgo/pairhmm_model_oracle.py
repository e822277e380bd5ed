#!/usr/bin/python3
"""Read-haplotype likelihood matrices of the likelihood models.

Reads one JSON object on standard input:
  {"model": "haplo" (the local-assembly callers' model, the default) or
   "indel" (the pileup caller's, gap open 45 and continuation 10),
   "pcr": PCR indel model 0..3, "haps": [haplotype, ...], "ref": reference
   column or -1, "clips": [{"bases": clip bases, "quals": [base qualities of
   the clip], "ins": insertion quality characters, "del": deletion quality
   characters or "" without BI / BD, "mapq": mapping quality}, ...]}
and prints one line per clip: the log10 likelihood of the clip given each
haplotype after the model's floor, "nan" in the first column of a poorly
modelled read (the indel model neither floors nor marks). The likelihoods come from the plain forward algorithm of
pairhmm_oracle.py over the per-position qualities computed here.
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pairhmm_oracle import likelihood  # noqa: E402

MISMAP = -4.5
MAX_ERR_RATE = 0.02
MAX_ERRORS = 2.0
QUAL_PER_BASE = -4.0
GCP = 10
THRESH = 18


def round_away(x):
    return math.copysign(math.floor(abs(x) + 0.5), x)


def pcr_table(model):
    if model == 0:
        return None
    rate = float(model)
    return [max(10, int(round_away(40 - math.exp(i / (math.pi * rate)) + 1))) for i in range(21)]


def repeat_copies(s, i):
    """Copies of the shortest unit (<= 8) repeated at least twice right after
    i, plus the copies of it that end at i."""
    n = len(s)
    unit, fwd = s[i + 1], 1
    for u in range(1, min(8, n - i - 1) + 1):
        if i + 1 + 2 * u > n:
            break
        cand = s[i + 1:i + 1 + u]
        k = 1
        while s[i + 1 + k * u:i + 1 + (k + 1) * u] == cand:
            k += 1
        if k >= 2:
            unit, fwd = cand, k
            break
    u = len(unit)
    back = 0
    while i + 1 - u * (back + 1) >= 0 and s[i + 1 - u * (back + 1):i + 1 - u * back] == unit:
        back += 1
    return fwd + back


def indel_prepare(clip, gap_open=45, gcp=10):
    bases = clip["bases"]
    n = len(bases)
    ins, dele = clip["ins"], clip["del"]
    if not ins or not dele:
        # Gap opens from homopolymer runs: 45 up to a run of 3, one less per
        # further base, at least 30; the run length is capped at 19.
        runs = []
        i = 0
        while i < n:
            j = i
            while j < n and bases[j] == bases[i]:
                j += 1
            r = min(j - i, 19)
            q = gap_open if r <= 3 else max(30, gap_open - (r - 3))
            runs += [q] * (j - i)
            i = j
        iq = dq = runs
    else:
        iq = [(ord(c) - 33) % 128 for c in ins]
        dq = [(ord(c) - 33) % 128 for c in dele]
    return [q % 128 for q in clip["quals"]], iq, dq, [gcp] * n


def prepare(clip, table):
    bases = clip["bases"]
    n = len(bases)
    if not clip["ins"]:
        clip = dict(clip, ins="N" * n, **{"del": "N" * n})
    cap = clip["mapq"]
    bq, iq, dq = [], [], []
    for i in range(n):
        b = min(clip["quals"][i] % 128, cap)
        bq.append(6 if b < THRESH else b)
        ins = (ord(clip["ins"][i]) - 33) % 128
        dele = (ord(clip["del"][i]) - 33) % 128
        if table is not None and i < n - 1:
            v = table[min(repeat_copies(bases, i), 20)]
            ins, dele = min(ins, v), min(dele, v)
        iq.append(max(6, ins))
        dq.append(max(6, dele))
    return bq, iq, dq, [GCP] * n


def adjust(row, n, ref):
    threshold = min(math.ceil(n * MAX_ERR_RATE), MAX_ERRORS) * QUAL_PER_BASE
    others = [v for h, v in enumerate(row) if h != ref]
    best = max(others) if others else -math.inf
    floor = best + MISMAP
    row = [max(v, floor) for v in row]
    if ref >= 0:
        best = max(best, row[ref])
    if threshold > best:
        row[0] = math.nan
    return row


def main():
    job = json.load(sys.stdin)
    table = pcr_table(job["pcr"])
    indel = job.get("model", "haplo") == "indel"
    for clip in job["clips"]:
        quals = indel_prepare(clip) if indel else prepare(clip, table)
        row = [likelihood(clip["bases"], *quals, hap) for hap in job["haps"]]
        if not indel:
            row = adjust(row, len(clip["bases"]), job["ref"])
        print(" ".join(repr(v) for v in row))


if __name__ == "__main__":
    main()

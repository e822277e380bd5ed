#!/usr/bin/python3
"""Independent recalibration of a BAM file by a calibration table.

    apply_pmnd_table.py TABLE INPUT.bam OUTPUT.bam

Reads the table text with its own parser, recomputes every level of the
lookup (read group, quality, context, cycle) with check_pmnd_table.py's
scipy estimator, and checks every record of OUTPUT.bam against its record in
INPUT.bam (same name, flag and position) with the table applied by pysam
when its read group has rows (discrete-cycle platforms, the default options:
prior from the table, min_qual 6, context tail quality 2, no quantization
from the table): base qualities, "BI" and "BD" (the default 'N' text when
the input has none), and every other field unchanged. Prints the first
differences and exits 1 on any, or when the table changed no value at all.
"""
import os
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_pmnd_table import empirical, round_half_away  # noqa: E402

MAX_QUAL = 93
MIN_QUAL = 6
TAIL_QUAL = 2
CODE = {"A": 0, "C": 1, "G": 2, "T": 3, "a": 0, "c": 1, "g": 2, "t": 3, "*": 0}
COMPLEMENT_CODE = {"A": 3, "C": 2, "G": 1, "T": 0, "a": 3, "c": 2, "g": 1, "t": 0, "*": 3}
EVENTS = "MID"
OFFSET = {"M": 0, "I": 33, "D": 33}


def quantize(x):
    return max(1, min(MAX_QUAL, round_half_away(x)))


def read_table(path):
    lines = open(path).read().split("\n")
    tables, i = {}, 1
    while i < len(lines) and lines[i]:
        key = lines[i + 1].split(":")[2]
        j, body = i + 3, []
        while lines[j]:
            body.append(lines[j].split("\t"))
            j += 1
        tables[key] = body
        i = j + 1
    return tables


class EventModel:
    """The lookup of one read group and event, kept as its rows."""

    def __init__(self, rg_row, offset):
        reported, obs, errors = float(rg_row[3]), int(rg_row[4]), float(rg_row[5])
        estimate, _ = empirical(obs, MAX_QUAL, reported, errors)
        self.g = (estimate - reported) + reported
        self.offset = offset
        self.quality = {}  # stored quality -> Qs
        self.context = {}  # (stored quality, context text) -> delta
        self.cycle = {}  # (stored quality, cycle) -> delta

    def prior(self, s):
        return self.quality.get(s, self.g)

    def value(self, c, context, cycle):
        """The new stored value of stored value c; None leaves it."""
        if c < MIN_QUAL:
            return None
        if not self.quality or c < min(self.quality) or c > max(self.quality):
            return quantize(self.g) + self.offset
        p = self.prior(c)
        d = self.context.get((c, context))
        dc = self.cycle.get((c, cycle))
        if dc is not None:
            x = (p + d) + dc if d is not None else p + dc
        elif d is not None:
            x = p + d
        elif c in self.quality:
            x = (self.quality[c] - self.g) + self.g
        else:
            x = self.g
        return quantize(x) + self.offset


def build_models(tables):
    models = {}
    for rg, ev, _emp, reported, obs, errors in tables["RecalTable0"]:
        models[(rg, ev)] = EventModel([rg, ev, _emp, reported, obs, errors], OFFSET[ev])
    for rg, q, ev, _emp, obs, errors in tables["RecalTable1"]:
        m = models[(rg, ev)]
        s = int(q) + m.offset
        m.quality[s] = empirical(int(obs), MAX_QUAL, m.g, float(errors))[0]
    for rg, q, value, kind, ev, _emp, obs, errors in tables["RecalTable2"]:
        m = models[(rg, ev)]
        s = int(q) + m.offset
        p = m.prior(s)
        delta = empirical(int(obs), MAX_QUAL, p, float(errors))[0] - p
        if kind == "Context":
            m.context[(s, value)] = delta
        else:
            m.cycle[(s, int(value))] = delta
    return models


def context_texts(bases, quals, k, reverse):
    """The context text of every position, None where it is missing."""
    n = len(bases)
    kept = [i for i in range(n) if quals[i] > TAIL_QUAL]
    out = [None] * n
    if not kept:
        return out
    first, last = kept[0], kept[-1]
    letters = "ACGT"
    for i in range(first, last + 1):
        if not reverse:
            window = bases[i - k + 1 : i + 1] if i - k + 1 >= first else None
            if window and all(b in CODE for b in window):
                # the text reads from the oldest base, which is the key's lowest
                out[i] = "".join(letters[CODE[b]] for b in window)
        else:
            window = bases[i : i + k] if i + k - 1 <= last else None
            if window and all(b in CODE for b in window):
                # complemented, the window's first base is the key's highest:
                # the text reads from the lowest, the window's last base
                out[i] = "".join(letters[COMPLEMENT_CODE[b]] for b in reversed(window))
    return out


def cycles(n, reverse, second):
    forward = [i + 1 for i in range(n)]
    c = [n - i for i in range(n)] if reverse else forward
    return [-x for x in c] if second else c


def main():
    table_path, in_path, out_path = sys.argv[1:4]
    tables = read_table(table_path)
    args = dict(tables["Arguments"])
    k_mismatch = int(args["mismatches_context_size"])
    k_indel = int(args["indels_context_size"])
    models = build_models(tables)

    problems = []
    checked = changed = 0
    with pysam.AlignmentFile(in_path, "rb") as fin:
        inputs = {(a.query_name, a.flag, a.reference_id, a.reference_start): a for a in fin.fetch(until_eof=True)}
    with pysam.AlignmentFile(out_path, "rb") as fout:
        for b in fout.fetch(until_eof=True):
            key = "%s %d %d" % (b.query_name, b.flag, b.reference_start)
            a = inputs.get((b.query_name, b.flag, b.reference_id, b.reference_start))
            if a is None:
                problems.append("%s: not in the input" % key)
                continue
            for field in ("reference_id", "mapping_quality", "cigarstring", "next_reference_id",
                          "next_reference_start", "template_length", "query_sequence"):
                if getattr(a, field) != getattr(b, field):
                    problems.append("%s: %s changed" % (key, field))
            quals = list(a.query_qualities)
            n = len(quals)
            tags = dict(a.get_tags())
            bi = tags.pop("BI", "N" * n)
            bd = tags.pop("BD", "N" * n)
            rg = tags.get("RG")
            want = {"M": quals, "I": [ord(ch) for ch in bi], "D": [ord(ch) for ch in bd]}
            if rg is not None and (rg, "M") in models:
                reverse, second = a.is_reverse, a.is_paired and a.is_read2
                bases = a.query_sequence
                ctx = {"M": context_texts(bases, quals, k_mismatch, reverse)}
                ctx["I"] = ctx["D"] = context_texts(bases, quals, k_indel, reverse)
                cyc_m = cycles(n, reverse, second)
                cyc_i = [c if 4 <= i < n - 4 else None for i, c in enumerate(cyc_m)]
                cyc = {"M": cyc_m, "I": cyc_i, "D": cyc_i}
                for ev in EVENTS:
                    m = models.get((rg, ev))
                    if m is None:
                        continue
                    old = want[ev]
                    new = []
                    for i, c in enumerate(old):
                        v = m.value(c, ctx[ev][i], cyc[ev][i])
                        new.append(c if v is None else v)
                    changed += sum(1 for x, y in zip(old, new) if x != y)
                    want[ev] = new
            got_tags = dict(b.get_tags())
            got = {
                "M": list(b.query_qualities),
                "I": [ord(ch) for ch in got_tags.pop("BI", "")],
                "D": [ord(ch) for ch in got_tags.pop("BD", "")],
            }
            for ev, name in zip(EVENTS, ("base qualities", "BI", "BD")):
                if got[ev] != want[ev]:
                    at = next((i for i, (x, y) in enumerate(zip(got[ev], want[ev])) if x != y), None)
                    problems.append("%s: %s differ at position %s: written %s, expected %s"
                                    % (key, name, at, got[ev][at:at + 5] if at is not None else got[ev],
                                       want[ev][at:at + 5] if at is not None else want[ev]))
            if got_tags != tags:
                problems.append("%s: other tags changed" % key)
            checked += 1
            if len(problems) >= 20:
                break
    if changed == 0:
        problems.append("the table changes no value of the input: nothing was checked")
    for p in problems[:20]:
        print(p)
    print("checked %d records, %d values recalibrated" % (checked, changed))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

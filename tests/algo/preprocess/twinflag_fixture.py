#!/usr/bin/env python3
"""Plants duplicates into simulated pairs (SAM text on stdin, SAM on stdout,
unsorted).

Every template is renamed to seven colon-separated fields ending in
tile:x:y. Some templates get their second read moved 700 to 3000 bases away,
onto the contig named by --other, or unmapped; some are copied under new names with
other qualities (half of the copies on the same tile within 60 pixels of the
original, so optical duplicates); some first reads are copied as unpaired
reads, and some unpaired reads are copied once more. Qualities of copies are
lowered so that no two members of a planted set tie.
"""
import random
import sys


def main():
    other = sys.argv[sys.argv.index("--other") + 1] if "--other" in sys.argv else None
    rnd = random.Random(7)
    header, templates, order = [], {}, []
    for line in sys.stdin:
        if line.startswith("@"):
            header.append(line)
            continue
        f = line.rstrip("\n").split("\t")
        if f[0] not in templates:
            templates[f[0]] = []
            order.append(f[0])
        templates[f[0]].append(f)
    lengths = {}
    for h in header:
        if h.startswith("@SQ"):
            tags = dict(t.split(":", 1) for t in h.rstrip("\n").split("\t")[1:])
            lengths[tags["SN"]] = int(tags["LN"])

    def name(tile, x, y):
        return "SIM:1:FCX:1:%d:%d:%d" % (tile, x, y)

    def lower(qual, by):
        return "".join(chr(max(33, ord(c) - by)) for c in qual)

    def both_mapped(recs):
        return len(recs) == 2 and all(int(r[1]) & 0x4 == 0 for r in recs)

    out = []
    serial = 0
    for old in order:
        recs = [list(r) for r in templates[old]]
        serial += 1
        tile, x, y = rnd.choice((1101, 1102)), rnd.randrange(100, 20000), rnd.randrange(100, 20000)
        new = name(tile, x, y)
        for r in recs:
            r[0] = new
        if both_mapped(recs):
            first = min(recs, key=lambda r: int(r[3]))
            second = recs[1] if first is recs[0] else recs[0]
            roll = rnd.random()
            if roll < 0.12:
                # Far mates on one contig.
                shift = rnd.randrange(700, 3000)
                pos = int(second[3]) + shift
                if pos + 200 < lengths[second[2]]:
                    second[3] = str(pos)
                    first[7] = str(pos)
                    span = pos + 101 - int(first[3])
                    first[8], second[8] = str(span), str(-span)
            elif roll < 0.2 and other and other != second[2]:
                # The mate on another contig.
                pos = rnd.randrange(1000, lengths[other] - 1000)
                second[2], second[3] = other, str(pos)
                first[6], first[7] = other, str(pos)
                second[6], second[7] = first[2], first[3]
                first[8] = second[8] = "0"
            elif roll < 0.25:
                # The mate unmapped, placed at the mapped read.
                second[1] = str((int(second[1]) | 0x4) & ~0x32 | (0x20 if int(first[1]) & 0x10 else 0))
                second[2], second[3], second[4], second[5] = first[2], first[3], "0", "*"
                second[6], second[7], second[8] = "=", first[3], "0"
                second[:] = [t for t in second if not t.startswith(("MC:Z:", "NM:i:", "MD:Z:", "AS:i:", "XS:i:"))]
                first[1] = str((int(first[1]) | 0x8) & ~0x22)
                first[7], first[8] = first[3], "0"
                first[:] = [t for t in first if not t.startswith("MC:Z:")]
        out.extend(recs)
        if both_mapped(recs) and rnd.random() < 0.18:
            copies = rnd.choice((1, 1, 2))
            for k in range(copies):
                if rnd.random() < 0.5:
                    cx, cy, ctile = x + rnd.randrange(-60, 61), y + rnd.randrange(-60, 61), tile
                else:
                    cx, cy, ctile = rnd.randrange(100, 20000), rnd.randrange(100, 20000), 1103
                cname = name(ctile, cx, cy)
                for r in recs:
                    c = list(r)
                    c[0] = cname
                    c[10] = lower(r[10], 2 + 2 * k)
                    out.append(c)
        if both_mapped(recs) and rnd.random() < 0.04:
            # A lone copy of one end: unpaired, at the pair's 5' end.
            r = list(recs[0])
            flag = int(r[1]) & 0x10
            r[0] = name(1104, rnd.randrange(100, 20000), rnd.randrange(100, 20000))
            r[1] = str(flag)
            r[6], r[7], r[8] = "*", "0", "0"
            r[10] = lower(r[10], 1)
            r = [t for t in r if not t.startswith("MC:Z:")]
            out.append(r)
            if rnd.random() < 0.5:
                d = list(r)
                d[0] = name(1104, rnd.randrange(100, 20000), rnd.randrange(100, 20000))
                d[10] = lower(r[10], 3)
                out.append(d)
    sys.stdout.write("".join(header))
    for r in out:
        sys.stdout.write("\t".join(r) + "\n")


if __name__ == "__main__":
    main()

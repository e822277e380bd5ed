#!/usr/bin/env python3
"""Recomputes, from a BAM's text (samtools view) and the reference alone, the
debug lines of Somassem's locus pass over one window: the per-locus lines of
debug bit 0x40 in position order, then the per-base lines of bit 0x80,
sorted (their order among reads is the read cache's, not checked here).

  somassem_loci_oracle.py REF BAM[,BAM...] CONTIG START END
      [--min_base_qual N] [--min_map_qual N] [--min_init_tumor_lod X]
      [--min_tumor_allele_frac X] [--min_noramlLOD_active X]
      [--max_normalAlt_active N] [--ignore_normal_lod_loc] [--no_normal]
      [--max_fisher_pv_active X] [--tumor_rg ID]

START and END are 0-based, END exclusive. The tumor is read group "t" (or
--tumor_rg); any other read group, and a read without one, is not the
tumor. --no_normal:
the run names no normal sample. --max_fisher_pv_active strictly between 0
and 1 (the novo engine's) also needs, for the alternate-count rule, the
one-sided Fisher p-value of the rows (tumor ref, normal ref) and (tumor
alt, normal alt) at least X.
"""
import argparse
import math
import struct
import subprocess

SKIP_FLAGS = 0x4 | 0x100 | 0x200 | 0x400 | 0x40000  # unmapped, secondary, QC, duplicate; read mask 0x40704
E = 0.001


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def log10_add_approx(a, b):
    """log10(10^a + 10^b) as the caller's table gives it: the correction
    log10(1 + 10^-d) at d rounded to 1e-4."""
    high, low = max(a, b), min(a, b)
    d = high - low
    if not d < 8.0:
        return high
    i = int(d * 10000 + 0.5)
    return high + math.log10(1 + 10 ** (-i / 10000))


def table_probability(c):
    """The hypergeometric probability of the 2x2 table c (row-major)."""
    r1, r2, c1 = c[0] + c[1], c[2] + c[3], c[0] + c[2]
    n = r1 + r2
    return math.exp(math.lgamma(r1 + 1) + math.lgamma(r2 + 1) + math.lgamma(c1 + 1) + math.lgamma(n - c1 + 1) -
                    math.lgamma(n + 1) - sum(math.lgamma(x + 1) for x in c))


def fisher_one_walk(c, cap=2000):
    """The p-value of the tables on one side of c: each walk from c sums the
    tables no more likely than c; a walk that meets a more likely table is
    the side left out (both or neither: the smaller sum)."""
    c = list(c)
    total = sum(c)
    if total > 2 * cap:
        c = [int(x * (cap / total)) for x in c]
    p0 = table_probability(c)
    threshold = p0 + 1e-10 * p0
    sums, below = [0.0, 0.0], [True, True]
    for side, step in enumerate(((-1, 1, 1, -1), (1, -1, -1, 1))):
        w = list(c)
        while all(w[k] > 0 for k in range(4) if step[k] < 0):
            w = [w[k] + step[k] for k in range(4)]
            p = table_probability(w)
            if p <= threshold:
                sums[side] += p
            else:
                below[side] = False
    if not below[0]:
        p = p0 + sums[1]
    elif not below[1]:
        p = p0 + sums[0]
    else:
        p = p0 + min(sums)
    return min(p, 1.0)


def reference(ref, contig, start, end):
    out = subprocess.run(["samtools", "faidx", ref, "%s:%d-%d" % (contig, start + 1, end)],
                         check=True, capture_output=True, text=True).stdout
    return "".join(out.split("\n")[1:])


def cigar_ops(cigar):
    ops, n = [], ""
    for ch in cigar:
        if ch.isdigit():
            n += ch
        else:
            ops.append((int(n), ch))
            n = ""
    return ops


def reads(bams, contig, start, end):
    region = "%s:%d-%d" % (contig, start + 1, end)
    out = "".join(subprocess.run(["samtools", "view", bam, region], check=True, capture_output=True, text=True).stdout
                  for bam in bams.split(","))
    for line in out.splitlines():
        f = line.split("\t")
        flag = int(f[1])
        # The read mask's status bit 0x4 (0x40000): reads without a mapping
        # quality (255).
        if flag & SKIP_FLAGS or f[5] == "*" or int(f[4]) == 255:
            continue
        rg = None
        for tag in f[11:]:
            if tag.startswith("RG:Z:"):
                rg = tag[5:]
        yield dict(name=f[0], flag=flag, pos=int(f[3]) - 1, mapq=int(f[4]), ops=cigar_ops(f[5]),
                   mpos=int(f[7]) - 1, isize=int(f[8]), seq=f[9], qual=[ord(c) - 33 for c in f[10]], rg=rg)


def kind(op):
    return {"M": 1, "=": 1, "X": 1, "I": 2, "D": 4, "S": 16}.get(op, 0)


def bases(r, lo, hi):
    """(position, kind, query offset, kind before, kind after) of every
    match or deletion position of the read inside [lo, hi); the kinds beside
    are those of the neighbouring cigar elements at a segment's own ends, 0
    inside it, and the segment's own kind where [lo, hi) cuts it."""
    out = []
    ref, q = r["pos"], 0
    ops = r["ops"]
    for i, (n, op) in enumerate(ops):
        k = kind(op)
        if k in (1, 4):
            seg_lo, seg_hi = max(ref, lo), min(ref + n, hi)
            before = (kind(ops[i - 1][1]) if i > 0 else 0) if seg_lo == ref else k
            after = (kind(ops[i + 1][1]) if i + 1 < len(ops) else 0) if seg_hi == ref + n else k
            for p in range(seg_lo, seg_hi):
                out.append((p, k, q + (p - ref) if k == 1 else None, before if p == seg_lo else 0,
                            after if p == seg_hi - 1 else 0))
        if op in "MDN=X":
            ref += n
        if op in "MIS=X":
            q += n
    return out


def span(r):
    lo, hi = r["pos"], r["pos"] + sum(n for n, op in r["ops"] if op in "MDN=X")
    isize = r["isize"]
    if isize != 0 and isize <= 100 and r["flag"] & 0xd == 1 and bool(r["flag"] & 0x10) != bool(r["flag"] & 0x20):
        if r["flag"] & 0x10:
            if hi > r["mpos"] + 1:
                lo = max(lo, r["mpos"])
        elif r["pos"] <= r["mpos"] + isize:
            hi = min(hi, r["pos"] + abs(isize))
    return lo, hi


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("bam")
    ap.add_argument("contig")
    ap.add_argument("start", type=int)
    ap.add_argument("end", type=int)
    ap.add_argument("--min_base_qual", type=int, default=10)
    ap.add_argument("--min_map_qual", type=int, default=20)
    ap.add_argument("--min_init_tumor_lod", type=float, default=4.0)
    ap.add_argument("--min_tumor_allele_frac", type=float, default=1e-5)
    ap.add_argument("--min_noramlLOD_active", type=float, default=1.0)
    ap.add_argument("--max_normalAlt_active", type=int, default=4)
    ap.add_argument("--ignore_normal_lod_loc", action="store_true")
    ap.add_argument("--no_normal", action="store_true")
    ap.add_argument("--max_fisher_pv_active", type=float, default=0.0)
    ap.add_argument("--tumor_rg", default="t")
    a = ap.parse_args()
    refseq = reference(a.ref, a.contig, a.start, a.end)
    start, end = a.start, a.start + len(refseq)
    rs = list(reads(a.bam, a.contig, start, end))
    dels = a.min_base_qual <= 29

    def evidence(r):
        """(position, 'A'|'R'|None, base, quality) per counted base."""
        lo, hi = span(r)
        lo, hi = max(lo, start), min(hi, end)
        for p, k, q, pk, nk in bases(r, lo, hi):
            if k == 4:
                yield p, ("A" if dels else None), "D", 30
                continue
            if r["qual"][q] <= a.min_base_qual:
                yield p, None, r["seq"][q], r["qual"][q]
                continue
            alt = r["seq"][q] != refseq[p - start] or pk in (2, 4, 16) or nk in (2, 4, 16)
            yield p, ("A" if alt else "R"), r["seq"][q], r["qual"][q]

    tumor = [r for r in rs if r["rg"] == a.tumor_rg and r["mapq"] >= a.min_map_qual]
    st = {p: dict(tr=0, ta=0, depth=0, alt=0.0, refs=0.0, nr=0, na=0, nhet=0.0, nref=0.0, covered=False)
          for p in range(start, end)}
    base_lines = []
    for r in tumor:
        for p, what, b, q in evidence(r):
            st[p]["depth"] += 1
            if what is None:
                continue
            st[p]["ta" if what == "A" else "tr"] += 1
            base_lines.append("lociCalcSingleRead1 %s %d %c %d %s" % (r["name"], r["mapq"], b, q,
                                                                       "N" if what == "A" else "R"))
    flags = {}
    for p in range(start, end):
        s = st[p]
        if refseq[p - start] not in "ACGT":
            flags[p] = 1
        elif s["tr"] + s["ta"] == 0:
            flags[p] = 8
        else:
            s["f"] = s["ta"] / (s["tr"] + s["ta"])
            flags[p] = 2 if s["f"] < f32(a.min_tumor_allele_frac) else 0
    t0, t2 = math.log10(1 - E), math.log10(E / 3)
    for r in tumor:
        for p, what, b, q in evidence(r):
            if flags[p] != 0 or what is None:
                continue
            s, f = st[p], st[p]["f"]
            if what == "R":
                s["alt"] += math.log10((1 - f) * (1 - E) + f * E / 3)
                s["refs"] += t0
            else:
                s["alt"] += math.log10((1 - f) * (1 - E) / 3 + f * (1 - E))
                s["refs"] += t2
                base_lines.append("lociCalcSingleRead2 %s %d %c %d N" % (r["name"], r["mapq"], b, q))
    for p in range(start, end):
        if flags[p] == 0:
            st[p]["lod"] = st[p]["alt"] - st[p]["refs"]
            if not st[p]["lod"] > f32(a.min_init_tumor_lod):
                flags[p] = 4
    if not a.ignore_normal_lod_loc:
        het_ref = log10_add_approx(math.log10(1 - E) - math.log10(2), math.log10(E / 3) - math.log10(2))
        het_alt = math.log10(2 * (1 - E) / 3)
        for r in rs:
            if r["rg"] == a.tumor_rg:
                continue
            for p, what, b, q in evidence(r):
                if flags[p] != 0:
                    continue
                s = st[p]
                s["covered"] = True
                s["depth"] += 1
                if what == "R":
                    s["nhet"] += het_ref
                    s["nref"] += t0
                    s["nr"] += 1
                elif what == "A":
                    s["nhet"] += het_alt
                    s["nref"] += t2
                    s["na"] += 1
                    base_lines.append("lociCalcSingleRead3 %s %d %c %d N" % (r["name"], r["mapq"], b, q))
        for p in range(start, end):
            s = st[p]
            if flags[p] != 0:
                continue
            s["nlod"] = s["nref"] - s["nhet"]
            pv = 0.0
            if 0 < a.max_fisher_pv_active < 1:
                pv = fisher_one_walk((s["tr"], s["nr"], s["ta"], s["na"]))
            if not a.no_normal and s["covered"] and (s["nlod"] <= a.min_noramlLOD_active or
                                                     (s["na"] >= a.max_normalAlt_active and
                                                      pv >= a.max_fisher_pv_active)):
                flags[p] = 0x10
    for p in range(start, end):
        s = st[p]
        if flags[p] & (1 | 2 | 8):
            continue
        at = "%s:%d" % (a.contig, p + 1)
        print("At locus %s tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f" %
              (at, s["tr"], s["ta"], s["f"], s["alt"], s["refs"], s.get("lod", 0.0)))
        if flags[p] & 4:
            continue
        print("At locus %s normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f" %
              (at, s["nr"], s["na"], s["nref"], s["nhet"], s.get("nlod", 0.0)))
        if flags[p] & 0x10:
            continue
        print("Locus %s is active %s." % (at, "after check normal" if s["covered"] else "without normal"))
    for line in sorted(base_lines):
        print(line)
    print("depth " + " ".join("%d:%d" % (p + 1, st[p]["depth"]) for p in range(start, end) if st[p]["depth"]))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Recomputes, from a SAM text fixture alone, the per-allele values the
tumor/normal pileup caller reports at one site: the tumor fraction and LODs
over the usable tumor bases (mapping quality above 0, base quality at least
the minimum), the strand LODs at their own fractions, and the normal's
counts, fraction and genotype LOD (mapping quality 0 included).

  somapile_lod_oracle.py SAM POS1 ALT [MIN_BASE_QUAL]

Prints one line of name=value pairs, values "%.6f" like the call table.
"""
import math
import sys


def bases_at(sam, pos1):
    """(rg, base, qual, reverse, mapq) of every read covering pos1."""
    out = []
    for line in open(sam):
        if line.startswith("@"):
            continue
        f = line.rstrip("\n").split("\t")
        flag, pos, mapq, cigar, seq, qual = int(f[1]), int(f[3]), int(f[4]), f[5], f[9], f[10]
        rg = [t[5:] for t in f[11:] if t.startswith("RG:Z:")][0]
        ref, rd, num = pos, 0, ""
        for ch in cigar:
            if ch.isdigit():
                num += ch
                continue
            n = int(num)
            num = ""
            if ch in "M=X":
                if ref <= pos1 < ref + n:
                    k = rd + pos1 - ref
                    out.append((rg, seq[k], ord(qual[k]) - 33, bool(flag & 16), mapq))
                ref += n
                rd += n
            elif ch in "IS":
                rd += n
            elif ch in "DN":
                ref += n
    return out


def err(q):
    return 10 ** (-q / 10)


def base_like(ref, alt, b, q, f):
    e = err(q)
    if b == ref:
        return math.log10(f * e / 3 + (1 - f) * (1 - e))
    if b == alt:
        return math.log10(f * (1 - e) + (1 - f) * e / 3)
    return math.log10(2 * e / 3)


def lod(ref, alt, elems, f):
    return sum(base_like(ref, alt, b, q, f) - base_like(ref, alt, b, q, 0.0) for b, q in elems)


def frac(elems, ref, alt):
    a = sum(b == alt for b, _ in elems)
    r = sum(b == ref for b, _ in elems)
    return a / (a + r) if a else 0.0


def genotype_lods(ref, alt, elems):
    """log10 likelihoods of ref/ref, ref/alt, alt/alt at fraction 0.5."""
    def one(b, q, t):
        e = err(q)
        return math.log10(1 - e) if b == t else math.log10(e / 3)
    gl = [0.0, 0.0, 0.0]
    for b, q in elems:
        for g, (x, y) in enumerate(((ref, ref), (ref, alt), (alt, alt))):
            gl[g] += math.log10(0.5 * 10 ** one(b, q, x) + 0.5 * 10 ** one(b, q, y))
    return gl


def main():
    sam, pos1, alt = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    min_bq = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    ref = None
    for line in open(sam.replace(".sam", ".ref")):
        ref = line.strip()[pos1 - 1]
    elems = [e for e in bases_at(sam, pos1) if e[1] in "ACGT" and e[2] >= min_bq]
    tumor = [e for e in elems if e[0] == "t" and e[4] > 0]
    normal = [(b, q) for rg, b, q, _, _ in elems if rg == "n"]
    t2 = [(b, q) for _, b, q, _, _ in tumor]
    fwd = [(b, q) for _, b, q, rev, _ in tumor if not rev]
    rev = [(b, q) for _, b, q, r, _ in tumor if r]
    f = frac(t2, ref, alt)
    ff, rf = frac(fwd, ref, alt), frac(rev, ref, alt)
    n_alt = sum(b == alt for b, _ in normal)
    n_ref = sum(b == ref for b, _ in normal)
    rr, ra, aa = genotype_lods(ref, alt, normal)
    vals = {
        "tumor_f": f,
        "t_lod_fstar": lod(ref, alt, t2, f),
        "t_lod_fstar_forward": lod(ref, alt, fwd, ff),
        "t_lod_fstar_reverse": lod(ref, alt, rev, rf),
        "init_n_lod": rr - math.log10(10 ** ra + 10 ** aa),
        "normal_f": n_alt / (n_alt + n_ref) if n_alt else 0.0,
    }
    print(" ".join("%s=%.6f" % kv for kv in vals.items()))


if __name__ == "__main__":
    main()

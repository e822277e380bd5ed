#!/usr/bin/env python3
"""An independent contamination estimate from samtools mpileup text: the
grid of fractions, the per-site log-likelihoods, p(f>=0.5) from scipy's
regularized incomplete beta, trimming, the sums, the peak and the 95 %
interval over weights exp(sum - max). Prints the table row (without the
name's column when --bare) for one category.

    taintrate_oracle.py --pileup P --all_pileup A --pop pop.vcf.gz --geno geno.vcf.gz NAME [options]

With --counts it prints instead, per record in genome order, the contig,
the 1-based position and the counted A, C, G and T bases.

P is `samtools mpileup -B -A -x -q Q -Q Q -l sites.bed -f ref.fa BAMS`; A
the same with -q 0 -Q 0: a site whose reads all fail the filters still
counts (with no bases) as long as some read shows a base there.
"""
import argparse
import gzip
import math
import re
import sys

import numpy as np
from scipy.special import betainc


def vcf_rows(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def population_alleles(info, population):
    for m in re.finditer(re.escape(population), info):
        brace = m.end() + 1
        if brace < len(info) and info[brace] == "{":
            close = info.find("}", brace + 1)
            if close < 0:
                return None
            inside = info[brace + 1:close]
            comma, eq = inside.find(","), inside.find("=")
            if not inside or comma < 0 or comma + 1 >= len(inside) or eq < 0:
                return None
            end = inside.find(",", eq + 1)
            f = float(inside[eq + 1:end if end >= 0 else len(inside)])
            first, second = inside[0], inside[comma + 1]
            # (minor, major, minor allele frequency)
            return (second, first, 1 - f) if f > 0.5 else (first, second, f)
    return None


def pileup_bases(bases, quals):
    """(letter, quality) of every base of an mpileup column; deletions and
    reference skips are left out."""
    out, i, k = [], 0, 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
            continue
        if c == "$":
            i += 1
            continue
        if c in "+-":
            j = i + 1
            while bases[j].isdigit():
                j += 1
            i = j + int(bases[i + 1:j])
            continue
        q = ord(quals[k]) - 33
        k += 1
        i += 1
        if c in "*<>#":
            continue
        out.append((c.upper(), q))
    return out


def read_pileup(path):
    cols = {}
    with open(path) as f:
        for line in f:
            t = line.rstrip("\n").split("\t")
            ref = t[2].upper()
            bases = [(ref if b in ".," else b, q) for b, q in pileup_bases(t[4], t[5])]
            cols[(t[0], int(t[1]) - 1)] = bases
    return cols


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("name")
    ap.add_argument("--pileup", required=True)
    ap.add_argument("--all_pileup", required=True)
    ap.add_argument("--pop", required=True)
    ap.add_argument("--geno", required=True)
    ap.add_argument("--population", default="CEU")
    ap.add_argument("--precision", type=float, default=0.1)
    ap.add_argument("--trim_frac", type=float, default=0.01)
    ap.add_argument("--trim_thresh", type=float, default=0.95)
    ap.add_argument("--min_basecount", type=int, default=500)
    ap.add_argument("--min_depth", type=int, default=0)
    ap.add_argument("--min_base_qual", type=int, default=20)
    ap.add_argument("--counts", action="store_true", help="print each record's site and A, C, G, T counts instead")
    a = ap.parse_args()

    pop = {}
    for r in vcf_rows(a.pop):
        if len(r[3]) == 1 and len(r[4]) == 1:
            al = population_alleles(r[7], a.population)
            if al:
                pop[(r[0], int(r[1]) - 1)] = al
    hom = {}
    for r in vcf_rows(a.geno):
        key = (r[0], int(r[1]) - 1)
        if len(r[3]) != 1 or len(r[4]) != 1 or key not in pop or len(r) < 10:
            continue
        fmt = r[8].split(":")
        if "GT" not in fmt:
            continue
        vals = r[9].split(":")
        g = fmt.index("GT")
        if g < len(vals) and vals[g] == "1/1":
            hom[key] = r[4]

    n = int(math.ceil(100 / a.precision)) + 1
    c = 1 - np.arange(n) / n
    counted = read_pileup(a.pileup)
    present = read_pileup(a.all_pileup)
    records = []
    for key in sorted(hom, key=lambda k: k):
        if not present.get(key):
            continue
        minor, major, maf = pop[key]
        bases = [(b, q) for b, q in counted.get(key, []) if b in "ACGT" and q >= a.min_base_qual]
        if len(bases) < a.min_depth or minor != hom[key]:
            continue
        if a.counts:
            print("%s\t%d\t%s" % (key[0], key[1] + 1, "\t".join(str(sum(1 for b, _ in bases if b == x)) for x in "ACGT")))
            continue
        ll = np.zeros(n)
        match = mismatch = 0
        for b, q in bases:
            e = 10 ** (-q / 10)
            if b == minor:
                match += 1
                ll += np.log(c * (maf * (1 - e) + (1 - maf) * e / 3) + (1 - c) * (1 - e))
            elif b == major:
                mismatch += 1
                ll += np.log(c * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - c) * e / 3)
        p = 1 - betainc(mismatch + 1, match + 1, 0.5)
        records.append((p, match, mismatch, ll))
    if a.counts:
        return
    if sum(m + mm for _, m, mm, _ in records) < a.min_basecount or not records:
        print("no estimate")
        return
    records.sort(key=lambda r: -r[0])
    limit = int(math.floor(len(records) * a.trim_frac))
    trimmed = 0
    while trimmed < limit and records[trimmed][0] >= a.trim_thresh:
        trimmed += 1
    sums = np.zeros(n)
    for r in records[trimmed:]:
        sums += r[3]
    k = int(np.argmax(sums))
    w = np.exp(sums - sums[k])
    w /= w.sum()
    if w[k] >= 0.95:
        lo, hi = (0, 1) if k == 0 else (k - 1, k)
    else:
        lo = hi = k
        cover = w[k]
        while cover < 0.95:
            if lo == 0:
                hi += 1
                cover += w[hi]
            elif hi == n - 1:
                lo -= 1
                cover += w[lo]
            elif w[lo] < w[hi]:
                hi += 1
                cover += w[hi]
            else:
                lo -= 1
                cover += w[lo]
    d = 100.0 / n
    low, high = (n - hi) * d, (n - lo) * d
    print("%s\t%s\tn/a\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d" % (a.name, a.population, (n - k) * d, high - low, low, high,
                                                         len(records) - trimmed))


if __name__ == "__main__":
    sys.exit(main())

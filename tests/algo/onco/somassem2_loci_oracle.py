#!/usr/bin/env python3
"""Recomputes, from the BAMs' text (samtools view) and the reference alone,
the per-locus debug lines of the tumor/normal assembly caller's locus pass:
per reference position the tumor's evidence and LOD, the normal's evidence,
the germline resource's AF (tumor-only) and the panel of normals, and
whether the position is active.

  somassem2_loci_oracle.py REF TUMOR_BAM NORMAL_BAM|- REGION
      [--germline VCF.gz] [--pon VCF.gz] [--call_pon_sites]
      [--min_init_tumor_lod X] [--max_germline_af X]

REGION is CONTIG:START-END (1-based, inclusive). Prints the lines of every
position of REGION that a tumor read covers, in position order, as the
caller prints them with debug bit 0x40.
"""
import argparse
import gzip
import math
import subprocess
import sys

MIN_MAPQ = 20
MIN_LENGTH = 30
# Unmapped, secondary, failing QC, duplicate.
SKIP_FLAGS = 0x4 | 0x100 | 0x200 | 0x400


def reference(ref, contig, start, end):
    out = subprocess.run(["samtools", "faidx", ref, "%s:%d-%d" % (contig, start, end)],
                         check=True, capture_output=True, text=True).stdout
    return "".join(out.split("\n")[1:]).upper()


def reads(bam, region):
    out = subprocess.run(["samtools", "view", bam, region], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split("\t")
        flag, pos, mapq, cigar = int(f[1]), int(f[3]) - 1, int(f[4]), f[5]
        mpos, isize, seq, qual = int(f[7]) - 1, int(f[8]), f[9], f[10]
        if flag & SKIP_FLAGS or mapq < MIN_MAPQ or len(seq) < MIN_LENGTH or cigar == "*":
            continue
        ops, num = [], ""
        for ch in cigar:
            if ch.isdigit():
                num += ch
            else:
                ops.append((ch, int(num)))
                num = ""
        yield flag, pos, mapq, ops, mpos, isize, seq, [ord(c) - 33 for c in qual]


def kind(op):
    return {"M": "aln", "=": "aln", "X": "aln", "I": "ins", "D": "del", "N": "skip", "S": "clip"}.get(op, "other")


def count(bam, region, lo_win, ref, ref0):
    """Per 0-based position: [depth, altCount, altQualSum] of the reads of one BAM."""
    counts = {}

    def at(p):
        return counts.setdefault(p, [0, 0, 0])

    for flag, pos, mapq, ops, mpos, isize, seq, qual in reads(bam, region):
        end = pos + sum(n for op, n in ops if op in "M=XDN")
        lo, hi = pos, end
        paired = flag & 0xd == 1
        one_reversed = bool(flag & 0x10) != bool(flag & 0x20)
        if isize != 0 and isize <= 100 and paired and one_reversed:
            if flag & 0x10:
                if end > mpos + 1:
                    lo = max(lo, mpos)
            elif pos <= mpos + isize:
                hi = min(hi, pos + abs(isize))
        # Segments with their reference and read starts; clips and hard
        # clips keep their place as neighbours.
        segs, r, q = [], pos, 0
        for op, n in ops:
            k = kind(op)
            segs.append((k, r, q, n))
            if op in "M=XDN":
                r += n
            if op in "M=XIS":
                q += n
        for i, (k, r, q, n) in enumerate(segs):
            before = segs[i - 1][0] if i > 0 else None
            after = segs[i + 1][0] if i + 1 < len(segs) else None
            if k == "del":
                w = 10 * n + 20
                if before == "aln" and r > lo:
                    c = at(r - 1)
                    c[1] += 1
                    c[2] += w
                for p in range(max(r, lo), min(r + n, hi)):
                    c = at(p)
                    c[0] += 1
                    c[1] += 1
                    c[2] += w
            elif k == "ins":
                if before == "aln" and lo < r <= hi:
                    c = at(r - 1)
                    c[1] += 1
                    c[2] += 10 * n + 20
            elif k == "aln":
                for j in range(n):
                    p, b, bq = r + j, seq[q + j], qual[q + j]
                    if p < lo or p >= hi:
                        continue
                    c = at(p)
                    c[0] += 1
                    if j == n - 1 and after in ("ins", "del"):
                        continue
                    if j == n - 1 and after == "clip" and bq > 6 and qual[q + j + 1] > 6:
                        c[1] += 1
                        c[2] += 30
                        continue
                    if j == 0 and before == "clip" and bq > 6 and qual[q - 1] > 6:
                        c[1] += 1
                        c[2] += 30
                        continue
                    if bq > 6 and b != ref[p - ref0]:
                        c[1] += 1
                        c[2] += bq
    return counts


def vcf_sites(path, contig):
    """0-based position -> list of INFO texts of the records covering it."""
    sites = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            if col[0] != contig:
                continue
            start = int(col[1]) - 1
            for p in range(start, start + len(col[3])):
                sites.setdefault(p, []).append(col[7])
    return sites


def af_of(info):
    for item in info.split(";"):
        if item.startswith("AF="):
            v = item[3:].split(",")[0]
            return 0.0 if v == "." else float(v)
    return 0.0


def log10_factorial(n):
    return math.lgamma(n + 1) / math.log(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("tumor")
    ap.add_argument("normal")
    ap.add_argument("region")
    ap.add_argument("--germline")
    ap.add_argument("--pon")
    ap.add_argument("--call_pon_sites", action="store_true")
    ap.add_argument("--min_init_tumor_lod", type=float, default=2.0)
    ap.add_argument("--max_germline_af", type=float, default=0.01)
    a = ap.parse_args()
    contig, span = a.region.split(":")
    start1, end1 = (int(x) for x in span.split("-"))
    # Reads reach into the region from up to a read's length away.
    ref0 = max(0, start1 - 1 - 1000)
    ref = reference(a.ref, contig, ref0 + 1, end1 + 1000)
    tumor = count(a.tumor, a.region, start1 - 1, ref, ref0)
    normal = count(a.normal, a.region, start1 - 1, ref, ref0) if a.normal != "-" else None
    germline = vcf_sites(a.germline, contig) if a.germline and normal is None else {}
    pon = vcf_sites(a.pon, contig) if a.pon and not a.call_pon_sites else {}
    out = []
    for p in range(start1 - 1, end1):
        d, k, s = tumor.get(p, [0, 0, 0])
        if d == 0:
            continue
        P = p + 1
        lod = s / 10 + log10_factorial(k) + log10_factorial(d - k) - log10_factorial(d + 1)
        out.append("At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f" % (P, k, d - k, s, lod))
        if lod < a.min_init_tumor_lod:
            out.append("Locus %d is not active due to tumorLod(%.6f) < %.6f" % (P, lod, a.min_init_tumor_lod))
            continue
        if normal is not None:
            nd, nk, ns = normal.get(p, [0, 0, 0])
            out.append("At locus %d normalAltCount=%d normalQualSum=%d" % (P, nk, ns))
            if nk > 0.3 * nd and ns > 100:
                out.append("Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d" %
                           (P, nk, 0.3 * nd, ns, 100))
                continue
        common = [af_of(i) for i in germline.get(p, []) if af_of(i) > a.max_germline_af]
        if common:
            out.append("Locus %d is not active due to germline af %.6f > %.6f " % (P, common[0], a.max_germline_af))
            continue
        if p in pon:
            out.append("Locus %d is not active due to pon" % P)
            continue
        out.append("Locus %d is active" % P)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()

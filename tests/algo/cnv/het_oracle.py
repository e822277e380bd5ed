#!/usr/bin/env python3
"""Het sites of a tumor/normal pair from samtools mpileup text, for the
Somdosage tests.

usage: het_oracle.py REF.fa TARGETS.bed TUMOR.bam NORMAL.bam NORMAL_OUT TUMOR_OUT [MIN_RAW_READS P_THRESH]

Counts A, C, G, T and N per position from `samtools mpileup -A -B -x -q 30
-Q 20 --ff 0xF04 -d 0 -l TARGETS.bed` of each BAM (one sample each), then
writes the het files as Somdosage does: a normal site where the depth with N
reaches the minimum and 2 * binom.cdf(d - f, d, 0.5) > P_THRESH (d the A, C,
G and T bases, f the largest of them, 0 < f < d), its tumor site where the
tumor's depth reaches the minimum too and it has A, C, G or T bases.
Positions whose reference base is not A, C, G or T give no site.
"""
import subprocess
import sys

from scipy.stats import binom


def pileup_counts(ref, bed, bam):
    out = subprocess.run(
        ["samtools", "mpileup", "-f", ref, "-A", "-B", "-x", "-q", "30", "-Q", "20", "--ff", "0xF04", "-d", "0",
         "-l", bed, bam],
        check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in out.splitlines():
        contig, pos, refbase, _depth, bases = line.split("\t")[:5]
        c = {"A": 0, "C": 0, "G": 0, "T": 0, "N": 0}
        i = 0
        while i < len(bases):
            b = bases[i]
            if b == "^":
                i += 2
                continue
            if b in "+-":
                j = i + 1
                while bases[j].isdigit():
                    j += 1
                i = j + int(bases[i + 1:j])
                continue
            if b in ".,":
                c[refbase.upper() if refbase.upper() in "ACGT" else "N"] += 1
            elif b.upper() in "ACGT":
                c[b.upper()] += 1
            elif b.upper() == "N":
                c["N"] += 1
            # '$', '*', '#', '>' and '<' hold no base of this position
            i += 1
        counts[(contig, int(pos))] = (refbase.upper(), c)
    return counts


def main():
    ref, bed, tumor_bam, normal_bam, normal_out, tumor_out = sys.argv[1:7]
    min_raw = int(sys.argv[7]) if len(sys.argv) > 7 else 15
    p_thresh = float(sys.argv[8]) if len(sys.argv) > 8 else 0.05
    normal = pileup_counts(ref, bed, normal_bam)
    tumor = pileup_counts(ref, bed, tumor_bam)
    order = {}
    for line in open(ref + ".fai"):
        order[line.split("\t")[0]] = len(order)
    with open(normal_out, "w") as nf, open(tumor_out, "w") as tf:
        nf.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
        for key in sorted(normal, key=lambda k: (order[k[0]], k[1])):
            refbase, c = normal[key]
            if refbase not in "ACGT":
                continue
            d = c["A"] + c["C"] + c["G"] + c["T"]
            if d + c["N"] < min_raw:
                continue
            f = max(c["A"], c["C"], c["G"], c["T"])
            if f == 0 or f == d or not 2 * binom.cdf(d - f, d, 0.5) > p_thresh:
                continue
            nf.write("%s\t%d\t%d\t%d\n" % (key[0], key[1], c[refbase], d - c[refbase]))
            if key not in tumor:
                continue
            t = tumor[key][1]
            td = t["A"] + t["C"] + t["G"] + t["T"]
            if td + t["N"] >= min_raw and td > 0:
                tf.write("%s\t%d\t%d\t%d\n" % (key[0], key[1], t[refbase], td - t[refbase]))


if __name__ == "__main__":
    main()

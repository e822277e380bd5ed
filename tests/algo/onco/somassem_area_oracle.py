#!/usr/bin/env python3
"""Recomputes a region's area information from its reads' likelihood rows.

  somassem_area_oracle.py REGION.txt

First line: "TUMOR NORMAL H0 H1 ..." (1/0 whether each sample's reads count,
then the haplotype order); then one line per read: "T|N WELL V0 V1 ...",
WELL 1 for a well-modelled read, V the log10 likelihoods by haplotype
("nan" first: the read was not scored). Prints "tot diploid poor
diploid_ratio poor_ratio entropy hap_cnt" tab-separated, or "none" when no
read counts.
"""
import math
import sys


def main():
    lines = open(sys.argv[1]).read().split("\n")
    head = lines[0].split()
    use = {"T": head[0] == "1", "N": head[1] == "1"}
    order = [int(h) for h in head[2:]]
    counts = {h: 0 for h in order}
    total = poor = 0
    for line in lines[1:]:
        if not line:
            continue
        f = line.split()
        row = [float(v) for v in f[2:]]
        if not use[f[0]] or math.isnan(row[0]):
            continue
        total += 1
        if f[1] != "1":
            poor += 1
            continue
        # The first listed haplotype of the highest likelihood, within 1e-6.
        top = max(row[h] for h in order)
        best = next(h for h in order if row[h] >= top - 1e-6)
        counts[best] += 1
    if total == 0:
        print("none")
        return
    entropy = -sum(c / total * math.log(c / total) for c in counts.values() if c)
    entropy += poor / total * math.log(total)
    ranked = sorted(counts.values(), reverse=True)
    diploid = ranked[0] + ranked[1] if len(order) > 2 else total - poor
    print("%d\t%d\t%d\t%f\t%f\t%f\t%d" % (total, diploid, poor, diploid / total, poor / total, entropy, len(order)))


if __name__ == "__main__":
    main()

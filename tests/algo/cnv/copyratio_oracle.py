#!/usr/bin/python3
"""Synthetic copy-ratio values for the copy-ratio model tests, from numpy.

Usage: copyratio_oracle.py INPUT
INPUT holds one case per line: "SEED PER_SEGMENT SD OUTLIER_SHARE MEAN...".
A case gives two output lines: the values of PER_SEGMENT targets per planted
mean, segment after segment (normal around the mean with standard deviation
SD, except that each target is, with probability OUTLIER_SHARE, uniform over
[min(MEAN) - 2, max(MEAN) + 2]), then the mean of each segment's inliers.
"""
import sys

import numpy as np


def main():
    with open(sys.argv[1]) as handle:
        for line in handle:
            tokens = line.split()
            if not tokens:
                continue
            rng = np.random.default_rng(int(tokens[0]))
            per_segment, sd, share = int(tokens[1]), float(tokens[2]), float(tokens[3])
            means = [float(t) for t in tokens[4:]]
            low, high = min(means) - 2, max(means) + 2
            values, inlier_means = [], []
            for mean in means:
                inliers = rng.normal(mean, sd, per_segment)
                outliers = rng.uniform(low, high, per_segment)
                outlier = rng.random(per_segment) < share
                values.extend(np.where(outlier, outliers, inliers))
                inlier_means.append(inliers[~outlier].mean())
            print(" ".join(repr(float(v)) for v in values))
            print(" ".join(repr(float(v)) for v in inlier_means))


main()

#!/usr/bin/python3
"""Expected values for the tests of the segment-joining statistics.

Usage: join_oracle.py INPUT
INPUT holds one case per line: "N a[N] M b[M]". The output line of a case
holds, each printed with repr:
  scipy.stats.ks_2samp(a, b).statistic,
  the distance by a step-by-step transcription of our rule (each value's
  own share (i + 1)/n against the share the binary search of the other
  sorted list reports: (k + 1)/m at a found index k, p/m at an insertion
  point p), and
  numpy.median of all differences a_i - b_j.
"""
import struct
import sys

import numpy as np
import scipy.stats


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def search(sorted_list, key):
    low, high = 0, len(sorted_list) - 1
    while low <= high:
        middle = (low + high) // 2
        probe = sorted_list[middle]
        if probe < key:
            low = middle + 1
        elif probe > key:
            high = middle - 1
        else:
            if bits(probe) == bits(key):
                return middle
            if bits(probe) < bits(key):
                low = middle + 1
            else:
                high = middle - 1
    return -(low + 1)


def transcribed(a, b):
    x, y = sorted(a), sorted(b)
    d = 0.0
    for first, second in ((x, y), (y, x)):
        for i, value in enumerate(first):
            fa = (i + 1) / len(first)
            k = search(second, value)
            fb = (k + 1) / len(second) if k >= 0 else (-k - 1) / len(second)
            d = max(d, abs(fa - fb))
    return d


def main():
    with open(sys.argv[1]) as handle:
        for line in handle:
            tokens = line.split()
            if not tokens:
                continue
            n = int(tokens[0])
            a = [float(t) for t in tokens[1:1 + n]]
            m = int(tokens[1 + n])
            b = [float(t) for t in tokens[2 + n:2 + n + m]]
            ks = scipy.stats.ks_2samp(a, b).statistic
            shift = np.median(np.subtract.outer(np.array(a), np.array(b)).ravel())
            print(repr(float(ks)), repr(transcribed(a, b)), repr(float(shift)))


main()

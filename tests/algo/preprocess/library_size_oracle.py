"""Library-size estimates of duplication metrics, solved independently.

Each argument is "READ_PAIRS,UNIQUE_PAIRS[,EXAMINED]": the pairs less optical
duplicates, the pairs that are no duplicate, and (optional) the examined
pairs. Prints one line per argument: the estimate, rint(READ_PAIRS * x) with
x the root of c / x - 1 + exp(-1 / x) for c = UNIQUE_PAIRS / READ_PAIRS found
by scipy's brentq, then, given EXAMINED, the 100 histogram values
M * (1 - exp(-EXAMINED * i / M)) / UNIQUE_PAIRS for i = 1..100, "%f"-printed.
"""
import math
import sys

from scipy.optimize import brentq


def main():
    for arg in sys.argv[1:]:
        fields = [int(v) for v in arg.split(",")]
        read_pairs, unique_pairs = fields[0], fields[1]
        c = unique_pairs / read_pairs
        x = brentq(lambda v: c / v - 1 + math.exp(-1 / v), c, -1 / math.log(c), xtol=1e-14, rtol=1e-15)
        size = round(read_pairs * x)
        out = [str(size)]
        if len(fields) > 2:
            examined = fields[2]
            out += ["%f" % (size * (1 - math.exp(-(examined * i) / size)) / unique_pairs) for i in range(1, 101)]
        print(" ".join(out))


if __name__ == "__main__":
    main()

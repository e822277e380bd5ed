#!/usr/bin/python3
"""Reference streams for JavaUtilRandom_test: the 48-bit linear congruential
generator of java.util.Random written with Python's unbounded integers, so
that no step can wrap or overflow by accident.

Usage: java_random_oracle.py OUTDIR COUNT SEED...
For each operation and each seed S, writes COUNT draws of a fresh generator
seeded with S into OUTDIR/<operation>_<index of S>.bin, little-endian:
  next       int32   next(bits) with bits = 1 + k % 32 for draw k
  double     float64 nextDouble()
  boolean    uint8   nextBoolean()
  long       int64   nextLong()
  gaussian   float64 nextGaussian()
Prints "rejected <index of S> N": the polar attempts the gaussian stream
discarded.
"""
import math
import struct
import sys

MULT = 0x5DEECE66D
ADD = 0xB
MASK = (1 << 48) - 1


class Rng:
    def __init__(self, seed):
        # Python's XOR of a negative int acts on its infinite two's complement.
        self.state = (seed ^ MULT) & MASK
        self.cached = None
        self.rejected = 0

    def next(self, bits):
        self.state = (self.state * MULT + ADD) & MASK
        r = self.state >> (48 - bits)
        return r - (1 << 32) if r >= (1 << 31) else r

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) / float(1 << 53)

    def next_boolean(self):
        return self.next(1) != 0

    def next_long(self):
        v = (self.next(32) << 32) + self.next(32)
        v &= (1 << 64) - 1
        return v - (1 << 64) if v >= (1 << 63) else v

    def next_gaussian(self):
        if self.cached is not None:
            v, self.cached = self.cached, None
            return v
        while True:
            a = 2 * self.next_double() - 1
            b = 2 * self.next_double() - 1
            s = a * a + b * b
            if 0 < s < 1:
                break
            self.rejected += 1
        m = math.sqrt(-2 * math.log(s) / s)
        self.cached = b * m
        return a * m


def main():
    outdir, count = sys.argv[1], int(sys.argv[2])
    seeds = [int(s) for s in sys.argv[3:]]
    for i, seed in enumerate(seeds):
        r = Rng(seed)
        vals = [r.next(1 + k % 32) for k in range(count)]
        with open("%s/next_%d.bin" % (outdir, i), "wb") as f:
            f.write(struct.pack("<%di" % count, *vals))
        r = Rng(seed)
        with open("%s/double_%d.bin" % (outdir, i), "wb") as f:
            f.write(struct.pack("<%dd" % count, *[r.next_double() for _ in range(count)]))
        r = Rng(seed)
        with open("%s/boolean_%d.bin" % (outdir, i), "wb") as f:
            f.write(bytes(1 if r.next_boolean() else 0 for _ in range(count)))
        r = Rng(seed)
        with open("%s/long_%d.bin" % (outdir, i), "wb") as f:
            f.write(struct.pack("<%dq" % count, *[r.next_long() for _ in range(count)]))
        r = Rng(seed)
        with open("%s/gaussian_%d.bin" % (outdir, i), "wb") as f:
            f.write(struct.pack("<%dd" % count, *[r.next_gaussian() for _ in range(count)]))
        print("rejected %d %d" % (i, r.rejected))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Coverage tables of normal samples, and the sample-QC pass of the panel
build recomputed with numpy.

Usage:
  qc_oracle.py table BED TSV SEED SAMPLES GAINED [LAST]
      Writes targets of 100 bases every 300 over chr1 (180000 bases) and
      chr2 (120000 bases) to BED and a coverage table of SAMPLES samples
      (N01, N02, ...) to TSV: per target a base depth, per sample a depth
      factor, Poisson counts. Sample GAINED (0: none) has 1.2 times the
      depth over the second quarter of chr2's targets. With LAST, the last
      sample goes to a table of its own there, sharing the others' biases.
  qc_oracle.py extend TSV OUT SEED SAMPLES
      Writes to OUT a coverage table over the targets of TSV with SAMPLES
      samples (E01, ...) drawn around TSV's first sample: Poisson counts of
      its count + 1 times a depth factor.
  qc_oracle.py flag TSV
      Runs the QC pass on the table with the default build settings and
      prints the names of the samples it flags, one a line.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_oracle import filter_and_log_normalize, target_factors  # noqa: E402

CONTIGS = (("chr1", 180000), ("chr2", 120000))
FLOOR = np.log2(1e-9)
PROFILES = 20


def write_table(bed, tsv, seed, samples, gained, last=None):
    rng = np.random.default_rng(seed)
    targets = [(c, s, s + 100, "%s_%d" % (c, s)) for c, length in CONTIGS for s in range(100, length - 100, 300)]
    depth = rng.uniform(2000, 8000, len(targets))
    factor = rng.uniform(0.8, 1.25, samples)
    # Systematic per-target biases shared by the samples in different
    # strengths: as many as the QC panel has eigen-samples, each stronger
    # than the gain, so that the panel spends itself on them and leaves the
    # gain in the gained sample's tangent normals (with fewer, the panel
    # would absorb most of it).
    strength = rng.normal(0, 1, (PROFILES, samples))
    if gained:
        strength[:, gained - 1] = 0
    biases = rng.normal(0, 0.15, (len(targets), PROFILES)) @ strength
    mean = depth[:, None] * factor[None, :] * 2.0 ** biases
    if gained:
        chr2 = [i for i, t in enumerate(targets) if t[0] == "chr2"]
        quarter = len(chr2) // 4
        mean[chr2[quarter:2 * quarter], gained - 1] *= 1.2
    counts = rng.poisson(mean)
    names = ["N%02d" % (s + 1) for s in range(samples)]
    with open(bed, "w") as f:
        for t in targets:
            f.write("%s\t%d\t%d\t%s\n" % t)
    rows = [(c, str(a), str(b), n) for c, a, b, n in targets]
    if last:
        write_counts(last, rows, names[-1:], counts[:, -1:])
        names, counts = names[:-1], counts[:, :-1]
    write_counts(tsv, rows, names, counts)


def write_counts(tsv, targets, names, counts):
    with open(tsv, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("contig\tstart\tstop\tname\t" + "\t".join(names) + "\n")
        for t, row in zip(targets, counts):
            f.write("\t".join(t) + "\t" + "\t".join(str(v) for v in row) + "\n")


def extend(tsv, out_path, seed, samples):
    rng = np.random.default_rng(seed)
    targets, first = [], []
    for line in open(tsv):
        fields = line.rstrip("\n").split("\t")
        if line.startswith("##") or fields[0] == "contig":
            continue
        targets.append(fields[:4])
        first.append(float(fields[4]))
    mean = (np.array(first)[:, None] + 1) * rng.uniform(0.8, 1.25, samples)[None, :]
    write_counts(out_path, targets, ["E%02d" % (s + 1) for s in range(samples)], rng.poisson(mean))


def read_table(tsv):
    contigs, names, rows = [], None, []
    for line in open(tsv):
        if line.startswith("##"):
            continue
        fields = line.rstrip("\n").split("\t")
        if names is None:
            names = fields[4:]
            continue
        contigs.append(fields[0])
        rows.append([float(v) for v in fields[4:]])
    return contigs, names, np.array(rows)


def suspicious(x, contigs, names):
    """The samples whose tangent normals stray in a quarter of a contig run."""
    flagged, candidates = [], list(range(x.shape[1]))
    runs, a = [], 0
    for i in range(1, len(contigs) + 1):
        if i == len(contigs) or contigs[i] != contigs[a]:
            runs.append((a, i))
            a = i
    for a, b in runs:
        h = b - a
        if h <= 3:
            continue
        w = 2.0 ** x[a:b]
        center = np.median(w)
        found = []
        for s in candidates:
            for q in range(4):
                lo = q * h // 4
                if abs(np.median(w[lo:lo + h // 4, s]) - center) >= 0.12:
                    found.append(s)
                    break
        flagged += [names[s] for s in found]
        candidates = [s for s in candidates if s not in found]
    return flagged


def flag(tsv):
    contigs, names, a = read_table(tsv)
    k = min(20, *a.shape)
    totals = np.trunc(a.sum(axis=0))
    a = a / totals.astype(np.float32).astype(np.float64)
    a, kept, _ = target_factors(a, 25)
    normal, rows, _ = filter_and_log_normalize(a, 2, 5, 2.5, 0.1)
    u, s, _ = np.linalg.svd(normal, full_matrices=False)
    reduced = u[:, :k] * s[:k]
    counts = a[rows]
    ratio = counts / counts.mean(axis=0)
    p = np.log2(np.maximum(ratio, 1e-9))
    p = np.where(ratio < 1e-9, FLOOR, p)
    p = p - np.median(p, axis=0)
    q = np.where(p <= FLOOR + 1, 0.0, p)
    x = p - reduced @ (np.linalg.pinv(reduced) @ q)
    for name in suspicious(x, [contigs[kept[r]] for r in rows], names):
        print(name)


def main():
    if sys.argv[1] == "table":
        write_table(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                    sys.argv[7] if len(sys.argv) > 7 else None)
    elif sys.argv[1] == "extend":
        extend(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "flag":
        flag(sys.argv[2])
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()

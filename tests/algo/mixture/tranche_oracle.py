#!/usr/bin/python3
"""Expected tranches for Tranche_test, computed with numpy from the
definition of a tranche rather than by the program's walk.

Usage: tranche_oracle.py DATA OUTFILE MODEL TARGET...
DATA holds one variant a line: "LOD TRUTH KNOWN SNP TRANSITION" (flags 0/1).
Prints one line per tranche, ascending target:
  tranche TARGET MINLOD KNOWNTITV NOVELTITV NUMKNOWN NUMNOVEL ACCESSIBLE CALLS
(floats with repr, so they read back exactly) and writes the expected
tranches file to OUTFILE.
"""
import sys

import numpy as np

NAMES = ["NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"]


def main():
    data_path, out_path, model = sys.argv[1], sys.argv[2], int(sys.argv[3])
    targets = sorted(float(t) for t in sys.argv[4:])
    rows = np.loadtxt(data_path, ndmin=2) if open(data_path).read().strip() else np.zeros((0, 5))
    lod = rows[:, 0]
    truth, known, snp, ti = (rows[:, k].astype(bool) for k in range(1, 5))
    truth_sites = int(truth.sum())

    # Fraction of the truth sites lost by a cut that keeps the sorted
    # variants from index i on.
    order = np.argsort(lod, kind="stable")
    truth_at_or_above = np.cumsum(truth[order][::-1])[::-1]
    with np.errstate(invalid="ignore", divide="ignore"):
        lost = 1.0 - truth_at_or_above.astype(np.float64) / np.float64(truth_sites)

    lines = [
        "# Variant quality score tranches file\n",
        "# Version number 5\n",
        "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
        "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
    ]
    previous = 0.0
    name = NAMES[model & 3]
    for t in targets:
        qualifying = np.nonzero(lost >= 1.0 - t / 100.0)[0]
        if len(qualifying) == 0:
            continue
        min_lod = lod[order][qualifying[0]]
        kept = lod >= min_lod
        num_known = int((kept & known).sum())
        num_novel = int((kept & ~known).sum())
        known_ti = int((kept & known & snp & ti).sum())
        known_tv = int((kept & known & snp & ~ti).sum())
        novel_ti = int((kept & ~known & ti).sum())
        novel_tv = int((kept & ~known & ~ti).sum())
        known_titv = known_ti / known_tv if known_tv else 0.0
        novel_titv = novel_ti / novel_tv if novel_tv else 0.0
        calls = int((kept & truth).sum())
        print("tranche %r %r %r %r %d %d %d %d" % (t, float(min_lod), known_titv, novel_titv, num_known, num_novel,
                                                    truth_sites, calls))
        sensitivity = calls / truth_sites if truth_sites > 0 else 0.0
        lines.append("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n" %
                     (t, num_known, num_novel, known_titv, novel_titv, min_lod, name, previous, t, name,
                      truth_sites, calls, sensitivity))
        previous = t
    with open(out_path, "w") as f:
        f.write("".join(lines))


if __name__ == "__main__":
    main()

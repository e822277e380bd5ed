#!/usr/bin/env python3
"""The five coverage tracks of a tumor/normal run recomputed independently:
per-sample depths from `samtools depth -a -s -q 5 -Q 1`, the coverage
thresholds (tumor 14; normal 8, or 19 at a dbSNP site), the Q20 counts from
the reads' aligned pairs (pysam), one base per overlapping template as the
mates' rule picks it (the normal keeps mismatches; samtools counts the first
mate's base, of whatever quality), and the power from the formulas of
somatic_power_oracle.py.

  somapile_tracks_oracle.py REF.fa TUMOR.bam NORMAL.bam DBSNP.vcf.gz REGION,... DIR

reads DIR/{td,nd,std,q20,pw}.wig and prints one line per disagreement, then
"rows N" with the number of rows checked.
"""
import gzip
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from somatic_power_oracle import ERROR, f32, normal_power, power  # noqa: E402


def wig(path):
    rows, chrom, pos = {}, None, None
    with open(path) as f:
        assert f.readline() == "track type=wiggle_0 name=SomaticCoverage\n"
        for line in f:
            if line.startswith("fixedStep"):
                kv = dict(x.split("=") for x in line.split()[1:])
                assert kv["step"] == "1", line
                chrom, pos = kv["chrom"], int(kv["start"])
                continue
            rows[(chrom, pos)] = line.rstrip("\n")
            pos += 1
    return rows


def depths(bam, regions, q):
    out = {}
    for region in regions:
        text = subprocess.run(["samtools", "depth", "-a", "-s", "-Q", "1", "-q", str(q), "-r", region, bam],
                              check=True, capture_output=True, text=True).stdout
        for line in text.splitlines():
            c, p, d = line.split("\t")
            out[(c, int(p))] = int(d)
    return out


def q20_counts(bam, regions, ref_path, retain):
    """Bases of quality 20 or more from reads of mapping quality above 0:
    of two overlapping mates the same base counts once, from the better
    mate; differing bases only with `retain`, the second's unless it is the
    reference base."""
    import pysam
    ref = pysam.FastaFile(ref_path)
    out = {}
    with pysam.AlignmentFile(bam) as f:
        for region in regions:
            contig, span = region.split(":")
            lo, hi = (int(x) for x in span.split("-"))
            seen = {}
            for r in f.fetch(contig, lo - 1, hi):
                if r.flag & 0x704 or r.mapping_quality == 0:
                    continue
                seq, qual = r.query_sequence, r.query_qualities
                for q, p in r.get_aligned_pairs():
                    if p is None or p < lo - 1 or p >= hi:
                        continue
                    shown = None if q is None else (seq[q], qual[q])
                    if shown is not None and shown[0] not in "ACGT":
                        shown = "none"
                    seen.setdefault((p, r.query_name), []).append(shown if shown is not None else "del")
            for (p, name), views in seen.items():
                key = (contig, p + 1)
                out.setdefault(key, 0)
                bases = [v for v in views if isinstance(v, tuple)]
                pick = None
                if len(views) == 1:
                    pick = bases[0] if bases else None
                elif len(bases) == 2:
                    a, b = bases
                    if a[0] == b[0]:
                        pick = b if b[1] > a[1] else a
                    elif retain:
                        pick = a if b[0] == ref.fetch(contig, p, p + 1).upper() else b
                elif len(bases) == 1:
                    first_deleted = views[0] == "del"
                    if views.index(bases[0]) == 1 and first_deleted:
                        pick = bases[0] if retain and bases[0][0] != ref.fetch(contig, p, p + 1).upper() else None
                    elif "del" not in views:
                        pick = bases[0]
                if pick is not None and pick[1] >= 20:
                    out[key] += 1
    return out


def main():
    ref, tumor, normal, dbsnp = sys.argv[1:5]
    regions, d = sys.argv[5].split(","), sys.argv[6]
    sites = set()
    with gzip.open(dbsnp, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                c, p = line.split("\t")[:2]
                sites.add((c, int(p)))
    t5, n5 = depths(tumor, regions, 5), depths(normal, regions, 5)
    t20, n20 = q20_counts(tumor, regions, ref, False), q20_counts(normal, regions, ref, True)
    tracks = {name: wig(os.path.join(d, name + ".wig")) for name in ("td", "nd", "std", "q20", "pw")}
    cache = {}
    rows = tracks["td"]
    bad = 0
    for key in rows:
        germline = key in sites
        want = {
            "td": str(t5[key]),
            "nd": str(n5[key]),
            "std": "1" if t5[key] >= 14 and n5[key] >= (19 if germline else 8) else "0",
            "q20": "1" if t20.get(key, 0) >= 20 and n20.get(key, 0) >= 20 else "0",
        }
        pk = (t5[key], n5[key], germline)
        if pk not in cache:
            tp = power(t5[key], ERROR, f32(0.02), f32(6.3), 1, f32(0.3))
            cache[pk] = tp * normal_power(n5[key], ERROR, f32(5.5) if germline else f32(2.2))
        for name, track in tracks.items():
            got = track.get(key)
            ok = got is not None and (abs(float(got) - cache[pk]) <= 1.5e-6 if name == "pw" else got == want[name])
            if not ok:
                bad += 1
                if bad <= 20:
                    print("%s %s:%d got %s want %s" % (name, key[0], key[1], got,
                                                       "%.6f" % cache[pk] if name == "pw" else want[name]))
    print("rows %d" % len(rows))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks a split RNA BAM against its input, reading both with pysam.

usage: spliceclip_check.py IN.bam OUT.bam MAPQ_FROM MAPQ_TO

- no output cigar holds N;
- every input record has exactly one output record per aligned segment
  (pieces share the record's name, flag and tags), and every output record
  belongs to an input record;
- each piece of a record without hard clips keeps the record's unclipped
  start and end, soft and hard clips counted;
- records without coordinates are copied unchanged;
- mapping quality MAPQ_FROM became MAPQ_TO, every other stayed.
Prints "ok" and counts, or the first problems and exits 1.
"""
import collections
import sys

import pysam

CLIPS = (pysam.CSOFT_CLIP, pysam.CHARD_CLIP)


def unclipped(rec):
    lead = 0
    for op, n in rec.cigartuples:
        if op not in CLIPS:
            break
        lead += n
    trail = 0
    for op, n in reversed(rec.cigartuples):
        if op not in CLIPS:
            break
        trail += n
    return rec.reference_start - lead, rec.reference_end + trail


def key(rec):
    tags = tuple(sorted((t, str(v)) for t, v in rec.get_tags() if t != "PG"))
    return rec.query_name, rec.flag, rec.reference_id, rec.next_reference_id, rec.next_reference_start, tags


def main():
    inp, out, mfrom, mto = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    problems = []
    expected = collections.defaultdict(list)
    unplaced_in = []
    with pysam.AlignmentFile(inp, "rb") as f:
        for rec in f.fetch(until_eof=True):
            if rec.reference_id < 0:
                unplaced_in.append(rec.to_string())
            else:
                expected[key(rec)].append(rec)
    pieces = collections.defaultdict(list)
    unplaced_out = []
    with pysam.AlignmentFile(out, "rb") as f:
        for rec in f.fetch(until_eof=True):
            if rec.reference_id < 0:
                unplaced_out.append(rec.to_string())
                continue
            if rec.cigartuples and any(op == pysam.CREF_SKIP for op, _ in rec.cigartuples):
                problems.append("N in output cigar: %s %s" % (rec.query_name, rec.cigarstring))
            pieces[key(rec)].append(rec)
    if unplaced_in != unplaced_out:
        problems.append("unplaced records differ: %d in, %d out" % (len(unplaced_in), len(unplaced_out)))
    n_pieces = 0
    for k, recs in expected.items():
        got = pieces.pop(k, [])
        want = 0
        for rec in recs:
            want += 1 + sum(1 for op, _ in (rec.cigartuples or []) if op == pysam.CREF_SKIP)
        if len(got) != want:
            problems.append("%s: %d pieces, %d expected" % (k[0], len(got), want))
            continue
        n_pieces += len(got)
        for piece in got:
            src = recs[0]
            want_q = mto if src.mapping_quality == mfrom else src.mapping_quality
            if piece.mapping_quality != want_q:
                problems.append("%s: mapq %d, %d expected" % (k[0], piece.mapping_quality, want_q))
        if len(recs) == 1 and recs[0].cigartuples:
            src = recs[0]
            if not any(op == pysam.CHARD_CLIP for op, _ in src.cigartuples):
                for piece in got:
                    if unclipped(piece) != unclipped(src):
                        problems.append("%s %s: piece %s at %d has unclipped %s, read %s" % (
                            src.query_name, src.cigarstring, piece.cigarstring, piece.reference_start,
                            unclipped(piece), unclipped(src)))
    for k, recs in pieces.items():
        problems.append("%s: %d output records of no input record" % (k[0], len(recs)))
    if problems:
        print("\n".join(problems[:20]))
        print("%d problems" % len(problems))
        return 1
    print("ok %d records, %d pieces, %d unplaced" % (sum(len(v) for v in expected.values()), n_pieces,
                                                     len(unplaced_out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

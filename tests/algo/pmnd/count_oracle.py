#!/usr/bin/python3
"""Independent count of a calibration table's observations.

    count_oracle.py TABLE INPUT.bam KNOWN.vcf.gz

For reads without insertions or deletions (the fixture has none), counts
with pysam what every cell of the substitution event must hold: reads that
are unmapped, secondary, QC-failed or duplicates, of mapping quality 0 or
255, with a skipped region (N) or of a read group without a platform are
left out; a pair member is counted only over the part its mate does not
read again; soft clips, bases aligned to a known site, bases below quality 6
and N bases are left out. Compares the QualityScore, Context and Cycle
observations and every read group's totals of the three events with the
table, and the read group's substitution errors with its mismatch count.
Prints the differences and exits 1 on any; prints one summary line.
"""
import os
import sys
from collections import Counter

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apply_pmnd_table import context_texts, cycles, read_table  # noqa: E402

MIN_QUAL = 6


def known_spans(path):
    spans = {}
    with pysam.VariantFile(path) as vcf:
        for rec in vcf:
            spans.setdefault(rec.chrom, set()).update(range(rec.start, rec.start + len(rec.ref)))
    return spans


def counted_window(r):
    start, end = r.reference_start, r.reference_end
    paired_both = (r.flag & 0xD) == 0x1
    if r.template_length != 0 and paired_both and r.is_reverse != r.mate_is_reverse:
        if r.is_reverse:
            if end > r.next_reference_start + 1:
                start = max(start, r.next_reference_start)
        elif r.reference_start <= r.next_reference_start + r.template_length:
            end = min(end, r.reference_start + abs(r.template_length))
    return start, end


def main():
    table_path, bam_path, vcf_path = sys.argv[1:4]
    tables = read_table(table_path)
    known = known_spans(vcf_path)
    bam = pysam.AlignmentFile(bam_path)
    platforms = {rg["ID"]: rg.get("PL") for rg in bam.header.to_dict().get("RG", [])}

    quality, context, cycle = Counter(), Counter(), Counter()
    totals, mismatches = Counter(), Counter()
    ref = {name: pysam.FastaFile(bam_path.replace("small.bam", "ref.fa")).fetch(name) for name in bam.references}
    for r in bam:
        if r.flag & 0x704 or r.mapping_quality in (0, 255):
            continue
        if any(op in (1, 2, 3) for op, _ in r.cigartuples):
            if any(op == 3 for op, _ in r.cigartuples):
                continue
            sys.exit("the oracle counts reads without insertions and deletions only: " + r.query_name)
        rg = r.get_tag("RG")
        if not platforms.get(rg):
            continue
        start, end = counted_window(r)
        pairs = [(q, p) for q, p in r.get_aligned_pairs(matches_only=True) if start <= p < end]
        if not pairs:
            continue
        first = pairs[0][0]
        n = pairs[-1][0] - first + 1
        bases = r.query_sequence[first : first + n]
        quals = list(r.query_qualities[first : first + n])
        reverse = r.is_reverse
        contexts = context_texts(bases, quals, 2, reverse)
        cyc = cycles(n, reverse, r.is_paired and r.is_read2)
        spans = known.get(r.reference_name, set())
        for q, p in pairs:
            t = q - first
            if p in spans or quals[t] < MIN_QUAL or bases[t] not in "ACGT":
                continue
            totals[rg] += 1
            if bases[t] != ref[r.reference_name][p].upper():
                mismatches[rg] += 1
            quality[(rg, quals[t])] += 1
            if contexts[t] is not None:
                context[(rg, quals[t], contexts[t])] += 1
            cycle[(rg, quals[t], cyc[t])] += 1

    got_quality, got_context, got_cycle = Counter(), Counter(), Counter()
    got_totals, got_errors = {}, {}
    for row in tables["RecalTable0"]:
        got_totals[(row[0], row[1])] = int(row[4])
        got_errors[(row[0], row[1])] = float(row[5])
    for row in tables["RecalTable1"]:
        if row[2] == "M":
            got_quality[(row[0], int(row[1]))] = int(row[4])
    for row in tables["RecalTable2"]:
        if row[4] != "M":
            continue
        if row[3] == "Context":
            got_context[(row[0], int(row[1]), row[2])] = int(row[6])
        else:
            got_cycle[(row[0], int(row[1]), int(row[2]))] = int(row[6])

    bad = []
    for what, want, got in (("QualityScore", quality, got_quality), ("Context", context, got_context),
                            ("Cycle", cycle, got_cycle)):
        for key in sorted(set(want) | set(got), key=str):
            if want[key] != got[key]:
                bad.append("%s %s: expected %d, table %d" % (what, key, want[key], got[key]))
    for rg in sorted(set(totals) | {k[0] for k in got_totals}):
        for event in "MID":
            if got_totals.get((rg, event)) != totals[rg]:
                bad.append("%s %s observations: expected %d, table %s" % (rg, event, totals[rg],
                                                                             got_totals.get((rg, event))))
        # Spread marks keep their sum wherever uncertain runs stay apart and
        # clear of left-out bases; this fixture has few uncertain bases.
        err = got_errors.get((rg, "M"), 0.0)
        if abs(err - mismatches[rg]) > max(2.0, 0.01 * mismatches[rg]):
            bad.append("%s substitution errors %.2f, mismatches %d" % (rg, err, mismatches[rg]))
    for line in bad[:20]:
        print(line)
    print("read groups %d, bases %d, mismatches %s, errors %s, cells %d/%d/%d" % (
        len(totals), sum(totals.values()), dict(mismatches),
        {k[0]: v for k, v in got_errors.items() if k[1] == "M"}, len(quality), len(context), len(cycle)))
    if bad or not totals:
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Per-target read counts of CNV's coverage table, computed independently
with pysam.

    count_oracle.py FAI BED PADDING MASK REGIONS BAM...

Targets: the BED's entries padded by PADDING on both sides (start clamped
at 0; empty entries left as they are), then per contig sorted by start and
end; then each entry that starts before its predecessor ends moves both
boundaries to (end + start + 1) // 2; then each contig's targets sorted by
start and stop again.
Rows: the non-empty targets of the contigs of FAI, in FAI order. Columns: the
distinct SM values of the BAMs' read groups, sorted.

A read counts once for every target it overlaps ([start, stop) against
[pos, end)) unless its flag shares a bit with MASK, it stores no bases, or
its alignment covers no reference base. REGIONS ("-" for none) are 1-based
inclusive "contig:a-b" texts joined by ","; with them only reads that
overlap one of the regions count.

Prints the table's column line and one line per row, as the coverage table
writes them.
"""
import sys

import pysam


def load_targets(bed, padding):
    by_contig = {}
    for line in open(bed):
        if not line.strip() or line.startswith(('#', 'track', 'browser')):
            continue
        f = line.rstrip('\n').split('\t')
        start, end = int(f[1]), int(f[2])
        by_contig.setdefault(f[0], []).append([start, end, f[3] if len(f) > 3 else ''])
    for entries in by_contig.values():
        for e in entries:
            if e[0] < e[1]:
                e[0], e[1] = max(0, e[0] - padding), e[1] + padding
        entries.sort(key=lambda e: (e[0], e[1]))
        for k in range(1, len(entries)):
            a, b = entries[k - 1], entries[k]
            if b[0] < a[1]:
                middle = ((a[1] + b[0] + 1) // 2) & 0xffffffff
                a[1] = b[0] = middle
        entries.sort(key=lambda e: (e[0], e[1]))
    return by_contig


def parse_regions(text):
    regions = {}
    if text == '-':
        return None
    for item in text.split(','):
        contig, span = item.rsplit(':', 1)
        a, b = span.split('-')
        regions.setdefault(contig, []).append((int(a) - 1, int(b)))
    return regions


def main():
    fai, bed, padding, mask, regions = sys.argv[1:6]
    bams = sys.argv[6:]
    padding, mask = int(padding), int(mask, 0)
    regions = parse_regions(regions)
    contigs = [line.split('\t')[0] for line in open(fai)]
    targets = load_targets(bed, padding)
    rows = []
    for contig in contigs:
        for start, stop, name in targets.get(contig, []):
            if start < stop:
                rows.append((contig, start, stop, name))

    samples = set()
    for path in bams:
        with pysam.AlignmentFile(path) as f:
            for rg in f.header.to_dict().get('RG', []):
                samples.add(rg['SM'])
    samples = sorted(samples)
    column = {s: i for i, s in enumerate(samples)}
    counts = [[0] * len(samples) for _ in rows]

    by_contig = {}
    for i, (contig, start, stop, _) in enumerate(rows):
        by_contig.setdefault(contig, []).append((start, stop, i))
    for path in bams:
        with pysam.AlignmentFile(path) as f:
            sample_of = {rg['ID']: rg['SM'] for rg in f.header.to_dict().get('RG', [])}
            for read in f.fetch(until_eof=True):
                if read.flag & mask or read.reference_id < 0:
                    continue
                contig = read.reference_name
                if contig not in by_contig or read.query_length == 0:
                    continue
                pos = read.reference_start
                if read.cigartuples:
                    end = pos + sum(n for op, n in read.cigartuples if op in (0, 2, 3, 7, 8))
                else:
                    end = pos + 1
                if end == pos:
                    continue
                if regions is not None and not any(pos < b and end > a for a, b in regions.get(contig, [])):
                    continue
                c = column[sample_of[read.get_tag('RG')]]
                for start, stop, i in by_contig[contig]:
                    if start < end and stop > pos:
                        counts[i][c] += 1

    print('\t'.join(['contig', 'start', 'stop', 'name'] + samples))
    for (contig, start, stop, name), values in zip(rows, counts):
        print('\t'.join([contig, str(start), str(stop), name] + [str(v) for v in values]))


if __name__ == '__main__':
    main()

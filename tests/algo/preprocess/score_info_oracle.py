#!/usr/bin/python3
"""Lists, from a coordinate-sorted BAM read with pysam, the reads whose facts
the first duplicate-marking pass records at their mates' loci, one line each:

    MATE_CONTIG TAB MATE_POS+1 TAB fivePrime;end;score;flags;name

usage: score_info_oracle.py BAM MODE [THRESHOLD]
  MODE all      every paired, primary, mapped read with a mapped mate on
                another contig or starting THRESHOLD (600) or more bases away
  MODE reduced  those whose (fivePrime, mate contig, orientation) key another
                read of their window's list shares, the windows being those of
                a run with shards of 1,000,000 and windows of 1000 bases, a
                read look-ahead of 600 and a look-behind of 1200
  MODE fixmate  as all, unmapped reads and reads with an unmapped mate
                included
"""
import bisect
import sys

import pysam

SHARD, WINDOW, AHEAD, BEHIND = 1000000, 1000, 600, 1200


def clips(read):
    ops = read.cigartuples or []
    lead = trail = 0
    first, last = 0, len(ops) - 1
    while first < len(ops) and ops[first][0] == 5:
        first += 1
    while last >= 0 and ops[last][0] == 5:
        last -= 1
    n = read.query_length
    if first < len(ops) and ops[first][0] == 4:
        lead = min(ops[first][1], n)
    if last >= 0 and ops[last][0] == 4:
        trail = min(ops[last][1], n)
    return lead, trail


def read_end(read):
    end = read.reference_end
    return end if end is not None and end > read.reference_start else read.reference_start + 1


def five_prime(read):
    lead, trail = clips(read)
    if read.is_reverse:
        return read_end(read) + trail - 1
    return read.reference_start - lead


def mask_word(read):
    flag = read.flag
    status = 0
    if (flag & 9) == 1 and read.next_reference_id != read.reference_id:
        status |= 1
    if read.mapping_quality == 255:
        status |= 4
    if read.mapping_quality == 0:
        status |= 8
    return status << 16 | flag


def score(read):
    quals = read.query_qualities
    return sum(q for q in quals if q >= 15) if quals is not None else 0


def selected(read, mask, threshold):
    if mask_word(read) & mask or not read.flag & 1:
        return False
    tid, mtid = read.reference_id, read.next_reference_id
    if tid == mtid or tid < 0 or mtid < 0:
        if abs(read.reference_start - read.next_reference_start) < threshold:
            return False
    return mtid >= 0


def line(bam, read):
    return "%s\t%d\t%d;%d;%d;%d;%s" % (bam.get_reference_name(read.next_reference_id),
                                       read.next_reference_start + 1, five_prime(read), read_end(read),
                                       score(read), mask_word(read), read.query_name)


def key(read):
    orientation = (1 if read.is_reverse else 0) + (2 if read.mate_is_reverse else 0)
    return (five_prime(read), read.next_reference_id, orientation)


def main():
    bam = pysam.AlignmentFile(sys.argv[1])
    mode = sys.argv[2]
    threshold = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    mask = 0x900 if mode == "fixmate" else 0x90C
    out = []
    for contig, length in zip(bam.references, bam.lengths):
        reads = [r for r in bam.fetch(contig) if r.reference_id >= 0 and r.reference_name == contig]
        if mode != "reduced":
            out.extend(line(bam, r) for r in reads if selected(r, mask, threshold))
            continue
        starts = [r.reference_start for r in reads]
        longest = max([read_end(r) - r.reference_start for r in reads] + [1])
        for shard in range(0, length, SHARD):
            shard_end = min(shard + SHARD, length)
            for frm in range(shard, shard_end, WINDOW):
                to = min(frm + WINDOW, shard_end)
                last = to == shard_end
                lo = max(shard, frm - AHEAD)
                hi = to if last else max(0, to - AHEAD)
                beg, end = max(0, frm - BEHIND), to + AHEAD if last else to
                first = bisect.bisect_left(starts, beg - longest)
                window = [r for r in reads[first:bisect.bisect_left(starts, end)] if read_end(r) > beg]
                counts = {}
                for r in window:
                    counts[key(r)] = counts.get(key(r), 0) + 1
                for r in window:
                    if lo <= r.reference_start < hi and selected(r, mask, threshold) and counts[key(r)] > 1:
                        out.append(line(bam, r))
    for text in out:
        print(text)


main()

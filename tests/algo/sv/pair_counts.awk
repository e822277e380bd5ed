# The reads that the third stage counts into each read-pair window. Inputs,
# in order: the windows, one a line ("candidate row column contig lo1 up1
# mateContig lo2 up2", 0-based, half-open); the mate lines of one input as
# mate_lines.awk prints them with own=1; `samtools view -f 1 -F 0x604 -q
# MIN_MAQ_SV` of that input. Prints "candidate row column reads" for every
# window that a read counts into.
function bit(f, b) { return int(f / b) % 2 }
FILENAME == ARGV[1] {
    n++
    id[n] = $1; row[n] = $2; col[n] = $3; ctg[n] = $4; lo1[n] = $5; up1[n] = $6
    mctg[n] = $7; lo2[n] = $8; up2[n] = $9
    next
}
# A mate line sits at the mate's place and describes the read that wrote it.
FILENAME == ARGV[2] {
    key = $3 SUBSEP $1 SUBSEP $2
    lines[key]++
    writerFlag[key] = $4; kind[key] = $5; writerContig[key] = $7; writerPos[key] = $8
    next
}
{
    f = $2
    if ($5 == 255 || bit(f, 4) || bit(f, 256) || bit(f, 2048)) next
    pos = $4 - 1
    c = bit(f, 16) ? 0 : 1
    if (bit(f, 8)) {
        r = 2
    } else {
        # Exactly one line of the mate must sit at this read, agree on the
        # kind and the place, and the pair counts from its first end.
        key = $1 SUBSEP $3 SUBSEP $4
        if (lines[key] != 1) next
        r = bit(writerFlag[key], 16) == bit(f, 16) ? 1 : 0
        if (kind[key] != r) next
        mc = writerContig[key] ""
        mp = writerPos[key] + 0
        if (mp != $8 - 1) next
        if (!(mc > $3 "" || (mc == $3 "" && pos < mp))) next
    }
    for (i = 1; i <= n; i++) {
        if (row[i] != r || col[i] != c || ctg[i] != $3 || pos < lo1[i] || pos >= up1[i]) continue
        if (r != 2 && (mctg[i] != mc || mp < lo2[i] || mp >= up2[i])) continue
        count[i]++
    }
}
END {
    for (i = 1; i <= n; i++)
        if (count[i]) print id[i], row[i], col[i], count[i]
}

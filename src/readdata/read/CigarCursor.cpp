/*
 * Walks a read's cigar and yields, one per next() call, the pieces of wanted kinds within the
 * window. init() clips the window to the read and starts at its position; each next() resumes from
 * the index, eloc and eoff the last call left, so callers must not change them in between.
 */
#include "readdata/read/CigarCursor.h"

#include <algorithm>

#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

uint32_t cigarKind(uint32_t op) {
    switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            return CIGAR_KIND_MATCH;
        case BAM_CINS:
            return CIGAR_KIND_INS;
        case BAM_CDEL:
            return CIGAR_KIND_DEL;
        case BAM_CSOFT_CLIP:
            return CIGAR_KIND_SOFT_CLIP;
        case BAM_CHARD_CLIP:
            return 0;
        default:
            return CIGAR_KIND_OTHER;
    }
}

void CigarCursor::init(const Read& read, CigarCursor& c, Locus beg, Locus end, unsigned mask) {
    c.wbeg = std::max(beg, Locus(read.pos));
    c.wend = std::min(end, Locus(read.end));
    c.mask = mask;
    c.sloc = c.eloc = Locus(read.pos);
    c.soff = c.eoff = 0;
    c.op = 0;
    c.index = 0;
    c.kind = c.prevKind = c.nextKind = 0;
}

int CigarCursor::next(const Read& read, CigarCursor& c) {
    for (;;) {
        // Reaching wend exactly does not stop the walk: an insertion right at the window end is
        // still produced.
        if (c.index >= read.nCigar || c.eloc > c.wend) return 0;
        c.sloc = c.eloc;
        c.soff = c.eoff;
        c.prevKind = c.kind;
        c.nextKind = 0;
        uint32_t e = read.cigarAt(c.index++);
        uint32_t op = bam_cigar_op(e), len = bam_cigar_oplen(e);
        c.op = bam_cigar_opchr(e);
        uint32_t kind = cigarKind(op);
        bool consumesRef = false, consumesQuery = false;
        if (kind == CIGAR_KIND_MATCH) {
            consumesRef = consumesQuery = true;
        } else if (kind == CIGAR_KIND_INS || kind == CIGAR_KIND_SOFT_CLIP) {
            consumesQuery = true;
        } else if (kind == CIGAR_KIND_DEL || op == BAM_CREF_SKIP) {
            consumesRef = true;
        } else if (kind == 0) {
            c.kind = 0;  // hard clip
            continue;
        }
        if (consumesRef) c.eloc += len;
        if (consumesQuery) c.eoff += int32_t(len);
        c.kind = kind;

        // Skipped elements have already moved eloc and eoff. A match or deletion ending at wbeg
        // lies before the window; an insertion there is kept.
        if (!(kind & c.mask) || c.eloc < c.wbeg || (consumesRef && c.eloc == c.wbeg)) continue;

        if (c.sloc < c.wbeg) {
            // With pos 100, 10S50M and wbeg 120, the match starts at soff 10 and is cut to soff
            // 30, sloc 120.
            if (consumesQuery) c.soff += int32_t(c.wbeg - c.sloc);
            c.sloc = c.wbeg;
            c.prevKind = kind;
        }
        if (c.eloc > c.wend) {
            if (consumesQuery) c.eoff -= int32_t(c.eloc - c.wend);
            c.eloc = c.wend;
            c.nextKind = kind;
            c.index = read.nCigar;
        } else if (c.index < read.nCigar) {
            uint32_t following = bam_cigar_op(read.cigarAt(c.index));
            // A following hard clip is given as OTHER, since 0 means the cigar has ended.
            c.nextKind = following == BAM_CHARD_CLIP ? CIGAR_KIND_OTHER : cigarKind(following);
        }
        // A match starting exactly at wend is cut to nothing and fails this test.
        if (c.sloc < c.eloc || c.soff < c.eoff) return 1;
        c.index = read.nCigar;  // a segment of neither length ends the walk
        return 0;
    }
}

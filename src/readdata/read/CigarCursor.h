#pragma once
// A walk over the cigar segments of a read that fall inside a reference
// window, cut at the window's bounds:
//
//     CigarCursor c;
//     CigarCursor::init(read, c, beg, end, CIGAR_KIND_MATCH | CIGAR_KIND_INS);
//     while (CigarCursor::next(read, c)) use(c.sloc, c.eloc, c.soff, c.eoff, c.kind);
#include <cstdint>

#include "readdata/Locus.h"

class Read;

// Kinds of cigar elements, as bits of a kind mask. A hard clip has kind 0
// and is never produced.
enum : uint32_t {
    CIGAR_KIND_MATCH = 1,  // M, =, X
    CIGAR_KIND_INS = 2,
    CIGAR_KIND_DEL = 4,
    CIGAR_KIND_SOFT_CLIP = 16,
    CIGAR_KIND_OTHER = 0x80000000u,  // N, P, B and unknown codes
};

// The kind of a cigar operation code.
uint32_t cigarKind(uint32_t op);

struct CigarCursor {
    uint32_t sloc = 0;  // reference start of the current segment
    uint32_t eloc = 0;  // reference position after the current element (or the cut)
    uint32_t wbeg = 0;  // max(window start, read pos)
    uint32_t wend = 0;  // min(window end, read end)
    int32_t soff = 0;   // query start of the current segment
    int32_t eoff = 0;   // query position after the current element (or the cut)
    int32_t op = 0;     // operator letter of the current element ("MIDNSHP=XB")
    int32_t index = 0;  // index of the next cigar element
    uint32_t mask = 0;  // the kinds the caller wants
    uint32_t kind = 0;  // kind of the current element
    // Kind of the element before the current one (0 at the start and after a
    // hard clip); the element's own kind when its start was cut at wbeg.
    uint32_t prevKind = 0;
    // Kind of the element after the current one (0 at the end of the cigar);
    // the element's own kind when its end was cut at wend.
    uint32_t nextKind = 0;

    static void init(const Read& read, CigarCursor& c, Locus beg, Locus end, unsigned mask);
    // Non-zero while a segment is produced.
    static int next(const Read& read, CigarCursor& c);
};

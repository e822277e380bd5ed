/*
 * Cuts a spliced read into new reads, one for each aligned segment, and trims the ends of such
 * pieces. splitRead walks the cigar, makePiece works out the reference and query span of a run of
 * elements, and cloneWithCigar builds the record; applyClip reaches cloneWithCigar too, with a
 * span taken from clipStart and clipEnd. Both fold D and N elements beside an outer H before
 * cloning, so that position and cigar agree. The owned flag of a piece tells commitClip and
 * releasePiece whether the old read has to be deleted.
 */
#include "algo/preprocess/ReadSplit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/preprocess/OverhangFixer.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

namespace {

// BAM packs the length into the upper 28 bits and the operation into the lower four: 10M is 10 <<
// 4 | 0 = 160.
uint32_t element(uint32_t op, int64_t len) { return uint32_t(len) << 4 | op; }

bool isClipOp(uint32_t op) { return op == BAM_CHARD_CLIP || op == BAM_CSOFT_CLIP; }

// Reference and query lengths of the read's elements [first, last).
int64_t refLength(const Read& read, int first, int last) {
    int64_t n = 0;
    for (int i = first; i < last; ++i) {
        uint32_t c = read.cigarAt(i);
        if (bam_cigar_consumes_ref(bam_cigar_op(c))) n += bam_cigar_oplen(c);
    }
    return n;
}

int64_t queryLength(const Read& read, int first, int last) {
    int64_t n = 0;
    for (int i = first; i < last; ++i) {
        uint32_t c = read.cigarAt(i);
        if (bam_cigar_consumes_query(bam_cigar_op(c))) n += bam_cigar_oplen(c);
    }
    return n;
}

int64_t refLength(const std::vector<uint32_t>& cigar) {
    int64_t n = 0;
    for (uint32_t c : cigar)
        if (bam_cigar_consumes_ref(bam_cigar_op(c))) n += bam_cigar_oplen(c);
    return n;
}

// Index of the first element after the leading H elements.
int firstAfterHard(const Read& read) {
    int i = 0;
    while (i < read.nCigar && bam_cigar_op(read.cigarAt(i)) == BAM_CHARD_CLIP) ++i;
    return i;
}

// Counts H and S alike. applyClip compares this sum for the new and the old cigar to find how far
// the first aligned base has moved.
int leadingClipLength(const std::vector<uint32_t>& cigar) {
    int n = 0;
    for (uint32_t c : cigar) {
        if (!isClipOp(bam_cigar_op(c))) break;
        n += int(bam_cigar_oplen(c));
    }
    return n;
}

int leadingClipLength(const Read& read) {
    int n = 0;
    for (int i = 0; i < read.nCigar; ++i) {
        uint32_t c = read.cigarAt(i);
        if (!isClipOp(bam_cigar_op(c))) break;
        n += int(bam_cigar_oplen(c));
    }
    return n;
}

}  // namespace

int leadingSoftClip(const Read& read) {
    int n = 0;
    for (int i = firstAfterHard(read); i < read.nCigar; ++i) {
        uint32_t c = read.cigarAt(i);
        if (bam_cigar_op(c) != BAM_CSOFT_CLIP) break;
        n += int(bam_cigar_oplen(c));
    }
    return n;
}

int trailingSoftClip(const Read& read) {
    // The leading soft clips are not counted again (a cigar of clips only).
    int front = firstAfterHard(read);
    while (front < read.nCigar && bam_cigar_op(read.cigarAt(front)) == BAM_CSOFT_CLIP) ++front;
    int i = read.nCigar - 1;
    while (i >= front && bam_cigar_op(read.cigarAt(i)) == BAM_CHARD_CLIP) --i;
    int n = 0;
    for (; i >= front; --i) {
        uint32_t c = read.cigarAt(i);
        if (bam_cigar_op(c) != BAM_CSOFT_CLIP) break;
        n += int(bam_cigar_oplen(c));
    }
    return n;
}

void SplitPiece::assign(Read* r, int lower, int upper, int isOwned) {
    read = r;
    owned = isOwned;
    readLength = r->len;
    unclippedStart = r->pos - leadingSoftClip(*r);
    unclippedEnd = r->end + trailingSoftClip(*r);
    // With lower 0, a read at 3 with 5S has unclippedStart -2 and clipStart 0; applyClip
    // recognises that pair as an uncut start.
    clipStart = std::max(unclippedStart, lower);
    clipEnd = std::min(upper, unclippedEnd);
}

void releasePiece(SplitPiece& piece) {
    if (piece.owned) delete piece.read;
    // Clearing both fields makes a second release of the same piece a no-op instead of a double
    // delete.
    piece.read = nullptr;
    piece.owned = 0;
}

Read* SplitPiece::applyClip() const {
    const bool startKept = clipStart == unclippedStart || (clipStart == 0 && unclippedStart < 0);
    // An empty or reversed range also returns the piece's own read, uncut.
    if ((clipEnd == unclippedEnd && startKept) || clipEnd <= clipStart) return read;

    const int64_t L = readLength;
    // e and d are the numbers of query bases to cut at the front and the back, soft clips
    // included, and [e, keepEnd) is the query range that stays. A 10M piece at 100 with clipStart
    // 103 gives e = 3 and becomes 3H7M at 103.
    const int64_t e = unclippedStart < 0 && clipStart == 0 ? 0 : int64_t(clipStart) - unclippedStart;
    const int64_t d = int64_t(unclippedEnd) - clipEnd;
    const int64_t keepEnd = L - d;

    std::vector<uint32_t> cigar;
    cigar.reserve(size_t(read->nCigar) + 2);
    const int n = read->nCigar;
    int64_t leadHard =
        n > 0 && bam_cigar_op(read->cigarAt(0)) == BAM_CHARD_CLIP ? bam_cigar_oplen(read->cigarAt(0)) : 0;
    // Needs two elements, so that a lone H is counted as leading and not a second time as
    // trailing.
    int64_t trailHard =
        n >= 2 && bam_cigar_op(read->cigarAt(n - 1)) == BAM_CHARD_CLIP ? bam_cigar_oplen(read->cigarAt(n - 1)) : 0;
    if (leadHard + e != 0) cigar.push_back(element(BAM_CHARD_CLIP, leadHard + e));

    int64_t frontAdjust = 0, backAdjust = 0, dropped = 0, h = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t c = read->cigarAt(i);
        uint32_t op = bam_cigar_op(c);
        int64_t len = bam_cigar_oplen(c);
        if (op == BAM_CHARD_CLIP) continue;
        if (bam_cigar_consumes_query(op)) {
            // h is the query offset at which this element begins; part is its overlap with [e,
            // keepEnd), and before is how much of it lies ahead of e.
            int64_t part = std::min(keepEnd, h + len) - std::max(e, h);
            if (part > 0) cigar.push_back(element(op, part));
            int64_t before = std::max<int64_t>(0, std::min(e, h + len) - h);
            dropped += before;
            // Cut inserted bases cover no reference, so they are taken off the hard clip length,
            // which is measured in reference bases.
            if (op == BAM_CINS) {
                frontAdjust -= before;
                backAdjust -= std::max<int64_t>(0, h + len - std::max(keepEnd, h));
            }
            h += len;
        } else if (e <= h && h < keepEnd) {
            // A D or N exactly at the front cut (h == e) is kept here and lands right after the
            // new H, where foldClipNeighbours absorbs it.
            cigar.push_back(c);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            // Reference bases inside the cut part lengthen its hard clip.
            if (h < e)
                frontAdjust += len;
            else
                backAdjust += len;
        }
    }
    if (trailHard + d + backAdjust != 0) cigar.push_back(element(BAM_CHARD_CLIP, trailHard + d + backAdjust));
    // A nonzero frontAdjust implies e > 0, so cigar[0] is the H pushed above. Cutting four bases
    // off 2M3D8M at 100 gives 4H6M, then 7H6M, which starts at 107.
    if (frontAdjust != 0 && !cigar.empty())
        cigar[0] = element(bam_cigar_op(cigar[0]), int64_t(bam_cigar_oplen(cigar[0])) + frontAdjust);
    foldClipNeighbours(cigar);

    int position = read->pos;
    // The start moves by the growth of the leading clips, so this has to follow the fold. Cutting
    // three bases of 5S5M gives 3H2S5M: both cigars lead with five clipped bases and the position
    // stays.
    if (dropped > 0) position = int(read->pos + leadingClipLength(cigar) - leadingClipLength(*read));
    return cloneWithCigar(read, position, cigar, int(dropped), int(keepEnd - e));
}

void SplitPiece::commitClip() {
    Read* r = applyClip();
    if (r == read) return;
    // The old read can go only now, because applyClip copies name, bases and qualities from it.
    // assign then resets the range to the whole of the new read.
    if (owned) delete read;
    assign(r, 0, INT_MAX, 1);
}

int foldClipNeighbours(std::vector<uint32_t>& cigar) {
    auto foldable = [](uint32_t c) {
        uint32_t op = bam_cigar_op(c);
        return op == BAM_CDEL || op == BAM_CREF_SKIP;
    };
    // 5H3D10M becomes 8H10M and returns 3. Without an outer H at an end, the D and N elements
    // there stay.
    int64_t front = 0;
    if (!cigar.empty() && bam_cigar_op(cigar[0]) == BAM_CHARD_CLIP) {
        size_t j = 1;
        while (j < cigar.size() && foldable(cigar[j])) front += bam_cigar_oplen(cigar[j++]);
        if (j > 1) {
            cigar.erase(cigar.begin() + 1, cigar.begin() + long(j));
            cigar[0] = element(BAM_CHARD_CLIP, int64_t(bam_cigar_oplen(cigar[0])) + front);
        }
    }
    if (cigar.size() >= 2 && bam_cigar_op(cigar.back()) == BAM_CHARD_CLIP) {
        size_t last = cigar.size() - 1;
        size_t j = last;
        int64_t back = 0;
        while (j > 0 && foldable(cigar[j - 1])) back += bam_cigar_oplen(cigar[--j]);
        if (j < last) {
            uint32_t hard = element(BAM_CHARD_CLIP, int64_t(bam_cigar_oplen(cigar[last])) + back);
            cigar.erase(cigar.begin() + long(j), cigar.end());
            cigar.push_back(hard);
        }
    }
    // Only the front length is returned because it moves the start: makePiece adds it to the
    // position, while folding at the back leaves the start alone.
    return int(front);
}

Read* cloneWithCigar(const Read* read, int position, const std::vector<uint32_t>& cigar, int queryOffset,
                     int queryLength) {
    const char* bases = nullptr;
    const uint8_t* quals = nullptr;
    int nBases = 0;
    // A record without bases ("*") stays without them; any other must hold
    // the bases its cigar walks over.
    if (read->len > 0) {
        if (queryOffset < 0 || queryLength < 0 || int64_t(queryOffset) + queryLength > read->len)
            throw std::runtime_error(std::string("Spliceclip: read ") + (read->name ? read->name : "") +
                                     " has fewer bases than its cigar");
        bases = read->getSeq() + queryOffset;
        quals = read->getQual() + queryOffset;
        nBases = queryLength;
    }
    const uint8_t* aux = nullptr;
    int auxLen = 0;
    // Aux fields are taken from a BAMRead's record; a read of another kind yields a piece without
    // them.
    if (const auto* bamRead = dynamic_cast<const BAMRead*>(read)) {
        aux = bam_aux(&bamRead->record);
        auxLen = bamRead->record.l_aux;
    }
    const int64_t end = position + refLength(cigar);
    // The record is only the template the new read copies: one per thread.
    thread_local BamRecordPtr rec = makeBamRecord();
    const size_t nameLen = read->name ? strlen(read->name) : 0;
    // The range test comes first and short-circuits, so end is narrowed to int only when it fits.
    if (end > INT32_MAX || bam_build_record(rec.get(), read->name ? read->name : "", int(nameLen), read->flag,
                                            read->tid, position, int(end), read->mapq, int(cigar.size()), cigar.data(),
                                            read->mtid, read->mpos, read->isize, nBases, bases, quals, auxLen, aux) < 0)
        throw std::runtime_error(std::string("Spliceclip: cannot build a piece of read ") +
                                 (read->name ? read->name : ""));
    return new BAMRead(rec.get(), read->readGroup, false, read->inputIndex);
}

Read* makePiece(const Read* read, int first, int last) {
    const int n = read->nCigar;
    // The piece covers the reference span [b, pieceEnd) and the query span [qStart, qEnd), both
    // found by summing the elements before each boundary.
    const int64_t b = read->pos + refLength(*read, 0, first);
    const int64_t pieceEnd = read->pos + refLength(*read, 0, last);
    const int64_t qStart = queryLength(*read, 0, first);
    const int64_t qEnd = queryLength(*read, 0, last);

    std::vector<uint32_t> cigar;
    cigar.reserve(size_t(last - first) + 2);
    if (first > 0) {
        // The read's own soft clip is added because its bases stay with the first piece. For
        // 5S10M1000N10M at 100 the second piece starts at 1110 with 1015H, and its bases begin at
        // query offset 15.
        int64_t lead = leadingSoftClip(*read) + (b - read->pos);
        if (lead > 0) cigar.push_back(element(BAM_CHARD_CLIP, lead));
    }
    for (int i = first; i < last; ++i) cigar.push_back(read->cigarAt(i));
    if (last < n - 1) {
        int64_t trail = trailingSoftClip(*read) + (read->end - pieceEnd);
        if (trail > 0) cigar.push_back(element(BAM_CHARD_CLIP, trail));
    }
    int folded = foldClipNeighbours(cigar);
    return cloneWithCigar(read, int(b + folded), cigar, int(qStart), int(qEnd - qStart));
}

void splitRead(Read* read, PieceQueue& plain, int64_t lo, int64_t hi, OverhangFixer* fixer) {
    auto handOn = [&](Read* r, int owned) {
        SplitPiece piece;
        // The bounds 0 and INT_MAX leave the whole piece in range, so applyClip on it as handed on
        // returns its own read.
        piece.assign(r, 0, INT_MAX, owned);
        if (fixer)
            fixer->addPiece(piece);
        else
            plain.push_back(piece);
    };
    int64_t p = read->pos, segStart = p;
    int first = 0;
    bool spliced = false;
    for (int i = 0; i < read->nCigar; ++i) {
        uint32_t c = read->cigarAt(i);
        uint32_t op = bam_cigar_op(c);
        int64_t len = bam_cigar_oplen(c);
        if (op != BAM_CREF_SKIP) {
            if (bam_cigar_consumes_ref(op)) p += len;
            continue;
        }
        spliced = true;
        // The segment is [segStart, p), tested before p steps over the N. For 10M1000N10M at 100
        // and the range [0, 105), the first piece and the junction 110 to 1110 are handed on, but
        // not the segment at 1110.
        if (segStart < hi && p > lo) handOn(makePiece(read, first, i), 1);
        if (fixer && p < hi && p + len > lo) fixer->addJunction({int(p), int(p + len)});
        p += len;
        segStart = p;
        first = i + 1;
    }
    if (!spliced)
        handOn(read, 0);
    else if (segStart < hi && p > lo)
        handOn(makePiece(read, first, read->nCigar), 1);
}

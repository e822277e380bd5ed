/*
 * Rewrites cigars by walking their elements with running positions in the query and the reference.
 * Trimming cuts each element to the window, projection runs two cursors through the read and
 * haplotype cigars at once, and left alignment splits a cigar after each indel and shifts the
 * pieces one by one. The trimmed and the left-aligned result are built apart and swapped in at the
 * end.
 */
#include "algo/assembler/CigarOps.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

bool isIndelOp(uint32_t op) { return op == kCigarIns || op == kCigarDel; }

// True when a piece is one M followed by one indel and the bases that
// shiftIndelLeft compares lie inside both sequences.
bool shiftStaysInside(const Cigar& piece, int64_t refAt, int64_t refLength, int64_t readAt, int64_t readLength,
                      bool keepMatches) {
    if (piece.size() != 2 || Cigar::op(piece[0]) != kCigarMatch || !isIndelOp(Cigar::op(piece[1]))) return false;
    const int64_t span = int64_t(Cigar::length(piece[0])) + Cigar::length(piece[1]);
    auto inside = [](int64_t at, int64_t n, int64_t length) { return at >= 0 && at + n <= length; };
    // Sliding a deletion compares reference bases with each other, so the read range does not
    // matter; an insertion compares read bases and needs the reference only under keepMatches.
    if (Cigar::op(piece[1]) == kCigarDel) return inside(refAt, span, refLength);
    if (!inside(readAt, span, readLength)) return false;
    return !keepMatches || inside(refAt, Cigar::length(piece[0]), refLength);
}

}  // namespace

void trimCigar(Cigar& cigar, int32_t first, int32_t last) {
    Cigar out;
    int64_t c = 0;  // query position where the element starts
    for (uint32_t e : cigar) {
        const uint32_t op = Cigar::op(e);
        const int64_t len = Cigar::length(e);
        // A deletion does not advance c, so one directly behind the window is still reached; the
        // first other element past `last` ends the walk.
        if (c > last && op != kCigarDel) break;
        switch (op) {
            case kCigarMatch:
            case kCigarEqual:
            case kCigarDiff:
            case kCigarIns:
            case kCigarSoftClip: {
                // With the window [3, 12] over 10M5I, the M gives min(12, 9) - max(3, 0) + 1 = 7
                // and the I, starting at 10, gives 12 - 10 + 1 = 3: 7M3I.
                const int64_t overlap = std::min<int64_t>(last, c + len - 1) - std::max<int64_t>(first, c) + 1;
                if (overlap > 0) appendCigarElement(out, uint32_t(overlap), op);
                c += len;
                break;
            }
            case kCigarDel:
                if (c >= first && len > 0) appendCigarElement(out, uint32_t(len), op);
                break;
            default:
                throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
    }
    cigar.swap(out);
}

// Each pass of the main loop uses up an element of one cigar or the common length of both.
// Haplotype 10M2I10M with read 6M at offset 8 starts with hRem = 2 and gives 2M on the match, 2I
// on the insertion and 2M after it, with start 8.
int32_t projectReadCigarToRef(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int32_t offset) {
    int64_t start = 0;
    // A deletion cannot open the projected cigar: it moves the start instead.
    auto append = [&](int64_t length, uint32_t op) {
        if (length <= 0) return;
        if (op == kCigarDel && out.empty())
            start += length;
        else
            appendCigarElement(out, uint32_t(length), op);
    };

    // The haplotype element holding query offset `offset`, and what of it
    // lies at or after the offset.
    size_t hi = 0;
    int64_t hRem = 0;
    int64_t refLen = 0, hapLen = 0;
    for (; hi < hapCigar.size(); ++hi) {
        const uint32_t op = Cigar::op(hapCigar[hi]);
        const int64_t len = Cigar::length(hapCigar[hi]);
        // The strict test sends an offset on a boundary to the next query-consuming element: in
        // 10M2D10M, offset 10 falls in the second M and the start is 12, behind the deletion.
        if (cigarConsumesQuery(op) && hapLen + len > offset) {
            // A read starting inside an insertion maps to the insertion point.
            start = refLen + (cigarConsumesReference(op) ? offset - hapLen : 0);
            hRem = len - (offset - hapLen);
            break;
        }
        if (cigarConsumesReference(op)) refLen += len;
        if (cigarConsumesQuery(op)) hapLen += len;
    }
    if (hi == hapCigar.size()) {
        out.assign(readCigar.begin(), readCigar.end());
        return int32_t(refLen + (offset - hapLen));
    }

    size_t ri = 0;
    int64_t rRem = readCigar.empty() ? 0 : Cigar::length(readCigar[0]);
    auto nextRead = [&] {
        ++ri;
        rRem = ri < readCigar.size() ? Cigar::length(readCigar[ri]) : 0;
    };
    auto nextHap = [&] {
        ++hi;
        hRem = hi < hapCigar.size() ? Cigar::length(hapCigar[hi]) : 0;
    };
    while (ri < readCigar.size()) {
        const uint32_t rop = Cigar::op(readCigar[ri]);
        if (hi == hapCigar.size()) {
            // Past the haplotype: the rest of the read as it is.
            append(rRem, rop);
            for (++ri; ri < readCigar.size(); ++ri) append(Cigar::length(readCigar[ri]), Cigar::op(readCigar[ri]));
            break;
        }
        const uint32_t hop = Cigar::op(hapCigar[hi]);
        // Read insertions and clips use no haplotype bases, so the haplotype cursor stays. They
        // are tested before the haplotype deletion and so come out ahead of one at the same place.
        if (rop == kCigarIns || rop == kCigarSoftClip) {
            append(rRem, rop);
            nextRead();
            continue;
        }
        if (!isMatchOp(rop) && rop != kCigarDel) {  // N, H, P, B
            nextRead();
            continue;
        }
        // The read cursor stays here, so a read deletion that follows merges with this one: read
        // 3M2D3M over haplotype 3M1D5M gives 3M3D3M.
        if (hop == kCigarDel) {
            append(hRem, kCigarDel);
            nextHap();
            continue;
        }
        const bool hapMatch = isMatchOp(hop);
        if (!hapMatch && hop != kCigarIns && hop != kCigarSoftClip) {  // N, H, P, B
            nextHap();
            continue;
        }
        const int64_t n = std::min(rRem, hRem);
        // A read deletion over inserted haplotype bases appends nothing, as the reference has no
        // such bases, yet both cursors must still move past them.
        if (rop != kCigarDel)
            append(n, hapMatch ? kCigarMatch : kCigarIns);
        else if (hapMatch)
            append(n, kCigarDel);
        rRem -= n;
        hRem -= n;
        // Since n is the smaller remainder, at least one cursor moves on in each pass, even for an
        // element of length 0.
        if (rRem == 0) nextRead();
        if (hRem == 0) nextHap();
    }
    return int32_t(start);
}

void shiftIndelLeft(Cigar& piece, const char* ref, const char* read, bool keepMatches) {
    if (piece.size() != 2 || Cigar::op(piece[0]) != kCigarMatch) return;
    const uint32_t indel = Cigar::op(piece[1]);
    if (!isIndelOp(indel)) return;
    const int64_t m = Cigar::length(piece[0]);
    const int64_t len = Cigar::length(piece[1]);
    int64_t k = 0;
    if (indel == kCigarDel) {
        // The base before the deletion equals its last deleted base.
        while (k < m && ref[m - 1 - k] == ref[m + len - 1 - k]) ++k;
    } else {
        // For read CAAA and 3M1I, the bases at 2 and 3 agree, then those at 1 and 2, but not those
        // at 0 and 1; k = 2 and the piece becomes 1M1I2M.
        while (k < m && read[m - 1 - k] == read[m + len - 1 - k] && (!keepMatches || read[m - 1 - k] == ref[m - 1 - k]))
            ++k;
    }
    if (k == 0) return;
    Cigar shifted;
    if (m > k) shifted.push_back(uint32_t(m - k) << 4 | kCigarMatch);
    shifted.push_back(piece[1]);
    shifted.push_back(uint32_t(k) << 4 | kCigarMatch);
    piece.swap(shifted);
}

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int32_t refLength, const char* read,
                                int32_t readLength, int32_t refIndex, int32_t readIndex, Cigar& out, bool keepMatches) {
    if (cigar.empty()) {
        out.clear();
        return;
    }
    // `cigar` may be `out`: it is read whole before `out` changes.
    Cigar piece, result;
    int64_t refAt = refIndex, readAt = readIndex;
    auto flushPiece = [&] {
        for (uint32_t e : piece) appendCigarElement(result, Cigar::length(e), Cigar::op(e));
    };
    for (uint32_t e : cigar) {
        appendCigarElement(piece, Cigar::length(e), Cigar::op(e));
        if (!isIndelOp(Cigar::op(e))) continue;
        if (shiftStaysInside(piece, refAt, refLength, readAt, readLength, keepMatches))
            shiftIndelLeft(piece, ref + refAt, read + readAt, keepMatches);
        flushPiece();
        // A shift keeps both lengths of the piece, so they still lead to the next piece's start.
        // The matches moved behind the indel are already flushed, which limits the next indel to
        // its own M.
        refAt += piece.getReferenceLength();
        readAt += piece.getReadLength();
        piece.clear();
    }
    flushPiece();
    out.swap(result);
    if (cigar.getReferenceLength() != out.getReferenceLength())
        throw std::string("leftAlignCigarSequentially failed for ") + cigar.toString() + " " + out.toString();
}

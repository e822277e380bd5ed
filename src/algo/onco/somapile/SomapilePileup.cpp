/*
 * Judges single reads and resolves overlapping mates for the tumor/normal pileup. The read
 * functions walk the cigar, moving a read offset and, where the reference matters, a reference
 * position as each operation requires. The overlap rule exists in two forms that must agree:
 * pickMateBase decides for two bases, filterMateOverlaps for a whole pileup. The filter removes no
 * element and only changes PILEUP_KEPT, so it has to run before a mask containing that bit is
 * tested with inPileup. Working buffers belong to the caller and are reset on entry.
 */
#include "algo/onco/somapile/SomapilePileup.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "algo/onco/pair/SomaticTables.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

constexpr int kIndelReach = 5;  // read bases on each side of an indel that count as near it

}  // namespace

bool hasIndel(const Read& read) {
    for (int i = 0; i < read.nCigar; ++i) {
        // The low four bits of a cigar element are the operation, 1 an insertion and 2 a deletion;
        // the length sits above them. A reference skip (3) does not count as an indel.
        const uint32_t op = read.cigarAt(i) & 0xf;
        if (op == 1 || op == 2) return true;
    }
    return false;
}

bool isUnusableRead(const Read& read, const ReadTest& test) {
    // The XT tag is looked up in the BAM record, so reads of another class go straight to the
    // remaining tests.
    if (const auto* bam = dynamic_cast<const BAMRead*>(&read)) {
        const uint8_t* xt = bam_aux_find(&bam->record, "XT");
        if (xt && bam_aux_char(xt) == 'M') return true;
    }
    if (read.len <= 0) return true;
    uint64_t clipped = 0, total = 0;
    for (int i = 0; i < read.nCigar; ++i) {
        const uint32_t c = read.cigarAt(i);
        total += c >> 4;
        if ((c & 0xf) == 4) clipped += c >> 4;
    }
    // The share is taken of all cigar lengths, deletions included. At the default limit 30S70M is
    // unusable, since 0.3 reaches it, while 29S71M passes. A read without a cigar skips the
    // division by zero.
    if (total != 0 && float(clipped) / float(total) >= test.maxClipFraction) return true;

    const char* seq = read.getSeq();
    int64_t sum = 0;
    int32_t off = 0;
    int64_t pos = read.pos;
    for (int i = 0; i < read.nCigar; ++i) {
        const uint32_t c = read.cigarAt(i), op = c & 0xf, n = c >> 4;
        const uint32_t kind = cigarKind(op);
        if (kind == CIGAR_KIND_MATCH) {
            // A segment starting before the buffer would index `ref` below its first byte. It is
            // not compared, but the position and offset still advance past it.
            if (pos >= int64_t(test.refStart)) {
                const int64_t stop = std::min<int64_t>(pos + n, test.refEnd);
                // The second condition stops at the last read base if the cigar claims more bases
                // than the read has.
                for (int64_t p = pos; p < stop && off + (p - pos) < read.len; ++p)
                    if (seq[off + (p - pos)] != test.ref[p - test.refStart]) sum += read.qual[off + (p - pos)];
            }
            pos += n;
            off += int32_t(n);
        } else if (kind == CIGAR_KIND_INS || kind == CIGAR_KIND_SOFT_CLIP) {
            off += int32_t(n);
        } else if (kind == CIGAR_KIND_DEL || op == 3) {
            // Deletions and reference skips (3) use up reference only; hard clips and padding move
            // neither counter.
            pos += n;
        }
    }
    // The limit itself is still allowed: with the default, a sum of 100 passes and 101 does not.
    return sum > test.maxMismatchQualSum;
}

int pickMateBase(uint8_t first, uint8_t firstQual, uint8_t second, uint8_t secondQual, uint8_t ref, bool retain) {
    const bool firstBase = first < 4, secondBase = second < 4;
    if (firstBase && secondBase) {
        if (first == second) return secondQual > firstQual ? 2 : 1;
        if (!retain) return 0;
        // Qualities play no part once the bases differ: with reference A, a first mate A and a
        // second mate G, the G is taken even at lower quality.
        return second == ref ? 1 : 2;
    }
    if (secondBase) {
        // Same outcome as filterMateOverlaps: a later base replaces an earlier deletion only if
        // retained and not the reference base.
        if (first == MATE_DELETION) return retain && second != ref ? 2 : 0;
        return 2;
    }
    // When the later mate has the deletion, the filter keeps the deletion or neither, so no base
    // is counted whatever `retain` says.
    if (firstBase) return second == MATE_DELETION ? 0 : 1;
    return 0;
}

void markNearIndels(const Read& read, std::vector<uint8_t>& marks) {
    marks.assign(size_t(std::max(read.len, 0)), 0);
    int32_t off = 0;
    for (int i = 0; i < read.nCigar; ++i) {
        const uint32_t c = read.cigarAt(i), op = c & 0xf;
        const uint32_t kind = cigarKind(op);
        if (kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL) {
            const uint8_t mark = kind == CIGAR_KIND_INS ? 1 : 2;
            // The reach is measured from the read offset where the indel starts. For 10M2D10M that
            // offset is 10, so offsets 5 to 15 are marked 2. For an empty read `hi` is -1 and
            // nothing is written.
            const int32_t lo = std::max(0, off - kIndelReach), hi = std::min(read.len - 1, off + kIndelReach);
            for (int32_t o = lo; o <= hi; ++o)
                if (!marks[size_t(o)]) marks[size_t(o)] = mark;
        }
        // Advancing after the marking keeps `off` at the indel's start; a deletion uses no read
        // bases and leaves it alone.
        if (kind == CIGAR_KIND_MATCH || kind == CIGAR_KIND_INS || kind == CIGAR_KIND_SOFT_CLIP) off += int32_t(c >> 4);
    }
}

void filterMateOverlaps(Pileup& pileup, uint8_t ref, bool retain,
                        std::vector<std::pair<std::string_view, int>>& order) {
    order.clear();
    for (size_t i = 0; i < pileup.size(); ++i) {
        pileup[i].flags |= PILEUP_KEPT;
        // The views point into the reads' own names, so `order` is meaningful only while those
        // reads live.
        order.emplace_back(pileup[i].read->name, int(i));
    }
    // Only elements of one name meet, in pileup order: grouping the names
    // keeps that order within each group.
    std::sort(order.begin(), order.end());
    // A deletion carries base 0, the same as A, so the PILEUP_BASE flags are compared first. Two
    // deletions count as equal.
    auto sameBase = [](const PileupElement& a, const PileupElement& b) {
        const bool baseA = a.flags & PILEUP_BASE, baseB = b.flags & PILEUP_BASE;
        return baseA == baseB && (!baseA || a.base == b.base);
    };
    for (size_t g = 0; g < order.size();) {
        size_t end = g + 1;
        while (end < order.size() && order[end].first == order[g].first) ++end;
        // Index of the element of this name that is kept so far, or -1 after a differing pair has
        // been dropped; the next element of the name then starts afresh.
        int mapped = order[g].second;
        for (size_t k = g + 1; k < end; ++k) {
            PileupElement& later = pileup[size_t(order[k].second)];
            if (mapped < 0) {
                mapped = order[k].second;
                continue;
            }
            PileupElement& earlier = pileup[size_t(mapped)];
            if (sameBase(earlier, later)) {
                // Strictly greater, so on equal quality the earlier element stays, as in
                // pickMateBase.
                if (later.qual > earlier.qual) {
                    earlier.flags &= ~uint32_t(PILEUP_KEPT);
                    mapped = order[k].second;
                } else {
                    later.flags &= ~uint32_t(PILEUP_KEPT);
                }
            } else if (!retain) {
                earlier.flags &= ~uint32_t(PILEUP_KEPT);
                later.flags &= ~uint32_t(PILEUP_KEPT);
                mapped = -1;
            } else if ((later.flags & PILEUP_BASE) && later.base == ref) {
                later.flags &= ~uint32_t(PILEUP_KEPT);
            } else {
                earlier.flags &= ~uint32_t(PILEUP_KEPT);
                mapped = order[k].second;
            }
        }
        g = end;
    }
}

void printPileup(FILE* out, const Pileup& pileup, uint32_t mask) {
    static const char kLetters[] = "ACGTN";
    std::vector<std::string> lines;
    char buf[64];
    for (const PileupElement& e : pileup) {
        if (!inPileup(e, mask)) continue;
        // Only the short tail passes through the fixed buffer; the name is added as a string, so a
        // long one is not cut. Flag bit 0x10 marks a reverse-strand read, printed as 'N'.
        snprintf(buf, sizeof buf, " %c %d %c\n", kLetters[std::min<int>(e.base, 4)], e.qual,
                 (e.read->flag & 0x10) ? 'N' : 'P');
        lines.push_back(std::string(e.read->name) + buf);
    }
    // Sorting makes the output independent of the order of the elements in the pileup.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) fputs(l.c_str(), out);
    fprintf(out, "Total cnt = %lu\n", (unsigned long)lines.size());
}

void printReadLine(FILE* out, const Read& read, const char* contig) {
    fprintf(out, "%s\t%d\t%s\t%d\t", read.name, read.flag & 0xff, contig, read.pos + 1);
    fprintf(out, "%d\t%s\t", read.mapq, read.cigarString().c_str());
    fprintf(out, "%s\t%d\t%d\t", contig, read.mpos + 1, read.isize);
    fwrite(read.getSeq(), 1, size_t(std::max(read.len, 0)), out);
    fputc('\t', out);
    // Qualities are stored as plain numbers; adding 33 makes them printable, so 30 appears as '?'.
    for (int32_t i = 0; i < read.len; ++i) fputc(read.qual[i] + 33, out);
    fputc('\n', out);
}

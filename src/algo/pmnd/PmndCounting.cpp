// Counting reads into the calibration tables: the counted window and op list
// of a read, its known-site mask, its event marks and the cells it adds to.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/pmnd/AlignQualBase.h"
#include "algo/pmnd/PmndCovariates.h"
#include "base/Printer.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// Half the band width of the alignment model: the window around a read's
// alignment that the model may move bases into.
constexpr int kBaqWindowPad = 3;

// Highest quality with detailed cells: bases above it reach the read-group
// cell only.
constexpr int kDetailedQualLimit = 93;

// The default branch stands for deletions because collectReadEvents asks the cursor for matches,
// insertions and deletions and nothing else. Widening that request without a new case here would
// turn the added kind into a deletion.
int32_t codeOfKind(uint32_t kind) {
    switch (kind) {
        case CIGAR_KIND_MATCH:
            return kPmndOpAligned;
        case CIGAR_KIND_INS:
            return kPmndOpInsertion;
        default:
            return kPmndOpDeletion;
    }
}

}  // namespace

// The per-base arrays grow together and do not shrink, so the size of skip_ stands for the others;
// a new per-base array must be resized here too. Entries already there keep the values of earlier
// reads, so each user clears or overwrites the range it needs.
void AlignQualBase::growReadScratch(int length) {
    const size_t n = static_cast<size_t>(std::max(length, 1));
    if (skip_.size() >= n) return;
    for (auto& m : marks_) m.resize(n);
    skip_.resize(n);
    knownMask_.resize(n);
    mismatchCycleScratch_.resize(n);
    indelCycleScratch_.resize(n);
    contextScratch_.resize(n);
}

// Walks the read's alignment inside the counted window and leaves the result in two places: the op
// list in opCodes_ and opLengths_, and the positions and flags in ev. Both describe one read and
// are replaced by the next call, so maskKnownSites and the trimming in countRead must run before
// that.
void AlignQualBase::collectReadEvents(const Read& read, uint32_t contigLength, PmndReadEvents& ev) {
    ev = PmndReadEvents();
    opCodes_.clear();
    opLengths_.clear();
    const auto put = [this](int32_t code, int32_t length) {
        opCodes_.push_back(code);
        opLengths_.push_back(length);
    };

    // The counted window: the read, cut to the fragment of a pair on
    // opposite strands, so that bases read through into the adapter are not
    // counted.
    int64_t winStart = read.pos, winEnd = read.end;
    const bool reverse = read.flag & BAM_FREVERSE;
    const bool mateReverse = read.flag & BAM_FMREVERSE;
    // The mask 0xd covers paired (0x1), unmapped (0x4) and mate unmapped (0x8), so the test holds
    // for a paired read with both ends mapped. Without a mate position or a fragment length there
    // is nothing to cut by.
    if (read.isize != 0 && (read.flag & 0xd) == 0x1 && reverse != mateReverse) {
        if (reverse) {
            // A reverse read runs towards lower positions, so its fragment ends at the mate's
            // start. With the read on [100, 200) and the mate at 120, counting starts at 120.
            if (int64_t(read.end) > int64_t(read.mpos) + 1) winStart = std::max<int64_t>(winStart, read.mpos);
        } else if (int64_t(read.pos) <= int64_t(read.mpos) + read.isize) {
            // A forward read's fragment ends isize positions after its start: pos 100, end 200 and
            // isize 80 give a window end of 180.
            winEnd = std::min<int64_t>(winEnd, int64_t(read.pos) + std::abs(int64_t(read.isize)));
        }
    }

    ev.effectiveLength = read.len;
    int32_t count = 0;
    bool any = false;
    uint32_t prevEnd = 0;
    CigarCursor c;
    if (winStart < winEnd) {
        CigarCursor::init(read, c, Locus(winStart), Locus(winEnd), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (CigarCursor::next(read, c)) {
            const int32_t code = codeOfKind(c.kind);
            // An insertion covers no reference, so its length comes from the read offsets; for
            // matches and deletions it is the reference span.
            const int32_t length = code == kPmndOpInsertion ? c.eoff - c.soff : static_cast<int32_t>(c.eloc - c.sloc);
            if (!any) {
                any = true;
                ev.alignStart = static_cast<int32_t>(c.sloc);
                const int32_t r0 = c.soff;
                // Read bases before the first op were either cut off by the window or soft clipped
                // in the alignment. Cut bases leave the effective length and are remembered in
                // clippedLeading, while a soft clip stays in the op list until countRead trims it.
                if (r0 > 0) {
                    if (read.pos < ev.alignStart) {
                        ev.clippedLeading = r0;
                        ev.effectiveLength -= r0;
                    } else {
                        put(kPmndOpSoftClip, r0);
                    }
                    ev.leadingClip = true;
                }
                // From here on count is the number of read bases accounted for, leading ones
                // included, so that the comparison with read.len below reveals trailing bases.
                count = r0;
            } else if (c.sloc > prevEnd) {
                // A jump in reference position between two ops is a stretch the cursor was not
                // asked to report. It is recorded so that the op lengths still add up to the
                // reference span.
                put(kPmndOpGap, static_cast<int32_t>(c.sloc - prevEnd));
                ev.referenceGap = true;
            }
            put(code, length);
            if (code != kPmndOpDeletion) count += length;
            prevEnd = c.eloc;
            ev.alignEnd = static_cast<int32_t>(c.eloc);
        }
    }
    // With no op the alignment is empty and sits at read.pos. The step below then either subtracts
    // the whole read from the effective length or records it as one soft clip, and countRead
    // arrives at zero counted bases both ways.
    if (!any) ev.alignStart = ev.alignEnd = read.pos;

    if (count != read.len) {
        // An alignment end short of read.end means the window cut the tail. With 100 bases of
        // which 80 are accounted for, the effective length drops by 20. A deletion or gap left at
        // the end has no counted base after it, so it goes as well and alignEnd moves back by its
        // length.
        if (ev.alignEnd < read.end) {
            ev.effectiveLength -= read.len - count;
            if (!opCodes_.empty() && (opCodes_.back() == kPmndOpDeletion || opCodes_.back() == kPmndOpGap)) {
                ev.alignEnd -= opLengths_.back();
                opCodes_.pop_back();
                opLengths_.pop_back();
            }
        } else {
            put(kPmndOpSoftClip, read.len - count);
        }
        ev.trailingClip = true;
    }
    // This happens when the window starts inside a deletion or gap. The op stays in the list and
    // is passed over through leadingGapSkipped, so index 0 of the list is not the first counted op
    // in that case.
    if (!opCodes_.empty() && (opCodes_.front() == kPmndOpDeletion || opCodes_.front() == kPmndOpGap)) {
        ev.leadingGapSkipped = 1;
        ev.alignStart += opLengths_.front();
    }
    ev.opCount = static_cast<int>(opCodes_.size());
    ev.leadingSoftClipOp = ev.opCount > 0 && opCodes_.front() == kPmndOpSoftClip;
    ev.alignedOpCount = ev.opCount > 1 && opCodes_.back() == kPmndOpSoftClip ? ev.opCount - 1 : ev.opCount;

    // The model may move bases a few positions, and an unclipped insertion
    // at either end as far as its length.
    if (!any) {
        ev.windowStart = std::max(0, read.pos - kBaqWindowPad);
        ev.windowEnd = static_cast<int32_t>(std::min<int64_t>(contigLength, int64_t(read.end) + kBaqWindowPad));
        return;
    }
    // For example, an alignment start of 1000 with an unclipped 5-base insertion in front gives a
    // window start of 1000 - 3 - 5 = 992. The window is held within 0 and contigLength.
    const int32_t lead =
        ev.opCount > 0 && opCodes_.front() == kPmndOpInsertion && !ev.leadingClip ? opLengths_.front() : 0;
    const int32_t trail =
        ev.opCount > 0 && opCodes_.back() == kPmndOpInsertion && !ev.trailingClip ? opLengths_.back() : 0;
    ev.windowStart = std::max<int32_t>(0, ev.alignStart - kBaqWindowPad - lead);
    ev.windowEnd = static_cast<int32_t>(std::min<int64_t>(contigLength, int64_t(ev.alignEnd) + kBaqWindowPad + trail));
}

// Marks the read bases covered by known sites, which are half-open intervals relative to
// readsStart. Index 0 of the mask is the first base after the leading clip, the same base at which
// countRead points the sequence and qualities; the two must stay in step.
void AlignQualBase::maskKnownSites(const Read& read, const PmndReadEvents& ev, int readsStart,
                                   const std::pair<int32_t, int32_t>* knownSites, int knownSiteCount) {
    const int n = std::max(ev.effectiveLength, 0);
    growReadScratch(std::max(n, read.len));
    // The clearing comes before the early return because countAlignedRead reads the mask even when
    // there are no known sites.
    std::fill(knownMask_.begin(), knownMask_.begin() + n, uint8_t(0));
    if (knownSiteCount <= 0 || n == 0) return;

    // The op list after the leading soft clip and the folded leading gap.
    const int first = ev.leadingSoftClipOp || ev.leadingGapSkipped ? 1 : 0;
    // Read index of reference offset x from the alignment start.
    const auto readIndex = [&](int64_t x) -> int64_t {
        int64_t refAt = 0, readAt = 0;
        for (int p = first; p < ev.opCount; ++p) {
            const int32_t code = opCodes_[p], len = opLengths_[p];
            switch (code) {
                case kPmndOpAligned:
                case kPmndOpSoftClip:
                    // With ops of 10 aligned, 2 inserted and 10 aligned, offset 12 falls in the
                    // last op, where refAt is 10 and readAt is 12, giving read index 14.
                    if (x < refAt + len) return x - refAt + readAt;
                    refAt += len;
                    readAt += len;
                    break;
                case kPmndOpInsertion:
                    readAt += len;
                    break;
                case kPmndOpDeletion:
                    // A deleted position has no read base, so it maps to the base before the
                    // deletion: with 10 aligned and then 3 deleted, offset 11 gives index 9.
                    if (x < refAt + len) return readAt - 1;
                    refAt += len;
                    break;
                default:
                    printMessage("Error: unrecognized CIGAR operator3 %d\n", code);
                    break;
            }
        }
        return 0;
    };

    // A and S are the start and span of the counted alignment, P and D those of the whole read,
    // with both starts relative to readsStart like the sites. A site must overlap both ranges to
    // mark anything.
    const int64_t A = int64_t(ev.alignStart) - readsStart, S = int64_t(ev.alignEnd) - ev.alignStart;
    const int64_t P = int64_t(read.pos) - readsStart, D = int64_t(read.end) - read.pos;
    for (int k = 0; k < knownSiteCount; ++k) {
        const int64_t s = knownSites[k].first, e = knownSites[k].second;
        if (s - P >= D || e - P <= 0 || e - A <= 0 || s - A >= S) continue;
        const int64_t g = s >= A ? readIndex(s - A) : 0;
        // The last covered position is mapped and then one is added, so inserted bases inside a
        // site are marked too. With 10 aligned, 2 inserted and 10 aligned, the site [9, 11) marks
        // indexes 9 to 12. A site reaching past the alignment end marks everything up to n.
        const int64_t stop = e - A <= S ? readIndex(e - A - 1) + 1 : n;
        for (int64_t i = std::max<int64_t>(g, 0); i < std::min<int64_t>(stop, n); ++i) knownMask_[size_t(i)] = 1;
    }
}

int AlignQualBase::countRead(int readsStart, uint32_t, int refOffset, const char* ref,
                             const std::pair<int32_t, int32_t>* knownSites, int knownSiteCount, const ReadList& reads,
                             int opCapacity, uint32_t contigLength, const std::vector<int>& rgSlots) {
    if (opCapacity > 0 && opCodes_.capacity() < size_t(opCapacity)) {
        opCodes_.reserve(size_t(opCapacity));
        opLengths_.reserve(size_t(opCapacity));
    }
    PmndReadEvents ev;
    for (const Read* read : reads) {
        if (!read->readGroup) continue;
        const int group = read->readGroup->index;
        // rgSlots translates a read group index into a table slot. Groups without a slot, and
        // slots whose platform is -1, are left out of the counting.
        const int slot = group >= 0 && size_t(group) < rgSlots.size() ? rgSlots[size_t(group)] : -1;
        if (slot < 0 || size_t(slot) >= slots.size() || slots[size_t(slot)].first == -1) continue;

        collectReadEvents(*read, contigLength, ev);
        maskKnownSites(*read, ev, readsStart, knownSites, knownSiteCount);

        // Trim the op list to the counted bases: the folded leading gap and
        // the soft clips at either end go.
        int begin = ev.leadingGapSkipped, end = ev.opCount;
        int effective = ev.effectiveLength;
        bool leadingClip = ev.leadingClip, trailingClip = ev.trailingClip;
        int leadIndex = -1, trailIndex = -1;
        int32_t leadLength = 0, countBeforeTrail = 0, count = 0;
        bool aligned = false, known = true;
        for (int p = begin; p < ev.opCount; ++p) {
            const int32_t code = opCodes_[size_t(p)], len = opLengths_[size_t(p)];
            if (code == kPmndOpAligned || code == kPmndOpInsertion) {
                aligned = true;
                count += len;
            } else if (code == kPmndOpDeletion) {
                aligned = true;
            } else if (code == kPmndOpSoftClip) {
                if (!aligned) {
                    leadIndex = p;
                    count += len;
                    leadLength = len;
                } else {
                    trailIndex = p;
                    countBeforeTrail = count;
                }
            } else {
                printMessage("Error: unrecognized CIGAR operator0 %d\n", code);
                known = false;
                break;
            }
        }
        int offset = ev.clippedLeading;
        if (known) {
            // The trailing clip must be handled first, because it sets the effective length
            // outright while the leading clip subtracts from it. For 5 clipped, 90 aligned and 5
            // clipped bases, effective becomes 95 and then 90, with begin 1, end 2 and offset 5.
            if (trailIndex >= 0) {
                effective = countBeforeTrail;
                end = trailIndex;
                trailingClip = true;
            }
            if (leadIndex >= 0) {
                effective -= leadLength;
                begin = leadIndex + 1;
                leadingClip = true;
                offset += leadLength;
            }
        } else {
            begin = 0;
        }
        if (effective <= 0) continue;

        // refOffset is the index of readsStart within ref, so window[0] is the reference base at
        // windowStart. With refOffset 10, readsStart 1000 and windowStart 995 it points at ref +
        // 5, and ref must hold the bases up to windowEnd.
        const char* window = ref + refOffset + (int64_t(ev.windowStart) - readsStart);
        // Bases and all three quality arrays advance by the same offset, which keeps index b the
        // same base in each of them and in knownMask_.
        countAlignedRead(window, ev.windowEnd - ev.windowStart, opCodes_.data() + begin, opLengths_.data() + begin,
                         end - begin, leadingClip, trailingClip, ev.alignStart, ev.alignEnd, ev.windowStart,
                         contigLength, read->flag & BAM_FREVERSE, read->flag & BAM_FPAIRED, read->flag & BAM_FREAD2,
                         effective, read->getSeq() + offset, read->getQual() + offset, read->getInsQual() + offset,
                         read->getDelQual() + offset, slot, slots[size_t(slot)].first);
    }
    return 1;
}

// Adds one trimmed read to the table of its slot: marks the events, weighs them through computeBaq
// if there are any, builds the covariate keys and fills the cells of each event kind. It relies on
// knownMask_ having been filled for this same read, and returns false if nothing was counted.
bool AlignQualBase::countAlignedRead(const char* ref, int refLength, const int32_t* codes, const int32_t* lengths,
                                     int n, bool, bool trailingClip, int32_t alignStart, int32_t alignEnd,
                                     int32_t windowStart, uint32_t contigLength, bool reverse, bool paired, bool second,
                                     int length, const char* bases, const uint8_t* quals, const char* insQuals,
                                     const char* delQuals, int slot, int platform) {
    if (platform < 0 || length <= 0) return false;
    growReadScratch(length);
    const int l = alignStart - windowStart;

    // Event marks: a mismatch on its base; an insertion or deletion on the
    // base before it in sequencing order (forward: left, reverse: right).
    for (auto& m : marks_) std::fill(m.begin(), m.begin() + length, 0);
    int32_t* mismatch = marks_[0].data();
    int32_t* insertion = marks_[1].data();
    int32_t* deletion = marks_[2].data();
    int64_t i = 0, j = l;
    for (int p = 0; p < n; ++p) {
        const int32_t len = lengths[p];
        switch (codes[p]) {
            case kPmndOpAligned:
                for (int32_t b = 0; b < len; ++b, ++i, ++j) {
                    if (i >= length) continue;
                    // A position outside the window gets code 4, so a base with a code from 0 to 3
                    // counts as a mismatch there.
                    const uint32_t refCode = j >= 0 && j < refLength ? pmndBaseCode[uint8_t(ref[j])] : 4;
                    mismatch[i] = pmndBaseCode[uint8_t(bases[i])] != refCode;
                }
                break;
            case kPmndOpInsertion:
                // With 10 aligned, 2 inserted and 10 aligned bases, a forward read is marked at
                // index 9 and a reverse read at index 12. An insertion with no base before it in
                // sequencing order leaves no mark.
                if (!reverse && i > 0 && i - 1 < length) insertion[i - 1] = 1;
                i += len;
                if (reverse && i < length) insertion[i] = 1;
                break;
            case kPmndOpDeletion:
                if (p > 0) {
                    const int64_t k = reverse ? i : i - 1;
                    if (k >= 0 && k < length) deletion[k] = 1;
                }
                j += len;
                break;
            case kPmndOpSoftClip:
                i += len;
                break;
            default:
                printMessage("Error: unrecognized CIGAR operator1 %d\n", codes[p]);
                break;
        }
    }
    bool kinds[3] = {false, false, false};
    for (int e = 0; e < 3; ++e)
        kinds[e] = std::any_of(marks_[e].begin(), marks_[e].begin() + length, [](int32_t v) { return v != 0; });

    // A read without events has no errors to spread, so the model run is skipped and the read adds
    // observations alone.
    if (kinds[0] || kinds[1] || kinds[2]) {
        // Must match the trailing extension in collectReadEvents, so that pastContig tells whether
        // windowEnd was cut at the contig's end.
        const int32_t trail = n > 0 && codes[n - 1] == kPmndOpInsertion && !trailingClip ? lengths[n - 1] : 0;
        const bool pastContig = int64_t(alignEnd) + kBaqWindowPad + trail > int64_t(contigLength);
        int queryStart = -1, queryEnd = 0, at = 0;
        for (int p = 0; p < n; ++p) {
            if (codes[p] == kPmndOpAligned || codes[p] == kPmndOpInsertion) {
                if (queryStart < 0) queryStart = at;
                at += lengths[p];
                queryEnd = at;
            } else if (codes[p] == kPmndOpSoftClip) {
                at += lengths[p];
            }
        }
        if (queryStart < 0) queryStart = 0;
        queryEnd = std::min(queryEnd, length);
        // A true result drops the whole read, observations included. This comes before the table
        // is created, so a slot whose reads all end here gets no table from them.
        if (computeBaq(length, quals, bases, ref, refLength, codes, lengths, n, l, queryStart, queryEnd, pastContig))
            return false;
    }

    if (!tables[size_t(slot)]) tables[size_t(slot)] = newTable();
    PmndDataUnit* table = tables[size_t(slot)].get();

    const int M = args.maximum_cycle_value;
    PmndCycleKeys keys;
    // A base without a usable cycle still gets a key, 2 * M + 1 (1001 for M = 500), and is counted
    // under it, so each row of cycle cells needs room for that index.
    cycleKeys(bases, length, platform, paired && second, reverse, minCycle, maxCycle, 2 * M + 1, M, cycleLookup.get(),
              mismatchCycleScratch_.data(), indelCycleScratch_.data(), keys);

    uint8_t* skip = skip_.data();
    // The base quality decides for all three event kinds, so insertion and deletion qualities do
    // not affect which bases are skipped.
    for (int b = 0; b < length; ++b)
        skip[b] = knownMask_[size_t(b)] || quals[b] < minInterestingQual || pmndBaseCode[uint8_t(bases[b])] == 4;

    const uint8_t* eventQuals[3] = {quals, reinterpret_cast<const uint8_t*>(insQuals),
                                    reinterpret_cast<const uint8_t*>(delQuals)};
    // The index e means mismatch, insertion, deletion in eventQuals, kinds, marks_ and the block
    // offsets alike. The context keys are rebuilt for each kind because the context size depends
    // on it, and each pass overwrites the scratch array. Weights are passed for a kind that has a
    // mark, which implies that computeBaq ran for this read.
    for (int e = 0; e < 3; ++e) {
        contextKeys(bases, length, quals, contextSize(e), reverse, args.context_tail_quality, contextScratch_.data());
        PmndDataUnit* block = table + blockOffset(e);
        addEventToCells(eventQuals[e], length, skip, block, block + 1, block + contextCellsOffset(),
                        block + cycleCellsOffset(e), cycleWidth(), contextWidth(e), e == 0 ? keys.mismatch : keys.indel,
                        contextScratch_.data(), kinds[e] ? weights(e) : nullptr, kDetailedQualLimit);
    }
    return true;
}

// Adds one event kind of a read to four levels of cells: read group, quality, quality with
// context, and quality with cycle. Null weights mean that the read has no such event, and errors
// are then left untouched.
void AlignQualBase::addEventToCells(const uint8_t* quals, int length, const uint8_t* skip, PmndDataUnit* rgCell,
                                    PmndDataUnit* qualCells, PmndDataUnit* contextCells, PmndDataUnit* cycleCells,
                                    int cycleWidth, int contextWidth, const int32_t* cycleKeys,
                                    const int32_t* contextKeys, const double* weights, int limit) {
    uint64_t counted = 0;
    double sum = 0.0;
    for (int i = 0; i < length; ++i) {
        if (skip[i]) continue;
        ++counted;
        const double w = weights ? weights[i] : 0.0;
        sum += w;
        const int q = quals[i];
        // The base has already entered counted and sum, so the read-group cell includes it. The
        // check also bounds q as an index into the detailed cells.
        if (q > limit) continue;
        // The context and cycle cells are rows of one width per quality: quality 30, width 17 and
        // key 5 give cell 30 * 17 + 5 = 515. The width must exceed the missing key, which for a
        // context of 2 bases is 16.
        PmndDataUnit* cells[3] = {qualCells + q, contextCells + int64_t(q) * contextWidth + contextKeys[i],
                                  cycleCells + int64_t(q) * cycleWidth + cycleKeys[i]};
        for (PmndDataUnit* cell : cells) {
            ++cell->observations;
            if (weights) cell->errors += pmndErrorsToFixed(w);
        }
    }
    rgCell->observations += counted;
    // The read's total is converted to fixed point once, whereas the detailed cells convert each
    // base, so the two levels may differ slightly through rounding.
    if (weights) rgCell->errors += pmndErrorsToFixed(sum);
}

/*
 * Turns the events of a region into spans of the reference and cuts the haplotypes to them. Events
 * of the given alleles and of the haplotypes are pooled first, because their joint extent and the
 * presence of a non-SNP decide the callable and extended spans, from which the active and padded
 * spans follow. IndelEdges can then push span ends off indels, and `cut`, equal to the padded span
 * or wider, is what the haplotypes are reduced to. cutToReferenceWindow does each cut, and an
 * ordered set drops results that have become equal. An exception from one haplotype is caught, so
 * the others still go through.
 */
#include "algo/assembler/ActiveRegionTrimmer.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "algo/assembler/AssemblyResultSet.h"
#include "base/Logger.h"

namespace {

Logger trimmerLog("Trimmer");

// Held in 64 bits so that padding can be added or subtracted before clamping without overflow;
// only loc() narrows to 32 bits.
struct Span {
    int64_t start = 0;
    int64_t stop = 0;

    GenomeLoc loc(const char* contig) const { return GenomeLoc{int32_t(start), int32_t(stop), contig}; }
};

// Positions next to or on an insertion, deletion or soft clip, over the
// reference haplotype [h0, h1).
class IndelEdges {
public:
    IndelEdges(int64_t h0, int64_t h1) : h0_(h0), h1_(h1) {}

    void mark(const Event& e) {
        if (e.type == SNP) return;
        // The marks are allocated at the first event that is not a SNP. Until then marked() is
        // false everywhere, which makes protect() leave a span as it is.
        if (marked_.empty()) marked_.assign(size_t(std::max<int64_t>(h1_ - h0_, 0)), 0);
        // One position is marked on each side of the event: a deletion over [100, 103) marks 99 to
        // 103. The bounds clip this to the reference haplotype, so the index below stays inside
        // the vector.
        for (int64_t p = std::max<int64_t>(e.loc.start - 1, h0_); p < std::min<int64_t>(e.loc.stop + 1, h1_); ++p)
            marked_[size_t(p - h0_)] = 1;
    }

    bool marked(int64_t p) const { return p >= h0_ && p - h0_ < int64_t(marked_.size()) && marked_[size_t(p - h0_)]; }

    // A start on a marked position moves down to the nearest unmarked one
    // (or h0); a stop moves right while it or the position before it is
    // marked (up to h1).
    void protect(Span& s) const {
        // With 99 to 103 marked, a start of 101 moves to 98. A stop of 101 moves to 105, not 104,
        // because the stop is exclusive and the last base inside the span, 104, must be unmarked
        // too.
        if (s.start > h0_ && marked(s.start)) {
            int64_t p = s.start - 1;
            while (p > h0_ && marked(p)) --p;
            s.start = p;
        }
        while (s.stop < h1_ && (marked(s.stop) || marked(s.stop - 1))) ++s.stop;
    }

private:
    int64_t h0_, h1_;
    std::vector<char> marked_;
};

// The part of a haplotype's cigar over the reference window [s, e) (offsets
// from the haplotype's start), with the haplotype base offsets [alnStart,
// alnEnd) it covers. A leading soft clip is kept only when the window starts
// at the haplotype's first reference position; a trailing one reached by the
// walk is always kept.
Cigar cutToReferenceWindow(const Cigar& cigar, int64_t s, int64_t e, int64_t& alnStart, int64_t& alnEnd) {
    Cigar out;
    // `r` counts reference positions and `q` haplotype bases consumed before the current element.
    // For 100M 5D 95M and the window [90, 150) the result is 10M 5D 45M with alnStart 90 and
    // alnEnd 145: 55 bases, as many as the two matches need.
    int64_t r = 0, q = 0;
    alnStart = alnEnd = -1;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint32_t op = Cigar::op(cigar[i]);
        const int64_t len = Cigar::length(cigar[i]);
        // At the window's end only a soft clip is still of interest, so an insertion lying exactly
        // there is left out.
        if (r == e && op != kCigarSoftClip) break;
        if (isMatchOp(op) || op == kCigarDel) {
            const bool del = op == kCigarDel;
            if (r + len <= s) {
                if (!del) q += len;
                r += len;
            } else {
                // `a` and `b` are the parts of the element before and after the window. One
                // element can need both cuts when it spans the whole window.
                const int64_t a = std::max<int64_t>(0, s - r);
                const int64_t b = std::max<int64_t>(0, r + len - e);
                if (len - a - b > 0) appendCigarElement(out, uint32_t(len - a - b), op);
                // A deletion uses no haplotype bases, so a window edge inside one maps to the
                // plain offset `q`. The test for a negative alnStart keeps the 0 set by a leading
                // soft clip.
                if (alnStart < 0 && r <= s) alnStart = del ? q : q + a;
                if (r + len >= e) alnEnd = del ? q : q + len - b;
                if (!del) q += len;
                r += len;
            }
        } else if (op == kCigarIns) {
            // An insertion exactly at the window's start is kept here, although alnStart is taken
            // after its bases. The result then begins with an insertion, which makes
            // trimActiveRegion drop the haplotype.
            if (r >= s) out.push_back(cigar[i]);
            q += len;
        } else if (op == kCigarSoftClip) {
            // A soft clip that is not the first element ends the walk. Its bases are added in
            // full, replacing an alnEnd set by the element before it.
            if (i != 0) {
                appendCigarElement(out, uint32_t(len), op);
                alnEnd = q + len;
                break;
            }
            if (s == r) {
                appendCigarElement(out, uint32_t(len), op);
                alnStart = 0;
            }
            q += len;
        } else {
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
        // Strictly greater, so that a walk ending exactly at `e` goes round once more and can pick
        // up a trailing soft clip.
        if (r > e) break;
    }
    // An offset is still -1 when the cigar does not reach that edge of the window, for instance
    // when it covers fewer reference positions than the window asks for. The caller catches the
    // exception and goes on to the next haplotype.
    if (out.empty() || e < 0 || alnStart < 0 || alnEnd < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    return out;
}

// Compares the haplotypes pointed to rather than the pointers, so the set recognises two separate
// objects as duplicates.
struct OwnedHaplotypeLess {
    bool operator()(const std::unique_ptr<Haplotype>& a, const std::unique_ptr<Haplotype>& b) const {
        return HaplotypeLess()(a.get(), b.get());
    }
};

void logError(FILE* debug, const std::exception& e) {
    if (debug) trimmerLog.print(kLogError, "%s", e.what());
}

}  // namespace

// The spans are built in a fixed order, each from the ones before: callable, extended, active,
// padded, cut. For SNPs at 1100 and 1150 in the region [1000, 1300), with default settings, a wide
// reference haplotype and maxPadding of at least 20, callable is [1100, 1151) and extended [1080,
// 1171). With callableOnly the active region is the former and padding of 20 restores the latter;
// without it active and padded both equal extended.
void ActiveRegionTrimmer::trimActiveRegion(const GenomeLoc& region, int maxPadding, const Haplotype* refHaplotype,
                                           const std::vector<const Haplotype*>& haplotypes,
                                           const std::vector<Event>& givenEvents, GenomeLoc& activeRegion,
                                           GenomeLoc& paddedRegion,
                                           std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes,
                                           bool callableOnly, FILE* debug) const {
    std::vector<Event> events(givenEvents);
    for (const Haplotype* h : haplotypes) {
        if (!h) continue;
        try {
            h->getEvents(*refHaplotype, events);
        } catch (const std::exception& e) {
            logError(debug, e);
        }
    }
    if (events.empty()) return;

    const int64_t rs = region.start, re = region.stop;
    const int64_t h0 = refHaplotype->genomeLoc.start, h1 = refHaplotype->genomeLoc.stop;
    const char* contig = region.contig;

    // Stays the whole region when events exist but none overlaps it.
    Span callable{rs, re};
    bool anyOverlap = false, anyIndel = false;
    for (const Event& e : events) {
        if (!(e.loc.start < re && e.loc.stop > rs)) continue;
        // The first overlapping event replaces the region, and later ones widen the span. It may
        // reach beyond the region, since an event's full extent is taken; `active` is cut back to
        // the region below.
        callable = anyOverlap ? Span{std::min<int64_t>(callable.start, e.loc.start),
                                     std::max<int64_t>(callable.stop, e.loc.stop)}
                              : Span{e.loc.start, e.loc.stop};
        anyOverlap = true;
        anyIndel = anyIndel || e.type != SNP;
    }
    const int64_t padding = anyIndel ? indelPadding : snpPadding;
    callable = {std::max(callable.start, h0), std::min(callable.stop, h1)};

    const Span maxSpan{std::max({h0, rs - maxSpanPadding, int64_t(0)}), std::min(h1, re + maxSpanPadding)};
    // The outer min and max keep the extended span from becoming smaller than the callable one
    // where an event reaches beyond maxSpan.
    const Span extended{std::min(callable.start, std::max({maxSpan.start, callable.start - padding, int64_t(0)})),
                        std::max(callable.stop, std::min(maxSpan.stop, callable.stop + padding))};

    const Span& within = callableOnly ? callable : extended;
    const Span active{std::max(rs, within.start), std::min(re, within.stop)};

    // Both sides get the same padding, the larger of the two distances from active to extended,
    // limited by maxPadding. Clamping to the reference haplotype can still make the sides unequal.
    const int64_t pad = std::min<int64_t>(
        std::max({int64_t(0), extended.stop - active.stop, active.start - extended.start}), maxPadding);
    Span padded{std::max({h0, active.start - pad, int64_t(0)}), std::min(h1, active.stop + pad)};

    // Without protectIndelEdges nothing is marked, so the later protect(cut) has no effect either.
    IndelEdges edges(h0, h1);
    if (protectIndelEdges) {
        for (const Event& e : events) edges.mark(e);
        edges.protect(padded);
    }

    Span cut = padded;
    if (widenByDeletions) {
        // Starts at zero, so a negative sum cannot make the cut narrower than the padded region. A
        // deleted length of 30 inside [1080, 1171) gives the cut [1050, 1201), if the reference
        // haplotype reaches that far.
        int64_t widest = 0;
        // Events are collected again for each haplotype because the pooled list no longer tells
        // whose deletions they are, and the sum must be that of a single haplotype.
        std::vector<Event> own;
        for (const Haplotype* h : haplotypes) {
            if (!h) continue;
            own.clear();
            try {
                h->getEvents(*refHaplotype, own);
            } catch (const std::exception& e) {
                logError(debug, e);
                continue;
            }
            // A deletion outside the padded region counts negatively.
            int64_t deleted = 0;
            for (const Event& e : own)
                if (e.type == DELETION)
                    deleted +=
                        std::min<int64_t>(e.loc.stop, padded.stop) - std::max<int64_t>(e.loc.start, padded.start);
            widest = std::max(widest, deleted);
        }
        cut = {std::max(h0, padded.start - widest), std::min(h1, padded.stop + widest)};
        edges.protect(cut);
    }

    // Haplotypes that differ only outside the cut become equal here. The set keeps the first one
    // inserted, with its isRef and score, and frees later equals.
    std::set<std::unique_ptr<Haplotype>, OwnedHaplotypeLess> distinct;
    for (const Haplotype* h : haplotypes) {
        if (!h) continue;
        const int64_t hs = h->genomeLoc.start, he = h->genomeLoc.stop;
        // The window is limited to the haplotype's own span and passed on relative to its start,
        // since cigar offsets count from there.
        const int64_t w0 = std::max(cut.start, hs), w1 = std::min(cut.stop, he);
        if (w0 >= w1) continue;
        try {
            int64_t alnStart = 0, alnEnd = 0;
            Cigar cigar = cutToReferenceWindow(h->cigar, w0 - hs, w1 - hs, alnStart, alnEnd);
            // There is a first and a last element because cutToReferenceWindow throws instead of
            // returning an empty cigar.
            const uint32_t firstOp = Cigar::op(cigar.front()), lastOp = Cigar::op(cigar.back());
            if (firstOp == kCigarIns || firstOp == kCigarDel || lastOp == kCigarIns || lastOp == kCigarDel) continue;
            // A cigar that claims more bases than the haplotype has must not
            // make the copy read past them.
            if (alnEnd < alnStart || uint64_t(alnEnd) > h->len || !h->bases)
                throw std::runtime_error("haplotype cigar runs past its bases");
            auto t = std::make_unique<Haplotype>();
            t->setBases(h->bases + alnStart, uint64_t(alnEnd - alnStart));
            t->genomeLoc = Span{w0, w1}.loc(contig);
            t->isRef = h->isRef;
            t->score = h->score;
            t->cigar = std::move(cigar);
            distinct.insert(std::move(t));
        } catch (const std::exception& e) {
            logError(debug, e);
        }
    }
    while (!distinct.empty()) trimmedHaplotypes.push_back(std::move(distinct.extract(distinct.begin()).value()));

    activeRegion = active.loc(contig);
    // The caller receives the padded span even when the haplotypes were cut to the wider `cut`;
    // each haplotype's own genomeLoc tells its real extent.
    paddedRegion = padded.loc(contig);

    if (!debug || trimmedHaplotypes.size() < 2) return;
    fprintf(debug, "after trimm :\n");
    fprintf(debug, "callableSpan : %s\n", callable.loc(contig).toString().c_str());
    fprintf(debug, "padding      : %d\n", int(padding));
    fprintf(debug, "maxSpan      : %s\n", maxSpan.loc(contig).toString().c_str());
    fprintf(debug, "extendedSpan : %s\n", extended.loc(contig).toString().c_str());
    fprintf(debug, "active region %s\n", activeRegion.toString().c_str());
    fprintf(debug, "extened active region %s\n", cut.loc(contig).toString().c_str());
    fprintf(debug, "return extened active region %s\n", paddedRegion.toString().c_str());
    // The reference cut to the haplotypes' span, with bases of its own so
    // that its text ends there.
    const int64_t from = std::clamp<int64_t>(cut.start - h0, 0, int64_t(refHaplotype->len));
    // Limited by the number of bases as well as by the span, so a reference haplotype with fewer
    // bases than its locus is not read past its end.
    const int64_t n = std::clamp<int64_t>(cut.stop - cut.start, 0, int64_t(refHaplotype->len) - from);
    Haplotype refCut = Haplotype::reference(nullptr, 0, cut.loc(contig));
    refCut.setBases(refHaplotype->bases ? refHaplotype->bases + from : nullptr, uint64_t(n));
    fprintf(debug, "refHaplotype : ");
    Haplotype::printEvents(debug, refCut, *refHaplotype, false);
    fprintf(debug, "\n");
    for (size_t i = 0; i < trimmedHaplotypes.size(); ++i) {
        fprintf(debug, "%d : ", int(i));
        Haplotype::printEvents(debug, *trimmedHaplotypes[i], *refHaplotype, false);
        fprintf(debug, "\n");
    }
}

void ActiveRegionTrimmer::trimActiveRegionSimple(const GenomeLoc& region, int maxPadding, const Haplotype* refHaplotype,
                                                 const std::vector<const Haplotype*>& haplotypes,
                                                 GenomeLoc& activeRegion, GenomeLoc& paddedRegion,
                                                 std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes,
                                                 bool callableOnly, FILE* debug) const {
    trimActiveRegion(region, maxPadding, refHaplotype, haplotypes, {}, activeRegion, paddedRegion, trimmedHaplotypes,
                     callableOnly, debug);
}

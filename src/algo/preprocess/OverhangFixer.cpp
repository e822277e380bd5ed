/*
 * Clips the ends of read pieces that run a short way into an intron and disagree with the
 * reference there. Pieces and junctions meet in both directions: addPiece() looks up recorded
 * junctions, addJunction() scans queued pieces, and both leave the decision to fixOverhang().
 * setReference() has to come before either, because without bases no piece is clipped.
 */
#include "algo/preprocess/OverhangFixer.h"

#include <algorithm>
#include <climits>

#include "readdata/read/Read.h"

OverhangFixer::~OverhangFixer() { clear(); }

void OverhangFixer::clear() {
    for (SplitPiece& piece : queue_) releasePiece(piece);
    queue_.clear();
    byStart_.clear();
    byEnd_.clear();
    junctionCount_ = 0;
}

void OverhangFixer::setReference(const char* bases, int start, int end) {
    ref_ = bases;
    refStart_ = start;
    refEnd_ = end;
}

void OverhangFixer::fixOverhang(const Junction& j, SplitPiece& piece) {
    const int64_t us = piece.unclippedStart, ue = piece.unclippedEnd, L = piece.readLength;
    int64_t n, queryFrom, refFrom;
    bool atEnd;
    if (us < j.start && j.start < ue && ue < j.end) {
        atEnd = true;  // ends inside the intron
        n = ue - j.start;
        queryFrom = L - n;
        refFrom = j.start;
    } else if (j.start < us && us < j.end && j.end < ue) {
        atEnd = false;  // starts inside the intron
        n = j.end - us;
        queryFrom = 0;
        refFrom = us;
    } else {
        return;
    }
    // An overhang longer than half the read is left alone, whatever overhang_max_bases allows.
    if (n > overhang_max_bases || n > L / 2) return;
    if (!ref_ || refFrom < refStart_ || refFrom + n > refEnd_) return;

    const char* bases = piece.read->getSeq();
    const char* ref = ref_ + (refFrom - refStart_);
    int64_t mismatches = 0;
    for (int64_t i = 0; i < n; ++i)
        if (bases[queryFrom + i] != ref[i]) ++mismatches;
    // Both limits must hold for the bases to stay. With one mismatch allowed, an overhang of 3
    // survives one mismatch (1 < 2), but an overhang of 2 is clipped (1 < 1 fails).
    if (mismatches <= overhang_max_mismatches && mismatches < (n + 1) / 2) return;

    if (atEnd) {
        piece.clipEnd = std::min(piece.clipEnd, j.start);
        piece.clipStart = std::max(piece.clipStart, 0);
    } else {
        piece.clipStart = std::max(piece.clipStart, j.end);
    }
    piece.commitClip();
}

void OverhangFixer::addPiece(SplitPiece piece) {
    // Widened in 64 bits so that stepping one base out cannot overflow an int.
    const int64_t lo = int64_t(piece.unclippedStart) - 1, hi = int64_t(piece.unclippedEnd) + 1;
    const int from = int(std::max<int64_t>(lo, INT_MIN)), to = int(std::min<int64_t>(hi, INT_MAX));
    // A set, because a short junction can turn up under both its start and its end key.
    std::set<Junction> near;
    auto collect = [&](const std::map<int, std::set<Junction>>& byKey) {
        for (auto it = byKey.lower_bound(from); it != byKey.end() && it->first <= to; ++it)
            for (const Junction& j : it->second)
                if (j.start < piece.unclippedEnd && j.end > piece.unclippedStart) near.insert(j);
    };
    collect(byStart_);
    collect(byEnd_);
    // The piece may own its read, which has to be released if it never reaches the queue.
    try {
        for (const Junction& j : near) fixOverhang(j, piece);
        queue_.push_back(piece);
    } catch (...) {
        releasePiece(piece);
        throw;
    }
}

void OverhangFixer::addJunction(const Junction& junction) {
    std::set<Junction>& starting = byStart_[junction.start];
    if (starting.count(junction)) return;
    for (SplitPiece& piece : queue_) fixOverhang(junction, piece);
    starting.insert(junction);
    byEnd_[junction.end].insert(junction);
    ++junctionCount_;
}

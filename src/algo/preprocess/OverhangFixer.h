#pragma once
// Overhang repair of one window's pieces. A piece whose end reaches a few
// bases into an intron (a junction some read of the window is spliced at), or
// whose start lies a few bases before the intron's end, has those bases
// compared with the intron's reference; when they disagree they are
// hard-clipped (SplitPiece::commitClip).
//
// Pieces and junctions arrive in any order: a new piece is tested against the
// junctions already recorded near it, a new junction against every queued
// piece, so each piece meets each overlapping junction of the window once.
// The engine clears the fixer and sets its limits and reference before each
// window, then takes the queued pieces out (takePieces).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "algo/preprocess/ReadSplit.h"

class OverhangFixer {
public:
    OverhangFixer() = default;
    ~OverhangFixer();
    OverhangFixer(const OverhangFixer&) = delete;
    OverhangFixer& operator=(const OverhangFixer&) = delete;

    // Empties both junction maps and the queue, deleting the owned reads of
    // pieces left queued.
    void clear();
    // The window's reference bases (upper case) of [start, end).
    void setReference(const char* bases, int start, int end);

    // Tests the piece against the recorded junctions it overlaps (keys within
    // one base of its span), then queues it.
    void addPiece(SplitPiece piece);
    // A junction seen the first time: tests every queued piece, then records
    // it. Nothing for one already recorded.
    void addJunction(const Junction& junction);
    // The overhang test of `piece` against `junction`; clips the piece when
    // the overhang's bases disagree with the reference.
    void fixOverhang(const Junction& junction, SplitPiece& piece);

    // Distinct junctions recorded since clear.
    size_t junctionCount() const { return junctionCount_; }
    PieceQueue& queue() { return queue_; }

    int overhang_max_bases = 40;
    int overhang_max_mismatches = 1;

private:
    const char* ref_ = nullptr;
    int refStart_ = 0, refEnd_ = 0;
    std::map<int, std::set<Junction>> byStart_;
    std::map<int, std::set<Junction>> byEnd_;
    size_t junctionCount_ = 0;
    PieceQueue queue_;
};

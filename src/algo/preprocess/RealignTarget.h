#pragma once
// The records of realignment target creation: one PositionMark per
// reference position of a creation range, and the RealignTarget a marked
// position becomes (merged with the marked positions its reads still reach).
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

// Bits of PositionMark::flags.
enum : uint32_t {
    MARK_INDEL = 1,      // an indel touches the position
    MARK_POINT = 2,      // a point event
    MARK_INSERTION = 4,  // an insertion follows the base at this position
    MARK_KNOWN = 8,      // the mark came from a known site
};

struct PositionMark {
    uint32_t flags = 0;
    int32_t farthestPos = -1;  // farthest position reached by what covers or marked it; -1 none
};

// Kinds of RealignTarget::kind (bits).
enum : int { TARGET_POINT = 1, TARGET_INDEL = 2 };

struct RealignTarget {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t stop = 0;  // start + 1 with the insertion mark, else start
    int32_t farthestPos = -1;
    int32_t eventStart = -1;  // first position of the event span; -1 none
    int32_t eventStop = -1;   // last position of the event span; -1 none
    int kind = 0;
    std::vector<int32_t> pointPositions;
    bool known = false;

    // 0 <= eventStart <= eventStop and a span of fewer than 500 bases.
    bool cleanable() const { return 0 <= eventStart && eventStart <= eventStop && eventStop - eventStart < 500; }
    // Where the reads of the target begin to be held back: start without an
    // event span, else the larger of start and eventStart.
    uint32_t limit() const { return eventStart < 0 ? start : std::max(start, uint32_t(eventStart)); }
    // Merges the target `n` made at a later position into this one.
    void merge(const RealignTarget& n);
};

// Types of a known-site event by its ALT alleles.
enum : int {
    KNOWN_SNP = 1,
    KNOWN_MNP = 2,
    KNOWN_INDEL = 3,
    KNOWN_MIXED = 4,
    KNOWN_SYMBOLIC = 5,
};

// The type of one ALT allele against a REF of `refLen` bases.
int knownAlleleType(std::string_view allele, size_t refLen);
// The type of an event: its first allele's, KNOWN_MIXED once a later allele
// has another type. `alt` is the whole ALT text (alleles separated by ',').
int knownEventType(std::string_view alt, size_t refLen);

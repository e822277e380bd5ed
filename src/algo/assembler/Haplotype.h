#pragma once
// The value types of local assembly: the locus of a haplotype (GenomeLoc), a
// candidate sequence of an active region with its alignment to the region's
// reference haplotype (Haplotype), one variant a haplotype carries against
// that reference (Event), and the base-code table.
//
// Coordinates are 0-based with exclusive ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/Cigar.h"

// Base byte -> 0..3 for A, C, G, T in either case, 4 for any other byte.
extern const int32_t* const baseToCode;
inline bool isBase(char c) { return baseToCode[uint8_t(c)] <= 3; }
// The no-base letter that read bases are compared with.
inline constexpr char kBaseN = 'N';

struct GenomeLoc {
    int32_t start = 0;  // first reference position
    int32_t stop = 0;   // exclusive end
    // Not owned: the contig name of the region (the reference's). The empty
    // text means "unmapped".
    const char* contig = kUnmapped;

    static const char kUnmapped[1];

    // "chr1:99-200" (the stored 0-based start and exclusive stop), or
    // "unmapped"; cut to 1023 characters.
    std::string toString() const;
};

// A new array holding the first `n` bytes of `text` and a NUL (two NUL bytes
// for n = 0): the owned bases of every haplotype made in local assembly.
std::unique_ptr<char[]> copyBases(const char* text, size_t n);

class Haplotype;

enum EventType : int32_t { SNP = 0, INSERTION = 1, DELETION = 2, SOFTCLIP = 3 };

// One variant, anchored as VCF alleles are: an insertion's allele is the base
// before the inserted bases followed by them, a deletion's the base before
// the deleted bases (its locus spans that base and the deleted ones).
struct Event {
    EventType type = SNP;
    GenomeLoc loc;
    const Haplotype* haplotype = nullptr;  // not owned; carries the allele bases
    int32_t offset = 0;                    // of the allele within haplotype->bases
    int32_t length = 0;                    // allele bases

    std::string_view allele() const;
};

class Haplotype {
public:
    Haplotype() = default;
    // Points at `bases` without owning them.
    Haplotype(const char* bases, uint64_t len, const GenomeLoc& loc);
    // A copy always owns its bases.
    Haplotype(const Haplotype& other);
    Haplotype& operator=(const Haplotype& other);
    Haplotype(Haplotype&& other) noexcept;
    Haplotype& operator=(Haplotype&& other) noexcept;
    virtual ~Haplotype();

    // The reference haplotype of a region: bases borrowed, isRef set, score
    // 0, cigar "(stop - start)M" (length 0 when stop <= start).
    static Haplotype reference(const char* bases, uint64_t len, const GenomeLoc& loc);

    // Replaces the bases with an owned copy of `n` bytes (copyBases; a null
    // `src` gives the empty text).
    void setBases(const char* src, uint64_t n);

    // Appends this haplotype's events against `ref` (the vector is not
    // cleared). The events point into this haplotype.
    void getEvents(const Haplotype& ref, std::vector<Event>& events) const;

    // "bases=...,len=...,GenomeLoc=...,isRef=t,score=1500*.001,cigar=..."; the
    // score is 0 unless asked for. Cut to 1023 characters.
    std::string toString(bool withScore) const;

    // The haplotype's text followed by ",events=EventMap{loc/allele,...}"
    // (no newline), for debug output.
    static void printEvents(FILE* out, const Haplotype& hap, const Haplotype& ref, bool withScore);

    const char* bases = nullptr;  // NUL-terminated
    uint64_t len = 0;
    GenomeLoc genomeLoc;
    bool isRef = false;
    double score = 0;
    Cigar cigar;                         // against the region's reference haplotype; this is the query
    std::unique_ptr<char[]> ownedBases;  // what `bases` points at when owned; null when borrowed

private:
    void release();
};

#pragma once
// The read-level pieces of the tumor/normal pileup caller: the per-locus
// record of a window, the pileup element with its flag bits, the read test
// every stage applies (beside the adapter clip, adapterClipWindow of
// annotator/AnnotationContext.h), the rule that picks one base
// of two overlapping mates, the indel neighbourhood of a read, the mate
// overlap filter of a pileup, and the debug printers.
//
// Bases are baseIndex values (A 0, C 1, G 2, T 3, anything else 4).
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class Read;

// Flags byte of a LocusRecord.
enum : uint8_t {
    LOCUS_DBSNP = 0x01,
    LOCUS_COSMIC = 0x02,
    LOCUS_PON = 0x04,
    LOCUS_COVERED = 0x08,
    LOCUS_TOUCHED = 0x10,  // an aligned base or a deletion of some read lies here
};

// Allele states of a LocusRecord, per alternate base.
enum : int32_t {
    ALLELE_ACTIVE = 0,
    ALLELE_REFERENCE = 1,
    ALLELE_LOW_FRACTION = 2,  // stage-1 fraction below min_tumor_allele_frac
    ALLELE_LOW_LOD = 4,       // initial LOD below min_init_tumor_lod
};

// Locus states of a window position.
enum : uint8_t {
    LOCUS_CANDIDATE = 0,
    LOCUS_SKIPPED = 1,       // the reference base is not A, C, G or T
    LOCUS_NO_FRACTION = 2,   // no alternate base passed the fraction screen
    LOCUS_NOT_SELECTED = 4,  // no alternate base passed the candidate LOD
};

// One window position: set up by the engine (position, debug level, known
// sites), counted by stage 1, screened by the coverage pass.
struct LocusRecord {
    uint32_t position = 0;  // 0-based
    int32_t debugLevel = 0;
    char refBase = 0;                           // the reference byte, set by the coverage pass
    uint64_t tumorCount[4] = {};                // tumor bases of passing quality, mapping quality above 0
    const char* dbsnpId = nullptr;              // ID column of the dbSNP event starting here; valid for the window
    const VCFCache::Event* ponEvent = nullptr;  // the panel-of-normals event starting here, for the window
    uint64_t normalCount = 0;                   // normal bases of passing quality, mapping quality above 0
    uint64_t tumorDepth = 0;                    // the sum of tumorCount
    uint64_t tumorQ20 = 0, normalQ20 = 0;
    double alleleFraction[4] = {};  // per alternate base: its count over its count plus the reference's
    double initTumorLod[4] = {};
    int32_t alleleState[4] = {};
    uint8_t flags = 0;
};

// PileupElement flag bits.
enum : uint32_t {
    PILEUP_TUMOR = 0x01,
    PILEUP_FORWARD = 0x02,
    PILEUP_REVERSE = 0x04,
    PILEUP_KEPT = 0x08,  // kept by the mate overlap filter
    PILEUP_QUAL = 0x10,  // base quality at least min_base_qual
    PILEUP_MAPQ = 0x20,  // mapping quality above 0
    PILEUP_GOOD_READ = 0x40,
    PILEUP_BASE = 0x80,  // a base, not a deletion
    PILEUP_NEAR_DELETION = 0x100,
    PILEUP_NEAR_INSERTION = 0x200,
};

// The named pileups: an element belongs when its flags hold every bit.
enum : uint32_t {
    PILEUP_ORG = 0,
    PILEUP_NO_OVERLAP = PILEUP_KEPT,
    PILEUP_QUALITY_FILTERED = PILEUP_KEPT | PILEUP_QUAL | PILEUP_BASE,
    PILEUP_FINAL = PILEUP_QUALITY_FILTERED | PILEUP_MAPQ,
    // The strand sets leave the overlap filter out.
    PILEUP_FINAL_FORWARD = PILEUP_QUAL | PILEUP_MAPQ | PILEUP_BASE | PILEUP_FORWARD,
    PILEUP_FINAL_REVERSE = PILEUP_QUAL | PILEUP_MAPQ | PILEUP_BASE | PILEUP_REVERSE,
    PILEUP_T2 = PILEUP_FINAL | PILEUP_GOOD_READ,
    PILEUP_T2_FORWARD = PILEUP_FINAL_FORWARD | PILEUP_GOOD_READ,
    PILEUP_T2_REVERSE = PILEUP_FINAL_REVERSE | PILEUP_GOOD_READ,
};

struct PileupElement {
    uint32_t flags = 0;
    double errorProb = 0;  // 10^(-q/10); 0.000001 for a deletion
    const Read* read = nullptr;
    uint8_t base = 0;  // baseIndex; 0 for a deletion
    uint8_t qual = 0;  // 60 for a deletion
};

using Pileup = std::vector<PileupElement>;

inline bool inPileup(const PileupElement& e, uint32_t mask) { return (e.flags & mask) == mask; }

// The limits of the read test.
struct ReadTest {
    float maxClipFraction = 0.3f;  // soft-clipped share of the cigar at which a read is unusable
    int maxMismatchQualSum = 100;  // a larger quality sum of mismatching bases makes it unusable
    const char* ref = nullptr;     // the reference buffer [refStart, refEnd)
    uint32_t refStart = 0, refEnd = 0;
};

// True for a read the calling must not use: an "XT" aux field of value 'M',
// no bases, soft clips making up at least maxClipFraction of the cigar's
// length, or mismatches against the reference buffer of a larger quality
// sum than maxMismatchQualSum (aligned segments beginning before the buffer
// are left out whole; positions past its end are not compared).
bool isUnusableRead(const Read& read, const ReadTest& test);

// What a mate shows at a position: a base 0..3, or one of these.
enum : uint8_t {
    MATE_NO_BASE = 4,  // outside its clipped aligned segments, or not A, C, G, T
    MATE_DELETION = 5,
};

// Which of two overlapping mates (first: the earlier read) gives the one
// base counted at a position whose reference base is `ref`: 0 neither, 1
// the first, 2 the second. The same base comes from the mate of the higher
// quality (the first on a tie); differing bases only when `retain` is set,
// from the second unless it shows the reference base.
int pickMateBase(uint8_t first, uint8_t firstQual, uint8_t second, uint8_t secondQual, uint8_t ref, bool retain);

// Per read offset: 0, 1 within 5 read bases of an insertion, 2 of a
// deletion; the earlier element of the cigar marks an offset first.
// `marks` is resized to the read length.
void markNearIndels(const Read& read, std::vector<uint8_t>& marks);

// True when the cigar holds an insertion or a deletion.
bool hasIndel(const Read& read);

// Sets the kept bit (0x08) of every element, then clears it where mates of
// one template overlap: of the same base (a deletion is a base of its own)
// the lower quality (the later on a tie); of differing bases both without
// `retain`, else the later when it shows `ref`, the earlier otherwise.
// `order` is scratch.
void filterMateOverlaps(Pileup& pileup, uint8_t ref, bool retain, std::vector<std::pair<std::string_view, int>>& order);

// Debug lines: the elements holding every bit of `mask` as "NAME BASE QUAL
// STRAND", sorted as byte strings, then "Total cnt = N".
void printPileup(FILE* out, const Pileup& pileup, uint32_t mask);
// The read as one tab-separated line: name, flag (low 8 bits), contig,
// 1-based start, mapping quality, cigar, contig, 1-based mate start, insert
// size, bases, qualities + 33.
void printReadLine(FILE* out, const Read& read, const char* contig);

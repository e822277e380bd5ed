#pragma once
// What the two tumor/normal assembly callers (Somassem2, Somassem) share
// about the read clips of a region: the status word of each clip and which
// clips the read-haplotype likelihoods score.
#include <cstddef>
#include <mutex>
#include <vector>

#include "readdata/read/ReadClip.h"

// Bits of a clip's status word. From CLIP_OVERLAPS_LOCUS on they are per
// locus.
enum : int {
    CLIP_PASS_BASE_FILTER = 0x1,
    CLIP_WELL_MODELED = 0x2,
    CLIP_OVERLAPS_LOCUS = 0x4,
    CLIP_PASS_DOWNSAMPLE = 0x8,
    // The novo engine's syn modes: evidence for the low-mapping-quality
    // statistics, beside CLIP_PASS_OVERLAP for the others.
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
    CLIP_PASS_OVERLAP = 0x40,
    CLIP_COUNTED = 0x80,
};

// How one assembly caller runs the shared region machinery: each caller
// fills its own record, and nothing below the callers asks which caller it
// serves.
struct TumorNormalRules {
    // A piece's clips link their mates (and keep every mapping quality);
    // without it the clips below the minimum mapping quality are dropped and
    // no mates are linked.
    bool linkMates = true;
    // The likelihoods score clips of at least this many bases; with
    // `scoreNeedsMapping` a read that is not the normal's also needs the
    // minimum mapping quality and no mate on another contig.
    int minScoredBases = 1;
    bool scoreNeedsMapping = false;
    // A row's best haplotype: the search starts from haplotype 0 (true), or
    // from none, so that a row whose every cell is minus infinity has none.
    bool bestFromFirst = true;
    // Realignment left-aligns only a cigar of one indel, and moves an
    // insertion only over matching bases (true); or every cigar, freely.
    bool leftAlignSingleIndel = true;
    // The read-allele tie tolerance of the mate-overlap removal.
    double overlapTolerance = 1e-6;
    // Mates whose best alleles differ both lose CLIP_PASS_OVERLAP (true); or
    // only for tumor reads, the normal's keeping the one that supports the
    // reference.
    bool overlapDropsBoth = true;
    // printf format of one likelihood in the debug listings.
    const char* likelihoodFormat = "\t%.2f";
    // The assembly graphs' minimum dangling-branch length, and whether the
    // assembler reports the support of its paths.
    int minDanglingLength = 4;
    bool showSupport = false;
    // The base-quality clips of a region are sorted once more.
    bool sortRegionClips = false;
    // Debug listings of reads with their clip qualities ("c " headers, and
    // the reads before trimming and before the likelihoods); else the plain
    // read and clip listings.
    bool clipQualityListings = true;
    // Held while a debugged piece is processed, so that the debug output of
    // pieces on different threads does not interleave.
    std::mutex* debugMutex = nullptr;
};

// The rules of a caller that scores only long, well-mapped clips and links
// no mates: 30 bases or more (and, but for the normal's reads, the mapping
// test), the best haplotype found from none, every cigar left-aligned, the
// mate-overlap rule that keeps the normal's reference evidence at a 2e-6
// tolerance, likelihoods listed with "\t%f". The rest as the defaults.
TumorNormalRules wellMappedClipRules();

// Marks the clips the likelihoods score with CLIP_PASS_BASE_FILTER and
// puts the excluded-read NaN in cell 0 of every other clip's row (rows of
// `rowLength` cells; status words of other clips left alone); the rules say
// which clips are scored.
void selectLikelihoodReads(const TumorNormalRules& rules, const std::vector<ReadClip>& clips, std::vector<int>& status,
                           double* likelihoods, size_t rowLength, int minMapQual, int normalSampleId);

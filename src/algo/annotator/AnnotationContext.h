#pragma once
// AnnotationContext: what a variant caller knows about one emitted site,
// handed to every annotator. The engine builds it on its stack, fills every
// field but the three genotype results, then calls
//
//     ctx.setSiteFields(rec);      // CHROM, POS, REF, ALT, QUAL
//     ctx.setGenotypeFields(rec);  // GT, PL, GQ, AD, DP per sample
//     for (annotator : selected) annotator->annotate(rec, ctx);
//
// and writes the record. The context owns only `genotypes`; every pointer
// refers to the engine's or the algo's data, which must outlive it.
//
// Read situations: pileup callers set `pileup` (and may set `clips` for
// sites whose alleles were scored per read); assembly callers set `clips`
// only; joint genotyping sets neither, the record then already carries the
// merged values of its inputs.
//
// Threads: one context per site on the engine's thread. The working buffers
// of setGenotypeFields are per thread and only grow, so a warm thread fills
// a site without allocating (the record's own containers aside).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vcalgo/AlleleCount.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/Allele.h"

struct AlgoContext;
struct ReadClip;
struct VCFRecord;
class Read;
class VCFHeader;
struct GenotypeScratch;

// A read is informative for an allele when its best allele beats the second
// best by more than this (log10 units): for AD, the allele-specific sums, the
// rank sums and the strand tables alike.
inline constexpr double kReadInformativeMargin = 0.2;

// True for an alternate allele of `alts` that was dropped (length 0); allele 0
// is the reference.
inline bool isDroppedAllele(const std::vector<Allele>& alts, size_t allele) {
    return allele > 0 && alts[allele - 1].length == 0;
}

// Bits of AnnotationContext::alleleMask (the allele classes of a site).
enum : int32_t {
    ALLELE_MASK_SNP = 1,
    ALLELE_MASK_INDEL = 2,
    ALLELE_MASK_MNP = 4,
    ALLELE_MASK_BND = 8,
};

class AnnotationContext {
public:
    AnnotationContext() = default;
    AnnotationContext(const AnnotationContext&) = delete;
    AnnotationContext& operator=(const AnnotationContext&) = delete;
    // Callers of the tumor/normal subsystems derive contexts of their own.
    virtual ~AnnotationContext();

    int32_t pos = 0;                            // 0-based first base of the reference allele
    const Allele* ref = nullptr;                // reference allele
    const std::vector<Allele>* alts = nullptr;  // in output order; length 0 = dropped, skipped everywhere
    double qual = 0;
    // Per sample in sample order; an empty list is a sample not called.
    // setGenotypeFields empties the list of a sample whose likelihoods are
    // flat, and every later reader sees it as not called.
    std::vector<GenotypeLikelihoods>* likelihoods = nullptr;
    const ReadList* pileup = nullptr;              // pileup reads by start, or null
    const std::vector<ReadClip>* clips = nullptr;  // scored read clips, or null
    // One row per clip of `clips`: nAlts + 1 log10 likelihoods, reference
    // first; NaN first marks a read left out.
    const double* readLikelihoods = nullptr;
    const AlleleCountResult* alleleCounts = nullptr;
    int32_t refStart = 0;                               // first position of the engine's reference window
    int32_t refEnd = 0;                                 // one past its last position
    const char* const* refBases = nullptr;              // address of the engine's window pointer
    const std::vector<std::string>* samples = nullptr;  // VCF column order
    const std::vector<int32_t>* sampleIds = nullptr;    // per sample, the sample id its reads carry
    const std::vector<int32_t>* sampleIndex = nullptr;  // per read sample id, its column or -1
    int32_t alleleMask = 0;                             // ALLELE_MASK_* bits; 0 when no ALT differs
    // Filled by setGenotypeFields: per sample the copies of each allele
    // (nAlts + 1, reference first) in the best genotype; empty for a
    // sample not called.
    std::vector<std::vector<int32_t>> genotypes;
    double gqMean = 0;               // over the samples given a GQ; NaN when none
    double gqStddev = 0;             // sample standard deviation; NaN below two
    VCFHeader* header = nullptr;     // the algo's output header, for annotators
    AlgoContext* context = nullptr;  // the engine's context; its shard names the contig

    // CHROM (the current shard's contig), POS, the reference span, REF, the
    // ALT alleles that are not dropped, QUAL, and SVTYPE=BND for breakends.
    void setSiteFields(VCFRecord& rec) const;
    // Per sample GT, PL, GQ, AD and DP; fills genotypes, gqMean, gqStddev.
    // After setSiteFields, before any annotator.
    void setGenotypeFields(VCFRecord& rec);

    // The number of reference bases from `from` (0-based) on that continue
    // `unit` from its base `phase` on, up to the first that does not: read
    // from the engine's window and, past its end, from the reference of the
    // engine's context, so that a repeat counts whole wherever the window
    // ends. 0 when `from` lies before the window; without a context the
    // count stops at the window's end.
    int64_t unitRun(int64_t from, std::string_view unit, size_t phase) const;

    // The base a read shows at `pos` (a letter of Read::getSeq), or 0 when
    // its adapter-clipped aligned part does not cover `pos`.
    static char baseAt(const Read& read, int32_t pos);
    // The query offset of the read's base at `pos` in a match segment of its
    // adapter-clipped aligned part; with `deletions`, a deletion over `pos`
    // gives the offset of the base after it. -1 when neither holds `pos`.
    static int32_t offsetAt(const Read& read, int32_t pos, bool deletions);

private:
    // AD and DP of every called sample from the clips or the pileup.
    void tallyReads(GenotypeScratch& scratch) const;
};

// The sample id a read carries: its read group's sample, -1 without one.
int32_t readSampleId(const Read& read);

// Narrows [begin, end) to the read and, for a short fragment of a pair
// mapped on opposite strands, to the fragment (the bases past the mate's
// end are adapter).
void adapterClipWindow(const Read& read, int32_t& begin, int32_t& end);

// The most likely allele of one likelihood row (reference 0, alternate k at
// k + 1) among the reference and the alternate alleles not dropped, with
// its margin over the second best (log10 units; infinite when only one
// allele is scanned). -1 when row[0] is NaN (margin untouched) or no allele
// has a likelihood above -infinity.
int bestAllele(const std::vector<Allele>& alts, const double* row, double& margin);

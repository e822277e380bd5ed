// VariantCallAlgo::Engine, its Result and the priors: site quality, record
// emission and the folding of reference confidence into GQ-band blocks.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// A block's minimum PL before its first position.
constexpr int32_t kNoPL = INT32_MAX;
// Margins from 99 upward are all stored as 99, so positions above the cap cannot differ in GQ and
// split a block.
constexpr int kMaxGQ = 99;

// The text an allele stands for: the slot text of a symbolic code (empty
// for a code naming no slot), otherwise its bases.
std::string_view alleleText(const Allele& a) {
    if (isSymbolicCode(a)) {
        const char* text = symbolicAlleleText(static_cast<unsigned char>(a.bases[0]));
        return text ? std::string_view(text) : std::string_view();
    }
    return std::string_view(a.bases, a.length > 0 ? static_cast<size_t>(a.length) : 0);
}

// Whether a site's allele and an allele text of a known site name the same
// allele. A symbolic text known to the table compares by its code, an
// unknown one by its text; an allele without a text matches nothing, so two
// different unknown symbolic alleles never pass for each other.
bool sameAllele(const Allele& site, const char* text, int length) {
    // A length of 0 is how qualFromAlleleCounts marks a dropped alternate, so a dropped allele
    // never matches a known site.
    if (site.length == 0 || length <= 0) return false;
    std::string_view a = alleleText(site);
    std::string_view b = alleleText(textOrSymbolicAllele(text, length));
    return !a.empty() && a == b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Priors and results

const std::vector<double>& VariantCallAlgo::Priors::get(int totalPloidy, bool snp) {
    // Works on a reference into the cache, kept apart for SNPs and indels. An empty vector means
    // the ploidy is not computed yet; a finished one has totalPloidy + 1 entries, indexed by
    // allele count.
    std::vector<double>& priors = (snp ? snpCache : indelCache)[totalPloidy];
    if (!priors.empty()) return priors;
    const double h = snp ? snpHeterozygosity : indelHeterozygosity;
    std::vector<double> made(static_cast<size_t>(totalPloidy) + 1);
    double sum = 0;
    // With h = 0.001 and a total ploidy of 2 the entries are log10(0.001) = -3 and log10(0.0005),
    // about -3.3. Their sum of 0.0015 leaves 0.9985 for an allele count of 0.
    for (int i = 1; i <= totalPloidy; ++i) {
        made[static_cast<size_t>(i)] = std::log10(h / i);
        sum += h / i;
    }
    // The counts above 0 may not take more than the whole probability. h / sum is the value at
    // which they would take exactly all of it: for ploidy 2 the sum is 1.5 h, so the limit is
    // about 0.667. The throw comes before the cache is filled, so the slot stays empty.
    if (sum > 1) {
        printMessage(errorFormat("The heterozygosity value is set too high, please reduce it to below %g\n"), h / sum);
        throw std::runtime_error(errorMessage("Invalid sum of priors"));
    }
    made[0] = std::log10(1 - sum);
    priors = std::move(made);
    return priors;
}

size_t VariantCallAlgo::Result::memoryUsage() const {
    size_t bytes = 1024;
    // An estimate of 16 bytes per position held. The test also keeps the unsigned difference from
    // wrapping, since a block waiting behind a variant has its start after its end.
    for (const GQBlock* b : {&headBlock, &tailBlock})
        if (b->start < b->end) bytes += 16 * static_cast<size_t>(b->end - b->start);
    return bytes;
}

// ---------------------------------------------------------------------------
// Engine

VariantCallAlgo::Engine::Engine(AlgoContext* context, VariantCallAlgo* algo)
    : Algo::Engine(context, algo),
      header(&algo->header),
      annotators(&algo->annotators),
      sampleNames(&algo->sampleNames),
      sampleIds(&algo->sampleIds),
      sampleIndex(&algo->sampleIndex),
      outputPath(algo->outputPath),
      callConf(algo->callConf),
      emitConf(algo->emitConf),
      emitMode(algo->emitMode),
      varTypes(algo->varTypes),
      gqBands(&algo->gqBands),
      priors(algo->priors),
      owner_(algo) {
    // The engine works with its own clone of the writer and its own known-site caches. Each stays
    // null when the algo has none, and the code below tests for that.
    if (algo->writer) writer.reset(algo->writer->clone());
    if (algo->dbsnp) dbsnp = std::make_unique<VCFCache>(*algo->dbsnp, ctx->reference);
    if (algo->given) given = std::make_unique<VCFCache>(*algo->given, ctx->reference);
    emptyAt(block, 0);
    emptyAt(headBlock, 0);
    record.clear();
}

VariantCallAlgo::Engine::~Engine() = default;

// An empty block has start equal to end. The position still matters: addRefConfidence goes on from
// block.end, so `at` says how far the reference is already covered.
void VariantCallAlgo::Engine::emptyAt(GQBlock& b, uint32_t at) {
    b.reset();
    b.start = b.end = at;
}

void VariantCallAlgo::Engine::start() {
    Algo::Engine::start();
    if (writer) {
        part = ShardPart(*this, outputPath, 0);
        writer->open(part.path().c_str());
        writer->beginContig(ctx->shard.contig);
    }
    // UINT32_MAX marks that the shard has no head block yet. The first block flushed, or a variant
    // with no block before it, replaces the mark; until then nothing has been written.
    emptyAt(headBlock, UINT32_MAX);
    emptyAt(block, 0);
    if (dbsnp) dbsnp->setContig(ctx->shard.contig);
    if (given) given->setContig(ctx->shard.contig);
}

VariantCallAlgo::Result* VariantCallAlgo::Engine::stop() {
    auto result = std::make_unique<Result>();
    finishShard(*result);
    return result.release();
}

// Hands over the shard's first and last blocks unwritten in the result, and closes the shard's
// output. Both blocks get a definite position even when the shard held no data.
void VariantCallAlgo::Engine::finishShard(Result& result) {
    const bool holds = block.start < block.end;
    // At the contig's end no later position can extend the block, so it is flushed now. If there
    // is no head block yet, flushBlock keeps it as the head instead of writing it.
    if (holds && ctx->contig && ctx->shard.end == static_cast<uint32_t>(ctx->contig->length)) flushBlock();
    // No flush and no variant happened in the whole shard. An open block stays the tail, and the
    // head becomes empty at its start; with no block at all, both are empty at the shard's end.
    if (headBlock.start == UINT32_MAX) {
        if (block.start < block.end) {
            emptyAt(headBlock, block.start);
        } else {
            emptyAt(headBlock, ctx->shard.end);
            emptyAt(block, ctx->shard.end);
        }
    }
    // Swapping moves the per-position vectors out without a copy. The engine is left with the
    // result's former blocks, which are then emptied for the next shard.
    std::swap(result.headBlock, headBlock);
    std::swap(result.tailBlock, block);
    emptyAt(headBlock, 0);
    emptyAt(block, 0);
    if (writer) {
        writer->endContig(&result);
        writer->close();
        result.part = std::move(part);
    }
}

void VariantCallAlgo::Engine::write(const VCFRecord& rec) {
    // The entry goes into the part's index also when the write fails: the
    // exception ends the run and the part is never joined.
    VCFWriter::IndexEntryGuard guard(writer.get(), rec.pos, rec.end);
    rec.write(writer->out.get(), *sampleNames);
    // The stream is checked after each record, so a failed write stops the run here and not only
    // at the close. errno is set from the stream because strerror reads it below.
    if (writer->out->error()) {
        errno = writer->out->error();
        printMessage("%s: %s\n", displayName(part.path()).c_str(), strerror(errno));
        throw std::runtime_error(errorMessage("%s: failed to write to temp file", algo->name.c_str()));
    }
}

// Runs both steps for one site. A return of 0 means that nothing is to be emitted, and `qual` is
// left untouched when no sample has likelihoods.
int VariantCallAlgo::Engine::computeQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                                         double& qual, int mode, bool snp, double callConfidence,
                                         double emitConfidence) {
    if (!computeAlleleCounts(alts.size(), likelihoods, snp, alleleCounts)) return 0;
    return qualFromAlleleCounts(alts, qual, mode, callConfidence, emitConfidence);
}

// Fills `result` and returns true, or returns false without touching it when no sample has
// likelihoods. Only a result stored in the member alleleCounts is seen by qualFromAlleleCounts.
bool VariantCallAlgo::Engine::computeAlleleCounts(size_t alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                                                  bool snp, AlleleCountResult& result) {
    int totalPloidy = 0;
    bool diploid = true;
    for (const GenotypeLikelihoods& gl : likelihoods) {
        // Samples without likelihoods add no chromosomes: three diploid samples, one of them
        // empty, give a total ploidy of 4. A single counted sample of another ploidy moves the
        // whole site to the general model.
        if (gl.gl.empty()) continue;
        totalPloidy += gl.ploidy;
        diploid = diploid && gl.ploidy == 2;
    }
    if (totalPloidy == 0) return false;
    const std::vector<double>& log10Priors = priors.get(totalPloidy, snp);
    const int nAlts = static_cast<int>(alts);
    if (diploid)
        BiAllelicDiploidACModel::compute(nAlts, likelihoods, log10Priors, result);
    else
        BiAllelicACModel::compute(nAlts, likelihoods, log10Priors, result);
    return true;
}

// Returns the number of confident alternates for a variant, -1 for a site to be emitted as
// non-variant, and 0 for no emission. It reads alleleCounts, so computeAlleleCounts must have
// filled that for the same site just before.
int VariantCallAlgo::Engine::qualFromAlleleCounts(std::vector<Allele>& alts, double& qual, int mode,
                                                  double callConfidence, double emitConfidence) {
    const bool keepAll = mode == EMIT_GVCF || owner_->given != nullptr;
    int confident = 0;
    for (size_t j = 0; j < alts.size(); ++j) {
        // The log10 probability that the allele is absent: -3 gives 30 on the Phred scale, which
        // passes an emission threshold of 10. An allele without an entry counts as surely absent
        // and is never confident.
        const double absent = j < alleleCounts.log10AbsentByAllele.size() ? alleleCounts.log10AbsentByAllele[j] : 0.0;
        if (-10 * absent > emitConfidence)
            ++confident;
        else if (!keepAll)
            alts[j].length = 0;
    }
    const bool emitsNonVariant = mode == EMIT_CONFIDENT || mode == EMIT_ALL;
    if (confident > 0) {
        qual = -10 * alleleCounts.log10PosteriorAC0;
        // Reaching either threshold is enough, so the lower one decides; EMIT_ALL ignores both.
        return mode == EMIT_ALL || qual >= callConfidence || qual >= emitConfidence ? confident : 0;
    }
    // With given alleles the quality stays that of the variant even when no alternate is
    // confident, and the same thresholds apply to it.
    if (owner_->given) {
        qual = -10 * alleleCounts.log10PosteriorAC0;
        if (mode == EMIT_ALL) return -1;
        if (qual < callConfidence && qual < emitConfidence) return 0;
        return emitsNonVariant ? -1 : 0;
    }
    // The confidence that the site is reference.
    qual = -10 * alleleCounts.log10PosteriorACNonZero;
    if (mode == EMIT_ALL || qual >= callConfidence) return emitsNonVariant ? -1 : 0;
    if (qual < emitConfidence) return 0;
    return emitsNonVariant ? -1 : 0;
}

// The context holds pointers and no copies, so ref and alts must outlive it. refWindow_ is shared
// by the engine: filling a second context changes the window that the first one sees.
void VariantCallAlgo::Engine::fillSiteContext(AnnotationContext& site, uint32_t pos, const Allele& ref,
                                              const std::vector<Allele>& alts) {
    refWindow_ = refBases.data();
    site.pos = static_cast<int32_t>(pos);
    site.ref = &ref;
    site.alts = &alts;
    site.alleleMask = classifyAlleles(ref, alts);
    site.refStart = refStart;
    site.refEnd = refEnd;
    site.refBases = &refWindow_;
    site.samples = sampleNames;
    site.sampleIds = sampleIds;
    site.sampleIndex = sampleIndex;
    site.header = header;
    site.context = ctx;
}

void VariantCallAlgo::Engine::fillSiteContext(AnnotationContext& site, uint32_t pos, const Allele& ref,
                                              const std::vector<Allele>& alts, const std::vector<char>& window,
                                              uint32_t windowStart, uint32_t windowEnd) {
    fillSiteContext(site, pos, ref, alts);
    // site.refBases holds the address of refWindow_, so pointing that at another window is enough.
    // This must follow the call above, which sets it to the engine's own bases.
    refWindow_ = window.data();
    site.refStart = int32_t(windowStart);
    site.refEnd = int32_t(windowEnd);
}

// Builds the record in the member `record`, writes it and clears it for the next site. The member
// alleleCounts must still belong to this site, since the context points at it.
void VariantCallAlgo::Engine::emitVariant(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                          std::vector<GenotypeLikelihoods>& likelihoods, const ReadList* pileup,
                                          const std::vector<ReadClip>* clips, const double* readLikelihoods,
                                          double qual) {
    static ProfileCounters* const annotateTimer = ProfileTimer::lookup("annotate");
    AnnotationContext site;
    fillSiteContext(site, pos, ref, alts);
    site.qual = qual;
    site.likelihoods = &likelihoods;
    site.pileup = pileup;
    site.clips = clips;
    site.readLikelihoods = readLikelihoods;
    site.alleleCounts = &alleleCounts;
    {
        ProfileTimer timer(annotateTimer);
        site.setSiteFields(record);
        site.setGenotypeFields(record);
        for (const auto& a : *annotators) a->annotate(record, site);
    }
    // A site can be emitted on the emission threshold alone; the filter tells it from one that
    // reached the calling threshold.
    if (qual < callConf) record.filters.insert("LowQual");
    markKnownSite(pos, ref, alts);

    // The reference base at the record's end, where the next block would start. The subtraction is
    // done in 64 bits so that an end before the window gives a negative value and not a huge
    // index. With refStart 1000 and an end of 1250 the index is 250.
    const int64_t at = static_cast<int64_t>(record.end) - refStart;
    writeBetweenBlocks(record,
                       static_cast<int64_t>(record.end) < refEnd && at >= 0 && static_cast<size_t>(at) < refBases.size()
                           ? refBases[static_cast<size_t>(at)]
                           : '.');
    record.clear();
}

// Closes the open block before the record, which keeps the output in position order, and leaves
// the block waiting behind the record.
void VariantCallAlgo::Engine::writeBetweenBlocks(const VCFRecord& rec, char endBase) {
    if (block.start < block.end)
        flushBlock();
    else if (headBlock.start == UINT32_MAX)
        emptyAt(headBlock, rec.pos);
    write(rec);
    // End before start is the waiting state that addRefConfidence tests for. A record over 100 to
    // 103 leaves end 100 and start 103.
    block.end = rec.pos;
    block.start = rec.end;
    block.bases.assign(1, endBase);
}

// Takes the ID from the first known event that starts at `pos`, has the same REF and shares at
// least one alternate. The loop relies on events ordered by start and on sites coming in rising
// order, because events already passed are set to null for good.
void VariantCallAlgo::Engine::markKnownSite(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts) {
    for (const VCFCache::Event*& known : knownSites) {
        if (!known) continue;
        if (known->start > static_cast<int32_t>(pos)) break;
        if (known->start < static_cast<int32_t>(pos)) {
            known = nullptr;
            continue;
        }
        const char* refText = known->column(VCFCache::Event::REF);
        if (!sameAllele(ref, refText, static_cast<int>(strlen(refText)))) continue;
        bool shared = false;
        // Walks the comma-separated ALT text in place: "G,TA" is compared as "G" with length 1,
        // then as "TA" with length 2.
        for (const char* alt = known->column(VCFCache::Event::ALT); !shared;) {
            const char* comma = strchr(alt, ',');
            const int length = static_cast<int>(comma ? comma - alt : strlen(alt));
            for (const Allele& a : alts) shared = shared || sameAllele(a, alt, length);
            if (!comma) break;
            alt = comma + 1;
        }
        if (!shared) continue;
        const char* id = known->column(VCFCache::Event::ID);
        if (id[0] != '\0' && strcmp(id, ".") != 0) {
            record.id = id;
            record.setInfoFlag("DB", true);
        }
        return;
    }
}

void VariantCallAlgo::Engine::flushBlock() {
    // Saved before the swap, which would replace block.end. The emptied block must stand at this
    // position so that the next span joins on without a gap.
    const uint32_t oldEnd = block.end;
    if (headBlock.start == UINT32_MAX) {
        std::swap(headBlock, block);
    } else {
        write(block.toRecord(ctx->shard.contig, sampleNames->front()));
    }
    emptyAt(block, oldEnd);
}

// Adds positions from `from` up to but not including `to`, with one row of n log10 likelihoods for
// each, and returns the block's end. Spans may overlap what is already covered; those positions
// are skipped.
uint32_t VariantCallAlgo::Engine::addRefConfidence(uint32_t from, uint32_t to, const char* bases, const int32_t* depths,
                                                   const double* rows, int n) {
    uint32_t p;
    if (block.end < block.start) {
        // Waiting behind a variant: the block begins at the variant's end.
        if (to <= block.start) return block.end;
        // The end is set from the old start before the start moves. For a variant over 100 to 103
        // and a span from 98 to 110, the first position added is 103.
        block.end = block.start;
        block.bases.clear();
        block.start = std::max(from, block.start);
        p = block.start;
    } else {
        if (to <= block.end) return block.end;
        if (from <= block.end) {
            // With a block up to 150 and a span from 140 to 180, adding starts at 150, which is
            // row 10 of the span.
            p = block.end;
        } else {
            // A block covers an unbroken run of positions, so a gap closes it.
            if (block.start < block.end) flushBlock();
            block.start = from;
            p = from;
        }
    }
    const std::vector<int>& bands = *gqBands;
    const double kNone = -std::numeric_limits<double>::infinity();
    for (; p < to; ++p) {
        const size_t i = p - from;
        const double* row = rows + i * static_cast<size_t>(n);
        double best = kNone, second = kNone;
        for (int g = 0; g < n; ++g) {
            if (row[g] > best) {
                second = best;
                best = row[g];
            } else if (row[g] > second) {
                second = row[g];
            }
        }
        // Truncated toward zero; NaN (no finite likelihood) counts as 0.
        const double margin = -10 * (second - best);
        // A best of -0.01 and a second of -3.5 give a margin of 34.9 and a GQ of 34. Two equal
        // best values give 0, and a single finite likelihood gives infinity, capped at 99.
        const int gq = margin >= kMaxGQ ? kMaxGQ : margin > 0 ? static_cast<int>(margin) : 0;
        if (gq < block.bandLow || gq >= block.bandHigh) {
            // The loop does not keep block.end current, so it must be set before flushBlock uses
            // it. The band is set after the flush, because flushing resets the block.
            block.end = p;
            if (block.start < p) flushBlock();
            // The bands must be sorted, and each edge belongs to the band above it. With edges 20
            // and 60, a GQ of 34 gives 20 to 60, 10 gives 0 to 20, and 60 gives 60 with no upper
            // limit.
            const auto high = std::upper_bound(bands.begin(), bands.end(), gq);
            block.bandHigh = high == bands.end() ? INT_MAX : *high;
            block.bandLow = high == bands.begin() ? 0 : *(high - 1);
            block.start = p;
        }
        block.GQs.push_back(gq);
        block.DPs.push_back(depths[i]);
        if (block.minPL.empty()) block.minPL.assign(static_cast<size_t>(n), kNoPL);
        for (int g = 0; g < n && static_cast<size_t>(g) < block.minPL.size(); ++g) {
            // Relative to the best genotype, which gets 0; -3.5 against -0.01 rounds to 35. An
            // infinite or NaN value fails the comparison below and leaves the minimum as it was.
            const double pl = std::round(-10 * (row[g] - best));
            if (pl < static_cast<double>(kNoPL)) block.minPL[g] = std::min(block.minPL[g], static_cast<int32_t>(pl));
        }
        block.bases.push_back(bases[i]);
    }
    block.end = to;
    return block.end;
}

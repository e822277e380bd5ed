// CallProbe: a hidden variant caller that runs the variant-calling algo
// base end to end before any real caller exists. Its options fill the base's
// settings and open writes the header. Its engine genotypes every covered
// position from the counts of the bases its reads show there: one candidate
// alternate base (the most frequent other base, else the first other one),
// diploid likelihoods from a fixed base error rate, the reads handed on as
// the site's pileup. In gvcf mode every position that emits no variant,
// uncovered ones included, feeds reference confidence.
//
//     olvex ... --algo CallProbe [options] OUTPUT.vcf[.gz]
//     olvex --algo CallProbe --merge OUTPUT.vcf[.gz] PARTIAL... (no reads, no reference)
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/partial/PartialOrder.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/ErrorMessage.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The order of the letters ties three things together: baseCode returns these indexes, counts_
// uses them as its columns, and candidate returns one that step turns back into a letter.
const char kBases[] = "ACGT";

// The index of an upper-case base in kBases, 4 for any other letter.
int baseCode(char b) {
    switch (b) {
        case 'A':
            return 0;
        case 'C':
            return 1;
        case 'G':
            return 2;
        case 'T':
            return 3;
        default:
            return 4;
    }
}

// The options parsed here are members of the algo or its base, and the engines work from them. The
// algo handles setup, opening and joining, while Engine does the calling for one window at a time.
class CallProbe : public VariantCallAlgo {
public:
    // Each step rebuilds the reference bases, the known sites and the base counts before it looks
    // at any position. The buffers are members only so that their memory is reused; no count or
    // gathered run carries over to the next window.
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(AlgoContext* c, CallProbe* probe) : VariantCallAlgo::Engine(c, probe) {}

        void step(uint32_t from, uint32_t to) override {
            // No read is needed again once its window is done, so the cache may drop everything
            // before the next window.
            needFrom = to;
            const uint32_t length = ctx->contig ? static_cast<uint32_t>(std::max(ctx->contig->length, 0)) : to;
            // One base past the window: a variant ending there records it.
            const uint32_t refTo = std::max(to, std::min(to + 1, length));
            // Filling with N first means that a run without a reference sees only N. baseCode then
            // gives 4 for every position, and none of them is genotyped.
            refBases.assign(refTo - from, 'N');
            if (ctx->reference && ctx->reference->fetch(ctx->shard.contig, from, refTo, refBases.data()) < 0)
                throw std::runtime_error(errorMessage("%s: failed to read the reference at %s:%u", algo->name.c_str(),
                                                      ctx->shard.contig, from));
            refStart = static_cast<int32_t>(from);
            refEnd = static_cast<int32_t>(refTo);

            knownSites.clear();
            if (dbsnp) {
                dbsnp->advance(from, to);
                dbsnp->query(from, to, knownSites);
            }
            // This must come before the loop: depthAt, candidate, genotype and addRow all read the
            // counts made here, and reads_ becomes the pileup passed to emitVariant.
            countBases(from, to);

            const size_t nSamples = sampleNames->size();
            likelihoods_.resize(nSamples);
            runFrom_ = from;
            runBases_.clear();
            runDepths_.clear();
            runRows_.clear();
            for (uint32_t p = from; p < to; ++p) {
                const size_t i = p - from;
                const int r = baseCode(refBases[i]);
                int depth = 0;
                for (size_t s = 0; s < nSamples; ++s) depth += depthAt(s, i);
                int emitted = 0;
                // A reference letter other than A, C, G or T has no index to compare with, and
                // without bases there is nothing to genotype. Such positions keep emitted at 0 and
                // in gvcf mode still get a row.
                if (r < 4 && depth > 0) {
                    const int alt = candidate(i, r);
                    // The allele is one letter inside the static kBases, so the pointer stays
                    // valid for the whole run.
                    alts_.assign(1, Allele{kBases + alt, 1, 0});
                    for (size_t s = 0; s < nSamples; ++s) genotype(s, i, r, alt, likelihoods_[s]);
                    double qual = 0;
                    emitted = computeQual(alts_, likelihoods_, qual, emitMode, true, callConf, emitConf);
                    if (emitted != 0) {
                        // The run before the variant goes out first, so the base receives
                        // positions in ascending order. With a window from 100 and a variant at
                        // 103, this hands over 100 to 102, and the next run starts at 104.
                        flushRun();
                        const Allele refAllele{refBases.data() + i, 1, 0};
                        emitVariant(p, refAllele, alts_, likelihoods_, &reads_, nullptr, nullptr, qual);
                        runFrom_ = p + 1;
                    }
                }
                if (emitted == 0 && emitMode == EMIT_GVCF) addRow(i, r);
            }
            // Hands over the tail of the window. The next step clears the run buffers, so rows
            // left here would be lost.
            flushRun();
        }

    private:
        static constexpr double kErrorRate = 0.01;

        // Per sample and window position the counts of A, C, G, T and other
        // letters that the reads show there: adapter-clipped aligned bases,
        // as the annotation context counts them for AD and DP.
        void countBases(uint32_t from, uint32_t to) {
            // The width leaves out the extra reference base that step may have fetched, so counts
            // exist for the positions of the window only.
            width_ = to - from;
            counts_.assign(sampleNames->size() * width_ * 5, 0);
            reads_.clear();
            // Without a read cache the counts stay zero and the pileup empty, so every position is
            // treated as uncovered.
            if (!ctx->cache) return;
            ctx->cache->getReads(from, to, 0, reads_);
            for (const Read* read : reads_) {
                const int32_t id = readSampleId(*read);
                // The read's sample id is translated to an output column. Ids outside the table
                // and negative columns are skipped, which keeps the index into counts_ in range.
                if (id < 0 || static_cast<size_t>(id) >= sampleIndex->size()) continue;
                const int col = (*sampleIndex)[static_cast<size_t>(id)];
                if (col < 0 || read->nCigar == 0 || read->pos < 0) continue;
                int32_t begin = static_cast<int32_t>(from), end = static_cast<int32_t>(to);
                // Narrows begin and end to the part of the window outside the adapter; a read with
                // nothing left there is skipped.
                adapterClipWindow(*read, begin, end);
                if (begin >= end) continue;
                CigarCursor c;
                // Only aligned segments are visited, so inserted, deleted and clipped bases add
                // nothing to the depth.
                CigarCursor::init(*read, c, Locus(begin), Locus(end), CIGAR_KIND_MATCH);
                const char* seq = nullptr;
                while (CigarCursor::next(*read, c)) {
                    if (!seq) seq = read->getSeq();
                    for (uint32_t q = c.sloc; q < c.eloc; ++q) {
                        // Converts a reference position to an offset in the read: in a segment
                        // starting at reference 100 and read offset 5, position 103 is read base
                        // 8.
                        const int32_t off = c.soff + static_cast<int32_t>(q - c.sloc);
                        if (off < 0 || off >= read->len) continue;
                        // The cell is (column * width + position) * 5 + base. With a width of 100,
                        // a T of column 1 at window offset 7 lands in (100 + 7) * 5 + 3 = 538.
                        ++counts_[(static_cast<size_t>(col) * width_ + (q - from)) * 5 + baseCode(seq[off])];
                    }
                }
            }
        }

        const int* countsAt(size_t sample, size_t i) const { return counts_.data() + (sample * width_ + i) * 5; }

        // The fifth counter, for other letters, is left out: a position covered only by N counts
        // as depth 0.
        int depthAt(size_t sample, size_t i) const {
            const int* n = countsAt(sample, i);
            return n[0] + n[1] + n[2] + n[3];
        }

        // The most frequent base other than the reference over all samples,
        // else the first other base.
        int candidate(size_t i, int ref) const {
            // The strict comparison keeps the earlier letter on a tie. With reference A and totals
            // C 2, G 5, T 5 the result is G; with no other base seen it is C. The caller
            // guarantees that ref is 0 to 3.
            int total[4] = {0, 0, 0, 0};
            for (size_t s = 0; s < sampleNames->size(); ++s)
                for (int b = 0; b < 4; ++b) total[b] += countsAt(s, i)[b];
            int best = -1;
            for (int b = 0; b < 4; ++b)
                if (b != ref && (best < 0 || total[b] > total[best])) best = b;
            return best;
        }

        // Diploid likelihoods of 0/0, 0/1 and 1/1; empty for a sample
        // without bases here.
        void genotype(size_t sample, size_t i, int ref, int alt, GenotypeLikelihoods& gl) const {
            // The slot is reused from position to position, so the old values must be cleared
            // before the early return for an uncovered sample.
            gl.ploidy = 2;
            gl.gl.clear();
            if (depthAt(sample, i) == 0) return;
            const double e = kErrorRate;
            const int* n = countsAt(sample, i);
            double hom0 = 0, het = 0, hom1 = 0;
            for (int b = 0; b < 4; ++b) {
                if (n[b] == 0) continue;
                // A base that is neither ref nor alt has e / 3 under both alleles and lowers all
                // three genotypes equally. Three reference bases and one alternate give about
                // -2.49, -1.22 and -7.44, so 0/1 is the most likely.
                const double p0 = b == ref ? 1 - e : e / 3, p1 = b == alt ? 1 - e : e / 3;
                hom0 += n[b] * std::log10(p0);
                het += n[b] * std::log10((p0 + p1) / 2);
                hom1 += n[b] * std::log10(p1);
            }
            gl.gl = {hom0, het, hom1};
        }

        // The reference-confidence row of position i: reference against any
        // other base, for the one sample of gvcf mode (0, 0, 0 uncovered).
        void addRow(size_t i, int ref) {
            const double e = kErrorRate;
            const int* n = countsAt(0, i);
            double hom0 = 0, het = 0, hom1 = 0;
            for (int b = 0; b < 4; ++b) {
                if (n[b] == 0) continue;
                // Here the second allele stands for all three other bases together, so a
                // non-reference base gets (1 - e) / 3 rather than the 1 - e that genotype gives
                // its single alternate.
                const double p0 = b == ref ? 1 - e : e / 3, p1 = b == ref ? e : (1 - e) / 3;
                hom0 += n[b] * std::log10(p0);
                het += n[b] * std::log10((p0 + p1) / 2);
                hom1 += n[b] * std::log10(p1);
            }
            // The three buffers grow together, by one base, one depth and three likelihoods,
            // because flushRun derives the end of the run from the number of bases alone.
            runBases_.push_back(refBases[i]);
            runDepths_.push_back(depthAt(0, i));
            runRows_.insert(runRows_.end(), {hom0, het, hom1});
        }

        // Hands the positions gathered since runFrom_ to the blocks.
        void flushRun() {
            // The run is empty outside gvcf mode, between adjacent variants and after a variant on
            // the last position; then nothing is passed on. The final 3 is the number of
            // likelihoods per position.
            if (!runBases_.empty())
                addRefConfidence(runFrom_, runFrom_ + static_cast<uint32_t>(runBases_.size()), runBases_.data(),
                                 runDepths_.data(), runRows_.data(), 3);
            runBases_.clear();
            runDepths_.clear();
            runRows_.clear();
        }

        ReadList reads_;
        // Ordered by sample, then window position, then base code; resized and zeroed for every
        // window.
        std::vector<int> counts_;
        size_t width_ = 0;
        std::vector<Allele> alts_;
        std::vector<GenotypeLikelihoods> likelihoods_;
        // First position of the current run. In gvcf mode, runFrom_ plus the size of runBases_ is
        // the next position to be handled.
        uint32_t runFrom_ = 0;
        std::vector<char> runBases_;
        std::vector<int32_t> runDepths_;
        std::vector<double> runRows_;
    };

    CallProbe(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
        setCommandLine(argc, argv);
        std::vector<std::string> annotationList;
        std::string bands, splitPath;
        bool merge = false;
        AlgoOptions options;
        options.list("annotation", annotationList, "Annotations to include, or exclude using '!' prefix")
            .text("dbsnp", dbsnpPath, "dbSNP file")
            .letter('d')
            .real("call_conf", callConf, "Call confidence level (default: 30)")
            .kind(NumberKind::phredConfidence())
            .real("emit_conf", emitConf, "Emit confidence level (default: 30)")
            .kind(NumberKind::phredConfidence())
            .custom("emit_mode", 1, "Emit mode: variant, confident, all or gvcf (default: variant)",
                    [this](const char* arg) { emitMode = parseEmitMode(arg); })
            .integer("var_type", varTypes, "Variant types to call, as a bit set (default: 3)")
            .kind(NumberKind::own("a set of variant-type bits", 1, 15))
            .text("given", givenPath, "Alleles to genotype")
            .text("gq_bands", bands, "GQ band thresholds (default: 1-60,60-99/10,99)")
            .real("snp_heterozygosity", priors.snpHeterozygosity, "SNP heterozygosity (default: 0.001)")
            .kind(NumberKind::positiveFraction())
            .real("indel_heterozygosity", priors.indelHeterozygosity, "Indel heterozygosity (default: 0.000125)")
            .kind(NumberKind::positiveFraction())
            .text("split_by_sample", splitPath, "Sample groups of the split output")
            .mergeFlag(merge, "Join the partial files after the output name")
            .usage("Usage for %s:\n  olvex ... --algo %s [algo_options] output.vcf\n\n");
        if (ctx->mode != HELP_MODE) loadModel(argc, argv, options);
        // When parse returns false, construction ends here with the output path and merge inputs
        // unset.
        if (!options.parse(*this, argc, argv)) return;
        std::vector<std::string> args = options.args();
        outputPath = args.front();
        // Partial files are inputs, not outputs.
        outputPaths.assign(1, outputPath);
        setAnnotations(annotationList);
        // An empty text leaves the base's default bands in place.
        if (!bands.empty() && !parseGQBands(gqBands, bands.c_str()))
            throw std::invalid_argument(name + ": invalid GQ bands " + bands);
        if (!splitPath.empty()) loadSplitConfig(splitPath);
        if (merge) {
            if (ctx->mode != NON_TRAVERSAL_MODE)
                throw std::invalid_argument(name + ": --merge takes neither reads nor a reference");
            // Joined by the base's open, after the run's file check.
            mergeMode = true;
            // The first argument is the output; the ones after it are the partial files, put in
            // joining order here.
            mergeInputs = orderVcfPartials(name, "--merge", outputPath,
                                           std::vector<std::string>(args.begin() + 1, args.end()), PartialJoin::APPEND);
        }
    }

    void open() override {
        // The alleles are loaded only for runs that traverse the genome; a merge or a help request
        // does not touch the file.
        if (!givenPath.empty() && ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE) {
            given = std::make_unique<VCFCache>(givenPath.c_str(), GenomeIndex::Param());
            if (ctx->reference) {
                std::vector<Contig> contigs;
                std::map<std::string, int> byName;
                ctx->reference->getContigs(&contigs, &byName);
                if (!given->checkContigs(contigs, byName, false))
                    throw std::invalid_argument(
                        errorMessage("%s: contigs in vcf %s are not compatible with the reference", name.c_str(),
                                     givenPath.c_str()));
            }
        }
        // Called last, so that a file of given alleles with incompatible contigs stops the run
        // before the base opens its output.
        VariantCallAlgo::open();
    }

    Algo::Engine* newEngine(AlgoContext* threadCtx, int) override { return new Engine(threadCtx, this); }

private:
    int parseEmitMode(const char* word) const {
        // The index of the word is stored as emitMode and compared with EMIT_GVCF, so this order
        // must match the base's constants. Case is ignored.
        static const char* const kModes[] = {"variant", "confident", "all", "gvcf"};
        for (int m = 0; m < 4; ++m)
            if (strcasecmp(word, kModes[m]) == 0) return m;
        throw std::invalid_argument(name + ": unknown emit mode " + word);
    }
};

TemplateAlgoBuilder<CallProbe> callProbeBuilder("CallProbe", "_test");

}  // namespace

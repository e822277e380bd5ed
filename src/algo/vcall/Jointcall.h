#pragma once
// Jointcall: joint genotyping of GVCF files. It reads no alignments: every
// input is a GVCF of one or more samples (reference blocks with END and the
// <NON_REF> allele, variant records with likelihoods for <NON_REF>), and the
// output is one VCF over all their samples.
//
//     olvex -r ref.fa --algo Jointcall -v a.g.vcf.gz -v b.g.vcf.gz [options] out.vcf[.gz]
//     olvex -r ref.fa --algo Jointcall [options] out.vcf[.gz] a.g.vcf.gz b.g.vcf.gz ...
//     ... out.vcf[.gz] -              (the input paths one a line on standard input)
//     olvex --algo Jointcall --merge out.vcf[.gz] PARTIAL...   (no reference, no reads)
//
// Construction parses the options and gathers the input list; open opens
// every input (one VCFCache each, kept by the algo) and merges their headers
// into the output header on the task pool (mergeVCFHeaders): output samples
// in input order, each input's sample map into them, the samples' ploidies
// from the inputs' first records. After open the inputs, sample maps,
// caches, ploidies and header do not change; engines read them without
// locks and make their own cache copies.
//
// The engine's site routines (mergeBndHap, sumLikelihoods with
// selectAlleles, mergeGenotypes) turn the records of many inputs at one
// position into one site: breakend alleles merged by their BNDHAP
// haplotypes, the alternate alleles cut to the best `max_alt_alleles`, and
// every sample's PL, AD, SAC, DP and pass-through FORMAT values mapped onto
// the merged allele list.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/vcalgo/AlleleCount.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "readdata/Contig.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/vcf/Allele.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

// The GVCF allele <NON_REF>; the spanning deletion "*".
bool isNonRef(const Allele& a);
bool isStar(const Allele& a);

// The settings of joint genotyping, shared read-only by the engines.
struct JointcallParam {
    int max_alt_alleles = 100;    // 0: no limit
    int min_bndhap_overlap = 20;  // sequence two breakend haplotypes must share to merge; no option sets it
    bool uniquify_samples = false;
};

class Jointcall : public VariantCallAlgo {
public:
    using Param = JointcallParam;
    class Engine;

    Jointcall(AlgoContext* ctx, int argc, char** argv);
    ~Jointcall() override;

    // Outside the non-traversal and help modes mergeVCFHeaders, after the
    // soft limit of open descriptors is raised to the hard one (every
    // engine holds a handle per input); then the base's open (samples,
    // standard lines, annotators, writer).
    void open() override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // "input file size" of every input in order (-1 for one that cannot be
    // opened), then the base's lines.
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    // Opens and checks every input and builds the output header, the sample
    // maps and the ploidies: the inputs are cut into one chunk of
    // consecutive inputs per pool thread, each loaded by one pool task into
    // its own copy of the header, and the chunks are merged in order. A
    // failed input is printed as "NAME: MESSAGE" and fails the merge with
    // "NAME: Failed to open some input vcf files"; repeated sample names
    // fail with "NAME: Duplicate sample names" unless uniquify_samples.
    void mergeVCFHeaders();

    // Opens inputs[first, last) one after the other into `caches`, checks
    // each (contigs against the reference, the GVCF header marks), merges
    // its header into `header` (its samples appended, sampleMaps[i] their
    // columns there) and sets the ploidies of its samples from its first
    // record's GT (2 without one). Throws at the first input that fails,
    // with a message naming it; the inputs before it stay loaded.
    static void loadInputHeaders(const std::vector<std::string>& inputs, size_t first, size_t last,
                                 const GenomeIndex::Param& indexParam, std::vector<std::unique_ptr<VCFCache>>& caches,
                                 VCFHeader& header, std::vector<std::vector<int>>& sampleMaps,
                                 std::vector<int>& ploidies, const std::vector<Contig>& contigs,
                                 const std::map<std::string, int>& contigIndex);

    Param param;
    std::vector<std::string> inputs;  // input GVCF paths: the --vcf ones first
    // Per input: the output column of each of its samples.
    std::vector<std::vector<int>> sampleMaps;
    std::vector<std::unique_ptr<VCFCache>> caches;  // per input, the primary caches
    std::vector<int> ploidies;                      // per output sample
};

// The per-worker engine: for every position of its windows it takes the
// record of each input that starts at or covers the position, merges their
// alleles into one site, maps every sample onto them, computes QUAL and
// writes the site into the shard's part.
//
// Seams: a deletion called near a shard's end makes stop step on past the
// end up to the deletion's end, and that shard's records there stay. The
// next shard first steps over the positions before its start reached by
// the inputs' records, writing nothing, so its open deletions are those its
// neighbour had, then writes nothing up to their furthest end: every
// position is written once and keeps its "*" alleles.
class Jointcall::Engine : public VariantCallAlgo::Engine {
public:
    // One input's record at a site. `alts` holds the record's ALT alleles in
    // file order (a symbolic one as its one-byte code, "." none); each
    // allele's mark is its merged index: k > 0 merged alternate allele k, 0
    // the input's <NON_REF>, -1 not merged as itself (a "*" allele, or an
    // allele of a record that began before the site). An allele of length 0
    // is ignored at the site.
    struct Event {
        const VCFCache::Event* event = nullptr;  // null: the input has no record here
        const char* ref = nullptr;
        int32_t refLength = 0;
        std::vector<Allele> alts;
        const char* path = nullptr;  // the input's path, for messages
    };

    // One output sample's FORMAT values at a site, in merged-allele terms.
    struct GenotypeAttr {
        std::vector<int32_t> ad;   // per merged allele, REF first; empty when the input gave none
        std::vector<int32_t> sac;  // forward and reverse per merged allele; empty when the input gave none
        int32_t dp = 0;
        // The other FORMAT keys and values of the sample, in the input's
        // order, viewing the input's record.
        std::vector<std::pair<std::string_view, std::string_view>> format;
    };

    Engine(AlgoContext* ctx, Jointcall* algo);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Result* stop() override;

    // QUAL of the current site through computeQual: the number of
    // alternate alleles kept (a "*" outside every open deletion is dropped,
    // a kept deletion opens a span), -1 for a site to write without a
    // variant (emit modes "confident" and "all"), 0 for none.
    int computeSiteQual(uint32_t pos, const Allele& siteRef, std::vector<Allele>& alts,
                        std::vector<GenotypeLikelihoods>& likelihoods, double& qual, double callConfidence,
                        double emitConfidence, int mode, bool snp);

    // Merges the breakend alleles (first or last byte '.') of the records
    // starting at `pos` by their BNDHAP haplotypes, longest first: a shorter
    // allele that is the beginning (trailing '.') or the end (leading '.')
    // of a merged one joins it when the two haplotype sequences share at
    // least min_bndhap_overlap characters next to the breakpoint, and the
    // kept text is cut to the shared part. `alleles` and `texts` are
    // refilled with the merged alleles and their texts; every breakend
    // allele of those records gets its 0-based position there as its mark
    // (one without a BNDHAP value gets an entry of its own, text empty).
    static void mergeBndHap(std::vector<Event>& events, uint32_t pos, std::vector<Allele>& alleles,
                            std::vector<std::string>& texts, const Param& param);

    // Scores the `mergedCount` merged alternate alleles from the samples'
    // PL: per sample the genotype of best PL below the homozygous
    // reference's among those carrying an allele that stands for a merged
    // one adds its PL difference (negative) to each such allele. A sample
    // whose PL does not fit its GT and the record's alleles adds nothing
    // (mergeGenotypes reports it). scores[m - 1] is merged allele m's.
    static void sumLikelihoods(const std::vector<Event>& events, const std::vector<std::vector<int>>& sampleMaps,
                               size_t mergedCount, std::vector<double>& scores);
    // Keeps the `limit` lowest-scored merged alleles in their order (ties go
    // to the earlier allele), renumbers the events' marks and sets the
    // length of every allele whose merged allele went to 0. `texts`, when
    // as long as `alleles`, is cut alike.
    static void selectAlleles(std::vector<Event>& events, std::vector<Allele>& alleles, std::vector<std::string>& texts,
                              const std::vector<double>& scores, int limit);

    // Maps one input's record onto the merged alleles: fills `alleleMap`
    // (sized by the caller to the merged alternate count + 1; entry m the
    // input allele standing for merged allele m) and, for each of its
    // samples with an output column, that column's likelihoods (ploidy from
    // GT, -0.1 x PL per merged genotype; none without GT or PL) and FORMAT
    // values. A PL, AD or SAC list whose length does not fit the sample's
    // ploidy and the record's alleles throws std::runtime_error naming the
    // algo, the file and the position.
    static void mergeGenotypes(const Event& event, const std::vector<int>& sampleMap, std::vector<int>& alleleMap,
                               std::vector<int>& scratch, std::vector<GenotypeLikelihoods>& genotypes,
                               std::vector<GenotypeAttr>& attrs, const std::string& algoName);

    const Param* param;
    std::vector<std::vector<int>> sampleMaps;
    std::vector<std::vector<int>> alleleMaps;       // per input, rebuilt at every site
    std::vector<std::unique_ptr<VCFCache>> caches;  // this engine's copies, in input order
    const std::vector<int>* ploidies;
    std::vector<Allele> alleles;                 // the merged alternate alleles of the current site
    std::vector<GenotypeLikelihoods> genotypes;  // per output sample
    std::vector<char> alleleBuffer;              // extended alleles of the current site
    struct Span {
        uint32_t start, end;
    };
    std::vector<Span> openDeletions;  // deletions called in this shard, oldest first

private:
    void processWindow(uint32_t from, uint32_t to);
    void processSite(uint32_t pos, const std::vector<const VCFCache::Event*>& at);

    const std::string* algoName;
    const std::vector<std::string>* inputPaths;
    const Algo* owner;
    bool seamPending = false;         // the shard's first step still has to rebuild the open deletions
    uint32_t writeFrom = 0;           // positions below are stepped over without writing
    std::vector<Event> events;        // per input, the current site's
    std::vector<GenotypeAttr> attrs;  // per output sample
    std::vector<std::string> bndTexts;
    std::vector<double> scores;
    std::vector<int> scratch;
};

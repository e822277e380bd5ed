#pragma once
// VariantCallAlgo: the base of every algo that writes variant calls. It owns
// what all callers share: the output header and its standard lines, the
// selected annotations and their annotators, the output writer (plain, GVCF
// or split by sample groups), the dbSNP and given-alleles caches, the
// genotype priors, the GVCF quality bands, the merge mode that joins partial
// outputs of earlier runs, and the run statistics.
//
// A caller's constructor:
//     VariantCallAlgo(ctx, argv[0]);            // defaults, contig and reference lines, samples, annotations
//     setCommandLine(argc, argv);               // the ZelkorinCommandLine.<algo> header line
//     declare its AlgoOptions in its own order: the shared ones through the
//       declare... helpers below, its own bound to its Param (marking the
//       options that name files with readsFile() or writesFile())
//     loadModel(argc, argv, options);           // --model FILE: the model's option words spliced in
//     options.parse(...) into the settings below
//     if (!takeOutput(options)) return;         // merge mode: partials ordered; open joins them, nothing else
//     checkInputs(...), its own checks, applySelections()
// then open (header written), engines per thread, accumulate per shard,
// close and report.
//
// Threads: construction, open, close and report run on one thread at a time;
// accumulate runs on the merging thread. Engines read the settings, header,
// annotators and bands after open without locks; nothing changes them during
// the traversal.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/partial/ShardPart.h"
#include "algo/vcalgo/AlleleCount.h"
#include "readdata/ReadList.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/vcf/Allele.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

class AlgoOptions;
class AnnotationContext;
class Annotator;
class FastaReference;
class AnnotatorBuilder;
class Read;
class VCFWriter;
struct ReadClip;

// The emit mode of a caller, chosen by its "emit_mode" option.
enum EmitMode : int {
    EMIT_VARIANT = 0,    // "variant": only confident variant sites
    EMIT_CONFIDENT = 1,  // "confident": also sites confidently without a variant
    EMIT_ALL = 2,        // "all": every genotyped site
    EMIT_GVCF = 3,       // "gvcf": variant sites and reference-confidence blocks, one sample only
};

// Variant type bits of varTypes and of classifyAlleles.
enum : int {
    VARTYPE_SNP = 1,
    VARTYPE_INDEL = 2,  // length change
    VARTYPE_MNP = 4,
    VARTYPE_BND = 8,  // breakend
};

class VariantCallAlgo : public Algo {
public:
    class Engine;

    // Heterozygosities and the per-ploidy prior caches (ordered map from total
    // ploidy N to N + 1 log10 priors), filled by the engines.
    struct Priors {
        double snpHeterozygosity = 0.001;
        double indelHeterozygosity = 0.000125;
        std::map<int, std::vector<double>> snpCache;
        std::map<int, std::vector<double>> indelCache;

        // The log10 priors of 0..N alternate copies among N chromosomes:
        // entry i > 0 is log10(h / i), entry 0 takes the rest. Computed once
        // per N and kind; the reference stays valid while the cache lives.
        // When the non-reference priors sum above 1, prints the largest
        // heterozygosity that would do and throws std::runtime_error.
        const std::vector<double>& get(int totalPloidy, bool snp);
    };

    // One shard's temporary VCF part with its contig index and edge blocks.
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        // 1024 bytes and 16 for every position the two edge blocks hold.
        size_t memoryUsage() const override;

        ShardPart part;  // the shard's records
    };

    VariantCallAlgo(AlgoContext* ctx, const std::string& name);
    // The writer is gone after close; one left by a failed run goes here,
    // with the caches and annotators.
    ~VariantCallAlgo() override;

    // The options every caller declares alike, each bound to its field
    // below; a caller declares them where its own option order has them.
    AlgoOptions& declareAnnotation(AlgoOptions& options);  // --annotation LIST: annotationArgs
    AlgoOptions& declareDbsnp(AlgoOptions& options);       // --dbsnp, -d FILE: dbsnpPath
    AlgoOptions& declareCallConf(AlgoOptions& options);    // --call_conf X: callConf
    // --emit_conf X: emitConf, not above callConf (declared first)
    AlgoOptions& declareEmitConf(AlgoOptions& options);
    // --emit_mode: "variant", "confident" or "all", with `gvcf` also "gvcf",
    // in any case; anything else "NAME: unknown emit mode TEXT".
    AlgoOptions& declareEmitMode(AlgoOptions& options, bool gvcf);
    AlgoOptions& declareGiven(AlgoOptions& options);  // --given FILE: givenPath
    // --gq_bands LIST: gqBands by parseGQBands ("NAME: invalid GQ bands
    // TEXT", "NAME: too many GQ bands in TEXT (at most 1000)"); without it
    // gvcf output takes the default bands.
    AlgoOptions& declareGQBands(AlgoOptions& options);
    // --merge: mergeMode; the positional words are then the output and the
    // partial files.
    AlgoOptions& declareMerge(AlgoOptions& options);
    AlgoOptions& declareSample(AlgoOptions& options);  // --sample LIST, not listed: sampleArgs
    AlgoOptions& declareIndelHeterozygosity(AlgoOptions& options);
    AlgoOptions& declareSnpHeterozygosity(AlgoOptions& options);
    // --ploidy N in [1, max] into the caller's own field.
    AlgoOptions& declarePloidy(AlgoOptions& options, int& ploidy, int max);
    // --pcr_indel_model WORD: "none", "hostile", "aggressive" or
    // "conservative" in any case, 0 to 3 into `model`; anything else "NAME:
    // invalid PCR indel model TEXT". `help` names the caller's default.
    AlgoOptions& declarePcrIndelModel(
        AlgoOptions& options, int& model,
        const char* help =
            "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)");

    // After a caller's options: the first positional word is the output, and
    // it and the split groups are the files the algo writes. In merge mode
    // the partial files after it are put in genome order (mergeFromArgs) and
    // false is returned: the caller's construction is done, and open joins
    // them once the run has checked its files.
    bool takeOutput(const AlgoOptions& options);
    // The selections of a traversal, each when given, in this order: the
    // --given sites opened (refused in gvcf emit mode: "NAME: cannot specify
    // a given vcf in gvcf emit mode"), the --sample columns selected, the
    // --annotation list applied.
    void applySelections();

    // The command-line text of the algo segment (credentials of URLs taken
    // out) into the header line ZelkorinCommandLine.<algo>.
    void setCommandLine(int argc, char** argv);

    // Replaces `argc`/`argv` when the words hold "--model FILE" or
    // "--model=FILE": the model's option words stand where the model was
    // named, and an option the command line gives as well takes the command
    // line's value (AlgoOptions::modelWords). The model may carry option
    // words of `options` only; positional words, "--model", "--merge" and
    // options that name files are refused. Throws std::invalid_argument with
    // the algo name.
    void loadModel(int& argc, char**& argv, AlgoOptions& options);

    // Reads a split-by-sample file: "group<TAB>sample<TAB>sample..." lines, a
    // line beginning with a tab continuing the group named before, "#" lines
    // skipped. Group names are the groups' output paths.
    void loadSplitConfig(const std::string& path);
    // --sample: the names become the output columns in this order, each
    // read sample id mapped to its column (-1 for the others). A repeated
    // name or one the inputs lack is printed, every one, before the one
    // std::invalid_argument "NAME: invalid sample list".
    void selectSamples(const std::vector<std::string>& names);
    // --given: the sites file as the given-alleles cache, its contigs
    // checked against the reference's ("NAME: contigs in vcf PATH are not
    // compatible with the reference").
    void openGivenAlleles(const std::string& path);
    // Merge mode: joins the partial files, in order, into outputPath. A join
    // that fails removes the output (and the split groups' files) it began.
    void mergePartials(const std::vector<std::string>& partials);
    // Merge mode from the algo's words (the output, then the partial files):
    // checkMergeArgs, then mergeInputs in genome order (orderVcfPartials:
    // partial files that overlap, are not whole, are compressed otherwise
    // than the output or whose header differs from the first's are
    // refused). Reads the partial files and writes nothing.
    void mergeFromArgs(const std::vector<std::string>& args);
    // The output writer, opened on `path`: a GVCFWriter, or a VCFSplitWriter
    // when groups are given outside sharded traversal (adds the RECID row to
    // the header; every configuration problem is printed before the one
    // exception).
    std::unique_ptr<GVCFWriter> createWriter(const std::string& algoName, const std::string& path,
                                             const std::map<std::string, std::vector<std::string>>& groups,
                                             VCFHeader& hdr, const GenomeIndex::Param& param);

    // Outside the non-traversal and help modes: the header step (initHeader),
    // then every annotator's rows, the writer (partial in sharded
    // traversal) and the header written. In merge mode: mergePartials of
    // mergeInputs, and nothing else.
    void open() override;
    // The caller's own header lines and selections before the annotators are
    // made. By default the samples, LowQual (when a site may be written
    // below the call confidence), SVTYPE and BNDHAP for breakends, DB with
    // --dbsnp (whose contigs must match the reference's), the standard
    // FORMAT rows; in gvcf mode (one sample only) NON_REF, END and one
    // GVCFBlock line per GQ band.
    virtual void initHeader();
    void close() override;
    // Appends the shard's part through the writer, which joins the edge
    // blocks across the seam, and removes the part.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    // Annotation selection. add: false when no builder of the name applies
    // to this algo; remove: the same, and nothing happens for a name not
    // selected.
    bool addInfoAnnotation(const std::string& name);
    bool addFormatAnnotation(const std::string& name);
    bool removeInfoAnnotation(const std::string& name);
    bool removeFormatAnnotation(const std::string& name);
    // Applies the items of a user's list in order: "none" clears, "!NAME"
    // removes, NAME adds (INFO first, FORMAT when INFO does not know it),
    // empty items are skipped. Every unknown name is printed before the one
    // std::invalid_argument.
    void setAnnotations(const std::vector<std::string>& names);
    // One annotator per chosen builder, holding every selected name it
    // serves; each adds its header rows.
    void initAnnotators();

    VCFHeader header;
    std::vector<std::unique_ptr<Annotator>> annotators;
    std::set<std::string> infoAnnotations;
    std::set<std::string> formatAnnotations;
    std::vector<std::string> sampleNames;  // output columns
    std::vector<int> sampleIds;            // per output sample: the sample id its reads carry
    std::vector<int> sampleIndex;          // per read sample id: output column, -1 for none
    double callConf = 30;
    double emitConf = 30;
    int emitMode = EMIT_VARIANT;
    int varTypes = VARTYPE_SNP | VARTYPE_INDEL;
    std::unique_ptr<GVCFWriter> writer;     // a VCFSplitWriter for split output
    std::vector<int> gqBands;               // ascending bounds ending with INT_MAX; empty until set
    std::vector<std::string> partialFiles;  // joined so far
    std::vector<std::string> mergeInputs;   // merge mode: the partial files in the order open joins them
    std::string outputPath;
    std::string dbsnpPath;
    std::string givenPath;
    std::vector<std::string> annotationArgs;  // items of every --annotation
    std::vector<std::string> sampleArgs;      // items of every --sample
    bool mergeMode = false;                   // --merge
    std::map<std::string, std::vector<std::string>> splitGroups;
    std::unique_ptr<VCFCache> dbsnp;  // opened by open
    std::unique_ptr<VCFCache> given;  // openGivenAlleles
    Priors priors;
    std::string modelPath;
    std::string modelId;
    std::vector<std::string> modelParams;
    std::vector<char*> argvStore;

private:
    AnnotatorBuilder* applicableBuilder(bool info, const std::string& name) const;
};

// The engine base of every caller: a caller's engine implements step and,
// for each genotyped site in position order, calls computeQual, then
// emitVariant for a site to write, and in gvcf mode addRefConfidence for the
// positions between its variants. The base writes the shard's records into
// a temporary part through its clone of the algo's writer and folds
// reference-confidence positions into GQ-band blocks; the shard's first
// block (head) and its still open block (tail) leave in the Result, for the
// writer to join with the neighbouring shards.
//
// Per shard: start (opens the part), the caller's steps, stop (closes the
// part, hands over the Result). Callers override start and stop by wrapping
// these. Everything here belongs to the engine's thread; the algo's header,
// annotators, samples and bands are only read.
class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, VariantCallAlgo* algo);
    ~Engine() override;

    void start() override;
    Result* stop() override;
    // What stop does, into a result of the caller's own (derived) kind.
    void finishShard(Result& result);

    // Writes one finished record into the part and indexes it. A write the
    // part refuses is reported (perror of the part) and thrown.
    virtual void write(const VCFRecord& rec);

    // Site quality from the samples' likelihoods (empty lists are left out)
    // with the allele-count model and the priors: the number of confident
    // alternate alleles, -1 for a site to emit without a variant, 0 for
    // nothing to emit. Outside gvcf mode an allele not confident is dropped
    // (its length set to 0) unless the algo genotypes given alleles. `qual`
    // receives QUAL whenever the site has called samples. `alts` holds at
    // least one allele.
    int computeQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& likelihoods, double& qual,
                    int mode, bool snp, double callConfidence, double emitConfidence);
    // computeQual in two steps, for a caller that judges some alleles by a
    // model of its own between them: the allele-count model of `alts`
    // alternates into `result` (false, and nothing run, when no sample has
    // likelihoods), then the decision on `alleleCounts` as computeQual takes
    // it.
    bool computeAlleleCounts(size_t alts, const std::vector<GenotypeLikelihoods>& likelihoods, bool snp,
                             AlleleCountResult& result);
    int qualFromAlleleCounts(std::vector<Allele>& alts, double& qual, int mode, double callConfidence,
                             double emitConfidence);

    // Annotates one site into the record and writes it: site and genotype
    // fields, every annotator, LowQual below the call confidence, ID and DB
    // from the first matching known site. A block holding positions is closed
    // first; afterwards the block waits behind the site's end.
    // `likelihoods` may be changed (a flat sample is emptied).
    void emitVariant(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                     std::vector<GenotypeLikelihoods>& likelihoods, const ReadList* pileup,
                     const std::vector<ReadClip>* clips, const double* readLikelihoods, double qual);

    // Writes a finished site record where the reference blocks meet it: a
    // block holding positions is closed first (or, before any, the shard's
    // head is decided empty at the record); afterwards the block waits
    // behind the record's end, whose reference base is `endBase` ('.' when
    // outside the window). The writer's seam scan relies on this order to
    // drop what two shards both wrote.
    void writeBetweenBlocks(const VCFRecord& rec, char endBase);

    // The site's part of an annotation context that the engine knows: the
    // position, alleles and allele classes, the reference window, the output
    // columns, the header and the context. The pointers stay valid while the
    // engine's window does.
    void fillSiteContext(AnnotationContext& site, uint32_t pos, const Allele& ref, const std::vector<Allele>& alts);
    // The same for an engine that keeps a reference window of its own (the
    // tumor/normal callers' regions): the annotators read `window`'s bases
    // for [windowStart, windowEnd), which must stay while the site is
    // annotated, not the base engine's window.
    void fillSiteContext(AnnotationContext& site, uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                         const std::vector<char>& window, uint32_t windowStart, uint32_t windowEnd);

    // Folds positions [from, to) into reference blocks (gvcf mode). Per
    // position p (index p - from): its reference base, depth and a row of n
    // >= 2 log10 genotype likelihoods, reference genotype first. Positions
    // the block already covers, or that a waiting variant covers, are
    // skipped. The block's new end.
    uint32_t addRefConfidence(uint32_t from, uint32_t to, const char* bases, const int32_t* depths, const double* rows,
                              int n);

    // Closes `block`: written as a block record, or kept as the shard's head
    // when none is decided yet; the block is then empty at its old end.
    void flushBlock();

    VCFHeader* header;
    const std::vector<std::unique_ptr<Annotator>>* annotators;
    const std::vector<std::string>* sampleNames;
    const std::vector<int>* sampleIds;
    const std::vector<int>* sampleIndex;
    std::string outputPath;
    ShardPart part;  // the current shard's records, from start to stop
    double callConf;
    double emitConf;
    int emitMode;
    int varTypes;
    std::unique_ptr<VCFWriter> writer;  // clone of the algo's writer; null without one
    const std::vector<int>* gqBands;
    // The block being built: consecutive positions whose GQ stays in one
    // band, closed when the GQ leaves it, before a variant, at a gap and at
    // the contig's end.
    GQBlock block;
    GQBlock headBlock;  // the shard's first block, kept out of the part; start UINT32_MAX: not decided
    Priors priors;
    AlleleCountResult alleleCounts;  // of the last computeQual
    VCFRecord record;
    std::unique_ptr<VCFCache> dbsnp;  // per-thread copies of the algo's caches, or null
    std::unique_ptr<VCFCache> given;
    // Known sites overlapping the current window in position order, filled
    // by the caller per window; emitVariant sets entries it has passed to
    // null.
    std::vector<const VCFCache::Event*> knownSites;
    int32_t refStart = 0;  // the window [refStart, refEnd) whose bases refBases holds
    int32_t refEnd = 0;
    std::vector<char> refBases;

private:
    // ID and DB from the first known site at the record's position that
    // has its reference allele and one of its alternate alleles.
    void markKnownSite(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts);
    static void emptyAt(GQBlock& b, uint32_t at);

    VariantCallAlgo* owner_;
    const char* refWindow_ = nullptr;  // the annotation context's window: refBases.data() or the engine's own
};

// The GQ band bounds of "lo-hi/step,..." items ("n" alone is n-(n+1)); a
// null text gives only INT_MAX. False for a bad item (bands then keeps what
// was added before it), and for a list of more than kMaxGQBounds bounds,
// which is refused before it is expanded (`tooMany` then true).
bool parseGQBands(std::vector<int>& bands, const char* text, bool* tooMany = nullptr);
// GQ stops at 99: far more bounds than that can only be a mistake.
constexpr size_t kMaxGQBounds = 1000;
// The assembly a reference path names: "hg18", "hg19", "b36", "b37",
// "hg38" or "unknown".
std::string guessAssembly(const std::string& referencePath);
// The header lines a VCF output takes from its reference: one "contig"
// definition per contig in the reference's order (ID, length, assembly =
// guessAssembly of the reference path) and the plain line
// "reference=file://PATH" (PATH as base/RedactUrl.h displayName shows it).
void addReferenceLines(VCFHeader& header, const FastaReference& reference);
// Merge mode's checks of an algo's positional words (the output, then the
// partial files), before anything is joined: a run with a reference or
// reads is refused ("NAME: --merge must not have input reference or bam
// files"), as is one without partials ("NAME: no partial files for merge").
// std::invalid_argument.
void checkMergeArgs(const Algo& algo, const std::vector<std::string>& args);
// The VARTYPE_ bits of a site's alternate alleles against its reference.
int classifyAlleles(const Allele& ref, const std::vector<Allele>& alts);
// One --kmer_sizes argument applied to `sizes`: a leading "+" appends,
// anything else replaces the list. Items are base-0 integers (decimal, 0x
// hexadecimal, leading-0 octal) from 1 up, each consumed whole up to a comma
// or the end; an empty list is refused too. The refusal is "NAME: kmer size
// list " and the text, with its "+" when `quoteWhole`, else without.
void applyKmerSizes(std::vector<int>& sizes, const char* arg, const std::string& algoName, bool quoteWhole);
// The words of --pcr_indel_model by model number.
extern const char* const kPcrIndelModels[4];
// The model number of a --pcr_indel_model word in any case; -1 for any other
// text.
int pcrIndelModelOf(const char* text);
// The usage text of the callers that read alignments, for AlgoOptions::usage.
extern const char* const kReadCallerUsage;
// The INFO annotations every caller starts with, when a builder serves them.
const std::vector<const char*>& defaultInfoAnnotations();

#pragma once
// Somassem2: somatic SNVs, indels and multi-base events of a tumor sample,
// with an optional matched normal, by local assembly of active regions,
// read-haplotype likelihoods and a Dirichlet allele-fraction model. Every
// record leaves FILTER empty; downstream filters read its INFO and FORMAT
// values.
//
//     olvex -i tumor.bam -i normal.bam -r ref.fa --algo Somassem2
//         --tumor_sample T [--normal_sample N] [options] out.vcf[.gz]
//     olvex --algo Somassem2 --merge out.vcf[.gz] PARTIAL...   (no reads, no reference)
//
// Construction parses and checks every option, resolves the tumor and
// normal samples from the input read groups and builds what the engines
// share read-only: the parameter block (each engine holds a copy as a base),
// the PairHMM with the haplotype model, the germline cache (its contigs
// checked against the reference) and, with --bam_output, the writer of
// realigned reads. In merge mode construction itself joins the partial files
// and nothing else runs but close.
//
// open adds the header (the caller's own lines, the sample columns tumor and
// normal, the annotations it selects) and opens the outputs and the
// panel-of-normals caches; accumulate joins each shard's VCF and BAM parts.
//
// Threads: after open the algo is only read by the engines (but for the
// atomic debug counters of evidence rounds); accumulate, on
// the merging thread, alone feeds the writers. The debug regions of
// `dbgloc` are written by constructors only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/FeatureTables.h"
#include "algo/onco/pair/TumorLocusPass.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "algo/onco/somassem/SomaticLikelihoodModel.h"
#include "algo/partial/ShardPart.h"
#include "algo/vcalgo/ActivityTracker.h"
#include "algo/vcalgo/DebugLocations.h"
#include "algo/vcalgo/DepthWindow.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/Logger.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/VCFCache.h"

class AlgoOptions;
class DataPlace;
struct ContaminationDownsampler;
class AssemblyResultSet;
class Haplotype;
class HapBamWriter;
class PairHMM;
class Read;
class RealignedRead;

// The tunable values of Somassem2, named after the options that set them.
// Fields no option sets are fixed for every run.
struct Somassem2Param {
    int prune_factor = 2;
    int min_base_qual = 10;  // handed to the assemblers
    std::vector<int> kmer_sizes = {10, 25};
    int assemble_mode = 1;  // bit 3 (8) also protects indel edges when trimming
    int resample_depth = 10000;
    int resample_read_len = 100;  // window of the engine's depth window
    // The feature-graph assembler's settings; its minMappingQuality is
    // min_map_qual.
    FeatureGraphParam featureGraph;
    bool detect_pon = false;  // the first input sample is the tumor
    float min_tumor_allele_frac = 1e-5f;
    float min_init_tumor_lod = 2.0f;  // tumor LOD an active locus needs
    // The tumor LOD an alternate allele needs to be emitted.
    float min_tumor_lod = 3.0f;
    double min_normal_lod = 2.2f;  // the float widened, unless given
    int max_normal_alt_cnt = 1;
    double max_normal_alt_frac = 0.03;
    int max_normal_alt_qsum = 20;
    int read_flag_mask = 0x40704;
    int read_flag_fixed = 0x40204;  // bits --read_flag_mask cannot change
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int contamination_downsample_mode = 1;
    double default_af = 0.001;  // population AF of an allele the germline VCF lacks
    double log10_somatic_prior = -6.0;
    int min_base_qual_clip = 10;  // base quality of the read clips; min_base_qual sets it too
    int min_map_qual = 20;
    int phmm_chunk_size = 12800;  // likelihood cells per pool task
    int pcr_indel_model = 3;      // 0 none, 1 hostile, 2 aggressive, 3 conservative
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0;
    bool clip_by_minbq = false;
    bool phasing = true;
};

// What the annotators of Somassem2 see of a site: the base context with the
// read-allele rows of the site (row per clip, reference first, NaN first for
// a clip not counted there) and the two samples' input ids.
class AnnotationContextSomassem2 : public AnnotationContext {
public:
    ~AnnotationContextSomassem2() override;

    int32_t normalSampleId = -1;  // -1: tumor-only
    int32_t tumorSampleId = -1;
};

class Somassem2 : public VariantCallAlgo {
public:
    using Param = Somassem2Param;
    class Engine;
    class Result;

    Somassem2(AlgoContext* ctx, int argc, char** argv);
    ~Somassem2() override;

    // The base's open with the caches of the panel of normals, then the
    // realigned-read BAM.
    void open() override;
    // The base's close, then the realigned-read BAM's.
    void close() override;
    // The shard's VCF part, then its realigned-read part.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // The caller's header: FORMAT AF, GQ, GT, PL; INFO ECNT, NLOD, N_ART_LOD,
    // IN_PON, TLOD, POP_AF, P_GERMLINE; the annotations it selects (PGT and
    // PID only with phasing); the tumor and normal columns (the normal first
    // only when its name sorts before the tumor's) with their
    // "tumor_sample" and "normal_sample" lines.
    void initHeader() override;

    // The process-wide debug regions of `dbgloc`.
    static DebugLocations& debugLocations();

    Param param;
    std::string tumorSample;
    std::string normalSample;
    int tumorSampleId = -1;   // input sample index, resolved at construction
    int normalSampleId = -1;  // -1: tumor-only calling
    std::string germlineVcf;
    std::unique_ptr<VCFCache> germline;  // made at construction, its contigs checked
    std::string ponPath;                 // a repeated --pon keeps the last
    std::vector<std::unique_ptr<VCFCache>> pon;
    bool call_pon_sites = false;
    double max_germline_af = 0.01;
    std::unique_ptr<PairHMM> hmm;  // null in merge and help mode
    std::string hapBamPath;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    std::string programCommandLine;  // the @PG CL of the realigned-read BAM
    // Region trimming: the trimmer's fixed sizes and its flags.
    int trimPadding = 150;
    int trimSnpPadding = 20;
    int trimIndelPadding = 25;
    bool protectIndelEdges = false;  // bit 3 of assemble_mode
    bool widenByDeletions = false;

    // Under debug bit `kDebugEvidenceRounds` the engines count, per scored
    // site (one with alternates, kept or not), the posterior rounds of its
    // tumor and normal evidence computations; close prints the mean and the
    // maximum per site. Without the bit nothing is counted.
    static constexpr int kDebugEvidenceRounds = 0x200;
    std::atomic<uint64_t> evidenceSites{0};
    std::atomic<uint64_t> evidenceRounds{0};
    std::atomic<uint64_t> evidenceMaxRounds{0};
    // Adds one region's counts (any thread).
    void addEvidenceRounds(uint64_t sites, uint64_t rounds, uint64_t maxRounds);

    static Logger log;
    // How Somassem2 runs the shared region machinery.
    static const TumorNormalRules& regionRules();

protected:
    // A shard's realigned reads reach back this far before its end: the next
    // shard's regions start at that end, their reads a padding before it.
    // The haplotype BAM of a shard is merged up to that point.
    static constexpr uint32_t kRegionReadPadding = 100;
    // The variant-calling base alone, for a caller that declares its own
    // options and shares the rest.
    Somassem2(AlgoContext* ctx, const char* algoName);
    // The read-group samples as tumor and normal (the tumor's name taken in
    // panel-of-normals mode).
    void resolveSamples();
    // What the option table reads before it becomes parameters.
    struct OptionWords {
        int phasing = 1;
        int extendSoftclip = 1;  // the flag is set by exactly 1
        int clipByMinbq = 0;
        std::optional<std::string> kmerSizes;  // the last --kmer_sizes alone applies
    };
    // The assembly rows both callers declare alike after phasing, in this
    // order: phmm_chunk_size, prune_factor, assemble_mode, resample_depth,
    // resample_read_len.
    AlgoOptions& declareAssemblyOptions(AlgoOptions& options);
    // The rows both callers declare alike, in this order: max_normal_alt_cnt,
    // max_normal_alt_qsum, max_normal_alt_frac, min_tumor_allele_frac,
    // tumor_contamination_frac, normal_contamination_frac,
    // contamination_downsample_mode, kmer_sizes, min_map_qual.
    AlgoOptions& declareNormalAndReadOptions(AlgoOptions& options, OptionWords& words);
    // The words as parameters (k-mer sizes, phasing, base-quality clipping,
    // soft-clip extension, the copies of the quality thresholds).
    void applyWords(const OptionWords& words);
    // The rows both callers end their table with (merge, read_flag_mask,
    // bam_output), the unknown-option text and the usage.
    AlgoOptions& declareClosingOptions(AlgoOptions& options);
    // After a traversal's options are applied: indel-edge protection from
    // the assembly mode and the realigned-read BAM writer.
    void finishSetup();
    // The realigned-read BAM's writer on the inputs' header with the
    // program's own @PG line (and a partial BAM's record), opened, when
    // --bam_output names one; at open, once the run's record is known.
    void makeHapBamWriter();
    // FORMAT PID and PGT selected with phasing, removed without.
    void selectPhasingAnnotations();
    // The sample columns emptied (no input sample has one), then one column
    // added at a time: its name and input sample id (-1: none).
    void clearSampleColumns();
    void addSampleColumn(const std::string& column, int id);

private:
    // The words as parameters, the output, the germline resource's contigs
    // against the reference's, then validate. False in merge mode, where the
    // partial files are joined by now.
    bool applyOptions(const AlgoOptions& options, const OptionWords& words);
    // A traversal's checks and shared objects: reference and reads, the
    // debug regions, the samples, the PairHMM, the emit mode and the INFO
    // annotations the variant-calling base selects by default dropped.
    void validate();
};

// One shard: its VCF part (the base) and its part of the realigned-read BAM
// (empty without one).
class Somassem2::Result : public VariantCallAlgo::Result {
public:
    ShardPart hapBamPart;
};

// Per-position evidence of one sample in the locus pass: reads whose bases
// or deletions cover the position, the events seen there and the sum of
// their weights (base qualities, or fixed weights for indels and clips).
struct LocusCounts {
    int32_t depth = 0;
    int32_t altCount = 0;
    int32_t altQualSum = 0;
};

// Why a position of the locus pass is not active; a position is active when
// the low byte is 0. The two debug marks sit above it.
enum : uint32_t {
    LOCUS_LOW_TUMOR_LOD = 0x4,
    LOCUS_NO_TUMOR_READ = 0x8,
    LOCUS_IN_NORMAL = 0x10,
    LOCUS_GERMLINE = 0x20,
    LOCUS_IN_PON = 0x40,
    LOCUS_DEBUG_LINES = 0x100,
    LOCUS_DUMP_PILEUP = 0x200,
};

// The per-thread worker: per window the locus pass feeds the activity
// profile and the depth window, then the region loop cuts regions into
// pieces, assembles, trims and genotypes each: likelihoods, realignment and
// the realigned-read BAM, then calls the region's sites and writes their
// records.
// One AF value of the germline resource, [text, text + length): a finite
// decimal from 0 to 1 (a frequency outside it would make every prior of the
// site NaN), else refused naming the file and the record (`at`).
double germlineAfValue(const DataPlace& at, const char* text, size_t length);

class Somassem2::Engine : public VariantCallAlgo::Engine, public Somassem2::Param {
public:
    Engine(AlgoContext* ctx, Somassem2* algo);
    ~Engine() override;

    // Resets the profile at the shard's work interval; the locus pass
    // begins up to kSeamLookback (1000) bases before the shard, within that
    // interval, so that the cuts match a run without the seam, and the
    // needed range is widened by the profile's reach before and a region's
    // reach after the shard.
    void start() override;
    // The locus pass over the window moved back by 100 bases (the first
    // window also takes the range before it, the last the range after),
    // then the region loop.
    void step(uint32_t from, uint32_t to) override;
    // A Somassem2::Result.
    VariantCallAlgo::Result* stop() override;
    // The shard's end into `result`: the rest of the profile's regions, the
    // VCF part and the realigned-read part.
    void finishStop(Somassem2::Result& result);
    // Before a piece is genotyped, with its extended span: Somassem moves
    // its known-site caches there. Nothing in Somassem2.
    virtual void regionStarting(const Interval& /*extended*/) {}
    // After per-region calling of a genotyped piece, with what calcRegion
    // had (the realigned clips, their status words, the count of phased
    // records). Nothing in Somassem2.
    virtual void regionGenotyped(const Interval& /*callable*/, const std::vector<const Haplotype*>& /*haps*/,
                                 const std::vector<Allele>& /*hapAlleles*/, const std::vector<double>& /*likelihoods*/,
                                 const std::vector<ReadClip>& /*clips*/, const std::vector<int>& /*status*/,
                                 int /*phased*/) {}

    // Hands one site to every annotator of the algo, in their order, through
    // an AnnotationContextSomassem2: position, reference and alternates
    // (dropped ones with length 0), the region's clips with their
    // read-allele rows `readLikelihoods` (stride alts + 1), the engine's
    // reference window and output columns.
    void annotateSite(uint32_t pos, const Allele& ref, const std::vector<ReadClip>& clips,
                      const std::vector<Allele>& alts, const double* readLikelihoods, VCFRecord& rec);

    // Local assembly of the padded window by the assemblers that
    // assemble_mode and the window depth choose; fills `result`.
    void assembleRegion(const Interval& window, const Haplotype& ref, const std::vector<ReadClip>& clips,
                        AssemblyResultSet& result, int depth);
    // Cuts the assembled haplotypes to the span of their events; the spans
    // stay unset and `trimmed` empty when no haplotype carries one.
    void trimRegion(const Interval& piece, const AssemblyResultSet& result, Interval& callable, Interval& extended,
                    std::vector<std::unique_ptr<Haplotype>>& trimmed);

    using VarEntry = TumorNormalVarEntry;
    using VarMap = TumorNormalVarMap;

    // How this caller runs the shared region machinery (the realignment
    // rule, the read filter, the debug listings, the clips' order); the
    // Somassem engine answers its own.
    virtual const TumorNormalRules& rules() const { return Somassem2::regionRules(); }
    // The logger of the engine's algo (its tag names the caller).
    virtual Logger& logger() const { return Somassem2::log; }

    // Genotyping of a piece with trimmed haplotypes: the variant map, the
    // clips of the extended span, their likelihoods and realignment, the
    // well-modelled marks, the realigned-read BAM, the debug listings, then
    // per-region calling; the realigned reads are released at the end.
    void calcRegion(const Interval& piece, const Interval& callable, const Interval& extended, const Haplotype& ref,
                    const std::vector<const Haplotype*>& haps, const ReadList& reads, VarMap& varMap);
    // Per-region calling of the sites of the callable span: per site the
    // alleles, contamination downsampling, mate-overlap removal, the
    // tumor, normal and normal-artifact LODs, the alleles passing the LOD
    // thresholds trimmed to their shortest common reference span, allele
    // fractions, panel-of-normals and germline fields and the annotators;
    // then phasing, ECNT and the records written in order between the
    // reference blocks. `phased` grows by the phaser's count.
    virtual void callRegion(const Interval& callable, const Haplotype& ref, const ReadList& reads,
                            std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles, int debug,
                            std::vector<int>& mateIndex, const std::vector<double>& likelihoods, VarMap& varMap,
                            std::vector<int>& status, int* phased);
    // The read-haplotype likelihood matrix of the clips (clips x
    // haplotypes) and their status words: the read filter first, then the
    // rows in tasks of about phmm_chunk_size cells on the pool (the waiting
    // thread working on them too); a task's failure is rethrown once every
    // task has ended. `region` only names the piece in debug lines.
    void pairhmm(const Interval& region, const Interval& window, const std::vector<Allele>& hapAlleles,
                 const std::vector<ReadClip>& clips, int debug, std::vector<int>& status,
                 std::vector<double>& likelihoods);
    // Each scored clip realigned to its best haplotype (realignClips);
    // `outHaps` receives `haps`.
    void realign(const Haplotype& ref, const std::vector<const Haplotype*>& haps, const std::vector<Allele>& hapAlleles,
                 const std::vector<double>& likelihoods, int debug, std::vector<const Haplotype*>& outHaps,
                 std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned);
    // The haplotypes, then every clip, into the realigned-read BAM, after
    // flushing what lies 100 bases and more before the piece.
    void writeRealignedReads(const Interval& piece, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                             const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods);
    // Deletes the realigned reads of a region.
    static void releaseRealignedReads(std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned);

    // Which clips the read-haplotype likelihoods score (the matrix has a
    // row of haplotypeAlleles.size() cells per clip): those with a base.
    virtual void selectLikelihoodReads(const std::vector<Allele>& haplotypeAlleles, const std::vector<ReadClip>& clips,
                                       std::vector<int>& status, std::vector<double>& likelihoods);

    // The region's records in order between the reference blocks; then
    // regionRecords is empty.
    void writeRegionRecords();
    // The per-site contamination downsampler of the engine's settings.
    ContaminationDownsampler siteDownsampler(const TumorNormalSamples& samples) const;
    // callRegion but the writing: the region's records, phased, in
    // regionRecords.
    void callSites(const Interval& callable, std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles,
                   int debug, std::vector<int>& mateIndex, const std::vector<double>& likelihoods, VarMap& varMap,
                   std::vector<int>& status, int* phased);
    // Per alternate the population allele frequency at `pos`: the AF of
    // the germline resource's record covering it with the same reference
    // and alternate bases (symbolic texts as their codes), else default_af.
    // A malformed AF value is an error (std::runtime_error).
    void populationFrequencies(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                               std::vector<double>& pop);

    // The debug level of `dbgloc` for [begin, end) of the shard's contig.
    virtual int debugLevel(uint32_t begin, uint32_t end) const;
    // Keeps the reads of mapping quality 20 or more with 30 bases or more.
    static void preFilter(ReadList& reads);
    // The reference window becomes [begin, begin + n) for the n bases the
    // reference has there; the reads overlapping it are appended to `reads`
    // after the pre-filter. False when the reference has none.
    virtual bool fetchRegion(uint32_t begin, uint32_t end, ReadList& reads);

    // The reference window becomes [begin, begin + n) for the n bases the
    // reference has there; false when it has none.
    bool fetchReference(uint32_t begin, uint32_t end);
    // Calls `f` for each position of [begin, end) inside the run's work
    // intervals (forWorkIntervalPositions of TumorLocusPass.h).
    template <class F>
    void forWorkIntervalPositions(uint32_t begin, uint32_t end, F f) const {
        ::forWorkIntervalPositions(shardItem, shardIntervalIndex, begin, end, f);
    }

    // The locus pass over [begin, end): counts, the active test, the
    // interval mask, then activity and depth into the profile.
    virtual void findActiveLoci(uint32_t begin, uint32_t end);
    // Adds every read's evidence to the counts of its sample.
    virtual void lociCalcSingleRead1(uint32_t begin, uint32_t end, const ReadList& reads);
    // Cuts the regions the profile has ready into pieces of at most 300
    // bases inside the work intervals and processes those the shard takes;
    // then lets the reads before the cutting point go.
    void processRegions();
    // Whether the shard takes the piece: one starting inside the shard. A
    // piece taken becomes the last one.
    bool takesPiece(const Interval& piece);
    // One piece: its padded window's reads and clips, the debug banner, the
    // window depth and the reference haplotype.
    void processRegion(const Interval& piece);

    // Sets the flags of each position of the window from its counts, the
    // germline resource (tumor-only) and the panel of normals.
    void testActiveLoci(uint32_t begin);
    // One line per base the read shows at `position` (debug pileups).
    void dumpPileupForRead(FILE* out, uint32_t begin, uint32_t end, const Read& read, uint32_t position) const;
    // Debug lines of reads: one, with bases [first, last) and optionally
    // qualities; or a list with bases, qualities and cigar.
    void dumpRead(FILE* out, int index, const Read& read, uint32_t refStart, int first, int last,
                  const uint8_t* qualities) const;
    void dumpReads(FILE* out, const ReadList& reads) const;
    // A dumpRead line per clip: its index, read, start and query range,
    // with the read's own qualities.
    void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) const;

    Somassem2* algo;
    std::unique_ptr<VCFCache> germline;  // per-thread copies of the algo's caches, or null
    std::vector<std::unique_ptr<VCFCache>> pon;
    std::unique_ptr<HapBamWriter> hapBamWriter;  // a copy of the algo's, on the shard's part
    ShardPart hapBamPart;

    ActivityTracker tracker;
    DepthWindow depthWindow;
    // The reference window [refStart, refEnd) and its upper-case bases.
    uint32_t refStart = 0;
    uint32_t refEnd = 0;
    std::vector<char> refBases;  // NUL after the window's bases
    uint32_t contigLength = 0;
    // The last piece the shard took.
    uint32_t lastPieceStart = 0;
    uint32_t lastPieceEnd = 0;
    // The work interval of the shard and its index in the interval list.
    const Interval* shardItem = nullptr;
    int shardIntervalIndex = -1;
    Interval ownInterval;

    // The alleles of the current locus of per-region calling, and the
    // buffer of a region's rewritten alternate alleles.
    LocusAlleles locus;
    std::vector<char> alleleText;
    // Per-region calling's reused storage: the region's records, the rows
    // of one sample at a site, the site's per-alternate values, the kept
    // alternates, cache answers, the allele-fraction model's buffers.
    std::vector<VCFRecord> regionRecords;
    std::vector<double> siteRows;
    std::vector<double> tlod, nlod, nartlod, pop, fractions, tumorSums, normalSums;
    SomaticLikelihoodModel::Workspace modelWork;
    std::vector<size_t> keptAlleles;
    std::vector<const VCFCache::Event*> siteEvents;

    // The locus pass's per-position arrays, indexed from the window start.
    std::vector<LocusCounts> tumorCounts;
    std::vector<LocusCounts> normalCounts;
    std::vector<uint32_t> locusFlags;
    std::vector<double> activity;
    std::vector<int> widths;
    std::vector<int> depths;
    std::vector<const VCFCache::Event*> events;
};

#pragma once
// The germline local-assembly callers: Assemcall, and its model-assisted
// twin Germscan (breakend alleles, a choice of variant types, chimeric-read
// filtering, adaptor trimming and clipping at homopolymer errors). Both are
// one implementation, AssemblyCaller, told apart by their AssemblyCallerKind:
// the extra options, a few defaults and the phasing rule.
//
//     olvex -i in.bam -r ref.fa --algo Assemcall [options] out.vcf[.gz]
//     olvex --algo Assemcall --merge out.vcf[.gz] PARTIAL...   (no reads, no reference)
//
// Construction parses and checks every option and builds what the engines
// share read-only: the parameter block (each engine holds a copy), the
// PairHMM with the haplotype model, the RefMatchTable and, with
// --bam_output, the writer of realigned reads. In merge mode construction
// itself joins the partial files and nothing else runs but close.
//
// Threads: after construction the algo is only read by the engines;
// accumulate, on the merging thread, alone changes asmMetrics and feeds the
// writers. The debug regions of `dbgloc` are written by constructors only.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/FeatureTables.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/partial/ShardPart.h"
#include "algo/vcalgo/ActivityTrack.h"
#include "algo/vcalgo/ActivityTracker.h"
#include "algo/vcalgo/AssemblerChoice.h"
#include "algo/vcalgo/DebugLocations.h"
#include "algo/vcalgo/DepthWindow.h"
#include "algo/vcalgo/LikelihoodTasks.h"
#include "algo/vcalgo/ReadMarks.h"
#include "algo/vcall/AssemblyCallerUtils.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/Logger.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadList.h"
#include "readdata/read/ReadClip.h"

class HapBamWriter;
class PairHMM;
class Read;
class RealignedRead;
class thread_coop;

enum class AssemblyCallerKind { Assemcall, Germscan };

// The parameter block of both callers (defaults of Assemcall; Germscan's
// differing defaults are set by its constructor). Field names follow the
// options that set them.
struct AssemblyCallerParam {
    int prune_factor = 2;
    int min_base_qual = 10;
    int min_map_qual = 20;
    int max_alt_alleles = 0;  // 0: computed from the ploidy
    int ploidy = 2;
    int phasing = -1;  // -1: decided at construction; 0 off afterwards
    int phmm_chunk_size = 12800;
    int pcr_indel_model = 3;  // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE
    std::string phmm_param;
    int genotype_read_mask = 0x10000;  // reads of chimeric pairs take no part in genotyping
    int trim_flags = 2;                // bit 0 soft clips, bit 1 adaptor read-through
    int trim_str_errors = 0;           // Germscan
    int read_flag_mask = 0x40704;
    int read_flag_fixed = 0x40204;  // bits --read_flag_mask cannot change
    int assemble_qlen = -1;         // below 0: twice the pool's worker count
    int refconf_margin = 20;
    std::vector<int> kmer_sizes = {10, 25};
    double kmer_missing_rate = 1e-9;
    int assemble_mode = 1;
    int resample_depth = 10000;
    int resample_read_len = 100;
    int max_region_size = 300;
    bool output_assemble_metric = false;
    bool clean_nocall_base = false;
    bool coalign_hap = false;
    int expect_dcov_MK = 1000;
    int min_base_qual_asm = 10;
    FeatureGraphParam featureGraphParam;
    MultiKmerParam multiKmerParam;
};

// Per base quality, the log10 likelihood of a read base given 0..P
// alternate copies among P. Row r (0..255) is quality r at P = ploidy: entry
// j = log10(((P - j)(1 - e) + j e / 3) / P), e = 10^(-q/10), read from the
// start for a base that matches the reference and from the end for one that
// differs. Row 256 is the same at P = ploidy with a fixed e = 10^-4.5 and no
// division by 3 (entry P is -4.5). Rows 257 + q are quality q at P =
// max(ploidy, 2): the rows 0..255 themselves from ploidy 2 on.
class RefMatchTable {
public:
    static constexpr int kFixedErrorRow = 256;
    static constexpr int kActivityRow = 257;  // + base quality
    static constexpr int kRows = 513;

    explicit RefMatchTable(int ploidy);
    RefMatchTable(const RefMatchTable&) = delete;
    RefMatchTable& operator=(const RefMatchTable&) = delete;

    const double* row(int r) const { return rows_[r]; }
    // Entries of row r: P + 1, with P of that row.
    int rowLength(int r) const { return r >= kActivityRow ? activityPloidy_ + 1 : ploidy_ + 1; }

private:
    int ploidy_;
    int activityPloidy_;
    std::vector<double> values_;
    const double* rows_[kRows];
};

// Histograms of what the assembly and genotyping of active regions saw,
// filled only with --output_assemble_metric.
struct AssemblyMetrics {
    std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(129);              // haplotypes assembled (128 up: last)
    std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(101);  // % reads in no haplotype
    std::vector<int64_t> hist_hcnt = std::vector<int64_t>(129);                  // haplotypes genotyped
    std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(101);       // % poorly modelled reads

    // Adds every bin of `other`.
    AssemblyMetrics& operator+=(const AssemblyMetrics& other);
    // The report of close: each histogram's name, every bin, its total.
    // Throws std::runtime_error when the stream refuses the text.
    void print(FILE* out) const;
};

class AssemblyCaller : public VariantCallAlgo {
public:
    using Param = AssemblyCallerParam;
    class Engine;
    class Result;

    AssemblyCaller(AlgoContext* ctx, int argc, char** argv, AssemblyCallerKind kind);
    ~AssemblyCaller() override;

    // The base's open, then the realigned-read BAM.
    void open() override;
    // The base's close, the realigned-read BAM's, then the metrics report on
    // standard output when asked for.
    void close() override;
    // The shard's VCF part, its realigned-read part, its metrics.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // The debug regions of a caller class.
    static DebugLocations& debugLocations(AssemblyCallerKind kind);
    // The largest n whose genotype count over n + 1 alleles at `ploidy`,
    // C(ploidy + n, n), stays at or below 1,000,000 (at least 1).
    static int defaultMaxAltAlleles(int ploidy);

    AssemblyCallerKind kind;
    Param param;
    std::unique_ptr<PairHMM> hmm;  // null in merge and help mode
    std::unique_ptr<RefMatchTable> refMatchTable;
    std::string hapBamPath;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics asmMetrics;
    std::string programCommandLine;  // the @PG CL of the realigned-read BAM

private:
    void parsePhmmParams();
    // The "phmm_param" text the occurrences of the option make.
    static std::string joinedPhmmParams(const std::vector<std::string>& texts);
    // The values of a "phmm_param" text: items NAME=NUMBER separated by ','
    // (else ": invalid phmm_param format " and the text).
    std::map<std::string, double> readPhmmParams(const std::string& text) const;
    // Refuses a text whose format, names or values the haplotype model does
    // not take (": invalid phmm_param settings " and the text), each
    // refusal followed by lines naming the keys and what they accept.
    void checkPhmmParams(const std::string& text) const;
    // Those lines ("\nNAME: --phmm_param: Unknown key ..."), or empty.
    std::string phmmKeyRefusals(const std::string& text) const;
};

// One shard: its VCF part (the base), the part of the realigned-read BAM
// (empty without one) and the shard's metrics.
class AssemblyCaller::Result : public VariantCallAlgo::Result {
public:
    ShardPart hapBamPart;
    AssemblyMetrics metrics;
};

// One candidate allele at a position of a region: an assembled haplotype's
// event (hapIndex >= 0) or a given allele (hapIndex < 0).
struct VarEntry {
    int hapIndex = -1;
    const char* ref = nullptr;  // reference bases from the position on
    int refLen = 0;
    const char* alt = nullptr;  // null with altLen 0: a site without alternate
    int altLen = 0;
    int flags = 0;
};

// A region's candidate alleles by 0-based position.
using VarMap = std::map<uint32_t, std::vector<VarEntry>>;

// A region's span: the region padded by this many bases on each side, cut
// at the contig's ends.
constexpr uint32_t kSpanPadding = 100;

// One piece of an active region, prepared on the engine's thread, assembled
// by `run` (on a pool thread or the engine's), consumed by the engine in
// creation order. In gvcf mode `gap`, the stretch since the engine's
// previous piece, gets reference confidence before the piece is consumed.
struct AssemblyTask {
    AssemblyTask() = default;
    AssemblyTask(const AssemblyTask&) = delete;
    AssemblyTask& operator=(const AssemblyTask&) = delete;
    ~AssemblyTask();

    // Sets state 1, then (for a non-empty region) builds the reference
    // haplotype of span, runs the assemblers the mode and the depth choose
    // (the k-mer assembler alone, with one haplotype per given allele, when
    // there are given alleles) and trims the region to what the variation
    // needs: `haplotypes` (the trimmed reference among them),
    // `callInterval` and `clipInterval`. No event leaves `haplotypes`
    // empty. Touches nothing but the task and, under the class's metrics
    // mutex, two histograms of `metrics`.
    void run();

    int state = 0;             // 0 created, 1 assembly started, 2 consumed
    std::future<void> future;  // valid when the assembly went to the pool
    Interval gap;
    Interval region;
    Interval span;  // region padded by 100 bases, inside the contig
    Interval callInterval;
    Interval clipInterval;
    std::vector<char> refBases;  // bases of span, anything but A, C, G, T as 'N'
    ReadList reads;              // not owned: the read cache keeps them while needFrom lies before span
    std::vector<ReadClip> clips;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<double> activity;  // the activity track over span
    VarMap givenAlleles;
    std::deque<std::string> givenTexts;  // the allele texts givenAlleles points into
    int regionDepth = 0;
    int gvcf = 0;
    int varTypes = 0;
    AssemblyCallerKind kind = AssemblyCallerKind::Assemcall;
    const AssemblyCallerParam* param = nullptr;
    AssemblyMetrics* metrics = nullptr;
};

// The process-wide mutex of one caller class's debug output (the regions
// of `dbgloc`).
std::mutex& assemblyDebugMutex(AssemblyCallerKind kind);

// One haplotype per given alternate of `given` whose REF ends inside the
// reference haplotype's span: the span's reference with the alternate in
// place of REF, its cigar against that reference, bases in `buffer` (one
// for all, replaced); and per entry one event (an entry without alternate:
// a deletion event of the reference haplotype only).
void makeGivenHaplotypes(const VarMap& given, const Haplotype& ref, std::vector<char>& buffer,
                         std::vector<std::unique_ptr<Haplotype>>& haps, std::vector<Event>& events);

// Clips shorter than this are not scored.
constexpr int kMinScoredClipBases = 10;
// Reads per realignment task.
constexpr size_t kRealignChunkReads = 200;

// Sizes the matrix to clips x haplotypes, all 0, and marks the rows of
// clips shorter than 10 bases, below minMapQual or whose read's mask word
// shares a bit with readMask. Returns the clips left to score.
size_t markExcludedClips(const std::vector<ReadClip>& clips, size_t haplotypes, int minMapQual, int readMask,
                         std::vector<double>& matrix);
// Realigns the usable clips of [first, last) to their best haplotype (the
// first greatest of the row): Smith-Waterman against the haplotype,
// projected onto the reference, indels left-aligned; the clip then holds a
// RealignedRead, owned by `realigned` (sized to the clips). A row without
// a finite best, or a failed alignment, leaves the clip alone. Debug bit 16
// checks that every cigar covers the clip's bases.
void realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& matrix,
                      const Haplotype& refHap, std::vector<ReadClip>& clips, unsigned first, unsigned last, int debug,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned);
// realignReadChunk over every clip: in tasks of 200 reads on the pool when
// there are more than 200 and a pool, else inline. Returns the number of
// tasks.
size_t realignReads(const std::vector<const Haplotype*>& haps, const std::vector<double>& matrix,
                    const Haplotype& refHap, std::vector<ReadClip>& clips, thread_coop* pool, int debug,
                    std::vector<std::unique_ptr<RealignedRead>>& realigned);
// The genotyping histograms of one region: the share of poorly modelled
// reads among the scored ones, and the number of haplotypes.
void addGenotypingMetrics(AssemblyMetrics& metrics, const std::vector<double>& matrix, size_t haplotypes);

// Germscan's clipping at homopolymer errors: for each clip overlapping a
// run of 10 or more equal reference bases (the longest overlap; ties: the
// later run for a forward read, the earlier for a reverse one), the
// mismatches of quality above minQual on the run's far side (right of it for
// a forward read, left for a reverse one; soft-clipped bases as if aligned
// beside the alignment). With minErrors of them and no site of `sites` in
// that stretch, the stretch leaves the clip: a forward clip ends before its
// first such mismatch, a reverse clip starts at its last. Clips are sorted
// again when a start moved.
void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<unsigned char> ref,
                   Locus windowStart, const VarMap* sites);

// Region genotyping, site by site. Every function below is a piece of
// calcRegion, callable alone.
//
// The events of haplotype `hapIndex` against the reference haplotype into
// `varMap`: Assemcall drops soft-clip events, Germscan keeps the kinds its
// variant-type mask holds; with given alleles only events at a given
// position count; events with a base outside A, C, G, T are dropped.
// Events of one haplotype starting at one position form one complex entry.
void collectHaplotypeEvents(const Haplotype& hap, int hapIndex, const Haplotype& refHap, AssemblyCallerKind kind,
                            int varTypes, bool givenMode, VarMap& varMap);
// Bytes buildSiteAlleles may write for the sites of [from, to).
size_t siteAlleleBufferBound(const VarMap& varMap, uint32_t from, uint32_t to, AssemblyCallerKind kind);

// One site's alleles: the alternates (each `mark` is the number of
// reference bases appended to bring it to the site's span), the haplotypes
// carrying each allele (entry 0 the reference), the site's reference span
// and whether every allele is a single-base substitution. `asideHaps` holds
// the haplotypes that carry neither the reference nor an alternate of the
// site (a breakend haplotype clipped over it): a clip that likes one of
// them better than every allele supports another allele and is not used at
// the site.
struct SiteAlleles {
    std::vector<Allele> alts;
    std::vector<std::vector<int>> alleleHaps;
    std::vector<int> asideHaps;
    int maxRefLen = 0;
    bool allSnp = true;
};
// The alternates of the entries at one position brought to the site's
// reference span (`ref` the reference from the position on), rewritten
// texts appended to `buffer` at `used` (sized in advance); equal texts
// merge their haplotype lists; <NON_REF> last in gvcf mode.
void buildSiteAlleles(std::vector<VarEntry>& entries, const char* ref, size_t haplotypes, AssemblyCallerKind kind,
                      bool givenMode, bool gvcf, std::vector<char>& buffer, size_t& used, SiteAlleles& site);
// At a site with a breakend alternate (`pos` its position), the
// haplotypes listed for the reference whose soft clip covers part of the
// site's span move from alleleHaps[0] to asideHaps: their clipped bases
// are not the reference there. Other sites are left as they are.
void setAsideClippedHaplotypes(SiteAlleles& site, const std::vector<const Haplotype*>& haps, uint32_t pos);
// The side of a breakend alternate: 'L' when it keeps the reference up to
// its base (the text ends with "."), 'R' when it keeps it from there on (the
// text begins with "."); 0 for any other allele, a dropped one included.
char breakendSide(const Allele& a);
// Per clip and allele of the site at `pos`, the clip's greatest likelihood
// over the allele's haplotypes (<NON_REF>: the second best of the alleles
// before it); a clip not near the site, whose row is marked, or that likes
// a haplotype of `asideHaps` better than every allele, carries a NaN in its
// row. `scores` receives per allele the sum over the used clips (reference
// and <NON_REF> 0).
void siteReadLikelihoods(const std::vector<ReadClip>& clips, const std::vector<double>& hapMatrix, size_t haplotypes,
                         uint32_t pos, const SiteAlleles& site, std::vector<double>& matrix,
                         std::vector<double>& scores);
// Keeps at most `maxAlts` alternates, the best scoring ones (ties in allele
// order), removing the dropped alleles' columns from `matrix` (`rows` rows).
void limitAltAlleles(int maxAlts, SiteAlleles& site, const std::vector<double>& scores, std::vector<double>& matrix,
                     size_t rows);
// The genotype likelihoods of one sample from its clips' allele rows
// (`alleles` values each), in VCF genotype order, relative to the best and
// rounded to multiples of 0.1; all 0 without rows.
void genotypeLikelihoods(const std::vector<const double*>& rows, int alleles, int ploidy, std::vector<double>& gl);
// True for the <NON_REF> allele.
bool isNonRefAllele(const Allele& a);

// The per-worker engine: a copy of the parameter block as its second base.
// Per window it measures how strongly the reads disagree with the reference
// (activity step), 100 bases behind the traversal so that every read
// overlapping an evaluated position is cached; the tracker smooths the
// activity and cuts active regions, which the task queue splits along the
// work intervals, prepares, assembles and consumes in creation order. In
// gvcf mode every position of the shard ends in a variant record or a
// reference block: stretches between regions and regions without
// haplotypes get reference confidence from the reads' bases.
//
// Evidence buffers (one row of P + 1 log10 sums per position and sample,
// depth, and two per-position scratch arrays) only grow; each window or
// stretch zeroes what it uses. Everything runs on the engine's thread
// except AssemblyTask::run.
class AssemblyCaller::Engine : public VariantCallAlgo::Engine, public AssemblyCaller::Param {
public:
    static constexpr int32_t kEvidenceBit = INT32_MIN;  // in depth: non-reference evidence seen

    Engine(AlgoContext* ctx, AssemblyCaller* algo);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    // An AssemblyCaller::Result.
    VariantCallAlgo::Result* stop() override;
    // Holds records while holdRecords is set.
    void write(const VCFRecord& rec) override;

    // Activity of [first, last): evidence, interval mask, activity call,
    // given sites, then the tracker, depth window and activity track.
    virtual void activityStep(uint32_t first, uint32_t last);
    // Sizes and zeroes the buffers for n positions of rows of p + 1 sums.
    void prepareWindow(uint32_t n, int p);
    // Per read of a selected sample with enough mapping quality, over its
    // adapter-clipped window: depth, and per aligned base above
    // min_base_qual the RefMatchTable activity row added to the sample's
    // sums, reversed (and kEvidenceBit set) for a base that differs from the
    // reference or borders an indel or clip; a deleted base counts as a
    // differing one of quality 30. A base beside a soft clip adds the read's
    // count of clipped bases of quality 29 and up to the position's running
    // mean.
    void gatherEvidence(uint32_t first, uint32_t last, const ReadList& reads);
    // Per position with evidence: the sums as likelihoods (to 0.1) through
    // computeQual against <NON_REF>, both confidences capped at 4. An active
    // position gets activity 1 - 10^(-QUAL/10) and, when its clip mean is
    // above 6, that mean as spread width; another -QUAL (0 without data) and
    // width 0. Positions without evidence get -0 and 0.
    void callActivity(uint32_t first, uint32_t last);

    // The task queue: regions cut, split, prepared, submitted and consumed
    // in creation order as they finish. A region belongs whole to the shard
    // it starts in (the profile begins before the shard for that); one that
    // starts before the shard only moves the start of the next gap. While more than assemble_qlen wait
    // (any at all with `flush`), the oldest is consumed, waiting for its
    // assembly; each consumed region lets needFrom rise to 100 bases before
    // its end. In gvcf mode the inactive stretch the tracker has passed
    // becomes a task of its own (reference confidence only).
    void processRegions(bool flush);
    // Queues one piece as an AssemblyTask; with given sites a piece without
    // any is dropped. Its depth, activity, reference,
    // reads and clips (Germscan: clipped at homopolymer errors) are taken
    // now; the assembly goes to the pool when assemble_qlen is not 0 and the
    // pool has two threads or more, else it runs when consumed.
    void prepareRegion(const Interval& piece);
    // The reference of span into refBases (non-ACGT as 'N') and the span's
    // reads of selected samples with enough mapping quality into reads.
    void fetchRegion(const Interval& span, ReadList& reads);
    // The reference part of fetchRegion: the number of bases, 0 past the
    // contig's end (refBases then unchanged); throws when the reference
    // yields fewer than the span holds.
    uint32_t fetchReference(const Interval& span);
    // The reads part of fetchRegion (overlapping span by their alignment).
    void fetchReads(const Interval& span, ReadList& reads);
    // The clips of reference confidence: each read's clip whole, never cut
    // at a window edge, its soft-clipped part kept within 100 bases of the
    // alignment; mates linked. What a position's evidence is then depends on
    // the reads alone, not on the stretch it is computed in.
    void makeWholeReadClips(const ReadList& reads, std::vector<ReadClip>& clips) const;
    virtual void calcRegion(AssemblyTask* task);
    // Region genotyping of assembled haplotypes: every clip of `reads` over
    // clipInterval scored against every haplotype, the usable ones
    // realigned to their best, the realigned-read BAM, the metrics and the
    // debug dumps; then the sites of varMap inside callInterval are
    // genotyped and written (genotypeSites).
    void calcRegion(const Interval& region, const Interval& callInterval, const Interval& clipInterval,
                    const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& regionClips,
                    const ReadList& reads, VarMap& varMap);
    // Reference confidence of a region from its own clips (the reference
    // window holds the region and 100 bases after it).
    void refConfidenceOfRegion(const Interval& region, const std::vector<ReadClip>& clips);
    // The candidate sites of [callInterval): alleles, per-read allele
    // likelihoods, genotypes, QUAL, records (REF and the alternates
    // shortened by the reference extension they all carry), phasing; in
    // gvcf mode the reference confidence of every position of the region no
    // record covers.
    void genotypeSites(const Interval& region, const Interval& callInterval, const Interval& clipInterval,
                       const std::vector<const Haplotype*>& haps, const std::vector<Allele>& hapAlleles,
                       std::vector<ReadClip>& regionClips, const ReadList& reads, VarMap& varMap,
                       const std::vector<ReadClip>& scoreClips, const std::vector<ReadClip>& callClips,
                       const std::vector<double>& likelihoods);
    // computeQual of a site whose rows and sampleLikelihoods are filled.
    // Where breakends of both sides share the site's base, each side is its
    // own event (the junctions on either side of that base): a breakend
    // alternate is judged on the site without the other side's breakends and
    // without the clips that favour them, as it would be at a site of its
    // own. QUAL, genotypes and every other alternate are the whole site's.
    int siteQual(SiteAlleles& site, uint32_t pos, const std::vector<ReadClip>& callClips,
                 const std::vector<double>& likelihoods, size_t haplotypes, double& qual);
    // Each sample's genotype likelihoods from the clips of its reads whose
    // row of `matrix` (`alleles` values each) is used.
    void siteGenotypeLikelihoods(const std::vector<ReadClip>& callClips, const std::vector<double>& matrix,
                                 size_t alleles, std::vector<GenotypeLikelihoods>& out);
    // emitVariant of one site with the region's clips and allele rows.
    void emitSite(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                  const std::vector<ReadClip>& callClips, double qual);
    // Germscan: one BNDHAP value per written alternate of a site with a
    // breakend: the aligned bases of the breakend's best haplotype, "|" and
    // its cigar; empty for the others.
    void addBreakendHaplotypes(const SiteAlleles& site, const std::vector<const Haplotype*>& haps,
                               const std::vector<ReadClip>& callClips, const std::vector<double>& likelihoods);
    // The region's haplotypes and its clips (realigned or as they are) into
    // the realigned-read BAM's heap, tagged with the reference haplotype's
    // span.
    void writeRealignedReads(const Interval& region, const std::vector<const Haplotype*>& haps, const Haplotype& refHap,
                             std::vector<ReadClip>& callClips, const std::vector<double>& likelihoods);

    // Reference confidence of [start, end) from its own reads.
    virtual void calcInactive(uint32_t start, uint32_t end);
    // Evidence of clips over [from, to), position p at index p - from; the
    // reference window holds the bases of [from, bound) at least.
    void addClipEvidence(uint32_t from, uint32_t to, uint32_t bound, const std::vector<ReadClip>& clips) {
        addClipEvidence(from, to, from, bound, clips);
    }
    // The same with position p at index p - base (base <= from).
    void addClipEvidence(uint32_t from, uint32_t to, uint32_t base, uint32_t bound, const std::vector<ReadClip>& clips);

    // The output column of a read, -1 when its sample is not selected.
    int sampleOf(const Read& read) const;
    double* sums(int sample) { return glSums.data() + size_t(sample) * sampleStride; }

    const PairHMM* hmm;
    const RefMatchTable* refMatchTable;
    AssemblyCallerKind kind;
    AssemblyMetrics metrics;
    // With --bam_output: the engine's copy of the writer, open on the
    // shard's part between start and stop.
    std::unique_ptr<HapBamWriter> hapBamWriter;
    ShardPart hapBamPart;
    const std::string* hapBamPath = nullptr;

    ActivityTracker tracker;
    DepthWindow depthWindow;
    ActivityTrack activityTrack;

    uint32_t capacity = 0;    // positions the buffers hold
    size_t sampleStride = 0;  // capacity * (max(ploidy, 2) + 1)
    std::vector<double> glSums;
    std::vector<int32_t> depth;
    std::vector<int32_t> clipCount;  // after the activity call: spread widths
    std::vector<double> clipMean;    // after the activity call: activity values

    uint32_t lastRegionStart = 0;
    uint32_t lastRegionEnd = 0;
    std::vector<Allele> siteAlleles;
    std::vector<char> alleleBuffer;
    std::vector<double> readAlleleLikelihoods;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::vector<const double*> siteRows;  // siteGenotypeLikelihoods' scratch
    std::list<std::unique_ptr<AssemblyTask>> tasks;
    bool holdRecords = false;
    std::vector<VCFRecord> heldRecords;

    // The shard's work interval and its number in the run's list (-1 none).
    Interval shardInterval;
    const Interval* shardItem = nullptr;
    int shardIntervalIndex = -1;
    uint32_t contigLength = 0;
};

// Per position i < n of a read segment starting at query offset a (read
// end b) against the reference from offset r (end e): -1 when the read
// does not tell an indel there, else the quality sum of its mismatches from
// there on, which every alignment with an insertion or deletion of 1 to 10
// bases starting there must exceed.
void markIndelInformative(const char* bases, const uint8_t* quals, int a, int b, const char* ref, int r, int e, int n,
                          std::vector<int>& flags);

class Assemcall : public AssemblyCaller {
public:
    Assemcall(AlgoContext* ctx, int argc, char** argv);
    static Logger log;
};

class Germscan : public AssemblyCaller {
public:
    Germscan(AlgoContext* ctx, int argc, char** argv);
    static Logger log;
};

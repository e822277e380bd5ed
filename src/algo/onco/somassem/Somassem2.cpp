// Somassem2 as an algo: options and construction, sample resolution, the
// header, the outputs and the joining of shard results.
#include "algo/onco/somassem/Somassem2.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/ReferenceVcf.h"
#include "algo/TumorNormalOptions.h"
#include "algo/annotator/Annotator.h"
#include "algo/assembler/FeatureGraphOptions.h"
#include "algo/onco/pair/TumorNormalSamples.h"
#include "algo/partial/PartialInputs.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "readdata/BamHeader.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"

namespace {

// How far before its start a shard's activity profile begins. Regions end
// at inactive positions, so a profile begun before the last inactive
// position ahead of the shard cuts the same regions as one begun at the
// work interval's start; only an active stretch longer than this across a
// seam can be cut differently.
constexpr uint32_t kSeamLookback = 1000;

}  // namespace

Logger Somassem2::log("Somassem2");

// Both statics are initialised once, on the first call, and C++ makes that initialisation
// thread-safe, so every engine that asks gets the same object. The mutex is a static of its own,
// not a local of the lambda, because the rules keep its address for the rest of the process;
// through that pointer all engines share one lock for their debug output.
const TumorNormalRules& Somassem2::regionRules() {
    static std::mutex debugMutex;
    static const TumorNormalRules rules = [] {
        TumorNormalRules r;
        r.debugMutex = &debugMutex;
        return r;
    }();
    return rules;
}

AnnotationContextSomassem2::~AnnotationContextSomassem2() = default;

// Built on first use, so no static initialisation order matters. validate loads it and close reads
// its level.
DebugLocations& Somassem2::debugLocations() {
    static DebugLocations locations;
    return locations;
}

// Does none of the work of the public constructor: no command line is stored, nothing is parsed
// and no sample is resolved. A caller built through it has to go through the declare functions,
// applyWords and finishSetup itself.
Somassem2::Somassem2(AlgoContext* ctx, const char* algoName) : VariantCallAlgo(ctx, algoName) {}

// Declares the whole option table, parses it, then applies it. Only a run that gets past both
// early returns has its inputs checked, its samples resolved and its PairHMM built.
Somassem2::Somassem2(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    programCommandLine = segmentCommandLine(argc, argv);
    setCommandLine(argc, argv);

    OptionWords words;
    AlgoOptions options;
    options.integer("min_base_qual", param.min_base_qual, 0, 255, "Minimum base quality to consider (default: 10)");
    declarePcrIndelModel(options, param.pcr_indel_model)
        // On at any value but 0.
        .integer("phasing", words.phasing)
        .range(OptionRange::finite());
    declareAssemblyOptions(options);
    declareFeatureGraphOptions(options, param.featureGraph, words.extendSoftclip);
    declareNormalSample(options, normalSample, "Normal sample name");
    declareTumorSample(options, tumorSample, "Tumor sample name")
        .text("germline_vcf", germlineVcf, "Germline VCF file contains allele frequency")
        .readsFile()
        .real("default_af", param.default_af,
              "Default af value if allele is not found in \ngermline vcf (default: 0.001)")
        .range(OptionRange::fraction())
        .real("max_germline_af", max_germline_af,
              "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)")
        .range(OptionRange::fraction());
    declarePon(options, ponPath, "Panel-of-normal file")
        .readsFile()
        .flag("call_pon_sites", call_pon_sites, "Whether to call candidates even in the PoN")
        .flag("detect_pon", param.detect_pon);
    declareMinInitTumorLod(options, param.min_init_tumor_lod, "Minimum tumorLOD for candidate selection (default: 2.0)")
        .range(OptionRange::atLeast(0));
    declareMinTumorLod(options, param.min_tumor_lod, "Minimum tumorLOD (default: 3.0)").range(OptionRange::atLeast(0));
    declareMinNormalLod(options, param.min_normal_lod, "Minimum normalLOD (default: 2.2)")
        .range(OptionRange::atLeast(0));
    // output_original_names is declared without an argument and only to be refused: its callback
    // stores nothing and throws std::invalid_argument.
    declareNormalAndReadOptions(options, words)
        .custom("output_original_names", 0, nullptr,
                [this](const char*) {
                    printMessage("output_original_names: %s\n", strerror(errno));
                    throw std::invalid_argument(name + ": unknown option");
                })
        .real("max_error_per_read", param.max_error_per_read)
        .range(OptionRange::atLeast(0))
        .integer("clip_by_minbq", words.clipByMinbq)
        .range(OptionRange::finite())
        .real("filter_t_alt_frac", param.filter_t_alt_frac)
        .range(OptionRange::fraction());
    declareClosingOptions(options);
    // After a failed parse the words are not applied, so hmm stays null and no output is taken.
    if (!options.parse(*this, argc, argv)) return;
    // False means that merging has already been done, so the traversal setup below does not apply.
    if (!applyOptions(options, words)) return;
    finishSetup();
}

AlgoOptions& Somassem2::declareClosingOptions(AlgoOptions& options) {
    declareMerge(options);
    return options.readFlagMask(param.read_flag_mask, param.read_flag_fixed)
        .text("bam_output", hapBamPath)
        .writesFile()
        .unknownOptionText(": unknown option ")
        .usage(kReadCallerUsage);
}

// Tests one bit and not the whole number: assemble_mode 9 (8 + 1) turns protection on, while the
// default 1 leaves it off. It has to run after parsing, since it reads the parsed value.
void Somassem2::finishSetup() { protectIndelEdges = (param.assemble_mode & 8) != 0; }

AlgoOptions& Somassem2::declareAssemblyOptions(AlgoOptions& options) {
    return options.integer("phmm_chunk_size", param.phmm_chunk_size)
        .range(OptionRange::count())
        .integer("prune_factor", param.prune_factor, "Pruning factor in the kmer graph (default: 2)")
        .range(OptionRange::count())
        .integer("assemble_mode", param.assemble_mode)
        .range(OptionRange::count())
        .integer("resample_depth", param.resample_depth)
        .range(OptionRange::count())
        // A window of no bases would divide the depth sum by zero.
        .integer("resample_read_len", param.resample_read_len, 1, INT_MAX);
}

// The kmer_sizes callback holds `words` by reference, so the caller's OptionWords must still exist
// when options.parse runs. It stores only the text; applyWords turns it into numbers once parsing
// is over, which is why an earlier occurrence leaves no trace.
AlgoOptions& Somassem2::declareNormalAndReadOptions(AlgoOptions& options, OptionWords& words) {
    options.integer("max_normal_alt_cnt", param.max_normal_alt_cnt)
        .range(OptionRange::count())
        .integer("max_normal_alt_qsum", param.max_normal_alt_qsum)
        .range(OptionRange::count())
        .real("max_normal_alt_frac", param.max_normal_alt_frac)
        .range(OptionRange::fraction())
        .real("min_tumor_allele_frac", param.min_tumor_allele_frac)
        .range(OptionRange::fraction());
    declareTumorContaminationFrac(options, param.tumor_contamination_frac,
                                  "Estimated tumor contamination fraction (default: 0.)")
        .range(OptionRange::fraction());
    return declareNormalContaminationFrac(options, param.normal_contamination_frac,
                                          "Estimated normal contamination fraction (default: 0.)")
        .range(OptionRange::fraction())
        .integer("contamination_downsample_mode", param.contamination_downsample_mode)
        .range(OptionRange::count())
        .custom("kmer_sizes", 1, nullptr, [&words](const char* arg) { words.kmerSizes = arg; })
        .integer("min_map_qual", param.min_map_qual)
        .range(OptionRange::quality());
}

void Somassem2::applyWords(const OptionWords& words) {
    // Without the option the optional is empty and the default sizes 10 and 25 stay.
    if (words.kmerSizes) applyKmerSizes(param.kmer_sizes, words.kmerSizes->c_str(), name, true);
    // Any value but 0 counts as on here and for clipByMinbq, whereas the soft-clip flag below
    // needs exactly 1: a 2 switches phasing on but soft-clip extension off.
    param.phasing = words.phasing != 0;
    param.clip_by_minbq = words.clipByMinbq != 0;
    // Copied whether or not clip_by_minbq is set, so the clip threshold follows --min_base_qual in
    // each run that gets here.
    param.min_base_qual_clip = param.min_base_qual;
    FeatureGraphParam& fg = param.featureGraph;
    fg.fg_extend_softclip = words.extendSoftclip == 1;
    // The feature graph's unsigned threshold: a negative one admits every read.
    fg.minMappingQuality = uint32_t(std::max(param.min_map_qual, 0));
}

// Without a path the writer stays null, and that null is what close, accumulate and the engines
// test to skip the realigned-read output. Engines copy the writer when they are constructed, so it
// has to exist before newEngine is called.
void Somassem2::makeHapBamWriter() {
    if (hapBamPath.empty()) return;
    BamHeader header(ctx->cache->getInputSet());
    header.addProgram("zelkorin-" + name, programCommandLine, "");
    hapBamWriter =
        std::make_unique<HapBamWriter>(makeOutputBamHeader(header, *this), std::map<std::string, std::string>());
    hapBamWriter->open(hapBamPath.c_str());
}

// The words are applied first because validate builds the PairHMM and resolves the samples from
// the finished parameters.
bool Somassem2::applyOptions(const AlgoOptions& options, const OptionWords& words) {
    applyWords(words);
    if (!takeOutput(options)) {
        // Merge mode writes no realigned reads.
        hapBamPath.clear();
        return false;
    }
    // Reached only in a traversal, so a merge never lists the BAM among its outputs.
    if (!hapBamPath.empty()) outputPaths.push_back(hapBamPath);
    // The germline file is opened only when there is a reference to compare its contigs with; the
    // check of the inputs themselves follows in validate.
    if (!germlineVcf.empty() && ctx->reference) germline = openReferenceVcf(*this, "germline_vcf", germlineVcf, false);
    validate();
    return true;
}

// Leaves the object ready for open: initHeader relies on the sample ids and names settled here.
void Somassem2::validate() {
    checkInputs(true, true);
    debugLocations().load(getenv("dbgloc"));
    resolveSamples();
    hmm = std::make_unique<PairHMM>(PairHMM::haplotype(param.pcr_indel_model));
    emitMode = EMIT_VARIANT;
    // Clears the base's own choice of INFO annotations, so that the ones initHeader adds later, DP
    // among them, decide what is written. Running this after initHeader would take away keys it
    // had just selected.
    for (const char* key : defaultInfoAnnotations()) removeInfoAnnotation(key);
}

// Defined here because the header only forward-declares PairHMM and HapBamWriter, and destroying a
// unique_ptr needs the complete type.
Somassem2::~Somassem2() = default;

// With no input set an empty read-group list is passed, so the resolver still gets to judge the
// given names. The ids it returns are input sample indexes, not output columns; addSampleColumn
// makes the link between the two.
void Somassem2::resolveSamples() {
    const BamInputSet* inputs = ctx->cache->getInputSet();
    const TumorNormalSamples samples = resolveTumorNormalSamples(
        name, inputs ? inputs->readGroups : std::vector<ReadGroup>(), tumorSample, normalSample, param.detect_pon);
    tumorSampleId = samples.tumorIndex;
    normalSampleId = samples.normalIndex;
    // The first sample of a panel-of-normals run names the tumor column,
    // whatever name was given.
    if (param.detect_pon && inputs && size_t(tumorSampleId) < inputs->samples.size() && inputs->samples[tumorSampleId])
        tumorSample = inputs->samples[tumorSampleId];
}

void Somassem2::initHeader() {
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    for (const char* id : {"GQ", "GT", "PL"}) header.addStandardFormat(id);
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal LOD score\"");
    header.addInfo("N_ART_LOD", "A", "Float", "\"log odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("IN_PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("TLOD", "A", "Float", "\"Tumor LOD score\"");
    for (const char* key : {"RPA", "RU", "STR"}) addInfoAnnotation(key);
    header.addInfo("POP_AF", "A", "Float", "\"population allele frequencies of alt alleles\"");
    header.addInfo("P_GERMLINE", "A", "Float", "\"Posterior probability for alt allele to be germline variants\"");
    for (const char* key : {"MBQ", "MFRL", "MMQ", "MPOS", "F1R2", "F2R1", "SA_MAP_AF", "SA_POST_PROB"})
        addFormatAnnotation(key);
    selectPhasingAnnotations();

    // Drops whatever columns were there before, so that only the tumor and, if present, the normal
    // are written.
    clearSampleColumns();
    if (normalSampleId < 0) {
        addSampleColumn(tumorSample, tumorSampleId);
        header.addMeta("tumor_sample", tumorSample);
    } else {
        // The column needs a name even when the option was left empty; the same fallback goes into
        // the normal_sample line below, so the two agree.
        const std::string normalColumn = normalSample.empty() ? "NORMAL" : normalSample;
        // A plain byte-wise string comparison, not a numeric one: tumor "S10" sorts before normal
        // "S9", so the tumor comes first. Equal names also put the tumor first.
        if (normalColumn < tumorSample) {
            addSampleColumn(normalColumn, normalSampleId);
            addSampleColumn(tumorSample, tumorSampleId);
        } else {
            addSampleColumn(tumorSample, tumorSampleId);
            addSampleColumn(normalColumn, normalSampleId);
        }
        header.addMeta("tumor_sample", tumorSample);
        header.addMeta("normal_sample", normalColumn);
    }
    // Runs after the columns are settled, so the header lists the samples in the same order as
    // sampleNames and sampleIds.
    for (const std::string& s : sampleNames) header.addSample(s);

    addInfoAnnotation("DP");
    addFormatAnnotation("AD");
}

void Somassem2::selectPhasingAnnotations() {
    for (const char* key : {"PID", "PGT"}) {
        if (param.phasing)
            addFormatAnnotation(key);
        else
            removeFormatAnnotation(key);
    }
}

// sampleIndex maps an input sample to its output column, so it keeps its length, one entry per
// input sample, and only its values are reset to -1.
void Somassem2::clearSampleColumns() {
    const size_t inputSamples = sampleIndex.size();
    sampleNames.clear();
    sampleIds.clear();
    sampleIndex.assign(inputSamples, -1);
}

// Keeps both directions of the mapping in step. With three inputs, adding id 2 and then id 0 turns
// sampleIndex from {-1, -1, -1} into {1, -1, 0}, while sampleIds becomes {2, 0}. The index is
// taken before the push_back, when the size still equals the new column's number. An id outside
// the inputs gets a column that no input sample points to.
void Somassem2::addSampleColumn(const std::string& column, int id) {
    if (id >= 0 && size_t(id) < sampleIndex.size()) sampleIndex[size_t(id)] = int(sampleNames.size());
    sampleNames.push_back(column);
    sampleIds.push_back(id);
}

// The panel caches are opened here, ahead of any engine, because each engine copies them in its
// constructor. Non-traversal and help runs create no engine data, so they skip the tables, the
// panel and the BAM.
void Somassem2::open() {
    if (ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE) {
        growLog10Tables(5);
        if (!ponPath.empty()) pon.push_back(openReferenceVcf(*this, "pon", ponPath, false));
    }
    VariantCallAlgo::open();
    if (ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE) makeHapBamWriter();
}

void Somassem2::close() {
    VariantCallAlgo::close();
    // The outer object can exist without an inner writer, so both are tested before closing.
    if (hapBamWriter && hapBamWriter->writer) hapBamWriter->close();
    if (debugLocations().level & kDebugEvidenceRounds) {
        const uint64_t sites = evidenceSites.load();
        // With no scored site the mean is printed as 0.00 instead of dividing by zero; 10 rounds
        // over 4 sites print 2.50.
        printMessage("Somassem2 evidence rounds per site: %llu sites, mean %.2f, max %llu\n", (unsigned long long)sites,
                     sites ? double(evidenceRounds.load()) / double(sites) : 0.0,
                     (unsigned long long)evidenceMaxRounds.load());
    }
}

// The three counters are updated separately, so they only agree with each other once all engines
// have finished, which is when close reads them.
void Somassem2::addEvidenceRounds(uint64_t sites, uint64_t rounds, uint64_t maxRounds) {
    evidenceSites += sites;
    evidenceRounds += rounds;
    uint64_t seen = evidenceMaxRounds.load();
    // A failed exchange reloads `seen` with the current maximum, so the loop either stores its
    // value or stops once another thread has stored one at least as large. With 7 seen and 9 to
    // store, a concurrent 12 ends the loop and 12 stays.
    while (seen < maxRounds && !evidenceMaxRounds.compare_exchange_weak(seen, maxRounds)) {
    }
}

// The result must come from Engine::stop, since the cast to Somassem2::Result is unchecked. A null
// result adds nothing.
void Somassem2::accumulate(const Shard* shard, Algo::Result* result) {
    if (!result) return;
    auto* r = static_cast<Result*>(result);
    // Moved out first, because the base call below deletes the result and the part with it.
    ShardPart part = std::move(r->hapBamPart);
    VariantCallAlgo::accumulate(shard, result);  // deletes the result
    // The second argument is the position up to which the BAM is merged: a shard ending at 5000
    // gives 4900. A shard ending at 100 or less gives 0, as the unsigned subtraction would
    // otherwise wrap.
    if (hapBamWriter)
        hapBamWriter->merge(part, shard->end > kRegionReadPadding ? int(shard->end - kRegionReadPadding) : 0);
}

Algo::Engine* Somassem2::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// ---------------------------------------------------------------------------
// The engine

Somassem2::Engine::Engine(AlgoContext* engineCtx, Somassem2* owner)
    : VariantCallAlgo::Engine(engineCtx, owner), Somassem2::Param(owner->param), algo(owner), tracker(50, 17.0, 1e-5) {
    // Each engine gets its own cache copies because start moves them to the shard's contig, which
    // threads working on different contigs could not share. The parameter block is copied as well,
    // so later changes to the algo's param do not reach an existing engine.
    if (owner->germline) germline = std::make_unique<VCFCache>(*owner->germline);
    for (const std::unique_ptr<VCFCache>& c : owner->pon) pon.push_back(std::make_unique<VCFCache>(*c));
    if (owner->hapBamWriter) hapBamWriter = std::make_unique<HapBamWriter>(*owner->hapBamWriter);
}

Somassem2::Engine::~Engine() = default;

// Resets all per-shard state, as one engine can be given several shards in turn. The order
// matters: the tracker needs the work interval, and the depth window needs needFrom.
void Somassem2::Engine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& shard = ctx->shard;
    // An unknown contig sets no limit on needTo, and a negative length counts as 0.
    contigLength = ctx->contig ? uint32_t(std::max(ctx->contig->length, 0)) : UINT32_MAX;
    shardItem = shardWorkInterval(shard, ownInterval, shardIntervalIndex);
    tracker.reset(shardItem->start);
    // The locus pass starts up to kSeamLookback bases before the shard,
    // within its work interval, so that from the first inactive position on
    // the profile cuts the regions a run without this seam cuts; the shard
    // then takes the pieces that start inside it (takesPiece).
    const uint32_t floor = std::max(shardItem->start, shard.start > kSeamLookback ? shard.start - kSeamLookback : 0);
    const uint32_t margin = std::max<uint32_t>(tracker.maxExtension(), kRegionReadPadding);
    // For a shard starting at 50000 in a work interval starting at 0, the lookback gives 49000;
    // with a margin of 100 reads are needed from 48900. Near the contig start the result is held
    // at 0 so that it cannot wrap.
    needFrom = floor > margin ? floor - margin : 0;
    // Added in 64 bits so that a shard end near the top of the 32-bit range cannot overflow before
    // the cap is applied. An end of 60000 with a margin of 100 gives 60700, or the contig length
    // if that is smaller.
    needTo = uint32_t(std::min<uint64_t>(contigLength, uint64_t(shard.end) + margin + 600));
    // An empty piece at the shard's start stands for no piece taken yet.
    lastPieceStart = lastPieceEnd = shard.start;
    depthWindow.reset(needFrom, resample_read_len);
    if (germline) germline->setContig(shard.contig);
    for (const std::unique_ptr<VCFCache>& c : pon) c->setContig(shard.contig);
    if (hapBamWriter) {
        // Each shard writes to its own file; the copied writer is pointed at it here, and
        // finishStop closes it and hands the part over.
        hapBamPart = ShardPart(*this, algo->hapBamPath, 4);
        hapBamWriter->open(hapBamPart.path().c_str());
    }
}

// The regions are processed after the locus pass because they are cut from the profile it has just
// extended. The lambda calls the virtual findActiveLoci, so a derived engine's pass is used.
void Somassem2::Engine::step(uint32_t from, uint32_t to) {
    stepBehindTraversal(from, to, ctx->shard.start, ctx->shard.end, needFrom, needTo, kActivityLag,
                        [this](uint32_t a, uint32_t b) { findActiveLoci(a, b); });
    processRegions();
}

VariantCallAlgo::Result* Somassem2::Engine::stop() {
    // Held by a unique_ptr so that an exception in finishStop does not leak it; release then
    // passes ownership to the caller, and accumulate ends its life.
    auto result = std::make_unique<Somassem2::Result>();
    finishStop(*result);
    return result.release();
}

void Somassem2::Engine::finishStop(Somassem2::Result& result) {
    // Ends the profile at the work interval's end, not the shard's, so a piece that starts inside
    // the shard may still run past its end. The call after it then handles the regions still open,
    // which must be done before finishShard completes the VCF part.
    tracker.truncate(shardItem->end);
    processRegions();
    finishShard(result);
    if (hapBamWriter) {
        // Closed before the part is moved, so that the file is complete when the merging thread
        // takes it.
        hapBamWriter->close();
        result.hapBamPart = std::move(hapBamPart);
    }
}

// The context only points at the caller's clips and rows and at the local genotypes, so an
// annotator must not keep it beyond the call. The two genotype entries are default values, and
// there are two of them even in tumor-only calling.
void Somassem2::Engine::annotateSite(uint32_t pos, const Allele& ref, const std::vector<ReadClip>& clips,
                                     const std::vector<Allele>& alts, const double* readLikelihoods, VCFRecord& rec) {
    AnnotationContextSomassem2 site;
    std::vector<GenotypeLikelihoods> genotypes(2);
    fillSiteContext(site, pos, ref, alts, refBases, refStart, refEnd);
    site.likelihoods = &genotypes;
    site.clips = &clips;
    site.readLikelihoods = readLikelihoods;
    site.normalSampleId = algo->normalSampleId;
    site.tumorSampleId = algo->tumorSampleId;
    for (const std::unique_ptr<Annotator>& a : *annotators) a->annotate(rec, site);
}

namespace {
TemplateAlgoBuilder<Somassem2> somassem2Builder("Somassem2", "Somassem2");
}  // namespace

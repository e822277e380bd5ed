// Somassem as an algo: options and construction, the allele-count priors,
// the header, the outputs and the joining of shard results.
#include "algo/onco/somassem/Somassem.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/ReferenceVcf.h"
#include "algo/TumorNormalOptions.h"
#include "algo/assembler/FeatureGraphOptions.h"
#include "algo/onco/pair/AreaInfoFile.h"
#include "algo/onco/pair/AssemblyHeaderLines.h"
#include "algo/onco/pair/SomnovoAnnotators.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"

Logger Somassem::log("Rozo2Vade");

// Starts from wellMappedClipRules() and overrides five fields, once, on the first call. The mutex
// is static because the rules keep its address for as long as the process runs.
const TumorNormalRules& Somassem::regionRules() {
    static std::mutex debugMutex;
    static const TumorNormalRules rules = [] {
        TumorNormalRules r = wellMappedClipRules();
        r.minDanglingLength = 0;
        r.showSupport = true;
        r.sortRegionClips = true;
        r.clipQualityListings = false;
        r.debugMutex = &debugMutex;
        return r;
    }();
    return rules;
}

// One object for the whole process, created on first use. validate() loads it while the algo is
// constructed, so it is filled before an engine can be made from that algo.
DebugLocations& Somassem::debugLocations() {
    static DebugLocations locations;
    return locations;
}

// The size of `priors` decides how many entries are filled, so the caller must size it first. With
// no room for an alternate copy (size 0 or 1) the result is 0, and neither `given` nor
// `heterozygosity` is looked at.
double fillAlleleCountPriors(std::vector<double>& priors, const std::vector<double>& given, double heterozygosity) {
    if (priors.size() < 2) {
        if (!priors.empty()) priors[0] = 0;
        return priors.empty() ? 0 : priors[0];
    }
    const size_t n = priors.size() - 1;
    if (given.empty()) {
        VariantCallAlgo::Priors table;
        table.snpHeterozygosity = heterozygosity;
        // Replaces the whole vector instead of filling it in place, so references to its old
        // elements do not survive this call.
        priors = table.get(int(n), true);
        return priors[0];
    }
    if (given.size() != n) {
        printMessageText("Input priors length != #chromosomes\n");
        throw std::runtime_error("Invalid input priors");
    }
    double sum = 0;
    for (size_t i = 1; i <= n; ++i) {
        // Shifts by one because `given` has no entry for zero copies. For given = {0.001, 0.0005},
        // entries 1 and 2 become -3 and about -3.301, the sum is 0.0015, and entry 0 becomes
        // log10(0.9985), about -0.00065. A given value of 0 yields minus infinity.
        priors[i] = std::log10(given[i - 1]);
        sum += given[i - 1];
    }
    // By now entries 1 to n are overwritten, so a caller that catches the exception holds a
    // half-filled vector. The limit in the message scales the heterozygosity down by the excess:
    // 0.001 with a sum of 2 reports 0.0005. A sum of exactly 1 passes and makes entry 0 minus
    // infinity.
    if (sum > 1) {
        printMessage(errorFormat("The heterozygosity value is set too high, please reduce it to below %g\n"),
                     heterozygosity / sum);
        throw std::runtime_error(errorMessage("Invalid sum of priors"));
    }
    priors[0] = std::log10(1 - sum);
    return priors[0];
}

// Sets defaults, binds each option to a field, then parses, applies and finishes. If parse() or
// applyOptions() returns false the constructor returns early, leaving an object on which
// finishSetup() has not run.
Somassem::Somassem(AlgoContext* ctx, int argc, char** argv) : Somassem2(ctx, argv[0]) {
    programCommandLine = segmentCommandLine(argc, argv);
    setCommandLine(argc, argv);
    // Somassem's defaults where they differ from Somassem2's.
    param.min_init_tumor_lod = 4.0f;
    // These assignments have to stay ahead of options.parse(), which stores the user's values in
    // the same fields; placed after it they would undo the command line.
    param.min_tumor_lod = 6.3f;
    param.pcr_indel_model = 1;
    trimSnpPadding = 50;

    Words words;
    AlgoOptions options;
    options.integer("min_base_qual", param.min_base_qual, 0, 255, "Minimum base quality to consider (default: 10)");
    declarePcrIndelModel(options, param.pcr_indel_model,
                         "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)")
        .integer("phasing", words.phasing, "Disable/enable phasing: 0 or 1 (default: 1)")
        .range(OptionRange::finite());
    declareAssemblyOptions(options);
    declareFeatureGraphOptions(options, param.featureGraph, words.extendSoftclip);
    declareNormalSample(options, normalSample, "Normal sample name");
    declareTumorSample(options, tumorSample, "Tumor sample name");
    ::declareDbsnp(options, dbsnpFile, "dbSNP file").readsFile();
    declareCosmic(options, cosmicPath, "Cosmic file").readsFile();
    declarePon(options, ponPath, "Panel-of-normal file")
        .readsFile()
        .flag("detect_pon", param.detect_pon, "Turn on PON VCF generation mode");
    declareMinInitTumorLod(options, param.min_init_tumor_lod, "Minimum tumorLOD for candidate selection (default: 4.0)")
        .range(OptionRange::atLeast(0));
    declareMinInitNormalLod(options, extra.min_init_normal_lod,
                            "Minimum normalLOD for candidate selection (default: 0.5)")
        .range(OptionRange::atLeast(0));
    declareMinTumorLod(options, param.min_tumor_lod, "Minimum tumorLOD (default: 6.3)").range(OptionRange::atLeast(0));
    declareMinNormalLod(options, param.min_normal_lod, "Minimum normalLOD (default: 2.2)")
        .range(OptionRange::atLeast(0));
    declareMinDbsnpNormalLod(options, extra.min_dbsnp_normal_lod, "Minimum normalLOD at dbSNP site (default: 5.5)")
        .range(OptionRange::atLeast(0));
    // The switches here are read as plain integers into `words`, not into the bool fields, because
    // applyOptions() still has to reduce them to one bit.
    declareNormalAndReadOptions(options, words)
        .integer("no_mapq_cap", words.noMapqCap)
        .range(OptionRange::finite())
        .integer("ignore_normal_lod_loc", words.ignoreNormalLodLoc)
        .range(OptionRange::finite())
        .integer("filter_str_contraction", words.filterStrContraction)
        .range(OptionRange::finite())
        .integer("filter_clustered_read_position", words.filterClusteredReadPosition,
                 "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)")
        .range(OptionRange::finite())
        .real("min_pir_median", extra.min_pir_median,
              "Threshold of median read position for clustered \nread position filter (default: 10.)")
        .range(OptionRange::atLeast(0))
        .real("min_pir_mad", extra.min_pir_mad,
              "Threshold of MAD read position for clustered read \nposition filter (default: 3.)")
        .range(OptionRange::atLeast(0))
        .integer("filter_strand_bias", words.filterStrandBias, "Disable/enable strand bias filter: 0 or 1 (default: 0)")
        .range(OptionRange::finite())
        .real("min_strand_bias_lod", extra.min_strand_bias_lod, "Minimum strand bias LOD (default: 2.0)")
        .range(OptionRange::atLeast(0))
        .real("min_strand_bias_power", extra.min_strand_bias_power, "Minimum strand bias power (default: 0.9)")
        .range(OptionRange::fraction())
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
        .range(OptionRange::fraction())
        .real("min_noramlLOD_active", extra.min_noramlLOD_active)
        .range(OptionRange::atLeast(0))
        .integer("max_normalAlt_active", extra.max_normalAlt_active)
        .range(OptionRange::count())
        .text("area_info", areaInfoPath)
        .writesFile();
    declareClosingOptions(options);
    if (!options.parse(*this, argc, argv)) return;
    if (!applyOptions(options, words)) return;
    finishSetup();
}

// Covers a run that ends without close(), for instance after an exception. close() leaves the
// pointer null, so the file is not closed twice; the result of fclose is dropped here because a
// destructor should not throw.
Somassem::~Somassem() {
    if (areaInfo) fclose(std::exchange(areaInfo, nullptr));
}

bool Somassem::applyOptions(const AlgoOptions& options, const Words& words) {
    applyWords(words);
    // Only the lowest bit counts, so 2 switches off just like 0, and 3 or -1 switches on just like
    // 1.
    extra.no_mapq_cap = words.noMapqCap & 1;
    extra.ignore_normal_lod_loc = words.ignoreNormalLodLoc & 1;
    extra.filter_str_contraction = words.filterStrContraction & 1;
    extra.filter_clustered_read_position = words.filterClusteredReadPosition & 1;
    extra.filter_strand_bias = words.filterStrandBias & 1;

    // Without an output to take, the two side paths are emptied as well, so later code that tests
    // them sees no side file requested. Returning here also skips the dbSNP cache and validate().
    if (!takeOutput(options)) {
        hapBamPath.clear();
        areaInfoPath.clear();
        return false;
    }
    for (const std::string* path : {&hapBamPath, &areaInfoPath})
        if (!path->empty()) outputPaths.push_back(*path);
    // The dbSNP cache is opened during construction, whereas COSMIC waits for open(). Without a
    // reference it stays null even when dbsnpFile is set, so test the cache and not the path.
    if (!dbsnpFile.empty() && ctx->reference) dbsnpCache = openReferenceVcf(*this, "dbsnp", dbsnpFile, false);
    validate();
    return true;
}

// Runs after the option words are applied, since it reads extra.min_strand_bias_lod and
// extra.no_mapq_cap. The order inside matters too: samples are resolved before the pair HMM is
// built.
void Somassem::validate() {
    checkInputs(true, true);
    // The float literal is widened on purpose of precision: double(0.001f) is about
    // 0.00100000004750, not 0.001, and writing a double literal would shift the computed powers
    // slightly.
    strandPower.init(1024, double(0.001f), 0, extra.min_strand_bias_lod, 0);
    debugLocations().load(getenv("dbgloc"));
    // Has to precede the creation of `hmm`, which takes normalSampleId.
    resolveSamples();
    // The file is created in open, once the run's files are checked; a path
    // that cannot be created fails here already.
    checkAreaInfoCreatable(name, areaInfoPath);
    hmm = std::make_unique<PairHMM>(PairHMM::tumorNormal(param.pcr_indel_model, normalSampleId));
    // Changes a parameter of the model just built, so it must follow the assignment to `hmm`;
    // rebuilding the model later would lose it.
    if (extra.no_mapq_cap) hmm->setParams({{"tumor:mapQualCap", 60.0}});
    emitMode = EMIT_VARIANT;
    // Clears the default INFO keys during construction, so that the annotations initHeader() adds
    // later are this caller's own choice.
    for (const char* key : defaultInfoAnnotations()) removeInfoAnnotation(key);
}

void Somassem::open() {
    // In the two excluded modes no known-site file is read, no priors are filled and no
    // area-information table is created; only the base class's open() runs.
    const bool traversal = ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE;
    if (traversal) {
        if (!cosmicPath.empty()) cosmic.push_back(openReferenceVcf(*this, "cosmic", cosmicPath, false));
        // Each table gets one row for 2 chromosomes and one for 4. The sizes are 3 and 5 because a
        // row also needs an entry for zero alternate copies, and fillAlleleCountPriors() derives
        // the count from the size.
        for (auto* table : {&snpPriors, &indelPriors}) {
            table->assign(2, {});
            (*table)[0].resize(3);
            (*table)[1].resize(5);
        }
        // With log10(h / i) and h = 0.001, the row for 2 chromosomes holds log10(0.9985), -3 and
        // about -3.301. Indels use an h eight times smaller, so their entry for one copy is about
        // -3.903.
        for (auto& p : snpPriors) fillAlleleCountPriors(p, {}, 0.001);
        for (auto& p : indelPriors) fillAlleleCountPriors(p, {}, 0.000125);
    }
    Somassem2::open();
    if (!traversal || areaInfoPath.empty()) return;
    // The pointer stays null when no table is wanted, and accumulate(), close() and the destructor
    // all read null as nothing to do.
    areaInfo = createAreaInfoFile(name, areaInfoPath);
}

void Somassem::close() {
    Somassem2::close();
    if (areaInfo) {
        // The pointer is cleared before the error check, so the destructor does not close the file
        // again after the throw. Checking the close matters because buffered rows may reach the
        // disk only now, and a full disk would otherwise go unnoticed.
        const int err = closeWritten(std::exchange(areaInfo, nullptr));
        if (err)
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), areaInfoPath.c_str(), strerror(err)));
    }
}

// Joins one shard's result and takes ownership of it; a null result is skipped. The cast relies on
// the result coming from this class's own engine.
void Somassem::accumulate(const Shard* shard, Algo::Result* result) {
    if (!result) return;
    auto* r = static_cast<Result*>(result);
    // Both parts are moved out first because the base call below frees the object that holds them.
    ShardPart areaPart = std::move(r->areaInfoPart);
    ShardPart bamPart = std::move(r->hapBamPart);
    VariantCallAlgo::accumulate(shard, result);  // deletes the result
    // The position passed on lies one read padding before the shard's end. Comparing before
    // subtracting keeps it at 0 for a shard that ends within the padding, where the difference
    // would fall below zero.
    if (hapBamWriter)
        hapBamWriter->merge(bamPart, shard->end > kRegionReadPadding ? int(shard->end - kRegionReadPadding) : 0);
    // Rows are appended in the order of the accumulate() calls, so the table is in genome order
    // only if the shards arrive that way.
    if (areaInfo && !areaPart.empty()) areaPart.appendTo(areaInfo, name, areaInfoPath);
}

Algo::Engine* Somassem::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void Somassem::initHeader() {
    // Adds the quotes around the description itself, so callers pass bare text; the addFormat and
    // addInfo calls below carry their quotes inside the string.
    auto filter = [this](const char* id, const char* description) {
        header.addDefinition("FILTER", id, "Description", quotedHeaderText(description).c_str(), nullptr);
    };
    addAssemblyFilterLines(header);
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    for (const char* id : {"GQ", "GT", "PL"}) header.addStandardFormat(id);
    addAssemblyInfoLines(header);
    for (const char* key : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        addFormatAnnotation(key);
    for (const char* key : {"RPA", "RU", "STR"}) addInfoAnnotation(key);
    selectPhasingAnnotations();

    // Starts from an empty list so that the tumor is the first sample column whatever was there
    // before.
    clearSampleColumns();
    addSampleColumn(tumorSample, tumorSampleId);
    // A negative id means there is no normal sample, and the output then has the tumor column
    // alone.
    if (normalSampleId >= 0) addSampleColumn(normalSample, normalSampleId);
    for (const std::string& s : sampleNames) header.addSample(s);

    // The four offset annotations are requested only with the filter on, so without it the header
    // does not declare them.
    if (extra.filter_clustered_read_position) {
        filter("clustered_read_position", "Evidence for somatic variant clusters near the ends of reads");
        for (const char* key : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addInfoAnnotation(key);
    }
    if (extra.filter_strand_bias) {
        filter("strand_artifact", "Evidence for alt allele comes from one read direction only");
        // These four are declared straight in the header and not through addInfoAnnotation(),
        // because strandStatistics() supplies their values, not an annotator selected by key.
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
}

namespace {
// Nothing here refers to this object by name; it exists for its constructor, which runs during
// static initialisation.
TemplateAlgoBuilder<Somassem> somassemBuilder("Somassem", "Somassem");
// The AD, QSS, orientation, tandem-repeat and rank-sum keys of Somassem's
// records.
somnovo::AnnotatorBuilders<Somassem> somassemAnnotatorBuilders;
}  // namespace

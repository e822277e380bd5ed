// The novo engine as an algo: construction and its checks, the header, the
// outputs and the joining of shard results.
#include "algo/onco/somscan/SomassemNovo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "algo/CommandLineHeader.h"
#include "algo/ReferenceVcf.h"
#include "algo/onco/pair/AreaInfoFile.h"
#include "algo/onco/pair/AssemblyHeaderLines.h"
#include "algo/onco/pair/SomaticTables.h"
#include "algo/onco/pair/TumorNormalSamples.h"
#include "algo/partial/PartialInputs.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/RedactUrl.h"
#include "readdata/BamHeader.h"
#include "readdata/BamInputSet.h"
#include "readdata/FlagFilter.h"
#include "readdata/ReadCache.h"

namespace {

// Help and non-traversal runs open no caches and create no outputs, so the open methods test this
// first.
bool traversal(const AlgoContext* ctx) { return ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE; }

void addFormatLine(VCFHeader& header, const char* id, const char* type, const char* description) {
    header.addFormat(id, "1", type, quotedHeaderText(description).c_str());
}

}  // namespace

// The position of a name is its column in SynThresholdTable::values, so names and values must be
// reordered together: syn_max_pv is column 4, 0.0075 in the SNV row and 0.01 in the INDEL row.
const char* const SynThresholdTable::kNames[kThresholds] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

// Indexed by SynThresholdTable::Row; the order must follow the enum, or a name would reach the
// thresholds of another kind of call.
const char* const SynThresholdTable::kPrefixes[kRows] = {"snv:", "indel:", "snv:chrx:", "indel:chrx:"};

Logger SomassemNovoBase::log("Rozo2Vade");

// Built on the first call and shared from then on; the language makes the initialisation of a
// local static safe between threads.
const TumorNormalRules& SomassemNovoBase::regionRules() {
    static const TumorNormalRules rules = wellMappedClipRules();
    return rules;
}

// One table for the whole process, not one per algo: init loads it, and regionDebugMask looks
// regions up in it.
DebugLocations& SomassemNovoBase::debugLocations() {
    static DebugLocations locations;
    return locations;
}

int SomassemNovoBase::regionDebugMask(const DebugRegion& region) { return debugLocations().levelFor(region); }

const uint8_t* SomassemNovoBase::baseIndex() { return somaticTables().baseIndex; }

const double* SomassemNovoBase::QualTable() { return quality30Terms().data(); }

SomassemNovoBase::SomassemNovoBase(AlgoContext* ctx, const std::string& algoName, const Param& p, const Inputs& inputs)
    : VariantCallAlgo(ctx, algoName), param(p) {
    // Both masks replace whatever the caller put in Param, and must be set before init parses
    // read_flag_mask against them. They differ by 0x500, the default bits that the text is able to
    // change.
    param.read_mask = 0x40704;
    param.read_mask_companion = 0x40204;
    // Help mode only lists options; there is nothing to check or build.
    if (ctx->mode == HELP_MODE) return;
    // The names are copied ahead of init, which resolves the samples from them and checks the
    // area-information path.
    normalSample = inputs.normalSample;
    tumorSample = inputs.tumorSample;
    dbsnpPath = inputs.dbsnp;
    areaInfoPath = inputs.areaInfo;
    hapBamPath = inputs.hapBam;
    outputPath = inputs.outputVcf;
    cosmicPaths = inputs.cosmic;
    ponPaths = inputs.pon;
    // The caller's text has its URL credentials taken out already; taking
    // them out again keeps them from the outputs whatever the caller passed.
    const std::string commandLine = redactUrlCredentials(inputs.commandLine);
    if (!commandLine.empty()) addCommandLineDefinition(header, name, commandLine);
    init();
    // A VCF under a temporary name is not the output named here.
    if (inputs.tempOutputVcf.empty() && !outputPath.empty()) outputPaths.push_back(outputPath);
    for (const std::string* path : {&hapBamPath, &areaInfoPath})
        if (!path->empty()) outputPaths.push_back(*path);
    // The cast gives both pointers one type: the member's address is not const and the input's is,
    // and a braced list of mixed types would not compile.
    for (const std::string* path : {static_cast<const std::string*>(&dbsnpPath), &inputs.givenAlleles})
        if (!path->empty()) inputPaths.push_back(*path);
    inputPaths.insert(inputPaths.end(), cosmicPaths.begin(), cosmicPaths.end());
    inputPaths.insert(inputPaths.end(), ponPaths.begin(), ponPaths.end());
    // Kept in the object because the BAM header is written only at open, when the inputs are no
    // longer at hand.
    hapBamCommandLine = commandLine;
}

SomassemNovoBase::~SomassemNovoBase() {
    // The file is still open here only when close never reached it, for example after an
    // exception; a destructor must not throw, so the result of fclose is not looked at.
    if (areaInfo) fclose(std::exchange(areaInfo, nullptr));
}

// The order matters: the samples are resolved before the model is built, because
// PairHMM::tumorNormal takes the normal's index, which is -1 without a normal.
void SomassemNovoBase::init() {
    param.read_mask = parse_read_flag_mask(param.read_mask, param.read_flag_mask.c_str(), param.read_mask_companion);
    checkInputs(true, true);
    baseIndex();
    QualTable();
    debugLocations().load(getenv("dbgloc"));

    const BamInputSet* inputSet = ctx->cache->getInputSet();
    const TumorNormalSamples samples = resolveTumorNormalSamples(
        name, inputSet ? inputSet->readGroups : std::vector<ReadGroup>(), tumorSample, normalSample, false);
    tumorSampleId = samples.tumorIndex;
    normalSampleId = samples.normalIndex;

    // The file is created at open, once the run's outputs are checked; a
    // path that cannot be created fails here already.
    checkAreaInfoCreatable(name, areaInfoPath);

    hmm = std::make_unique<PairHMM>(PairHMM::tumorNormal(param.pcr_indel_model, normalSampleId));
    if (param.no_mapq_cap) hmm->setParams({{"tumor:mapQualCap", 60.0}});
    emitMode = EMIT_VARIANT;
    // The default INFO annotations are dropped during construction, so that the ones setupHeader
    // adds later, at open, are not removed again.
    for (const char* key : defaultInfoAnnotations()) removeInfoAnnotation(key);
}

void SomassemNovoBase::open() {
    if (!traversal(ctx)) return;
    // Has to come before VariantCallAlgo::open, which checks the mode.
    modeMask |= modeBit(TRAVERSAL_MODE);
    trimmer.protectIndelEdges = true;
    trimmer.widenByDeletions = true;
    growLog10Tables(5);
    // dbSNP was held to the reference when the caller read its options: a
    // second check would only repeat its warnings.
    const GenomeIndex::Param indexParam;
    if (!dbsnpPath.empty()) dbsnp = openOptionVcf(name, "dbsnp", dbsnpPath, &indexParam);
    for (const std::string& path : cosmicPaths) cosmic.push_back(openReferenceVcf(*this, "cosmic", path, false));
    for (const std::string& path : ponPaths) pon.push_back(openReferenceVcf(*this, "pon", path, false));
    // The mode check, setupHeader, the annotators and the VCF writer.
    VariantCallAlgo::open();
    // Made here, once the run's record is known: a partial BAM records it.
    if (!hapBamPath.empty()) {
        // The engine's program line goes in before makeOutputBamHeader derives the header from
        // bamHeader. Its command line is the text already stripped of URL credentials, the same
        // that went into the VCF header.
        BamHeader bamHeader(ctx->cache->getInputSet());
        bamHeader.addProgram("zelkorin-" + name, hapBamCommandLine, "");
        hapBamWriter =
            std::make_unique<HapBamWriter>(makeOutputBamHeader(bamHeader, *this), std::map<std::string, std::string>());
        hapBamWriter->open(hapBamPath.c_str());
    }
    if (!areaInfoPath.empty()) areaInfo = createAreaInfoFile(name, areaInfoPath);
}

void SomassemNovoBase::close() {
    VariantCallAlgo::close();
    // The writer object can exist without its inner writer, when opening failed or never happened,
    // so both are tested.
    if (hapBamWriter && hapBamWriter->writer) hapBamWriter->close();
    if (areaInfo) {
        // The pointer is cleared before the error is raised, so the destructor cannot close the
        // file a second time. Buffered rows may fail to reach the disk only at this point, which
        // is why an error here ends the run.
        const int err = closeWritten(std::exchange(areaInfo, nullptr));
        if (err)
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), areaInfoPath.c_str(), strerror(err)));
    }
}

// Called in shard order, which is the order the parts take in the outputs. The BAM merge gets a
// bound 100 bases before the shard's end: 5000 gives 4900, while an end of 100 or less gives 0
// instead of falling below zero.
void SomassemNovoBase::accumulate(const Shard* shard, Algo::Result* result) {
    if (!result) return;
    auto* r = static_cast<Result*>(result);
    // Both parts are moved out first, because the base call deletes the result and r must not be
    // used after it.
    ShardPart bamPart = std::move(r->hapBamPart);
    ShardPart areaPart = std::move(r->areaInfoPart);
    VariantCallAlgo::accumulate(shard, result);  // deletes the result
    // Reads of the next shard's region may start before this shard's end.
    if (hapBamWriter && !bamPart.empty()) hapBamWriter->merge(bamPart, shard->end > 100 ? int(shard->end - 100) : 0);
    if (areaInfo && !areaPart.empty()) areaPart.appendTo(areaInfo, name, areaInfoPath);
}

// Reached through initHeader during VariantCallAlgo::open. The annotations are selected here
// because the annotators are set up after this step and take their choice from it.
void SomassemNovoBase::setupHeader() {
    addAssemblyFilterLines(header);
    addFormatLine(header, "AF", "Float", "Allele fraction of the event in the tumor");
    for (const char* id : {"GQ", "GT", "PL"}) header.addStandardFormat(id);
    addAssemblyInfoLines(header);
    for (const char* key : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        addFormatAnnotation(key);
    for (const char* key : {"RPA", "RU", "STR"}) addInfoAnnotation(key);
    if (param.rank_sum_per_sample)
        for (const char* key :
             {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
            addFormatAnnotation(key);
    // With phasing off the keys are removed rather than just not added, so an earlier selection
    // cannot leave them in place.
    for (const char* key : {"PID", "PGT"}) {
        if (param.phasing)
            addFormatAnnotation(key);
        else
            removeFormatAnnotation(key);
    }
    // The tumor is always the first column, and the normal follows only when one was resolved. The
    // header lines are taken from sampleNames, so selectSamples has to run before that loop.
    std::vector<std::string> columns{tumorSample};
    if (normalSampleId != -1) columns.push_back(normalSample);
    selectSamples(columns);
    for (const std::string& s : sampleNames) header.addSample(s);
    if (param.ann_entropy) addFormatLine(header, "HENTROPY", "Float", "Haplotype entropy in active region");
}

// The base receives only its own part of p, and novoParam keeps a full second copy. What the base
// constructor changes, such as read_mask, is changed in param alone, so shared settings should be
// read from there.
SomassemNovo::SomassemNovo(AlgoContext* ctx, const std::string& algoName, const Param& p, const Inputs& inputs)
    : SomassemNovoBase(ctx, algoName, p, inputs), novoParam(p), tempOutputVcf(inputs.tempOutputVcf) {
    // In help mode the base constructor returned before making hmm, so the setParams call below
    // would go through a null pointer.
    if (ctx->mode == HELP_MODE) return;
    if (!inputs.givenAlleles.empty()) openGivenAlleles(inputs.givenAlleles);
    hmm->setParams({{"filterPoorlyModeledRead", 0.0}});
}

void SomassemNovo::open() {
    // Replaces outputPath before the base opens the VCF writer, which therefore creates the
    // temporary file. The constructor left this VCF out of outputPaths for the same reason.
    if (!tempOutputVcf.empty() && traversal(ctx)) outputPath = Algo::tempfile(ctx->tempDir, tempOutputVcf, 7);
    SomassemNovoBase::open();
}

void SomassemNovo::setupHeader() {
    SomassemNovoBase::setupHeader();
    for (const char* key : {"FS", "SOR"}) addInfoAnnotation(key);
    // Each row holds the id, the type and the description, in the order addFormatLine takes them.
    static const char* const kFormats[][3] = {
        {"AFDP", "Integer", "Read depth to calculate AF"},
        {"DPHC", "Integer", "Read depth of high confidence alt and ref"},
        {"ALTHC", "Integer", "Depth of high confidence alt"},
        {"AFLOWMQ", "Float", "Allele fraction of the event in the tumor with low mapq reads"},
        {"AFDPLOWMQ", "Integer", "Read depth to calculate AF with low mapq reads"},
        {"DPHCLOWMQ", "Integer", "Read depth of high confidence alt and ref with low mapq reads"},
        {"ALTHCLOWMQ", "Integer", "Depth of high confidence alt with low mapq reads"},
    };
    for (const auto& f : kFormats) addFormatLine(header, f[0], f[1], f[2]);
    // The order of the rows carries meaning: a syn level declares the first so many of them, so a
    // row inserted in the middle would shift what the lower levels write into the header.
    static const char* const kInfos[][2] = {
        {"NLODF", "Normal LOD score at tumor frac"},
        {"PV", "Fisher's exact test p-value"},
        {"PV2", "Fisher's exact test p-value for high-confidence reads"},
        {"NLODLOWMQ", "Normal LOD score with low mapq reads"},
        {"NLODFLOWMQ", "Normal LOD score at tumor frac with low mapq reads"},
        {"TLODLOWMQ", "Tumor LOD score with low mapq reads"},
        {"PVLOWMQ", "Fisher's exact test p-value for reads with lowmq"},
        {"PVLOWMQ2", "Fisher's exact test p-value for high-confidence reads with lowmq"},
    };
    // Every syn level writes the three low-mapping-quality LODs; levels 3
    // and 4 also the p-values of the records their test keeps.
    const int syn = novoParam.syn_mode;
    // Mode 0 declares the first 3 rows, up to PV2; modes 1 and 2 declare 6, up to TLODLOWMQ; modes
    // 3 and 4 declare all 8.
    const size_t lines = syn > 2 ? 8 : syn > 0 ? 6 : 3;
    for (size_t i = 0; i < lines; ++i)
        header.addInfo(kInfos[i][0], "1", "Float", quotedHeaderText(kInfos[i][1]).c_str());
}

/*
 * Scans tumor and normal reads shard by shard for structural-variant evidence and gathers it into
 * two sorted files. Unless option parsing ends early, construction runs checkSamples, which ties
 * the read groups to tumorIndex and normalIndex; open then settles the output names and creates
 * the sinks. An Engine opens two parts in start, writes lines into them from step through
 * scanWindow, and hands them over in stop as a Result. accumulate passes those parts to the sinks
 * and close finishes the sinks. open has to come before an engine's start, which builds its parts
 * from the output names.
 */
#include "algo/sv/Somrearr.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/SampleRoles.h"
#include "algo/TumorNormalOptions.h"
#include "algo/partial/PartialRecord.h"
#include "algo/sv/SvScan.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/BamInputSet.h"
#include "readdata/FlagFilter.h"
#include "readdata/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

Somrearr::Somrearr(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    // Unused by this stage, accepted for callers that pass it.
    std::string bamOutput;
    AlgoOptions options;
    declareNormalSample(options, normalSample, nullptr);
    declareTumorSample(options, tumorSample, nullptr)
        .integer("max_locus_gap", param.max_locus_gap)
        .kind(NumberKind::length())
        .invalidText(": Invalid max_locus_gap value ")
        .integer("min_read_support", param.min_read_support)
        .kind(NumberKind::count())
        .invalidText(": Invalid min_read_support value ")
        .integer("max_seq_padding", param.max_seq_padding)
        .kind(NumberKind::length())
        .invalidText(": Invalid max_seq_padding value ")
        // A negative length would cut junction texts of negative size.
        .integer("min_mut_len", param.min_mut_len)
        .kind(NumberKind::length())
        .invalidText(": Invalid min_mut_len value ")
        .integer("init_min_read_support", param.init_min_read_support)
        .kind(NumberKind::count())
        .invalidText(": Invalid init_min_read_support value ")
        .integer("min_maq_sv", param.min_maq_sv)
        .kind(NumberKind::mappingQuality())
        .invalidText(": Invalid min_maq_sv value ")
        .text("data_tmp_output", dataOutput)
        .writesFile()
        .text("bam_tmp_output", bamOutput)
        .text("mate_tmp_output", mateOutput)
        .writesFile()
        .text("read_flag_mask", param.read_flag_mask_text)
        .keys(FlagFilter::ruleKeys())
        .unknownOptionText(": unknown option ");
    // When parse returns false, construction ends with no output base and both sample indexes
    // still -1, so such an object is not ready for a traversal.
    if (!options.parse(*this, argc, argv)) return;
    outputBase = options.args().front();
    // Sorted files not named are written beside the output base when the
    // run has no temporary directory.
    if (ctx->tempDir.empty()) {
        // The suffix constants are the ones open uses, so the path recorded here and the name
        // built there stay in step.
        if (dataOutput.empty()) outputPaths.push_back(outputBase + kDataSuffix);
        if (mateOutput.empty()) outputPaths.push_back(outputBase + kMateSuffix);
    }
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
    checkSamples();
}

Somrearr::Somrearr(AlgoContext* ctx, const std::string& name, const OncoSVAlgoParam& block,
                   const std::string& normalSample, const std::string& tumorSample, const std::string& outputBase,
                   const std::string& dataOutput, const std::string& mateOutput)
    : Algo(ctx, name),
      param(block),
      tumorSample(tumorSample),
      normalSample(normalSample),
      outputBase(outputBase),
      mateOutput(mateOutput),
      dataOutput(dataOutput) {
    modeMask = modeBit(TRAVERSAL_MODE);
    // The copied block may carry other masks, so both are reset; checkSamples then derives
    // read_flag_mask again from the block's read_flag_mask_text.
    param.read_flag_mask = 0x40604;
    param.read_flag_mask2 = 0x40204;
    checkSamples();
}

// Without close the run failed: what the sinks hold is not the output.
Somrearr::~Somrearr() {
    // close moves each sink out before finishing it, so a pointer still set here belongs to a sink
    // that close never took.
    if (dataSink) dataSink->discard();
    if (mateSink) mateSink->discard();
}

void Somrearr::checkSamples() {
    // The defaults 0x40604 and the locked bits 0x40204 differ by 0x400, the duplicate flag, so
    // that is the one default bit the text can clear.
    param.read_flag_mask = parse_read_flag_mask(0x40604, param.read_flag_mask_text.c_str(), 0x40204);
    checkInputs(true, true);
    checkTumorNormalNames(name, tumorSample, normalSample);
    tumorIndex = normalIndex = -1;
    for (const ReadGroup& rg : ctx->cache->getInputSet()->readGroups) {
        // Several read groups may share one sample. Groups of an index already resolved are
        // skipped, so the "multiple" errors below fire only when a second index carries the same
        // name.
        if (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex) continue;
        // A std::string must not be built from a null pointer, so a group without a sample
        // compares as an empty name.
        const std::string sample = rg.sample ? rg.sample : "";
        if (sample == tumorSample) {
            if (tumorIndex >= 0) throw std::invalid_argument(name + ": multiple tumor sample id");
            tumorIndex = rg.sampleIndex;
        } else if (sample != normalSample) {
            throw std::invalid_argument(name + ": unmatched sample name");
        } else {
            if (normalIndex >= 0) throw std::invalid_argument(name + ": multiple normal sample id");
            normalIndex = rg.sampleIndex;
        }
    }
    if (tumorIndex < 0) throw std::invalid_argument(name + ": tumor sample id not initialized");
    // The tumor is required, but a missing normal is an error only when one was named; a run
    // without a normal passes.
    if (!normalSample.empty() && normalIndex < 0)
        throw std::invalid_argument(name + ": normal sample id not initialized");
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

namespace {

TemplateAlgoBuilder<Somrearr> somrearrBuilder("Somrearr", "__INTERNAL__");

constexpr uint32_t kMargin = 150;

// Disposes of one shard's part: an empty one is left alone, a filled one goes to the sink, and
// without a sink its file is removed so that it does not stay on disk.
void feed(VcfSorter* sink, ShardPart& part, const std::string& name) {
    if (part.empty()) return;
    if (sink) {
        part.addTo(*sink, name);
    } else {
        part.remove();
    }
}

}  // namespace

void Somrearr::open() {
    Algo::open();
    // Without an output base no sinks exist, and accumulate then drops the parts.
    if (outputBase.empty()) return;
    const std::vector<Contig>* contigs = &ctx->cache->getInputSet()->contigs;
    // The evidence files name the samples they were read from, so that a
    // merge of the partial files of sharded runs can refuse a file of
    // another sample (the records themselves carry no sample column).
    VCFHeader header;
    for (const Contig& c : *contigs)
        header.addDefinition("contig", c.name, "length", std::to_string(c.length).c_str(), "assembly", "unknown",
                             nullptr);
    header.addMeta("tumor_sample", tumorSample);
    if (!normalSample.empty()) header.addMeta("normal_sample", normalSample);
    addPartialRecordLine(header, *this);
    if (dataOutput.empty()) dataOutput = Algo::tempfile(ctx->tempDir, outputBase + kDataSuffix, 7);
    dataSink = std::make_unique<VcfSorter>(name, contigs, dataOutput, 1000000, 256);
    dataSink->pool = ctx->coop;
    dataSink->tmpDir = ctx->tempDir;
    dataSink->setHeader(header);
    if (mateOutput.empty()) mateOutput = Algo::tempfile(ctx->tempDir, outputBase + kMateSuffix, 7);
    mateSink = std::make_unique<VcfSorter>(name, contigs, mateOutput, 1000000, 256);
    mateSink->pool = ctx->coop;
    mateSink->tmpDir = ctx->tempDir;
    mateSink->setHeader(header);
}

void Somrearr::accumulate(const Shard*, Algo::Result* result) {
    // The result is owned from the first line on, so it is freed on the early return and also when
    // a sink throws.
    std::unique_ptr<Algo::Result> owned(result);
    auto* shard = dynamic_cast<Result*>(owned.get());
    if (!shard) return;
    feed(dataSink.get(), shard->dataPart, name);
    feed(mateSink.get(), shard->matePart, name);
}

void Somrearr::close() {
    if (dataSink) {
        // The sink leaves the member before finish runs. If finishing the data sink throws, the
        // destructor no longer touches it but still discards the mate sink.
        std::unique_ptr<VcfSorter> s = std::move(dataSink);
        s->finish();
    }
    if (mateSink) {
        std::unique_ptr<VcfSorter> s = std::move(mateSink);
        s->finish();
    }
}

Algo::Engine* Somrearr::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

Somrearr::Engine::Engine(AlgoContext* ctx, Somrearr* algo)
    : Algo::Engine(ctx, algo), owner(algo), clipScan_(std::make_unique<SvClipScan>()) {}

Somrearr::Engine::~Engine() {
    // stop sets each pointer to null before closing its stream, so only streams that stop did not
    // reach are closed here.
    if (dataFile) fclose(dataFile);
    if (mateFile) fclose(mateFile);
}

void Somrearr::Engine::start() {
    Algo::Engine::start();
    // An unknown contig or a length of zero gives UINT32_MAX, which leaves the upper limit below
    // bound only by the 32-bit range.
    const uint32_t contigLength = ctx->contig && ctx->contig->length > 0 ? uint32_t(ctx->contig->length) : UINT32_MAX;
    // Tested before subtracting, as unsigned positions would wrap: a shard starting at 1000 needs
    // reads from 850, one starting at 100 from 0.
    needFrom = ctx->shard.start > kMargin ? ctx->shard.start - kMargin : 0;
    // The sum is taken in 64 bits, so an end close to UINT32_MAX cannot wrap to a small number
    // before it is cut to the contig length. On a contig of 1000 bases, an end of 1000 gives 1150
    // and then 1000.
    needTo = std::min<uint64_t>(contigLength, uint64_t(ctx->shard.end) + kMargin);
    const std::string refusal = owner->name + ": cannot open file ";
    dataPart = ShardPart::withStream(*this, owner->dataOutput, 0, refusal, dataFile);
    matePart = ShardPart::withStream(*this, owner->mateOutput, 0, refusal, mateFile);
}

void Somrearr::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const travTimer = ProfileTimer::lookup("SVTrav");
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const scanTimer = ProfileTimer::lookup("SCDet");
    ProfileTimer timer(travTimer);
    const SvStepWindows w = svStepWindows(ctx->shard.start, ctx->shard.end, needTo, from, to);
    // Updated before the early return, so the lower limit follows the traversal even in a step
    // that has nothing to process.
    needFrom = w.needFrom;
    if (w.procTo <= w.procFrom) return;
    {
        // The inner block ends this timer before the scan timer starts, so fetching and scanning
        // are measured apart while the outer timer covers both.
        ProfileTimer fetch(fetchTimer);
        reads_.clear();
        // Reads come from the extended window, while scanWindow also gets the processed window
        // they are to be reported for.
        ctx->cache->getReads(w.extFrom, w.extTo, owner->param.read_flag_mask, reads_);
    }
    if (reads_.empty()) return;
    ProfileTimer scan(scanTimer);
    scanWindow(ctx->shard.contig, w.procFrom, w.procTo, reads_, owner->param, w.extFrom, w.extTo, ctx->coop);
}

// Writes the mate lines first, then the clip lines, each into its own part. A failed write does
// not stop the scan; its errno is kept until stop turns it into an exception.
void Somrearr::Engine::scanWindow(const char* contig, uint32_t from, uint32_t to, const ReadList& reads,
                                  const OncoSVAlgoParam& param, uint32_t extFrom, uint32_t extTo, thread_coop* pool) {
    mates_.clear();
    svCollectMatePairs(reads, from, to, param, mates_);
    const int mateFailure = svWriteMateLines(mates_, owner->tumorIndex, mateFile);
    // Only the first failure is kept: results of 0, 28 and 5 in successive windows leave 28.
    if (mateError == 0) mateError = mateFailure;
    const int dataFailure =
        clipScan_->scan(contig, from, to, reads, param, owner->tumorIndex, extFrom, extTo, pool, dataFile);
    if (dataError == 0) dataError = dataFailure;
}

Algo::Result* Somrearr::Engine::stop() {
    // fclose may not report a write that failed earlier: the reason of the
    // first failed write comes first.
    auto closePart = [this](FILE*& fp, ShardPart& part, int writeError) {
        FILE* f = fp;
        // Cleared through the reference before closing, so that the destructor does not close the
        // stream a second time if the error below is thrown.
        fp = nullptr;
        const int closeError = closeWritten(f);
        const int err = writeError ? writeError : closeError;
        if (err)
            throw std::runtime_error(errorMessage("%s: Failed to close file %s: %s\n", owner->name.c_str(),
                                                  part.path().c_str(), strerror(err)));
    };
    // If the data part fails, the mate stream is still open and is left to the destructor.
    closePart(dataFile, dataPart, dataError);
    closePart(mateFile, matePart, mateError);
    // The parts are moved only after both closes, because the error message reads the path from
    // the part.
    return new Result(std::move(dataPart), std::move(matePart));
}

#include "algo/sv/Somrearr.h"

#include <climits>
#include <stdexcept>

#include "algo/AlgoOptions.h"
#include "readdata/BamInputSet.h"
#include "readdata/FlagFilter.h"
#include "readdata/ReadCache.h"
#include "readdata/vcf/VcfSorter.h"

Somrearr::Somrearr(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    // Unused by this stage, accepted for callers that pass it.
    std::string bamOutput;
    AlgoOptions options;
    options.text("normal_sample", normalSample)
        .text("tumor_sample", tumorSample)
        .integer("max_locus_gap", param.max_locus_gap, 0, INT32_MAX)
        .invalidText(": Invalid max_locus_gap value ")
        .integer("min_read_support", param.min_read_support)
        .invalidText(": Invalid min_read_support value ")
        .integer("max_seq_padding", param.max_seq_padding)
        .invalidText(": Invalid max_seq_padding value ")
        // A negative length would cut junction texts of negative size.
        .integer("min_mut_len", param.min_mut_len, 0, INT32_MAX)
        .invalidText(": Invalid min_mut_len value ")
        .integer("init_min_read_support", param.init_min_read_support)
        .invalidText(": Invalid init_min_read_support value ")
        .integer("min_maq_sv", param.min_maq_sv)
        .invalidText(": Invalid min_maq_sv value ")
        .text("data_tmp_output", dataOutput)
        .writesFile()
        .text("bam_tmp_output", bamOutput)
        .text("mate_tmp_output", mateOutput)
        .writesFile()
        .text("read_flag_mask", param.read_flag_mask_text)
        .unknownOptionText(": unknown option ");
    if (!options.parse(*this, argc, argv)) return;
    outputBase = options.args().front();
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
    param.read_flag_mask = 0x40604;
    param.read_flag_mask2 = 0x40204;
    checkSamples();
}

// Without close the run failed: what the sinks hold is not the output.
Somrearr::~Somrearr() {
    if (dataSink) dataSink->discard();
    if (mateSink) mateSink->discard();
}

void Somrearr::checkSamples() {
    param.read_flag_mask = parse_read_flag_mask(0x40604, param.read_flag_mask_text.c_str(), 0x40204);
    checkInputs(true, true);
    tumorIndex = normalIndex = -1;
    for (const ReadGroup& rg : ctx->cache->getInputSet()->readGroups) {
        if (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex) continue;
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
    if (!normalSample.empty() && normalIndex < 0)
        throw std::invalid_argument(name + ": normal sample id not initialized");
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

void Somrearr::accumulate(const Shard*, Algo::Result* result) { delete result; }

Algo::Engine* Somrearr::newEngine(AlgoContext*, int) {
    throw std::logic_error(name + ": the read scan is not built yet");
}

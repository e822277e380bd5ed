// NovoProbe: a hidden algo that drives the novo engine's construction, open,
// header and shard joining before the combined caller exists. Its words fill
// a SomassemNovo::Param and a SomassemNovoBase::Inputs; the engine is
// constructed under the name "Somscan". Its own engine writes no calls: per
// shard an empty VCF part, an empty realigned-read part and, for a shard of even
// sequence number, one area-information row naming the shard (the other shards' parts stay empty).
//
//     olvex ... --algo NovoProbe [--WORD VALUE]... OUTPUT.vcf[.gz]
// WORDs: tumor_sample normal_sample dbsnp area_info bam_output cosmic pon
// given tmp_output read_flag_mask phasing ann_entropy no_mapq_cap syn_mode
// rank_sum_per_sample.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/onco/SomassemNovo.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/CFile.h"

namespace {

struct ProbeSettings {
    SomassemNovo::Param param;
    SomassemNovoBase::Inputs inputs;
};

// An algo only for Algo::segmentCommandLine, which the engine's
// construction needs before the probe itself exists.
struct SegmentText : Algo {
    using Algo::Algo;
    void accumulate(const Shard*, Result*) override {}
    Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};

ProbeSettings parseWords(AlgoContext* ctx, int argc, char** argv) {
    ProbeSettings s;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) != 0) {
            s.inputs.outputVcf = word;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("NovoProbe: " + word + " needs a value");
        const std::string value = argv[++i];
        const std::string key = word.substr(2);
        std::string* text = key == "tumor_sample"     ? &s.inputs.tumorSample
                            : key == "normal_sample"  ? &s.inputs.normalSample
                            : key == "dbsnp"          ? &s.inputs.dbsnp
                            : key == "area_info"      ? &s.inputs.areaInfo
                            : key == "bam_output"     ? &s.inputs.hapBam
                            : key == "given"          ? &s.inputs.givenAlleles
                            : key == "tmp_output"     ? &s.inputs.tempOutputVcf
                            : key == "read_flag_mask" ? &s.param.read_flag_mask
                                                      : nullptr;
        if (text) {
            *text = value;
        } else if (key == "cosmic") {
            s.inputs.cosmic.push_back(value);
        } else if (key == "pon") {
            s.inputs.pon.push_back(value);
        } else if (key == "phasing") {
            s.param.phasing = value != "0";
        } else if (key == "ann_entropy") {
            s.param.ann_entropy = value != "0";
        } else if (key == "no_mapq_cap") {
            s.param.no_mapq_cap = value != "0";
        } else if (key == "rank_sum_per_sample") {
            s.param.rank_sum_per_sample = value != "0";
        } else if (key == "syn_mode") {
            s.param.syn_mode = atoi(value.c_str());
        } else {
            throw std::invalid_argument("NovoProbe: unknown option " + word);
        }
    }
    s.inputs.commandLine = SegmentText(ctx, argv[0]).segmentCommandLine(argc, argv);
    return s;
}

class NovoProbe : public SomassemNovo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(AlgoContext* c, NovoProbe* probe) : VariantCallAlgo::Engine(c, probe), owner(probe) {
            if (probe->hapBamWriter) hapBamWriter = std::make_unique<HapBamWriter>(*probe->hapBamWriter);
        }
        void start() override {
            VariantCallAlgo::Engine::start();
            if (hapBamWriter) {
                hapBamPart = ShardPart(*this, owner->hapBamPath, 4);
                hapBamWriter->open(hapBamPart.path().c_str());
            }
            if (!owner->areaInfoPath.empty()) {
                FILE* out = nullptr;
                areaPart = ShardPart::withStream(*this, owner->areaInfoPath, 0, "area part ", out);
                const Shard& shard = ctx->shard;
                if (shard.seq % 2 == 0) fprintf(out, "%s\t%u\t%u\n", shard.contig, shard.start, shard.end);
                if (closeWritten(out)) throw std::runtime_error("NovoProbe: area part not written");
            }
        }
        void step(uint32_t, uint32_t) override {}
        VariantCallAlgo::Result* stop() override {
            auto result = std::make_unique<SomassemNovoBase::Result>();
            finishShard(*result);
            if (hapBamWriter) {
                hapBamWriter->close();
                result->hapBamPart = std::move(hapBamPart);
            }
            result->areaInfoPart = std::move(areaPart);
            return result.release();
        }

        NovoProbe* owner;
        std::unique_ptr<HapBamWriter> hapBamWriter;
        ShardPart hapBamPart;
        ShardPart areaPart;
    };

    NovoProbe(AlgoContext* ctx, int argc, char** argv) : NovoProbe(ctx, parseWords(ctx, argc, argv)) {}

    Algo::Engine* newEngine(AlgoContext* threadCtx, int) override { return new Engine(threadCtx, this); }

private:
    NovoProbe(AlgoContext* ctx, const ProbeSettings& s) : SomassemNovo(ctx, "Somscan", s.param, s.inputs) {}
};

TemplateAlgoBuilder<NovoProbe> builder("NovoProbe", "_test");

}  // namespace

// NovoProbe: a hidden algo that drives the novo engine's construction, open,
// header and shard joining on words of its own, without the combined
// caller's run kinds. Its words fill
// a SomassemNovo::Param and a SomassemNovoBase::Inputs; the engine is
// constructed under the name "Somscan". Its own engine writes no calls:
// per shard an empty VCF part, an empty realigned-read part and, for a shard
// of even sequence number, one area-information row naming the shard (the
// other shards' parts stay empty).
//
//     olvex ... --algo NovoProbe [--WORD VALUE]... OUTPUT.vcf[.gz]
// WORDs: tumor_sample normal_sample dbsnp area_info bam_output cosmic pon
// given tmp_output read_flag_mask phasing ann_entropy no_mapq_cap syn_mode
// rank_sum_per_sample min_base_qual locus_min_map_qual ignore_normal_lod_loc
// max_fisher_pv_active; engine 1 runs the novo engine itself instead, and
// engine 2 the novo engine printing what each per-locus pass gives the
// tracker, one line per position on standard error:
// "fed CONTIG:POS1 ACTIVITY WIDTH DEPTH".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/CFile.h"

namespace {

struct ProbeSettings {
    SomassemNovo::Param param;
    SomassemNovoBase::Inputs inputs;
    int engineKind = 0;
};

// An algo only for Algo::segmentCommandLine, which the engine's
// construction needs before the probe itself exists.
struct SegmentText : Algo {
    using Algo::Algo;
    void accumulate(const Shard*, Result*) override {}
    Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};

// In help mode the option list is printed and the settings stay empty.
ProbeSettings parseWords(AlgoContext* ctx, int argc, char** argv) {
    ProbeSettings s;
    SegmentText words(ctx, argv[0]);
    int phasing = 1, entropy = 0, noMapqCap = 0, rankSums = 1, engine = 0, ignoreNormal = 0;
    AlgoOptions options;
    options.text("tumor_sample", s.inputs.tumorSample)
        .text("normal_sample", s.inputs.normalSample)
        .text("dbsnp", s.inputs.dbsnp)
        .custom("cosmic", 1, nullptr, [&s](const char* v) { s.inputs.cosmic.push_back(v); })
        .custom("pon", 1, nullptr, [&s](const char* v) { s.inputs.pon.push_back(v); })
        .text("given", s.inputs.givenAlleles)
        .text("area_info", s.inputs.areaInfo)
        .text("bam_output", s.inputs.hapBam)
        .text("tmp_output", s.inputs.tempOutputVcf)
        .text("read_flag_mask", s.param.read_flag_mask)
        .integer("phasing", phasing)
        .kind(NumberKind::onOff())
        .integer("ann_entropy", entropy)
        .kind(NumberKind::seed())
        .integer("no_mapq_cap", noMapqCap)
        .kind(NumberKind::onOff())
        .integer("rank_sum_per_sample", rankSums)
        .kind(NumberKind::seed())
        .integer("syn_mode", s.param.syn_mode)
        .kind(NumberKind::seed())
        .integer("engine", engine)
        .kind(NumberKind::seed())
        .integer("min_base_qual", s.param.min_base_qual)
        .kind(NumberKind::baseQuality())
        .integer("locus_min_map_qual", s.param.locus_min_map_qual)
        .kind(NumberKind::seed())
        .integer("ignore_normal_lod_loc", ignoreNormal)
        .kind(NumberKind::onOff())
        .real("max_fisher_pv_active", s.param.max_fisher_pv_active)
        .kind(NumberKind::probability())
        .usage("Usage for %s:\n  olvex ... --algo %s [algo_options] output.vcf\n\n");
    if (!options.parse(words, argc, argv)) return s;
    s.param.phasing = phasing != 0;
    s.param.ann_entropy = entropy != 0;
    s.param.no_mapq_cap = noMapqCap != 0;
    s.param.rank_sum_per_sample = rankSums != 0;
    s.param.ignore_normal_lod_loc = ignoreNormal != 0;
    s.engineKind = engine;
    s.inputs.outputVcf = options.outputArgs().at(0);
    s.inputs.commandLine = words.segmentCommandLine(argc, argv);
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
                hapBamPart = ShardPart(*this, owner->hapBamPath, 0);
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

    // The novo engine, telling what it feeds the tracker. One write per
    // line: a pipe keeps writes of up to PIPE_BUF bytes whole, so progress
    // lines written beside ours never land inside one.
    class FeedEngine : public SomassemNovoBase::Engine {
    public:
        FeedEngine(AlgoContext* c, NovoProbe* probe) : SomassemNovoBase::Engine(c, probe) {
            synMode = probe->novoParam.syn_mode;
        }
        void processLoci(uint32_t first, uint32_t end) override {
            refEnd = first;
            SomassemNovoBase::Engine::processLoci(first, end);
            for (uint32_t p = first; p < refEnd; ++p) {
                const size_t i = p - first;
                fprintf(stderr, "fed %s:%u %g %d %d\n", ctx->shard.contig, p + 1, activity[i], widths[i], depths[i]);
            }
        }
    };

    Algo::Engine* newEngine(AlgoContext* threadCtx, int index) override {
        if (engineKind == 1) return SomassemNovo::newEngine(threadCtx, index);
        if (engineKind == 2) return new FeedEngine(threadCtx, this);
        return new Engine(threadCtx, this);
    }

private:
    NovoProbe(AlgoContext* ctx, const ProbeSettings& s)
        : SomassemNovo(ctx, "Somscan", s.param, s.inputs), engineKind(s.engineKind) {}

    int engineKind;
};

TemplateAlgoBuilder<NovoProbe> novoProbeBuilder("NovoProbe", "_test");

}  // namespace

// CallProbe: a hidden variant caller that exercises the variant-calling algo
// base without calling anything: its options fill the base's settings, open
// writes the header, and its engines find no sites yet.
//
//     olvex ... --algo CallProbe [options] OUTPUT.vcf[.gz]
//     olvex --algo CallProbe --merge OUTPUT.vcf[.gz] PARTIAL... (no reads, no reference)
#include <strings.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/ErrorMessage.h"
#include "readdata/FastaReference.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/vcf/VCFCache.h"

namespace {

class CallProbe : public VariantCallAlgo {
public:
    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        void step(uint32_t, uint32_t) override {}
        Algo::Result* stop() override { return nullptr; }
    };

    CallProbe(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
        setCommandLine(argc, argv);
        std::vector<std::string> annotationList;
        std::string bands, splitPath;
        bool merge = false;
        AlgoOptions options;
        options.list("annotation", annotationList, "Annotations to include, or exclude using '!' prefix")
            .text("dbsnp", dbsnpPath, "dbSNP file")
            .letter('d')
            .real("call_conf", callConf, "Call confidence level (default: 30)")
            .real("emit_conf", emitConf, "Emit confidence level (default: 30)")
            .custom("emit_mode", 1, "Emit mode: variant, confident, all or gvcf (default: variant)",
                    [this](const char* arg) { emitMode = parseEmitMode(arg); })
            .integer("var_type", varTypes, 1, 15, "Variant types to call, as a bit set (default: 3)")
            .text("given", givenPath, "Alleles to genotype")
            .text("gq_bands", bands, "GQ band thresholds (default: 1-60,60-99/10,99)")
            .real("snp_heterozygosity", priors.snpHeterozygosity, "SNP heterozygosity (default: 0.001)")
            .real("indel_heterozygosity", priors.indelHeterozygosity, "Indel heterozygosity (default: 0.000125)")
            .text("split_by_sample", splitPath, "Sample groups of the split output")
            .flag("merge", merge, "Join the partial files after the output name")
            .outputs(1, -1)
            .usage("Usage for %s:\n  olvex ... --algo %s [algo_options] output.vcf\n\n");
        if (ctx->mode != HELP_MODE) loadModel(argc, argv, options);
        if (!options.parse(*this, argc, argv)) return;
        std::vector<std::string> args = options.args();
        if (!merge && args.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
        outputPath = args.front();
        // Partial files are inputs, not outputs.
        outputPaths.assign(1, outputPath);
        setAnnotations(annotationList);
        if (!bands.empty() && !parseGQBands(gqBands, bands.c_str()))
            throw std::invalid_argument(name + ": invalid GQ bands " + bands);
        if (!splitPath.empty()) loadSplitConfig(splitPath);
        if (merge) {
            if (ctx->mode != NON_TRAVERSAL_MODE)
                throw std::invalid_argument(name + ": --merge takes neither reads nor a reference");
            mergePartials(std::vector<std::string>(args.begin() + 1, args.end()));
        }
    }

    void open() override {
        if (!givenPath.empty() && ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE) {
            given = new VCFCache(givenPath.c_str(), GenomeIndex::Param());
            if (ctx->reference) {
                std::vector<Contig> contigs;
                std::map<std::string, int> byName;
                ctx->reference->getContigs(&contigs, &byName);
                if (!given->checkContigs(contigs, byName, false))
                    throw std::invalid_argument(
                        errorMessage("%s: contigs in vcf %s are not compatible with the reference", name.c_str(),
                                     givenPath.c_str()));
            }
        }
        VariantCallAlgo::open();
    }

    Algo::Engine* newEngine(AlgoContext* threadCtx, int) override { return new Engine(threadCtx, this); }

    std::string givenPath;

private:
    int parseEmitMode(const char* word) const {
        static const char* const kModes[] = {"variant", "confident", "all", "gvcf"};
        for (int m = 0; m < 4; ++m)
            if (strcasecmp(word, kModes[m]) == 0) return m;
        throw std::invalid_argument(name + ": unknown emit mode " + word);
    }
};

TemplateAlgoBuilder<CallProbe> builder("CallProbe", "_test");

}  // namespace

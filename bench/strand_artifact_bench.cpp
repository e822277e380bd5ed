// Somassem2's strand-artifact annotation (FORMAT SA_POST_PROB and SA_MAP_AF)
// per record, at 50, 500 and 5000 informative tumor reads: the quadrature
// orders grow with the reads up to 100 points, and the MAP grid holds 1001
// points of that many terms each. No packaged tool computes the same
// posteriors, so the figures are a baseline: records per second. Before
// timing, the record must carry the three posteriors (summing to 1 within
// their rounding) and the read fraction as the third MAP value.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/somassem/Somassem2.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace strand_artifact_bench {

namespace {

// One tumor sample; a third of the reads support the alternate, four in
// five of those on the forward strand.
struct Site {
    explicit Site(int reads) {
        group.sampleIndex = 0;
        for (int i = 0; i < reads; ++i) {
            Read& r = store.emplace_back();
            r.readGroup = &group;
            r.mapq = 60;
            const bool alt = i % 3 == 0;
            r.flag = uint16_t(0x41 | ((alt ? i % 5 == 0 : i % 2 == 0) ? 0x10 : 0));
            ReadClip c;
            c.read = &r;
            clips.push_back(c);
            rows.push_back(alt ? -3.0 : -0.1);
            rows.push_back(alt ? -0.1 : -3.0);
            altReads += alt;
        }
        ctx.pos = 1000;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.clips = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.samples = &samples;
        ctx.sampleIds = &ids;
        ctx.sampleIndex = &ids;
        ctx.tumorSampleId = 0;
    }
    std::string refText = "C", altText = "A";
    Allele ref{refText.c_str(), 1, 0};
    std::vector<Allele> alts{{altText.c_str(), 1, 0}};
    ReadGroup group;
    std::deque<Read> store;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    std::vector<std::string> samples{"T"};
    std::vector<int32_t> ids{0};
    AnnotationContextSomassem2 ctx;
    int altReads = 0;
};

// The annotator the running Somassem2 would make.
std::unique_ptr<Annotator> strandArtifactAnnotator() {
    static AlgoContext help;
    help.mode = HELP_MODE;
    char name[] = "Somassem2";
    char* argv[] = {name, nullptr};
    // Help mode prints the help text: to nowhere.
    fflush(stderr);
    const int saved = dup(2), quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    static std::unique_ptr<Algo> algo(algoRegistry().at("Somassem2")->create(&help, 1, argv));
    fflush(stderr);
    dup2(saved, 2);
    close(quiet);
    close(saved);
    AnnotatorBuilder* b = selectAnnotatorBuilder(formatAnnotatorRegistry(), "SA_POST_PROB", algo.get());
    std::unique_ptr<Annotator> a(b->newAnnotator(false));
    a->formatNames = {"SA_POST_PROB", "SA_MAP_AF"};
    return a;
}

void BM_StrandArtifact(benchmark::State& state) {
    Site site(int(state.range(0)));
    std::unique_ptr<Annotator> annotator = strandArtifactAnnotator();
    VCFRecord rec;
    annotator->annotate(rec, site.ctx);
    const auto& values = rec.format["T"];
    const auto post = values.find("SA_POST_PROB"), map = values.find("SA_MAP_AF");
    char fraction[32];
    snprintf(fraction, sizeof fraction, "%.3f", double(site.altReads) / double(site.clips.size()));
    double sum = 0;
    if (post != values.end())
        for (const std::string& v : post->second) sum += std::stod(v);
    if (post == values.end() || post->second.size() != 3 || std::fabs(sum - 1) > 0.002 || map == values.end() ||
        map->second.size() != 3 || map->second[2] != fraction) {
        state.SkipWithError("the record lacks its strand-artifact values");
        return;
    }
    for (auto _ : state) {
        rec.clear();
        annotator->annotate(rec, site.ctx);
        benchmark::DoNotOptimize(rec.format);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrandArtifact)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace strand_artifact_bench

BENCHMARK_MAIN();

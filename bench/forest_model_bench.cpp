// Driver of bench/somforest_bench.sh and maker of the sealed random-forest
// model fixtures: trains a two-class forest per variant type on synthetic
// rows and writes the model set under the model key in use.
//     forest_model_bench write OUT TREES DEPTH SNP_FEATURES INDEL_FEATURES [SEED]
//         Features are comma-separated expressions. Each row draws every
//         feature uniformly from [0, 100) (one value in twenty missing); the
//         label is 1 when the row's values add up to more than 50 per
//         feature, with one label in ten flipped. Cutoffs 0.5.
//     forest_model_bench predict MODEL [benchmark flags]
//         rows per second through each type's forest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/RandomForest.h"
#include "base/TextCodec.h"

namespace forest_model_bench {

namespace {

RandomForest trainForest(size_t cols, int trees, int depth, int seed) {
    const size_t rows = 20000;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    std::vector<float> x(rows * cols), labels(rows);
    std::vector<unsigned char> missing(rows * cols);
    for (size_t r = 0; r < rows; ++r) {
        float sum = 0;
        for (size_t c = 0; c < cols; ++c) {
            const float v = value(rng);
            x[r * cols + c] = v;
            missing[r * cols + c] = rng() % 20 == 0;
            sum += missing[r * cols + c] ? 50.0f : v;
        }
        labels[r] = (sum > 50.0f * cols) != (rng() % 10 == 0);
    }
    std::vector<unsigned char> types(cols + 1, 0);
    types.back() = 1;
    ForestParams params;
    params.maxTrees = trees;
    params.maxDepth = depth;
    params.minSampleCount = 2;
    params.termCritType = 1;
    RandomForest::seedThreadGenerator(seed);
    RandomForest forest;
    if (!forest.train(x.data(), labels.data(), missing.data(), rows, cols, types, params)) {
        fprintf(stderr, "training failed\n");
        exit(1);
    }
    return forest;
}

int writeModel(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s write OUT TREES DEPTH SNP_FEATURES INDEL_FEATURES [SEED]\n", argv[0]);
        return 2;
    }
    const int trees = atoi(argv[3]), depth = atoi(argv[4]);
    const int seed = argc > 7 ? atoi(argv[7]) : 11;
    ForestPayload payload;
    for (size_t t = 0; t < payload.size(); ++t) {
        ForestPayloadEntry& e = payload[t];
        e.cutoff = 0.5f;
        e.modelType = "RF";
        e.features = splitByChar(argv[5 + t], ',');
        e.forestText = trainForest(e.features.size(), trees, depth, seed + int(t)).write();
    }
    return writeModelFile(argv[2], forestPayloadHeader(), writeForestPayload(payload)) ? 0 : 1;
}

std::string gModelPath;

void BM_Predict(benchmark::State& state) {
    std::string header, text;
    if (!readModelFile(gModelPath, header, text)) {
        state.SkipWithError("cannot read the model");
        return;
    }
    ForestPayload payload;
    readForestPayload(text, payload);
    RandomForest forest;
    forest.read(payload[state.range(0)].forestText);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    std::vector<float> rows(1024 * forest.featureCount());
    for (float& v : rows) v = value(rng);
    std::vector<unsigned char> missing(rows.size(), 0);
    size_t i = 0;
    double sum = 0;
    for (auto _ : state) {
        const size_t at = (i++ % 1024) * forest.featureCount();
        sum += forest.predictProb(rows.data() + at, missing.data() + at);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Predict)->Arg(0)->Arg(1);

}  // namespace

}  // namespace forest_model_bench

int main(int argc, char** argv) {
    using namespace forest_model_bench;
    if (argc > 1 && strcmp(argv[1], "write") == 0) return writeModel(argc, argv);
    if (argc < 3 || strcmp(argv[1], "predict") != 0) {
        fprintf(stderr, "usage: %s write ... | predict MODEL [benchmark flags]\n", argv[0]);
        return 2;
    }
    gModelPath = argv[2];
    int rest = argc - 2;
    argv[2] = argv[0];
    benchmark::Initialize(&rest, argv + 2);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

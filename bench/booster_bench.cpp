// Class probabilities of gradient-boosted trees (4 classes, 100 iterations,
// trees of up to 31 leaves) for rows of 71 and 74 columns, one row a call
// and 1,000 rows a call, against scikit-learn's predict_proba of the same
// classifier on the same rows. bench/booster_bench.sh makes the models and
// rows and times the peer; this driver first checks every probability
// against the peer's within 1e-9.
//   booster_bench DIR [benchmark options]
// DIR holds cols71/ and cols74/ (model.txt, rows.f64, proba.f64) and peer.txt
// (lines "COLUMNS BATCH ROWS_PER_SECOND").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "algo/model/Booster.h"

namespace booster_bench {

namespace {

// Checks a Booster against stored reference probabilities, then measures its prediction rate and
// prints it beside the stored rates of the peer. loadInput() fills one entry of inputs per column
// count, and a failed load or check ends the program before anything is timed. The benchmarks then
// only read those entries, and main looks up their rates in the reporter by benchmark name to
// print the ratios.
struct Input {
    std::unique_ptr<const Booster> booster;
    std::vector<double> rows, proba;
    size_t cols = 0;
};

std::map<int, Input> inputs;

// A file that cannot be opened yields an empty string; for rows.f64 that means 0 rows, which
// loadInput() rejects.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Expects raw doubles in the machine's own byte order and a file size that is a multiple of
// sizeof(double), as v is sized in whole values.
std::vector<double> doubles(const std::string& path) {
    const std::string bytes = slurp(path);
    std::vector<double> v(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(v.data()));
    return v;
}

bool loadInput(const std::string& dir, int cols) {
    Input& in = inputs[cols];
    std::string error;
    in.booster = Booster::load(slurp(dir + "/model.txt"), error);
    if (!in.booster) {
        std::fprintf(stderr, "booster_bench: %s: %s\n", dir.c_str(), error.c_str());
        return false;
    }
    in.cols = size_t(cols);
    in.rows = doubles(dir + "/rows.f64");
    in.proba = doubles(dir + "/proba.f64");
    const size_t n = in.rows.size() / in.cols;
    // The largest batch is 1000 rows, so fewer rows could not fill one call. Each row has 4
    // probabilities: 1000 rows of 71 columns need 71000 values in rows and 4000 in proba.
    if (n < 1000 || in.proba.size() != 4 * n || in.booster->numClass() != 4) {
        std::fprintf(stderr, "booster_bench: %s: %zu rows, %zu probabilities\n", dir.c_str(), n, in.proba.size());
        return false;
    }
    std::vector<double> out(4 * n);
    if (!in.booster->predict(in.rows.data(), n, in.cols, out.data(), error)) {
        std::fprintf(stderr, "booster_bench: %s: %s\n", dir.c_str(), error.c_str());
        return false;
    }
    double worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - in.proba[i]));
    std::printf("%d columns: %zu rows, %d iterations, largest difference from predict_proba %.3g\n", cols, n,
                in.booster->numIterations(), worst);
    if (!(worst <= 1e-9)) {
        std::fprintf(stderr, "booster_bench: %d columns: probabilities differ from the peer's\n", cols);
        return false;
    }
    return true;
}

void BM_Predict(benchmark::State& state, int cols, size_t batch) {
    const Input& in = inputs.at(cols);
    const size_t n = in.rows.size() / in.cols;
    std::vector<double> out(4 * batch);
    std::string error;
    size_t at = 0;
    for (auto _ : state) {
        // Starts over when a full batch no longer fits: with 2500 rows and a batch of 1000, at
        // goes 0, 1000, then back to 0, and the last 500 rows are not used.
        if (at + batch > n) at = 0;
        if (!in.booster->predict(in.rows.data() + at * in.cols, batch, in.cols, out.data(), error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
        at += batch;
    }
    // Iterations times batch is the number of rows predicted, so the rates of both batch sizes
    // compare directly.
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
}

}  // namespace

}  // namespace booster_bench

int main(int argc, char** argv) {
    using namespace booster_bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: booster_bench DIR [benchmark options]\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (int cols : {71, 74})
        if (!loadInput(dir + "/cols" + std::to_string(cols), cols)) return 1;
    // These names are the keys of the rate lookup below, so both must be composed alike.
    for (int cols : {71, 74})
        for (size_t batch : {size_t(1), size_t(1000)})
            benchmark::RegisterBenchmark(
                ("Predict/cols:" + std::to_string(cols) + "/batch:" + std::to_string(batch)).c_str(), BM_Predict, cols,
                batch);
    // Drops DIR, so that benchmark::Initialize sees the program name followed by its own options.
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"rows/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nrows per second, olvex over scikit-learn predict_proba (one thread each):\n");
    std::printf("columns,batch,olvex_rows_per_s,sklearn_rows_per_s,ratio\n");
    std::istringstream peer(slurp(dir + "/peer.txt"));
    int cols = 0;
    size_t batch = 0;
    double theirs = 0;
    while (peer >> cols >> batch >> theirs) {
        auto it = reporter.rates.find("Predict/cols:" + std::to_string(cols) + "/batch:" + std::to_string(batch));
        // A benchmark left out by a filter option has no rate, so its line is skipped.
        if (it == reporter.rates.end()) continue;
        std::printf("%d,%zu,%.0f,%.0f,%.1f\n", cols, batch, it->second, theirs, it->second / theirs);
    }
    return 0;
}

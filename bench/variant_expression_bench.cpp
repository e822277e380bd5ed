// Driver of bench/variant_expression_bench.sh: ten typical feature
// expressions over every record of an indexed VCF with samples TUMOR and
// NORMAL.
//     variant_expression_bench values FILE    one line of values per record
//                                             ("%.10g", tab-separated): the
//                                             script checks them against
//                                             bcftools query
//     variant_expression_bench read FILE      the same without printing (the
//                                             count of values that are not
//                                             NaN): timed beside bcftools
//                                             query
//     variant_expression_bench FILE [benchmark flags]
//                                             records per second evaluated
//                                             on the cache's events and on
//                                             records made from them, on one
//                                             thread and on several at once
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "algo/model/VariantExpression.h"
#include "algo/model/VcfTextRecord.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace variant_expression_bench {

namespace {

const std::vector<std::string> kFeatures = {
    "TLOD/(NLOD+1)", "AF<0>-AF<1>", "AD<0>[1]",           "QUAL",     "DP",
    "AD<1>[1]",      "MQ",          "AD<0>[1]/(DP<0>+1)", "FS + SOR", "ECNT",
};

// Every record of the file, each contig's held by a cache copy of its own
// (a cache drops its records when it moves to another contig).
struct Input {
    VCFCache cache;
    VCFHeader header;
    std::vector<std::unique_ptr<VCFCache>> copies;
    std::vector<const VCFCache::Event*> events;

    explicit Input(const char* path) : cache(path) {
        cache.readHeader(header);
        for (const Contig& contig : cache.getContigs()) {
            copies.push_back(std::make_unique<VCFCache>(cache));
            copies.back()->setContig(contig.name);
            copies.back()->advance(0, UINT32_MAX);
            copies.back()->query(0, UINT32_MAX, events);
        }
    }
};

// Read and evaluate contig by contig, as a traversal would; print the
// values, or only how many are not NaN.
int readValues(const char* path, bool print) {
    VCFCache cache(path);
    VCFHeader header;
    cache.readHeader(header);
    VariantExpression expressions(header, kFeatures);
    std::vector<const VCFCache::Event*> events;
    std::vector<double> values;
    long present = 0;
    for (const Contig& contig : cache.getContigs()) {
        cache.setContig(contig.name);
        cache.advance(0, UINT32_MAX);
        events.clear();
        cache.query(0, UINT32_MAX, events);
        for (const VCFCache::Event* event : events) {
            expressions.evaluate(*event, values);
            if (!print) {
                for (double v : values) present += !std::isnan(v);
                continue;
            }
            for (size_t i = 0; i < values.size(); ++i) printf(i ? "\t%.10g" : "%.10g", values[i]);
            putchar('\n');
        }
    }
    if (!print) printf("%ld values\n", present);
    return ferror(stdout) ? 1 : 0;
}

std::unique_ptr<Input> input;
std::unique_ptr<VariantExpression> expressions;

// Records per second of one thread: over CPU time on one thread, over real
// time (which the machine's other load inflates) on several.
void recordRate(benchmark::State& state) {
    state.counters["records/s"] = benchmark::Counter(
        double(input->events.size()),
        benchmark::Counter::Flags(benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads));
}

void BM_Event(benchmark::State& state) {
    std::vector<double> values;
    for (auto _ : state)
        for (const VCFCache::Event* event : input->events) {
            expressions->evaluate(*event, values);
            benchmark::DoNotOptimize(values.data());
        }
    recordRate(state);
}
BENCHMARK(BM_Event)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Event)->Unit(benchmark::kMillisecond)->Threads(6)->UseRealTime();

// The record form as a caller meets it: each event made into a record first.
void BM_RecordFromEvent(benchmark::State& state) {
    std::vector<double> values;
    VCFRecord record;
    for (auto _ : state)
        for (const VCFCache::Event* event : input->events) {
            expressions->evaluate(textToVcfRecord(*event, input->header, record), values);
            benchmark::DoNotOptimize(values.data());
        }
    recordRate(state);
}
BENCHMARK(BM_RecordFromEvent)->Unit(benchmark::kMillisecond);

// Making the records alone, to tell the evaluation's share.
void BM_TextToRecord(benchmark::State& state) {
    VCFRecord record;
    for (auto _ : state)
        for (const VCFCache::Event* event : input->events) {
            textToVcfRecord(*event, input->header, record);
            benchmark::DoNotOptimize(&record);
        }
    recordRate(state);
}
BENCHMARK(BM_TextToRecord)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace variant_expression_bench

int main(int argc, char** argv) {
    using namespace variant_expression_bench;
    if (argc == 3 && strcmp(argv[1], "values") == 0) return readValues(argv[2], true);
    if (argc == 3 && strcmp(argv[1], "read") == 0) return readValues(argv[2], false);
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: %s values|read FILE | %s FILE [benchmark flags]\n", argv[0], argv[0]);
        return 2;
    }
    input = std::make_unique<Input>(argv[1]);
    expressions = std::make_unique<VariantExpression>(input->header, kFeatures);
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"records/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("records: %zu\n", input->events.size());
    for (const auto& [name, rate] : reporter.rates) printf("rate %s %.0f\n", name.c_str(), rate);
    return 0;
}

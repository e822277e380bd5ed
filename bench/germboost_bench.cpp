// Maker of sealed germline-filter bundles (for bench/germboost_bench.sh, the
// simulated-data check and the test fixtures) and timer of one window's
// rows.
//     germboost_bench bundle OUT MODEL_ID ALGO_NAME ALGO_PARAM SNP_MODEL.txt INDEL_MODEL.txt
//         Seals the JSON bundle of the two model texts under the model key
//         in use.
//     germboost_bench rows VCF [benchmark flags]
//         Records per second through featuring and row building over the
//         first contig of an indexed VCF, in windows of 1,000 bases.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/Germboost.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

bool readText(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

int writeBundle(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s bundle OUT MODEL_ID ALGO_NAME ALGO_PARAM SNP_MODEL INDEL_MODEL\n", argv[0]);
        return 2;
    }
    std::string snp, indel;
    if (!readText(argv[6], snp) || !readText(argv[7], indel)) {
        fprintf(stderr, "cannot read the model texts\n");
        return 1;
    }
    const nlohmann::json bundle = {{"model_ID", argv[3]},
                                   {"algo_name", argv[4]},
                                   {"algo_param", argv[5]},
                                   {"SNP_model", snp},
                                   {"INDEL_model", indel}};
    return writeModelFile(argv[2], "#germline filter bundle\n", bundle.dump()) ? 0 : 1;
}

const char* gVcfPath = nullptr;

void BM_Rows(benchmark::State& state) {
    VCFCache cache(gVcfPath);
    VCFHeader header;
    cache.readHeader(header);
    const GermboostEncoders::SnpEncoderSet snp;
    const GermboostEncoders::IndelEncoderSet indel;
    const std::string contig = cache.getContigs().front().name;
    Germboost::Window window;
    std::vector<const VCFCache::Event*> events;
    size_t records = 0;
    for (auto _ : state) {
        cache.setContig(nullptr);
        cache.setContig(contig.c_str());
        for (uint32_t from = 0; from < 10000000; from += 1000) {
            const uint32_t begin = from > 1000 ? from - 1000 : 0;
            events.clear();
            cache.advance(begin, from + 2000);
            cache.query(begin, from + 2000, events);
            window.collect(events, header, from);
            window.buildRows(snp, indel, from, from + 1000);
            records +=
                (window.snpRows.size() / Germboost::kSnpColumns) + (window.indelRows.size() / Germboost::kIndelColumns);
        }
    }
    state.SetItemsProcessed(int64_t(records));
}
BENCHMARK(BM_Rows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "bundle") == 0) return writeBundle(argc, argv);
    if (argc < 3 || strcmp(argv[1], "rows") != 0) {
        fprintf(stderr, "usage: %s bundle ... | rows VCF [benchmark flags]\n", argv[0]);
        return 2;
    }
    gVcfPath = argv[2];
    int rest = argc - 2;
    argv[2] = argv[0];
    benchmark::Initialize(&rest, argv + 2);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

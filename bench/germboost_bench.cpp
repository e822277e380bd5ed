// Maker of sealed germline-filter bundles (for bench/germboost_bench.sh, the
// simulated-data check and the test fixtures) and timer of one window's
// rows.
//     germboost_bench bundle OUT MODEL_ID ALGO_NAME ALGO_PARAM SNP_MODEL.txt INDEL_MODEL.txt
//         Seals the JSON bundle of the two model texts under the model key
//         in use.
//     germboost_bench dump VCF OUT.tsv
//         The row of every record of an indexed VCF, in file order, as the
//         algo builds it: CHROM, POS, REF, ALT, "SNP" or "INDEL", then the
//         row's values ("%.17g"), tab-separated. For training models on a
//         call set and for comparing their predictions with the algo's.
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

namespace germboost_bench {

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

int dumpRows(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s dump VCF OUT.tsv\n", argv[0]);
        return 2;
    }
    VCFCache cache(argv[2]);
    VCFHeader header;
    cache.readHeader(header);
    const GermboostEncoders::SnpEncoderSet snp;
    const GermboostEncoders::IndelEncoderSet indel;
    FILE* out = fopen(argv[3], "w");
    if (!out) {
        perror(argv[3]);
        return 1;
    }
    Germboost::Window window;
    std::vector<const VCFCache::Event*> events;
    const std::vector<Contig> contigs = cache.getContigs();
    for (const Contig& contig : contigs) {
        const std::string name = contig.name;
        cache.setContig(name.c_str());
        const uint32_t length = contig.length > 0 ? uint32_t(contig.length) : (1u << 30);
        for (uint32_t from = 0; from < length; from += 1000) {
            const uint32_t begin = from > 1000 ? from - 1000 : 0;
            events.clear();
            cache.advance(begin, from + 2000);
            cache.query(begin, from + 2000, events);
            window.collect(cache, events, header, from);
            window.buildRows(snp, indel, from, from + 1000);
            for (size_t i = 0; i < window.count; ++i) {
                const Germboost::SiteFeatures& site = window.sites[i];
                if (site.row < 0) continue;
                const VCFCache::Event& ev = *site.event;
                fprintf(out, "%s\t%u\t%s\t%s\t%s", ev.chrom(), site.pos + 1, ev.column(VCFCache::Event::REF),
                        ev.column(VCFCache::Event::ALT), site.indel ? "INDEL" : "SNP");
                const size_t columns = site.indel ? Germboost::kIndelColumns : Germboost::kSnpColumns;
                const double* row = (site.indel ? window.indelRows : window.snpRows).data() + site.row * columns;
                for (size_t c = 0; c < columns; ++c) fprintf(out, "\t%.17g", row[c]);
                fputc('\n', out);
            }
        }
    }
    return fclose(out) == 0 ? 0 : 1;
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
            window.collect(cache, events, header, from);
            window.buildRows(snp, indel, from, from + 1000);
            records +=
                (window.snpRows.size() / Germboost::kSnpColumns) + (window.indelRows.size() / Germboost::kIndelColumns);
        }
    }
    state.SetItemsProcessed(int64_t(records));
}
BENCHMARK(BM_Rows)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace germboost_bench

int main(int argc, char** argv) {
    using namespace germboost_bench;
    if (argc > 1 && strcmp(argv[1], "bundle") == 0) return writeBundle(argc, argv);
    if (argc > 1 && strcmp(argv[1], "dump") == 0) return dumpRows(argc, argv);
    if (argc < 3 || strcmp(argv[1], "rows") != 0) {
        fprintf(stderr, "usage: %s bundle ... | dump VCF OUT.tsv | rows VCF [benchmark flags]\n", argv[0]);
        return 2;
    }
    gVcfPath = argv[2];
    int rest = argc - 2;
    argv[2] = argv[0];
    benchmark::Initialize(&rest, argv + 2);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

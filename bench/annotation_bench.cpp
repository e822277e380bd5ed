// The per-site annotation path and the joint-genotyping combiners, as
// baselines (no packaged peer does the same work):
//   BM_SiteFields/N: setSiteFields + setGenotypeFields + VCFRecord::write of
//     a diploid biallelic site with N samples, each with 30 scored read
//     clips; records per second. allocs_per_site counts every heap
//     allocation of a warm site; direct_allocs_per_site those of filling the
//     same values into the record through its setters and writing it, so
//     context_allocs_per_site (the difference) is what the context itself
//     allocates (must be 0).
//   BM_ASKV / BM_ASSum: one site of joint genotyping: reset, 1000 input
//     texts accumulated, format; texts per second and allocations per site
//     once warm (must be 0).
// Before timing, the site's record must read as expected.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "readdata/BamInputSet.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

#include "CountingNew.h"

namespace annotation_bench {

using olvex::bench::gAllocations;

namespace {

constexpr int kClipsPerSample = 30;

struct SiteData {
    std::string refText = "A", altText = "G";
    Allele ref{refText.c_str(), 1, 0};
    std::vector<Allele> alts{{altText.c_str(), 1, 0}};
    std::vector<GenotypeLikelihoods> gls, original;
    std::vector<std::string> names;
    std::vector<int32_t> ids;
    std::vector<ReadGroup> groups;
    std::vector<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    AlgoContext algoCtx;

    explicit SiteData(int samples) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> unit(0, 1);
        groups.resize(size_t(samples));
        reads.resize(size_t(samples) * kClipsPerSample);
        for (int s = 0; s < samples; ++s) {
            names.push_back("SAMPLE" + std::to_string(s));
            ids.push_back(s);
            groups[size_t(s)].sampleIndex = s;
            original.push_back({2, {-unit(rng) * 5, 0, -unit(rng) * 20}});
            for (int k = 0; k < kClipsPerSample; ++k) {
                Read& r = reads[size_t(s * kClipsPerSample + k)];
                r.readGroup = &groups[size_t(s)];
                ReadClip c;
                c.read = &r;
                clips.push_back(c);
                const bool alt = unit(rng) < 0.5;
                rows.push_back(alt ? -3 * unit(rng) - 0.1 : 0);
                rows.push_back(alt ? 0 : -3 * unit(rng) - 0.1);
            }
        }
        gls = original;
        algoCtx.shard.contig = "chr20";
    }

    void fill(AnnotationContext& ctx) {
        ctx.pos = 1234567;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 345.6;
        ctx.likelihoods = &gls;
        ctx.clips = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.samples = &names;
        ctx.sampleIds = &ids;
        ctx.alleleMask = 1;
        ctx.context = &algoCtx;
    }
};

// One site of the caller: the record filled by the context and written.
void annotateSite(SiteData& d, VCFRecord& rec, IOHandle* out) {
    rec.clear();
    AnnotationContext ctx;
    d.fill(ctx);
    ctx.setSiteFields(rec);
    ctx.setGenotypeFields(rec);
    rec.write(out, d.names);
}

// The same record values put in through the record's setters directly.
void fillDirect(const VCFRecord& model, const std::vector<std::string>& names, VCFRecord& rec, IOHandle* out) {
    rec.clear();
    rec.chrom = model.chrom;
    rec.pos = model.pos;
    rec.end = model.end;
    rec.ref = model.ref;
    rec.alts.push_back(model.alts[0]);
    rec.qual = model.qual;
    for (const std::string& name : names) {
        const VCFRecord::KeyValues& kv = model.format.at(name);
        for (const auto& [key, values] : kv)
            for (const std::string& v : values) rec.setFormatString(name, key, v);
    }
    rec.write(out, names);
}

void BM_SiteFields(benchmark::State& state) {
    const int samples = int(state.range(0));
    SiteData d(samples);
    std::unique_ptr<IOHandle> out(openIOHandle("/dev/null", "w"));
    if (!out) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    VCFRecord rec, model, direct;
    std::string line;
    annotateSite(d, model, out.get());
    model.appendText(line, d.names);
    if (line.rfind("chr20\t1234568\t.\tA\tG\t345.60\t.\t.\tGT:AD:DP:GQ:PL\t", 0) != 0) {
        state.SkipWithError(("unexpected record: " + line).c_str());
        return;
    }
    for (int i = 0; i < 3; ++i) {
        annotateSite(d, rec, out.get());
        fillDirect(model, d.names, direct, out.get());
    }
    long long contextAllocs = 0, directAllocs = 0;
    for (auto _ : state) {
        long long before = gAllocations.load();
        annotateSite(d, rec, out.get());
        long long mid = gAllocations.load();
        state.PauseTiming();
        fillDirect(model, d.names, direct, out.get());
        directAllocs += gAllocations.load() - mid;
        state.ResumeTiming();
        contextAllocs += mid - before;
    }
    const double n = double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["allocs_per_site"] = double(contextAllocs) / n;
    state.counters["direct_allocs_per_site"] = double(directAllocs) / n;
    state.counters["context_allocs_per_site"] = double(contextAllocs - directAllocs) / n;
}

// 1000 input texts of one site: two output alleles, the inputs' allele
// order sometimes swapped.
struct CombinerInput {
    std::vector<std::string> texts;
    std::vector<std::vector<int32_t>> maps;
};

CombinerInput histogramTexts() {
    CombinerInput in;
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; ++i) {
        std::string t;
        for (int g = 0; g < 2; ++g) {
            if (g) t += '|';
            for (int k = 0; k < 3; ++k)
                t += (k ? "," : "") + std::to_string(20 + 5 * int(rng() % 9)) + "," + std::to_string(1 + rng() % 4);
        }
        in.texts.push_back(t);
        in.maps.push_back(i % 3 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{1, 0});
    }
    return in;
}

CombinerInput tableTexts() {
    CombinerInput in;
    std::mt19937 rng(6);
    for (int i = 0; i < 1000; ++i) {
        in.texts.push_back(std::to_string(rng() % 30) + "," + std::to_string(rng() % 30) + "|" +
                           std::to_string(rng() % 30) + "," + std::to_string(rng() % 30));
        in.maps.push_back(i % 3 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{1, 0});
    }
    return in;
}

void runCombiner(benchmark::State& state, Annotator::RawData& raw, const CombinerInput& in) {
    std::string key, value;
    auto site = [&] {
        raw.reset();
        for (size_t i = 0; i < in.texts.size(); ++i)
            if (!raw.accumulate(in.maps[i], in.texts[i].data(), in.texts[i].size())) return false;
        return raw.format(key, value);
    };
    for (int i = 0; i < 3; ++i)
        if (!site()) {
            state.SkipWithError("an input text was rejected");
            return;
        }
    long long allocs = 0;
    for (auto _ : state) {
        long long before = gAllocations.load();
        benchmark::DoNotOptimize(site());
        allocs += gAllocations.load() - before;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.texts.size()));
    state.counters["allocs_per_site"] = double(allocs) / double(state.iterations());
}

void BM_ASKV(benchmark::State& state) {
    static const CombinerInput in = histogramTexts();
    ASKVRawData<int, int> raw("AS_RAW_MQRankSum");
    runCombiner(state, raw, in);
}

void BM_ASSum(benchmark::State& state) {
    static const CombinerInput in = tableTexts();
    ASSumRawData<int32_t> raw("AS_SB_TABLE", 2);
    runCombiner(state, raw, in);
}

}  // namespace

BENCHMARK(BM_SiteFields)->Arg(1)->Arg(100);
BENCHMARK(BM_ASKV);
BENCHMARK(BM_ASSum);

}  // namespace annotation_bench

BENCHMARK_MAIN();

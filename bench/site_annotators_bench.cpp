// The site annotators (allele counts, GQ statistics, MQ0, inbreeding, tandem
// repeats, coverage, per-allele read medians, strand bias, rank sums), every
// key selected, on one two-sample diploid SNP site (no packaged peer does
// the same work):
//   BM_PileupSite/30, BM_PileupSite/1000: reads handed over as a pileup, 30
//     and 1000 reads over the site;
//   BM_ClipSite/60: 60 scored read clips (assembly callers), so the median
//     metrics walk each supporting read's cigar.
//   BM_DefaultPileup/30, /1000 and BM_DefaultClips/30, /1000: the INFO keys
//     every caller starts with, in the two read situations of the callers;
//     share_<first key> is each annotator's share of the site's time, and
//     allocs_per_site the heap allocations of a warm site (the record's
//     values included), which must not grow with the depth.
// Each iteration clears the annotators' keys from the record and annotates
// the site once. Reported: sites per second (items_per_second) and
// nanoseconds per read. Before timing, the site's INFO must read as expected.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/SiteAnnotators.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

#include "CountingNew.h"

namespace site_annotators_bench {

using olvex::bench::gAllocations;

namespace {

constexpr int32_t kPos = 100000;
constexpr int kReadLength = 150;
// The order here sets the order in which annotators are created and run, not the order in the
// record's text: AN comes first here, yet runSite expects the INFO column to start with AC, AF,
// AN.
const std::vector<const char*> kInfoKeys = {"AN",
                                            "AC",
                                            "AF",
                                            "MLEAC",
                                            "MLEAF",
                                            "DP",
                                            "UDP",
                                            "MQ",
                                            "QD",
                                            "AS_MQ",
                                            "AS_QD",
                                            "CCC",
                                            "NCC",
                                            "GQ_MEAN",
                                            "GQ_STDDEV",
                                            "MQ0",
                                            "InbreedingCoeff",
                                            "AS_InbreedingCoeff",
                                            "RPA",
                                            "ExcessHet",
                                            "RU",
                                            "STR",
                                            "FS",
                                            "SOR",
                                            "AS_FS",
                                            "AS_SOR",
                                            "BaseQRankSum",
                                            "ClippingRankSum",
                                            "MQRankSum",
                                            "ReadPosRankSum",
                                            "ReadPosEndDist",
                                            "NBQ",
                                            "AS_BaseQRankSum",
                                            "AS_MQRankSum",
                                            "AS_ReadPosRankSum"};
const std::vector<const char*> kFormatKeys = {"MBQ", "MPOS", "MFRL", "MMQ", "SB", "SAC"};

// One synthetic site with the storage behind it. Alleles, reads, pileup and clips are built from
// addresses of other members, and fill hands out more of them, so the object must stay where it
// was built and outlive any AnnotationContext filled from it. Members are initialized in
// declaration order, so the allele texts and the window must stay declared before the members that
// use them.
struct SiteData {
    std::string refText = "A", altText = "G", window;
    const char* windowBases = nullptr;
    Allele ref{refText.c_str(), 1, 0};
    std::vector<Allele> alts{{altText.c_str(), 1, 0}};
    // Diploid likelihoods in the order ref/ref, ref/alt, alt/alt. The first sample is best at
    // ref/alt and the second at ref/ref, which makes one alternate copy among four alleles: the
    // AC=1, AN=4 and AF=0.250 that runSite looks for.
    std::vector<GenotypeLikelihoods> gls{{2, {-5, 0, -20}}, {2, {0, -3, -12}}};
    std::vector<std::string> names{"SAMPLE0", "SAMPLE1"};
    std::vector<int32_t> ids{0, 1}, index{0, 1};
    std::vector<ReadGroup> groups{2};
    AlleleCountResult counts;
    std::vector<Read> reads;
    std::vector<std::string> seqs;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<std::vector<uint32_t>> cigars;
    ReadList pileup;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    AlgoContext algoCtx;
    std::vector<std::unique_ptr<Annotator>> annotators;
    VCFHeader header;

    // n reads over the site, half of each sample; a third of them show the
    // alternate base. Clip mode scores them instead of handing a pileup.
    std::vector<const char*> formatKeys;

    SiteData(int n, bool clipMode, const std::vector<const char*>& infoKeys = kInfoKeys,
             const std::vector<const char*>& formatKeyList = kFormatKeys)
        : formatKeys(formatKeyList) {
        // The fixed seed gives the same reads on every run, so rates of different builds compare
        // the same work.
        std::mt19937 rng(17);
        // The window is an A followed by 199 C. The reads are C everywhere but at the site, so the
        // site's base is the only one that can differ from the reference.
        window.assign(200, 'C');
        window[0] = 'A';
        groups[0].sampleIndex = 0;
        groups[1].sampleIndex = 1;
        // One count per alternate allele, in agreement with the genotypes in gls.
        counts.mleCounts = {1};
        counts.log10PosteriorAC0 = -8;
        // All four vectors get their final size before the loop, because each read keeps pointers
        // into seqs, quals and cigars, and the lists built later point into reads. Growing any of
        // them afterwards would leave those pointers dangling.
        reads.resize(size_t(n));
        seqs.resize(size_t(n));
        quals.resize(size_t(n));
        cigars.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            Read& r = reads[size_t(i)];
            // The first base of the read, clipped or not. The remainder is 0 to 139, so the site
            // falls on read index 5 to 144: inside the read, and past the four bases that may be
            // clipped.
            const int32_t start = kPos - int32_t(rng() % (kReadLength - 10)) - 5;
            // Allele, clipping, mapping quality and strand follow the remainders of i by 3, 5, 17
            // and 2, so they mix in fixed proportions. With 30 reads, 10 show the alternate base,
            // 6 are clipped and 2 have mapping quality 0.
            const bool alt = i % 3 == 0;
            const int clip = i % 5 == 0 ? 4 : 0;
            seqs[size_t(i)].assign(kReadLength, 'C');
            seqs[size_t(i)][size_t(kPos - start)] = alt ? 'G' : 'A';
            // One quality from 20 to 39 is drawn per read and used for all its bases, so base
            // qualities differ between reads but not along one.
            quals[size_t(i)].assign(kReadLength, uint8_t(20 + rng() % 20));
            // BAM packs a cigar element as length << 4 | operation. A clipped read gets 4 << 4 | 4
            // = 68 and then 146 << 4 = 2336; an unclipped one has the single element 150 << 4 =
            // 2400.
            if (clip) cigars[size_t(i)].push_back(uint32_t(clip) << 4 | 4);  // S
            cigars[size_t(i)].push_back(uint32_t(kReadLength - clip) << 4);  // M
            r.seq = seqs[size_t(i)].c_str();
            r.qual = quals[size_t(i)].data();
            r.len = kReadLength;
            r.mapq = uint8_t(i % 17 == 0 ? 0 : 60);
            // Paired and properly paired, with either the read (0x10) or its mate (0x20) on the
            // reverse strand. Odd reads are the reverse ones and also belong to the second sample;
            // of the 10 alternate reads among 30, five lie on each strand.
            r.flag = 0x1 | 0x2 | (i % 2 ? 0x10 : 0x20);
            r.tid = 0;
            // As in BAM, the position is that of the first aligned base, so a leading soft clip
            // moves it right while the end stays the same.
            r.pos = start + clip;
            r.end = start + kReadLength;
            r.mtid = 0;
            r.mpos = start + 200;
            r.isize = 300 + int32_t(rng() % 100);
            r.cigar = cigars[size_t(i)].data();
            r.nCigar = int32_t(cigars[size_t(i)].size());
            r.readGroup = &groups[size_t(i % 2)];
        }
        // Sorting pointers puts the reads in coordinate order without moving the Read objects.
        std::vector<Read*> byStart;
        for (Read& r : reads) byStart.push_back(&r);
        std::sort(byStart.begin(), byStart.end(), [](const Read* a, const Read* b) { return a->pos < b->pos; });
        for (Read* r : byStart) {
            if (clipMode) {
                ReadClip c;
                c.read = r;
                clips.push_back(c);
                // Turns the site back into an index into the whole sequence. A clipped read
                // starting at 99900 has pos 99904, so 100000 - 99904 + 4 = 100, the index where
                // the base was written.
                const bool alt = r->getSeq()[size_t(kPos - r->pos + (r->nCigar > 1 ? 4 : 0))] == 'G';
                // Two values per clip, reference then alternate, with the allele the read does not
                // show 4 lower. They are pushed along with the clip, so clip j owns rows[2j] and
                // rows[2j + 1].
                rows.push_back(alt ? -4 : 0);
                rows.push_back(alt ? 0 : -4);
            } else {
                pileup.push_back(r);
            }
        }
        algoCtx.shard.contig = "chr20";
        windowBases = window.c_str();
        for (const char* key : infoKeys) add(infoAnnotatorRegistry(), key, true);
        for (const char* key : formatKeys) add(formatAnnotatorRegistry(), key, false);
        // Headers are set up after the last add, since a later key may still join an annotator
        // that an earlier key created.
        for (auto& a : annotators) a->setupHeader(header);
    }

    // Keys served by the same annotator share one instance, recognized by its rows pointer, so its
    // work is done once per site however many of its keys are selected. A key for which no builder
    // is found is skipped without a message; the checks on the record's text before timing catch
    // the loss of the keys they look for.
    void add(const AnnotatorRegistry& registry, const char* key, bool info) {
        AnnotatorBuilder* builder = selectAnnotatorBuilder(registry, key, nullptr);
        if (!builder) return;
        Annotator* annotator = nullptr;
        for (auto& a : annotators)
            if (a->rows == builder->rows) annotator = a.get();
        if (!annotator) {
            // The vector takes ownership of the new annotator.
            annotators.emplace_back(builder->newAnnotator(false));
            annotator = annotators.back().get();
        }
        (info ? annotator->infoNames : annotator->formatNames).insert(key);
    }

    // Stores borrowed pointers to this object's members. Exactly one of pileup and clips is set,
    // depending on whether the constructor filled clips, and that decides which read situation the
    // annotators see.
    void fill(AnnotationContext& ctx) {
        ctx.pos = kPos;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 345.6;
        ctx.likelihoods = &gls;
        ctx.pileup = clips.empty() ? &pileup : nullptr;
        ctx.clips = clips.empty() ? nullptr : &clips;
        ctx.readLikelihoods = rows.data();
        ctx.alleleCounts = &counts;
        // The window starts at the site itself, so its first base, the A, is the reference allele.
        ctx.refStart = kPos;
        ctx.refEnd = kPos + int32_t(window.size());
        ctx.refBases = &windowBases;
        ctx.samples = &names;
        ctx.sampleIds = &ids;
        ctx.sampleIndex = &index;
        ctx.alleleMask = ALLELE_MASK_SNP;
        ctx.context = &algoCtx;
    }

    // INFO is emptied completely, but in FORMAT only the selected keys go, so other per-sample
    // values stay for the next pass. With an empty formatKeys, as in runDefaultSet, FORMAT is left
    // untouched.
    void clearKeys(VCFRecord& rec) {
        rec.info.clear();
        for (auto& [sample, keys] : rec.format)
            for (const char* key : formatKeys) keys.erase(key);
    }

    void annotate(VCFRecord& rec, const AnnotationContext& ctx) {
        clearKeys(rec);
        for (auto& a : annotators) a->annotate(rec, ctx);
    }
};

// Annotates once before timing and compares the text, so a site with wrong values ends in an error
// instead of a rate. The separators around expectedInfo make the match exact: DP=30 does not
// accept DP=300.
void runSite(benchmark::State& state, bool clipMode, const std::string& expectedInfo) {
    const int n = int(state.range(0));
    SiteData d(n, clipMode);
    AnnotationContext ctx;
    d.fill(ctx);
    VCFRecord rec;
    ctx.setSiteFields(rec);
    ctx.setGenotypeFields(rec);
    d.annotate(rec, ctx);
    std::string line;
    rec.appendText(line, d.names);
    if (line.find("\tAC=1;AF=0.250;AN=4;") == std::string::npos ||
        line.find(";" + expectedInfo + ";") == std::string::npos) {
        state.SkipWithError(("unexpected record: " + line).c_str());
        return;
    }
    for (auto _ : state) {
        d.annotate(rec, ctx);
        benchmark::DoNotOptimize(rec.info.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["reads"] = n;
    // The inverted rate is time divided by iterations times reads: 1000 iterations over 30 reads
    // in 0.03 s give 0.03 / 30000 = 1e-6 s per read.
    state.counters["seconds_per_read"] =
        benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PileupSite(benchmark::State& state) {
    const int n = int(state.range(0));
    runSite(state, false, "DP=" + std::to_string(n));
}

void BM_ClipSite(benchmark::State& state) {
    const int n = int(state.range(0));
    runSite(state, true, "DP=" + std::to_string(n));
}

// The default INFO keys at n reads: each annotator timed on its own.
void runDefaultSet(benchmark::State& state, bool clipMode) {
    const int n = int(state.range(0));
    // No FORMAT keys are selected, so only INFO annotators are built and timed.
    SiteData d(n, clipMode, defaultInfoAnnotations(), {});
    AnnotationContext ctx;
    d.fill(ctx);
    VCFRecord rec;
    ctx.setSiteFields(rec);
    ctx.setGenotypeFields(rec);
    d.annotate(rec, ctx);
    std::string line;
    rec.appendText(line, d.names);
    // Apart from AC, only the presence of a key is checked, so that an annotator which wrote
    // nothing cannot pass as a fast one.
    for (const char* key :
         {"\tAC=1;", ";DP=", ";FS=", ";SOR=", ";MQRankSum=", ";ReadPosRankSum=", ";BaseQRankSum=", ";ExcessHet="})
        if (line.find(key) == std::string::npos) {
            state.SkipWithError(("unexpected record: " + line).c_str());
            return;
        }
    // Extra untimed passes, so that storage which grows on first use is not counted in
    // allocs_per_site.
    for (int i = 0; i < 3; ++i) d.annotate(rec, ctx);
    std::vector<double> seconds(d.annotators.size(), 0);
    long long allocs = 0;
    for (auto _ : state) {
        // The count is taken before the keys are cleared, so it spans the whole refill of the
        // record, while the seconds cover the annotate calls alone.
        const long long before = gAllocations.load();
        d.clearKeys(rec);
        for (size_t i = 0; i < d.annotators.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            d.annotators[i]->annotate(rec, ctx);
            seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        allocs += gAllocations.load() - before;
        benchmark::DoNotOptimize(rec.info.size());
    }
    // Shares are taken of the summed annotator times, not of the loop's time, so they add up to 1
    // and leave out clearing the keys.
    double total = 0;
    for (double t : seconds) total += t;
    for (size_t i = 0; i < d.annotators.size(); ++i)
        state.counters[std::string("share_") + d.annotators[i]->rows[0].id] = total > 0 ? seconds[i] / total : 0;
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["reads"] = n;
    state.counters["allocs_per_site"] = double(allocs) / double(state.iterations());
    state.counters["seconds_per_read"] =
        benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DefaultPileup(benchmark::State& state) { runDefaultSet(state, false); }
void BM_DefaultClips(benchmark::State& state) { runDefaultSet(state, true); }

BENCHMARK(BM_PileupSite)->Arg(30)->Arg(1000);
BENCHMARK(BM_ClipSite)->Arg(60);
BENCHMARK(BM_DefaultPileup)->Arg(30)->Arg(1000);
BENCHMARK(BM_DefaultClips)->Arg(30)->Arg(1000);

}  // namespace

}  // namespace site_annotators_bench

BENCHMARK_MAIN();

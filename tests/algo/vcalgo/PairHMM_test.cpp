// The likelihood models and the likelihood computation: per-position inputs
// of the models as tables, the row corrections, parameter changes, the engine
// choice, the double-precision fallback, the debug lines, splitting reads into
// pool tasks, and whole matrices against an independent numpy model
// (pairhmm_model_oracle.py).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "algo/vcalgo/CpuFeatures.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/PairHMMEngine.h"
#include "algo/vcalgo/PairHMMModel.h"
#include "base/coop/thread_coop.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace PairHMM_test {

using namespace olvex::test;

namespace {

// Engines live in thread-local slots and vector engines switch their thread
// to flush-to-zero: every test that computes runs on a thread of its own.
void onFreshThread(const std::function<void()>& body) {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

// A read over test-owned bases and qualities; BI / BD when given.
class TestRead : public Read {
public:
    TestRead(std::string name_, std::string bases, std::vector<uint8_t> quals, uint8_t mapq_ = 60, std::string bi_ = "",
             std::string bd_ = "")
        : nameStore(std::move(name_)),
          seqStore(std::move(bases)),
          qualStore(std::move(quals)),
          bi(std::move(bi_)),
          bd(std::move(bd_)) {
        name = nameStore.c_str();
        seq = seqStore.data();
        qual = qualStore.data();
        len = int32_t(seqStore.size());
        mapq = mapq_;
    }
    TestRead(const TestRead&) = delete;
    const char* getInsQual() const override { return bi.empty() ? Read::getInsQual() : bi.data(); }
    const char* getDelQual() const override { return bd.empty() ? Read::getDelQual() : bd.data(); }

    std::string nameStore, seqStore;
    std::vector<uint8_t> qualStore;
    std::string bi, bd;
};

std::vector<uint8_t> uniformQuals(size_t n, uint8_t q) { return std::vector<uint8_t>(n, q); }

ReadClip wholeClip(const Read& r, Locus sloc = 100) {
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = sloc;
    c.eloc = sloc + Locus(r.len);
    return c;
}

// Records what a model hands the engine; compute returns scripted values
// (or -1 - haplotype length) and records the haplotypes in call order.
class RecordingEngine : public PairHMM::Engine {
public:
    struct Quals {
        unsigned base, ins, del, gcp;
        bool operator==(const Quals&) const = default;
    };
    std::vector<Quals> quals;
    std::vector<std::string> computed;
    std::vector<double> script;
    size_t next = 0;
    int loads = 0;

    void setQuals(int readLen, int pos, unsigned b, unsigned i, unsigned d, unsigned g) override {
        if (pos == 0) {
            quals.clear();
            ++loads;
        }
        EXPECT_EQ(pos, int(quals.size()));
        EXPECT_LT(pos, readLen);
        for (unsigned q : {b, i, d, g}) EXPECT_LT(q, 128u);
        quals.push_back({b, i, d, g});
    }
    double compute(int, const char*, int hapLen, const char* hapBases, bool) override {
        computed.emplace_back(hapBases, size_t(hapLen));
        return next < script.size() ? script[next++] : -1.0 - hapLen;
    }
};

std::vector<unsigned> column(const std::vector<RecordingEngine::Quals>& q, unsigned RecordingEngine::Quals::*f) {
    std::vector<unsigned> out;
    for (const auto& x : q) out.push_back(x.*f);
    return out;
}

std::vector<RecordingEngine::Quals> prepared(const PairHMM::Model& m, const ReadClip& clip) {
    RecordingEngine e;
    e.resize((clip.eoff - clip.soff), 1, m.mapIndex((clip.eoff - clip.soff)));
    m.prepareRead(clip, e, false);
    EXPECT_EQ(int(e.quals.size()), (clip.eoff - clip.soff));
    return e.quals;
}

}  // namespace

// ---------------------------------------------------------------------------
// Models

TEST(PairHMMModel, TablesAfterConstruction) {
    IndelModel indel(45, 10);
    EXPECT_EQ(indel.gapOpenTable,
              (std::vector<uint8_t>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}));
    const std::vector<uint8_t> pcr[4] = {
        {},
        {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
        {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
        {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33},
    };
    for (int k = 0; k < 4; ++k) {
        HaploModel m(k);
        EXPECT_EQ(m.pcrErrorRate, double(k));
        EXPECT_EQ(m.pcrGapOpenTable, pcr[k]) << "model " << k;
        EXPECT_EQ(m.mapIndex(151), 151);
    }
    TumorNormalModel tn(2, 1);
    EXPECT_EQ(tn.normalModel.mapQualCap, 60);
    EXPECT_EQ(tn.tumorModel.mapQualCap, 0);
    EXPECT_EQ(tn.tumorModel.pcrGapOpenTable, pcr[2]);
}

TEST(PairHMMModel, TandemRepeatCounts) {
    struct Row {
        const char* bases;
        int i, copies;
    } rows[] = {
        {"AAAAAA", 0, 6},
        {"AAAAAA", 2, 6},
        {"AAAAAA", 4, 6},    // run of 6 from every side
        {"ACACACAC", 1, 4},  // AC x3 after, AC before
        {"ACACACAC", 0, 3},  // CA x3 after, nothing before
        {"ACGTTT", 0, 1},
        {"ACGTT", 3, 2},                // no repeat; second-last position
        {"GATATATC", 0, 3},             // unit AT, nothing before
        {"TACGTACGAACGTACGA", 0, 2},    // unit of 8 bases
        {"TACGTACGAAACGTACGAA", 0, 1},  // a 9-base unit is not looked for
        {"CAGCAGCAGT", 2, 3},           // CAG x2 after, CAG before
        {"TTTGTTTG", 3, 3},             // TTT after, G before is no T
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.bases) + " @" + std::to_string(r.i));
        EXPECT_EQ(HaploModel::tandemRepeatCount(r.bases, int(strlen(r.bases)), r.i), r.copies);
    }
}

TEST(PairHMMModel, HaploModelBaseQualities) {
    struct Row {
        uint8_t qual, mapq;
        int mapQualCap, baseQualThresh;
        unsigned expected;
    } rows[] = {
        {30, 60, -1, -1, 30}, {17, 60, -1, -1, 6},   {18, 60, -1, -1, 18},  // threshold 18 -> 6
        {30, 10, -1, -1, 6},                                                // capped at mapq 10, then < 18
        {45, 40, -1, -1, 40}, {200, 99, -1, -1, 72},                        // masked to 7 bits
        {30, 10, 60, -1, 30}, {50, 255, -1, -1, 50},                        // mapQualCap replaces mapq
        {50, 60, 25, -1, 25}, {20, 60, -1, 25, 6},   {5, 60, -1, 0, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.qual) << " mapq " << int(r.mapq) << " cap " << r.mapQualCap
                                        << " thresh " << r.baseQualThresh);
        HaploModel m(0);
        std::map<std::string, double> p;
        if (r.mapQualCap >= 0) p["mapQualCap"] = r.mapQualCap;
        if (r.baseQualThresh >= 0) p["baseQualThresh"] = r.baseQualThresh;
        ASSERT_TRUE(m.setParams(p));
        TestRead read("r", "ACGT", uniformQuals(4, r.qual), r.mapq);
        auto q = prepared(m, wholeClip(read));
        EXPECT_EQ(column(q, &RecordingEngine::Quals::base), std::vector<unsigned>(4, r.expected));
        EXPECT_EQ(column(q, &RecordingEngine::Quals::gcp), std::vector<unsigned>(4, 10u));
    }
}

TEST(PairHMMModel, HaploModelIndelQualities) {
    // BI / BD characters as phred + 33; caps, then the floor of 6.
    TestRead read("r", "ACGTA", uniformQuals(5, 30), 60, "#+5?I", "I?5+#");  // 2 10 20 30 40 / reversed
    struct Row {
        std::map<std::string, double> params;
        std::vector<unsigned> ins, del;
    } rows[] = {
        {{}, {6, 10, 20, 30, 40}, {40, 30, 20, 10, 6}},
        {{{"insQualCap", 3}}, {6, 6, 6, 6, 6}, {40, 30, 20, 10, 6}},
        {{{"insQualCap", 25}, {"delQualCap", 15}}, {6, 10, 20, 25, 25}, {15, 15, 15, 10, 6}},
        {{{"constantGCP", 140}}, {6, 10, 20, 30, 40}, {40, 30, 20, 10, 6}},
    };
    for (const Row& r : rows) {
        HaploModel m(0);
        ASSERT_TRUE(m.setParams(r.params));
        auto q = prepared(m, wholeClip(read));
        EXPECT_EQ(column(q, &RecordingEngine::Quals::ins), r.ins);
        EXPECT_EQ(column(q, &RecordingEngine::Quals::del), r.del);
        EXPECT_EQ(q[0].gcp, m.constantGCP & 0x7fu);
    }
    // A clip inside the read starts at its own first base.
    ReadClip inner = wholeClip(read);
    inner.soff = 1;
    inner.eoff = 4;
    auto q = prepared(HaploModel(0), inner);
    EXPECT_EQ(column(q, &RecordingEngine::Quals::ins), (std::vector<unsigned>{10, 20, 30}));
}

TEST(PairHMMModel, PcrIndelTablesForEachModelIndex) {
    // In a run of six As every position sees six copies; the last position is
    // never adjusted. BI / BD absent: the default quality 45.
    TestRead run6("r", "AAAAAA", uniformQuals(6, 30));
    TestRead one("r", "A", uniformQuals(1, 30));
    const unsigned at6[4] = {45, 34, 38, 39};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        HaploModel m(k);
        auto q = prepared(m, wholeClip(run6));
        std::vector<unsigned> want(5, at6[k]);
        want.push_back(45);
        EXPECT_EQ(column(q, &RecordingEngine::Quals::ins), want);
        EXPECT_EQ(column(q, &RecordingEngine::Quals::del), want);
        EXPECT_EQ(column(prepared(m, wholeClip(one)), &RecordingEngine::Quals::ins), std::vector<unsigned>{45});
    }
    // Hostile model over (AC) x 6 + G: 5 or 6 copies (36 or 34) while the
    // repeat continues past the position, single copies (40) at its end.
    TestRead ac("r", "ACACACACACACG", uniformQuals(13, 30));
    auto q = prepared(HaploModel(1), wholeClip(ac));
    EXPECT_EQ(column(q, &RecordingEngine::Quals::del),
              (std::vector<unsigned>{36, 34, 36, 34, 36, 34, 36, 34, 40, 40, 40, 40, 45}));
}

TEST(PairHMMModel, IndelModelGapOpenFromHomopolymers) {
    IndelModel m(45, 10);
    TestRead read("r", "ACCCCG", {10, 20, 30, 40, 50, 200});
    auto q = prepared(m, wholeClip(read));
    EXPECT_EQ(column(q, &RecordingEngine::Quals::ins), (std::vector<unsigned>{45, 44, 44, 44, 44, 45}));
    EXPECT_EQ(column(q, &RecordingEngine::Quals::del), (std::vector<unsigned>{45, 44, 44, 44, 44, 45}));
    // No cap and no threshold, only the 7-bit mask.
    EXPECT_EQ(column(q, &RecordingEngine::Quals::base), (std::vector<unsigned>{10, 20, 30, 40, 50, 72}));
    EXPECT_EQ(column(q, &RecordingEngine::Quals::gcp), std::vector<unsigned>(6, 10u));
    // Runs are those of the clip: CCCG from offset 2 has a run of 3 Cs.
    ReadClip tail = wholeClip(read);
    tail.soff = 2;
    EXPECT_EQ(column(prepared(m, tail), &RecordingEngine::Quals::ins), (std::vector<unsigned>{45, 45, 45, 45}));
    // Long runs reach the floor of 30 at index 19.
    TestRead poly("r", std::string(25, 'T'), uniformQuals(25, 30));
    EXPECT_EQ(column(prepared(m, wholeClip(poly)), &RecordingEngine::Quals::del), std::vector<unsigned>(25, 30u));
    // With BI / BD the read's own qualities are used, whatever the runs.
    TestRead tagged("r", "ACCCCG", uniformQuals(6, 30), 60, "55555?", "?55555");
    auto t = prepared(m, wholeClip(tagged));
    EXPECT_EQ(column(t, &RecordingEngine::Quals::ins), (std::vector<unsigned>{20, 20, 20, 20, 20, 30}));
    EXPECT_EQ(column(t, &RecordingEngine::Quals::del), (std::vector<unsigned>{30, 20, 20, 20, 20, 20}));
    // setParams: a new indelGCP is used, a new indelGOP leaves the table.
    ASSERT_TRUE(m.setParams({{"indelGCP", 20}, {"indelGOP", 30}}));
    auto g = prepared(m, wholeClip(read));
    EXPECT_EQ(g[0].gcp, 20u);
    EXPECT_EQ(g[0].ins, 45u);
}

TEST(PairHMMModel, ReadsWithoutIndelTagsOfAnyLength) {
    // Longer than the 4096-character default buffer: every position still
    // gets the default quality 45.
    for (int n : {1, 4096, 4097, 10000}) {
        SCOPED_TRACE(n);
        std::string bases;
        for (int i = 0; i < n; ++i) bases += "ACGT"[(i * 7 + i / 3) % 4];
        TestRead read("long", bases, uniformQuals(size_t(n), 30));
        auto q = prepared(HaploModel(0), wholeClip(read));
        EXPECT_EQ(column(q, &RecordingEngine::Quals::ins), std::vector<unsigned>(size_t(n), 45u));
        EXPECT_EQ(column(q, &RecordingEngine::Quals::del), std::vector<unsigned>(size_t(n), 45u));
        // The indel model recognises the missing tags and uses run lengths.
        TestRead poly("poly", std::string(size_t(n), 'G'), uniformQuals(size_t(n), 30));
        auto p = prepared(IndelModel(45, 10), wholeClip(poly));
        EXPECT_EQ(p.back().ins, n >= 19 ? 30u : IndelModel(45, 10).gapOpenTable[size_t(n)]);
    }
}

TEST(PairHMMModel, MateOverlapQualitiesReachOnlyTheHaploModel) {
    // The mate's clip covers bases 4 to 7 of the read and differs at base 5:
    // agreeing bases keep at most 20, the differing one gets 0.
    TestRead read("r", "ACGTACGT", uniformQuals(8, 35)), mate("r", "AGGT", uniformQuals(4, 35));
    ReadClip clip = wholeClip(read), mateClip = wholeClip(mate, 104);
    clip.mate = &mateClip;
    clip.ovlOff = 4;
    clip.ovlLen = 4;
    mateClip.mate = &clip;
    mateClip.ovlOff = 0;
    mateClip.ovlLen = 4;
    auto h = prepared(HaploModel(0), clip);
    EXPECT_EQ(column(h, &RecordingEngine::Quals::base), (std::vector<unsigned>{35, 35, 35, 35, 20, 6, 20, 20}));
    auto i = prepared(IndelModel(45, 10), clip);
    EXPECT_EQ(column(i, &RecordingEngine::Quals::base), std::vector<unsigned>(8, 35u));
}

TEST(PairHMMModel, AdjustLikelihoods) {
    const double nan = NAN;
    struct Row {
        int len;
        std::vector<double> in;
        int ref;
        std::vector<double> out;  // NaN first: marked
        int filter = 1;
    } rows[] = {
        {150, {-10, -9}, -1, {nan, -9}},          // threshold min(3, 2) * -4 = -8
        {150, {-7.9, -30}, -1, {-7.9, -12.4}},    // floored at best - 4.5
        {150, {-3, -20, -5}, 0, {-3, -9.5, -5}},  // reference excluded from best, not from the floor
        {150, {-20, -1}, 0, {-5.5, -1}},          // the reference column is floored too
        {150, {-20}, 0, {nan}},                   // only the reference: no floor, marked
        {150, {-7}, 0, {-7}},
        {150, {-10, -9}, -1, {-10, -9}, 0},  // marking switched off
        {10, {-4.5}, -1, {nan}},             // threshold ceil(0.2) * -4 = -4
        {10, {-3.9}, -1, {-3.9}},
        {200, {-8.5, -8.1}, 1, {nan, -8.1}},  // threshold min(4, 2) * -4 = -8
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "len " << r.len << " first " << r.in[0]);
        HaploModel m(0);
        m.filterPoorlyModeledRead = r.filter;
        TestRead read("r", std::string(size_t(r.len), 'A'), uniformQuals(size_t(r.len), 30));
        std::vector<double> row = r.in;
        m.adjustLikelihoods(wholeClip(read), row.data(), int(row.size()), r.ref);
        ASSERT_EQ(row.size(), r.out.size());
        for (size_t h = 0; h < row.size(); ++h) {
            if (std::isnan(r.out[h]))
                EXPECT_TRUE(std::isnan(row[h])) << h;
            else
                EXPECT_DOUBLE_EQ(row[h], r.out[h]) << h;
        }
        std::vector<double> same = r.in;
        IndelModel(45, 10).adjustLikelihoods(wholeClip(read), same.data(), int(same.size()), r.ref);
        EXPECT_EQ(same, r.in);
    }
}

TEST(PairHMMModel, SetParams) {
    HaploModel m(2);
    testing::internal::CaptureStderr();
    bool ok = m.setParams({{"mapQualCap", 2.5},
                           {"insQualCap", 300},
                           {"delQualCap", 20},
                           {"unknown", 1},
                           {"log10MismapRate", INFINITY},
                           {"maxErrorsForRead", 3},
                           {"baseQualThresh", NAN},
                           {"filterPoorlyModeledRead", -5}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    // Messages in the order of the keys' table, not of the map.
    EXPECT_EQ(err,
              "PairHMM param insQualCap value 300.000000 is out of range\n"
              "PairHMM param mapQualCap value 2.500000 is not an integer\n"
              "PairHMM param baseQualThresh value nan is not an integer\n"
              "PairHMM param log10MismapRate value inf is out of range\n"
              "PairHMM param filterPoorlyModeledRead value -5.000000 is out of range\n");
    EXPECT_EQ(m.mapQualCap, 0);
    EXPECT_EQ(m.insQualCap, 255);
    EXPECT_EQ(m.baseQualThresh, 18);
    EXPECT_EQ(m.log10MismapRate, -4.5);
    EXPECT_EQ(m.delQualCap, 20);
    EXPECT_EQ(m.maxErrorsForRead, 3.0);
    EXPECT_EQ(m.filterPoorlyModeledRead, 1);
    // Within 1e-9 of an integer counts as that integer.
    EXPECT_TRUE(m.setParams({{"constantGCP", 12.0000000001}}));
    EXPECT_EQ(m.constantGCP, 12);
    // pcrErrorRate: 0 turns the table off, 2 restores it, the same value
    // leaves a hand-changed table alone.
    const std::vector<uint8_t> aggressive = m.pcrGapOpenTable;
    EXPECT_TRUE(m.setParams({{"pcrErrorRate", 0}}));
    EXPECT_TRUE(m.pcrGapOpenTable.empty());
    EXPECT_TRUE(m.setParams({{"pcrErrorRate", 2}}));
    EXPECT_EQ(m.pcrGapOpenTable, aggressive);
    m.pcrGapOpenTable[0] = 1;
    EXPECT_TRUE(m.setParams({{"pcrErrorRate", 2}}));
    EXPECT_EQ(m.pcrGapOpenTable[0], 1);
    EXPECT_TRUE(m.setParams({{"pcrErrorRate", 3}}));
    EXPECT_EQ(m.pcrGapOpenTable, HaploModel(3).pcrGapOpenTable);
    // The indel model's keys.
    IndelModel im(45, 10);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(im.setParams({{"indelGCP", -1}, {"indelGOP", 40}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PairHMM param indelGCP value -1.000000 is out of range\n");
    EXPECT_EQ(im.indelGOP, 40);
    EXPECT_EQ(im.indelGCP, 10);
}

TEST(PairHMMModel, TumorNormalParamsAndReads) {
    TumorNormalModel m(0, 1);
    EXPECT_TRUE(m.setParams({{"tumor:mapQualCap", 30}, {"baseQualThresh", 25}, {"normal:delQualCap", 12}}));
    EXPECT_EQ(m.tumorModel.mapQualCap, 30);
    EXPECT_EQ(m.normalModel.mapQualCap, 60);
    EXPECT_EQ(m.tumorModel.baseQualThresh, 25);
    EXPECT_EQ(m.normalModel.baseQualThresh, 25);
    EXPECT_EQ(m.tumorModel.delQualCap, 255);
    EXPECT_EQ(m.normalModel.delQualCap, 12);
    // A failure in the tumor map skips the normal map.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.setParams({{"tumor:insQualCap", 1000}, {"normal:insQualCap", 20}, {"constantGCP", 15}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.tumorModel.constantGCP, 15);
    EXPECT_EQ(m.normalModel.constantGCP, 10);
    EXPECT_EQ(m.normalModel.insQualCap, 255);

    // Reads of the normal sample are capped at 60, the others by the tumor
    // model's cap.
    ReadGroup normalRg, tumorRg;
    normalRg.sampleIndex = 1;
    tumorRg.sampleIndex = 0;
    TestRead normal("n", "ACGT", uniformQuals(4, 70), 20), tumor("t", "ACGT", uniformQuals(4, 70), 20);
    normal.readGroup = &normalRg;
    tumor.readGroup = &tumorRg;
    EXPECT_EQ(prepared(m, wholeClip(normal))[0].base, 60u);
    EXPECT_EQ(prepared(m, wholeClip(tumor))[0].base, 30u);
    EXPECT_EQ(prepared(m, wholeClip(tumor))[0].del, 45u);
    EXPECT_EQ(prepared(m, wholeClip(normal))[0].del, 12u);
    // adjustLikelihoods by the read's own model.
    m.normalModel.filterPoorlyModeledRead = 0;
    std::vector<double> rn{-50}, rt{-50};
    m.adjustLikelihoods(wholeClip(normal), rn.data(), 1, 0);
    m.adjustLikelihoods(wholeClip(tumor), rt.data(), 1, 0);
    EXPECT_EQ(rn[0], -50);
    EXPECT_TRUE(std::isnan(rt[0]));
}

// ---------------------------------------------------------------------------
// Likelihood computation

namespace {

std::vector<Allele> alleles(const std::vector<std::string>& haps, int refMark = -1) {
    std::vector<Allele> out;
    for (size_t h = 0; h < haps.size(); ++h)
        out.push_back({haps[h].data(), int32_t(haps[h].size()), int(h) == refMark});
    return out;
}

// Installs recording engines on the calling thread and returns them.
std::pair<RecordingEngine*, RecordingEngine*> installRecorders(bool withFallback) {
    auto p = std::make_unique<RecordingEngine>();
    auto f = withFallback ? std::make_unique<RecordingEngine>() : nullptr;
    auto result = std::make_pair(p.get(), f.get());
    PairHMM::setThreadEngines(std::move(p), std::move(f));
    return result;
}

struct ScopedEnv {
    explicit ScopedEnv(const char* value) {
        if (value)
            setenv("phmm", value, 1);
        else
            unsetenv("phmm");
    }
    ~ScopedEnv() { unsetenv("phmm"); }
};

bool haveAvx() { return vectorSupportError(VectorIsa::Avx, CpuFeatures::host()) == nullptr; }
bool haveSse41() { return vectorSupportError(VectorIsa::Sse41, CpuFeatures::host()) == nullptr; }

}  // namespace

TEST(PairHMMCompute, FallbackBelowThreshold) {
    TestRead read("r", "ACGT", uniformQuals(4, 30));
    std::vector<ReadClip> clips{wholeClip(read)};
    std::vector<std::string> hs{"AAAA", "CCCC", "GGGG"};
    auto haps = alleles(hs);
    PairHMM hmm = PairHMM::indel(45, 10);
    onFreshThread([&] {
        auto [p, f] = installRecorders(true);
        p->script = {-64.12, -64.13, -3};
        f->script = {-99};
        std::vector<double> row(3, 0.0);
        PairHMM::computeLikelihoods(&hmm, clips, haps, row.data(), 0, 1, 0);
        EXPECT_EQ(row, (std::vector<double>{-64.12, -99, -3}));
        EXPECT_EQ(f->computed, std::vector<std::string>{"CCCC"});
        EXPECT_EQ(f->loads, 1);  // the read was prepared on the fallback engine
        EXPECT_EQ(f->maxReadLen, 4);
        EXPECT_EQ(f->maxHapLen, 4);
    });
    onFreshThread([&] {
        auto [p, f] = installRecorders(false);
        p->script = {-64.12, -64.13, -3};
        std::vector<double> row(3, 0.0);
        PairHMM::computeLikelihoods(&hmm, clips, haps, row.data(), 0, 1, 0);
        EXPECT_EQ(row, (std::vector<double>{-64.12, -64.13, -3}));
    });
}

TEST(PairHMMCompute, OrderSkippedRowsReferenceColumnAndNoHaplotype) {
    TestRead r0("r0", "ACGT", uniformQuals(4, 30)), r1("r1", "ACGA", uniformQuals(4, 30));
    std::vector<ReadClip> clips{wholeClip(r0), wholeClip(r1)};
    onFreshThread([&] {
        auto [p, f] = installRecorders(true);
        (void)f;
        // Computed in the order AC, ACG, T; stored in their own columns.
        std::vector<std::string> hs{"ACG", "AC", "T"};
        auto haps = alleles(hs);
        PairHMM hmm = PairHMM::indel(45, 10);
        const double nan = NAN;
        std::vector<double> m{nan, 7.0, 8.0, 0, 0, 0};
        PairHMM::computeLikelihoods(&hmm, clips, haps, m.data(), 0, 2, 0);
        EXPECT_EQ(p->computed, (std::vector<std::string>{"AC", "ACG", "T"}));
        EXPECT_EQ(p->loads, 1);  // the NaN row was skipped
        EXPECT_TRUE(std::isnan(m[0]));
        EXPECT_EQ(m[1], 7.0);
        EXPECT_EQ(m[2], 8.0);
        EXPECT_EQ(m[3], -4.0);  // -1 - length
        EXPECT_EQ(m[4], -3.0);
        EXPECT_EQ(m[5], -2.0);
        // No haplotype: nothing is computed or written, not even row 0.
        std::vector<double> sentinel{1.5, 2.5};
        PairHMM::computeLikelihoods(&hmm, clips, {}, sentinel.data(), 0, 2, -1);
        EXPECT_EQ(sentinel, (std::vector<double>{1.5, 2.5}));
        EXPECT_EQ(p->loads, 1);
        // Two reference marks: the later is the reference column. Scripted
        // values [-1, -30]: with column 1 as reference the floor is -5.5.
        PairHMM haplo = PairHMM::haplotype(0);
        std::vector<std::string> two{"AAAA", "CCCC"};
        auto marked = alleles(two);
        marked[0].mark = marked[1].mark = 1;
        p->script = {-1, -30};
        p->next = 0;
        std::vector<double> row(2, 0.0);
        PairHMM::computeLikelihoods(&haplo, clips, marked, row.data(), 0, 1, 0);
        EXPECT_EQ(row, (std::vector<double>{-1, -5.5}));
    });
}

TEST(PairHMMCompute, DebugDumpFormat) {
    TestRead r0("read0", "ACGTA", {0, 10, 20, 30, 40}), r1("read1", "TTGCA", uniformQuals(5, 30), 60, "ABCDE", "VWXYZ");
    ReadClip c0 = wholeClip(r0, 99), c1 = wholeClip(r1, 1000);
    c1.soff = 1;
    c1.eoff = 4;
    c1.sloc = 1001;
    c1.eloc = 1004;
    std::vector<ReadClip> clips{c0, c1};
    std::vector<std::string> hs{"ACGTT", "ACG"};
    auto haps = alleles(hs, 0);
    const std::string line0 = "read0\t100-104\tACGTA\t!+5?I\tNNNNN\tNNNNN\n";
    const std::string line1 = "read1\t1002-1004\tTGC\t???\tBCD\tWXY\n";
    struct Row {
        int dump;
        std::string expected;
    } rows[] = {
        {0, ""},
        {1, line0 + "REF\tACGTT\n"},  // read 0, haplotype 0
        {2, line0 + "HAP\tACG\n"},    // read 0, haplotype 1
        {4, line1 + "HAP\tACG\n"},    // read 1, haplotype 1
        {5, ""},                      // beyond the matrix
        {-1, line0 + "HAP\tACG\nREF\tACGTT\n" + line1 + "HAP\tACG\nREF\tACGTT\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.dump);
        for (bool indel : {false, true}) {
            PairHMM hmm = indel ? PairHMM::indel(45, 10) : PairHMM::haplotype(0);
            onFreshThread([&] {
                installRecorders(false);
                std::vector<double> m(4, 0.0);
                testing::internal::CaptureStderr();
                PairHMM::computeLikelihoods(&hmm, clips, haps, m.data(), 0, 2, r.dump);
                // The indel model's run-length qualities of read 0 (runs of
                // one base: 45) print as the same 'N's.
                EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expected);
            });
        }
    }
    // A read of the second task's range is dumped only by that task.
    onFreshThread([&] {
        installRecorders(false);
        PairHMM hmm = PairHMM::haplotype(0);
        std::vector<double> m(4, 0.0);
        testing::internal::CaptureStderr();
        PairHMM::computeLikelihoods(&hmm, clips, haps, m.data(), 1, 2, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    });
    // An empty clip: three tabs after the prefix.
    ReadClip empty = c0;
    empty.eoff = 0;
    testing::internal::CaptureStderr();
    PairHMM::dumpRead(stderr, empty, r0.qual, "", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read0\t100-104\t\t\t\t\n");
}

TEST(PairHMMCompute, EngineChosenByThePhmmVariable) {
    struct Row {
        const char* name;
        const std::type_info& primary;
        const std::type_info* fallback;
    } rows[] = {
        {"drh", typeid(EngineRH<double>), nullptr},
        {"frh", typeid(EngineRH<float>), &typeid(EngineRH<double>)},
        {"dhr", typeid(EngineHR<double>), nullptr},
        {"fhr", typeid(EngineHR<float>), &typeid(EngineHR<double>)},
        {"drhsse", typeid(EngineRHSSE<double>), nullptr},
        {"frhsse", typeid(EngineRHSSE<float>), &typeid(EngineRHSSE<double>)},
        {"dhrsse", typeid(EngineHRSSE<double>), nullptr},
        {"fhrsse", typeid(EngineHRSSE<float>), &typeid(EngineHRSSE<double>)},
        {"drhavx", typeid(EngineRHAVX<double>), nullptr},
        {"frhavx", typeid(EngineRHAVX<float>), &typeid(EngineRHAVX<double>)},
        {"dhravx", typeid(EngineHRAVX<double>), nullptr},
        {"fhravx", typeid(EngineHRAVX<float>), &typeid(EngineHRAVX<double>)},
    };
    TestRead read("r", "ACGTACGT", uniformQuals(8, 30));
    std::vector<ReadClip> clips{wholeClip(read)};
    std::vector<std::string> hs{"TTACGTACGTTT"};
    auto haps = alleles(hs);
    PairHMM hmm = PairHMM::haplotype(0);
    std::string unsupported;
    for (const Row& r : rows) {
        std::string name = r.name;
        if ((name.ends_with("avx") && !haveAvx()) || (name.ends_with("sse") && !haveSse41())) {
            unsupported += " " + name;
            continue;
        }
        SCOPED_TRACE(name);
        ScopedEnv env(r.name);
        onFreshThread([&] {
            EXPECT_EQ(PairHMM::primaryEngine(), nullptr);
            // The first computation on a thread makes its engines.
            double v = 0;
            PairHMM::computeLikelihoods(&hmm, clips, haps, &v, 0, 1, 0);
            EXPECT_GT(v, -10);
            ASSERT_NE(PairHMM::primaryEngine(), nullptr);
            EXPECT_EQ(typeid(*PairHMM::primaryEngine()), r.primary);
            if (r.fallback)
                EXPECT_EQ(typeid(*PairHMM::fallbackEngine()), *r.fallback);
            else
                EXPECT_EQ(PairHMM::fallbackEngine(), nullptr);
        });
    }
    // Without the variable the processor decides.
    ScopedEnv unset(nullptr);
    onFreshThread([] {
        PairHMM::initEngines();
        std::unique_ptr<PairHMM::Engine> expected(PairHMM::createEngine(PairHMM::defaultEngineName()));
        EXPECT_EQ(typeid(*PairHMM::primaryEngine()), typeid(*expected));
        std::string twin = PairHMM::defaultEngineName();
        twin[0] = 'd';
        expected.reset(PairHMM::createEngine(twin));
        EXPECT_EQ(typeid(*PairHMM::fallbackEngine()), typeid(*expected));
    });
    // A name outside the table stops the computation.
    for (const char* bad : {"", "FHR", "fhravx2", "dxx"}) {
        ScopedEnv env(bad);
        onFreshThread([&] {
            double v = 0;
            try {
                PairHMM::computeLikelihoods(&hmm, clips, haps, &v, 0, 1, 0);
                ADD_FAILURE() << "no error for \"" << bad << "\"";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("Unknown PairHMM engine \"" + std::string(bad) + "\""),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(PairHMM::primaryEngine(), nullptr);
            EXPECT_EQ(v, 0);
        });
    }
    if (!unsupported.empty()) GTEST_SKIP() << "not supported by this processor, not checked:" << unsupported;
}

namespace {

// Reads, clips and haplotypes of one assembled region: a reference with a
// homopolymer and a dinucleotide repeat, variants of it, reads from the
// haplotypes with errors, random qualities, some with BI / BD, some clips
// inside their reads, some linked to an overlapping mate, a few unrelated
// reads.
struct Region {
    std::vector<std::string> haps;
    std::vector<std::unique_ptr<TestRead>> reads;
    // Mates overlapping the second half of some clips (the clips point into
    // mateClips, reserved up front).
    std::vector<std::unique_ptr<TestRead>> mateReads;
    std::vector<ReadClip> mateClips;
    std::vector<ReadClip> clips;
    int ref = 0;

    explicit Region(unsigned seed, int nReads) {
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto randomBases = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += "ACGT"[pick(0, 3)];
            return s;
        };
        std::string refHap = randomBases(40) + "AAAAAAAAA" + randomBases(20) + "ACACACACACAC" + randomBases(40);
        haps = {refHap};
        std::string snp = refHap;
        snp[30] = snp[30] == 'G' ? 'T' : 'G';
        haps.push_back(snp);
        haps.push_back(refHap.substr(0, 45) + "AA" + refHap.substr(45));            // homopolymer insertion
        haps.push_back(refHap.substr(0, 70) + refHap.substr(74));                   // repeat deletion
        haps.push_back(refHap.substr(0, 90) + randomBases(6) + refHap.substr(90));  // insertion
        ref = pick(0, 4);
        std::swap(haps[0], haps[size_t(ref)]);
        mateClips.reserve(size_t(nReads));
        for (int k = 0; k < nReads; ++k) {
            const std::string& src = haps[size_t(pick(0, 4))];
            const int len = pick(1, 6) == 1 ? pick(1, 12) : pick(30, 70);
            std::string bases =
                k % 11 == 10 ? randomBases(len) : src.substr(size_t(pick(0, int(src.size()) - len)), size_t(len));
            for (char& c : bases)
                if (pick(0, 40) == 0) c = "ACGTN"[pick(0, 4)];
            std::vector<uint8_t> q;
            for (int i = 0; i < len; ++i) {
                int roll = pick(0, 99);
                q.push_back(uint8_t(roll < 5 ? pick(0, 17) : roll < 8 ? pick(100, 250) : pick(18, 45)));
            }
            std::string bi, bd;
            if (k % 3 == 0) {
                auto tagChar = [&] {
                    char c;
                    do c = char(pick(33, 126));
                    while (c == '"' || c == '\\');
                    return c;
                };
                for (int i = 0; i < len; ++i) bi += tagChar(), bd += tagChar();
            }
            const uint8_t mapq = uint8_t(std::vector<int>{10, 25, 60, 60, 255}[size_t(pick(0, 4))]);
            reads.push_back(std::make_unique<TestRead>("read" + std::to_string(k), bases, q, mapq, bi, bd));
            ReadClip c = wholeClip(*reads.back(), Locus(1000 + k));
            if (len > 10 && k % 4 == 1) {
                c.soff = pick(0, 4);
                c.eoff = len - pick(0, 4);
            }
            if (k % 5 == 2) {
                const int L = c.eoff - c.soff, off = L / 2;
                std::string mb = bases.substr(size_t(c.soff + off), size_t(L - off));
                for (size_t i = 1; i < mb.size(); i += 3) mb[i] = mb[i] == 'A' ? 'C' : 'A';
                mateReads.push_back(
                    std::make_unique<TestRead>("read" + std::to_string(k), mb, uniformQuals(mb.size(), 30)));
                mateClips.push_back(wholeClip(*mateReads.back(), Locus(1000 + k + off)));
                c.mate = &mateClips.back();
                c.ovlOff = off;
                c.ovlLen = L - off;
                mateClips.back().ovlOff = 0;
                mateClips.back().ovlLen = L - off;
            }
            clips.push_back(c);
        }
    }

    std::vector<Allele> alleles() const {
        std::vector<Allele> out;
        for (size_t h = 0; h < haps.size(); ++h)
            out.push_back({haps[h].data(), int32_t(haps[h].size()), h == 0 ? 1 : 0});
        return out;
    }

    // The oracle's matrix for the haplotype model with PCR indel model pcr,
    // or for the indel model (45, 10).
    std::vector<double> oracle(int pcr, bool indel = false) const {
        std::ostringstream js;
        js << "{\"model\": \"" << (indel ? "indel" : "haplo") << "\", \"pcr\": " << pcr << ", \"ref\": 0, \"haps\": [";
        for (size_t h = 0; h < haps.size(); ++h) js << (h ? ", " : "") << '"' << haps[h] << '"';
        js << "], \"clips\": [";
        std::vector<uint8_t> buf;
        for (size_t k = 0; k < clips.size(); ++k) {
            const ReadClip& c = clips[k];
            const Read& r = *c.read;
            buf.resize(size_t(r.len));
            // The indel model reads the read's own qualities, without the
            // lowering of bases that overlap the mate.
            const uint8_t* q = indel ? r.getQual() + c.soff : c.getQuals(buf.data());
            js << (k ? ", " : "") << "{\"bases\": \"" << std::string(r.getSeq() + c.soff, size_t((c.eoff - c.soff)))
               << "\", \"mapq\": " << int(r.mapq) << ", \"quals\": [";
            for (int i = 0; i < (c.eoff - c.soff); ++i) js << (i ? ", " : "") << int(q[i]);
            // Without BI / BD the oracle applies the model's own default.
            const auto tag = [&](const char* q) {
                return q == defaultIndelQuals(r.len) ? std::string()
                                                     : std::string(q + c.soff, size_t((c.eoff - c.soff)));
            };
            js << "], \"ins\": \"" << tag(r.getInsQual()) << "\", \"del\": \"" << tag(r.getDelQual()) << "\"}";
        }
        js << "]}";
        CommandResult res =
            run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/vcalgo/pairhmm_model_oracle.py"}, js.str());
        EXPECT_EQ(res.status, 0) << res.err;
        std::istringstream in(res.out);
        std::vector<double> out;
        std::string tok;
        while (in >> tok) out.push_back(tok == "nan" ? NAN : tok == "-inf" ? -INFINITY : std::stod(tok));
        EXPECT_EQ(out.size(), clips.size() * haps.size());
        return out;
    }
};

void expectSameMatrix(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k)
        EXPECT_EQ(std::bit_cast<uint64_t>(a[k]), std::bit_cast<uint64_t>(b[k])) << "entry " << k;
}

}  // namespace

TEST(PairHMMCompute, MatricesAgreeWithTheIndependentModel) {
    const Region region(4242, 48);
    const int H = int(region.haps.size());
    // PCR indel model 0 and 2 of the haplotype model (-1: the indel model).
    for (int pcr : {0, 2, -1}) {
        const std::vector<double> want = region.oracle(std::max(pcr, 0), pcr < 0);
        for (const char* engine : {"", "drh", "fhr"}) {
            SCOPED_TRACE(testing::Message() << "pcr " << pcr << " engine \"" << engine << "\"");
            ScopedEnv env(*engine ? engine : nullptr);
            PairHMM hmm = pcr < 0 ? PairHMM::indel(45, 10) : PairHMM::haplotype(pcr);
            std::vector<double> got(region.clips.size() * size_t(H), 0.0);
            onFreshThread([&] {
                PairHMM::computeLikelihoods(&hmm, region.clips, region.alleles(), got.data(), 0,
                                            unsigned(region.clips.size()), 0);
            });
            const bool isDouble = engine[0] == 'd';
            int marked = 0;
            for (size_t k = 0; k < got.size(); ++k) {
                if (std::isnan(want[k]) || std::isnan(got[k])) {
                    EXPECT_TRUE(std::isnan(want[k]) && std::isnan(got[k]))
                        << "entry " << k << ": " << got[k] << " vs " << want[k];
                    ++marked;
                    continue;
                }
                const double tol =
                    isDouble ? 1e-9 * std::max(1.0, std::fabs(want[k])) : 2e-4 + 2e-5 * std::fabs(want[k]);
                EXPECT_NEAR(got[k], want[k], tol) << "read " << k / size_t(H) << " haplotype " << k % size_t(H);
            }
            // The unrelated reads are marked as poorly modelled (not by the
            // indel model).
            if (pcr >= 0)
                EXPECT_GE(marked, 3);
            else
                EXPECT_EQ(marked, 0);
        }
    }
}

TEST(PairHMMCompute, PoolTasksGiveTheMatrixOfOneCall) {
    const Region region(77, 40);
    const unsigned n = unsigned(region.clips.size());
    const size_t H = region.haps.size();
    const std::vector<Allele> haps = region.alleles();
    PairHMM hmm = PairHMM::tumorNormal(3, 0);
    std::vector<double> one(n * H, 0.0);
    one[5 * H] = NAN;  // a read the caller excludes
    std::vector<double> split = one;
    onFreshThread([&] { PairHMM::computeLikelihoods(&hmm, region.clips, haps, one.data(), 0, n, 0); });
    onFreshThread([&] {
        thread_coop pool;
        for (int t = 0; t < 3; ++t) pool.startWorker([] {});
        std::vector<std::future<void>> tasks;
        const unsigned bounds[] = {0, 1, 7, 8, 20, 33, n};
        for (size_t k = 0; k + 1 < std::size(bounds); ++k) {
            auto task = std::bind(PairHMM::computeLikelihoods, &hmm, std::cref(region.clips), std::cref(haps),
                                  split.data(), bounds[k], bounds[k + 1], 0);
            tasks.push_back(pool.submit(task));
        }
        pool.wait_all(tasks.data(), tasks.data() + tasks.size());
        pool.stopWorkers();
    });
    expectSameMatrix(one, split);
    EXPECT_TRUE(std::isnan(split[5 * H]));
    EXPECT_EQ(split[5 * H + 1], 0.0);
}

}  // namespace PairHMM_test

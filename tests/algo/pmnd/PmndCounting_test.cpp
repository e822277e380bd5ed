// Counting reads into calibration tables and the base alignment quality:
// event marks, counted windows, the cells a base reaches, known-site masks,
// uncertain runs and the spreading of their marks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "algo/pmnd/AlignQualBase.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace PmndCounting_test {

namespace {

// A read that owns its bases, qualities, cigar and indel qualities.
struct TestRead : Read {
    std::string bases, ins, del;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> ops;

    const char* getInsQual() const override { return ins.empty() ? Read::getInsQual() : ins.c_str(); }
    const char* getDelQual() const override { return del.empty() ? Read::getDelQual() : del.c_str(); }
};

// A pseudo-random contig without runs longer than 2.
std::string makeContig(int length) {
    std::string s;
    uint32_t x = 12345;
    while (int(s.size()) < length) {
        x = x * 1103515245u + 12345u;
        const char b = "ACGT"[(x >> 16) & 3];
        if (s.size() >= 2 && s[s.size() - 1] == b && s[s.size() - 2] == b) continue;
        s += b;
    }
    return s;
}

// A read at `pos` of `cigar` ("10M2I20M") whose aligned bases copy the
// contig and whose inserted and clipped bases are "A"/"C" alternating;
// quality 30 throughout.
std::unique_ptr<TestRead> makeRead(const std::string& contig, int pos, const std::string& cigar, uint16_t flag,
                                   ReadGroup* group) {
    auto r = std::make_unique<TestRead>();
    int at = pos;
    for (size_t i = 0; i < cigar.size();) {
        size_t used = 0;
        const int len = std::stoi(cigar.substr(i), &used);
        const char op = cigar[i + used];
        i += used + 1;
        switch (op) {
            case 'M':
                r->bases += contig.substr(size_t(at), size_t(len));
                at += len;
                r->ops.push_back(uint32_t(len) << 4 | BAM_CMATCH);
                break;
            case 'I':
            case 'S':
                for (int k = 0; k < len; ++k) r->bases += "AC"[k & 1];
                r->ops.push_back(uint32_t(len) << 4 | (op == 'I' ? BAM_CINS : BAM_CSOFT_CLIP));
                break;
            case 'D':
            case 'N':
                at += len;
                r->ops.push_back(uint32_t(len) << 4 | (op == 'D' ? BAM_CDEL : BAM_CREF_SKIP));
                break;
        }
    }
    r->len = int32_t(r->bases.size());
    r->quals.assign(size_t(r->len), 30);
    r->seq = r->bases.c_str();
    r->qual = r->quals.data();
    r->cigar = r->ops.data();
    r->nCigar = int32_t(r->ops.size());
    r->pos = pos;
    r->end = at;
    r->tid = 0;
    r->flag = flag;
    r->mapq = 60;
    r->readGroup = group;
    return r;
}

// One ILLUMINA read group in slot 0 (or the platform given).
struct Counter {
    explicit Counter(const char* platform = "ILLUMINA") {
        group.id = "rg1";
        group.index = 0;
        model.getRGId("rg1", nullptr, platform);
    }
    // Counts `reads` against `contig` (known spans relative to the lowest
    // read start).
    void count(const std::string& contig, const ReadList& reads,
               const std::vector<std::pair<int32_t, int32_t>>& known = {}) {
        int low = int(contig.size());
        for (const Read* r : reads) low = std::min(low, r->pos);
        model.countRead(low, uint32_t(contig.size()), low, contig.c_str(), known.data(), int(known.size()), reads, 16,
                        uint32_t(contig.size()), {0});
    }
    const PmndDataUnit* block(int event) const {
        return model.tables[0] ? model.tables[0].get() + model.blockOffset(event) : nullptr;
    }
    ReadGroup group;
    AlignQualBase model;
};

std::vector<int> markedPositions(const AlignQualBase& m, int event, int length) {
    std::vector<int> out;
    for (int i = 0; i < length; ++i)
        if (m.eventMarks(event)[i]) out.push_back(i);
    return out;
}

const std::string kContig = makeContig(2000);

}  // namespace

// Insertions and deletions mark the base before them in sequencing order.
TEST(PmndCountingEvents, IndelsMarkTheBaseBeforeThemInSequencingOrder) {
    struct Case {
        const char* cigar;
        bool reverse;
        int event;
        std::vector<int> marked;
    } cases[] = {
        {"10M2I20M", false, 1, {9}}, {"10M2I20M", true, 1, {12}},   {"10M1D20M", false, 2, {9}},
        {"10M1D20M", true, 2, {10}}, {"5S10M3I20M", false, 1, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + (c.reverse ? " reverse" : " forward"));
        Counter k;
        auto r = makeRead(kContig, 300, c.cigar, c.reverse ? BAM_FREVERSE : 0, &k.group);
        k.count(kContig, {r.get()});
        const int counted = r->len - (c.cigar[1] == 'S' ? 5 : 0);
        EXPECT_EQ(markedPositions(k.model, c.event, counted), c.marked);
        EXPECT_TRUE(markedPositions(k.model, 0, counted).empty()) << "no mismatch in a read copied from the contig";
        for (int other = 1; other < 3; ++other) {
            if (other == c.event) continue;
            EXPECT_TRUE(markedPositions(k.model, other, counted).empty());
        }
        ASSERT_NE(k.block(0), nullptr);
        EXPECT_EQ(k.block(0)[0].observations, uint64_t(counted));
    }
}

// The counted window of a pair member ends where its mate's fragment ends,
// or begins where its mate begins.
TEST(PmndCountingEvents, MateOverlapCutsTheCountedWindow) {
    struct Case {
        const char* name;
        uint16_t flag;
        int mpos, isize;
        int32_t alignStart, alignEnd, clipped, effective;
        bool leadingClip, trailingClip;
    } cases[] = {
        {"forward, fragment of 150", BAM_FPAIRED | BAM_FMREVERSE, 200, 150, 100, 250, 0, 150, false, true},
        {"reverse, mate at 150", BAM_FPAIRED | BAM_FREVERSE, 150, -150, 150, 300, 50, 150, true, false},
        {"same strand: no cut", BAM_FPAIRED, 200, 150, 100, 300, 0, 200, false, false},
        {"mate unmapped: no cut", BAM_FPAIRED | BAM_FMUNMAP | BAM_FMREVERSE, 200, 150, 100, 300, 0, 200, false, false},
        {"isize 0: no cut", BAM_FPAIRED | BAM_FMREVERSE, 200, 0, 100, 300, 0, 200, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter k;
        auto r = makeRead(kContig, 100, "200M", c.flag, &k.group);
        r->mpos = c.mpos;
        r->isize = c.isize;
        PmndReadEvents ev;
        k.model.collectReadEvents(*r, uint32_t(kContig.size()), ev);
        EXPECT_EQ(ev.alignStart, c.alignStart);
        EXPECT_EQ(ev.alignEnd, c.alignEnd);
        EXPECT_EQ(ev.clippedLeading, c.clipped);
        EXPECT_EQ(ev.effectiveLength, c.effective);
        EXPECT_EQ(ev.leadingClip, c.leadingClip);
        EXPECT_EQ(ev.trailingClip, c.trailingClip);
        EXPECT_EQ(ev.windowStart, c.alignStart - 3);
        EXPECT_EQ(ev.windowEnd, c.alignEnd + 3);
        k.count(kContig, {r.get()});
        ASSERT_NE(k.block(0), nullptr);
        EXPECT_EQ(k.block(0)[0].observations, uint64_t(c.effective));
    }
}

TEST(PmndCountingEvents, OpListsOfClipsAndGaps) {
    struct Case {
        const char* cigar;
        std::vector<int32_t> codes, lengths;
        bool gap;
        int32_t alignStart;
    } cases[] = {
        {"5S20M3S", {16, 1, 16}, {5, 20, 3}, false, 300},
        {"10M50N10M", {1, -1, 1}, {10, 50, 10}, true, 300},
        {"4I20M", {2, 1}, {4, 20}, false, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        Counter k;
        auto r = makeRead(kContig, 300, c.cigar, 0, &k.group);
        PmndReadEvents ev;
        k.model.collectReadEvents(*r, uint32_t(kContig.size()), ev);
        EXPECT_EQ(std::vector<int32_t>(k.model.opCodes(), k.model.opCodes() + ev.opCount), c.codes);
        EXPECT_EQ(std::vector<int32_t>(k.model.opLengths(), k.model.opLengths() + ev.opCount), c.lengths);
        EXPECT_EQ(ev.referenceGap, c.gap);
        EXPECT_EQ(ev.alignStart, c.alignStart);
    }
    // An unclipped leading insertion widens the window by its length.
    Counter k;
    auto r = makeRead(kContig, 300, "4I20M", 0, &k.group);
    PmndReadEvents ev;
    k.model.collectReadEvents(*r, uint32_t(kContig.size()), ev);
    EXPECT_EQ(ev.windowStart, 300 - 3 - 4);
}

// Which cells a base reaches: low qualities and N bases none, qualities
// above 93 the read-group cell only; indel cells are keyed by the indel
// quality characters.
TEST(PmndCountingCells, BasesReachTheirCells) {
    Counter k;
    auto r = makeRead(kContig, 400, "30M", 0, &k.group);
    r->quals[3] = 5;                                 // below the interesting qualities
    r->bases[7] = 'N';                               // no base
    r->quals[10] = 94;                               // beyond the detailed cells
    r->bases[20] = kContig[420] == 'A' ? 'C' : 'A';  // one mismatch
    r->seq = r->bases.c_str();
    k.count(kContig, {r.get()});
    const PmndDataUnit* mm = k.block(0);
    const PmndDataUnit* ins = k.block(1);
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm[0].observations, 28u);
    EXPECT_EQ(mm[1 + 30].observations, 27u);
    EXPECT_EQ(mm[1 + 5].observations, 0u);
    EXPECT_EQ(mm[0].errors, 1u << 24);
    EXPECT_EQ(mm[1 + 30].errors, 1u << 24);
    // No insertion mark: observations without errors, keyed by 'N' (78),
    // the quality-94 base included.
    EXPECT_EQ(ins[0].observations, 28u);
    EXPECT_EQ(ins[1 + 78].observations, 28u);
    EXPECT_EQ(ins[0].errors, 0u);

    // An insertion quality character above 93 reaches the read-group cell only.
    Counter high;
    auto h = makeRead(kContig, 400, "30M", 0, &high.group);
    h->ins.assign(30, 'N');
    h->ins[4] = char(127);
    high.count(kContig, {h.get()});
    EXPECT_EQ(high.block(1)[0].observations, 30u);
    EXPECT_EQ(high.block(1)[1 + 78].observations, 29u);
}

TEST(PmndCountingCells, ReadsThatAreNotCounted) {
    struct Case {
        const char* name;
        const char* platform;
        int pos;
        bool mismatch;
        bool counted;
    } cases[] = {
        {"supported platform", "ILLUMINA", 400, false, true},
        {"SOLID platform", "SOLID", 400, false, false},
        {"window past the contig end, with an event", "ILLUMINA", 1970, true, false},
        {"window past the contig end, no event", "ILLUMINA", 1970, false, true},
        {"two bases from the contig end, with an event", "ILLUMINA", 1967, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter k(c.platform);
        auto r = makeRead(kContig, c.pos, "30M", 0, &k.group);
        if (c.mismatch) r->bases[15] = kContig[size_t(c.pos) + 15] == 'A' ? 'C' : 'A';
        testing::internal::CaptureStderr();
        k.count(kContig, {r.get()});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(k.block(0) != nullptr, c.counted);
    }
    // No read group, or a group mapped to no slot.
    Counter k;
    auto r = makeRead(kContig, 400, "30M", 0, nullptr);
    k.count(kContig, {r.get()});
    EXPECT_EQ(k.block(0), nullptr);
    r->readGroup = &k.group;
    k.model.countRead(400, 2000, 400, kContig.c_str(), nullptr, 0, {r.get()}, 4, 2000, {-1});
    EXPECT_EQ(k.block(0), nullptr);
}

// Bases aligned to a known span are left out; a deletion over the span
// leaves out the base before it.
TEST(PmndCountingCells, KnownSitesMaskTheirBases) {
    struct Case {
        const char* cigar;
        int pos;
        std::pair<int32_t, int32_t> span;  // relative to the read's start
        std::vector<int> masked;
    } cases[] = {
        {"30M", 400, {5, 6}, {5}},   {"30M", 400, {28, 40}, {28, 29}}, {"30M", 400, {-5, 2}, {0, 1}},
        {"30M", 400, {30, 31}, {}},  {"10M2D20M", 400, {10, 11}, {9}}, {"10M2I20M", 400, {12, 13}, {14}},
        {"5S25M", 400, {0, 1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " span " + std::to_string(c.span.first));
        Counter k;
        auto r = makeRead(kContig, c.pos, c.cigar, 0, &k.group);
        PmndReadEvents ev;
        k.model.collectReadEvents(*r, 2000, ev);
        k.model.maskKnownSites(*r, ev, c.pos, &c.span, 1);
        std::vector<int> masked;
        for (int i = 0; i < ev.effectiveLength; ++i)
            if (k.model.knownSiteMask()[i]) masked.push_back(i);
        EXPECT_EQ(masked, c.masked);
        k.count(kContig, {r.get()}, {c.span});
        const int counted = r->len - (c.cigar[1] == 'S' ? 5 : 0);
        EXPECT_EQ(k.block(0)[0].observations, uint64_t(counted) - c.masked.size());
    }
}

// ----------------------------------------------------- base alignment quality

TEST(PmndBaq, UncertainRunsSpreadTheirMarks) {
    struct Case {
        const char* name;
        std::vector<int> uncertain;
        std::vector<int> mismatches;
        std::vector<double> weights;
    } cases[] = {
        {"certain bases keep their marks", {}, {2, 5}, {0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
        {"one uncertain base: thirds at 4 to 6", {5}, {5}, {0, 0, 0, 0, 1. / 3, 1. / 3, 1. / 3, 0, 0, 0}},
        {"run at the start averages from 0", {0, 1}, {1}, {1. / 3, 1. / 3, 1. / 3, 0, 0, 0, 0, 0, 0, 0}},
        {"run at the end averages up to it", {8, 9}, {9}, {0, 0, 0, 0, 0, 0, 0, 1. / 3, 1. / 3, 1. / 3}},
        {"two runs two bases apart keep their sums",
         {2, 6},
         {2, 6},
         {0, 1. / 3, 1. / 3, 1. / 3, 0, 1. / 3, 1. / 3, 1. / 3, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = 10;
        std::vector<uint8_t> uncertain(n, 0);
        for (int p : c.uncertain) uncertain[size_t(p)] = 1;
        std::vector<int32_t> mm(n, 0), none(n, 0);
        for (int p : c.mismatches) mm[size_t(p)] = 1;
        std::vector<double> w0(n, -1), w1(n, -1), w2(n, -1);
        const int32_t* const marks[3] = {mm.data(), none.data(), none.data()};
        double* const weights[3] = {w0.data(), w1.data(), w2.data()};
        baqWeights(n, uncertain.data(), marks, weights);
        for (int p = 0; p < n; ++p) {
            EXPECT_NEAR(w0[size_t(p)], c.weights[size_t(p)], 1e-12) << "position " << p;
            EXPECT_EQ(w1[size_t(p)], 0.0);
        }
        double sum = 0;
        for (double w : w0) sum += w;
        EXPECT_NEAR(sum, double(c.mismatches.size()), 1e-12);
    }
}

TEST(PmndBaq, PosteriorQualityBounds) {
    // best/sum for a posterior of P: 1 - exp(-(P - 0.499) / 4.343).
    const auto ratio = [](double p) { return 1.0 - std::exp(-(p - 0.499) / 4.343); };
    struct Case {
        double phred;
        int expected;
    } cases[] = {{150, 99}, {101.2, 99}, {100.2, 100}, {99.2, 99}, {50.3, 50}, {4.2, 4}, {3.2, 4}, {0.6, 4}};
    for (const Case& c : cases) EXPECT_EQ(baqPosteriorQuality(ratio(c.phred), 1.0), c.expected) << c.phred;
    EXPECT_EQ(baqPosteriorQuality(1.0, 1.0), 99);
    EXPECT_EQ(baqPosteriorQuality(0.0, 0.0), 4);
}

TEST(PmndBaq, UncertaintyOfOneBase) {
    struct Case {
        uint8_t quality, posterior;
        int32_t state, expected;
        bool uncertain;
    } cases[] = {
        {30, 40, 7 << 2, 7, false},     // on the alignment, posterior above the quality
        {30, 20, 7 << 2, 7, true},      // posterior below the quality
        {30, 40, 8 << 2, 7, true},      // best state elsewhere
        {30, 40, 7 << 2 | 1, 7, true},  // best state an insertion
        {2, 40, 7 << 2 | 1, 7, true},   // quality 2 in an indel state: BAQ 4
        {4, 40, -1, 7, false},          // quality 4 without a state: BAQ 4 too
    };
    for (const Case& c : cases)
        EXPECT_EQ(baqUncertainty(c.quality, c.posterior, c.state, c.expected), c.uncertain)
            << int(c.quality) << " " << int(c.posterior) << " " << c.state;
}

TEST(PmndBaq, FailuresDropTheRead) {
    AlignQualBase m;
    const std::string ref = kContig.substr(100, 40);
    const std::string bases = ref.substr(3, 30);
    const std::vector<uint8_t> quals(30, 30);
    const int32_t codes[] = {1}, lengths[] = {30};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m.computeBaq(30, quals.data(), bases.c_str(), ref.c_str(), 40, codes, lengths, 1, 3, 0, 1, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: query length is 1. Skip this read\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m.computeBaq(30, quals.data(), bases.c_str(), ref.c_str(), 40, codes, lengths, 1, 3, 0, 30, true));
    EXPECT_TRUE(m.computeBaq(30, quals.data(), bases.c_str(), ref.c_str(), 40, codes, lengths, 1, 3, 0, 0, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const int32_t unknown[] = {-1};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m.computeBaq(30, quals.data(), bases.c_str(), ref.c_str(), 40, unknown, lengths, 1, 3, 0, 30, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unrecognized CIGAR operator2 -1\n");
}

// A read aligned without indels in unique sequence: every best state sits
// on its aligned reference base, every base is certain, and a mismatch
// stays on its own base.
TEST(PmndBaq, UniqueAlignmentIsCertain) {
    AlignQualBase m;
    const std::string ref = kContig.substr(500, 106);
    std::string bases = ref.substr(3, 100);
    bases[40] = bases[40] == 'A' ? 'C' : 'A';
    const std::vector<uint8_t> quals(100, 30);
    std::vector<int32_t> states(100);
    std::vector<uint8_t> pq(100);
    m.baqHmm(ref.c_str(), 106, bases.c_str(), 100, quals.data(), states.data(), pq.data());
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(states[size_t(i)], (i + 3) << 2) << i;
        EXPECT_GE(pq[size_t(i)], 30) << i;
    }
    // Through computeBaq with a counted mismatch.
    Counter k;
    auto r = makeRead(kContig, 503, "100M", 0, &k.group);
    r->bases[40] = bases[40];
    r->seq = r->bases.c_str();
    k.count(kContig, {r.get()});
    for (int i = 0; i < 100; ++i) EXPECT_EQ(k.model.baqUncertainties()[i], 0) << i;
    EXPECT_EQ(k.block(0)[0].errors, 1u << 24);
    EXPECT_EQ(k.block(0)[1 + 30].errors, 1u << 24);
}

// The model keeps its band buffers from read to read: a read after a longer
// one, a wider band or a repeat must decode as it does on a fresh model.
TEST(PmndBaq, ReusedBuffersDecodeAsFreshOnes) {
    struct Case {
        int refStart, refLength, queryLength, queryOffset;
        const char* edit;  // replaces the query's start (a repeat, gaps)
    };
    const std::vector<Case> cases = {
        {100, 160, 150, 5, ""},                   // long read, fills the buffers
        {400, 56, 50, 3, ""},                     // shorter read, narrower rows
        {700, 140, 100, 20, ""},                  // band widened by the length gap
        {1000, 106, 100, 3, "ACACACACACACACAC"},  // uncertain bases in a repeat
        {1300, 30, 28, 1, "GGGGTTTT"},            // short read and reference
        {1600, 200, 150, 25, ""},                 // longest last: grows again
    };
    AlignQualBase reused;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            const std::string ref = kContig.substr(size_t(c.refStart), size_t(c.refLength));
            std::string query = ref.substr(size_t(c.queryOffset), size_t(c.queryLength));
            query.replace(0, std::strlen(c.edit), c.edit);
            std::vector<uint8_t> quals(query.size());
            for (size_t i = 0; i < quals.size(); ++i) quals[i] = uint8_t(10 + (i * 7) % 31);
            const int n = int(query.size());
            std::vector<int32_t> states(query.size()), freshStates(query.size());
            std::vector<uint8_t> pq(query.size()), freshPq(query.size());
            reused.baqHmm(ref.c_str(), c.refLength, query.c_str(), n, quals.data(), states.data(), pq.data());
            AlignQualBase fresh;
            fresh.baqHmm(ref.c_str(), c.refLength, query.c_str(), n, quals.data(), freshStates.data(), freshPq.data());
            EXPECT_EQ(states, freshStates) << "pass " << pass << ", reference at " << c.refStart;
            EXPECT_EQ(pq, freshPq) << "pass " << pass << ", reference at " << c.refStart;
        }
    }
}

// An insertion inside a repeat can sit anywhere in it: the bases of the
// repeat are uncertain and the insertion's mark is spread over them,
// keeping its sum.
TEST(PmndBaq, IndelInARepeatIsSpread) {
    std::string contig = makeContig(400);
    contig.replace(200, 12, "ACACACACACAC");
    Counter k;
    auto r = makeRead(contig, 150, "56M2I40M", 0, &k.group);
    // The inserted bases continue the repeat.
    r->bases.replace(56, 2, "AC");
    r->seq = r->bases.c_str();
    k.count(contig, {r.get()});
    ASSERT_NE(k.block(1), nullptr);
    int uncertain = 0;
    for (int i = 0; i < r->len; ++i) uncertain += k.model.baqUncertainties()[i] != 0;
    EXPECT_GT(uncertain, 2);
    const double errors = double(k.block(1)[0].errors) / 16777216.0;
    EXPECT_NEAR(errors, 1.0, 1e-6);
    // Spread: no quality cell of the insertion block holds the whole error.
    EXPECT_LT(double(k.block(1)[1 + 78].errors) / 16777216.0, 1.0 + 1e-6);
}

// Where the alignment model finds bases uncertain against where samtools'
// own base alignment quality (calmd -Ar) lowers qualities, over the reads
// with events of one simulated contig. The two models differ in details
// (samtools models every read, its band and window follow other rules), so
// this asks for broad agreement only and prints the overlap.
TEST(PmndBaq, UncertainBasesAgreeWithSamtoolsCalmd) {
    ASSERT_TRUE(olvex::test::requireProgram("samtools"));
    olvex::test::TempDir dir;
    const std::string ref = olvex::test::dataPath("sim/ref.fa");
    olvex::test::runOk(
        {"samtools", "view", "-b", "-o", dir.file("chr3.bam"), olvex::test::dataPath("sim/sim.bam"), "chr3"});
    olvex::test::writeFile(dir.file("calmd.bam"),
                           olvex::test::runOk({"samtools", "calmd", "-Ar", "-b", dir.file("chr3.bam"), ref}));

    FastaReference fasta;
    fasta.open(ref.c_str());
    std::string contig(60000, '\0');
    ASSERT_EQ(fasta.fetch("chr3", 0, 60000, contig.data()), 60000);
    std::unique_ptr<BAMHandle> ours(BAMHandle::open(dir.file("chr3.bam").c_str(), nullptr, false));
    std::unique_ptr<BAMHandle> theirs(BAMHandle::open(dir.file("calmd.bam").c_str(), nullptr, false));
    ours->readHeader();
    theirs->readHeader();

    Counter k;
    uint64_t both = 0, onlyOurs = 0, onlyTheirs = 0, modelled = 0;
    BamRecordPtr a = makeBamRecord(), b = makeBamRecord();
    for (;;) {
        bam1_t* ra = a.get();
        bam1_t* rb = b.get();
        const int ga = ours->readRecord(ra), gb = theirs->readRecord(rb);
        ASSERT_EQ(ga > 0, gb > 0);
        if (ga <= 0) break;
        if (ra->core.flag & 0xF04 || ra->core.mapq == 0 || ra->core.mapq == 255) continue;
        BAMRead read(ra, &k.group, false, 0);
        k.count(contig, {&read});
        PmndReadEvents ev;
        k.model.collectReadEvents(read, 60000, ev);
        if (ev.referenceGap) continue;
        int n = ev.effectiveLength, offset = ev.clippedLeading;
        if (ev.leadingSoftClipOp) {
            offset += k.model.opLengths()[0];
            n -= k.model.opLengths()[0];
        }
        if (ev.opCount > 1 && k.model.opCodes()[ev.opCount - 1] == kPmndOpSoftClip)
            n -= k.model.opLengths()[ev.opCount - 1];
        bool marked = false;
        for (int e = 0; e < 3 && !marked; ++e)
            for (int i = 0; i < n && !marked; ++i) marked = k.model.eventMarks(e)[i] != 0;
        if (!marked) continue;
        ++modelled;
        const uint8_t* qa = bam_qual(ra);
        const uint8_t* qb = bam_qual(rb);
        for (int i = 0; i < n; ++i) {
            const bool u = k.model.baqUncertainties()[i] != 0;
            const bool lowered = qb[offset + i] < qa[offset + i];
            both += u && lowered;
            onlyOurs += u && !lowered;
            onlyTheirs += !u && lowered;
        }
    }
    const double jaccard = double(both) / double(std::max<uint64_t>(1, both + onlyOurs + onlyTheirs));
    std::cout << "reads modelled " << modelled << "; uncertain bases: both " << both << ", only ours " << onlyOurs
              << ", only samtools " << onlyTheirs << " (overlap " << jaccard << ")\n";
    EXPECT_GT(modelled, 1000u);
    EXPECT_GT(both, 0u);
    EXPECT_GT(jaccard, 0.3);
}

}  // namespace PmndCounting_test

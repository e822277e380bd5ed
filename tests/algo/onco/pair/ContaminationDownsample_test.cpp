// Contamination downsampling of the tumor/normal assembly callers: which
// clips keep CLIP_PASS_DOWNSAMPLE, against hand-worked cases and a python
// replica of the allele choice and the seeded generator.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/pair/ContaminationDownsample.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ContaminationDownsample_test {

namespace {

constexpr int kTakesPart = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_OVERLAPS_LOCUS;

ReadGroup tumorGroup, normalGroup, noSampleGroup;

// The tumor, the normal, or a read group without a sample.
enum Kind { kTumor, kNormal, kNoSample };

// A 10-base read at 1000 of the tumor or the normal, cigar 10M, named
// after its clip.
class SiteRead : public Read {
public:
    SiteRead(Kind kind, size_t index) : text("r" + std::to_string(index)) {
        tumorGroup.sampleIndex = 0;
        normalGroup.sampleIndex = 1;
        name = text.c_str();
        len = 10;
        pos = 1000;
        end = 1010;
        cigar = &kTenMatches;
        nCigar = 1;
        readGroup = kind == kTumor ? &tumorGroup : kind == kNormal ? &normalGroup : &noSampleGroup;
    }

private:
    static constexpr uint32_t kTenMatches = 10 << 4;
    std::string text;
};

// One site: per clip its sample and read-allele row.
struct Site {
    std::vector<Kind> kinds;
    std::vector<double> rows;
    int nAllele = 2;
    int debugLevel = 0;
    std::string trace;  // standard error of the last run

    void add(bool isNormal, std::vector<double> row, int n = 1) { add(isNormal ? kNormal : kTumor, row, n); }
    void add(Kind kind, const std::vector<double>& row, int n = 1) {
        for (int i = 0; i < n; ++i) {
            kinds.push_back(kind);
            rows.insert(rows.end(), row.begin(), row.end());
        }
    }
    // CLIP_PASS_DOWNSAMPLE per clip after the downsampler ran, every clip
    // taking part but those listed in `aside` (left with bits 1 and 2).
    std::vector<int> run(const ContaminationDownsampler& d, const std::vector<size_t>& aside = {}) {
        std::vector<std::unique_ptr<SiteRead>> reads;
        std::vector<ReadClip> clips;
        std::vector<int> status;
        for (Kind k : kinds) {
            reads.push_back(std::make_unique<SiteRead>(k, reads.size()));
            ReadClip c;
            c.read = reads.back().get();
            c.eoff = 10;
            c.sloc = 1000;
            c.eloc = 1010;
            clips.push_back(c);
            status.push_back(kTakesPart);
        }
        for (size_t i : aside) status[i] = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED;
        std::vector<std::pair<std::string, int>> alleles = {{"A", 0}};
        for (int a = 1; a < nAllele; ++a) alleles.emplace_back(std::string(size_t(a), 'C'), a);
        testing::internal::CaptureStderr();
        d.apply(clips, alleles, rows.data(), debugLevel, status);
        trace = testing::internal::GetCapturedStderr();
        std::vector<int> kept;
        for (int s : status) kept.push_back((s & CLIP_PASS_DOWNSAMPLE) ? 1 : 0);
        return kept;
    }
    // The python replica's answer for the tumor clips at `fraction`.
    std::vector<int> replica(int mode, double fraction) const {
        std::ostringstream in;
        in.precision(17);
        for (size_t i = 0; i < kinds.size(); ++i) {
            in << (kinds[i] == kTumor ? "T" : "N");
            for (int a = 0; a < nAllele; ++a) in << ' ' << rows[i * size_t(nAllele) + size_t(a)];
            in << '\n';
        }
        const auto r = olvex::test::run(
            {olvex::test::python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem2_model_oracle.py", "downsample",
             std::to_string(mode), std::to_string(fraction)},
            in.str());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<int> kept;
        std::istringstream out(r.out);
        for (int k; out >> k;) kept.push_back(k);
        return kept;
    }
};

ContaminationDownsampler downsampler(double tumor, double normal, int mode) {
    ContaminationDownsampler d;
    d.tumorFraction = tumor;
    d.normalFraction = normal;
    d.mode = mode;
    d.samples = {0, 1};
    return d;
}

int dropped(const std::vector<int>& kept, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from; i < to; ++i) n += kept[i] == 0;
    return n;
}

}  // namespace

TEST(ContaminationDownsample, TargetScore) {
    struct Case {
        std::vector<int> counts;
        int total, score;
    } cases[] = {
        {{0, 12}, 12, 0},     // all on one allele
        {{7, 7}, 14, 0},      // two equal leading alleles
        {{90, 10}, 100, 10},  // total - largest
        {{3, 10, 4}, 17, 7},  // min(7, 9)
        {{20, 1, 1}, 22, 2},  //
        {{5, 6, 10}, 21, 9},  // total - 2 * second
    };
    for (const Case& c : cases) EXPECT_EQ(downsampleTargetScore(c.counts, c.total), c.score);
}

// Hand-worked sites; mode 1 where it matters is checked against the
// replica below.
TEST(ContaminationDownsample, WhichClipsStay) {
    const std::vector<double> ref = {-0.1, -3.0}, alt = {-3.0, -0.1}, margin = {-1.0, -1.2};
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        {
            // Defaults: every taking-part clip stays, the others untouched.
            Site s;
            s.add(false, ref, 3);
            s.add(false, alt, 2);
            s.add(true, alt, 2);
            EXPECT_EQ(s.run(downsampler(0, 0, mode), {1, 6}), (std::vector<int>{1, 0, 1, 1, 1, 1, 0}));
        }
        {
            // 90/10 at 0.1 drops the 10 alternate clips; clips within the
            // 0.2 margin are neither counted nor dropped; a tumor fraction
            // alone keeps every normal clip.
            Site s;
            s.add(false, ref, 45);
            s.add(false, alt, 10);
            s.add(false, margin, 5);
            s.add(false, ref, 45);
            s.add(true, alt, 8);
            s.add(true, ref, 4);
            const std::vector<int> kept = s.run(downsampler(0.1, 0, mode));
            EXPECT_EQ(dropped(kept, 0, 45), 0);
            EXPECT_EQ(dropped(kept, 45, 55), 10);
            EXPECT_EQ(dropped(kept, 55, 105), 0);
            EXPECT_EQ(dropped(kept, 105, 117), 0);
            // The same counts in the normal with the normal's fraction.
            Site n;
            n.add(true, ref, 90);
            n.add(true, alt, 10);
            n.add(false, alt, 3);
            const std::vector<int> keptNormal = n.run(downsampler(0, 0.1, mode));
            EXPECT_EQ(dropped(keptNormal, 0, 90), 0);
            EXPECT_EQ(dropped(keptNormal, 90, 100), 10);
            EXPECT_EQ(dropped(keptNormal, 100, 103), 0);
        }
        {
            // 50/50 already scores 0: nothing is dropped.
            Site s;
            s.add(false, ref, 50);
            s.add(false, alt, 50);
            EXPECT_EQ(dropped(s.run(downsampler(0.1, 0.1, mode)), 0, 100), 0);
        }
        {
            // 9 reads times 0.1 is below one read: none goes.
            Site s;
            s.add(false, ref, 8);
            s.add(false, alt, 1);
            EXPECT_EQ(dropped(s.run(downsampler(0.1, 0, mode)), 0, 9), 0);
        }
        {
            // 20/4/4 at 0.25: 7 to remove, the two alternates lose 3 each
            // (7 / 2 rounded down), one read fewer in total.
            Site s;
            s.nAllele = 3;
            s.add(false, {-0.1, -3, -3}, 20);
            s.add(false, {-3, -0.1, -3}, 4);
            s.add(false, {-3, -3, -0.1}, 4);
            const std::vector<int> kept = s.run(downsampler(0.25, 0, mode));
            EXPECT_EQ(dropped(kept, 0, 20), 0);
            EXPECT_EQ(dropped(kept, 20, 24), 3);
            EXPECT_EQ(dropped(kept, 24, 28), 3);
        }
    }
}

// Mode 0 drops an allele's first clips; mode 1 the set the replica of the
// generator predicts, the same number per allele.
TEST(ContaminationDownsample, ChoiceInsideAnAllele) {
    Site s;
    for (int i = 0; i < 50; ++i)
        s.add(false, i % 5 == 2 ? std::vector<double>{-3.0, -0.1} : std::vector<double>{-0.1, -3.0});
    const std::vector<int> first = s.run(downsampler(0.1, 0, 0));
    std::vector<int> expected(50, 1);
    for (int i : {2, 7, 12, 17, 22}) expected[size_t(i)] = 0;
    EXPECT_EQ(first, expected);
    const std::vector<int> seeded = s.run(downsampler(0.1, 0, 1));
    EXPECT_EQ(seeded, s.replica(1, 0.1));
    EXPECT_EQ(dropped(seeded, 0, 50), 5);
    EXPECT_NE(seeded, first);

    // Random sites of two to four alleles, both modes, against the replica.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-6.0, 0.0);
    for (int site = 0; site < 12; ++site) {
        Site r;
        r.nAllele = 2 + site % 3;
        const int n = 30 + site * 7;
        std::uniform_int_distribution<int> pick(0, r.nAllele - 1);
        for (int i = 0; i < n; ++i) {
            std::vector<double> row(size_t(r.nAllele));
            for (double& v : row) v = value(rng);
            row[size_t(pick(rng) % (site % 2 ? r.nAllele : 2))] = -0.05;
            r.add(i % 4 == 3, row);
        }
        const double fraction = 0.05 + 0.07 * (site % 5);
        for (const int mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "site " << site << " mode " << mode);
            std::vector<int> want = r.replica(mode, fraction);
            EXPECT_EQ(r.run(downsampler(fraction, 0, mode)), want);
        }
    }
}

// Debug bit 0x100: after the per-sample traces, the filtered-read list
// names exactly the taking-part clips left without CLIP_PASS_DOWNSAMPLE,
// 'N' for the normal sample's reads and 'T' for any other; a clip that
// does not take part is never listed, and a run without the bit is silent.
TEST(ContaminationDownsample, FilteredReadList) {
    const std::vector<double> ref = {-0.1, -3.0}, alt = {-3.0, -0.1};
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Site s;
        s.add(kTumor, ref, 45);
        s.add(kTumor, alt, 5);
        s.add(kNoSample, alt, 5);  // counted with the normal
        s.add(kNormal, alt, 5);
        s.add(kNormal, ref, 90);
        s.add(kTumor, alt, 2);  // set aside below: not taking part
        const std::vector<size_t> aside = {150, 151};

        const std::vector<int> quiet = s.run(downsampler(0.1, 0.1, mode), aside);
        EXPECT_EQ(s.trace, "");
        s.debugLevel = 0x100;
        const std::vector<int> kept = s.run(downsampler(0.1, 0.1, mode), aside);
        EXPECT_EQ(kept, quiet);
        EXPECT_EQ(dropped(kept, 0, 45) + dropped(kept, 65, 150), 0);
        EXPECT_EQ(dropped(kept, 150, 152), 2);  // never given the bit, never listed
        EXPECT_EQ(dropped(kept, 45, 50), 5);
        EXPECT_EQ(dropped(kept, 50, 65), 10);

        std::string want = "read filtered by contamination downsample\n";
        for (size_t i = 0; i < 150; ++i)
            if (!kept[i])
                want += "R" + std::to_string(i) + " r" + std::to_string(i) + "\t1001\t10\t10M\t" +
                        (s.kinds[i] == kNormal ? "N" : "T") + "\n";
        const size_t at = s.trace.find("read filtered by contamination downsample\n");
        ASSERT_NE(at, std::string::npos) << s.trace;
        EXPECT_EQ(s.trace.substr(at), want);
        EXPECT_NE(s.trace.find("totalValidRead 50 numReadsToRemove 5\n"), std::string::npos) << s.trace;
        EXPECT_NE(s.trace.find("totalValidRead 100 numReadsToRemove 10\n"), std::string::npos) << s.trace;
    }
}

}  // namespace ContaminationDownsample_test

// Haplotype entropy of a site from its scored read clips (hand-worked values
// of (log10 n! - sum log10 n_h!) / n), the sites that get no value, and the
// joint-genotyping merge of the Entropy texts.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/EntropyAnnotator.h"
#include "algo/annotator/RawData.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace EntropyAnnotator_test {

using namespace olvex::test;

namespace {

constexpr int32_t kSite = 100;
constexpr int kPlain = -2;  // a clip whose read is not a realigned read

// One clip of a site: the haplotype its read was realigned to (-1 kept its
// own alignment, kPlain not realigned at all), its reference range and its
// first likelihood.
struct ClipIn {
    int hap;
    int32_t begin = 90, end = 110;
    double first = -1.0;
};

// The clips of a site over 20-base reads, with their likelihood rows (one
// alternate allele).
struct Site {
    std::string bases = std::string(20, 'A');
    std::vector<uint8_t> quals = std::vector<uint8_t>(20, 30);
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::unique_ptr<RealignedRead>> realigned;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    Allele ref{"A", 1, 0};
    std::vector<Allele> alts{Allele{"G", 1, 0}};
    AnnotationContext ctx;

    explicit Site(const std::vector<ClipIn>& in) {
        clips.resize(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            auto read = std::make_unique<Read>();
            read->seq = bases.c_str();
            read->qual = quals.data();
            read->len = 20;
            read->pos = in[i].begin;
            read->end = in[i].begin + 20;
            ReadClip& clip = clips[i];
            clip.read = read.get();
            clip.soff = 0;
            clip.eoff = 20;
            clip.sloc = Locus(in[i].begin);
            clip.eloc = Locus(in[i].end);
            if (in[i].hap != kPlain) {
                const int32_t span = in[i].end - in[i].begin;
                realigned.push_back(std::make_unique<RealignedRead>(
                    clip, in[i].begin, cigarFromText(std::to_string(span) + "M"), in[i].hap, false));
            }
            reads.push_back(std::move(read));
            rows.push_back(in[i].first);
            rows.push_back(-2.0);
        }
        ctx.pos = kSite;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.clips = &clips;
        ctx.readLikelihoods = rows.data();
    }
};

std::vector<ClipIn> onHaplotypes(const std::vector<int>& haps) {
    std::vector<ClipIn> clips;
    for (int h : haps) clips.push_back({h});
    return clips;
}

std::unique_ptr<Annotator> entropyAnnotator() {
    AnnotatorBuilder* builder = selectAnnotatorBuilder(infoAnnotatorRegistry(), "Entropy", nullptr);
    EXPECT_NE(builder, nullptr);
    if (!builder) return nullptr;
    std::unique_ptr<Annotator> a(builder->newAnnotator(false));
    EXPECT_NE(dynamic_cast<EntropyAnnotator*>(a.get()), nullptr);
    a->infoNames.insert("Entropy");
    return a;
}

TEST(EntropyAnnotator, SpreadOfTheReadsOverTheHaplotypes) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<ClipIn> clips;
        int count;                // clips counted
        std::vector<int> counts;  // per haplotype
        const char* entropy;      // the INFO text, null for none
    } cases[] = {
        {"four and four on two haplotypes", onHaplotypes({0, 1, 0, 1, 0, 1, 1, 0}), 8, {4, 4}, "0.23"},
        {"all on one haplotype", onHaplotypes({2, 2, 2, 2, 2}), 5, {0, 0, 5}, "0.00"},
        // (log10 4! - log10 2!) / 4
        {"reads not realigned count only", onHaplotypes({0, kPlain, 0, kPlain}), 4, {2}, "0.27"},
        {"a read keeping its own alignment counts only", onHaplotypes({1, -1, 1}), 3, {0, 2}, "0.16"},
        // (log10 3! - log10 2!) / 3
        {"haplotypes 3, 1, 3", onHaplotypes({3, 1, 3}), 3, {0, 1, 0, 2}, "0.16"},
        {"clips that do not cover the site",
         {{0}, {1, 80, 100}, {1, 101, 120}, {1, 100, 101}, {0, 99, 100}},
         2,
         {1, 1},
         "0.15"},
        {"reads left out (either NaN)", {{0}, {1, 90, 110, nan}, {1, 90, 110, -nan}, {1}}, 2, {1, 1}, "0.15"},
        {"no counted clip", {{0, 90, 100}, {1, 90, 110, nan}}, 0, {}, nullptr},
        {"no clip", {}, 0, {}, nullptr},
    };
    std::unique_ptr<Annotator> annotator = entropyAnnotator();
    ASSERT_TRUE(annotator);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(c.clips);
        std::vector<int> counts;
        EXPECT_EQ(EntropyAnnotator::countReads(site.ctx, counts), c.count);
        EXPECT_EQ(counts, c.counts);
        VCFRecord rec;
        annotator->annotate(rec, site.ctx);
        if (c.entropy)
            EXPECT_EQ(rec.info["Entropy"], std::vector<std::string>{c.entropy});
        else
            EXPECT_EQ(rec.info.count("Entropy"), 0u);
    }
}

// Pileup sites (also those with scored clips), sites without likelihood rows
// and an annotator that did not select the key write nothing.
TEST(EntropyAnnotator, SitesWithoutAValue) {
    std::unique_ptr<Annotator> annotator = entropyAnnotator();
    ASSERT_TRUE(annotator);
    Site site(onHaplotypes({0, 1, 0, 1}));
    ReadList pileup = {site.reads[0].get()};
    site.ctx.pileup = &pileup;
    VCFRecord rec;
    annotator->annotate(rec, site.ctx);
    EXPECT_TRUE(rec.info.empty());

    site.ctx.pileup = nullptr;
    site.ctx.readLikelihoods = nullptr;
    annotator->annotate(rec, site.ctx);
    EXPECT_TRUE(rec.info.empty());

    site.ctx.readLikelihoods = site.rows.data();
    annotator->infoNames.clear();
    annotator->annotate(rec, site.ctx);
    EXPECT_TRUE(rec.info.empty());
    annotator->infoNames.insert("Entropy");
    annotator->annotate(rec, site.ctx);
    EXPECT_EQ(rec.info["Entropy"], std::vector<std::string>{"0.19"});  // log10(4! / (2! 2!)) / 4
}

// Joint genotyping sums the inputs' Entropy texts: integers stay integers.
TEST(EntropyAnnotator, JointMergeSumsTheTexts) {
    AnnotatorBuilder* builder = selectAnnotatorBuilder(infoAnnotatorRegistry(), "Entropy", nullptr);
    ASSERT_NE(builder, nullptr);
    std::unique_ptr<Annotator::RawData> raw(builder->newRawData("Entropy"));
    ASSERT_NE(dynamic_cast<SumRawData*>(raw.get()), nullptr);
    struct Case {
        std::vector<std::string> texts;
        const char* merged;
    } cases[] = {
        {{"1.234", "2"}, "3.234"},
        {{"1", "2"}, "3"},
        {{"-1", "2"}, "1.000"},
    };
    const std::vector<int32_t> amap = {0, 1};
    for (const Case& c : cases) {
        raw->reset();
        for (const std::string& t : c.texts) EXPECT_TRUE(raw->accumulate(amap, t.data(), t.size())) << t;
        std::string key, value;
        ASSERT_TRUE(raw->format(key, value));
        EXPECT_EQ(key, "Entropy");
        EXPECT_EQ(value, c.merged);
    }
}

}  // namespace

}  // namespace EntropyAnnotator_test

// Somassem's own annotations on hand-built sites: which reads count for
// which sample and allele (the mapping-quality exemption of the normal, the
// informative margin, another alternate), FOXOG's strand rule, base-quality
// sums and offset medians at the site, the tandem repeat of an indel, and
// the builders that serve Somassem rather than Somassem2.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/RecordFields.h"
#include "algo/onco/SiteReads.h"
#include "algo/onco/pair/SomaticModels.h"
#include "algo/onco/pair/SomnovoAnnotators.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/HelpModeAlgo.h"
#include "support/TestSupport.h"

namespace SomnovoAnnotators_test {

using namespace olvex::test;
using somnovo::AnnotationContextSomnovo;

namespace {

const Algo& somassem() {
    static std::unique_ptr<Algo> a = helpModeAlgo("Somassem");
    return *a;
}

constexpr int kPaired = SiteReads::kPaired, kReverse = SiteReads::kReverse, kMateReverse = SiteReads::kMateReverse,
              kFirst = SiteReads::kFirst;
constexpr int kSite = 100;

// A site at position 100 of the tumor (input sample 0, column "T") and the
// normal (input sample 1, column "N").
struct Site : SiteReads {
    using SiteReads::SiteReads;
    VCFRecord annotate(const std::vector<std::string>& keys, int altIndex = 0) {
        AnnotationContextSomnovo ctx;
        ctx.pos = kSite;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.clips = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.samples = &samples;
        ctx.sampleIds = &sampleIds;
        ctx.tumorSampleId = 0;
        ctx.normalSampleId = 1;
        ctx.refAllele = ref;
        ctx.locusAlleles = &alts;
        ctx.readStatus = &status;
        ctx.altIndex = altIndex;
        ctx.refStart = kSite - 10;
        ctx.refEnd = ctx.refStart + int(window.size());
        ctx.refBases = &windowBases;
        ctx.context = context;
        VCFRecord rec;
        rec.ref = ref;
        rec.alts = {alts[size_t(altIndex)]};
        // One annotator per builder, with every key of it selected.
        std::vector<std::pair<AnnotatorBuilder*, std::unique_ptr<Annotator>>> annotators;
        for (const std::string& key : keys) {
            const bool info = key == "RPA" || key == "RU" || key == "STR" || key.find("OFFSET") != std::string::npos;
            AnnotatorBuilder* b =
                selectAnnotatorBuilder(info ? infoAnnotatorRegistry() : formatAnnotatorRegistry(), key, &somassem());
            EXPECT_NE(b, nullptr) << key;
            if (!b) continue;
            auto it = std::find_if(annotators.begin(), annotators.end(), [b](const auto& e) { return e.first == b; });
            if (it == annotators.end())
                it = annotators.insert(annotators.end(), {b, std::unique_ptr<Annotator>(b->newAnnotator(false))});
            (info ? it->second->infoNames : it->second->formatNames).insert(key);
        }
        for (const auto& [b, a] : annotators) a->annotate(rec, ctx);
        normalAltCount = ctx.normalAltCount;
        normalAltQualSum = ctx.normalAltQualSum;
        offsets = {ctx.leftMedian, ctx.leftMad, ctx.rightMedian, ctx.rightMad};
        return rec;
    }

    std::vector<std::string> samples = {"T", "N"};
    std::vector<int32_t> sampleIds = {0, 1};
    std::string window = std::string(11, 'A') + "CACAGTTTTTTTTTT";
    const char* windowBases = window.c_str();
    AlgoContext* context = nullptr;  // the engine's: its reference goes on past the window
    int normalAltCount = -1, normalAltQualSum = -1;
    std::vector<double> offsets;
};

std::string fmt(const VCFRecord& rec, const std::string& sample, const std::string& key) {
    return formatField(rec, sample, key);
}

std::string info(const VCFRecord& rec, const std::string& key) { return infoField(rec, key); }

TEST(SomnovoAnnotators, FoxogFollowsTheReferenceStrand) {
    struct Case {
        const char* ref;
        const char* alt;
        const char* foxog;
    };
    const Case cases[] = {{"G", "T", "0.750"}, {"A", "C", "0.250"}, {"C", "A", "0.250"}, {"A", "AC", "."}};
    for (const Case& c : cases) {
        Site site(c.ref, {c.alt});
        for (int i = 0; i < 3; ++i) site.add(0, site.favour(1), 60, kPaired | kFirst);  // F1R2
        site.add(0, site.favour(1), 60, kPaired | kFirst | kReverse);                   // F2R1
        site.add(0, site.favour(0), 60, kPaired | kReverse);                            // F1R2
        site.add(0, site.favour(1), 60, kFirst);                                        // unpaired
        const VCFRecord rec = site.annotate({"ALT_F1R2", "FOXOG"});
        EXPECT_EQ(fmt(rec, "T", "FOXOG"), c.foxog) << c.ref << ">" << c.alt;
        EXPECT_EQ(fmt(rec, "T", "ALT_F1R2") + " " + fmt(rec, "T", "ALT_F2R1"), "3 1") << c.ref << ">" << c.alt;
        EXPECT_EQ(fmt(rec, "T", "REF_F1R2") + " " + fmt(rec, "T", "REF_F2R1"), "1 0") << c.ref << ">" << c.alt;
        EXPECT_EQ(fmt(rec, "N", "FOXOG"), ".");
    }
}

// Which reads each per-sample count takes: mapping quality 0 and 255 only
// in the normal (AD everywhere), a margin of exactly 0.2 nowhere, a read of
// the other alternate for neither allele, a read without the status bit or
// with a NaN row nowhere.
TEST(SomnovoAnnotators, ReadSelectionPerSample) {
    Site site("A", {"C", "G"});
    for (int sample : {0, 1}) {
        site.add(sample, site.favour(1), 60, kPaired | kFirst, 95, 30);
        site.add(sample, site.favour(1), 0, kPaired | kFirst, 95, 20);
        site.add(sample, site.favour(1), 255, kPaired | kFirst, 95, 21);
        site.add(sample, site.favour(0), 60, kPaired | kFirst, 95, 25);
        site.add(sample, site.favour(0, 0.2), 60, kPaired | kFirst, 95, 40);
        site.add(sample, site.favour(1, 0.2000001), 60, kPaired | kFirst, 95, 7);
        site.add(sample, site.favour(2), 60, kPaired | kFirst, 95, 40);
        site.add(sample, site.favour(1), 60, kPaired | kFirst, 95, 40, 7);
        std::vector<double> nanRow = site.favour(1);
        nanRow[0] = std::nan("");
        site.add(sample, nanRow, 60, kPaired | kFirst, 95, 40);
    }
    const VCFRecord rec = site.annotate({"AD", "QSS", "ALT_F1R2"});
    struct Row {
        const char* sample;
        const char* key;
        const char* value;
    };
    const Row want[] = {
        {"T", "AD", "1,4"},     {"N", "AD", "1,4"},     // AD: no mapping-quality filter, plain ref-alt margin
        {"T", "QSS", "25,37"},  {"N", "QSS", "25,78"},  // 30 + 7; the normal adds 20 + 21
        {"T", "ALT_F1R2", "2"}, {"N", "ALT_F1R2", "4"},
    };
    for (const Row& w : want) EXPECT_EQ(fmt(rec, w.sample, w.key), w.value) << w.sample << " " << w.key;
    EXPECT_EQ(site.normalAltCount, 4);
    EXPECT_EQ(site.normalAltQualSum, 78);
}

// The base quality comes from the site's offset in the read; a read that
// ends at the site adds nothing.
TEST(SomnovoAnnotators, QualitySumsAtTheSiteOffset) {
    Site site("A", {"C"});
    site.add(0, site.favour(1), 60, kPaired | kFirst, 100);  // starts at the site
    site.add(0, site.favour(1), 60, kPaired | kFirst, 91);   // the last base
    site.add(0, site.favour(1), 60, kPaired | kFirst, 90);   // ends before
    site.quals[0][0] = 11;
    site.quals[1][9] = 13;
    site.quals[2][9] = 50;
    EXPECT_EQ(fmt(site.annotate({"QSS"}), "T", "QSS"), "0,24");
}

TEST(SomnovoAnnotators, OffsetMediansOfTumorAlternateReads) {
    Site site("A", {"C", "G"});
    site.add(0, site.favour(1), 60, kPaired, 95);   // offset 5
    site.add(0, site.favour(2), 60, kPaired, 98);   // any alternate: offset 2
    site.add(0, site.favour(1), 60, kPaired, 100);  // offset 0
    site.add(0, site.favour(0), 60, kPaired, 99);   // reference
    site.add(0, site.favour(1), 0, kPaired, 99);    // mapping quality 0
    site.add(1, site.favour(1), 60, kPaired, 99);   // normal
    const VCFRecord rec = site.annotate({"MEDIAN_LEFT_OFFSET"});
    EXPECT_EQ(info(rec, "MEDIAN_LEFT_OFFSET") + " " + info(rec, "MAD_LEFT_OFFSET"), "2.00 2.00");
    EXPECT_EQ(info(rec, "MEDIAN_RIGHT_OFFSET") + " " + info(rec, "MAD_RIGHT_OFFSET"), "7.00 2.00");
    EXPECT_EQ(site.offsets, (std::vector<double>{2, 2, 7, 2}));

    Site none("A", {"C"});
    none.add(0, none.favour(0), 60, kPaired, 95);
    const VCFRecord empty = none.annotate({"MEDIAN_LEFT_OFFSET"});
    EXPECT_EQ(info(empty, "MEDIAN_LEFT_OFFSET"), "-");
    EXPECT_EQ(none.offsets, (std::vector<double>{-1, -1, -1, -1}));
}

// Per-sample rank sums, alternate list first: one alternate and one
// reference read give the exact 1-against-1 z and the mean end distance; a
// forward read whose short insert ends before the site adds only its
// clipping; a sample without reference reads gets no rank sums.
TEST(SomnovoAnnotators, RankSumsPerSample) {
    Site site("A", {"C"});
    site.add(0, site.favour(1), 60, kPaired | kFirst, 95);  // offset 5 of 10: end distance 4
    site.add(0, site.favour(0), 50, kPaired | kFirst, 98);  // offset 2: end distance 2
    site.add(0, site.favour(1), 60, kPaired | kMateReverse, 95);
    site.reads.back().mpos = 96;
    site.reads.back().isize = 4;  // the walk ends at 99
    site.clips.back().soff = 2;   // 2 bases clipped
    site.quals[0][5] = 35;
    site.add(1, site.favour(1), 60, kPaired, 97);
    site.add(1, site.favour(1), 60, kPaired, 99);
    const VCFRecord rec = site.annotate({"BaseQRankSumPS"});
    char clipping[16];
    snprintf(clipping, sizeof clipping, "%.3f", rankSumTest(-1, {0, 2}, {0}));
    struct Row {
        const char* sample;
        const char* key;
        std::string value;
    };
    const Row want[] = {
        {"T", "BaseQRankSumPS", "0.674"},   {"T", "MQRankSumPS", "0.674"},
        {"T", "ReadPosRankSumPS", "0.674"}, {"T", "ClippingRankSumPS", clipping},
        {"T", "ReadPosEndDistPS", "3.000"}, {"T", "NBQPS", "30.500"},  // ten bases around offset 5, one of quality 35
        {"N", "BaseQRankSumPS", "-"},       {"N", "ReadPosEndDistPS", "2.000"},
    };
    for (const Row& w : want) EXPECT_EQ(fmt(rec, w.sample, w.key), w.value) << w.sample << " " << w.key;
}

TEST(SomnovoAnnotators, TandemRepeatOfIndels) {
    struct Case {
        const char* ref;
        const char* alt;
        const char* following;
        const char* want;  // "unit ref alt", or "-" for no annotation
    };
    const Case cases[] = {
        {"A", "ACACA", "CACAG", "CA 2 4"},
        {"GAT", "G", "ATATC", "AT 2 1"},
        {"A", "AGT", "CCCC", "-"},        // the unit is absent downstream: refRepeats 0
        {"A", "C", "CCCC", "-"},          // no indel
        {"A", "", "CCCC", "-"},           // a dropped alternate
        {"AG", "ACACG", "CACG", "-"},     // the reference allele does not follow the unit
        {"T", "TAAA", "AAAAC", "A 4 7"},  // period 1
        {"T", "TAAA", "", "-"},           // no reference after the site
    };
    for (const Case& c : cases) {
        somnovo::TandemRepeat t;
        const bool got = somnovo::tandemRepeat(c.ref, c.alt, c.following, t);
        const std::string text =
            got ? t.unit + " " + std::to_string(t.refRepeats) + " " + std::to_string(t.altRepeats) : "-";
        EXPECT_EQ(text, c.want) << c.ref << ">" << c.alt << " then " << c.following;
        if (got) {
            EXPECT_EQ(t.unitLength, int(t.unit.size()));
        }
    }
    // Through the annotator: the reference after the padding base comes from
    // the engine's window (CACAG at 101).
    Site site("A", {"ACACA"});
    const VCFRecord rec = site.annotate({"RPA", "RU", "STR"});
    EXPECT_EQ(info(rec, "RU") + " " + info(rec, "RPA"), "CA 2,4");
    EXPECT_EQ(rec.info.count("STR"), 1u);

    // A window that ends inside the repeat: the engine's reference holds the
    // rest (three CA copies in all).
    TempDir dir;
    writeFile(dir.file("ref.fa"), ">chr1\n" + randomBases(kSite, 4) + "ACACACAG" + randomBases(300, 5) + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    FastaReference reference;
    reference.open(dir.file("ref.fa").c_str());
    AlgoContext engineCtx;
    engineCtx.reference = &reference;
    engineCtx.shard.contig = "chr1";
    Site cut("A", {"ACACA"});
    cut.window = std::string(11, 'A') + "CA";
    cut.windowBases = cut.window.c_str();
    cut.context = &engineCtx;
    EXPECT_EQ(info(cut.annotate({"RPA", "RU"}), "RPA"), "3,5");
}

// Each annotator refuses a context of another kind; Somassem2 keeps its own
// builders of the shared keys.
TEST(SomnovoAnnotators, ServesSomassemOnly) {
    static std::unique_ptr<Algo> other = helpModeAlgo("Somassem2");
    AnnotationContext plain;
    VCFRecord rec;
    for (const char* key : {"AD", "QSS", "FOXOG"}) {
        AnnotatorBuilder* mine = selectAnnotatorBuilder(formatAnnotatorRegistry(), key, &somassem());
        ASSERT_NE(mine, nullptr) << key;
        EXPECT_EQ(mine->priority(&somassem()), 10) << key;
        EXPECT_EQ(mine->priority(other.get()), 0) << key;
        std::unique_ptr<Annotator> a(mine->newAnnotator(false));
        EXPECT_THROW(a->annotate(rec, plain), std::bad_cast) << key;
    }
    for (const char* key : {"RPA", "MEDIAN_LEFT_OFFSET"}) {
        AnnotatorBuilder* mine = selectAnnotatorBuilder(infoAnnotatorRegistry(), key, &somassem());
        ASSERT_NE(mine, nullptr) << key;
        std::unique_ptr<Annotator> a(mine->newAnnotator(false));
        EXPECT_THROW(a->annotate(rec, plain), std::bad_cast) << key;
    }
    AnnotatorBuilder* ad = selectAnnotatorBuilder(formatAnnotatorRegistry(), "AD", other.get());
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(ad->priority(&somassem()), 0);
}

}  // namespace

}  // namespace SomnovoAnnotators_test

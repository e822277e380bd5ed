// The novo engine's calling stage: its annotation step on hand-built reads
// (read counts, orientation, tandem repeats, per-sample rank sums, and what
// the step changes in the site), the per-allele FILTER rules, QUAL and the
// region statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/NovoTestBuilder.h"
#include "algo/onco/RecordFields.h"
#include "algo/onco/RepeatSiteFixture.h"
#include "algo/onco/SiteReads.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/pair/SomaticModels.h"
#include "algo/onco/somscan/SomCallStats.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace SomassemNovoCall_test {

using namespace olvex::test;

namespace {

constexpr int kPaired = SiteReads::kPaired, kReverse = SiteReads::kReverse, kFirst = SiteReads::kFirst;
constexpr int kSite = 100;
constexpr int kCall = CLIP_OVERLAPS_CALL;

std::string contig() {
    std::string bases(400, 'A');
    for (size_t i = 0; i < bases.size(); i += 3) bases[i] = 'G';
    return bases;
}

// The novo engine over a one-read BAM, with hand-built reads of the tumor
// (sample "T") and the normal ("N") at a site at position 100; the
// engine's window holds ten bases, the REF's first base, then `following`.
struct Site : TumorNormalRig<SomassemNovo>, SiteReads {
    Site(std::string refText, std::vector<std::string> altTexts, const std::string& following = "TTTTTTTTTT")
        : TumorNormalRig("NovoEngineTest", contig(),
                         tumorNormalSam("x", 0, 1, 60, "4M", 0, 0, "GAAG", "IIII", "t") +
                             tumorNormalSam("y", 0, 1, 60, "4M", 0, 0, "GAAG", "IIII", "n")),
          SiteReads(std::move(refText), std::move(altTexts), sampleIndexOf(*algo, "T"), sampleIndexOf(*algo, "N")) {
        const std::string window = std::string(10, 'C') + this->refText.substr(0, 1) + following;
        engine->refBases.assign(window.begin(), window.end());
        engine->refStart = kSite - 10;
        engine->refEnd = engine->refStart + uint32_t(window.size());
    }
    VCFRecord annotate(int altIndex = 0) {
        VCFRecord rec;
        rec.chrom = "chr1";
        rec.pos = kSite;
        rec.ref = ref;
        rec.alts = {alts[size_t(altIndex)]};
        engine->annotateSite(kSite, ref, clips, rows, alts, status, altIndex, rec, stats);
        return rec;
    }

    SomCallStats stats;
};

std::string fmt(const VCFRecord& rec, const std::string& sample, const std::string& key) {
    return formatField(rec, sample, key);
}

std::string info(const VCFRecord& rec, const std::string& key) { return infoField(rec, key, "<flag>"); }

constexpr uint32_t kContigLength = kRepeatContigLength;
constexpr int kNormalReads = kRepeatNormalReads;
constexpr int kSnvAt = 1025;

// The read-haplotype row of read n of the tumor ('t') or the normal ('n')
// over `haplotypes` haplotypes.
using Rows = std::vector<double> (*)(char sample, int n, int haplotypes);

// Rows supporting haplotype h by 3 log10 units; -1: a flat row.
std::vector<double> favouring(int h, int haplotypes) {
    std::vector<double> row(size_t(haplotypes), h < 0 ? 0.0 : -3.0);
    if (h >= 0) row[size_t(h)] = 0;
    return row;
}

struct CallRig : TumorNormalRig<SomassemNovo> {
    CallRig(std::vector<std::string> words, bool normal = true, char lastNormalQual = '?')
        : TumorNormalRig("NovoEngineTest", repeatContig(), repeatSiteReads(normal, lastNormalQual), std::move(words),
                         normal) {
        engine->refBases.assign(repeatContig().begin(), repeatContig().end());
        engine->refStart = 0;
        engine->refEnd = kContigLength;
        cache->getReads(0, kContigLength, 0, reads);
        for (const Read* r : reads) clips.push_back(wholeReadClip(r));
        if (engine->dbsnp) engine->dbsnp->advance(0, kContigLength);
        for (auto& c : engine->cosmic) c->advance(0, kContigLength);
        for (auto& p : engine->pon) p->advance(0, kContigLength);
        if (engine->given) engine->given->advance(0, kContigLength);
    }
    // Calls the region [1000, 1100) with `haplotypes` haplotypes; the
    // output's record lines. Once per rig: the output is closed then.
    std::vector<std::string> call(const std::vector<SiteEvent>& events, int haplotypes, Rows rows) {
        hapTexts.assign(size_t(haplotypes), "ACGT");
        std::vector<Allele> hapAlleles;
        for (int h = 0; h < haplotypes; ++h) hapAlleles.push_back(Allele{hapTexts[size_t(h)].c_str(), 4, h == 0});
        SomassemNovoBase::VarMap varMap = eventVarMap(events, engine->refBases.data(), engine->refStart, altBases);
        std::vector<double> likelihoods;
        std::vector<int> status(clips.size(), CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED), mates(clips.size(), -1);
        for (const ReadClip& c : clips) {
            const std::vector<double> r = rows(c.read->name[0], std::stoi(c.read->name + 1), haplotypes);
            likelihoods.insert(likelihoods.end(), r.begin(), r.end());
        }
        SomassemNovoBase::AreaInfo tumorInfo, normalInfo;
        tumorInfo.entropy = 0.25;
        normalInfo.entropy = 0.5;
        int phased = 0;
        Haplotype reference;
        engine->call_region(Interval{"chr1", 1000, 1100}, reference, reads, clips, hapAlleles, tumorInfo, normalInfo, 0,
                            mates, likelihoods, varMap, status, &phased);
        phaseSpan = phased;
        // The shard's part as the base engine wrote it; a shard is started
        // again for the rig to stop.
        const std::unique_ptr<VariantCallAlgo::Result> result(engine->stop());
        std::vector<std::string> lines;
        for (const std::string& l : splitLines(readFile(result->part.path())))
            if (!l.empty() && l[0] != '#') lines.push_back(l);
        engine->start();
        // The records under the algo's header, for the independent readers.
        std::string text;
        algo->header.appendText(text);
        for (const std::string& l : lines) text += l + "\n";
        writeFile(dir.file("calls.vcf"), text);
        return lines;
    }

    ReadList reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> hapTexts;
    std::string altBases;
    int phaseSpan = 0;  // of the last call
};

}  // namespace

// Which reads the AD, QSS and orientation counts take, per sample, through
// the novo engine's annotation step.
TEST(NovoAnnotateSite, ReadCountsAndOrientation) {
    Site site("A", {"C", "G"});
    for (int sample : {0, 1}) {
        site.add(sample, site.favour(1), 60, kPaired | kFirst, 95, 30);            // F1R2 alt
        site.add(sample, site.favour(1), 0, kPaired | kFirst | kReverse, 95, 20);  // F2R1 alt, MAPQ 0
        site.add(sample, site.favour(1), 255, kPaired | kFirst, 95, 21);           // MAPQ 255
        site.add(sample, site.favour(0), 60, kPaired | kReverse, 95, 25);          // F1R2 ref
        site.add(sample, site.favour(0, 0.2), 60, kPaired | kFirst, 95, 40);       // a gap of exactly 0.2
        site.add(sample, site.favour(1), 60, kFirst, 95, 9);                       // unpaired alt
        site.add(sample, site.favour(2), 60, kPaired | kFirst, 95, 40);            // the other ALT
        site.add(sample, site.favour(1), 60, kPaired | kFirst, 95, 40, 0x47);      // not over the call
    }
    const std::vector<double> before = site.rows;
    const VCFRecord rec = site.annotate();
    struct Row {
        const char* sample;
        const char* key;
        const char* value;
    };
    const Row want[] = {
        {"T", "AD", "1,4"},      {"N", "AD", "1,4"},       // every MAPQ, both orientations, unpaired
        {"T", "QSS", "25,39"},   {"N", "QSS", "25,80"},    // 30 + 9; the normal adds 20 + 21
        {"T", "ALT_F1R2", "1"},  {"N", "ALT_F1R2", "2"},   // MAPQ 0 and 255 only in the normal
        {"T", "ALT_F2R1", "0"},  {"N", "ALT_F2R1", "1"},   //
        {"T", "REF_F1R2", "1"},  {"N", "REF_F1R2", "1"},   //
        {"T", "REF_F2R1", "0"},  {"N", "REF_F2R1", "0"},   //
        {"T", "FOXOG", "0.000"}, {"N", "FOXOG", "0.333"},  // REF A: F2R1 over all alt reads
    };
    for (const Row& w : want) EXPECT_EQ(fmt(rec, w.sample, w.key), w.value) << w.sample << " " << w.key;
    EXPECT_EQ(site.stats.normalQss, 80);
    // The step's changes: the REF cell of the read off the call, the other
    // ALT's length.
    for (size_t r = 0; r < site.clips.size(); ++r) {
        const bool off = !(site.status[r] & kCall);
        EXPECT_EQ(std::isnan(site.rows[r * 3]), off) << r;
        if (!off) {
            EXPECT_EQ(site.rows[r * 3], before[r * 3]) << r;
        }
    }
    EXPECT_EQ(site.alts[0].length, 1);
    EXPECT_EQ(site.alts[1].length, 0);

    // A deletion: FOXOG "." with alternate reads.
    Site deletion("AC", {"A"});
    deletion.add(0, deletion.favour(1));
    EXPECT_EQ(fmt(deletion.annotate(), "T", "FOXOG"), ".");
    // No reads in the region: none of the read-count keys.
    Site empty("A", {"C"});
    const VCFRecord none = empty.annotate();
    for (const char* key : {"AD", "QSS", "ALT_F1R2", "FOXOG"}) EXPECT_EQ(fmt(none, "T", key), "-") << key;
}

TEST(NovoAnnotateSite, TandemRepeats) {
    struct Case {
        const char* ref;
        const char* alt;
        const char* following;  // the reference after the site's first base
        const char* want;       // "RU RPA", or "-"
    };
    const Case cases[] = {
        {"A", "C", "CACAG", "-"},         // a SNV
        {"A", "ACA", "CAG", "CA 1,2"},    //
        {"ACG", "A", "CGT", "-"},         // RefCount 1, AltCount 0
        {"ACG", "A", "CGCGT", "CG 2,1"},  //
        {"ACAT", "A", "CATG", "-"},       // one copy: AltCount 0
        {"ACAT", "A", "CATCATG", "CAT 2,1"},
        {"A", "AT", "TTTG", "T 3,4"},  //
        {"AT", "A", "TTTG", "T 3,2"},  // the deletion twin
        {"A", "AT", "GGGG", "-"},      // a base the reference does not repeat
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt + " then " + c.following);
        Site site(c.ref, {c.alt}, c.following);
        site.add(0, site.favour(1));
        const VCFRecord rec = site.annotate();
        const std::string got = info(rec, "RU") == "-" ? "-" : info(rec, "RU") + " " + info(rec, "RPA");
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(info(rec, "STR"), got == "-" ? "-" : "<flag>");
        EXPECT_EQ(site.stats.repeatUnit, got == "-" ? "" : info(rec, "RU"));
        EXPECT_EQ(site.stats.repeatUnitLength, int(site.stats.repeatUnit.size()));
    }
}

TEST(NovoAnnotateSite, RankSumsPerSample) {
    // Reference reads only: no rank sums, the end distance, no NBQPS.
    Site refOnly("A", {"C"});
    refOnly.add(0, refOnly.favour(0), 60, kPaired | kFirst, 95);
    refOnly.add(0, refOnly.favour(0), 60, kPaired | kFirst, 98);
    const VCFRecord a = refOnly.annotate();
    for (const char* key : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "NBQPS"})
        EXPECT_EQ(fmt(a, "T", key), "-") << key;
    EXPECT_EQ(fmt(a, "T", "ReadPosEndDistPS"), "3.000");  // (4 + 2) / 2

    // A tumor read of MAPQ 255 is left out; a normal read of MAPQ 0 is used.
    Site mixed("A", {"C"});
    for (int sample : {0, 1}) {
        mixed.add(sample, mixed.favour(1), 60, kPaired | kFirst, 95);  // offset 5: end distance 4
        mixed.add(sample, mixed.favour(0), 50, kPaired | kFirst, 98);  // offset 2: end distance 2
    }
    mixed.add(0, mixed.favour(1), 255, kPaired | kFirst, 99, 30);
    mixed.add(1, mixed.favour(1), 0, kPaired | kFirst, 99, 30);
    const VCFRecord b = mixed.annotate();
    EXPECT_EQ(fmt(b, "T", "MQRankSumPS"), "0.674");  // 60 against 50, one read each
    EXPECT_EQ(fmt(b, "T", "ReadPosEndDistPS"), "3.000");
    char normalMq[16];
    snprintf(normalMq, sizeof normalMq, "%.3f", rankSumTest(-1, {60, 0}, {50}));
    EXPECT_EQ(fmt(b, "N", "MQRankSumPS"), normalMq);
    EXPECT_EQ(fmt(b, "N", "ReadPosEndDistPS"), "2.333");  // (4 + 2 + 1) / 3
}

// The syn modes' evidence: a clip the downsampling kept counts for the
// low-mapping-quality statistics, and for the others too from min_map_qual
// (20) on; a dropped clip for neither.
TEST(NovoCallRegion, SynModeEvidence) {
    Site site("A", {"C"});
    struct Case {
        int mapq, status, want;
    };
    const Case cases[] = {
        {60, CLIP_PASS_DOWNSAMPLE | 0x7,
         CLIP_PASS_DOWNSAMPLE | 0x7 | CLIP_ALLELE_PASS_OVERLAP_LOWMQ | CLIP_PASS_OVERLAP},
        {20, CLIP_PASS_DOWNSAMPLE, CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP_LOWMQ | CLIP_PASS_OVERLAP},
        {19, CLIP_PASS_DOWNSAMPLE, CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP_LOWMQ},
        {0, CLIP_PASS_DOWNSAMPLE, CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP_LOWMQ},
        {60, 0x7, 0x7},
    };
    for (const Case& c : cases) site.add(0, site.favour(1), c.mapq, kPaired | kFirst, 95, 30, c.status);
    site.engine->markSynEvidence(site.clips, site.status);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(site.status[i], cases[i].want) << i;
}

// The per-allele FILTER names on the default thresholds.
TEST(SomCallStats, AlleleFilters) {
    const double riskThreshold = double(5.5f), plainThreshold = double(2.2f);
    EXPECT_EQ(plainThreshold, 2.2000000476837158);
    struct Case {
        const char* what;
        double tlod = 10, nlod = 10, tumorAf = 0.3, normalAf = 0;
        int normalQss = 0, normalAlt = 0, numPass = 1;
        bool withNormal = true, pon = false, strFilter = false;
        double threshold = 2.2000000476837158;
        int unit = 0, refRepeats = 0, altRepeats = 0;
        const char* want = "";
    };
    const Case cases[] = {
        {.what = "clean"},
        {.what = "TLOD 5.0 passes the first cut but not 6.3", .tlod = 5.0, .want = "t_lod_fstar"},
        {.what = "low tumor fraction", .tumorAf = 0.01, .want = "low_t_alt_frac"},
        {.what = "two passing ALTs", .numPass = 2, .want = "triallelic_site"},
        {.what = "a panel-of-normals site", .pon = true, .want = "panel_of_normals"},
        {.what = "NLOD 5.4 at germline risk", .nlod = 5.4, .threshold = riskThreshold, .want = "germline_risk"},
        {.what = "NLOD 5.5 at germline risk", .nlod = 5.5, .threshold = riskThreshold},
        {.what = "NLOD 2.2 elsewhere", .nlod = 2.2, .threshold = plainThreshold, .want = "germline_risk"},
        {.what = "NLOD 2.2000000476837158", .nlod = plainThreshold, .threshold = plainThreshold},
        {.what = "no normal",
         .nlod = -5,
         .normalQss = 99,
         .normalAlt = 9,
         .withNormal = false,
         .threshold = -std::numeric_limits<double>::max()},
        {.what = "one normal ALT read of QSS 25", .normalQss = 25, .normalAlt = 1, .want = "alt_allele_in_normal"},
        {.what = "one normal ALT read of QSS 20", .normalQss = 20, .normalAlt = 1},
        {.what = "normal AF 0.03 of QSS 21", .normalAf = 0.03, .normalQss = 21, .want = "alt_allele_in_normal"},
        {.what = "STR contraction off", .unit = 2, .refRepeats = 3, .altRepeats = 2},
        {.what = "STR contraction",
         .strFilter = true,
         .unit = 2,
         .refRepeats = 3,
         .altRepeats = 2,
         .want = "str_contraction"},
        {.what = "STR unit of 1", .strFilter = true, .unit = 1, .refRepeats = 3, .altRepeats = 2},
        {.what = "STR expansion", .strFilter = true, .unit = 2, .refRepeats = 2, .altRepeats = 3},
        {.what = "all at once",
         .tlod = 4,
         .nlod = 1,
         .tumorAf = 0.01,
         .normalQss = 30,
         .normalAlt = 2,
         .numPass = 3,
         .pon = true,
         .want = "alt_allele_in_normal;germline_risk;low_t_alt_frac;panel_of_normals;t_lod_fstar;triallelic_site"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SomassemNovoBaseParam param;
        param.filter_str_contraction = c.strFilter;
        SomCallStats s;
        s.tlod = c.tlod;
        s.nlod = c.nlod;
        s.tumorAf = c.tumorAf;
        s.normalAf = c.normalAf;
        s.normalQss = c.normalQss;
        s.repeatUnitLength = c.unit;
        s.refRepeats = c.refRepeats;
        s.altRepeats = c.altRepeats;
        addAlleleFilters(param, {c.withNormal, c.threshold, c.numPass, c.pon, c.normalAlt}, s);
        std::string got;
        for (const std::string& f : s.filters) got += (got.empty() ? "" : ";") + f;
        EXPECT_EQ(got, c.want);
    }
}

TEST(SomCallStats, Qual) {
    struct Case {
        double tlodMargin, nlodMargin;
        bool withNormal;
        double want;
    };
    const double pT = std::pow(10.0, 1.3);
    const Case cases[] = {
        {-1.3, 0, false, -10 * std::log10(pT / (1 + pT))},  // TLOD 5.0 against 6.3
        {3, 2, true, -10 * std::log10(0.011 / 1.011)},
        {400, 400, true, 4000},  // p underflows to 0
        {400, 0, false, 4000},
    };
    for (const Case& c : cases) {
        const double q = somaticQual(c.tlodMargin, c.nlodMargin, c.withNormal);
        EXPECT_NEAR(q, c.want, 1e-9) << c.tlodMargin << " " << c.nlodMargin;
    }
}

// ECNT, MIN_ED, MAX_ED and, with a normal, PV and PV2 (one-sided Fisher
// values recomputed from the hypergeometric terms) of a region's records.
TEST(SomCallStats, RegionStatistics) {
    struct Case {
        std::vector<uint32_t> positions;
        bool withNormal;
        std::vector<std::string> want;  // the INFO text of each record
    };
    const Case cases[] = {
        {{150}, false, {"ECNT=1;MAX_ED=.;MIN_ED=."}},
        {{150, 150, 160, 190},
         false,
         {"ECNT=4;MAX_ED=40;MIN_ED=0", "ECNT=4;MAX_ED=40;MIN_ED=0", "ECNT=4;MAX_ED=40;MIN_ED=10",
          "ECNT=4;MAX_ED=40;MIN_ED=30"}},
        {{150, 152},
         true,
         {"ECNT=2;MAX_ED=2;MIN_ED=2;PV=0.0153;PV2=0.0077", "ECNT=2;MAX_ED=2;MIN_ED=2;PV=0.0600;PV2=0.0600"}},
    };
    for (const Case& c : cases) {
        std::vector<VCFRecord> records(c.positions.size());
        std::vector<SomCallStats> stats(c.positions.size());
        for (size_t k = 0; k < records.size(); ++k) records[k].pos = c.positions[k];
        if (c.withNormal) {
            // PV (20, 30, 20 x 0.25, 0), PV2 (20, 30, 10, 2); both (30, 20, 6, 0).
            stats[0].tumorAfdp = 20, stats[0].normalAfdp = 30, stats[0].tumorAf = 0.25;
            stats[0].tumorAlthc = 10, stats[0].normalAlthc = 2;
            stats[1].tumorAfdp = 30, stats[1].normalAfdp = 20, stats[1].tumorAf = 0.2;
            stats[1].tumorAlthc = 6, stats[1].normalAlthc = 0;
        }
        addRegionStatistics(records, stats, c.withNormal);
        for (size_t k = 0; k < records.size(); ++k) {
            std::string text;
            for (const auto& [key, values] : records[k].info) {
                text += (text.empty() ? "" : ";") + key + "=";
                for (size_t v = 0; v < values.size(); ++v) text += (v ? "," : "") + values[v];
            }
            EXPECT_EQ(text, c.want[k]) << k;
        }
        EXPECT_EQ(stats[0].ecnt, int(records.size()));
        if (records.size() == 1) {
            EXPECT_EQ(stats[0].minEd + stats[0].maxEd, 0);
        }
    }
}

// Whole record lines of call_region against golden text, one region a case;
// every output passes bcftools view and bcftools norm -c e against the
// reference. Checked by hand: TLOD 35.49 = 48 + 16 log10(0.364273) + 28
// log10(0.636727); NLOD 4.51 = 15 x (log10 2 - log10(1.001)), 1.81 with
// the normal's ALT read; QUAL from the margins (291.94 without a normal,
// 23.11 = -10 log10 of 10^-2.31 / (1 + 10^-2.31)); PV and PV2 recomputed
// from the hypergeometric terms ((44, 15, 16, 0): 0.0175; (28, 15, 8, 0):
// 0.0475; (16, 15, 16, 0): 0.0004); RPA 4,5 and 4,6 over the four CA copies
// after 1030. The second ALT of the two-ALT site is the record it is alone
// but for FILTER, ECNT, MIN_ED and MAX_ED.
TEST(NovoCallRegion, RecordsAgainstGoldenText) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir res;
    const std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1500>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string snvRef(1, repeatContig()[kSnvAt]), snvAlt(1, otherBase(repeatContig()[kSnvAt]));
    const std::string dbsnp = writeIndexedVcf(
        res, "dbsnp",
        header + "chr1\t" + std::to_string(kSnvAt + 1) + "\trs25\t" + snvRef + "\t" + snvAlt + "\t.\t.\t.\n");
    const std::string givenRef(1, repeatContig()[1080]), givenAlt(1, otherBase(repeatContig()[1080]));
    const std::string given =
        writeIndexedVcf(res, "given", header + "chr1\t1081\t.\t" + givenRef + "\t" + givenAlt + "\t.\t.\t.\n");

    // t0..t15 carry the SNV (haplotype 1), the other tumor reads the
    // reference; normal n0..n14 the reference, n15..n18 say nothing and n19
    // carries the SNV.
    Rows snv = [](char sample, int n, int h) {
        if (sample == 't') return favouring(n < 16 ? 1 : 0, h);
        return favouring(n < 15 ? 0 : n == kNormalReads - 1 ? 1 : -1, h);
    };
    // The same without the normal's ALT read.
    Rows clean = [](char sample, int n, int h) {
        if (sample == 't') return favouring(n < 16 ? 1 : 0, h);
        return favouring(n < 15 ? 0 : -1, h);
    };
    // t0..t15 lean to the ALT by 0.3125: TLOD 16 x 0.3125 = 5.0.
    Rows weak = [](char sample, int n, int h) {
        std::vector<double> row(size_t(h), 0.0);
        if (sample == 't' && n < 16) row[0] = -0.3125;
        if (sample == 'n' && n < 15) row = favouring(0, h);
        return row;
    };
    // Two insertions in the CA repeat: t0..t7 haplotype 1 (+CA), t8..t23
    // haplotype 2 (+CACA).
    Rows twoInsertions = [](char sample, int n, int h) {
        if (sample == 't') return favouring(n < 8 ? 1 : n < 24 ? 2 : 0, h);
        return favouring(n < 15 ? 0 : -1, h);
    };
    const std::vector<SiteEvent> snvEvent = {{kSnvAt, 1}};
    const std::vector<SiteEvent> insertions = {{kRepeatAt, 1, 0, 0, "GCA"}, {kRepeatAt, 2, 0, 0, "GCACA"}};
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<SiteEvent> events;
        int haplotypes;
        Rows rows;
        std::vector<std::string> want;
        bool normal = true;
        char lastNormalQual = '?';
    };
    const std::vector<Case> cases = {
        {"no normal",
         {},
         snvEvent,
         2,
         clean,
         {"chr1\t1026\t.\tA\tC\t291.94\tPASS\tECNT=1;FS=0.000;HCNT=1;MAX_ED=.;MIN_ED=.;NLOD=0.00;NLODF=0.00;SOR=0.693;"
          "TLOD=35.49\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:BaseQRankSumPS:ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:"
          "NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:ReadPosRankSumPS\t0/"
          "1:28,16:0.364:44:16:0:0:0.000:0.000:44:.:0.000:30.000:840,480:0:0:24.000:0.000"},
         false},
        {"a lone passing SNV with its entropy",
         {"--ann_entropy", "1"},
         snvEvent,
         2,
         clean,
         {"chr1\t1026\t.\tA\tC\t23.11\tPASS\tECNT=1;FS=6.180;HCNT=1;MAX_ED=.;MIN_ED=.;NLOD=4.51;NLODF=2.94;PV=0.0175;"
          "PV2=0.0175;SOR=0.223;TLOD=35.49\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:BaseQRankSumPS:ClippingRankSumPS:"
          "DPHC:FOXOG:HENTROPY:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:ReadPosRankSumPS\t0/"
          "1:28,16:0.364:44:16:0:0:0.000:0.000:44:.:0.250:0.000:30.000:840,480:0:0:24.000:0.000\t0/"
          "0:15,0:0.000:15:0:0:0:.:.:15:.:0.500:.:.:450,0:0:0:24.000:."}},
        {"one normal ALT read of QSS 25",
         {},
         snvEvent,
         2,
         snv,
         {"chr1\t1026\t.\tA\tC\t1.48\talt_allele_in_normal;germline_risk\tECNT=1;FS=4.250;HCNT=1;MAX_ED=.;MIN_ED=.;"
          "NLOD=1.81;NLODF=0.38;PV=0.0597;PV2=0.0597;SOR=0.269;TLOD=35.49\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:"
          "BaseQRankSumPS:ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:"
          "ReadPosRankSumPS\t0/1:28,16:0.364:44:16:0:0:0.000:0.000:44:.:0.000:30.000:840,480:0:0:24.000:0.000\t0/"
          "0:15,1:0.062:16:1:0:0:-3.615:0.000:16:.:0.000:25.000:450,25:0:0:24.000:0.000"},
         true,
         ':'},
        {"one normal ALT read of QSS 20",
         {},
         snvEvent,
         2,
         snv,
         {"chr1\t1026\t.\tA\tC\t1.48\tgermline_risk\tECNT=1;FS=4.250;HCNT=1;MAX_ED=.;MIN_ED=.;NLOD=1.81;NLODF=0.38;PV="
          "0.0597;PV2=0.0597;SOR=0.269;TLOD=35.49\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:BaseQRankSumPS:"
          "ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:ReadPosRankSumPS\t0/"
          "1:28,16:0.364:44:16:0:0:0.000:0.000:44:.:0.000:30.000:840,480:0:0:24.000:0.000\t0/"
          "0:15,1:0.062:16:1:0:0:-3.615:0.000:16:.:0.000:20.000:450,20:0:0:24.000:0.000"},
         true,
         '5'},
        {"dbSNP: NLOD 4.51 below 5.5",
         {"--dbsnp", dbsnp},
         snvEvent,
         2,
         clean,
         {"chr1\t1026\trs25\tA\tC\t0.42\tgermline_risk\tDB;ECNT=1;FS=6.180;HCNT=1;MAX_ED=.;MIN_ED=.;NLOD=4.51;NLODF=2."
          "94;PV=0.0175;PV2=0.0175;SOR=0.223;TLOD=35.49\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:BaseQRankSumPS:"
          "ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:ReadPosRankSumPS\t0/"
          "1:28,16:0.364:44:16:0:0:0.000:0.000:44:.:0.000:30.000:840,480:0:0:24.000:0.000\t0/"
          "0:15,0:0.000:15:0:0:0:.:.:15:.:.:.:450,0:0:0:24.000:."}},
        {"TLOD 5.0",
         {},
         snvEvent,
         2,
         weak,
         {"chr1\t1026\t.\tA\tC\t0.21\tt_lod_fstar\tECNT=1;FS=26.113;HCNT=1;MAX_ED=.;MIN_ED=.;NLOD=4.51;NLODF=45.00;PV="
          "0.0004;PV2=0.0004;SOR=0.004;TLOD=5.00\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:DPHC:FOXOG:NBQPS:QSS:REF_F1R2:"
          "REF_F2R1:ReadPosEndDistPS\t0/1:0,16:1.000:16:16:0:0:16:.:30.000:0,480:0:0:24.000\t0/"
          "0:15,0:0.000:15:0:0:0:15:.:.:450,0:0:0:24.000"}},
        {"two passing ALTs",
         {},
         insertions,
         3,
         twoInsertions,
         {"chr1\t1031\t.\tG\tGCA\t23.11\ttriallelic_site\tECNT=2;FS=3.938;HCNT=1;MAX_ED=0;MIN_ED=0;NLOD=4.51;NLODF=2."
          "19;PV=0.0475;PV2=0.0475;RPA=4,5;RU=CA;SOR=0.165;STR;TLOD=16.74\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:"
          "BaseQRankSumPS:ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:"
          "ReadPosRankSumPS\t0/1:20,8:0.286:28:8:0:0:0.000:0.000:28:.:0.000:30.000:600,240:0:0:19.000:0.000\t0/"
          "0:15,0:0.000:15:0:0:0:.:.:15:.:.:.:450,0:0:0:19.000:.",
          "chr1\t1031\t.\tG\tGCACA\t23.11\ttriallelic_site\tECNT=2;FS=6.841;HCNT=1;MAX_ED=0;MIN_ED=0;NLOD=4.51;NLODF=3."
          "82;PV=0.0092;PV2=0.0092;RPA=4,6;RU=CA;SOR=0.165;STR;TLOD=37.28\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:"
          "BaseQRankSumPS:ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:"
          "ReadPosRankSumPS\t0/1:20,16:0.444:36:16:0:0:0.000:0.000:36:.:0.000:30.000:600,480:0:0:19.000:0.000\t0/"
          "0:15,0:0.000:15:0:0:0:.:.:15:.:.:.:450,0:0:0:19.000:."}},
        {"the second ALT passing alone",
         {"--min_init_tumor_lod", "30"},
         insertions,
         3,
         twoInsertions,
         {"chr1\t1031\t.\tG\tGCACA\t23.11\tPASS\tECNT=1;FS=6.841;HCNT=1;MAX_ED=.;MIN_ED=.;NLOD=4.51;NLODF=3.82;PV=0."
          "0092;PV2=0.0092;RPA=4,6;RU=CA;SOR=0.165;STR;TLOD=37.28\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:"
          "BaseQRankSumPS:ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:REF_F1R2:REF_F2R1:ReadPosEndDistPS:"
          "ReadPosRankSumPS\t0/1:20,16:0.444:36:16:0:0:0.000:0.000:36:.:0.000:30.000:600,480:0:0:19.000:0.000\t0/"
          "0:15,0:0.000:15:0:0:0:.:.:15:.:.:.:450,0:0:0:19.000:."}},
        {"given mode without reads",
         {"--given", given},
         {{1080, -1}},
         2,
         clean,
         {"chr1\t1081\t.\tG\tA\t0.00\tgermline_risk;low_t_alt_frac;t_lod_fstar\tECNT=1;FS=0.000;HCNT=0;MAX_ED=.;MIN_ED="
          ".;NLOD=0.00;NLODF=0.00;PV=1.0000;PV2=1.0000;SOR=0.693;TLOD=0.00\tGT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:DPHC:"
          "FOXOG:QSS:REF_F1R2:REF_F2R1\t0/1:0,0:0.000:0:0:0:0:0:.:0,0:0:0\t0/0:0,0:0.000:0:0:0:0:0:.:0,0:0:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRig rig(c.words, c.normal, c.lastNormalQual);
        std::vector<SiteEvent> events = c.events;
        const std::vector<std::string> lines = rig.call(events, c.haplotypes, c.rows);
        EXPECT_EQ(lines, c.want);
        runOk({"bcftools", "view", "-o", rig.dir.file("view.vcf"), rig.dir.file("calls.vcf")});
        runOk({"bcftools", "norm", "-c", "e", "-f", rig.dir.file("ref.fa"), "-o", rig.dir.file("norm.vcf"),
               rig.dir.file("calls.vcf")});
    }
}

// Two SNVs of haplotype 1 (t0..t15) in every syn mode: phased into one
// group before any filtering (PGT/PID in both samples, the span counted
// once per sample); the low-MQ fields from mode 1 on, the post-filter's
// p-values only from mode 3 on and no plain PV in mode 2, and in mode 4 the
// threshold FILTER (PV 0.0175 above the SNV row's 0.0075). bcftools view
// reads every mode; in modes 1 and 2 the header does not declare the
// low-MQ INFO keys and view adds them.
TEST(NovoCallRegion, SynModesAndPhasing) {
    ASSERT_TRUE(requireProgram("bcftools"));
    Rows clean = [](char sample, int n, int h) {
        if (sample == 't') return favouring(n < 16 ? 1 : 0, h);
        return favouring(n < 15 ? 0 : -1, h);
    };
    const std::vector<SiteEvent> twoSnvs = {{kSnvAt, 1}, {kSnvAt + 20, 1}};
    struct Case {
        int synMode;
        std::string filter, pv, lowMq;  // FILTER, PV, "PVLOWMQ TLODLOWMQ"
    };
    const Case cases[] = {
        {0, "PASS", "0.0175", ". ."},      {1, "PASS", "0.0175", ". 35.49"},           {2, "PASS", ".", ". 35.49"},
        {3, "PASS", "0.02", "0.02 35.49"}, {4, "germline_risk", "0.02", "0.02 35.49"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.synMode);
        CallRig rig({"--syn_mode", std::to_string(c.synMode)});
        rig.call(twoSnvs, 2, clean);
        EXPECT_EQ(rig.phaseSpan, 2 * 20);
        runOk({"bcftools", "view", "-o", rig.dir.file("view.vcf"), rig.dir.file("calls.vcf")});
        // The keys' values as bcftools reads them back; "." for an absent key.
        const auto value = [](const std::string& infoColumn, const std::string& key) {
            for (size_t at = 0; at < infoColumn.size();) {
                const size_t end = std::min(infoColumn.find(';', at), infoColumn.size());
                const std::string item = infoColumn.substr(at, end - at);
                if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
                at = end + 1;
            }
            return std::string(".");
        };
        std::string got, want;
        for (const std::string& line : splitLines(
                 runOk({"bcftools", "query", "-f", "%POS %FILTER %INFO[ %PGT %PID]\\n", rig.dir.file("view.vcf")}))) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            ASSERT_EQ(w.size(), 7u) << line;
            got += w[0] + " " + w[1] + " " + value(w[2], "PV") + " " + value(w[2], "PVLOWMQ") + " " +
                   value(w[2], "TLODLOWMQ") + " " + w[3] + " " + w[4] + " " + w[5] + " " + w[6] + "\n";
        }
        for (int pos : {kSnvAt, kSnvAt + 20})
            want +=
                std::to_string(pos + 1) + " " + c.filter + " " + c.pv + " " + c.lowMq + " 0|1 1026_A_C 0|1 1026_A_C\n";
        EXPECT_EQ(got, want);
    }
}

}  // namespace SomassemNovoCall_test

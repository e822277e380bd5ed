// The novo engine at one candidate site, on hand-made variant maps, clips
// and likelihood tables: the site's alleles and read-allele likelihoods
// (with the given-alleles side), the padded-allele buffer's size, the
// evidence reads (contamination downsampling against the python replica of
// the seeded draw, overlapping mates), the tumor/normal statistics against a
// numpy recomputation, the high-confidence counts and the dbSNP and COSMIC
// lookups on indexed VCFs. The engine comes from the "NovoEngineTest"
// test builder (NovoTestBuilder.h).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/NovoTestBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "base/Log10Math.h"
#include "readdata/BamInputSet.h"
#include "readdata/IntervalList.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace SomassemNovoSite_test {

namespace {

using olvex::test::randomBases;

constexpr int kEligible = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_OVERLAPS_LOCUS;
constexpr int kTumorId = 0, kNormalId = 1;
ReadGroup tumorGroup, normalGroup;

const std::string& contig() {
    static const std::string bases = randomBases(600, 141);
    return bases;
}

// A read at `pos` of `length` bases, all aligned unless `softTail` bases
// at its end are soft-clipped.
class SiteRead : public Read {
public:
    SiteRead(std::string n, bool normal, int position, int length = 20, int softTail = 0, int mapQuality = 60)
        : text(std::move(n)) {
        tumorGroup.sampleIndex = kTumorId;
        normalGroup.sampleIndex = kNormalId;
        name = text.c_str();
        len = length;
        pos = position;
        end = position + length - softTail;
        mapq = uint8_t(mapQuality);
        cigarWords = {uint32_t(length - softTail) << 4};
        if (softTail) cigarWords.push_back(uint32_t(softTail) << 4 | 4);
        cigar = cigarWords.data();
        nCigar = int32_t(cigarWords.size());
        readGroup = normal ? &normalGroup : &tumorGroup;
    }
    std::string text;
    std::vector<uint32_t> cigarWords;
};

ReadClip clipOf(const Read& r) {
    ReadClip c;
    c.read = &r;
    c.eoff = r.len;
    for (uint32_t i = 0; i < uint32_t(r.nCigar); ++i)
        if ((r.cigar[i] & 0xf) == 4) c.eoff -= int(r.cigar[i] >> 4);
    c.sloc = Locus(r.pos);
    c.eloc = Locus(r.end);
    return c;
}

// The words of an engine with a given-alleles input (an empty sites file).
std::vector<std::string> givenWords(bool on) {
    if (!on) return {};
    static const olvex::test::TempDir dir;
    static const std::string path = olvex::test::writeIndexedVcf(
        dir, "given",
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=600>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    return {"--given", path};
}

// One novo engine over contig(), its samples tumor 0 and normal 1, its
// reference window the whole contig.
struct Rig : olvex::test::TumorNormalRig<SomassemNovo> {
    explicit Rig(std::vector<std::string> words = {})
        : TumorNormalRig(
              "NovoEngineTest", contig(),
              olvex::test::tumorNormalSam("r", 0, 100, 60, "20M", 0, 0, contig().substr(99, 20), std::string(20, 'I')),
              std::move(words)),
          e(*engine) {
        e.tumorSampleId = kTumorId;
        e.normalSampleId = kNormalId;
        e.refBases.assign(contig().begin(), contig().end());
        e.refStart = 0;
        e.refEnd = uint32_t(contig().size());
    }
    SomassemNovoBase::Engine& e;
};

// Clips, status words and a site of A alternates set by hand: allele names
// "A" (REF), "C", "CC", ... (already in byte order), rows of A + 1 cells.
struct HandSite {
    std::vector<std::unique_ptr<SiteRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<int> status;
    std::vector<double> rows;
    int alternates = 1;

    void add(bool normal, const std::vector<double>& row, int n = 1, int mapq = 60, int bits = kEligible,
             int pos = 100) {
        for (int i = 0; i < n; ++i) {
            reads.push_back(std::make_unique<SiteRead>("r" + std::to_string(reads.size()), normal, pos, 20, 0, mapq));
            clips.push_back(clipOf(*reads.back()));
            status.push_back(bits);
            rows.insert(rows.end(), row.begin(), row.end());
        }
    }
    void install(SomassemNovoBase::Engine& e) const {
        static const std::string names[] = {"A", "C", "CC", "CCC", "CCCC"};
        e.site.alts.clear();
        e.site.texts = {{names[0], 0}};
        for (int a = 1; a <= alternates; ++a) {
            e.site.alts.push_back(Allele{names[a].c_str(), int32_t(a), 0});
            e.site.texts.emplace_back(names[a], a);
        }
        e.site.readAlleles = rows;
    }
    std::vector<int> kept() const {
        std::vector<int> k;
        for (int s : status) k.push_back((s & CLIP_PASS_DOWNSAMPLE) ? 1 : 0);
        return k;
    }
};

int countDropped(const std::vector<int>& kept, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from; i < to; ++i) n += kept[i] == 0;
    return n;
}

}  // namespace

// The site view of one position from hand-made entries (the REF pointers
// of haplotype events into the reference, of given alleles into a record's
// text): the site REF and its length, each alternate's padded bases and
// padding count, the haplotype lists and the allele-name order.
TEST(NovoSiteAlleles, CasesOfOnePosition) {
    const int pos = 200;
    const std::string& c = contig();
    const std::string r3 = c.substr(size_t(pos), 3);
    const char other = r3[0] == 'A' ? 'C' : 'A', other2 = r3[0] == 'G' ? 'T' : 'G';
    // A given allele's REF as the sites file holds it: followed by a tab.
    const std::string recordText = r3.substr(0, 1) + "\t.";
    struct Entry {
        int hap;
        int refLen;
        std::string alt;
        bool indel = false;
    };
    struct Case {
        const char* what;
        bool givenMode;
        int haplotypes;
        std::vector<Entry> entries;
        std::string siteRef;
        std::vector<std::pair<std::string, int>> alts;  // bases, padding count
        std::vector<std::vector<int>> lists;
        std::vector<int> nameOrder;  // allele indices after the REF
    } cases[] = {
        {"one SNV on two haplotypes",
         false,
         4,
         {{1, 1, {other}}, {3, 1, {other}}},
         r3.substr(0, 1),
         {{{other}, 0}},
         {{0, 2}, {1, 3}},
         {1}},
        {"a 3-base deletion beside an SNV",
         false,
         3,
         {{1, 3, {r3[0]}, true}, {2, 1, {other}}},
         r3,
         {{{r3[0]}, 0}, {std::string(1, other) + r3.substr(1), 2}},
         {{0}, {1}, {2}},
         r3[0] < other ? std::vector<int>{1, 2} : std::vector<int>{2, 1}},
        {"given mode drops the unmatched event",
         true,
         3,
         {{-1, 1, {other}}, {1, 1, {other2}}, {2, 1, {other}}},
         r3.substr(0, 1),
         {{{other}, 0}},
         {{0}, {2}},
         {1}},
        {"a given allele nobody assembled",
         true,
         2,
         {{-1, 1, {other}}, {-1, 1, {other2}}, {1, 1, {other2}}},
         r3.substr(0, 1),
         {{{other}, 0}, {{other2}, 0}},
         {{0}, {}, {1}},
         other < other2 ? std::vector<int>{1, 2} : std::vector<int>{2, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig(givenWords(k.givenMode));
        ASSERT_EQ(rig.e.given != nullptr, k.givenMode);
        std::vector<SomassemNovoBase::VarMapEntry> entries;
        for (const Entry& en : k.entries)
            entries.push_back({en.hap, en.hap < 0 ? recordText.c_str() : c.data() + pos, en.refLen, 0, en.alt.c_str(),
                               int32_t(en.alt.size()), en.indel ? kIndelEntry : 0u});
        // One clip over the site with all three bits, row -(h + 1) per
        // haplotype.
        SiteRead read("r", false, pos - 5);
        const std::vector<ReadClip> clips = {clipOf(read)};
        std::vector<int> status = {CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_PASS_DOWNSAMPLE};
        std::vector<double> likelihoods;
        std::vector<Allele> haplotypes(size_t(k.haplotypes));
        for (int h = 0; h < k.haplotypes; ++h) likelihoods.push_back(-(h + 1.0));
        TumorNormalVarMap map{{pos, entries}};
        rig.e.paddedAlleles.assign(countPaddedAlleleBytes(Interval{"chr1", 0, 600}, map), '\0');
        char* cursor = rig.e.paddedAlleles.data();
        ASSERT_TRUE(rig.e.buildSiteAlleles(pos, clips, haplotypes, entries, 0, cursor, likelihoods, status));
        EXPECT_EQ(cursor - rig.e.paddedAlleles.data(), std::ptrdiff_t(rig.e.paddedAlleles.size()));
        const LocusAlleles& s = rig.e.site;
        EXPECT_EQ(std::string(s.refBases, size_t(s.refLen)), k.siteRef);
        std::vector<std::pair<std::string, int>> alts;
        for (const Allele& a : s.alts) alts.emplace_back(std::string(a.bases, size_t(a.length)), a.mark);
        EXPECT_EQ(alts, k.alts);
        EXPECT_EQ(s.hapLists, k.lists);
        ASSERT_EQ(s.texts.size(), k.alts.size() + 1);
        EXPECT_EQ(s.texts[0], std::make_pair(k.siteRef, 0));
        for (size_t i = 0; i < k.nameOrder.size(); ++i) EXPECT_EQ(s.texts[i + 1].second, k.nameOrder[i]);
        // Given alleles read the reference window.
        for (const auto& en : entries)
            if (en.hapIndex < 0) {
                EXPECT_EQ(en.ref, rig.e.refBases.data() + pos);
            }
        // Status: per-site bits cleared, the clip reaches the site; its row
        // is the best haplotype of each list, -inf for an empty one.
        EXPECT_EQ(status[0], kEligible);
        ASSERT_EQ(s.readAlleles.size(), k.lists.size());
        for (size_t a = 0; a < k.lists.size(); ++a)
            EXPECT_EQ(s.readAlleles[a], k.lists[a].empty() ? -INFINITY : -(k.lists[a][0] + 1.0)) << a;
    }
}

// Which clips reach a site at 300 (L = 1): the aligned part ending 5 bases
// before it reaches it only through a soft-clipped tail; cells are filled
// for reaching clips with the two low bits and NaN otherwise, also for a
// rejected row.
TEST(NovoSiteAlleles, ReachThroughSoftClippedTail) {
    Rig rig;
    const int pos = 300;
    const std::string alt(1, contig()[size_t(pos)] == 'A' ? 'C' : 'A');
    std::vector<SomassemNovoBase::VarMapEntry> entries = {{1, contig().data() + pos, 1, 0, alt.c_str(), 1, 0}};
    struct Case {
        const char* what;
        int start, length, tail, status;
        bool rejectedRow, reaches, filled;
    } cases[] = {
        {"tail of 10 reaches", 275, 30, 10, 3, false, true, true},
        {"same end without a tail", 283, 12, 0, 3, false, false, false},
        {"tail, rejected by the filter", 275, 30, 10, 2, false, true, false},
        {"tail, rejected row", 275, 30, 10, 3, true, true, false},
    };
    std::vector<std::unique_ptr<SiteRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<int> status;
    std::vector<double> likelihoods;
    for (const Case& c : cases) {
        reads.push_back(std::make_unique<SiteRead>(c.what, false, c.start, c.length, c.tail));
        clips.push_back(clipOf(*reads.back()));
        status.push_back(c.status);
        likelihoods.insert(likelihoods.end(), {c.rejectedRow ? std::nan("") : -2.0, -1.0});
    }
    ASSERT_EQ(clips[0].eloc, Locus(pos - 5));
    std::vector<char> buffer(4);
    char* cursor = buffer.data();
    ASSERT_TRUE(rig.e.buildSiteAlleles(pos, clips, std::vector<Allele>(2), entries, 0, cursor, likelihoods, status));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ((status[i] & CLIP_OVERLAPS_LOCUS) != 0, cases[i].reaches);
        const double* row = rig.e.site.readAlleles.data() + 2 * i;
        if (cases[i].filled) {
            EXPECT_EQ(row[0], -2.0);
            EXPECT_EQ(row[1], -1.0);
        } else {
            EXPECT_TRUE(std::isnan(row[0]) && std::isnan(row[1]));
        }
    }
}

// countPaddedAlleleBytes over random variant maps equals the bytes the
// sites of the region write, with and without given alleles; positions
// outside the region count nothing.
TEST(NovoSiteAlleles, PaddedBytesMatchWritten) {
    std::mt19937 rng(141);
    const std::string& c = contig();
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) texts.push_back(randomBases(size_t(1 + i % 5), unsigned(i + 7)));
    for (const bool givenMode : {false, true}) {
        Rig rig(givenWords(givenMode));
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << "given " << givenMode << " trial " << trial);
            TumorNormalVarMap map;
            const int sites = 1 + int(rng() % 12);
            for (int s = 0; s < sites; ++s) {
                const int p = 90 + int(rng() % 420);
                const int n = 1 + int(rng() % 4);
                for (int k = 0; k < n; ++k) {
                    const int hap = givenMode && rng() % 3 == 0 ? -1 : int(rng() % 5);
                    const std::string& alt = texts[rng() % texts.size()];
                    const int altLen = rng() % 7 == 0 ? 0 : int(alt.size());
                    map[p].push_back(
                        {hap, c.data() + p, 1 + int(rng() % 4), 0, alt.c_str(), altLen, rng() % 2 ? kIndelEntry : 0u});
                }
            }
            const Interval region{"chr1", 100, 500};
            std::vector<char>& buffer = rig.e.paddedAlleles;
            buffer.assign(countPaddedAlleleBytes(region, map), '\0');
            char* cursor = buffer.data();
            std::vector<int> status;
            for (auto& [p, entries] : map) {
                if (p < 100 || p >= 500) continue;
                rig.e.buildSiteAlleles(p, {}, std::vector<Allele>(5), entries, 0, cursor, {}, status);
            }
            EXPECT_EQ(size_t(cursor - buffer.data()), buffer.size());
        }
    }
}

// Contamination downsampling at a site, per hand-worked case: how many
// clips of each group lose CLIP_PASS_DOWNSAMPLE, and the counts of the
// debug trace.
TEST(NovoEvidence, DownsamplingCases) {
    const std::vector<double> ref = {-0.1, -3.0}, alt = {-3.0, -0.1};
    struct Group {
        bool normal;
        std::vector<double> row;
        int n;
        int dropped;
        int bits = kEligible;
    };
    struct Case {
        const char* what;
        double tumorFrac, normalFrac;
        int mode;
        std::vector<Group> groups;
        const char* trace = "";  // a line the debug trace holds
        int alternates = 1;
    } cases[] = {
        {"both fractions 0",
         0,
         0,
         1,
         {{false, ref, 20, 0}, {false, alt, 5, 0}, {true, alt, 4, 0}, {false, alt, 2, 2, 3}}},
        {"25 informative at 0.1: remove 2, half 1",
         0.1,
         0,
         1,
         {{false, ref, 20, 0}, {false, alt, 5, 2}, {true, alt, 4, 0}},
         "totalValidRead 25 numReadsToRemove 2\n"},
        {"REF 30 ALT 5 remove 5: all five ALT",
         0.15,
         0,
         0,
         {{false, ref, 30, 0}, {false, alt, 5, 5}},
         "target:\t30\t0\n"},
        {"a gap of exactly 0.2 is not informative",
         0.5,
         0,
         1,
         {{false, {0.0, -0.2}, 6, 0}, {false, ref, 2, 0}},
         "totalValidRead 2 numReadsToRemove 1\n"},
        {"the normal's fraction", 0, 0.1, 0, {{true, ref, 90, 0}, {true, alt, 10, 10}, {false, alt, 3, 0}}},
        {"no alternate: nothing informative",
         0.5,
         0.5,
         1,
         {{false, {-1.0}, 6, 0}, {true, {-2.0}, 3, 0}},
         "totalValidRead 0 numReadsToRemove 0\n",
         0},
    };
    Rig rig;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HandSite s;
        s.alternates = k.alternates;
        for (const Group& g : k.groups) s.add(g.normal, g.row, g.n, 60, g.bits);
        s.install(rig.e);
        rig.e.tumor_contamination_frac = k.tumorFrac;
        rig.e.normal_contamination_frac = k.normalFrac;
        rig.e.contamination_downsample_mode = k.mode;
        testing::internal::CaptureStderr();
        rig.e.applyContaminationDownsampling(s.clips, 0x100, s.status);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(trace.find(k.trace), std::string::npos) << trace;
        const std::vector<int> kept = s.kept();
        size_t at = 0;
        for (const Group& g : k.groups) {
            EXPECT_EQ(countDropped(kept, at, at + size_t(g.n)), g.dropped) << "group at " << at;
            at += size_t(g.n);
        }
    }
    // Mode 0 takes an allele's first clips in clip order.
    HandSite s;
    for (int i = 0; i < 50; ++i) s.add(false, i % 5 == 2 ? alt : ref);
    s.install(rig.e);
    rig.e.tumor_contamination_frac = 0.1;
    rig.e.normal_contamination_frac = 0;
    rig.e.contamination_downsample_mode = 0;
    rig.e.applyContaminationDownsampling(s.clips, 0, s.status);
    std::vector<int> expected(50, 1);
    for (int i : {2, 7, 12, 17, 22}) expected[size_t(i)] = 0;
    EXPECT_EQ(s.kept(), expected);
    // A table of the wrong size is an internal error.
    rig.e.site.readAlleles.pop_back();
    EXPECT_THROW(rig.e.applyContaminationDownsampling(s.clips, 0, s.status), std::logic_error);
}

// Mode 1 on random sites of two to four alleles equals the python replica
// of the seeded draw (32-bit wrap-around, truncating remainders).
TEST(NovoEvidence, SeededDrawAgainstReplica) {
    Rig rig;
    std::mt19937 rng(1410);
    std::uniform_real_distribution<double> value(-6.0, 0.0);
    for (int trial = 0; trial < 10; ++trial) {
        HandSite s;
        s.alternates = 1 + trial % 3;
        const int columns = s.alternates + 1;
        const int n = 20 + int(rng() % 200);
        std::ostringstream in;
        in.precision(17);
        for (int i = 0; i < n; ++i) {
            std::vector<double> row(static_cast<size_t>(columns));
            for (double& v : row) v = value(rng);
            // Lopsided counts so that one or two alleles lose reads.
            row[rng() % 4 == 0 ? rng() % size_t(columns) : 0] = -0.01;
            s.add(false, row);
            in << 'T';
            for (double v : row) in << ' ' << v;
            in << '\n';
        }
        const double fraction = 0.05 + 0.05 * (trial % 6);
        s.install(rig.e);
        rig.e.tumor_contamination_frac = fraction;
        rig.e.normal_contamination_frac = 0;
        rig.e.contamination_downsample_mode = 1;
        rig.e.applyContaminationDownsampling(s.clips, 0, s.status);
        const auto r = olvex::test::run(
            {olvex::test::python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem2_model_oracle.py", "downsample",
             "1", std::to_string(fraction)},
            in.str());
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> want;
        std::istringstream out(r.out);
        for (int k; out >> k;) want.push_back(k);
        EXPECT_EQ(s.kept(), want) << "trial " << trial;
    }
}

// Mates both covering the site at 105: a tumor pair preferring different
// alleles loses both, a normal one keeps the mate whose best allele is not
// the REF, one preferring the same allele keeps the likelier; links come
// back both ways, a clip without a mate points at itself until the next
// site.
TEST(NovoEvidence, OverlappingMates) {
    const std::vector<double> ref = {-1.0, -3.0}, alt = {-3.0, -1.0}, weakRef = {-2.0, -3.0};
    struct Case {
        const char* what;
        bool normal;
        std::vector<double> first, second;
        const char* kept;  // "F" first, "S" second
    } cases[] = {
        {"tumor, different alleles", false, ref, alt, ""},
        {"normal, the second supports ALT", true, ref, alt, "S"},
        {"normal, the first supports ALT", true, alt, ref, "F"},
        {"same allele: the likelier", false, ref, weakRef, "F"},
    };
    Rig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandSite s;
        s.add(c.normal, c.first);
        s.add(c.normal, c.second);
        s.add(false, ref);
        for (int& st : s.status) st |= CLIP_PASS_DOWNSAMPLE;
        s.install(rig.e);
        std::vector<int> mates = {1, 0, -1};
        rig.e.call_region_removeOverlap(105, s.clips, 0, mates, s.status);
        std::string kept;
        if (s.status[0] & CLIP_PASS_OVERLAP) kept += 'F';
        if (s.status[1] & CLIP_PASS_OVERLAP) kept += 'S';
        EXPECT_EQ(kept, c.kept);
        EXPECT_TRUE(s.status[2] & CLIP_PASS_OVERLAP);
        EXPECT_EQ(mates, (std::vector<int>{1, 0, 2}));
        rig.e.call_region_removeOverlap(105, s.clips, 0, mates, s.status);
        EXPECT_EQ(mates, (std::vector<int>{1, 0, 2}));
    }
}

namespace {

// The statistics of the installed site and the table after the call,
// against the numpy recomputation.
void expectLikeReference(SomassemNovoBase::Engine& e, const HandSite& s, int mask) {
    std::ostringstream in;
    in.precision(17);
    in << s.alternates << ' ' << e.synMode << ' ' << e.tumorAfFloor << ' ' << e.normalAfFloor << '\n';
    const size_t columns = size_t(s.alternates) + 1;
    for (size_t r = 0; r < s.clips.size(); ++r) {
        in << (s.reads[r]->readGroup == &normalGroup ? 'N' : 'T') << ' ' << int(s.reads[r]->mapq) << ' '
           << ((s.status[r] & mask) == mask ? 1 : 0);
        for (size_t a = 0; a < columns; ++a) in << ' ' << s.rows[r * columns + a];
        in << '\n';
    }
    SomInfo info(s.alternates);
    e.calcSomInfo(s.clips, s.status, mask, info, 0);
    const auto r = olvex::test::run(
        {olvex::test::python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somnovo_stats_oracle.py"}, in.str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    int b1 = -1, b2 = -1;
    out >> b1 >> b2;
    EXPECT_EQ(info.bestNormal1, b1);
    EXPECT_EQ(info.bestNormal2, b2);
    auto near = [&out](const std::vector<double>& got, const char* what) {
        for (size_t i = 0; i < got.size(); ++i) {
            std::string word;
            out >> word;
            const double want = std::stod(word);
            if (std::isinf(want))
                EXPECT_EQ(got[i], want) << what << ' ' << i;
            else
                EXPECT_NEAR(got[i], want, 1e-9) << what << ' ' << i;
        }
    };
    auto same = [&out](const std::vector<int>& got, const char* what) {
        for (size_t i = 0; i < got.size(); ++i) {
            int want = -1;
            out >> want;
            EXPECT_EQ(got[i], want) << what << ' ' << i;
        }
    };
    near(info.alleleFraction, "alleleFraction");
    same(info.refCount, "refCount");
    same(info.altCount, "altCount");
    near(info.tumorGL, "tumorGL");
    near(info.normalGL, "normalGL");
    near(info.normalGLF, "normalGLF");
    near(e.site.readAlleles, "table");
}

}  // namespace

// Random tables of one to three alternates, tumor and normal clips, MAPQ 0
// among them, some outside the mask; syn modes off and on (the REF
// replacement), floors varied.
TEST(NovoStatistics, AgainstNumpyReference) {
    ASSERT_TRUE(olvex::test::requirePython("numpy"));
    Rig rig;
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> value(-8.0, 0.0);
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        HandSite s;
        s.alternates = 1 + trial % 3;
        const int n = 5 + int(rng() % 40);
        for (int i = 0; i < n; ++i) {
            std::vector<double> row(size_t(s.alternates) + 1);
            for (double& v : row) v = value(rng);
            if (rng() % 9 == 0) row[rng() % row.size()] = -INFINITY;
            const bool normal = rng() % 3 == 0;
            const int bits = rng() % 6 == 0 ? kEligible : kEligible | CLIP_PASS_OVERLAP;
            s.add(normal, row, 1, rng() % 4 == 0 ? 0 : 60, bits);
        }
        s.install(rig.e);
        rig.e.synMode = trial % 2 ? 2 : 0;
        rig.e.tumorAfFloor = trial % 3 == 0 ? 0.0 : 0.01;
        rig.e.normalAfFloor = trial % 4 == 0 ? 0.2 : 0.1;
        expectLikeReference(rig.e, s, CLIP_PASS_OVERLAP);
    }
}

// Hand-worked statistics: a REF-only normal keeps REF/REF and nothing is
// replaced even in syn mode; a 0.05 gap is not informative; no informative
// read gives fraction 0 and TLOD 0; a MAPQ 0 normal read counts in NLODF
// only; in syn mode a heterozygous normal replaces the tumor's REF cells,
// which the second mask's pass sees.
TEST(NovoStatistics, Cases) {
    Rig rig;
    SomassemNovoBase::Engine& e = rig.e;
    e.synMode = 2;
    e.tumorAfFloor = 0;
    {
        HandSite s;
        s.add(true, {-0.1, -4.0}, 3);
        s.add(false, {-10.0, -10.05}, 4);
        s.install(e);
        const std::vector<double> before = e.site.readAlleles;
        SomInfo info(1);
        e.calcSomInfo(s.clips, s.status, kEligible, info, 0);
        EXPECT_EQ(info.bestNormal1, 0);
        EXPECT_EQ(info.bestNormal2, 0);
        EXPECT_EQ(e.site.readAlleles, before);
        EXPECT_EQ(info.refCount[0] + info.altCount[0], 0);
        EXPECT_EQ(info.alleleFraction[0], 0.0);
        EXPECT_EQ(info.tlod(0), 0.0);
    }
    {
        HandSite s;
        s.add(true, {-0.5, -2.5}, 1, 0);
        s.add(true, {-0.5, -2.5}, 1, 60);
        s.install(e);
        SomInfo info(1);
        e.calcSomInfo(s.clips, s.status, kEligible, info, 0);
        EXPECT_DOUBLE_EQ(info.normalGL[0], -0.5);
        EXPECT_DOUBLE_EQ(info.normalGLF[0], -1.0);
        EXPECT_DOUBLE_EQ(info.nlod(0), -0.5 - (log10AddApprox(-0.5, -2.5) - 0.3010299956639812));
    }
    {
        // Normal reads split REF/ALT: heterozygous. Each pass gives the
        // tumor clips of its mask log10((10^L0 + 10^L1) / 2) as their REF
        // cell; clips 10 and 11 have both masks' bits, 12 and 13 only the
        // low-MAPQ one, so the second pass replaces 10 and 11 again.
        const double l2 = 0.3010299956639812;
        const int both = kEligible | CLIP_PASS_OVERLAP | CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        HandSite s;
        s.add(true, {-0.1, -3.0}, 5, 60, both);
        s.add(true, {-3.0, -0.1}, 5, 60, both);
        s.add(false, {-0.2, -2.0}, 2, 60, both);
        s.add(false, {-2.0, -0.2}, 2, 60, kEligible | CLIP_ALLELE_PASS_OVERLAP_LOWMQ);
        s.install(e);
        SomInfo first(1);
        e.calcSomInfo(s.clips, s.status, CLIP_PASS_OVERLAP, first, 0);
        EXPECT_EQ(first.bestNormal1, 0);
        EXPECT_EQ(first.bestNormal2, 1);
        const double m1 = log10AddApprox(-0.2 - l2, -2.0 - l2);
        EXPECT_EQ(e.site.readAlleles[10 * 2], m1);
        EXPECT_EQ(e.site.readAlleles[12 * 2], -2.0) << "outside the mask: untouched";
        SomInfo second(1);
        e.calcSomInfo(s.clips, s.status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, second, 0);
        const double m2 = log10AddApprox(m1 - l2, -2.0 - l2);
        EXPECT_EQ(e.site.readAlleles[10 * 2], m2);
        EXPECT_EQ(e.site.readAlleles[12 * 2], log10AddApprox(-2.0 - l2, -0.2 - l2));
        // Clips 10 and 11 still lean REF, 12 and 13 now lean ALT by 0.29.
        EXPECT_EQ(second.refCount[0], 2);
        EXPECT_EQ(second.altCount[0], 2);
        EXPECT_DOUBLE_EQ(second.tumorGL[0], 2 * m2 + 2 * e.site.readAlleles[12 * 2]);
    }
    e.synMode = 0;
}

// calcAltRefCnt: the high-confidence gap is hc_gap_factor times the mean
// ALT-over-REF gap of the tumor's reads leaning ALT by 0.1 or more, at
// least 0.1; tumor clips count without the mask, normal clips with it.
TEST(NovoStatistics, AltRefCountThreshold) {
    struct Case {
        const char* what;
        double factor;
        std::vector<int> counts;  // tumor alt, ref, normal alt, ref, hc alt, hc ref
    } cases[] = {
        // The tumor's leaning gaps 2, 1, 0.5, 0.15 and 3 (the clip without
        // status bits too): mean 1.33.
        {"factor 0.5: thresh 0.665", 0.5, {3, 1, 2, 1, 1, 1}},
        {"factor 0.1: thresh 0.133", 0.1, {5, 1, 2, 1, 2, 1}},
        {"factor 2: thresh 2.66", 2.0, {1, 0, 2, 1, 0, 0}},
    };
    Rig rig;
    HandSite s;
    const double R = -1.0;
    for (double g : {2.0, 1.0, 0.5, 0.15, 0.05}) s.add(false, {R, R + g});
    s.add(false, {R, R - 1.0});
    s.add(false, {R, R + 3.0}, 1, 60, 0);  // no status: still counted, it shapes the mean
    s.add(true, {R, R + 2.0});
    s.add(true, {R, R + 0.2});
    s.add(true, {R, R - 1.0});
    s.add(true, {R, R + 5.0}, 1, 60, kEligible & ~CLIP_OVERLAPS_LOCUS);  // outside the mask
    s.install(rig.e);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.e.hcGapFactor = c.factor;
        std::vector<int> out;
        rig.e.calcAltRefCnt(s.clips, s.status, kEligible, 0, out, 0);
        EXPECT_EQ(out, c.counts);
    }
}

// isGermlineAtRisk and annotateDbsnp on bgzipped, indexed dbSNP and COSMIC
// files: at risk only with dbSNP and without COSMIC; ID and DB only from a
// record of the same REF span with the allele among its ALTs; a symbolic
// REF is compared as its code and the walk goes on to the next record.
TEST(NovoKnownSites, DbsnpAndCosmic) {
    olvex::test::TempDir dir;
    const std::string& c = contig();
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(c.size()) +
                               ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto base = [&c](int p) { return std::string(1, c[size_t(p)]); };
    auto other = [&c](int p) { return std::string(1, c[size_t(p)] == 'A' ? 'C' : 'A'); };
    auto line = [](int p, const std::string& id, const std::string& ref, const std::string& alt) {
        return "chr1\t" + std::to_string(p + 1) + "\t" + id + "\t" + ref + "\t" + alt + "\t.\t.\t.\n";
    };
    // 100: dbSNP only; 200: dbSNP and COSMIC; 300: COSMIC only; 400: dbSNP
    // with a 2-base REF; 450: a symbolic REF, then the matching record.
    const std::string dbsnp = olvex::test::writeIndexedVcf(
        dir, "dbsnp",
        header + line(100, "rs100", base(100), "G,T," + other(100)) + line(200, "rs200", base(200), other(200)) +
            line(400, "rs400", c.substr(400, 2), other(400) + c.substr(401, 1)) +
            line(450, "rsSym", "<NON_REF>", other(450)) + line(450, "rs450", base(450), other(450)));
    const std::string cosmic = olvex::test::writeIndexedVcf(
        dir, "cosmic", header + line(200, "COSM1", base(200), other(200)) + line(300, "COSM2", base(300), other(300)));
    Rig rig({"--dbsnp", dbsnp, "--cosmic", cosmic});
    SomassemNovoBase::Engine& e = rig.e;
    ASSERT_TRUE(e.dbsnp);
    ASSERT_EQ(e.cosmic.size(), 1u);
    e.dbsnp->advance(0, Locus(c.size()));
    e.cosmic[0]->advance(0, Locus(c.size()));
    struct Case {
        int pos;
        bool atRisk;
        const char* id;  // empty: no ID and no DB
        int refLen = 1;
    } cases[] = {
        {100, true, "rs100"}, {200, false, "rs200"}, {300, false, ""},
        {400, true, ""},      {450, true, "rs450"},  {400, true, "rs400", 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pos);
        testing::internal::CaptureStderr();
        EXPECT_EQ(e.isGermlineAtRisk(k.pos, 0x100), k.atRisk);
        const bool inCosmic = k.pos == 200 || k.pos == 300;
        const bool inDbsnp = k.pos != 300;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("dbsnp ") + (inDbsnp ? 't' : 'f') + " cosmic " +
                                                              (inCosmic ? 't' : 'f') + " germlineAtRisk " +
                                                              (k.atRisk ? 't' : 'f') + "\n");
        VCFRecord rec;
        const std::string siteRef = c.substr(size_t(k.pos), size_t(k.refLen));
        const std::string alt = other(k.pos) + c.substr(size_t(k.pos) + 1, size_t(k.refLen - 1));
        e.annotateDbsnp(k.pos, rec, Allele{siteRef.c_str(), int32_t(siteRef.size()), 0},
                        Allele{alt.c_str(), int32_t(alt.size()), 0});
        EXPECT_EQ(rec.id, k.id);
        EXPECT_EQ(rec.info.count("DB"), *k.id ? 1u : 0u);
    }
}

}  // namespace SomassemNovoSite_test

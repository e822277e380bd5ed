// Region genotyping of the local-assembly callers, site by site: the
// candidate sites that the haplotypes' events make (complex alleles of one
// haplotype, alleles brought to the site's span, given-allele rules,
// breakends), the per-read allele likelihoods and their margins, the limit
// on alternate alleles, the genotype likelihoods in VCF order; and end to
// end the records (REF matches the reference, gvcf records and blocks tile
// every position once, phased sites carry PID and PGT, BNDHAP values).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "AssemblyTestSupport.h"
#include "algo/AlgoBuilder.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/Assemcall.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace AssemcallSites_test {

using namespace olvex::test;

namespace {

// idx:          0         1         2
//               012345678901234567890123
const char* kRef = "ACGTACGTACGGCATTGCAAACGT";
constexpr int kRefStart = 100;

std::unique_ptr<Haplotype> haplotype(const std::string& bases, int start, const std::string& cigar) {
    auto h = std::make_unique<Haplotype>();
    h->setBases(bases.data(), bases.size());
    h->genomeLoc = GenomeLoc{start, kRefStart + int(strlen(kRef)), "chr1"};
    for (uint32_t e : cigarFromText(cigar)) h->cigar.push_back(e);
    return h;
}

std::string refPart(int from, int to) { return std::string(kRef + from, kRef + to); }

class TestRead : public Read {
public:
    TestRead(int position, int length) : seqStore(size_t(length), 'A'), qualStore(size_t(length), 30) {
        name = "r";
        seq = seqStore.data();
        qual = qualStore.data();
        len = length;
        mapq = 60;
        pos = position;
        end = position + length;
        cigarStore = {uint32_t(length) << 4};
        cigar = cigarStore.data();
        nCigar = 1;
    }
    std::string seqStore;
    std::vector<uint8_t> qualStore;
    std::vector<uint32_t> cigarStore;
};

std::string textOf(const Allele& a) { return isNonRefAllele(a) ? "<NON_REF>" : std::string(a.bases, size_t(a.length)); }

}  // namespace

// ---------------------------------------------------------------- sites

struct HapSpec {
    std::string bases;
    int start;
    std::string cigar;
};
struct AltExpect {
    std::string text;
    int ext;
    std::vector<int> haps;
};
struct SiteExpect {
    uint32_t pos;
    int maxRefLen;
    std::vector<AltExpect> alts;
    std::vector<int> refHaps;
    bool allSnp;
    std::vector<int> asideHaps = {};
};
struct SiteCase {
    const char* what;
    AssemblyCallerKind kind;
    int varTypes;
    std::vector<std::tuple<uint32_t, std::string, std::string>> given;  // position, REF, ALT
    std::vector<HapSpec> haps;                                          // haplotype 0 is the reference
    bool gvcf;
    std::vector<SiteExpect> sites;
};

void CandidateSites() {
    const auto A = AssemblyCallerKind::Assemcall, G = AssemblyCallerKind::Germscan;
    const std::string snpIns = refPart(0, 5) + "T" + "GG" + refPart(6, 24);  // SNP at 105, GG inserted after it
    const std::string del3 = refPart(0, 6) + refPart(9, 24);                 // 106-108 deleted
    const std::string snp105 = refPart(0, 5) + "A" + refPart(6, 24);
    const std::string snp110 = refPart(0, 10) + "T" + refPart(11, 24);
    const SiteCase cases[] = {
        {"a SNP and an insertion of one haplotype at one start: one complex allele",
         A,
         3,
         {},
         {{snpIns, 100, "6M2I18M"}},
         false,
         {{105, 1, {{"TGG", 0, {1}}}, {0}, false}}},
        {"a 3-base deletion and a SNP at its first base",
         A,
         3,
         {},
         {{del3, 100, "6M3D15M"}, {snp105, 100, "24M"}},
         false,
         {{105, 4, {{"C", 0, {1}}, {"AGTA", 3, {2}}}, {0}, false}}},
        {"an insertion after an uncollected SNP starts with the reference base",
         G,
         2,
         {},
         {{snpIns, 100, "6M2I18M"}},
         false,
         {{105, 1, {{"CGG", 0, {1}}}, {0}, false}}},
        {"Germscan with SNPs only collects no indel",
         G,
         1,
         {},
         {{snpIns, 100, "6M2I18M"}},
         false,
         {{105, 1, {{"T", 0, {1}}}, {0}, true}}},
        {"two haplotypes with one alternate share it; the others carry the reference",
         A,
         3,
         {},
         {{snp110, 100, "24M"}, {snp110, 100, "24M"}, {snp105, 100, "24M"}},
         true,
         {{105, 1, {{"A", 0, {3}}, {"<NON_REF>", 0, {}}}, {0, 1, 2}, true},
          {110, 1, {{"T", 0, {1, 2}}, {"<NON_REF>", 0, {}}}, {0, 3}, true}}},
        {"given alleles: events elsewhere ignored, a given allele kept without haplotypes",
         A,
         3,
         {{105, "C", "G"}},
         {{snp105, 100, "24M"}, {snp110, 100, "24M"}},
         false,
         {{105, 1, {{"G", 0, {}}}, {0, 2}, true}}},
        {"Germscan breakends at a haplotype's end and start",
         G,
         11,
         {},
         {{refPart(0, 23) + "TTT", 100, "23M3S"}, {"TTT" + refPart(6, 24), 106, "3S18M"}},
         false,
         {{106, 1, {{".TTTG", 0, {2}}}, {0, 1}, false}, {122, 1, {{"GTTT.", 0, {1}}}, {0, 2}, false}}},
        {"Assemcall ignores soft clips", A, 3, {}, {{refPart(0, 23) + "TTT", 100, "23M3S"}}, false, {}},
        {"breakends on either side of one junction: neither haplotype is the other's reference; a SNP in a "
         "clipped part leaves the lists alone",
         G,
         11,
         {},
         {{refPart(0, 5) + "TTTTT", 100, "5M5S"},
          {"GGGGG" + refPart(5, 24), 105, "5S19M"},
          {refPart(0, 7) + "A" + refPart(8, 24), 100, "24M"}},
         false,
         {{104, 1, {{"ATTTTT.", 0, {1}}}, {0, 3}, false, {2}},
          {105, 1, {{".GGGGGC", 0, {2}}}, {0, 3}, false, {1}},
          {107, 1, {{"A", 0, {3}}}, {0, 1, 2}, true}}},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Haplotype>> haps;
        auto ref = std::make_unique<Haplotype>(
            Haplotype::reference(kRef, strlen(kRef), GenomeLoc{kRefStart, kRefStart + int(strlen(kRef)), "chr1"}));
        haps.push_back(std::move(ref));
        for (const HapSpec& h : c.haps) haps.push_back(haplotype(h.bases, h.start, h.cigar));
        VarMap varMap;
        for (const auto& [pos, r, a] : c.given)
            varMap[pos].push_back(VarEntry{-1, r.c_str(), int(r.size()), a.c_str(), int(a.size()), 0});
        for (size_t h = 0; h < haps.size(); ++h)
            collectHaplotypeEvents(*haps[h], int(h), *haps[0], c.kind, c.varTypes, !c.given.empty(), varMap);
        ASSERT_EQ(varMap.size(), c.sites.size());
        std::vector<char> buffer(siteAlleleBufferBound(varMap, 0, 1000, c.kind));
        size_t used = 0;
        SiteAlleles site;
        std::vector<const Haplotype*> hapList;
        for (const auto& h : haps) hapList.push_back(h.get());
        for (const SiteExpect& e : c.sites) {
            SCOPED_TRACE(e.pos);
            ASSERT_TRUE(varMap.count(e.pos));
            buildSiteAlleles(varMap[e.pos], kRef + (e.pos - kRefStart), haps.size(), c.kind, !c.given.empty(), c.gvcf,
                             buffer, used, site);
            setAsideClippedHaplotypes(site, hapList, e.pos);
            EXPECT_EQ(site.asideHaps, e.asideHaps);
            EXPECT_EQ(site.maxRefLen, e.maxRefLen);
            EXPECT_EQ(site.allSnp, e.allSnp);
            ASSERT_EQ(site.alts.size(), e.alts.size());
            for (size_t k = 0; k < e.alts.size(); ++k) {
                EXPECT_EQ(textOf(site.alts[k]), e.alts[k].text);
                if (!isNonRefAllele(site.alts[k])) {
                    EXPECT_EQ(site.alts[k].mark, e.alts[k].ext);
                }
                EXPECT_EQ(site.alleleHaps[k + 1], e.alts[k].haps);
            }
            EXPECT_EQ(site.alleleHaps[0], e.refHaps);
        }
        EXPECT_LE(used, buffer.size());
    }
}

// Per-read allele values: a clip ending two bases before the site (or
// starting two past its span) is not near it; the <NON_REF> value is the
// second best; a marked row keeps its mark; scores sum the used clips.
void ReadAlleleLikelihoods() {
    const uint32_t pos = 200;
    SiteAlleles site;
    static const char alt[] = "TG";
    site.maxRefLen = 2;
    site.alts = {Allele{alt, 2, 0}, symbolicAllele(SYMBOLIC_NON_REF)};
    site.alleleHaps = {{0}, {1, 2}, {}};
    struct Case {
        const char* what;
        int start, length;
        std::vector<double> hapRow;
        bool used;
        std::vector<double> values;
    } cases[] = {
        {"extended end at position - 2", 150, 48, {-1, -3, -2}, false, {}},
        {"extended end at position - 1", 150, 49, {-1, -3, -2}, true, {-1, -2, -2}},
        {"extended start at position + span + 2", 204, 50, {-4, -3, -9}, false, {}},
        {"extended start at position + span + 1", 203, 50, {-4, -3, -9}, true, {-4, -3, -4}},
        {"a poorly modelled read", 190, 50, {std::nan(""), -1, -1}, false, {}},
    };
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> hapMatrix;
    for (const Case& c : cases) {
        reads.push_back(std::make_unique<TestRead>(c.start, c.length));
        clips.push_back(clipOf(*reads.back()));
        hapMatrix.insert(hapMatrix.end(), c.hapRow.begin(), c.hapRow.end());
    }
    std::vector<double> matrix, scores;
    siteReadLikelihoods(clips, hapMatrix, 3, pos, site, matrix, scores);
    ASSERT_EQ(matrix.size(), clips.size() * 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const double* row = matrix.data() + i * 3;
        if (!cases[i].used) {
            EXPECT_TRUE(std::isnan(row[0]));
            const uint64_t expected =
                std::isnan(cases[i].hapRow[0]) ? bitsOf(cases[i].hapRow[0]) : 0x7ff8000000000000ull;
            EXPECT_EQ(bitsOf(row[0]), expected);
            continue;
        }
        for (size_t a = 0; a < 3; ++a) EXPECT_EQ(row[a], cases[i].values[a]) << a;
    }
    EXPECT_EQ(scores, (std::vector<double>{0, -5, 0}));

    // A haplotype set aside (the other side's breakend): a clip that likes it
    // better than every allele is not used; one that likes an allele as much
    // is, with the values of the listed haplotypes.
    SiteAlleles aside;
    static const char end[] = "GTTT.";
    aside.maxRefLen = 1;
    aside.alts = {Allele{end, 5, 0}, symbolicAllele(SYMBOLIC_NON_REF)};
    aside.alleleHaps = {{0}, {1}, {}};
    aside.asideHaps = {2};
    const std::vector<std::vector<double>> rows = {{-9, -9, -1}, {-1, -9, -1}, {-9, -2, -4}};
    TestRead near(190, 30);
    const std::vector<ReadClip> nearClips(rows.size(), clipOf(near));
    hapMatrix.clear();
    for (const auto& r : rows) hapMatrix.insert(hapMatrix.end(), r.begin(), r.end());
    siteReadLikelihoods(nearClips, hapMatrix, 3, pos, aside, matrix, scores);
    ASSERT_EQ(matrix.size(), rows.size() * 3);
    EXPECT_EQ(bitsOf(matrix[0]), 0x7ff8000000000000ull);
    EXPECT_EQ(std::vector<double>(matrix.begin() + 3, matrix.end()), (std::vector<double>{-1, -9, -9, -9, -2, -9}));
    EXPECT_EQ(scores, (std::vector<double>{0, -11, 0}));
}

void AlternateLimit() {
    static const char bases[] = "ACGT";
    struct Case {
        const char* what;
        int maxAlts;
        std::vector<double> scores;  // reference first
        bool nonRefLast;
        std::vector<int> kept;  // alternates kept, by index
    } cases[] = {
        {"one place, -50 -20 -20: the first of the tie", 1, {0, -50, -20, -20}, false, {1}},
        {"gvcf, two places: the best real alternate and <NON_REF>", 2, {0, -30, -10, -20, 0}, true, {1, 3}},
        {"no more alternates than places", 3, {0, -30, -10, -20}, false, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SiteAlleles site;
        const size_t n = c.scores.size() - 1;
        site.alleleHaps.assign(1, {0});
        for (size_t k = 0; k < n; ++k) {
            site.alts.push_back(c.nonRefLast && k + 1 == n ? symbolicAllele(SYMBOLIC_NON_REF)
                                                           : Allele{bases + k, 1, 0});
            site.alleleHaps.push_back({int(k) + 1});
        }
        // Two rows whose cells are their allele numbers.
        std::vector<double> matrix;
        for (int r = 0; r < 2; ++r)
            for (size_t a = 0; a <= n; ++a) matrix.push_back(double(a) + 10 * r);
        limitAltAlleles(c.maxAlts, site, c.scores, matrix, 2);
        ASSERT_EQ(site.alts.size(), c.kept.size());
        ASSERT_EQ(matrix.size(), 2 * (c.kept.size() + 1));
        for (size_t k = 0; k < c.kept.size(); ++k) {
            const size_t was = size_t(c.kept[k]);
            if (c.nonRefLast && was + 1 == n)
                EXPECT_TRUE(isNonRefAllele(site.alts[k]));
            else
                EXPECT_EQ(site.alts[k].bases, bases + was);
            EXPECT_EQ(site.alleleHaps[k + 1], std::vector<int>{int(was) + 1});
            EXPECT_EQ(matrix[k + 1], double(was + 1));
            EXPECT_EQ(matrix[c.kept.size() + 1 + k + 1], double(was + 11));
        }
    }
}

void GenotypeLikelihoodOrders() {
    const double inf = INFINITY;
    struct Case {
        const char* what;
        int ploidy, alleles;
        std::vector<std::vector<double>> rows;
        std::vector<double> gl;
        int best = -1;  // with no values given: where the one 0 of ten genotypes is
    } cases[] = {
        {"diploid, one read (-1, -3)", 2, 2, {{-1, -3}}, {0, -0.3, -2.0}},
        {"haploid: the alleles in order", 1, 3, {{-1, -3, -2}}, {0, -2.0, -1.0}},
        {"triploid over two alleles", 3, 2, {{-1, -3}}, {0, -0.2, -0.5, -2.0}},
        {"triploid: (0,0,3) is the last of ten", 3, 3, {{-inf, -inf, 0}}, {}, 9},
        {"triploid: (0,3,0) is the fourth", 3, 3, {{-inf, 0, -inf}}, {}, 3},
        {"diploid over three alleles: 0/0 0/1 1/1 0/2 1/2 2/2", 2, 3, {{-inf, -2, -2}}, {-inf, -0.3, 0, -0.3, 0, 0}},
        {"no reads: all zero", 2, 2, {}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const double*> rows;
        for (const auto& r : c.rows) rows.push_back(r.data());
        std::vector<double> gl;
        genotypeLikelihoods(rows, c.alleles, c.ploidy, gl);
        if (c.best >= 0) {
            ASSERT_EQ(gl.size(), 10u);
            for (size_t i = 0; i < gl.size(); ++i)
                if (int(i) == c.best)
                    EXPECT_EQ(gl[i], 0.0);
                else
                    EXPECT_LT(gl[i], -0.1) << i;
            continue;
        }
        ASSERT_EQ(gl.size(), c.gl.size());
        for (size_t i = 0; i < gl.size(); ++i)
            if (std::isinf(c.gl[i]))
                EXPECT_TRUE(std::isinf(gl[i]) || gl[i] < -1000) << i << " " << gl[i];
            else
                EXPECT_NEAR(gl[i], c.gl[i], 1e-9) << i;
    }
}

// BNDHAP of Germscan: one value per alternate of a site with a breakend;
// the breakend's haplotype is the one its favouring clips like best (the
// first of its list when no clip favours it), written as its aligned bases,
// "|" and its cigar; a site without a breakend gets none.
void BreakendHaplotypes() {
    CallerRig rig;
    std::unique_ptr<AssemblyCaller> algo = rig.build("Germscan", {});
    ASSERT_TRUE(algo);
    AssemblyCaller::Engine engine(&rig.ctx, algo.get());

    std::vector<std::unique_ptr<Haplotype>> owned;
    owned.push_back(haplotype("ACGTGCAT", 100, "8M"));
    owned.push_back(haplotype("ACCTGCAT", 100, "8M"));
    owned.push_back(haplotype("ACGTGTTT", 100, "5M3S"));  // clipped after 104
    owned.push_back(haplotype("ACGAGAAA", 100, "5M3S"));
    owned.push_back(haplotype("TTTGCA", 105, "3S3M"));  // clipped before 105
    std::vector<const Haplotype*> haps;
    for (const auto& h : owned) haps.push_back(h.get());
    static const char snp[] = "C", end[] = "GTTT.", start[] = ".TTTG";
    TestRead r1(90, 30), r2(90, 30);
    const std::vector<ReadClip> clips = {clipOf(r1), clipOf(r2)};
    struct Case {
        const char* what;
        std::vector<Allele> alts;
        std::vector<std::vector<int>> alleleHaps;
        std::vector<double> alleleRows, hapRows;  // two clips each
        std::vector<std::string> values;          // empty: no BNDHAP
    } cases[] = {
        {"a SNP and then a breakend: the favouring clips pick haplotype 3",
         {Allele{snp, 1, 0}, Allele{end, 5, 0}},
         {{0}, {1}, {2, 3}},
         {-5, -5, -1, -5, -5, -1},
         {-5, -5, -3, -1, -9, -5, -5, -3, -1, -9},
         {"", "ACGAG|5M3S"}},
        {"no clip favours the breakend by 0.2: the first of its list",
         {Allele{snp, 1, 0}, Allele{end, 5, 0}},
         {{0}, {1}, {2, 3}},
         {-1, -1, -1.1, -1, -1, -0.9},
         {-5, -5, -3, -1, -9, -5, -5, -3, -1, -9},
         {"", "ACGTG|5M3S"}},
        {"a breakend at a haplotype's start",
         {Allele{start, 5, 0}},
         {{0}, {4}},
         {-5, -1, -5, -1},
         {-5, -9, -9, -9, -1, -5, -9, -9, -9, -1},
         {"GCA|3S3M"}},
        {"no breakend: no value",
         {Allele{snp, 1, 0}},
         {{0}, {1}},
         {-5, -1, -5, -1},
         {-5, -1, -9, -9, -9, -5, -1, -9, -9, -9},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SiteAlleles site;
        site.alts = c.alts;
        site.alleleHaps = c.alleleHaps;
        engine.readAlleleLikelihoods = c.alleleRows;
        engine.record.clear();
        engine.record.info.clear();
        engine.addBreakendHaplotypes(site, haps, clips, c.hapRows);
        const auto it = engine.record.info.find("BNDHAP");
        if (c.values.empty()) {
            EXPECT_EQ(it, engine.record.info.end());
            continue;
        }
        ASSERT_NE(it, engine.record.info.end());
        EXPECT_EQ(it->second, c.values);
    }
}

// ---------------------------------------------------------------- homopolymer clipping

// A read at `position` over test-owned bases, qualities 30 and a cigar text.
class ClipRead : public Read {
public:
    ClipRead(std::string bases, int position, const std::string& cigarText, bool reverse)
        : seqStore(std::move(bases)), qualStore(seqStore.size(), 30), cigarStore(cigarFromText(cigarText)) {
        name = "r";
        seq = seqStore.data();
        qual = qualStore.data();
        len = int32_t(seqStore.size());
        mapq = 60;
        flag = reverse ? 0x10 : 0;
        pos = position;
        int ref = 0;
        for (uint32_t e : cigarStore)
            if ((e & 0xf) == 0 || (e & 0xf) == 2) ref += int(e >> 4);
        end = position + ref;
        cigar = cigarStore.data();
        nCigar = int32_t(cigarStore.size());
    }
    std::string seqStore;
    std::vector<uint8_t> qualStore;
    std::vector<uint32_t> cigarStore;
};

void HomopolymerClipping() {
    const std::string head = "ACGTACGTAC", tail = "GACGTTGCAGTCAGGACTTCAGCTTGACAGTCAGGACTCA";
    const std::string ten = head + std::string(10, 'T') + tail, nine = head + std::string(9, 'T') + "G" + tail;
    const std::string twoRuns = head + std::string(12, 'A') + "CGTACGTA" + std::string(12, 'C') + tail;
    constexpr int kStart = 1000, kMinQual = 20;
    struct Case {
        const char* what;
        const std::string* ref;
        bool reverse;
        std::vector<int> mismatches;  // reference positions
        int lowQual;                  // a mismatch position of quality kMinQual, or -1
        std::string cigar;
        std::vector<uint32_t> sites;
        int sloc, eloc, soff, eoff;  // the clip afterwards
    } cases[] = {
        {"run of 10, three mismatches after it", &ten, false, {1022, 1025, 1030}, -1, "50M", {}, 1000, 1022, 0, 22},
        {"run of 10, two mismatches: whole", &ten, false, {1022, 1025}, -1, "50M", {}, 1000, 1050, 0, 50},
        {"run of 9: no run", &nine, false, {1022, 1025, 1030}, -1, "50M", {}, 1000, 1050, 0, 50},
        {"quality equal to the limit does not count",
         &ten,
         false,
         {1022, 1025, 1030},
         1025,
         "50M",
         {},
         1000,
         1050,
         0,
         50},
        {"reverse strand: starts at the last mismatch before the run",
         &ten,
         true,
         {1002, 1005, 1007},
         -1,
         "50M",
         {},
         1007,
         1050,
         7,
         50},
        {"a site one base before the first mismatch keeps the clip",
         &ten,
         false,
         {1022, 1025, 1030},
         -1,
         "50M",
         {1021},
         1000,
         1050,
         0,
         50},
        {"a site two bases before it does not", &ten, false, {1022, 1025, 1030}, -1, "50M", {1020}, 1000, 1022, 0, 22},
        {"two runs of 12, forward: the later one",
         &twoRuns,
         false,
         {1002, 1004, 1006, 1024, 1025, 1026, 1045, 1047, 1049},
         -1,
         "60M",
         {},
         1000,
         1045,
         0,
         45},
        {"two runs of 12, reverse: the earlier one",
         &twoRuns,
         true,
         {1002, 1004, 1006, 1024, 1025, 1026, 1045, 1047, 1049},
         -1,
         "60M",
         {},
         1006,
         1060,
         6,
         60},
        {"soft-clipped bases beside the run count",
         &ten,
         false,
         {1026, 1027, 1028},
         -1,
         "25M5S",
         {},
         1000,
         1026,
         0,
         26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bases = c.ref->substr(0, c.cigar == "25M5S" ? 30 : std::stoul(c.cigar));
        for (int p : c.mismatches) {
            char& b = bases[size_t(p - kStart)];
            b = b == 'A' ? 'C' : 'A';
        }
        ClipRead read(bases, kStart, c.cigar, c.reverse);
        if (c.lowQual >= 0) read.qualStore[size_t(c.lowQual - kStart)] = kMinQual;
        ReadClip clip;
        clip.read = &read;
        clip.soff = 0;
        clip.eoff = read.len;
        clip.sloc = Locus(kStart);
        clip.eloc = Locus(kStart + read.len);
        std::vector<ReadClip> clips = {clip};
        VarMap sites;
        for (uint32_t s : c.sites) sites[s];
        clipStrErrors(clips, 3, kMinQual, std::vector<unsigned char>(c.ref->begin(), c.ref->end()), Locus(kStart),
                      c.sites.empty() ? nullptr : &sites);
        EXPECT_EQ(clips[0].sloc, Locus(c.sloc));
        EXPECT_EQ(clips[0].eloc, Locus(c.eloc));
        EXPECT_EQ(clips[0].soff, c.soff);
        EXPECT_EQ(clips[0].eoff, c.eoff);
    }
}

// ---------------------------------------------------------------- end to end

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

// The value of FORMAT key `key` of the first sample, "" when absent.
std::string formatValue(const std::vector<std::string>& f, const std::string& key) {
    std::vector<std::string> keys, values;
    for (size_t at = 0, k = 0, v = 0;; ++at) {
        (void)at;
        const size_t nk = f[8].find(':', k), nv = f[9].find(':', v);
        keys.push_back(f[8].substr(k, nk == std::string::npos ? std::string::npos : nk - k));
        values.push_back(f[9].substr(v, nv == std::string::npos ? std::string::npos : nv - v));
        if (nk == std::string::npos) break;
        k = nk + 1;
        v = nv == std::string::npos ? f[9].size() : nv + 1;
    }
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i < values.size() ? values[i] : "";
    return "";
}

// 12 kb of the fixture in gvcf mode and in variant mode: bcftools finds
// every REF equal to the reference; the gvcf records and blocks cover every
// position of the interval exactly once, in order; PLs are integers; a
// phased site carries both PID and PGT; every variant record is at a
// variant site of the gvcf.
void RecordsOfARun() {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), gvcf = dir.file("out.g.vcf.gz"), vcf = dir.file("out.vcf.gz");
    for (const auto& [out, mode] : {std::pair{gvcf, "gvcf"}, std::pair{vcf, "variant"}}) {
        // The fixture's low base qualities leave few reads well modelled:
        // low confidence limits let its variant mode write a record.
        CommandResult r =
            run({olvexBin(), "-t", "4", "-r", ref, "-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-12000",
                 "--algo", "Assemcall", "--emit_mode", mode, "--emit_conf", "5", "--call_conf", "5", out});
        ASSERT_EQ(r.status, 0) << r.err;
        runOk({"bcftools", "norm", "--no-version", "-c", "e", "-f", ref, "-Ou", "-o", "/dev/null", out});
    }
    uint64_t cursor = 1, variants = 0, phased = 0;
    std::vector<std::string> gvcfSites;
    for (const std::string& line : splitLines(runOk({"bcftools", "view", "--no-version", "-H", gvcf}))) {
        const std::vector<std::string> f = fieldsOf(line);
        ASSERT_GE(f.size(), 10u) << line;
        const uint64_t pos = std::stoull(f[1]);
        uint64_t end = pos + f[3].size() - 1;
        const size_t e = f[7].find("END=");
        if (e != std::string::npos) end = std::stoull(f[7].substr(e + 4));
        EXPECT_EQ(pos, cursor) << line;
        cursor = end + 1;
        const std::string pl = formatValue(f, "PL");
        EXPECT_FALSE(pl.empty()) << line;
        for (char ch : pl) EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch)) || ch == ',') << line;
        if (f[4] == "<NON_REF>") continue;
        ++variants;
        const bool pid = !formatValue(f, "PID").empty(), pgt = !formatValue(f, "PGT").empty();
        EXPECT_EQ(pid, pgt) << line;
        phased += pid;
        gvcfSites.push_back(f[1]);
    }
    EXPECT_EQ(cursor, 12001u);
    EXPECT_GT(variants, 10u);
    EXPECT_GT(phased, 2u);
    size_t found = 0, records = 0;
    for (const std::string& line : splitLines(runOk({"bcftools", "view", "--no-version", "-H", vcf}))) {
        const std::vector<std::string> f = fieldsOf(line);
        ++records;
        found += std::count(gvcfSites.begin(), gvcfSites.end(), f[1]) > 0;
    }
    EXPECT_GT(records, 0u);
    EXPECT_EQ(found, records);
}

// A region across a shard seam is genotyped by both shards; the joined
// output of 5 kb shards equals one shard's, for Assemcall and for Germscan
// (which phases, so its records are held), and keeps the SNP just past the
// seam.
void RecordsAcrossASeam() {
    TempDir dir;
    const std::string ref = dataPath("assemcall/seam.fa"), bam = dataPath("assemcall/seam.bam");
    for (const char* algo : {"Assemcall", "Germscan"}) {
        SCOPED_TRACE(algo);
        std::vector<std::string> bodies;
        for (const char* shards : {"100000/1000", "5000/1000"}) {
            const std::string out = dir.file(std::string(algo) + ".vcf");
            CommandResult r =
                run({olvexBin(), "-t", "4", "--traverse_param", shards, "-r", ref, "-i", bam, "--algo", algo, out});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string body;
            for (const std::string& line : splitLines(readFile(out)))
                if (line.rfind("##", 0) != 0) body += line + "\n";
            bodies.push_back(body);
        }
        EXPECT_EQ(bodies[0], bodies[1]);
        EXPECT_NE(bodies[1].find("chr1\t5017\t.\tA\tT\t"), std::string::npos);
    }
}

// Known sites: a record whose position, REF and one ALT match a dbSNP
// record takes its ID and the DB flag; at the fixture's decoy sites (the
// record's position, an allele no read carries) it takes neither. Assemcall
// and Germscan, variant and gvcf mode, over the dense fixture's first 4 kb.
void KnownSiteIds() {
    for (const char* tool : {"bcftools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string ref = dataPath("seams/ref.fa"), bam = dataPath("seams/seams.bam");
    const std::string dbsnp = dataPath("seams/dbsnp.vcf.gz");
    // Position -> REF, ID and ALT of the known site there.
    std::map<std::string, std::vector<std::string>> known;
    for (const std::string& line : splitLines(runOk({"bcftools", "query", "-f", "%POS\t%REF\t%ID\t%ALT\n", dbsnp}))) {
        const std::vector<std::string> f = fieldsOf(line);
        known[f[0]] = {f[1], f[2], f[3]};
    }
    for (const char* algo : {"Assemcall", "Germscan"}) {
        for (const char* mode : {"variant", "gvcf"}) {
            SCOPED_TRACE(std::string(algo) + " " + mode);
            const std::string out = dir.file(std::string(algo) + mode + ".vcf.gz");
            runOk({olvexBin(), "-t", "2", "--interval", "chrA:1-4000", "-r", ref, "-i", bam, "--algo", algo,
                   "--emit_mode", mode, "--dbsnp", dbsnp, out});
            int withId = 0, decoys = 0;
            const std::string fields = "%POS\t%REF\t%ALT\t%ID\t%INFO/DB\n";
            for (const std::string& line : splitLines(runOk({"bcftools", "query", "-f", fields, out}))) {
                const std::vector<std::string> f = fieldsOf(line);
                if (f[2] == "<NON_REF>") continue;
                std::string want = ".";
                auto it = known.find(f[0]);
                if (it != known.end()) {
                    const std::vector<std::string>& k = it->second;
                    if (f[1] == k[0] && ("," + f[2] + ",").find("," + k[2] + ",") != std::string::npos)
                        want = k[1];
                    else
                        ++decoys;
                }
                EXPECT_EQ(f[3], want) << line;
                EXPECT_EQ(f[4], want == "." ? "." : "1") << line;
                withId += want != ".";
            }
            EXPECT_GE(withId, 15);
            EXPECT_GE(decoys, 15);
        }
    }
}

// Regions that are all tandem repeat (pure CA and AGC runs longer than a
// read, and a contig that is one CA run) go through both callers in both
// modes: the runs end, the gvcf blocks tile both contigs, and Germscan calls
// the substitution in the middle of the CA run.
void TandemRepeatRegions() {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dataPath("assemcall/repeats.fa"), bam = dataPath("assemcall/repeats.bam");
    for (const char* algo : {"Assemcall", "Germscan"}) {
        for (const char* mode : {"variant", "gvcf"}) {
            SCOPED_TRACE(std::string(algo) + " " + mode);
            const std::string out = dir.file(std::string(algo) + mode + ".vcf.gz");
            CommandResult r =
                run({olvexBin(), "-t", "2", "-r", ref, "-i", bam, "--algo", algo, "--emit_mode", mode, out});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string text = runOk({"bcftools", "query", "-f", "%CHROM\t%POS\t%END\t%REF\t%ALT\n", out});
            if (std::string(mode) == "gvcf") {
                std::map<std::string, long> next = {{"chrS", 1}, {"chrR", 1}};
                for (const std::string& line : splitLines(text)) {
                    const std::vector<std::string> f = fieldsOf(line);
                    EXPECT_EQ(std::stol(f[1]), next[f[0]]) << line;
                    next[f[0]] = std::stol(f[2]) + 1;
                }
                EXPECT_EQ(next["chrS"], 2603);
                EXPECT_EQ(next["chrR"], 241);
            }
            if (std::string(algo) == "Germscan") {
                EXPECT_NE(text.find("chrS\t802\t802\tA\tT"), std::string::npos) << text;
            }
        }
    }
}

// Reciprocal translocations of both orientations between contigs cut at
// base 400 (tests/data/breakend): straight A|B and B|A, head to head C|rc(D)
// and tail to tail rc(C)|D. Every contig gets exactly one breakend on each
// side of its cut, its inserted bases those across the junction and its
// BNDHAP cigar clipped on that side; no other record is written.
void TranslocationBreakends() {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dataPath("breakend/ref.fa"), bam = dataPath("breakend/translocations.bam");
    std::map<std::string, std::string> contigs;
    std::string name;
    for (const std::string& line : splitLines(readFile(ref))) {
        if (line.rfind(">", 0) == 0)
            name = line.substr(1);
        else
            contigs[name] += line;
    }
    auto rc = [](std::string s) {
        std::reverse(s.begin(), s.end());
        for (char& c : s) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
        return s;
    };
    const std::string A = contigs["chrA"], B = contigs["chrB"], C = contigs["chrC"], D = contigs["chrD"];
    // Per contig and side, the haplotype's bases across the junction, read
    // away from the kept side: 'L' keeps [0, 400), 'R' keeps [400, 800).
    const std::map<std::pair<std::string, char>, std::string> across = {
        {{"chrA", 'L'}, B.substr(400)},        {{"chrA", 'R'}, rc(B.substr(0, 400))}, {{"chrB", 'L'}, A.substr(400)},
        {{"chrB", 'R'}, rc(A.substr(0, 400))}, {{"chrC", 'L'}, rc(D.substr(0, 400))}, {{"chrC", 'R'}, D.substr(400)},
        {{"chrD", 'L'}, rc(C.substr(0, 400))}, {{"chrD", 'R'}, C.substr(400)},
    };
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("-t ") + threads);
        const std::string out = dir.file(std::string("bnd") + threads + ".vcf.gz");
        runOk({olvexBin(), "-t", threads, "-r", ref, "-i", bam, "--algo", "Germscan", "--var_type", "snp,indel,bnd",
               out});
        std::map<std::pair<std::string, char>, int> seen;
        const std::string fields = "%CHROM\t%POS\t%REF\t%ALT\t%INFO/SVTYPE\t%INFO/BNDHAP\n";
        for (const std::string& line : splitLines(runOk({"bcftools", "query", "-f", fields, out}))) {
            const std::vector<std::string> f = fieldsOf(line);
            ASSERT_EQ(f.size(), 6u) << line;
            EXPECT_EQ(f[4], "BND") << line;
            const std::string& alt = f[3];
            ASSERT_GT(alt.size(), 2u) << line;
            const char side = alt.back() == '.' ? 'L' : 'R';
            const auto key = std::make_pair(f[0], side);
            ++seen[key];
            ASSERT_TRUE(across.count(key)) << line;
            // Inserted bases: after REF up to the '.' for 'L'; for 'R' those
            // before REF, which a reversed reading turns into the same order.
            EXPECT_EQ(f[1], side == 'L' ? "400" : "401") << line;
            std::string inserted = alt.substr(1, alt.size() - 2);
            if (side == 'R') inserted = rc(inserted);
            const std::string& want = across.at(key);
            EXPECT_EQ(inserted, want.substr(0, inserted.size())) << line;
            EXPECT_GE(inserted.size(), 20u) << line;
            const std::string& kept = f[0] == "chrA" ? A : f[0] == "chrB" ? B : f[0] == "chrC" ? C : D;
            EXPECT_EQ(f[2], kept.substr(side == 'L' ? 399 : 400, 1)) << line;
            const size_t bar = f[5].find('|');
            ASSERT_NE(bar, std::string::npos) << line;
            const std::string cigar = f[5].substr(bar + 1);
            EXPECT_EQ(cigar.back() == 'S', side == 'L') << line;
            EXPECT_EQ(cigar.find('S') < cigar.find('M'), side == 'R') << line;
        }
        for (const auto& [key, bases] : across) EXPECT_EQ(seen[key], 1) << key.first << " " << key.second;
    }
}

// The shared-base set (tests/data/breakend): the head-to-head junction
// repeats the base after chrC's cut, so the breakends of both sides end on
// one base, chrC's 401 and chrD's 400, and form one site there. Each side
// is judged as at a site of its own, so variant mode writes the site with
// both alternates, as the GVCF does, with the same QUAL, genotype and
// allele depths; the straight pair is written as in the set without a
// shared base.
void BreakendsSharingABase() {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dataPath("breakend/shared.fa"), bam = dataPath("breakend/shared.bam");
    // Per mode, "contig:POS" -> the sides of the site's breakend alternates,
    // sorted, and the site's QUAL, GT and AD (<NON_REF>'s depth left out).
    std::map<std::string, std::map<std::string, std::string>> sides, calls;
    for (const std::string mode : {"variant", "gvcf"}) {
        SCOPED_TRACE(mode);
        const std::string out = dir.file(mode + ".vcf.gz");
        runOk({olvexBin(), "-r", ref, "-i", bam, "--algo", "Germscan", "--var_type", "snp,indel,bnd", "--emit_mode",
               mode, out});
        const std::string fields = "%CHROM:%POS\t%ALT\t%QUAL\t[%GT]\t[%AD]\n";
        for (const std::string& line :
             splitLines(runOk({"bcftools", "query", "-i", "INFO/SVTYPE=\"BND\"", "-f", fields, out}))) {
            const std::vector<std::string> f = fieldsOf(line);
            ASSERT_EQ(f.size(), 5u) << line;
            std::string alts = f[1], ad = f[4];
            if (mode == "gvcf") {
                // <NON_REF> last, its depth last.
                ASSERT_EQ(alts.substr(alts.rfind(',') + 1), "<NON_REF>") << line;
                alts.erase(alts.rfind(','));
                ad.erase(ad.rfind(','));
            }
            std::replace(alts.begin(), alts.end(), ',', '\t');
            std::string& s = sides[mode][f[0]];
            for (const std::string& alt : fieldsOf(alts)) {
                if (alt.front() == '.') s += 'R';
                if (alt.back() == '.') s += 'L';
            }
            std::sort(s.begin(), s.end());
            calls[mode][f[0]] = f[2] + " " + f[3] + " " + ad;
        }
    }
    const std::map<std::string, std::string> want = {{"chrA:400", "L"}, {"chrA:401", "R"},  {"chrB:400", "L"},
                                                     {"chrB:401", "R"}, {"chrC:401", "LR"}, {"chrD:400", "LR"}};
    EXPECT_EQ(sides["variant"], want);
    EXPECT_EQ(sides["gvcf"], want);
    EXPECT_EQ(calls["variant"], calls["gvcf"]);
    // Every read of the shared site counts for one allele: the reference's
    // reads as at the sites without a shared base, each side's as many.
    const std::string& shared = calls["variant"]["chrC:401"];
    EXPECT_EQ(shared.substr(shared.find(' ') + 1), "0/1 16,8,8");
}

TEST(AssemcallSites, CandidateSites) { CandidateSites(); }
TEST(AssemcallSites, ReadAlleleLikelihoods) { ReadAlleleLikelihoods(); }
TEST(AssemcallSites, AlternateLimit) { AlternateLimit(); }
TEST(AssemcallSites, GenotypeLikelihoodOrders) { GenotypeLikelihoodOrders(); }
TEST(AssemcallSites, BreakendHaplotypes) { BreakendHaplotypes(); }
TEST(AssemcallSites, HomopolymerClipping) { HomopolymerClipping(); }
TEST(AssemcallSites, RecordsOfARun) { RecordsOfARun(); }
TEST(AssemcallSites, RecordsAcrossASeam) { RecordsAcrossASeam(); }
TEST(AssemcallSites, KnownSiteIds) { KnownSiteIds(); }
TEST(AssemcallSites, TandemRepeatRegions) { TandemRepeatRegions(); }
TEST(AssemcallSites, TranslocationBreakends) { TranslocationBreakends(); }
TEST(AssemcallSites, BreakendsSharingABase) { BreakendsSharingABase(); }

}  // namespace AssemcallSites_test

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem2.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

using olvex::test::runOk;
using olvex::test::TempDir;
using olvex::test::tumorNormalSam;
using olvex::test::writeFile;

namespace {

constexpr uint32_t kContigLength = 4200;
// Cases that share a fixture lie this far apart; each case's site is
// kSiteOffset bases into its stretch.
constexpr int kCaseSpacing = 300;
constexpr int kSiteOffset = 150;
constexpr int kReadLength = 50;

const std::string& contigBases() {
    static const std::string bases = olvex::test::randomBases(kContigLength, 122);
    return bases;
}

char altAt(int pos0) { return contigBases()[size_t(pos0)] == 'A' ? 'C' : 'A'; }

// Reads of one kind around a site (0-based): `count` copies starting
// kReadLength / 2 bases before it, all qualities `qual` (phred + 33).
struct Reads {
    enum Kind {
        Ref,
        Mismatch,
        Deletion2,
        ClipAtSite,
        ShortFragment,
        Insertion2,
        // A 2-base deletion at the site, the fragment ending at the
        // deletion (a forward read) or starting there (a reverse read).
        Deletion2FragmentEnd,
        Deletion2FragmentStart,
    } kind = Ref;
    int count = 0;
    std::string rg = "t";
    char qual = '?';  // 30
    int mapq = 60;
    int length = kReadLength;
};

std::string makeReads(const Reads& r, int site, const std::string& tag) {
    std::string out;
    const int start = site - kReadLength / 2;
    for (int i = 0; i < r.count; ++i) {
        const std::string name = tag + "_" + std::to_string(i);
        std::string seq = contigBases().substr(size_t(start), size_t(r.length));
        std::string cigar = std::to_string(r.length) + "M";
        int flag = 0, mpos = 0, tlen = 0;
        switch (r.kind) {
            case Reads::Ref:
                break;
            case Reads::Mismatch:
                seq[size_t(site - start)] = altAt(site);
                break;
            case Reads::Deletion2:
            case Reads::Deletion2FragmentEnd:
            case Reads::Deletion2FragmentStart:
                seq = contigBases().substr(size_t(start), size_t(site - start)) +
                      contigBases().substr(size_t(site + 2), size_t(r.length - (site - start)));
                cigar = std::to_string(site - start) + "M2D" + std::to_string(r.length - (site - start)) + "M";
                if (r.kind == Reads::Deletion2FragmentEnd) {
                    flag = 0x1 | 0x20;
                    mpos = start + 1;
                    tlen = site - start;
                } else if (r.kind == Reads::Deletion2FragmentStart) {
                    flag = 0x1 | 0x10;
                    mpos = site + 1;
                    tlen = -40;
                }
                break;
            case Reads::Insertion2:
                seq = contigBases().substr(size_t(start), size_t(site - start)) + "GT" +
                      contigBases().substr(size_t(site), size_t(r.length - (site - start) - 2));
                cigar = std::to_string(site - start) + "M2I" + std::to_string(r.length - (site - start) - 2) + "M";
                break;
            case Reads::ClipAtSite:
                // Five foreign bases, then the reference from the site on.
                seq = "TTTTT" + contigBases().substr(size_t(site), size_t(r.length - 5));
                cigar = "5S" + std::to_string(r.length - 5) + "M";
                out += tumorNormalSam(name, 0, site + 1, r.mapq, cigar, 0, 0, seq,
                                      std::string(size_t(r.length), r.qual), r.rg);
                continue;
            case Reads::ShortFragment:
                // A forward read of a 20-base fragment: its bases past the
                // fragment's end are adapter.
                seq[size_t(site - start)] = altAt(site);
                flag = 0x1 | 0x20;
                mpos = start + 1;
                tlen = 20;
                break;
        }
        out += tumorNormalSam(name, flag, start + 1, r.mapq, cigar, mpos, tlen, seq,
                              std::string(size_t(r.length), r.qual), r.rg);
    }
    return out;
}

// One Somassem2 engine over chr1 of the SAM reads given, started on the
// whole contig.
struct Rig : olvex::test::TumorNormalRig<Somassem2> {
    explicit Rig(const std::string& reads, std::vector<std::string> words = {}, bool normal = true)
        : TumorNormalRig("Somassem2", contigBases(), reads, std::move(words), normal) {}
};

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Counts {
    int depth, alt, sum;
};

std::string text(const LocusCounts& c) {
    return "{" + std::to_string(c.depth) + "," + std::to_string(c.altCount) + "," + std::to_string(c.altQualSum) + "}";
}
std::string text(const Counts& c) {
    return "{" + std::to_string(c.depth) + "," + std::to_string(c.alt) + "," + std::to_string(c.sum) + "}";
}

// Evidence and the active test per case, all cases in one fixture: case k
// has its site at k * kCaseSpacing + kSiteOffset and is checked `at` bases
// from it.
TEST(Somassem2LocusPass, EvidenceAndActiveTest) {
    struct Case {
        const char* what;
        std::vector<Reads> reads;
        int at;
        Counts tumor, normal;
        uint32_t flags;  // the low byte
    };
    const std::vector<Case> cases = {
        // LOD 9 + log10(3! 17! / 21!) = 4.62, 2.40 and 0.38 against 2.0.
        {"3 Q30 mismatches", {{Reads::Ref, 17}, {Reads::Mismatch, 3}}, 0, {20, 3, 90}, {0, 0, 0}, 0},
        {"2 Q30 mismatches", {{Reads::Ref, 18}, {Reads::Mismatch, 2}}, 0, {20, 2, 60}, {0, 0, 0}, 0},
        {"1 Q30 mismatch", {{Reads::Ref, 19}, {Reads::Mismatch, 1}}, 0, {20, 1, 30}, {0, 0, 0}, LOCUS_LOW_TUMOR_LOD},
        {"2-base deletion, deleted base", {{Reads::Ref, 15}, {Reads::Deletion2, 5}}, 1, {20, 5, 200}, {0, 0, 0}, 0},
        {"2-base deletion, base before", {{Reads::Ref, 15}, {Reads::Deletion2, 5}}, -1, {20, 5, 200}, {0, 0, 0}, 0},
        {"soft clip before the site", {{Reads::Ref, 17}, {Reads::ClipAtSite, 3}}, 0, {20, 3, 90}, {0, 0, 0}, 0},
        {"normal quality sum 120",
         {{Reads::Ref, 17}, {Reads::Mismatch, 3}, {Reads::Ref, 6, "n"}, {Reads::Mismatch, 4, "n"}},
         0,
         {20, 3, 90},
         {10, 4, 120},
         LOCUS_IN_NORMAL},
        {"normal quality sum 100",
         {{Reads::Ref, 17}, {Reads::Mismatch, 3}, {Reads::Ref, 6, "n"}, {Reads::Mismatch, 4, "n", ':'}},
         0,
         {20, 3, 90},
         {10, 4, 100},
         0},
        {"only normal reads", {{Reads::Mismatch, 10, "n"}}, 0, {0, 0, 0}, {10, 10, 300}, LOCUS_NO_TUMOR_READ},
        {"mismatches at MAPQ 19 filtered",
         {{Reads::Ref, 17}, {Reads::Mismatch, 3, "t", '?', 19}},
         0,
         {17, 0, 0},
         {0, 0, 0},
         LOCUS_LOW_TUMOR_LOD},
        {"mismatches of 29 bases filtered",
         {{Reads::Ref, 17}, {Reads::Mismatch, 3, "t", '?', 60, 29}},
         0,
         {17, 0, 0},
         {0, 0, 0},
         LOCUS_LOW_TUMOR_LOD},
        {"mismatches of 30 bases kept",
         {{Reads::Ref, 17}, {Reads::Mismatch, 3, "t", '?', 60, 30}},
         0,
         {20, 3, 90},
         {0, 0, 0},
         0},
        {"site past a short fragment's end",
         {{Reads::Ref, 17}, {Reads::ShortFragment, 3}},
         0,
         {17, 0, 0},
         {0, 0, 0},
         LOCUS_LOW_TUMOR_LOD},
    };
    ASSERT_LE(cases.size() * kCaseSpacing, kContigLength);
    std::string reads;
    for (size_t k = 0; k < cases.size(); ++k)
        for (size_t j = 0; j < cases[k].reads.size(); ++j)
            reads += makeReads(cases[k].reads[j], int(k) * kCaseSpacing + kSiteOffset,
                               "c" + std::to_string(k) + "r" + std::to_string(j));
    Rig rig(reads);
    rig.engine->findActiveLoci(0, kContigLength);
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const size_t p = size_t(int(k) * kCaseSpacing + kSiteOffset + c.at);
        EXPECT_EQ(text(rig.engine->tumorCounts[p]), text(c.tumor)) << c.what;
        EXPECT_EQ(text(rig.engine->normalCounts[p]), text(c.normal)) << c.what;
        EXPECT_EQ(rig.engine->locusFlags[p] & 0xff, c.flags) << c.what;
        EXPECT_EQ(rig.engine->activity[p], c.flags ? 0.0 : 1.0) << c.what;
        EXPECT_EQ(rig.engine->depths[p], c.tumor.depth + c.normal.depth) << c.what;
    }
}

// The counts of a locus do not depend on where the pass cuts its windows:
// the base before an indel counts once, in the window that holds it, also
// when the next window starts at the indel; and only when it lies in the
// read's fragment. Case k has its site at k * kCaseSpacing + kSiteOffset.
TEST(Somassem2LocusPass, CountsAcrossWindowCuts) {
    struct Case {
        const char* what;
        Reads::Kind kind;
        Counts before, first;  // tumor counts at the base before the site and at the site
    };
    const std::vector<Case> cases = {
        {"2-base deletion", Reads::Deletion2, {20, 5, 200}, {20, 5, 200}},
        {"2-base insertion", Reads::Insertion2, {20, 5, 200}, {20, 0, 0}},
        {"deletion at the fragment's end", Reads::Deletion2FragmentEnd, {20, 5, 200}, {15, 0, 0}},
        {"deletion at the fragment's start", Reads::Deletion2FragmentStart, {15, 0, 0}, {20, 5, 200}},
    };
    std::string reads;
    for (size_t k = 0; k < cases.size(); ++k) {
        const int site = int(k) * kCaseSpacing + kSiteOffset;
        const std::string tag = "c" + std::to_string(k);
        reads += makeReads({Reads::Ref, 15}, site, tag + "r") + makeReads({cases[k].kind, 5}, site, tag + "i");
    }
    // Window starts relative to each site; one window over the contig first.
    const std::vector<std::vector<int>> layouts = {{}, {0}, {-1}, {1}, {-1, 0, 1, 2}, {-25, 0, 24}};
    std::vector<std::string> first;
    for (const std::vector<int>& cuts : layouts) {
        std::vector<uint32_t> starts = {0};
        for (size_t k = 0; k < cases.size(); ++k)
            for (int d : cuts) starts.push_back(uint32_t(int(k) * kCaseSpacing + kSiteOffset + d));
        starts.push_back(kContigLength);
        Rig rig(reads);
        std::vector<std::string> tumor(kContigLength);
        for (size_t w = 0; w + 1 < starts.size(); ++w) {
            rig.engine->findActiveLoci(starts[w], starts[w + 1]);
            for (uint32_t p = starts[w]; p < starts[w + 1]; ++p)
                tumor[p] = text(rig.engine->tumorCounts[p - starts[w]]);
        }
        const std::string label = "cuts " + testing::PrintToString(cuts);
        for (size_t k = 0; k < cases.size(); ++k) {
            const size_t site = k * kCaseSpacing + kSiteOffset;
            EXPECT_EQ(tumor[site - 1], text(cases[k].before)) << cases[k].what << ", " << label;
            EXPECT_EQ(tumor[site], text(cases[k].first)) << cases[k].what << ", " << label;
        }
        if (first.empty())
            first = tumor;
        else
            for (uint32_t p = 0; p < kContigLength; ++p) ASSERT_EQ(tumor[p], first[p]) << "at " << p << ", " << label;
    }
}

// The germline resource counts in tumor-only mode only; the panel of
// normals unless its sites are to be called.
TEST(Somassem2LocusPass, GermlineAndPanelOfNormals) {
    const int site = kSiteOffset;
    const std::string vcfHead = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kContigLength) +
                                ">\n##INFO=<ID=AF,Number=A,Type=Float,Description=\"af\">\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto record = [&](const std::string& info) {
        return "chr1\t" + std::to_string(site + 1) + "\t.\t" + std::string(1, contigBases()[site]) + "\t" +
               std::string(1, altAt(site)) + "\t.\t.\t" + info + "\n";
    };
    struct Case {
        const char* what;
        bool normal;
        const char* germlineInfo;  // null: no germline resource
        bool pon, callPonSites;
        uint32_t flags;
    };
    const std::vector<Case> cases = {
        {"tumor-only, germline AF 0.05", false, "AF=0.05", false, false, LOCUS_GERMLINE},
        {"tumor-only, germline AF 0.01", false, "AF=0.01", false, false, 0},
        {"tumor-only, germline without AF", false, "DP=3", false, false, 0},
        {"with a normal, germline AF 0.05", true, "AF=0.05", false, false, 0},
        {"in the panel of normals", true, nullptr, true, false, LOCUS_IN_PON},
        {"--call_pon_sites", true, nullptr, true, true, 0},
    };
    const std::string reads = makeReads({Reads::Ref, 17}, site, "r") + makeReads({Reads::Mismatch, 3}, site, "m");
    for (const Case& c : cases) {
        TempDir vcfs;
        std::vector<std::string> words;
        if (c.germlineInfo)
            words.insert(words.end(),
                         {"--germline_vcf", olvex::test::writeIndexedVcf(vcfs, "g", vcfHead + record(c.germlineInfo))});
        if (c.pon) words.insert(words.end(), {"--pon", olvex::test::writeIndexedVcf(vcfs, "p", vcfHead + record("."))});
        if (c.callPonSites) words.push_back("--call_pon_sites");
        Rig rig(reads, words, c.normal);
        rig.engine->findActiveLoci(0, kContigLength);
        EXPECT_EQ(rig.engine->locusFlags[size_t(site)] & 0xff, c.flags) << c.what;
    }
}

// Positions outside the work intervals carry their evidence but no
// activity; a window without reads still moves the profile and the depth
// window on; the per-locus lines of a debugged position, byte for byte.
TEST(Somassem2LocusPass, IntervalsEmptyWindowsAndDebugLines) {
    const int site = kSiteOffset;
    const std::string reads = makeReads({Reads::Ref, 17}, site, "r") + makeReads({Reads::Mismatch, 3}, site, "m");
    {
        Rig rig(reads);
        const Interval* own = rig.engine->shardItem;
        const Interval before{"chr1", 0, uint32_t(site)};
        rig.engine->shardItem = &before;
        rig.engine->shardIntervalIndex = 0;
        rig.engine->findActiveLoci(0, kContigLength);
        EXPECT_EQ(rig.engine->locusFlags[size_t(site)] & 0xff, 0u);
        EXPECT_EQ(rig.engine->activity[size_t(site)], 0.0);
        EXPECT_EQ(rig.engine->depths[size_t(site)], 20);
        rig.engine->shardItem = own;

        const uint32_t from = kContigLength - 500;
        rig.engine->findActiveLoci(from, kContigLength);
        EXPECT_EQ(rig.engine->depthWindow.start + rig.engine->depthWindow.values.size(), kContigLength);
        EXPECT_EQ(rig.engine->tracker.processedEnd, kContigLength);
        EXPECT_TRUE(rig.engine->tracker.activity.empty() || rig.engine->tracker.activity.rbegin()->first < from);
    }
    {
        setenv("dbgloc", ("chr1:" + std::to_string(site + 1) + "-" + std::to_string(site + 1) + "#64").c_str(), 1);
        Rig rig(reads);
        unsetenv("dbgloc");
        testing::internal::CaptureStderr();
        rig.engine->findActiveLoci(0, kContigLength);
        const std::string lines = testing::internal::GetCapturedStderr();
        Somassem2::debugLocations().load("");
        EXPECT_EQ(lines,
                  "At locus 151 tumorAltCount=3 tumorRefCount=17 tumorQualSum=90 tumorLOD=4.620876\n"
                  "At locus 151 normalAltCount=0 normalQualSum=0\n"
                  "Locus 151 is active\n");
    }
}

// On the simulated pair (planted germline and somatic variants), every
// per-locus line of a stretch against a recomputation from the BAMs' text
// alone (somassem2_loci_oracle.py): the tumor's evidence and LOD, the
// normal test, a germline resource with AFs on both sides of the limit
// (tumor-only) and the panel of normals with and without --call_pon_sites.
TEST(Somassem2LocusPass, LinesOfASimulatedPairAgainstTheOracle) {
    using olvex::test::dataPath;
    TempDir dir;
    // The pair's germline sites of the stretch, half of them common.
    std::string germline =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"af\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "chr1\t1923\t.\tT\tG\t.\t.\tAF=0.05\nchr1\t3291\t.\tC\tG\t.\t.\tAF=0.005\n"
        "chr1\t3728\t.\tT\tTCT\t.\t.\tAF=0.2\nchr1\t5277\t.\tA\tG\t.\t.\tDP=4\n";
    const std::string germlineVcf = olvex::test::writeIndexedVcf(dir, "germline", germline);
    const std::string pon = dataPath("somatic/germline.vcf.gz");
    struct Case {
        const char* what;
        bool normal;
        std::vector<std::string> words, oracleWords;
        const char* mustSee;  // a line kind the case exists for
    };
    const std::vector<Case> cases = {
        {"tumor and normal", true, {}, {}, "is not active due to normalAltCount"},
        {"tumor-only with a germline resource",
         false,
         {"--germline_vcf", germlineVcf},
         {"--germline", germlineVcf},
         "is not active due to germline af 0.050000 > 0.010000 "},
        {"panel of normals", false, {"--pon", pon}, {"--pon", pon}, "is not active due to pon"},
        {"--call_pon_sites",
         false,
         {"--pon", pon, "--call_pon_sites"},
         {"--pon", pon, "--call_pon_sites"},
         "Locus 1923 is active"},
    };
    const std::string stretch = "chr1:1001-6000";
    for (const Case& c : cases) {
        std::vector<std::string> words = {"-t", "1", "-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam")};
        if (c.normal) words.insert(words.end(), {"-i", dataPath("somatic/normal.bam")});
        words.insert(words.end(), {"--interval", "chr1:1-6000", "--algo", "Somassem2", "--tumor_sample", "T"});
        if (c.normal) words.insert(words.end(), {"--normal_sample", "N"});
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.push_back(dir.file("out.vcf.gz"));
        std::vector<std::string> argv = {"env", "dbgloc=" + stretch + "#64"};
        for (const std::string& w : olvex::test::withOlvex(words)) argv.push_back(w);
        const auto ours = olvex::test::run(argv);
        ASSERT_EQ(ours.status, 0) << c.what << "\n" << ours.err;
        std::string lines;
        for (const std::string& line : olvex::test::splitLines(ours.err))
            if (line.rfind("At locus ", 0) == 0 || line.rfind("Locus ", 0) == 0) lines += line + "\n";

        std::vector<std::string> oracle = {olvex::test::python3(),
                                           std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem2_loci_oracle.py",
                                           dataPath("sim/ref.fa"),
                                           dataPath("somatic/tumor.bam"),
                                           c.normal ? dataPath("somatic/normal.bam") : "-",
                                           stretch};
        oracle.insert(oracle.end(), c.oracleWords.begin(), c.oracleWords.end());
        const std::string want = runOk(oracle);
        EXPECT_EQ(lines, want) << c.what;
        EXPECT_NE(lines.find(c.mustSee), std::string::npos) << c.what;
        // Somatic SNVs of the stretch are active in every case.
        EXPECT_NE(lines.find("Locus 2694 is active"), std::string::npos) << c.what;
        EXPECT_GT(countOf(lines, "At locus "), 4000u) << c.what;
    }
}

// The debug lines of reads and pileups, byte for byte: a tumor reference
// read, a normal read with a mismatch at the site and a tumor read with a
// 2-base deletion at the site.
TEST(Somassem2LocusPass, DumpLines) {
    const int site = kSiteOffset, start = site - kReadLength / 2;
    const std::string reads = makeReads({Reads::Ref, 1}, site, "ref") +
                              makeReads({Reads::Mismatch, 1, "n", '5'}, site, "mis") +
                              makeReads({Reads::Deletion2, 1}, site, "del");
    Rig rig(reads);
    rig.engine->findActiveLoci(0, kContigLength);
    ReadList list;
    rig.cache->getReads(0, kContigLength, rig.algo->param.read_flag_mask, list);
    ASSERT_EQ(list.size(), 3u);
    const Read* ref = nullptr;
    const Read* mis = nullptr;
    const Read* del = nullptr;
    for (const Read* r : list)
        (std::string(r->name) == "ref_0" ? ref : std::string(r->name) == "mis_0" ? mis : del) = r;
    const std::string refBases = contigBases().substr(size_t(start), size_t(kReadLength));
    std::string misBases = refBases;
    misBases[size_t(site - start)] = altAt(site);
    const std::string delBases = contigBases().substr(size_t(start), size_t(site - start)) +
                                 contigBases().substr(size_t(site + 2), size_t(kReadLength - (site - start)));
    const std::string q30(size_t(kReadLength), '?'), q20(size_t(kReadLength), '5');
    const std::string pos1 = std::to_string(start + 1);

    // The list in the BAM's order, which keeps the input's for equal positions.
    EXPECT_EQ(olvex::test::streamText([&](FILE* out) { rig.engine->dumpReads(out, list); }),
              "R0\tT\tref_0\t" + pos1 + "\t60\t" + refBases + "\t" + q30 + "\t50M\n" + "R1\tN\tmis_0\t" + pos1 +
                  "\t60\t" + misBases + "\t" + q20 + "\t50M\n" + "R2\tT\tdel_0\t" + pos1 + "\t60\t" + delBases + "\t" +
                  q30 + "\t25M2D25M\n");
    EXPECT_EQ(olvex::test::streamText([&](FILE* out) { rig.engine->dumpRead(out, 7, *mis, 99, 2, 6, mis->qual); }),
              "R7\tN\tmis_0\t100\t60\t0\t" + misBases.substr(2, 4) + "\t5555\n");
    EXPECT_EQ(olvex::test::streamText([&](FILE* out) { rig.engine->dumpRead(out, 0, *ref, 5, 0, 3, nullptr); }),
              "R0\tT\tref_0\t6\t60\t0\t" + refBases.substr(0, 3) + "\n");

    auto pileup = [&](uint32_t at) {
        return olvex::test::streamText([&](FILE* out) {
            for (const Read* r : list) rig.engine->dumpPileupForRead(out, 0, kContigLength, *r, at);
        });
    };
    const std::string before(1, contigBases()[size_t(site - 1)]);
    const std::string atSite(1, contigBases()[size_t(site)]);
    EXPECT_EQ(pileup(uint32_t(site)),
              "ref_0 60 " + atSite + " 30 R\nmis_0 60 " + std::string(1, altAt(site)) + " 20 N\ndel_0 60 D 16 N\n");
    // The base before a deletion stands for the deletion.
    EXPECT_EQ(pileup(uint32_t(site - 1)),
              "ref_0 60 " + before + " 30 R\nmis_0 60 " + before + " 20 R\ndel_0 60 " + before + " 30 N\n");
}

// ---------------------------------------------------------------- region loop

// The shard [1000, 2000) takes the pieces that start inside it, and no
// other: one reaching into it from before belongs to the shard before, one
// continuing past its end to the shard after.
TEST(Somassem2RegionLoop, ShardTest) {
    struct Case {
        const char* what;
        std::vector<Interval> pieces;
        const char* taken;  // per piece: t or f
    };
    const std::vector<Case> cases = {
        {"ending at the shard start", {{"chr1", 700, 1000}}, "f"},
        {"ending one past the shard start", {{"chr1", 900, 1001}}, "f"},
        {"starting at the shard start", {{"chr1", 1000, 1001}}, "t"},
        {"starting at the shard end, continuing", {{"chr1", 1800, 2000}, {"chr1", 2000, 2100}}, "tf"},
        {"going on past the shard end", {{"chr1", 1800, 2000}, {"chr1", 2000, 2300}, {"chr1", 2300, 2400}}, "tff"},
        {"starting at the shard end after a gap", {{"chr1", 1500, 1800}, {"chr1", 2000, 2100}}, "tf"},
        {"starting at the shard end, nothing before", {{"chr1", 2000, 2100}}, "f"},
        {"inside", {{"chr1", 1000, 1300}, {"chr1", 1300, 1600}}, "tt"},
    };
    Rig rig("");
    rig.threadCtx.shard.start = 1000;
    rig.threadCtx.shard.end = 2000;
    for (const Case& c : cases) {
        rig.engine->lastPieceStart = rig.engine->lastPieceEnd = 1000;
        std::string taken;
        for (const Interval& piece : c.pieces) taken += rig.engine->takesPiece(piece) ? 't' : 'f';
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

// The pieces the loop cuts, seen through the debug banner of every piece
// (piece, then its padded window): active sites near both contig ends and
// one in a gap between two work intervals.
TEST(Somassem2RegionLoop, PiecesAlongTheIntervals) {
    const int sites[] = {40, 1000, 1400, int(kContigLength) - 40};
    std::string reads;
    for (int site : sites)
        reads += makeReads({Reads::Ref, 17}, site, "r" + std::to_string(site)) +
                 makeReads({Reads::Mismatch, 3}, site, "m" + std::to_string(site));
    setenv("dbgloc", "*#1", 1);
    Rig rig(reads);
    unsetenv("dbgloc");
    // Two work intervals with a gap [1010, 1300) around the second site.
    const Interval intervals[] = {{"chr1", 0, 1010}, {"chr1", 1300, kContigLength}};
    rig.engine->shardItem = &intervals[1];
    rig.engine->shardIntervalIndex = 1;
    testing::internal::CaptureStderr();
    rig.engine->findActiveLoci(0, kContigLength);
    rig.engine->tracker.truncate(kContigLength);
    rig.engine->processRegions();
    const std::string banners = testing::internal::GetCapturedStderr();
    Somassem2::debugLocations().load("");
    std::vector<std::array<uint32_t, 4>> got;
    for (const std::string& line : olvex::test::splitLines(banners)) {
        if (line.empty() || line[0] != '@') continue;
        std::array<uint32_t, 4> b{};
        ASSERT_EQ(sscanf(line.c_str(), "@chr1:%u-%u chr1:%u-%u", &b[0], &b[1], &b[2], &b[3]), 4) << line;
        got.push_back(b);
    }
    ASSERT_FALSE(got.empty()) << banners;
    for (const auto& b : got) {
        EXPECT_LE(b[1] - b[0] + 1, 300u) << banners;
        EXPECT_FALSE(b[0] <= 1300 && b[1] > 1010) << "a piece in the gap:\n" << banners;
        EXPECT_EQ(b[2], b[0] > 100 ? b[0] - 100 : 1) << banners;
        EXPECT_EQ(b[3], std::min(b[1] + 100, kContigLength)) << banners;
    }
    EXPECT_EQ(got.front()[2], 1u) << banners;
    EXPECT_EQ(got.back()[3], kContigLength) << banners;
    bool nearFirst = false, nearGap = false;
    for (const auto& b : got) {
        nearFirst |= b[0] <= 41 && 41 <= b[1];
        nearGap |= b[1] == 1010;
    }
    EXPECT_TRUE(nearFirst) << banners;
    EXPECT_TRUE(nearGap) << "the region of the site before the gap ends at the interval's end:\n" << banners;
    rig.engine->shardItem = &rig.engine->ownInterval;
    rig.engine->shardIntervalIndex = 0;
}

// After the last region the reads from 100 bases before the point where
// cutting stopped are still needed; none below 0.
TEST(Somassem2RegionLoop, NeedFromAfterTheLastRegion) {
    struct Case {
        uint32_t end;  // the profile is fed over [0, end)
        bool zero;
    };
    for (const Case& c : {Case{kContigLength, false}, Case{80, true}}) {
        Rig rig("");
        rig.engine->findActiveLoci(0, c.end);
        rig.engine->processRegions();
        if (c.zero) {
            EXPECT_EQ(rig.engine->needFrom, 0u) << c.end;
        } else {
            ASSERT_GT(rig.engine->tracker.readyEnd, 100u);
            EXPECT_EQ(rig.engine->needFrom, rig.engine->tracker.readyEnd - 100) << c.end;
        }
    }
}

// ---------------------------------------------------------------- assembly

// The debug output (bit 4) of the locus pass and region loop over the whole
// of `contig`, with the reads and option words given.
std::string assemblyDebug(const std::string& contig, const std::string& reads, std::vector<std::string> words) {
    setenv("dbgloc", "*#4", 1);
    olvex::test::TumorNormalRig<Somassem2> rig("Somassem2", contig, reads, std::move(words));
    unsetenv("dbgloc");
    testing::internal::CaptureStderr();
    rig.engine->findActiveLoci(0, uint32_t(contig.size()));
    rig.engine->tracker.truncate(uint32_t(contig.size()));
    rig.engine->processRegions();
    const std::string out = testing::internal::GetCapturedStderr();
    Somassem2::debugLocations().load("");
    return out;
}

// The assembler choice of every mode on both sides of resample_depth (the
// pieces' depth is about 20) as the debug INFO line reports it, and the
// haplotypes found for a planted SNV and a planted deletion.
TEST(Somassem2Assembly, ChoiceAndHaplotypesPerMode) {
    const int snv = 1000, del = 2000;
    const std::string reads = makeReads({Reads::Ref, 10}, snv, "rs") + makeReads({Reads::Mismatch, 10}, snv, "ms") +
                              makeReads({Reads::Ref, 10}, del, "rd") + makeReads({Reads::Deletion2, 10}, del, "md");
    const char* kmer = "doFeatureAssemble=f doHCAssemble=t";
    const char* graph = "doFeatureAssemble=t doHCAssemble=f";
    const char* both = "doFeatureAssemble=t doHCAssemble=t";
    const char* none = "doFeatureAssemble=f doHCAssemble=f";
    struct Case {
        int mode;
        const char* below;  // the choice with resample_depth above the depth
        const char* above;  // and with resample_depth below the depth
    };
    const std::vector<Case> cases = {
        {0, kmer, kmer},   {1, kmer, graph}, {2, graph, graph}, {3, both, both},  {4, kmer, graph},   {5, none, none},
        {6, none, none},   {7, none, none},  {8, kmer, kmer},   {9, kmer, graph}, {10, graph, graph}, {11, both, both},
        {12, kmer, graph}, {13, none, none}, {14, none, none},  {15, none, none},
    };
    for (const Case& c : cases)
        for (const bool above : {false, true}) {
            const char* line = above ? c.above : c.below;
            const std::string what = "mode " + std::to_string(c.mode) + (above ? ", depth above resample_depth" : "");
            const std::string out =
                assemblyDebug(contigBases(), reads,
                              {"--assemble_mode", std::to_string(c.mode), "--resample_depth", above ? "1" : "10000"});
            EXPECT_EQ(countOf(out, line), 2u) << what << "\n" << out;
            // Both planted events: the reference and one alternate haplotype
            // each, cut to a callable span around the event.
            const bool any = line != none;
            EXPECT_EQ(countOf(out, "haplotype after assembleReads:2\n"), any ? 2u : 0u) << what;
            EXPECT_EQ(countOf(out, "haplotype after assembleReads:0\n"), any ? 0u : 2u) << what;
            EXPECT_EQ(out.find("\n#chr1:981-1021\n") != std::string::npos, any) << what;
            EXPECT_EQ(out.find("\n#chr1:1956-2046\n") != std::string::npos, any) << what;
        }
}

// On the simulated pair, tumor-only so that the germline variants are
// active too, the haplotype listings hold every planted variant: the
// somatic SNVs and the germline SNPs as written, the germline indels in a
// representation equivalent to the truth's (events are 0-based start-end,
// then the alternate bases).
TEST(Somassem2Assembly, ListingsHoldThePlantedVariants) {
    using olvex::test::dataPath;
    TempDir dir;
    // Tens of megabytes of listings: through files, not pipes.
    const auto r =
        olvex::test::runToFiles({"env", "dbgloc=*#4", olvex::test::olvexBin(), "-t", "1", "-r", dataPath("sim/ref.fa"),
                                 "-i", dataPath("somatic/tumor.bam"), "--interval", "chr1:1-15000,chr3:1-12000",
                                 "--algo", "Somassem2", "--tumor_sample", "T", dir.file("out.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> events;
    for (const std::string& line : olvex::test::splitLines(r.err)) {
        const size_t at = line.find("events=EventMap{");
        if (at == std::string::npos || line.find(" : bases=") == std::string::npos) continue;
        const size_t from = at + 16, to = line.find('}', from);
        for (size_t p = from; p < to;) {
            const size_t comma = std::min(line.find(',', p), to);
            if (comma > p) events.insert(line.substr(p, comma - p));
            p = comma + 1;
        }
    }
    std::vector<std::string> planted;
    for (const char* file : {"somatic/somatic.vcf", "somatic/germline.vcf.gz"})
        for (const std::string& line : olvex::test::splitLines(runOk({"bcftools", "view", "-H", dataPath(file)}))) {
            std::vector<std::string> col;
            for (size_t p = 0, tab; col.size() < 5; p = tab + 1) {
                tab = line.find('\t', p);
                col.push_back(line.substr(p, tab - p));
            }
            const long start = std::stol(col[1]) - 1, end = start + long(col[3].size());
            // A deletion's event covers the anchor and the deleted bases.
            std::string event = col[0] + ":" + std::to_string(start) + "-" + std::to_string(end) + "/" + col[4];
            // The insertion of CT after chr1:3728 T is listed as TC after
            // the G before it.
            if (event == "chr1:3727-3728/TCT") event = "chr1:3726-3727/GTC";
            planted.push_back(event);
        }
    ASSERT_EQ(planted.size(), 28u);
    for (const std::string& e : planted) EXPECT_TRUE(events.count(e)) << e;
}

// When the k-mer assembler leaves fewer than two haplotypes (k-mers longer
// than the reads), mode 4 falls back to the feature graph and finds the
// SNV; mode 12, the multi-k-mer assembler, does not fall back.
TEST(Somassem2Assembly, FallBackOnOneHaplotype) {
    const int snv = 1000;
    const std::string reads = makeReads({Reads::Ref, 10}, snv, "r") + makeReads({Reads::Mismatch, 10}, snv, "m");
    struct Case {
        int mode;
        bool fellBack;
    };
    for (const Case& c : {Case{4, true}, Case{12, false}}) {
        const std::string out =
            assemblyDebug(contigBases(), reads, {"--assemble_mode", std::to_string(c.mode), "--kmer_sizes", "60"});
        EXPECT_NE(out.find("after hc assembler, got 1 haplotypes"), std::string::npos) << c.mode << "\n" << out;
        EXPECT_EQ(out.find("after fg assembler, got 2 haplotypes") != std::string::npos, c.fellBack) << c.mode << "\n"
                                                                                                     << out;
        EXPECT_EQ(countOf(out, "haplotype after assembleReads:2\n"), c.fellBack ? 1u : 0u) << c.mode;
    }
}

// A piece wholly inside an (AT)n repeat, under the multi-k-mer modes: no
// k-mer of the window is unique, yet the growth of k ends and the piece is
// processed without a fault.
TEST(Somassem2Assembly, WhollyRepetitivePiece) {
    std::string contig = contigBases().substr(0, 1000);
    for (int i = 0; i < 400; ++i) contig += "AT";
    contig += contigBases().substr(1800, 1000);
    const int site = 1400;  // inside the repeat, 400 bases from each end
    std::string reads;
    for (int i = 0; i < 20; ++i) {
        const int start = site - 25 + (i % 4) * 2;
        std::string seq = contig.substr(size_t(start), 50);
        if (i % 2) seq[size_t(site - start)] = 'C';
        reads += tumorNormalSam("at" + std::to_string(i), 0, start + 1, 60, "50M", 0, 0, seq, std::string(50, '?'));
    }
    for (int mode = 8; mode <= 15; ++mode) {
        const std::string out = assemblyDebug(contig, reads, {"--assemble_mode", std::to_string(mode)});
        // Modes 8, 9, 11 and 12 grow k up to the read length and end with
        // the reference and one alternate; 10 and 11 through the feature
        // graph too; 13 to 15 assemble nothing.
        const bool kmer = mode != 10 && mode < 13;
        EXPECT_EQ(countOf(out, "after hc assembler, got 2 haplotypes"), kmer ? 1u : 0u) << mode << "\n" << out;
        EXPECT_EQ(countOf(out, "haplotype after assembleReads:0\n"), mode < 13 ? 0u : 1u) << mode;
        EXPECT_EQ(countOf(out, "haplotype after assembleReads:"), 1u) << mode;
    }
}

}  // namespace

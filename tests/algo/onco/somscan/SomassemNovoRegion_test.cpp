// The novo engine's region loop and region calling: which pieces a shard
// processes and how far they reach, the given-alleles VarMap, the assembly
// plan of each mode, the haplotype of a given allele, clips paired by read
// name, the well-modelled mark, the haplotype events of buildVariants, the
// realigned-read records (mapping qualities, tags), and end to end one shard
// over a planted SNV whose BAM samtools accepts and whose area line is
// written, and the phase span of two phased SNVs in their area line;
// through the executable, given alleles at a contig's start.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/NovoTestBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/pair/TumorNormalRegionSteps.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/AssemblerChoice.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "readdata/read/Read.h"
#include "support/HaplotypeSupport.h"
#include "support/TestSupport.h"

namespace SomassemNovoRegion_test {

using namespace olvex::test;

namespace {

constexpr uint32_t kContigLength = 2000;
// The planted SNV of the end-to-end fixture.
constexpr int kSite = 1000;

const std::string& contigBases() {
    static const std::string bases = randomBases(kContigLength, 4242);
    return bases;
}

char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

// Tumor reads of 100 bases every 5 bases over the sites (ascending), every
// other one with an SNV at each site; normal reads of the reference (none
// without a normal); three reads named "x" and one "y" far from the sites.
std::string fixtureReads(const std::vector<int>& sites = {kSite}, bool normal = true) {
    const std::string& c = contigBases();
    std::string sam;
    const std::string qual(100, 'I');
    int n = 0;
    for (int at = sites.back() - 95; at <= sites.front(); at += 5, ++n) {
        std::string seq = c.substr(size_t(at), 100);
        if (n % 2)
            for (int site : sites) seq[size_t(site - at)] = otherBase(seq[size_t(site - at)]);
        sam += tumorNormalSam("t" + std::to_string(n), 0, at + 1, 60, "100M", 0, 0, seq, qual, "t");
        if (normal)
            sam += tumorNormalSam("n" + std::to_string(n), 0, at + 1, 60, "100M", 0, 0, c.substr(size_t(at), 100), qual,
                                  "n");
    }
    for (int at : {1500, 1520, 1540})
        sam += tumorNormalSam("x", 0, at + 1, 45, "50M", 0, 0, c.substr(size_t(at), 50), std::string(50, 'I'), "t");
    sam += tumorNormalSam("y", 0, 1531, 45, "50M", 0, 0, c.substr(1530, 50), std::string(50, 'I'), "t");
    return sam;
}

struct Rig : TumorNormalRig<SomassemNovo> {
    explicit Rig(std::vector<std::string> words = {}, const std::vector<int>& sites = {kSite}, bool normal = true)
        : TumorNormalRig("NovoEngineTest", contigBases(), fixtureReads(sites, normal), std::move(words), normal) {}
    const Read* read(const std::string& name) {
        if (reads.empty()) cache->getReads(0, kContigLength, 0, reads);
        for (const Read* r : reads)
            if (name == r->name) return r;
        throw std::runtime_error("no read " + name);
    }
    ReadList reads;
};

std::string zTag(const bam1_t* b, const char* tag) {
    const uint8_t* p = bam_aux_find(b, tag);
    return p ? bam_aux_string(p) : "-";
}

std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char ch : line) {
        if (ch == '\t')
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

}  // namespace

// Which pieces a shard [1000, 2000) processes: those starting inside it,
// whatever they reach (the neighbour takes the others); the extended regions
// at the contig's ends.
TEST(NovoRegionLoop, PiecesSkipsAndExtensions) {
    struct Case {
        uint32_t start, end;
        bool taken;
    } cases[] = {
        {600, 900, false},    // before the shard
        {700, 1000, false},   // ends at the shard start
        {950, 1100, false},   // reaches into the shard: the previous shard's
        {1000, 1300, true},   // at the shard start
        {1800, 2100, true},   // reaching past the shard end
        {1999, 2000, true},   // the last base
        {2000, 2100, false},  // the next shard's, also after a piece ending at the shard end
    };
    for (const Case& c : cases)
        EXPECT_EQ(SomassemNovoBase::Engine::takesPiece(Interval{"chr1", c.start, c.end}, 1000, 2000), c.taken)
            << c.start;
    struct Reach {
        uint32_t start, end, wantStart, wantEnd;
    } reaches[] = {{30, 200, 0, 300}, {1000, 1300, 900, 1400}, {4660, 4960, 4560, 5000}, {100, 400, 0, 500}};
    for (const Reach& r : reaches) {
        const Interval got = SomassemNovoBase::Engine::extendPiece(Interval{"chr1", r.start, r.end}, 5000);
        EXPECT_EQ(std::make_pair(got.start, got.end), std::make_pair(r.wantStart, r.wantEnd)) << r.start;
    }
}

// The given records of the piece [1000, 1300) (extended to [900, 1400)):
// FILTER, normalisation, several ALTs, a REF past the extended end, a
// record past the piece.
TEST(NovoRegionLoop, GivenAllelesVarMap) {
    TempDir dir;
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kContigLength) +
                      ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::pair<int, std::string> records[] = {
        {1010, "ACGT\tAT\t.\tPASS"},
        {1051, "AC\tAG\t.\t."},
        {1101, "CA\t*\t.\t."},
        {1151, "A\tA\t.\t."},
        {1201, "A\tG\t.\tLowQual"},
        {1251, "A\tT,C\t.\t."},
        {1291, std::string(120, 'A') + "\tA\t.\t."},
        {1301, "A\tG\t.\t."},
    };
    for (const auto& [pos, rest] : records) vcf += "chr1\t" + std::to_string(pos) + "\t.\t" + rest + "\t.\n";
    Rig rig({"--given", writeIndexedVcf(dir, "given", vcf)});
    SomassemNovoBase::Engine& e = *rig.engine;
    ASSERT_NE(e.given, nullptr);
    e.given->advance(0, kContigLength);
    SomassemNovoBase::VarMap varMap;
    const Interval piece{"chr1", 1000, 1300};
    e.buildGivenVarMap(piece, SomassemNovoBase::Engine::extendPiece(piece, kContigLength), varMap);
    std::map<int, std::vector<std::string>> got;
    for (const auto& [p, list] : varMap)
        for (const TumorNormalVarEntry& v : list) {
            EXPECT_EQ(v.hapIndex, -1);
            got[p].push_back(std::string(v.ref, size_t(v.refLen)) + ">" + std::string(v.alt, size_t(v.altLen)));
        }
    EXPECT_EQ(got, (std::map<int, std::vector<std::string>>{
                       {1009, {"ACG>A"}}, {1051, {"C>G"}}, {1100, {"C>"}}, {1250, {"A>T", "A>C"}}}));
}

// The plan assemblePiece takes: each mode at depth 9999 and 10000 of 10000,
// and with a given allele.
TEST(NovoAssembly, PlanOfEachMode) {
    auto plan = [](int mode, int depth, bool given) {
        const AssemblerChoice c = chooseAssemblers(mode, depth, 10000, given, false);
        return std::string(c.kmer ? (c.multiKmer ? "m" : "k") : "-") + (c.featureGraph ? "f" : "-") +
               (c.featureGraphWhenFew ? "w" : "-");
    };
    struct Case {
        int mode, depth;
        bool given;
        const char* want;
    } cases[] = {
        {1, 9999, false, "k--"},  {1, 10000, false, "-f-"},  // the assembler alone, the feature graph alone
        {4, 9999, false, "k-w"},                             // the feature graph after fewer than two haplotypes
        {12, 9999, false, "m--"},                            // not under the multi-k-mer bit
        {9, 9999, false, "m--"},  {2, 9999, false, "-f-"},  {2, 9999, true, "k--"},
        {5, 9999, false, "---"},  {0, 10000, false, "k--"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan(c.mode, c.depth, c.given), c.want) << c.mode << " at " << c.depth << " given " << c.given;
}

// Given alleles in a region [1000, 1300): an insertion, a deletion, an SNV;
// an entry without alternate and a haplotype event make none.
TEST(NovoAssembly, GivenAlleleHaplotypes) {
    const std::string bases = contigBases().substr(1000, 300);
    const Haplotype ref = Haplotype::reference(bases.data(), bases.size(), GenomeLoc{1000, 1300, "chr1"});
    const char* at = bases.data() + 100;
    const std::string ins = std::string(1, at[0]) + "TT", snv(1, otherBase(at[50]));
    TumorNormalVarMap given;
    given[1100].push_back(TumorNormalVarEntry{-1, at, 1, 0, ins.data(), 3, 0});
    given[1200].push_back(TumorNormalVarEntry{-1, at + 100, 3, 0, at + 100, 1, 0});
    given[1150].push_back(TumorNormalVarEntry{-1, at + 50, 1, 0, snv.data(), 1, 0});
    given[1160].push_back(TumorNormalVarEntry{-1, at + 60, 1, 0, at + 60, 0, 0});
    given[1170].push_back(TumorNormalVarEntry{2, at + 70, 1, 0, snv.data(), 1, 0});
    std::vector<char> buffer;
    std::vector<std::unique_ptr<Haplotype>> haps;
    makeGivenAlleleHaplotypes(given, ref, buffer, haps);
    ASSERT_EQ(haps.size(), 3u);
    const std::pair<std::string, size_t> want[] = {{"101M2I199M", 302}, {"300M", 300}, {"201M2D97M", 298}};
    for (size_t i = 0; i < haps.size(); ++i) {
        EXPECT_EQ(haps[i]->cigar.toString(), want[i].first) << i;
        EXPECT_EQ(haps[i]->len, want[i].second) << i;
        EXPECT_FALSE(haps[i]->isRef);
        EXPECT_EQ(haps[i]->genomeLoc.start, 1000);
    }
    EXPECT_EQ(std::string(haps[0]->bases, 103), bases.substr(0, 101) + "TT");
    EXPECT_EQ(haps[1]->bases[150], snv[0]);
    EXPECT_EQ(std::string(haps[2]->bases + 201, 97), bases.substr(203));
}

// By base quality the clips are sorted, then paired by name in clip order:
// three clips of "x" link the second and the third to the first, and the
// first to the third.
TEST(NovoRegionClips, PairedByNameInClipOrder) {
    Rig rig;
    ReadList reads;
    rig.cache->getReads(1490, 1600, 0, reads);
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    makeRegionClips(Interval{"chr1", 1490, 1600}, reads, true, 10, true, clips, mates);
    std::vector<std::string> names;
    for (const ReadClip& c : clips) names.push_back(c.read->name);
    ASSERT_EQ(names, (std::vector<std::string>{"x", "x", "y", "x"}));
    EXPECT_EQ(mates, (std::vector<int>{3, 0, -1, 0}));
}

// A clip is well modelled when some haplotype scores at least -4 x
// min(ceil(0.02 x length), max_error_per_read).
TEST(NovoRegionCalling, WellModelledMark) {
    struct Case {
        int length;
        double maxError;
        std::vector<double> row;
        bool well;
    } cases[] = {
        {150, 3, {-20, -3.9}, true},    // t = 3: -3.9 >= -12
        {150, 3, {-12.5, -30}, false},  // -12.5 < -12
        {150, 2, {-8, -30}, true},      // t = 2: -8 >= -8
        {50, 2, {-4.1, -9}, false},     // t = ceil(1.0) = 1
        {51, 2, {-7.9, -9}, true},      // t = ceil(1.02) = 2
        {150, 3, {std::nan(""), -1}, false},
    };
    for (const Case& c : cases) {
        ReadClip clip;
        clip.eoff = c.length;
        std::vector<int> status = {CLIP_PASS_BASE_FILTER};
        markWellModeled({clip}, c.row, 2, c.maxError, status);
        EXPECT_EQ((status[0] & CLIP_WELL_MODELED) != 0, c.well) << c.length << " " << c.row[0];
        EXPECT_TRUE(status[0] & CLIP_PASS_BASE_FILTER);
    }
}

// The events of the haplotypes of [100, 112): a plain SNV, an SNV and an
// insertion at one start widened into one entry, an alternate with an N;
// in given mode only the position the map holds.
TEST(NovoRegionCalling, BuildVariants) {
    const std::string r = "ACGTACGTACGT";
    const std::unique_ptr<Haplotype> ref = haplotype(r, 100, 112, "12M", true);
    const std::unique_ptr<Haplotype> snv = haplotype("ACTTACGTACGT", 100, 112, "12M");
    const std::unique_ptr<Haplotype> both = haplotype("ACTGGTACGTACGT", 100, 112, "3M2I9M");
    const std::unique_ptr<Haplotype> withN = haplotype("ACGTACGTNCGT", 100, 112, "12M");
    const std::vector<const Haplotype*> haps = {ref.get(), snv.get(), both.get(), withN.get()};
    auto entries = [](const TumorNormalVarMap& m) {
        std::map<int, std::vector<std::string>> out;
        for (const auto& [p, list] : m)
            for (const TumorNormalVarEntry& e : list)
                out[p].push_back(std::to_string(e.hapIndex) + ":" + std::string(e.ref, size_t(e.refLen)) + ">" +
                                 std::string(e.alt, size_t(e.altLen)) + (e.word & kIndelEntry ? " indel" : ""));
        return out;
    };
    TumorNormalVarMap varMap;
    std::vector<Allele> alleles;
    SomassemNovoBase::Engine::buildVariants(*ref, haps, varMap, alleles, false);
    // The SNV and the insertion of haplotype 2 at 102 make one entry of the
    // larger lengths; the N of haplotype 3 makes none.
    EXPECT_EQ(entries(varMap), (std::map<int, std::vector<std::string>>{{102, {"1:G>T", "2:G>TGG"}}}));
    ASSERT_EQ(alleles.size(), 4u);
    EXPECT_EQ(alleles[0].mark, 1);
    EXPECT_EQ(alleles[2].length, 14);

    TumorNormalVarMap given;
    given[104];
    alleles.clear();
    SomassemNovoBase::Engine::buildVariants(*ref, haps, given, alleles, true);
    EXPECT_EQ(given.count(102), 0u);
    EXPECT_EQ(alleles.size(), 4u) << "every haplotype adds its allele";
}

// The realigned-read records of a region: a realigned, well-modelled read
// takes round(10 x gap) clamped to 254; one realigned but poorly modelled
// is written as it was with mapping quality 0; a rejected row keeps the
// read's own.
TEST(NovoRealignedBam, MappingQualitiesAndTags) {
    Rig rig({"--bam_output", "{dir}/real.bam"});
    SomassemNovoBase::Engine& e = *rig.engine;
    ASSERT_NE(e.hapBamWriter, nullptr);
    const std::string bases = contigBases().substr(900, 300);
    const Haplotype ref = Haplotype::reference(bases.data(), bases.size(), GenomeLoc{900, 1200, "chr1"});
    Haplotype alt(ref), third(ref);
    alt.isRef = third.isRef = false;
    struct Case {
        const char* read;
        bool realigned;
        bool well;
        std::vector<double> row;
        std::string want;
    } cases[] = {
        {"t0", true, true, {-10, -13.5, -20}, "35 H1"},  {"t2", true, false, {-10, -13.5, -20}, "0 H-1"},
        {"t4", false, true, {-10, -13.5, -20}, "0 H-1"}, {"t6", false, false, {std::nan(""), 0, 0}, "60 H-1"},
        {"t8", true, true, {-10, -40, -41}, "254 H0"},
    };
    std::vector<ReadClip> before, clips;
    std::vector<int> status;
    std::vector<double> rows;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    clips.reserve(std::size(cases));
    for (const Case& c : cases) {
        before.push_back(wholeReadClip(rig.read(c.read)));
        clips.push_back(before.back());
        if (c.realigned)
            owned.push_back(std::make_unique<RealignedRead>(clips.back(), clips.back().read->pos,
                                                            std::vector<uint32_t>{100u << 4},
                                                            c.want == "254 H0" ? 0 : 1, false));
        status.push_back(CLIP_PASS_BASE_FILTER | (c.well ? CLIP_WELL_MODELED : 0));
        rows.insert(rows.end(), c.row.begin(), c.row.end());
    }
    writeRealignedRegion(*e.hapBamWriter, Interval{"chr1", 1000, 1100}, ref, {&ref, &alt, &third}, clips, rows, &before,
                         &status);
    std::map<std::string, std::string> got;
    int haplotypes = 0;
    for (const BamRecordPtr& b : e.hapBamWriter->heap) {
        const std::string name = bam_qname(b.get());
        if (name == "HAPLOTYPE") {
            ++haplotypes;
            EXPECT_EQ(zTag(b.get(), "ZR"), "-");
            EXPECT_EQ(zTag(b.get(), "ZH").rfind("A900_1200_H", 0), 0u);
            continue;
        }
        const std::string zh = zTag(b.get(), "ZH");
        got[name] = std::to_string(b->core.mapq) + " " + zh.substr(zh.rfind('_') + 1);
        EXPECT_EQ(zTag(b.get(), "ZR").rfind(zh + "_R", 0), 0u) << name;
    }
    EXPECT_EQ(haplotypes, 3);
    for (const Case& c : cases) EXPECT_EQ(got[c.read], c.want) << c.read;
}

// One shard over the fixture: needFrom before anything is fed; the planted
// SNV's region is assembled and called (its one record); its area line is
// written and the BAM part holds the haplotypes
// (ZH) and every read (ZH and ZR), which samtools reads.
TEST(NovoRegionLoop, ShardEndToEnd) {
    Rig rig({"--area_info", "{dir}/area.txt", "--bam_output", "{dir}/real.bam"});
    SomassemNovoBase::Engine& e = *rig.engine;
    // Nothing fed yet: the tracker's cut stands below 100, so reads are
    // needed from the contig start.
    e.needFrom = 500;
    e.processActiveRegions();
    EXPECT_EQ(e.needFrom, 0u);
    e.step(0, kContigLength);
    std::unique_ptr<SomassemNovoBase::Result> result(dynamic_cast<SomassemNovoBase::Result*>(e.stop()));
    ASSERT_NE(result, nullptr);
    // The planted SNV's record in the shard's VCF part.
    int records = 0;
    for (const std::string& line : splitLines(readFile(result->part.path())))
        if (line.rfind("chr1\t", 0) == 0) {
            ++records;
            EXPECT_EQ(tabFields(line)[1], std::to_string(kSite + 1)) << line;
        }
    EXPECT_EQ(records, 1);
    const std::vector<std::string> area = splitLines(readFile(result->areaInfoPart.path()));
    ASSERT_FALSE(area.empty());
    for (const std::string& line : area) {
        if (line.empty()) continue;
        const std::vector<std::string> f = tabFields(line);
        ASSERT_EQ(f.size(), 11u) << line;
        EXPECT_EQ(f[0], "chr1");
        EXPECT_LE(std::stoi(f[1]), kSite + 1);
        EXPECT_GT(std::stoi(f[2]), kSite);
    }
    const std::string bam = result->hapBamPart.path();
    runOk({"samtools", "quickcheck", bam});
    int haplotypes = 0, reads = 0;
    for (const std::string& line : splitLines(runOk({"samtools", "view", bam}))) {
        if (line.empty()) continue;
        EXPECT_NE(line.find("\tZH:Z:A"), std::string::npos) << line;
        if (line.rfind("HAPLOTYPE\t", 0) == 0) {
            ++haplotypes;
        } else {
            ++reads;
            EXPECT_NE(line.find("\tZR:Z:A"), std::string::npos) << line;
        }
    }
    EXPECT_GE(haplotypes, 2);
    EXPECT_GT(reads, 20);
    e.start();
}

// A given allele alone within the first k-mer of a contig (positions 1 to
// 10 at the smallest k-mer size 10): no reference base lies before it for
// its branch to join, so the assembler returns no haplotype of it; it is
// still called, one contig per case, without reads and under tumor reads
// carrying it. The records are read back with bcftools, at 1 and 3
// threads alike.
TEST(NovoGivenAlleles, ContigStartWithAndWithoutReads) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        int pos;            // 1-based
        int refLen;         // REF's length
        std::string added;  // bases after REF's first base ("-": a deletion, "": an SNV)
        bool reads;         // tumor reads from positions 1 to 30 carrying the SNV, normal reads of the reference
    };
    const std::vector<Case> cases = {{1, 1, "", false},    {5, 1, "", false}, {7, 2, "-", false},
                                     {10, 1, "GT", false}, {3, 1, "", true},  {10, 1, "", true}};
    constexpr size_t kLength = 400;
    TempDir dir;
    std::string fasta, vcf = "##fileformat=VCFv4.2\n";
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "c" + std::to_string(i);
        fasta += ">" + name + "\n" + randomBases(kLength, uint32_t(90 + i)) + "\n";
        vcf += "##contig=<ID=" + name + ",length=400>\n";
        sam += "@SQ\tSN:" + name + "\tLN:400\n";
    }
    writeFile(dir.file("ref.fa"), fasta);
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    sam += "@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n";
    std::vector<std::string> want;
    const std::string qual(100, 'I');
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "c" + std::to_string(i), bases = randomBases(kLength, uint32_t(90 + i));
        const std::string ref = bases.substr(size_t(c.pos - 1), size_t(c.refLen));
        const std::string alt = c.added == "-"    ? ref.substr(0, 1)
                                : c.added.empty() ? std::string(1, otherBase(ref[0]))
                                                  : ref + c.added;
        vcf += name + "\t" + std::to_string(c.pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t.\n";
        want.push_back(name + "\t" + std::to_string(c.pos) + "\t" + ref + "\t" + alt);
        for (int at = 0; c.reads && at < 30; ++at) {
            std::string seq = bases.substr(size_t(at), 100);
            if (c.pos - 1 >= at) seq[size_t(c.pos - 1 - at)] = alt[0];
            const std::string tail = "\t0\t" + name + "\t" + std::to_string(at + 1) + "\t60\t100M\t*\t0\t0\t";
            sam += "t" + std::to_string(i) + "_" + std::to_string(at) + tail + seq + "\t" + qual + "\tRG:Z:t\n";
            sam += "n" + std::to_string(i) + "_" + std::to_string(at) + tail + bases.substr(size_t(at), 100) + "\t" +
                   qual + "\tRG:Z:n\n";
        }
    }
    const std::string given = writeIndexedVcf(dir, "given", vcf);
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
    runOk({"samtools", "index", dir.file("in.bam")});
    std::string first;
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file(std::string("out") + threads + ".vcf.gz");
        const CommandResult r =
            run({olvexBin(), "-t", threads, "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Somscan",
                 "--tumor_sample", "T", "--normal_sample", "N", "--given", given, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string records = runOk({"bcftools", "query", "-f", "%CHROM\\t%POS\\t%REF\\t%ALT\\n", out});
        std::vector<std::string> got;
        for (const std::string& line : splitLines(records))
            if (!line.empty()) got.push_back(line);
        EXPECT_EQ(got, want);
        if (first.empty()) first = runOk({"bcftools", "view", "-H", out});
        EXPECT_EQ(runOk({"bcftools", "view", "-H", out}), first);
    }
}

// The phase span of a region reaches its area line: two SNVs carried by the
// same tumor reads make one group (PGT "0|1" and the first record's PID on
// both, in every sample), and the line's phase_span is the last record's POS
// less the first's, counted once per phased sample; a lone SNV, or phasing
// off, leaves 0.
TEST(NovoRegionLoop, PhaseSpanReachesAreaLine) {
    struct Case {
        const char* name;
        std::vector<int> sites;
        bool normal;
        std::vector<std::string> words;
        int phasedSamples;  // samples whose phase call counts the group
    } cases[] = {
        {"two SNVs, tumor and normal", {kSite, kSite + 12}, true, {}, 2},
        {"two SNVs, tumor only", {kSite, kSite + 12}, false, {}, 1},
        {"a lone SNV", {kSite}, true, {}, 0},
        {"two SNVs, phasing off", {kSite, kSite + 12}, true, {"--phasing", "0"}, 0},
    };
    const auto split = [](const std::string& text, char sep) {
        std::vector<std::string> out(1);
        for (char ch : text) {
            if (ch == sep)
                out.emplace_back();
            else
                out.back() += ch;
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"--area_info", "{dir}/area.txt"});
        Rig rig(words, c.sites, c.normal);
        SomassemNovoBase::Engine& e = *rig.engine;
        e.step(0, kContigLength);
        std::unique_ptr<SomassemNovoBase::Result> result(dynamic_cast<SomassemNovoBase::Result*>(e.stop()));
        ASSERT_NE(result, nullptr);
        // Per record its POS and, per sample, "PGT PID" ("- -" when unset).
        std::vector<int> pos;
        std::vector<std::string> got, want;
        std::string pid;
        for (const std::string& line : splitLines(readFile(result->part.path()))) {
            if (line.rfind("chr1\t", 0) != 0) continue;
            const std::vector<std::string> f = tabFields(line);
            ASSERT_EQ(f.size(), c.normal ? 11u : 10u) << line;
            pos.push_back(std::stoi(f[1]));
            if (pid.empty()) pid = f[1] + "_" + f[3] + "_" + split(f[4], ',')[0];
            const std::vector<std::string> keys = split(f[8], ':');
            for (size_t k = 9; k < f.size(); ++k) {
                const std::vector<std::string> values = split(f[k], ':');
                std::string pgtPid[2] = {"-", "-"};
                for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
                    if ((keys[i] == "PGT" || keys[i] == "PID") && values[i] != ".")
                        pgtPid[keys[i] == "PID"] = values[i];
                got.push_back(pgtPid[0] + " " + pgtPid[1]);
            }
        }
        ASSERT_EQ(pos.size(), c.sites.size());
        for (size_t i = 0; i < pos.size(); ++i) EXPECT_EQ(pos[i], c.sites[i] + 1);
        for (size_t k = 0; k < got.size(); ++k) want.push_back(c.phasedSamples ? "0|1 " + pid : "- -");
        EXPECT_EQ(got, want);

        int regionLines = 0;
        for (const std::string& line : splitLines(readFile(result->areaInfoPart.path()))) {
            if (line.empty()) continue;
            const std::vector<std::string> f = tabFields(line);
            ASSERT_EQ(f.size(), 11u) << line;
            const bool holdsCalls = std::stoi(f[1]) <= pos.front() && std::stoi(f[2]) >= pos.back();
            regionLines += holdsCalls;
            EXPECT_EQ(std::stoi(f[10]), holdsCalls ? c.phasedSamples * (pos.back() - pos.front()) : 0) << line;
        }
        EXPECT_EQ(regionLines, 1);
        e.start();
    }
}

}  // namespace SomassemNovoRegion_test

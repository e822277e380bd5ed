// Somassem2's genotyping of a piece: the realigned-read BAM records an
// engine makes (mapping qualities, tags, how far the writer is flushed),
// and end to end on the simulated tumor/normal pair the BAM as samtools
// reads it, the same for one and eight threads, with the debug checks on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/ReadMarks.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace Somassem2Genotype_test {

namespace {

using namespace olvex::test;

constexpr uint32_t kContigLength = 1500;

const std::string& contigBases() {
    static const std::string bases = randomBases(kContigLength, 77);
    return bases;
}

// Reads of 50 reference bases, mapping quality 45: name -> 0-based start.
const std::map<std::string, int> kReads = {{"at0", 0},      {"at20", 20},   {"at950", 950}, {"at990", 990},
                                           {"gap32", 1100}, {"poor", 1100}, {"own", 1100},  {"tie", 1100}};

struct Rig : TumorNormalRig<Somassem2> {
    Rig() : TumorNormalRig("Somassem2", contigBases(), fixture(), {"--bam_output", "{dir}/hap.bam"}) {}
    static std::string fixture() {
        std::string sam;
        for (const auto& [name, at] : kReads)
            sam += tumorNormalSam(name, 0, at + 1, 45, "50M", 0, 0, contigBases().substr(size_t(at), 50),
                                  std::string(50, '?'));
        // Two mates overlapping by 30 bases, and a read of 20 bases.
        for (int at : {1200, 1220})
            sam += tumorNormalSam("mate", 0, at + 1, 45, "50M", 0, 0, contigBases().substr(size_t(at), 50),
                                  std::string(50, '?'));
        sam += tumorNormalSam("short", 0, 1231, 45, "20M", 0, 0, contigBases().substr(1230, 20), std::string(20, '?'));
        return sam;
    }
    // The clips over the whole reads of that name.
    std::vector<ReadClip> clips(const std::string& name) {
        if (reads.empty()) cache->getReads(0, kContigLength, int(algo->param.read_flag_mask), reads);
        std::vector<ReadClip> out;
        for (const Read* r : reads)
            if (name == r->name) out.push_back(wholeReadClip(r));
        if (out.empty()) throw std::runtime_error("no read " + name);
        return out;
    }
    ReadClip clip(const std::string& name) { return clips(name).front(); }
    ReadList reads;
};

// The Z tags of a record, "ZH:... ZR:...".
std::string zTags(const bam1_t* b) {
    std::string out;
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = bam_aux(b) + b->l_aux;
    while (p + 3 <= end && p[2] == 'Z') {
        const char* value = reinterpret_cast<const char*>(p + 3);
        out += (out.empty() ? "" : " ") + std::string(reinterpret_cast<const char*>(p), 2) + ":" + value;
        p += 3 + strlen(value) + 1;
    }
    return out;
}

// name -> "mapq tags" of what waits in the engine's writer.
std::map<std::string, std::string> waiting(const Rig& rig) {
    std::map<std::string, std::string> out;
    for (const BamRecordPtr& b : rig.engine->hapBamWriter->heap) {
        std::string key = bam_qname(b.get());
        if (key == "HAPLOTYPE") key += std::to_string(b->core.pos);
        if (out.count(key)) key += "'";
        out[key] = std::to_string(b->core.mapq) + " " + zTags(b.get());
    }
    return out;
}

struct Window {
    std::unique_ptr<Haplotype> ref, alt;
    std::vector<const Haplotype*> haps;
    Window(int start, int end, bool two) {
        const std::string bases = contigBases().substr(size_t(start), size_t(end - start));
        ref = std::make_unique<Haplotype>(Haplotype::reference(bases.data(), bases.size(), {start, end, "chr1"}));
        ref->setBases(bases.data(), bases.size());
        haps.push_back(ref.get());
        if (!two) return;
        alt = std::make_unique<Haplotype>(*ref);
        alt->isRef = false;
        haps.push_back(alt.get());
    }
};

}  // namespace

// Mapping qualities from the rows (a 3.2 gap, poorly modelled, filtered, a
// tie, one haplotype), the tags of haplotypes and reads, and the writer
// flushed to 0 for a piece at 50 and to 900 for one at 1000.
TEST(Somassem2RealignedBam, RecordsOfAPiece) {
    Rig rig;
    ASSERT_NE(rig.engine->hapBamWriter, nullptr);
    {
        Window w(0, 300, true);
        const std::vector<ReadClip> clips = {rig.clip("at0"), rig.clip("at20"), rig.clip("at950")};
        const std::vector<double> rows = {-1, -1, -1, -1, -1, -1};
        rig.engine->writeRealignedReads(Interval{"chr1", 50, 120}, *w.ref, w.haps, clips, rows);
        EXPECT_EQ(waiting(rig), (std::map<std::string, std::string>{
                                    {"HAPLOTYPE0", "60 ZH:A0_300_H0"},
                                    {"HAPLOTYPE0'", "60 ZH:A0_300_H1"},
                                    {"at0", "0 ZH:A0_300_H-1 ZR:A0_300_H-1_R0"},
                                    {"at20", "0 ZH:A0_300_H-1 ZR:A0_300_H-1_R1"},
                                    {"at950", "0 ZH:A0_300_H-1 ZR:A0_300_H-1_R2"},
                                }));
    }
    {
        Window w(1000, 1300, true);
        const std::vector<ReadClip> clips = {rig.clip("gap32"), rig.clip("poor"), rig.clip("own"), rig.clip("tie")};
        const std::vector<double> rows = {-5.2, -2.0, std::nan(""), -1, excludedMark(), 0, -3, -3};
        rig.engine->writeRealignedReads(Interval{"chr1", 1000, 1100}, *w.ref, w.haps, clips, rows);
        EXPECT_EQ(waiting(rig), (std::map<std::string, std::string>{
                                    {"HAPLOTYPE1000", "60 ZH:A1000_1300_H0"},
                                    {"HAPLOTYPE1000'", "60 ZH:A1000_1300_H1"},
                                    {"at950", "0 ZH:A0_300_H-1 ZR:A0_300_H-1_R2"},
                                    {"gap32", "32 ZH:A1000_1300_H-1 ZR:A1000_1300_H-1_R0"},
                                    {"poor", "0 ZH:A1000_1300_H-1 ZR:A1000_1300_H-1_R1"},
                                    {"own", "45 ZH:A1000_1300_H-1 ZR:A1000_1300_H-1_R2"},
                                    {"tie", "0 ZH:A1000_1300_H-1 ZR:A1000_1300_H-1_R3"},
                                }));
    }
    {
        Window w(1000, 1300, false);
        rig.engine->hapBamWriter->flush(1500);
        rig.engine->writeRealignedReads(Interval{"chr1", 1000, 1100}, *w.ref, w.haps, {rig.clip("gap32")}, {-1});
        EXPECT_EQ(waiting(rig)["gap32"], "0 ZH:A1000_1300_H-1 ZR:A1000_1300_H-1_R0") << "one haplotype";
        try {
            rig.engine->writeRealignedReads(Interval{"chr1", 1000, 1100}, *w.ref, w.haps, {rig.clip("at990")}, {-1});
            ADD_FAILURE() << "a read before the window";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "b->core.pos >= (int)s");
        }
    }
}

namespace {

// The engine of Somassem2 answering as Somassem's.
struct SomassemLike : Somassem2::Engine {
    using Somassem2::Engine::Engine;
    const TumorNormalRules& rules() const override { return Somassem::regionRules(); }
};

}  // namespace

// The listing of debug bit 16 before the likelihoods, per engine: its
// header, the clips the engine's filter keeps (Somassem not the read of 20
// bases) and their qualities (Somassem2's with the mate overlap applied:
// at most 20 where the mates agree).
TEST(Somassem2Likelihoods, ScoredClipsListedPerEngine) {
    Rig rig;
    SomassemLike somassem(&rig.threadCtx, rig.algo.get());
    const Window w(1000, 1300, false);
    const std::vector<Allele> alleles = {Allele{w.ref->bases, int32_t(w.ref->len), 1}};
    const std::string mate1 = contigBases().substr(1200, 50), mate2 = contigBases().substr(1220, 50),
                      shortRead = contigBases().substr(1230, 20), q30 = std::string(50, '?');
    const std::string lines = "R0\tT\tmate\t1201\t45\t0\t" + mate1 + "\t" + q30.substr(0, 20) + std::string(30, '5') +
                              "\nR1\tT\tmate\t1221\t45\t0\t" + mate2 + "\t" + std::string(30, '5') + q30.substr(0, 20) +
                              "\n";
    struct Case {
        Somassem2::Engine* engine;
        std::string listing;
        bool shortScored;
    } cases[] = {
        {rig.engine.get(),
         "c reads after filtering:\n" + lines + "R2\tT\tshort\t1231\t45\t0\t" + shortRead + "\t" +
             std::string(20, '?') + "\n",
         true},
        {&somassem,
         "reads after filtering:\nR0\tT\tmate\t1201\t45\t0\t" + mate1 + "\t" + q30 + "\nR1\tT\tmate\t1221\t45\t0\t" +
             mate2 + "\t" + q30 + "\n",
         false},
    };
    for (const Case& c : cases) {
        std::vector<ReadClip> clips = rig.clips("mate");
        clips.push_back(rig.clip("short"));
        ASSERT_TRUE(clips[0].linkMate(clips[1]));
        std::vector<int> status;
        std::vector<double> likelihoods;
        testing::internal::CaptureStderr();
        c.engine->pairhmm(Interval{"chr1", 1200, 1250}, Interval{"chr1", 1000, 1300}, alleles, clips, 0x10, status,
                          likelihoods);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.listing);
        ASSERT_EQ(status.size(), 3u);
        EXPECT_EQ(status[2], c.shortScored ? CLIP_PASS_BASE_FILTER : 0);
        EXPECT_EQ(std::isnan(likelihoods[2]), !c.shortScored);
        EXPECT_LT(likelihoods[0], 0);
    }
}

namespace {

const std::string kTumor = "somatic/tumor.bam", kNormal = "somatic/normal.bam";

// Somassem2 on the simulated pair with the realigned-read BAM; the
// environment's `phmm` pins the likelihood engine. Returns the records.
std::string runPair(const TempDir& dir, const std::string& name, const std::string& threads,
                    const std::vector<std::string>& more, std::string* err = nullptr) {
    const std::string bam = dir.file(name + ".bam");
    std::vector<std::string> words = {
        "-r",        dataPath("sim/ref.fa"), "-i", dataPath(kTumor),  "-i", dataPath(kNormal), "-t", threads, "--algo",
        "Somassem2", "--tumor_sample",       "T",  "--normal_sample", "N",  "--bam_output",    bam};
    words.insert(words.end(), more.begin(), more.end());
    words.push_back(dir.file(name + ".vcf.gz"));
    CommandResult r = run(withOlvex(words));
    EXPECT_EQ(r.status, 0) << r.err;
    if (err) *err = r.err;
    runOk({"samtools", "quickcheck", bam});
    runOk({"samtools", "index", bam});
    return runOk({"samtools", "view", bam});
}

}  // namespace

// The BAM of the pair: valid and indexable, haplotypes tagged
// A<s>_<e>_H<j> with their region's indices, every read tagged ZH and ZR
// with a haplotype of its region; the records are the same for -t 1 and
// -t 8 with tasks of 100 cells, of one row and uncut, with the cigar checks of debug bit 16 on
// every piece, and with the chunk dump of bit 8 on one piece at -t 8 (the
// thread keeps the debug mutex while it works through its own chunks).
TEST(Somassem2RealignedBam, PairEndToEnd) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    setenv("phmm", "frh", 1);
    const std::string one = runPair(dir, "one", "1", {});
    const std::string eight = runPair(dir, "eight", "8", {"--phmm_chunk_size", "100"});
    const std::string uncut = runPair(dir, "uncut", "8", {"--phmm_chunk_size", "0"});
    const std::string rows = runPair(dir, "rows", "8", {"--phmm_chunk_size", "1"});
    std::string checks, chunks;
    setenv("dbgloc", "*#16", 1);
    const std::string checked = runPair(dir, "checked", "8", {"--phmm_chunk_size", "100"}, &checks);
    setenv("dbgloc", "chr1:2600-2800#24", 1);
    const std::string dumped = runPair(dir, "dumped", "8", {"--phmm_chunk_size", "100"}, &chunks);
    unsetenv("dbgloc");
    unsetenv("phmm");
    EXPECT_EQ(eight, one);
    EXPECT_EQ(uncut, one);
    EXPECT_EQ(rows, one);
    EXPECT_EQ(checked, one);
    EXPECT_EQ(dumped, one);
    EXPECT_NE(checks.find("c reads after filtering:\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(checks, std::regex("\nREF\t\\d+\t\\d+\t\\d+M\t[ACGT]+\n")));
    EXPECT_TRUE(std::regex_search(checks, std::regex("\nHAP\t\\d+\t\\d+\t[0-9MID]+\t[ACGT]+\n")));
    EXPECT_TRUE(std::regex_search(checks, std::regex("\nR\\d+ \\S+\t\\d+\t\\d+\t\\S+\tT\n(\t-?\\d+\\.\\d\\d)+\n")));
    EXPECT_NE(chunks.find("CHUNK chr1:2673-2714 R86xH2 split into 2 chunks\n"), std::string::npos);

    const std::regex hapTag("ZH:Z:A(\\d+)_(\\d+)_H(\\d+)"),
        readTags("ZH:Z:A(\\d+)_(\\d+)_H(-?\\d+)\tZR:Z:A(\\d+)_(\\d+)_H(-?\\d+)_R(\\d+)");
    std::map<std::string, int> hapsOfRegion;  // "s_e" -> haplotypes
    std::set<std::string> readKeys;
    size_t reads = 0;
    std::istringstream lines(one);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.rfind("HAPLOTYPE\t", 0) == 0) {
            ASSERT_TRUE(std::regex_search(line, m, hapTag)) << line;
            const std::string region = m[1].str() + "_" + m[2].str();
            EXPECT_EQ(std::stoi(m[3]), hapsOfRegion[region]++) << line;
            continue;
        }
        ++reads;
        ASSERT_TRUE(std::regex_search(line, m, readTags)) << line;
        EXPECT_EQ(m[1].str() + m[2].str() + m[3].str(), m[4].str() + m[5].str() + m[6].str()) << line;
        const std::string region = m[1].str() + "_" + m[2].str();
        ASSERT_TRUE(hapsOfRegion.count(region)) << line;
        EXPECT_LT(std::stoi(m[3]), hapsOfRegion[region]) << line;
        EXPECT_TRUE(readKeys.insert(region + "_" + m[7].str()).second) << line;
    }
    EXPECT_GE(hapsOfRegion.size(), 10u);
    EXPECT_GT(reads, 500u);
    const std::string header = runOk({"samtools", "view", "-H", dir.file("one.bam")});
    EXPECT_NE(header.find("--bam_output " + dir.file("one.bam")), std::string::npos);
}

}  // namespace Somassem2Genotype_test

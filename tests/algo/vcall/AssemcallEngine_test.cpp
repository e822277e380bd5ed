// The engine of the local-assembly callers: which stretches the activity
// step evaluates per window (a recording engine), the evidence of reads per
// position (quality and mapping filters, deletions, short inserts, soft-clip
// means), the activity call, the interval mask and given sites, the split of
// regions along the work intervals, the order in which tasks are consumed, the reference-confidence evidence of
// hand-built clips with its indel cap (the indel flags checked against every
// shifted comparison summed in full), and held records. End to end, a gvcf
// run over the simulated fixture tiles every position once, expands with
// bcftools, and is the same for any thread count, queue length and shard
// layout joined with --merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AssemblyTestSupport.h"
#include "algo/AlgoBuilder.h"
#include "algo/annotator/SamReads.h"
#include "algo/vcall/AssemblyCallerUtils.h"
#include "algo/vcall/Assemcall.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace AssemcallEngine_test {

using namespace olvex::test;

namespace {

// The simulated fixture opened in this process, Assemcall built over it,
// and shards of chr1.
struct Rig : CallerRig {
    Rig() {
        chr1.name = "chr1";
        chr1.length = 220000;
        ctx.contig = &chr1;
    }
    std::unique_ptr<AssemblyCaller> build(std::vector<std::string> words) {
        return CallerRig::build("Assemcall", std::move(words));
    }
    // The shard [start, end) of work interval `index` of `intervals`.
    void shard(uint32_t start, uint32_t end, int index = 0) {
        ctx.shard = Shard{};
        ctx.shard.contig = "chr1";
        ctx.shard.start = start;
        ctx.shard.end = end;
        ctx.shard.interval = index;
        ctx.shard.item = &intervals[size_t(index)];
    }
    Contig chr1;
    std::vector<Interval> intervals = {{"chr1", 0, 220000}};
};

// Records the stretches the activity step is asked for and the reference
// confidence stretches, and the tasks consumed with needFrom at that time.
class RecordingEngine : public AssemblyCaller::Engine {
public:
    RecordingEngine(AlgoContext* ctx, AssemblyCaller* algo, bool evaluate)
        : AssemblyCaller::Engine(ctx, algo), evaluate_(evaluate) {}
    void activityStep(uint32_t first, uint32_t last) override {
        steps.emplace_back(first, last);
        if (evaluate_) AssemblyCaller::Engine::activityStep(first, last);
    }
    void calcInactive(uint32_t start, uint32_t end) override { inactive.emplace_back(start, end); }
    void calcRegion(AssemblyTask* task) override {
        consumed.push_back({task->region.start, task->region.end, needFrom});
        AssemblyCaller::Engine::calcRegion(task);
    }
    struct Consumed {
        uint32_t start, end, needFrom;
    };
    std::vector<std::pair<uint32_t, uint32_t>> steps, inactive;
    std::vector<Consumed> consumed;

private:
    bool evaluate_;
};

const char kSamHeader[] = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:220000\n@RG\tID:rg1\tSM:sampleA\n";

// A SAM line of a read on chr1 (1-based pos), its bases and qualities.
std::string samLine(const std::string& name, int flag, int pos, int mapq, const std::string& cigar,
                    const std::string& seq, const std::string& qual, int mpos = 0, int tlen = 0,
                    const char* tags = "\tRG:Z:rg1") {
    std::ostringstream s;
    s << name << '\t' << flag << "\tchr1\t" << pos << '\t' << mapq << '\t' << cigar << '\t' << (mpos ? "=" : "*")
      << '\t' << mpos << '\t' << tlen << '\t' << seq << '\t' << qual << tags << '\n';
    return s.str();
}

std::string quals(int n, int q) { return std::string(size_t(n), char(33 + q)); }

// 200 bases of a reference without runs, for hand-built windows.
std::string windowBases() {
    static const char kCycle[] = "ACGTTGCAAGCTTCGA";
    std::string s;
    for (int i = 0; i < 200; ++i) s += kCycle[i % 16];
    return s;
}

}  // namespace

// ---------------------------------------------------------------- windows

// Which stretches each window evaluates: 100 bases behind it, the right
// margin on the shard's last window, needFrom and needTo of the shard.
void StretchesAndMarginsPerWindow() {
    Rig rig;
    std::unique_ptr<AssemblyCaller> algo = rig.build({});
    Contig big;
    big.name = "chr1";
    big.length = 3000000;
    struct Case {
        uint32_t contigLength, intervalStart, shardStart, shardEnd, from, to;
        uint32_t needFrom, needTo;
        std::vector<std::pair<uint32_t, uint32_t>> steps;
    } cases[] = {
        {220000, 0, 0, 3000, 0, 1000, 0, 3700, {{0, 900}}},
        {3000000, 1000000, 1000000, 2000000, 1000000, 1001000, 999900, 2000700, {{999900, 1000900}}},
        {3000000,
         1000000,
         1000000,
         2000000,
         1999000,
         2000000,
         999900,
         2000700,
         {{1998900, 1999900}, {1999900, 2000700}}},
        {220000, 219000, 219000, 220000, 219000, 220000, 218900, 220000, {{218900, 219900}, {219900, 220000}}},
        {220000, 50, 50, 3000, 50, 1000, 0, 3700, {{0, 900}}},
        // Later shards of their work interval: the profile begins 1000
        // bases before the shard (not before the interval), with the
        // kernel's reach before that.
        {3000000, 0, 1000000, 2000000, 1000000, 1001000, 998900, 2000700, {{998900, 999900}, {999900, 1000900}}},
        {3000000, 999500, 1000000, 2000000, 1000000, 1001000, 999400, 2000700, {{999400, 999900}, {999900, 1000900}}},
        {220000, 0, 500, 3000, 500, 1000, 0, 3700, {{0, 400}, {400, 900}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.shardStart) + "-" + std::to_string(c.shardEnd) + " window " +
                     std::to_string(c.from));
        rig.intervals = {{"chr1", c.intervalStart, c.shardEnd}};
        rig.shard(c.shardStart, c.shardEnd);
        rig.ctx.contig = c.contigLength == 220000 ? &rig.chr1 : &big;
        RecordingEngine engine(&rig.ctx, algo.get(), false);
        engine.start();
        EXPECT_EQ(engine.needFrom, c.needFrom);
        EXPECT_EQ(engine.needTo, c.needTo);
        engine.step(c.from, c.to);
        EXPECT_EQ(engine.steps, c.steps);
    }
}

// A reference that cannot be read ends the run with its error; a window
// past the contig's end ends the step without a word.
void ReferenceFetchFailureThrows() {
    Rig rig;
    std::unique_ptr<AssemblyCaller> algo = rig.build({});
    rig.shard(0, 220000);
    AssemblyCaller::Engine engine(&rig.ctx, algo.get());
    engine.start();
    engine.activityStep(220000, 221000);
    EXPECT_TRUE(engine.tracker.activity.empty());
    rig.ctx.shard.contig = "chrUnknown";
    const std::string failure = failureOf([&] { engine.activityStep(1000, 2000); });
    EXPECT_NE(failure.find("Assemcall: Failed to fetch reference chrUnknown:1001-2000"), std::string::npos) << failure;
}

// ---------------------------------------------------------------- evidence

// Per case one read over the window [1000, 1200): the depth it adds, whether
// it marks non-reference evidence, and the running clip mean.
void ReadFiltersQualitiesAndClips() {
    ASSERT_TRUE(requireProgram("samtools"));
    Rig rig;
    const std::string ref = windowBases();
    std::string mismatch10 = ref.substr(0, 100), mismatch11 = mismatch10;
    mismatch10[50] = mismatch10[50] == 'A' ? 'C' : 'A';
    mismatch11[50] = mismatch10[50];
    std::string q10 = quals(100, 30), q11 = q10;
    q10[50] = char(33 + 10);
    q11[50] = char(33 + 11);
    const std::string clipped = ref.substr(0, 50) + std::string(25, 'T');
    const std::string clipQuals = quals(70, 30) + quals(5, 10);
    struct Case {
        const char* what;
        std::string sam;
        int minBaseQual;
        uint32_t depthFrom, depthTo;  // depth 1 exactly here
        int evidenceAt;               // -1 none
        double clipMean;              // at evidenceAt
        int noEvidenceAt = -1;
    } cases[] = {
        {"plain match", samLine("a", 0, 1001, 60, "100M", ref.substr(0, 100), quals(100, 30)), 10, 1000, 1100, -1, 0},
        {"low mapping quality", samLine("a", 0, 1001, 19, "100M", ref.substr(0, 100), quals(100, 30)), 10, 0, 0, -1, 0},
        {"unselected sample",
         samLine("a", 0, 1001, 60, "100M", ref.substr(0, 100), quals(100, 30), 0, 0, "\tRG:Z:other"), 10, 0, 0, -1, 0},
        {"mismatch of quality min_base_qual", samLine("a", 0, 1001, 60, "100M", mismatch10, q10), 10, 1000, 1100, -1,
         0},
        {"mismatch of quality min_base_qual + 1", samLine("a", 0, 1001, 60, "100M", mismatch11, q11), 10, 1000, 1100,
         1050, 0},
        {"deletion, min_base_qual 10",
         samLine("a", 0, 1001, 60, "40M5D40M", ref.substr(0, 40) + ref.substr(45, 40), quals(80, 30)), 10, 1000, 1085,
         1042, 0},
        {"deletion, min_base_qual 30",
         samLine("a", 0, 1001, 60, "40M5D40M", ref.substr(0, 40) + ref.substr(45, 40), quals(80, 40)), 30, 1000, 1085,
         1039, 0, 1042},
        {"short insert 80", samLine("a", 1 | 32, 1001, 60, "100M", ref.substr(0, 100), quals(100, 30), 1021, 80), 10,
         1000, 1080, -1, 0},
        {"insert 150", samLine("a", 1 | 32, 1001, 60, "100M", ref.substr(0, 100), quals(100, 30), 1051, 150), 10, 1000,
         1100, -1, 0},
        {"trailing soft clip", samLine("a", 0, 1001, 60, "50M25S", clipped, clipQuals), 10, 1000, 1050, 1049, 20},
    };
    std::string header = kSamHeader + std::string("@RG\tID:other\tSM:sampleB\n"), body;
    for (const Case& c : cases) body += c.sam;
    SamReads reads(header + body);
    ASSERT_EQ(reads.reads.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        std::unique_ptr<AssemblyCaller> algo = rig.build({"--min_base_qual", std::to_string(c.minBaseQual)});
        rig.shard(0, 220000);
        AssemblyCaller::Engine engine(&rig.ctx, algo.get());
        engine.prepareWindow(200, 2);
        engine.refBases.assign(ref.begin(), ref.end());
        engine.gatherEvidence(1000, 1200, {reads.reads[k].get()});
        for (uint32_t p = 1000; p < 1200; ++p) {
            const int32_t d = engine.depth[p - 1000];
            EXPECT_EQ(d & ~AssemblyCaller::Engine::kEvidenceBit, p >= c.depthFrom && p < c.depthTo ? 1 : 0) << p;
            if (c.evidenceAt >= 0 && p == uint32_t(c.evidenceAt)) {
                EXPECT_NE(d & AssemblyCaller::Engine::kEvidenceBit, 0) << p;
                EXPECT_EQ(engine.clipMean[p - 1000], c.clipMean);
            }
        }
        if (c.noEvidenceAt >= 0) {
            EXPECT_EQ(engine.depth[size_t(c.noEvidenceAt) - 1000], 1);
        }
        bool anyEvidence = false;
        for (uint32_t i = 0; i < 200; ++i) anyEvidence |= (engine.depth[i] & AssemblyCaller::Engine::kEvidenceBit) != 0;
        if (c.evidenceAt < 0) {
            EXPECT_FALSE(anyEvidence);
        }
    }
}

// Fifty matching reads leave activity 0 and depth 50; a heterozygous SNP in
// half of them makes the position active with a probability near 1.
void ActivityCallOfMatchesAndASnp() {
    ASSERT_TRUE(requireProgram("samtools"));
    Rig rig;
    const std::string ref = windowBases();
    std::string alt = ref.substr(0, 100);
    alt[60] = alt[60] == 'A' ? 'C' : 'A';
    std::string body;
    for (int i = 0; i < 50; ++i)
        body += samLine("r" + std::to_string(i), 0, 1001, 60, "100M", i % 2 ? alt : ref.substr(0, 100), quals(100, 30));
    SamReads reads(kSamHeader + body);
    ReadList list;
    for (auto& r : reads.reads) list.push_back(r.get());
    std::unique_ptr<AssemblyCaller> algo = rig.build({});
    rig.shard(0, 220000);
    AssemblyCaller::Engine engine(&rig.ctx, algo.get());
    engine.prepareWindow(200, 2);
    engine.refBases.assign(ref.begin(), ref.end());
    engine.gatherEvidence(1000, 1200, list);
    engine.callActivity(1000, 1200);
    EXPECT_EQ(engine.depth[10], 50);
    EXPECT_EQ(engine.clipMean[10], 0.0);
    EXPECT_TRUE(std::signbit(engine.clipMean[10]));
    EXPECT_EQ(engine.depth[60], 50);
    EXPECT_GT(engine.clipMean[60], 0.99);
    EXPECT_EQ(engine.clipCount[60], 0);
    EXPECT_EQ(engine.depth[150], 0);
}

// The interval mask clears the depth outside the work intervals up to the
// shard's own; given sites that pass force activity 1.0 even there.
void IntervalMaskAndGivenSites() {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    Rig rig;
    const std::string vcf = rig.dir.file("given.vcf");
    writeFile(vcf,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n"
              "##contig=<ID=chr3,length=60000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t1451\t.\tA\tC\t.\tPASS\t.\nchr1\t1701\t.\tA\tC\t.\t.\t.\nchr1\t1801\t.\tA\tC\t.\tLowQual\t.\n");
    runOk({"bgzip", "-f", vcf});
    runOk({"tabix", "-f", "-p", "vcf", vcf + ".gz"});
    std::unique_ptr<AssemblyCaller> algo = rig.build({"--given", vcf + ".gz"});
    rig.intervals = {{"chr1", 1000, 1500}, {"chr1", 2000, 3000}, {"chr1", 5000, 6000}};
    rig.shard(2000, 3000, 1);
    rig.cache->setContig("chr1");
    rig.cache->fill(1000, 3000);
    AssemblyCaller::Engine engine(&rig.ctx, algo.get());
    engine.start();
    engine.needFrom = 1400;  // as after the windows before
    engine.activityStep(1400, 2100);
    int covered = 0;
    for (uint32_t p = 1400; p < 2100; ++p) {
        const size_t i = p - 1400;
        if (p >= 1500 && p < 2000) {
            EXPECT_EQ(engine.depth[i], 0) << p;
        }
        covered += engine.depth[i] > 0;
        const bool forced = p == 1450 || p == 1700;
        if (forced) {
            EXPECT_EQ(engine.clipMean[i], 1.0) << p;
            EXPECT_EQ(engine.clipCount[i], 0) << p;
        } else if (p == 1800) {
            EXPECT_NE(engine.clipMean[i], 1.0);
        }
    }
    EXPECT_GT(covered, 100);
    EXPECT_EQ(engine.depthWindow.values.size(), 2100 - engine.depthWindow.start);
}

// ---------------------------------------------------------------- task queue

void RegionsSplitAlongWorkIntervals() {
    const char* chr1 = "chr1";
    const char* chr2 = "chr2";
    const std::vector<Interval> list = {{chr1, 100, 200}, {chr1, 300, 1300}, {chr1, 1400, 2000}, {chr2, 0, 500}};
    struct Case {
        int index;
        Interval region;
        uint32_t maxSize;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;
    } cases[] = {
        {1, {chr1, 400, 1100}, 300, {{400, 700}, {700, 1000}, {1000, 1100}}},
        {1, {chr1, 150, 350}, 300, {{150, 200}, {300, 350}}},
        {2, {chr1, 1250, 1450}, 300, {{1250, 1300}, {1400, 1450}}},
        {1, {chr1, 1250, 1450}, 300, {{1250, 1300}}},  // intervals after the shard's are not used
        {3, {chr1, 0, 100}, 300, {}},                  // another contig
        {-1, {chr1, 400, 500}, 300, {}},
        {1, {chr1, 1300, 1400}, 300, {}},  // the shard interval ends at the start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + ":" + std::to_string(c.region.start));
        std::vector<Interval> pieces;
        splitRegionByIntervals(c.index, c.index >= 0 ? &list[size_t(c.index)] : nullptr, c.region, c.maxSize, pieces);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const Interval& p : pieces) got.emplace_back(p.start, p.end);
        EXPECT_EQ(got, c.pieces);
    }
}

// A gvcf gap of 700 bases inside one work interval gets its reference
// confidence in pieces of 300, 300 and 100, before the task's own region.
void GvcfGapPiecesInOrder() {
    Rig rig;
    std::unique_ptr<AssemblyCaller> algo = rig.build({"--emit_mode", "gvcf"});
    rig.shard(0, 220000);
    RecordingEngine engine(&rig.ctx, algo.get(), false);
    engine.start();
    AssemblyTask task;
    const char* chr1 = rig.intervals[0].contig;
    task.gap = {chr1, 1000, 1700};
    task.region = {chr1, 1700, 1700};
    engine.calcRegion(&task);
    EXPECT_EQ(engine.inactive, (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 1300}, {1300, 1600}, {1600, 1700}}));
    EXPECT_EQ(task.state, 2);
}

// Over the fixture's first 5 kb the regions come in creation order, each
// consumed once; needFrom trails each consumed region by 100 bases; the
// simulated SNPs at 1478 and 4807 lie in regions; after stop no task is
// left.
void RegionsConsumedInOrderOverTheFixture() {
    Rig rig;
    for (const char* qlen : {"0", "-1"}) {
        SCOPED_TRACE(qlen);
        std::unique_ptr<AssemblyCaller> algo = rig.build({"--assemble_qlen", qlen});
        rig.intervals = {{"chr1", 0, 5000}};
        rig.shard(0, 5000);
        rig.cache->setContig("chr1");
        RecordingEngine engine(&rig.ctx, algo.get(), true);
        engine.start();
        for (uint32_t w = 0; w < 5000; w += 1000) {
            rig.cache->fill(engine.needFrom, std::min<uint32_t>(w + 1000, engine.needTo));
            engine.step(w, w + 1000);
        }
        rig.cache->fill(engine.needFrom, engine.needTo);
        delete engine.stop();
        ASSERT_FALSE(engine.consumed.empty());
        bool snp1 = false, snp2 = false;
        for (size_t i = 0; i < engine.consumed.size(); ++i) {
            const auto& c = engine.consumed[i];
            EXPECT_LE(c.end - c.start, 300u);
            snp1 |= c.start <= 1477 && 1477 < c.end;
            snp2 |= c.start <= 4806 && 4806 < c.end;
            if (i > 0) {
                EXPECT_GE(c.start, engine.consumed[i - 1].end);
                const uint32_t prevEnd = engine.consumed[i - 1].end;
                EXPECT_EQ(c.needFrom, prevEnd > 100 ? prevEnd - 100 : 0);
            }
        }
        EXPECT_TRUE(snp1);
        EXPECT_TRUE(snp2);
        EXPECT_TRUE(engine.tasks.empty());
        EXPECT_EQ(engine.needFrom, engine.consumed.back().end - 100);
    }
}

// The fixture's first 5 kb cut at a seam inside the active region around
// the SNP at 1478 give the regions of one shard: the first shard takes the
// region across the seam whole, the second begins its profile before the
// seam and takes what starts behind it, cut where one shard cuts it.
void RegionsBelongToTheShardTheyStartIn() {
    Rig rig;
    std::unique_ptr<AssemblyCaller> algo = rig.build({"--assemble_qlen", "0"});
    rig.intervals = {{"chr1", 0, 5000}};
    using Regions = std::vector<std::pair<uint32_t, uint32_t>>;
    auto regionsOf = [&](uint32_t start, uint32_t end) {
        rig.shard(start, end);
        rig.cache->setContig("chr2");  // drops the reads of an earlier shard
        rig.cache->setContig("chr1");
        RecordingEngine engine(&rig.ctx, algo.get(), true);
        engine.start();
        for (uint32_t w = start; w < end; w += 1000) {
            const uint32_t to = std::min(w + 1000, end);
            rig.cache->fill(engine.needFrom, std::min(to + 1000, engine.needTo));
            engine.step(w, to);
        }
        rig.cache->fill(engine.needFrom, engine.needTo);
        delete engine.stop();
        Regions out;
        for (const auto& c : engine.consumed) out.emplace_back(c.start, c.end);
        return out;
    };
    const Regions whole = regionsOf(0, 5000);
    auto across =
        std::find_if(whole.begin(), whole.end(), [](const auto& r) { return r.first <= 1477 && 1477 < r.second; });
    ASSERT_NE(across, whole.end());
    ASSERT_GT(across->second - across->first, 10u);
    const uint32_t seam = across->second - 5;
    Regions joined = regionsOf(0, seam);
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined.back(), *across);
    const Regions second = regionsOf(seam, 5000);
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, whole);
}

// ---------------------------------------------------------------- reference confidence

void IndelInformativeFlags() {
    // A read equal to the reference is informative up to its last 10 bases;
    // one that carries a 2-base deletion aligned without a gap is explained
    // better by the deletion everywhere; a segment of 10 bases tells nothing.
    const std::string ref = windowBases().substr(0, 70);
    const std::string deleted = ref.substr(0, 20) + ref.substr(22, 40);
    const std::vector<uint8_t> q(60, 30);
    std::vector<int> flags(60);
    markIndelInformative(ref.data(), q.data(), 0, 40, ref.data(), 0, 40, 40, flags);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(flags[size_t(i)] >= 0, i < 30) << i;
    markIndelInformative(deleted.data(), q.data(), 0, 60, ref.data(), 0, 70, 60, flags);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(flags[size_t(i)], -1) << i;
    markIndelInformative(ref.data(), q.data(), 0, 10, ref.data(), 0, 40, 5, flags);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(flags[size_t(i)], -1);
}

// The flags against every shifted comparison summed in full, over random
// reads with substitutions, insertions and deletions, on random and on
// repetitive references, with qualities of 0 included.
void IndelInformativeAgainstEveryShift() {
    uint64_t state = 12345;
    const auto next = [&state](int bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return int((state >> 33) % uint64_t(bound));
    };
    const auto naive = [](const std::string& bases, const std::vector<uint8_t>& q, int a, int b, const std::string& ref,
                          int r, int e, int n) {
        std::vector<int> flags(size_t(n), -1);
        const int L = std::min(b - a, e - r);
        if (L <= 10) return flags;
        const int m = std::min(n, L - 10);
        std::vector<int> shifted(size_t(std::max(m, 0)));
        sumMismatchQuals(bases.data(), q.data(), a, b, ref.data(), r, e, m, flags.data());
        for (int d = 1; d <= 10; ++d) {
            sumMismatchQuals(bases.data(), q.data(), a + d, b, ref.data(), r, e, m, shifted.data());
            for (int i = 0; i < m; ++i)
                if (shifted[size_t(i)] <= flags[size_t(i)]) flags[size_t(i)] = -1;
            sumMismatchQuals(bases.data(), q.data(), a, b, ref.data(), r + d, e, m, shifted.data());
            for (int i = 0; i < m; ++i)
                if (shifted[size_t(i)] <= flags[size_t(i)]) flags[size_t(i)] = -1;
        }
        return flags;
    };
    for (int c = 0; c < 600; ++c) {
        const int period = c % 3 == 0 ? 1 + next(4) : 0;
        std::string ref;
        for (int i = 0; i < 160; ++i) ref += "ACGT"[period ? (i % period + c) % 4 : next(4)];
        const int r = next(20);
        std::string bases;
        for (int i = r; i < int(ref.size()) && bases.size() < 120;) {
            const int event = next(40);
            if (event == 0) {
                bases += "ACGT"[next(4)];  // substitution
                ++i;
            } else if (event == 1) {
                for (int k = 1 + next(4); k > 0; --k) bases += "ACGT"[next(4)];  // insertion
            } else if (event == 2) {
                i += 1 + next(4);  // deletion
            } else {
                bases += ref[size_t(i++)];
            }
        }
        std::vector<uint8_t> q(bases.size());
        for (uint8_t& x : q) x = uint8_t(next(8) == 0 ? 0 : 10 + next(31));
        const int a = next(10);
        const int b = a + next(int(bases.size()) - a + 1);
        const int e = r + next(int(ref.size()) - r + 1);
        const int n = next(b - a + 1);
        std::vector<int> flags(size_t(n) + 1, 7);
        markIndelInformative(bases.data(), q.data(), a, b, ref.data(), r, e, n, flags);
        ASSERT_EQ(flags[size_t(n)], 7) << "case " << c;
        flags.resize(size_t(n));
        ASSERT_EQ(flags, naive(bases, q, a, b, ref, r, e, n)) << "case " << c;
    }
}

// Hand-built clips over [1000, 1200): which evidence a position gets.
void ClipEvidenceCases() {
    ASSERT_TRUE(requireProgram("samtools"));
    Rig rig;
    const std::string ref = windowBases();
    auto matching = [&](const std::string& name, int at, int len, int q) {
        return samLine(name, 0, 1001 + at, 60, std::to_string(len) + "M", ref.substr(size_t(at), size_t(len)),
                       quals(len, q));
    };
    auto oneQual = [&](int q) {
        std::string qs = quals(100, 30);
        qs[50] = char(33 + q);
        return samLine("a", 0, 1001, 60, "100M", ref.substr(0, 100), qs);
    };
    std::string fifty;
    // 1050 among the last 10 bases of 47 reads, informative in 3.
    for (int i = 0; i < 3; ++i) fifty += matching("i" + std::to_string(i), 0, 100, 30);
    for (int i = 0; i < 47; ++i) fifty += matching("m" + std::to_string(i), 30, 25, 30);
    struct Case {
        const char* what;
        std::string sam;
        uint32_t at;
        int depth, informative;
        bool capped;      // sums replaced by the fixed-error row times the count
        bool mismatchAt;  // the position's row read from its end
    } cases[] = {
        {"9-base clip", matching("a", 50, 9, 30), 1055, 0, 0, false, false},
        {"10-base clip", matching("a", 50, 10, 30), 1055, 1, 0, true, false},
        {"quality 6", oneQual(6), 1050, 0, 1, false, false},
        {"quality 7", oneQual(7), 1050, 1, 1, false, false},
        {"3 informative among 50", fifty, 1050, 50, 3, true, false},
        {"last base before an insertion",
         samLine("a", 0, 1001, 60, "50M2I48M", ref.substr(0, 50) + "TT" + ref.substr(50, 48), quals(100, 30)), 1049, 1,
         0, false, true},
        {"first base after an insertion",
         samLine("a", 0, 1001, 60, "50M2I48M", ref.substr(0, 50) + "TT" + ref.substr(50, 48), quals(100, 30)), 1050, 1,
         1, false, true},
        {"deleted base", samLine("a", 0, 1001, 60, "50M3D47M", ref.substr(0, 50) + ref.substr(53, 47), quals(97, 30)),
         1051, 1, 0, false, true},
    };
    std::unique_ptr<AssemblyCaller> algo = rig.build({"--emit_mode", "gvcf"});
    const RefMatchTable& table = *algo->refMatchTable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SamReads reads(kSamHeader + c.sam);
        ReadList list;
        for (auto& r : reads.reads) list.push_back(r.get());
        std::vector<ReadClip> clips;
        makeReadClips(1000, 1200, 10, list, clips, 2);
        pairOverlappingClips(clips);
        rig.shard(0, 220000);
        AssemblyCaller::Engine engine(&rig.ctx, algo.get());
        engine.refBases.assign(ref.begin(), ref.end());
        engine.refStart = 1000;
        engine.refEnd = 1200;
        engine.prepareWindow(200, 2);
        engine.addClipEvidence(1000, 1200, 1200, clips);
        const size_t i = c.at - 1000;
        EXPECT_EQ(engine.depth[i], c.depth);
        EXPECT_EQ(engine.clipCount[i], c.informative);
        const double* g = engine.sums(0) + i * 3;
        const double* cap = table.row(RefMatchTable::kFixedErrorRow);
        if (c.capped) {
            for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], cap[j] * c.informative) << j;
        } else if (c.depth > 0 && c.mismatchAt) {
            // Read from its end, then capped at the hom-ref sum: flat.
            EXPECT_LT(g[0], -1.0);
            EXPECT_EQ(g[1], g[0]);
            EXPECT_EQ(g[2], g[0]);
        } else if (c.depth > 0) {
            EXPECT_GT(g[0], g[1]);
            EXPECT_GT(g[1], g[2]);
        } else {
            for (int j = 0; j < 3; ++j) EXPECT_EQ(g[j], 0.0);
        }
    }
}

// ---------------------------------------------------------------- records

// While records are held, a <NON_REF> record arriving first is written at
// once and one after a held record is held with a one-base REF; a record
// past the shard's end (of a region the shard owns) is written in every
// mode.
void HeldAndShardRecords() {
    Rig rig;
    rig.shard(1000, 2000);
    for (const char* mode : {"gvcf", "variant"}) {
        SCOPED_TRACE(mode);
        std::unique_ptr<AssemblyCaller> algo = rig.build({"--emit_mode", mode});
        rig.ctx.tempDir = rig.dir.path();
        algo->open();
        {
            AssemblyCaller::Engine engine(&rig.ctx, algo.get());
            engine.start();
            engine.refBases.assign(1000, 'G');
            engine.refStart = 1000;
            engine.refEnd = 2000;
            static const char kRef[] = "ACGT";
            const Allele nonRef = symbolicAllele(SYMBOLIC_NON_REF);
            auto rec = [&](uint32_t pos, bool block) {
                VCFRecord r;
                r.chrom = "chr1";
                r.pos = pos;
                r.end = pos + 4;
                r.ref = Allele{kRef, 4, 0};
                r.alts = {block ? nonRef : Allele{"A", 1, 0}};
                return r;
            };
            engine.holdRecords = true;
            engine.write(rec(1100, true));
            engine.write(rec(1200, false));
            engine.write(rec(1300, true));
            ASSERT_EQ(engine.heldRecords.size(), 2u);
            EXPECT_EQ(engine.heldRecords[1].ref.length, 1);
            EXPECT_EQ(engine.heldRecords[1].ref.bases[0], 'G');
            EXPECT_EQ(engine.heldRecords[0].ref.length, 4);
            engine.holdRecords = false;
            engine.write(rec(2100, false));
            std::unique_ptr<VariantCallAlgo::Result> result(engine.stop());
            const std::string part = readFile(result->part.path());
            EXPECT_NE(part.find("chr1\t1101\t"), std::string::npos);
            EXPECT_EQ(part.find("chr1\t1201\t"), std::string::npos);
            EXPECT_NE(part.find("chr1\t2101\t"), std::string::npos);
        }
        algo->close();
    }
}

// ---------------------------------------------------------------- end to end

namespace {

struct Block {
    std::string contig;
    long first = 0, last = 0;
};

std::vector<Block> blocks(const std::string& vcf) {
    std::vector<Block> out;
    std::istringstream in(runOk({"bcftools", "query", "-f", "%CHROM\\t%POS\\t%END\\n", vcf}));
    std::string contig, pos, end;
    while (in >> contig >> pos >> end)
        out.push_back({contig, std::stol(pos), end == "." ? std::stol(pos) : std::stol(end)});
    return out;
}

std::string records(const std::string& vcf) { return runOk({"bcftools", "view", "--no-version", "-H", vcf}); }

// Equal texts, or the first line where they differ and both line counts.
testing::AssertionResult sameLines(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    const std::vector<std::string> a = splitLines(got), b = splitLines(want);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return testing::AssertionFailure() << a.size() << " lines against " << b.size() << "; line " << i + 1 << ":\n  "
                                       << (i < a.size() ? a[i] : "(end)") << "\n  " << (i < b.size() ? b[i] : "(end)");
}

}  // namespace

// A gvcf run over two stretches of the fixture: its blocks tile every
// position once, bcftools expands it, and one thread, eight threads without
// the task queue, and shard runs joined with --merge (parts whose regions
// reach past their shard's end) all give the same records.
void TilesAndIsTheSameForEveryLayout() {
    for (const char* tool : {"bcftools", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), bam = dataPath("sim/sim.bam");
    const char kRegions[] = "chr1:1-4000,chr3:58001-60000";
    auto call = [&](const std::string& out, std::vector<std::string> words, const char* qlen = "-1") {
        std::vector<std::string> argv = {olvexBin(), "-r", ref, "-i", bam, "--traverse_param", "500/500"};
        argv.insert(argv.end(), words.begin(), words.end());
        for (const char* w : {"--algo", "Assemcall", "--emit_mode", "gvcf", "--assemble_qlen"}) argv.push_back(w);
        argv.push_back(qlen);
        argv.push_back(out);
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    const std::string one = dir.file("one.g.vcf.gz");
    call(one, {"-t", "1", "--interval", kRegions});
    const std::vector<Block> tiles = blocks(one);
    ASSERT_FALSE(tiles.empty());
    std::map<std::string, std::pair<long, long>> expect = {{"chr1", {1, 4000}}, {"chr3", {58001, 60000}}};
    std::map<std::string, long> next;
    for (const Block& b : tiles) {
        ASSERT_TRUE(expect.count(b.contig)) << b.contig;
        long& at = next.emplace(b.contig, expect[b.contig].first).first->second;
        EXPECT_EQ(b.first, at) << b.contig;
        at = b.last + 1;
    }
    for (const auto& [contig, range] : expect) EXPECT_EQ(next[contig], range.second + 1) << contig;
    CommandResult expanded = run({"bcftools", "convert", "--gvcf2vcf", "-f", ref, one});
    EXPECT_EQ(expanded.status, 0) << expanded.err;

    const std::string want = records(one);
    // Eight threads with the assembly consumed on the engine's thread (one
    // thread against eight with the queue is the shard-invariance case).
    const std::string serial = dir.file("serial.g.vcf.gz");
    call(serial, {"-t", "8", "--interval", kRegions}, "0");
    EXPECT_TRUE(sameLines(records(serial), want));

    // Shards aligned to the shard size, each a partial output. The active
    // region around the SNP at chr1:1478 runs past 1500: the second part's
    // first block starts before the first part's last one ends.
    std::vector<std::string> parts;
    for (const char* shard : {"chr1:1-1500", "chr1:1501-4000,chr3:58001-60000"}) {
        parts.push_back(dir.file("part" + std::to_string(parts.size()) + ".g.vcf.gz"));
        call(parts.back(), {"-t", "2", "--interval", kRegions, "--shard", shard});
    }
    const std::string merged = dir.file("merged.g.vcf.gz");
    std::vector<std::string> argv = {olvexBin(), "--algo", "Assemcall", "--emit_mode", "gvcf", "--merge", merged};
    argv.insert(argv.end(), parts.begin(), parts.end());
    CommandResult r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameLines(records(merged), want));
}

// Proper pairs that do not overlap, without soft clips, every base of
// quality 30 (one read with a deletion): each block's MIN_DP is the smallest
// depth samtools counts over the block, deletions included.
void MinDpIsTheSmallestSamtoolsDepthOfTheBlock() {
    for (const char* tool : {"bcftools", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    FastaReference reference;
    reference.open(dataPath("sim/ref.fa").c_str());
    std::string chr1(3400, 'N');
    ASSERT_EQ(reference.fetch("chr1", 0, 3400, chr1.data()), 3400);
    std::string sam =
        "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:220000\n@SQ\tSN:chr2\tLN:150000\n"
        "@SQ\tSN:chr3\tLN:60000\n@RG\tID:rg1\tSM:sampleA\n";
    uint32_t seed = 7;
    for (int i = 0; i < 120; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int p = int(seed >> 8) % 2900;  // 0-based start of the first read
        const std::string name = "p" + std::to_string(i);
        const int m = p + 250;
        if (i == 5) {
            sam += samLine(name, 99, p + 1, 60, "50M2D50M",
                           chr1.substr(size_t(p), 50) + chr1.substr(size_t(p) + 52, 50), quals(100, 30), m + 1, 352);
            sam += samLine(name, 147, m + 1, 60, "100M", chr1.substr(size_t(m), 100), quals(100, 30), p + 1, -352);
            continue;
        }
        sam += samLine(name, 99, p + 1, 60, "100M", chr1.substr(size_t(p), 100), quals(100, 30), m + 1, 350);
        sam += samLine(name, 147, m + 1, 60, "100M", chr1.substr(size_t(m), 100), quals(100, 30), p + 1, -350);
    }
    const std::string samPath = dir.file("pairs.sam"), bam = dir.file("pairs.bam");
    writeFile(samPath, sam);
    runOk({"samtools", "sort", "--no-PG", "-o", bam, samPath});
    runOk({"samtools", "index", bam});
    const std::string out = dir.file("pairs.g.vcf.gz");
    CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", bam, "--interval", "chr1:1-3000", "--algo",
                           "Assemcall", "--emit_mode", "gvcf", out});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<int> depth(3001, 0);
    std::istringstream d(runOk({"samtools", "depth", "-a", "-J", "-Q", "20", "-q", "7", "-r", "chr1:1-3000", bam}));
    std::string contig;
    long pos = 0, value = 0;
    while (d >> contig >> pos >> value) depth[size_t(pos)] = int(value);
    std::istringstream q(runOk({"bcftools", "query", "-f", "%POS\t%END\t[%MIN_DP]\n", out}));
    std::string end, minDp;
    int blocksChecked = 0;
    while (q >> pos >> end >> minDp) {
        const long last = end == "." ? pos : std::stol(end);
        const int smallest = *std::min_element(depth.begin() + pos, depth.begin() + last + 1);
        EXPECT_EQ(std::stoi(minDp), smallest) << pos << "-" << last;
        ++blocksChecked;
    }
    EXPECT_GT(blocksChecked, 20);
}

// Few test cases: each costs a process start under the sanitizers.
TEST(AssemcallEngine, ActivityStep) {
    {
        SCOPED_TRACE("StretchesAndMarginsPerWindow");
        StretchesAndMarginsPerWindow();
    }
    {
        SCOPED_TRACE("ReferenceFetchFailureThrows");
        ReferenceFetchFailureThrows();
    }
    {
        SCOPED_TRACE("ReadFiltersQualitiesAndClips");
        ReadFiltersQualitiesAndClips();
    }
    {
        SCOPED_TRACE("ActivityCallOfMatchesAndASnp");
        ActivityCallOfMatchesAndASnp();
    }
    {
        SCOPED_TRACE("IntervalMaskAndGivenSites");
        IntervalMaskAndGivenSites();
    }
}

TEST(AssemcallTaskQueue, RegionsTasksAndRecords) {
    {
        SCOPED_TRACE("RegionsSplitAlongWorkIntervals");
        RegionsSplitAlongWorkIntervals();
    }
    {
        SCOPED_TRACE("GvcfGapPiecesInOrder");
        GvcfGapPiecesInOrder();
    }
    {
        SCOPED_TRACE("RegionsConsumedInOrderOverTheFixture");
        RegionsConsumedInOrderOverTheFixture();
    }
    {
        SCOPED_TRACE("RegionsBelongToTheShardTheyStartIn");
        RegionsBelongToTheShardTheyStartIn();
    }
    {
        SCOPED_TRACE("HeldAndShardRecords");
        HeldAndShardRecords();
    }
}

TEST(AssemcallRefConfidence, EvidenceOfClips) {
    {
        SCOPED_TRACE("IndelInformativeFlags");
        IndelInformativeFlags();
    }
    {
        SCOPED_TRACE("IndelInformativeAgainstEveryShift");
        IndelInformativeAgainstEveryShift();
    }
    {
        SCOPED_TRACE("ClipEvidenceCases");
        ClipEvidenceCases();
    }
}

TEST(AssemcallGvcfRun, TilesMatchesSamtoolsAndIsTheSameForEveryLayout) {
    {
        SCOPED_TRACE("TilesAndIsTheSameForEveryLayout");
        TilesAndIsTheSameForEveryLayout();
    }
    {
        SCOPED_TRACE("MinDpIsTheSmallestSamtoolsDepthOfTheBlock");
        MinDpIsTheSmallestSamtoolsDepthOfTheBlock();
    }
}

}  // namespace AssemcallEngine_test

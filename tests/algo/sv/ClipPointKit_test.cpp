// The steps of the resolution pass as it runs them, on the data files that
// Somrearr writes from kit pairs: loading against an awk count over
// bcftools' records, syn-mode grouping of each junction's two sides, the
// second stage pairing the two sides of the planted translocation with any
// number of threads, and the detectors with the breakend and insertion
// steps writing records that bcftools reads back at the planted events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "algo/sv/ClusterPairs.h"
#include "algo/sv/PointPositionIndex.h"
#include "algo/sv/ReadPairChunk.h"
#include "algo/sv/ReadPairPass.h"
#include "algo/sv/Somrearr.h"
#include "algo/sv/SvDetectors.h"
#include "algo/sv/SvKit.h"
#include "base/ProfileTimer.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace ClipPointKit_test {

using namespace olvex::test;

namespace {

// Somrearr's data file of a kit directory's pair, in `dir`.
std::string dataFileOf(const std::string& kitDir, const TempDir& dir) {
    const CommandResult r = runSomrearr(dir, kitDir + "/ref.fa", kitDir + "/tumor.bam", kitDir + "/normal.bam");
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file("d.vcf.gz");
}

struct Kit {
    std::string dir;   // ref.fa, tumor.bam, normal.bam, breakpoints.tsv
    std::string data;  // Somrearr's data file
    std::string mates() const { return data.substr(0, data.size() - std::string("d.vcf.gz").size()) + "m.vcf.gz"; }
};

// The committed kit, its data file made once per test binary.
const Kit& committedKit() {
    static TempDir dir;
    static const Kit kit{dataPath("sv"), dataFileOf(dataPath("sv"), dir)};
    return kit;
}

// The shared fresh kit, or null when it could not be made.
const Kit* simulatedKit() {
    const FreshKit& fresh = freshKit();
    EXPECT_EQ(fresh.made.status, 0) << fresh.made.err;
    if (fresh.made.status != 0) return nullptr;
    static TempDir dir;
    static const Kit kit{fresh.dir.path(), dataFileOf(fresh.dir.path(), dir)};
    return &kit;
}

std::string describe(const PointTable& points) {
    std::string out;
    for (const auto& [contig, list] : points)
        for (const PointMtStruct& p : list)
            out += contig + "\t" + std::to_string(p.pos) + "\t" + p.side + "\t" + std::to_string(p.support) + "\t" +
                   std::to_string(p.mapqSum) + "\t" + std::to_string(p.depth) + "\t" + clipText(p) + "\t" +
                   anchorText(p) + "\n";
    return out;
}

}  // namespace

// The points loaded are the records bcftools lists that pass awk's test of
// tmapq / rct > 6 (every record in syn mode), field for field, in order.
TEST(ClipPointKit, LoadedPointsAreTheRecordsThatPass) {
    for (const char* tool : {"bcftools", "awk"}) ASSERT_TRUE(requireProgram(tool));
    const std::string& data = committedKit().data;
    const std::string awk =
        "{ n = split($8, kv, \";\"); for (i = 1; i <= n; i++) { split(kv[i], p, \"=\"); v[p[1]] = p[2] }"
        "  if (syn || (v[\"rct\"] == 0 ? v[\"tmapq\"] > 0 : v[\"tmapq\"] / v[\"rct\"] > 6.0))"
        "    printf \"%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\n\", $1, $2, v[\"type\"], v[\"rct\"], v[\"tmapq\"], "
        "v[\"rd\"],"
        "           v[\"alt\"], v[\"ref\"] }";
    const std::string records = runOk({"bcftools", "view", "-H", data});
    for (int syn : {0, 1}) {
        SCOPED_TRACE(syn ? "syn mode" : "threshold 6.0");
        const CommandResult expected = run({"awk", "-F", "\t", "-v", "syn=" + std::to_string(syn), awk}, records);
        ASSERT_EQ(expected.status, 0) << expected.err;
        VCFCache cache(data.c_str());
        SeqPool pool;
        PointTable points;
        const LoadCounts counts = loadClipPoints(cache, kitRegions(dataPath("sv")), 6.0f, syn != 0, points, pool);
        EXPECT_EQ(counts.taken, splitLines(records).size());
        EXPECT_EQ(describe(points), expected.out);
        EXPECT_GE(counts.loaded, 14u);  // one per planted breakpoint at least
    }
}

// Syn mode: every record loads and duplicate grouping runs over them; the
// two clip points of each planted junction see the same reads (from either
// strand) and join one group of two, one group per junction.
TEST(ClipPointKit, SynModeGroupsTheSidesOfEachJunction) {
    VCFCache cache(committedKit().data.c_str());
    SeqPool pool;
    PointTable points;
    loadClipPoints(cache, kitRegions(dataPath("sv")), -1.0f, true, points, pool);
    std::vector<PMUGroup> groups;
    groupDuplicatePoints(points, groups, pool, false);
    // The planted event a point stands at (its side, within 2 bases).
    const std::vector<Breakpoint> planted = readBreakpoints(dataPath("sv/breakpoints.tsv"));
    auto eventAt = [&](const PointId& id) {
        const PointMtStruct& p = points.at(id.contig)[id.index];
        for (const Breakpoint& b : planted)
            if (b.contig == id.contig && b.side == p.side && std::labs(b.pos - long(p.pos)) <= 2)
                return b.event + " " + b.contig + ":" + std::to_string(b.pos) + b.side;
        return std::string("nothing planted at ") + id.contig + ":" + std::to_string(p.pos);
    };
    std::multiset<std::string> events;
    for (const PMUGroup& g : groups) {
        ASSERT_EQ(g.members.size(), 2u);
        const std::string a = eventAt(g.members[0]), b = eventAt(g.members[1]);
        EXPECT_EQ(a.substr(0, a.find(' ')), b.substr(0, b.find(' '))) << a << " / " << b;
        events.insert(a.substr(0, a.find(' ')));
    }
    // The insertion's two clip points face different junctions.
    EXPECT_EQ(events, (std::multiset<std::string>{"deletion", "duplication", "inversion", "inversion", "translocation",
                                                  "translocation"}));
}

// Loading, contig ids, support level, seeding and the second stage as the
// pass runs them (FUS selected, default parameters), on the committed kit
// and on one simulated afresh: each junction of the reciprocal
// translocation gets one pair at the planted breakpoints (within 2 bases,
// as the aligner may place a clip), and the pairs are the same with no
// pool, with one thread and with eight.
TEST(ClipPointKit, SecondStagePairsTheTranslocation) {
    for (const char* tool : {"samtools", "bwa", "dwgsim"}) ASSERT_TRUE(requireProgram(tool));
    const Kit* fresh = simulatedKit();
    ASSERT_NE(fresh, nullptr);
    for (const Kit* kit : {&committedKit(), fresh}) {
        SCOPED_TRACE(kit->dir);
        // The translocation's sides: contig X at x, contig Y at y.
        std::string X, Y;
        long x = 0, y = 0;
        for (const Breakpoint& b : readBreakpoints(kit->dir + "/breakpoints.tsv")) {
            if (b.event != "translocation") continue;
            if (X.empty() || X == b.contig) {
                X = b.contig;
                x = b.pos;
            } else {
                Y = b.contig;
                y = b.pos;
            }
        }
        ASSERT_LT(X, Y);  // X's points come first in the table

        const Somrearr::OncoSVAlgoParam param;
        VCFCache cache(kit->data.c_str());
        SeqPool pool;
        PointTable points;
        const std::vector<LoadRegion> regions = kitRegions(kit->dir);
        loadClipPoints(cache, regions, 6.0f, false, points, pool);
        std::vector<std::string> names;
        for (const LoadRegion& r : regions) names.push_back(r.contig);
        const ContigIds ids = contigIds(names, points);
        const SupportLevel level = chooseSupportLevel(points, 6.0f, false);
        ASSERT_EQ(level.level, 3);
        const int32_t minReadSupport = level.level;
        const ClipPointTable table = seedClipPoints(points, unsigned(param.minMatchLen), minReadSupport);
        ASSERT_GT(table.totalPairs, 0u);

        auto near = [](uint32_t got, long want) { return std::labs(long(got) - want) <= 2; };
        std::string first;
        for (int threads : {-1, 1, 8}) {
            SCOPED_TRACE(threads);
            std::unique_ptr<WorkerPool> workers = threads > 0 ? std::make_unique<WorkerPool>(threads - 1) : nullptr;
            BndPairsMap pairs;
            testing::internal::CaptureStderr();
            matchClipPoints(workers ? &workers->coop : nullptr, table, {}, minReadSupport, unsigned(param.minMatchLen),
                            unsigned(param.MinSVSize), ids.ids, pairs);
            testing::internal::GetCapturedStderr();
            std::string text;
            // X up to x - 1 joined to Y from y, and Y up to y - 1 joined to
            // X from x: an 'R' point's breakpoint is the base before its
            // position.
            int joins[2] = {0, 0};
            for (const auto& [contig, byIndex] : pairs)
                for (const auto& [index, list] : byIndex) {
                    ASSERT_EQ(list.size(), 1u);
                    const BNDIndex& b = *list[0];
                    EXPECT_EQ(b.pointA, table.entries.at(contig)[index]);
                    const std::string partner = ids.names.at(b.contigB);
                    text += contig + ":" + std::to_string(b.posA) + " " + partner + ":" + std::to_string(b.posB) + " " +
                            std::to_string(b.offset) + " " + b.insert1 + "/" + b.insert2 + "\n";
                    if (contig != X || partner != Y) continue;
                    const char a = b.pointA->side, c = b.pointB->side;
                    if (a == 'R' && c == 'L' && near(b.posA, x - 1) && near(b.posB, y)) ++joins[0];
                    if (a == 'L' && c == 'R' && near(b.posA, x) && near(b.posB, y - 1)) ++joins[1];
                }
            EXPECT_EQ(joins[0], 1) << text;
            EXPECT_EQ(joins[1], 1) << text;
            if (first.empty()) first = text;
            EXPECT_EQ(text, first);
        }
    }
}

namespace {

// Enough of a header for bcftools to read the record lines back.
std::string headerOf(const std::string& kitDir) {
    std::string contigs;
    for (const LoadRegion& r : kitRegions(kitDir))
        contigs += "##contig=<ID=" + r.contig + ",length=" + std::to_string(r.end) + ">\n";
    return svRecordHeader(contigs);
}

struct Resolved {
    std::string vcf;      // the record file, header first
    size_t activeBefore;  // active points before the breakend and insertion steps
    size_t activeAfter;
    ReadPairRanges ranges;
    // What the ranges count into, and the points those records name.
    std::unique_ptr<SeqPool> pool = std::make_unique<SeqPool>();
    PointTable points;
    BndPairsMap pairs;
    InsertionTable insertions;
    ContigIds ids;
};

// The read-pair stage as the pass runs it outside syn mode on what
// resolveKit left, FUS selected.
void clusterKit(const Kit& kit, Resolved& r, std::vector<PMUGroup>& groups, const Somrearr::OncoSVAlgoParam& param,
                const SupportLevel& level, FastaReference& reference, const QualScore& scores,
                WrittenBreakends& written, SvRecordWriter& writer, int threads) {
    std::unique_ptr<BAMHandle> tumor(BAMHandle::open((kit.dir + "/tumor.bam").c_str(), nullptr, true));
    std::unique_ptr<BAMHandle> normal(BAMHandle::open((kit.dir + "/normal.bam").c_str(), nullptr, true));
    ReadCache reads({tumor.get(), normal.get()}, nullptr);
    const VCFCache mates(kit.mates().c_str());
    const std::vector<LoadRegion> regions = kitRegions(kit.dir);
    std::unique_ptr<WorkerPool> workers = threads > 0 ? std::make_unique<WorkerPool>(threads - 1) : nullptr;
    ClusterPairsSettings s;
    s.pool = workers ? &workers->coop : nullptr;
    s.mateRecords = &mates;
    s.reads = &reads;
    s.contigs = &regions;
    s.pointTable = &r.points;
    s.breakendSwitch = true;
    s.groups = &groups;
    s.isize_margin = param.isize_margin;
    s.MinSVSize = unsigned(param.MinSVSize);
    s.minMatchLen = unsigned(param.minMatchLen);
    s.indexSupport = level.heavyLoad ? 5 : 2;
    s.min_isize = param.min_isize;
    s.max_isize = param.max_isize;
    s.scores = &scores;
    s.counts = &written;
    s.out = &writer;
    s.contigIds = &r.ids.ids;
    s.reference = &reference;
    s.pairs = &r.pairs;
    s.insertions = &r.insertions;
    s.rpRanges = &r.ranges;
    s.rangeSpan = r.ranges.span();
    s.minReadPairSupport = unsigned(param.minReadPairSupport);
    s.markedSample = reads.getInputSet()->sampleIndex.at("T");
    s.param = &param;
    ClusterPairs(s);
    // The breakend pairs the read-pair windows point into are gone.
    r.ranges.clear();
}

size_t activePoints(const PointTable& points, const std::vector<PMUGroup>& groups) {
    size_t n = 0;
    for (const auto& [contig, list] : points)
        for (const PointMtStruct& p : list) n += pointActive(p, groups);
    return n;
}

// Loading to the insertion resolution on a kit's data file, with syn mode
// selecting DEL, INV and DUP and its absence FUS, into dir/unsorted.vcf.
// With `cluster` (outside syn mode, counting read pairs) the read-pair stage
// follows on `threads` threads (none: no pool).
Resolved resolveKit(const Kit& kit, const TempDir& dir, bool synMode, int pairendMode, bool cluster = false,
                    int threads = 0) {
    Somrearr::OncoSVAlgoParam param;
    param.syn_mode = synMode;
    param.pairend_mode = pairendMode;
    const int64_t maxSize = synMode ? 1000000 : 2147483647;
    Resolved r;
    VCFCache cache(kit.data.c_str());
    SeqPool& pool = *r.pool;
    PointTable& points = r.points;
    const std::vector<LoadRegion> regions = kitRegions(kit.dir);
    loadClipPoints(cache, regions, 6.0f, synMode, points, pool);
    std::vector<std::string> names;
    for (const LoadRegion& region : regions) names.push_back(region.contig);
    r.ids = contigIds(names, points);
    const ContigIds& ids = r.ids;
    const SupportLevel level = chooseSupportLevel(points, 6.0f, false);
    std::vector<PMUGroup> groups;
    if (synMode) groupDuplicatePoints(points, groups, pool, false);

    ResolveCandidateLists lists;
    JoinedSeqs joined;
    std::vector<CoverageReader> readers;
    BndPairsMap& pairs = r.pairs;
    InsertionTable& insertions = r.insertions;
    WrittenBreakends written;
    FastaReference reference;
    reference.open((kit.dir + "/ref.fa").c_str());
    const QualScore scores;
    testing::internal::CaptureStderr();
    r.vcf =
        headerOf(kit.dir) + streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            if (synMode) {
                const InversionTargets inv{&writer, &joined, &readers, &lists.inversionSingle, &lists.inversionPair};
                detectInversions(points, groups, inv, uint32_t(param.gaptolinit), param.MinSVSize, maxSize);
                const JunctionTargets delDup{&writer, &joined, &lists.delDupSingle, &lists.delDupPair};
                detectDeletionsAndDuplications(points, groups, delDup, param.MinSVSize, maxSize);
            }
            r.activeBefore = activePoints(points, groups);
            const BreakendResolution how{pairendMode != 0, &scores, &reference, &ids.names};
            if (!synMode) {
                const ClipPointTable table = seedClipPoints(points, unsigned(param.minMatchLen), level.level);
                matchClipPoints(nullptr, table, groups, level.level, unsigned(param.minMatchLen),
                                unsigned(param.MinSVSize), ids.ids, pairs);
                resolveBreakends(pairs, groups, r.ranges, written, writer, how);
                pairInsertions(points, groups, ids, uint32_t(level.level), insertions);
                resolveInsertions(insertions, groups, r.ranges, written, writer, how);
                if (cluster) clusterKit(kit, r, groups, param, level, reference, scores, written, writer, threads);
            }
            r.activeAfter = activePoints(points, groups);
        });
    testing::internal::GetCapturedStderr();
    writeFile(dir.file("unsorted.vcf"), r.vcf);
    return r;
}

struct Planted {
    std::string contig;
    long pos, end;
};

// The symbolic events of a kit's truth: POS and END of each <DEL>, <DUP...>
// and <INV> by type.
std::map<std::string, Planted> plantedSymbolic(const std::string& kitDir) {
    std::map<std::string, Planted> out;
    const std::string q =
        runOk({"bcftools", "query", "-i", "ALT~\"^<\"", "-f", "%SVTYPE %CHROM %POS %END\n", kitDir + "/truth.vcf"});
    std::istringstream in(q);
    std::string type;
    Planted p;
    while (in >> type >> p.contig >> p.pos >> p.end) out[type] = p;
    return out;
}

}  // namespace

// Syn mode: the planted deletion, duplication and inversion come out as
// symbolic records within 20 bases of the truth at both ends. (The fresh
// kit is left out: its deeper, noisier reads put a wrong base at the far end
// of the deletion's left clip, and the junction pairing of a right and a
// left point takes only reads that agree over their whole overlap.)
TEST(ClipPointKit, SynModeCallsThePlantedEvents) {
    ASSERT_TRUE(requireProgram("bcftools"));
    for (const Kit* kit : {&committedKit()}) {
        SCOPED_TRACE(kit->dir);
        TempDir dir;
        const Resolved r = resolveKit(*kit, dir, true, 1);
        const std::string calls =
            runOk({"bcftools", "query", "-f", "%SVTYPE %CHROM %POS %END\n", dir.file("unsorted.vcf")});
        for (const auto& [type, planted] : plantedSymbolic(kit->dir)) {
            bool found = false;
            std::istringstream in(calls);
            std::string t, contig;
            long pos, end;
            while (in >> t >> contig >> pos >> end)
                found |= t == type && contig == planted.contig && std::labs(pos - planted.pos) <= 20 &&
                         std::labs(end - planted.end) <= 20;
            EXPECT_TRUE(found) << type << " " << planted.contig << ":" << planted.pos << "-" << planted.end << "\n"
                               << calls;
        }
    }
}

namespace {

// The record file dir/unsorted.vcf as bcftools reads it back (which it
// must, without a word): the BND lines at a kit's planted translocation and
// the INS lines at its insertion (a breakend of an 'R' point names the base
// before the clip), with the lowest QUAL of each.
struct PlantedCalls {
    int translocation = 0, insertion = 0;
    int translocationQual = 1 << 30, insertionQual = 1 << 30;
    std::string calls;
};

PlantedCalls plantedCalls(const std::string& kitDir, const TempDir& dir) {
    PlantedCalls got;
    const CommandResult view = run({"bcftools", "view", "-Ov", "-o", dir.file("back.vcf"), dir.file("unsorted.vcf")});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.err, "");
    if (view.status != 0) return got;
    const std::vector<Breakpoint> planted = readBreakpoints(kitDir + "/breakpoints.tsv");
    auto plantedAt = [&](const std::string& contig, long pos, const std::string& event) {
        for (const Breakpoint& b : planted)
            if (b.event == event && b.contig == contig &&
                (std::labs(b.pos - pos) <= 2 || std::labs(b.pos - pos - 1) <= 2))
                return true;
        return false;
    };
    got.calls = runOk({"bcftools", "query", "-f", "%SVTYPE %CHROM %POS %QUAL\n", dir.file("back.vcf")});
    std::istringstream in(got.calls);
    std::string type, contig;
    long pos;
    int qual;
    while (in >> type >> contig >> pos >> qual) {
        if (type == "BND" && plantedAt(contig, pos, "translocation")) {
            ++got.translocation;
            got.translocationQual = std::min(got.translocationQual, qual);
        }
        if (type == "INS" && plantedAt(contig, pos, "insertion")) {
            ++got.insertion;
            got.insertionQual = std::min(got.insertionQual, qual);
        }
    }
    return got;
}

}  // namespace

// Without syn mode and without read-pair counting the translocation's two
// junctions become BND pairs and the insertion an INS line, which bcftools
// reads; counting read pairs, neither is written and no point retires.
TEST(ClipPointKit, BreakendsAndInsertions) {
    for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim"}) ASSERT_TRUE(requireProgram(tool));
    const Kit* fresh = simulatedKit();
    ASSERT_NE(fresh, nullptr);
    for (const Kit* kit : {&committedKit(), fresh}) {
        SCOPED_TRACE(kit->dir);
        {
            TempDir dir;
            const Resolved r = resolveKit(*kit, dir, false, 0);
            const PlantedCalls got = plantedCalls(kit->dir, dir);
            EXPECT_EQ(got.translocation, 4) << got.calls;  // two junctions, two lines each
            EXPECT_EQ(got.insertion, 1) << got.calls;
            EXPECT_LT(r.activeAfter, r.activeBefore);
        }
        {
            TempDir dir;
            const Resolved r = resolveKit(*kit, dir, false, 1);
            const std::string calls = runOk({"bcftools", "query", "-f", "%SVTYPE\n", dir.file("unsorted.vcf")});
            EXPECT_EQ(calls, "");
            EXPECT_EQ(r.activeAfter, r.activeBefore);
            EXPECT_GT(r.ranges.span(), 0u);
            size_t insertionWindows = 0;
            for (unsigned column = 0; column < 2; ++column)
                for (const auto& [id, byStart] : r.ranges.cell(ReadPairRanges::kInsertionRow, column))
                    for (const auto& [start, list] : byStart) insertionWindows += list.size();
            EXPECT_GE(insertionWindows, 2u);
        }
    }
}

// Counting read pairs outside syn mode, the read-pair stage resolves what
// the clip stages left: the translocation comes out as BND pairs at its
// planted junctions and the insertion as one INS line, their QUAL carried by
// the tumor's read pairs; bcftools reads the file; each step of the stage
// runs once; and the record lines are the same without a pool and on 1 and
// 8 threads.
TEST(ClipPointKit, ReadPairStageWritesTheEvents) {
    for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim"}) ASSERT_TRUE(requireProgram(tool));
    const Kit* fresh = simulatedKit();
    ASSERT_NE(fresh, nullptr);
    const char* timers[] = {"BAMTrav",   "BRNResolve",       "INSResolve",      "DCBNDTrav",
                            "DCINSTrav", "BRNResolve2ndRnd", "INSResolve2ndRnd"};
    for (const Kit* kit : {&committedKit(), fresh}) {
        SCOPED_TRACE(kit->dir);
        std::string first;
        for (int threads : {-1, 1, 8}) {
            SCOPED_TRACE(threads);
            uint64_t before[std::size(timers)];
            for (size_t i = 0; i < std::size(timers); ++i) before[i] = ProfileTimer::lookup(timers[i])->calls;
            TempDir dir;
            const Resolved r = resolveKit(*kit, dir, false, 1, true, threads);
            for (size_t i = 0; i < std::size(timers); ++i)
                EXPECT_EQ(ProfileTimer::lookup(timers[i])->calls - before[i], 1u) << timers[i];
            EXPECT_LT(r.activeAfter, r.activeBefore);

            const PlantedCalls got = plantedCalls(kit->dir, dir);
            EXPECT_EQ(got.translocation, 4) << got.calls;  // two junctions, two lines each
            EXPECT_EQ(got.insertion, 1) << got.calls;
            EXPECT_GE(got.translocationQual, 32) << got.calls;  // ten tumor read pairs give 32
            // Mapping quality, anchors, clips and support give an insertion
            // 24 at most; the rest comes from the read pairs.
            EXPECT_GE(got.insertionQual, 25) << got.calls;

            std::vector<std::string> lines;
            for (const std::string& line : splitLines(r.vcf))
                if (!line.starts_with("#")) lines.push_back(line);
            std::sort(lines.begin(), lines.end());
            std::string sorted;
            for (const std::string& line : lines) sorted += line + "\n";
            if (first.empty()) first = sorted;
            EXPECT_EQ(sorted, first);
        }
    }
}

// The read-pair stage over the committed kit's reads with a point table of
// its own on chr1, where nothing is planted: an insertion candidate whose
// read pairs were counted (90 a side) at 3000 and a breakend pair of two
// 'L' points without read pairs at 5000 and 9000, neither near a written
// breakend. Only the insertion is written; which steps run follows FUS;
// every region is cut into chunks of 1,000,000 bases whose progress ends
// at 100 %; points below the index support are left out of the index and
// still resolved; the seeds are as long as minMatchLen allows. A chunk that
// cannot read its mate lines ends the call with its error, inline at once,
// on the pool only after every other chunk has run, and nothing is written.
TEST(ClipPointKit, ReadPairStageSteps) {
    const Kit& kit = committedKit();
    const char* timers[] = {"BAMTrav",   "BRNResolve",       "INSResolve",      "DCBNDTrav",
                            "DCINSTrav", "BRNResolve2ndRnd", "INSResolve2ndRnd"};
    struct Case {
        const char* what;
        bool fus;
        Locus chr1End;  // 0: chr1, chr2 and chr3 whole
        unsigned minMatchLen;
        uint32_t support;
        size_t chunks, indexed;
        unsigned seed;
        int threads = -1;  // -1: no pool
        bool debug = false;
        bool badMates = false;  // chr2's first mate line lacks a column
        const char* lastProgress = "100%";
    };
    const Case cases[] = {
        {"FUS selected: every step", true, 0, 40, 3, 3, 4, 20},
        {"on 8 threads, with the debug lines", true, 0, 40, 3, 3, 4, 20, 8, true},
        {"chr2's chunk fails without a pool: chr3's never runs", true, 0, 40, 3, 3, 4, 20, -1, false, true, "50%"},
        // chr1 and chr3 make 68.75 % of the bases, chr1 50 %.
        {"chr2's chunk fails on 8 threads: rethrown once every chunk has run", true, 0, 40, 3, 3, 4, 20, 8, false, true,
         "68%"},
        {"FUS not selected: the chunks run, the breakend steps do not", false, 0, 40, 3, 3, 4, 20},
        {"2,500,000 bases: three chunks, the last one's progress clipped to the region", true, 2500000, 40, 3, 3, 4,
         20},
        {"support 1: nothing indexed, the insertion still resolved", true, 0, 40, 1, 3, 0, 20},
        {"minMatchLen 13: seeds of 12 bases", true, 0, 13, 3, 3, 4, 12},
    };
    std::unique_ptr<BAMHandle> tumor(BAMHandle::open((kit.dir + "/tumor.bam").c_str(), nullptr, true));
    std::unique_ptr<BAMHandle> normal(BAMHandle::open((kit.dir + "/normal.bam").c_str(), nullptr, true));
    ReadCache reads({tumor.get(), normal.get()}, nullptr);
    const VCFCache mates(kit.mates().c_str());
    TempDir dir;
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    const std::string bad = dir.file("bad.vcf");
    const CommandResult cut =
        run({"awk", "-F", "\t", "-v", "OFS=\t", "!/^#/ && $1 == \"chr2\" && !done { NF = NF - 1; done = 1 } { print }"},
            runOk({"bgzip", "-dc", kit.mates()}));
    ASSERT_EQ(cut.status, 0) << cut.err;
    writeFile(bad, cut.out);
    runOk({"bgzip", "-f", bad});
    runOk({"tabix", "-p", "vcf", bad + ".gz"});
    const VCFCache badMates((bad + ".gz").c_str());
    FastaReference reference;
    reference.open((kit.dir + "/ref.fa").c_str());
    const std::string G = randomBases(200, 41);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LoadRegion> regions = kitRegions(kit.dir);
        if (c.chr1End) regions = {{"chr1", 0, c.chr1End}};
        std::map<std::string, uint32_t> ids;
        for (uint32_t i = 0; i < regions.size(); ++i) ids[regions[i].contig] = i;

        SeqPool pool;
        PointTable points;
        std::vector<PointMtStruct>& chr1 = points["chr1"];
        for (const auto& [side, pos] :
             std::vector<std::pair<char, uint32_t>>{{'L', 3000}, {'R', 3000}, {'L', 5000}, {'L', 9000}}) {
            chr1.push_back(clipPoint(pool, side, pos, G.substr(chr1.size() * 40, 40), 25));
            chr1.back().support = c.support;
            chr1.back().depth = 10;
        }
        InsertionTable insertions;
        BNDIndex ins;
        ins.pointA = &chr1[0];
        ins.pointB = &chr1[1];
        ins.posA = 2999;
        ins.run1 = ins.run2 = 90;
        insertions["chr1"][0] = {ins};
        BndPairsMap pairs;
        auto bnd = std::make_unique<BNDIndex>();
        bnd->pointA = &chr1[2];
        bnd->pointB = &chr1[3];
        bnd->posA = 5000;
        bnd->posB = 9000;
        pairs["chr1"][2].push_back(std::move(bnd));

        const Somrearr::OncoSVAlgoParam param;
        const ReadPairRanges ranges;
        std::vector<PMUGroup> groups;
        const QualScore scores;
        WrittenBreakends written;
        uint64_t before[std::size(timers)];
        for (size_t i = 0; i < std::size(timers); ++i) before[i] = ProfileTimer::lookup(timers[i])->calls;
        ClusterPairsStats stats;
        std::string err, failure;
        std::unique_ptr<WorkerPool> workers = c.threads > 0 ? std::make_unique<WorkerPool>(c.threads - 1) : nullptr;
        const std::string out = streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            ClusterPairsSettings s;
            s.pool = workers ? &workers->coop : nullptr;
            s.mateRecords = c.badMates ? &badMates : &mates;
            s.reads = &reads;
            s.contigs = &regions;
            s.pointTable = &points;
            s.breakendSwitch = c.fus;
            s.groups = &groups;
            s.minMatchLen = c.minMatchLen;
            s.scores = &scores;
            s.counts = &written;
            s.out = &writer;
            s.contigIds = &ids;
            s.reference = &reference;
            s.pairs = &pairs;
            s.insertions = &insertions;
            s.rpRanges = &ranges;
            s.markedSample = reads.getInputSet()->sampleIndex.at("T");
            s.param = &param;
            s.debug = c.debug;
            testing::internal::CaptureStderr();
            try {
                stats = ClusterPairs(s);
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
            err = testing::internal::GetCapturedStderr();
        });
        const size_t last = err.rfind("Somrearr 3rd stage: progress ");
        ASSERT_NE(last, std::string::npos) << err;
        EXPECT_EQ(err.substr(last + 29, std::strlen(c.lastProgress) + 1), c.lastProgress + std::string(",")) << err;
        EXPECT_EQ(err.find("Set seed 32 takes ") != std::string::npos, c.debug) << err;
        EXPECT_EQ(err.find("Before ClusterPairs2: Current mem: ") != std::string::npos, c.debug) << err;
        if (c.badMates) {
            EXPECT_NE(failure.find("bad.vcf.gz"), std::string::npos) << failure;
            EXPECT_EQ(out, "");
            EXPECT_EQ(ProfileTimer::lookup("INSResolve")->calls, before[2]);
            continue;
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(recordQualities(out), "chr1:2999 30 PASS\n");
        // REF from the reference, ALT from the first clip base of the
        // side-'L' point.
        char ref = 0;
        ASSERT_EQ(reference.fetch("chr1", 2998, 2999, &ref), 1);
        EXPECT_NE(out.find(std::string("chr1\t2999\t.\t") + ref + "\t" + clipText(chr1[0])[0] + "<ctg0>\t30\tPASS\t"),
                  std::string::npos)
            << out;
        for (size_t i = 0; i < std::size(timers); ++i) {
            const bool breakendStep =
                std::string(timers[i]).find("BRN") != std::string::npos || std::string(timers[i]) == "DCBNDTrav";
            EXPECT_EQ(ProfileTimer::lookup(timers[i])->calls - before[i], breakendStep && !c.fus ? 0u : 1u)
                << timers[i];
        }
        // The clip-only breakend step releases the pairs; without it they
        // stay with the caller. Their points stay active either way.
        EXPECT_EQ(pairs.empty(), c.fus);
        EXPECT_TRUE(pointActive(chr1[2], groups) && pointActive(chr1[3], groups));
        EXPECT_FALSE(pointActive(chr1[0], groups) || pointActive(chr1[1], groups));

        EXPECT_EQ(stats.chunks, c.chunks);
        EXPECT_EQ(stats.indexedPoints, c.indexed);
        EXPECT_EQ(stats.seedLength, c.seed);
        if (c.indexed) {
            // The seeds stay in the points: from half a seed before the
            // breakpoint, the last and the first bases.
            const PointMtStruct& p = chr1[0];
            EXPECT_EQ(p.kmers[0], packedKmer(p.bases, 25 - c.seed / 2, c.seed));
            EXPECT_EQ(p.kmers[1], packedKmer(p.bases, 40 - c.seed, c.seed));
            EXPECT_EQ(p.kmers[2], packedKmer(p.bases, 0, c.seed));
        }
    }
}

namespace {

struct PairCounters {
    uint32_t run1 = 0, run2 = 0, markedPairs = 0, otherPairs = 0;
    bool operator==(const PairCounters&) const = default;
};

PairCounters countersOf(const BNDIndex& b) { return {b.run1, b.run2, b.markedPairs, b.otherPairs}; }

std::ostream& operator<<(std::ostream& os, const PairCounters& c) {
    return os << "run1 " << c.run1 << " run2 " << c.run2 << " marked " << c.markedPairs << " other " << c.otherPairs;
}

}  // namespace

// Counting read pairs into the read-pair windows of a kit's breakend and
// insertion candidates, inline and on 1 and 8 threads: every candidate's
// counters grow by what awk counts over samtools' records under the same
// rules (the first end of a pair whose mate wrote the one matching mate
// line, within the window and its partner window; unmapped mates by
// strand), the tumor's in the marked counters and the normal's in the
// others, and the translocation's junctions count tumor pairs and no normal
// ones. With the real point index the chunks also publish the pairs and
// insertions they find, the same inline and on 1 and 8 threads.
TEST(ClipPointKit, ReadPairCountsMatchSamtools) {
    for (const char* tool : {"samtools", "bwa", "dwgsim", "awk"}) ASSERT_TRUE(requireProgram(tool));
    const Kit* fresh = simulatedKit();
    ASSERT_NE(fresh, nullptr);
    for (const Kit* kit : {&committedKit(), fresh}) {
        SCOPED_TRACE(kit->dir);
        TempDir dir;
        Resolved r = resolveKit(*kit, dir, false, 1);
        const Somrearr::OncoSVAlgoParam param;

        // The windows as awk reads them, each candidate numbered.
        std::map<const BNDIndex*, size_t> number;
        std::vector<const BNDIndex*> candidates;
        std::vector<bool> breakend;  // else an insertion
        std::string windows;
        for (unsigned row = 0; row < 3; ++row)
            for (unsigned column = 0; column < 2; ++column)
                for (const auto& [contigId, byStart] : r.ranges.cell(row, column))
                    for (const auto& [start, list] : byStart)
                        for (const RPRangeStruct& e : list) {
                            const auto [it, added] = number.emplace(e.bnd, candidates.size());
                            if (added) {
                                candidates.push_back(e.bnd);
                                breakend.push_back(row != ReadPairRanges::kInsertionRow);
                            }
                            windows += std::to_string(it->second) + " " + std::to_string(row) + " " +
                                       std::to_string(column) + " " + r.ids.names.at(contigId) + " " +
                                       std::to_string(start) + " " + std::to_string(e.UpBound1) + " " +
                                       r.ids.names.at(e.bnd->contigB) + " " + std::to_string(e.LoBound2) + " " +
                                       std::to_string(e.UpBound2) + "\n";
                        }
        ASSERT_FALSE(candidates.empty());
        writeFile(dir.file("windows.txt"), windows);

        std::vector<PairCounters> expected(candidates.size());
        for (const auto& [bam, marked] :
             {std::pair{std::string("tumor.bam"), true}, {std::string("normal.bam"), false}}) {
            const std::string sam = dir.file(bam + ".sam"), lines = dir.file(bam + ".mates");
            writeFile(sam, runOk({"samtools", "view", "-f", "1", "-F", "0x604", "-q", std::to_string(param.min_maq_sv),
                                  kit->dir + "/" + bam}));
            const CommandResult mates =
                run({"awk", "-v", "tn=0", "-v", "own=1", "-v", "lo=" + std::to_string(param.min_isize), "-v",
                     "hi=" + std::to_string(param.max_isize), "-f",
                     std::string(OLVEX_TEST_SRC) + "/algo/sv/mate_lines.awk", sam});
            ASSERT_EQ(mates.status, 0) << mates.err;
            writeFile(lines, mates.out);
            const CommandResult counts = run({"awk", "-f", std::string(OLVEX_TEST_SRC) + "/algo/sv/pair_counts.awk",
                                              dir.file("windows.txt"), lines, sam});
            ASSERT_EQ(counts.status, 0) << counts.err;
            std::istringstream in(counts.out);
            size_t id;
            unsigned row, column, n;
            while (in >> id >> row >> column >> n) {
                PairCounters& c = expected.at(id);
                if (row != ReadPairRanges::kInsertionRow)
                    (marked ? c.markedPairs : c.otherPairs) += n;
                else if (marked)
                    (column ? c.run1 : c.run2) += n;
                else
                    (column ? c.markedPairs : c.otherPairs) += n;
            }
        }
        size_t translocations = 0;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!breakend[i] || candidates[i]->contigA == candidates[i]->contigB) continue;
            ++translocations;
            EXPECT_GT(expected[i].markedPairs, 0u) << i;
            EXPECT_EQ(expected[i].otherPairs, 0u) << i;
        }
        EXPECT_EQ(translocations, 2u);

        FastaReference reference;
        reference.open((kit->dir + "/ref.fa").c_str());
        std::unique_ptr<BAMHandle> tumor(BAMHandle::open((kit->dir + "/tumor.bam").c_str(), nullptr, true));
        std::unique_ptr<BAMHandle> normal(BAMHandle::open((kit->dir + "/normal.bam").c_str(), nullptr, true));
        ReadCache reads({tumor.get(), normal.get()}, nullptr);
        const VCFCache mateRecords(kit->mates().c_str());
        const FilteredReads filtered;
        const std::vector<PMUGroup> groups;
        const unsigned seed = readPairSeedLength(10, unsigned(param.minMatchLen));
        PointPositionIndex positions;
        std::vector<PointMtStruct*> points;
        indexPointPositions(r.points, r.ids.ids, 2, seed, points, positions);
        ASSERT_FALSE(points.empty());
        std::vector<ReadPairChunkSpan> chunks;
        uint64_t total = 0;
        const std::vector<LoadRegion> regions = kitRegions(kit->dir);
        for (uint32_t id = 0; id < regions.size(); ++id) {
            const LoadRegion& region = regions[id];
            total += uint64_t(region.end - region.begin);
            for (Locus start = region.begin; start < region.end; start += 1000000)
                chunks.push_back({region.contig, id, uint32_t(start), uint32_t(start + 1000000), uint32_t(region.end)});
        }

        std::string firstPublished;
        for (int threads : {-1, 1, 8}) {
            SCOPED_TRACE(threads);
            std::vector<PairCounters> before;
            for (const BNDIndex* b : candidates) before.push_back(countersOf(*b));
            std::unique_ptr<WorkerPool> workers = threads > 0 ? std::make_unique<WorkerPool>(threads - 1) : nullptr;
            ReadPairThreadCaches caches(reads, reference);
            BndPairsMap breakendTable;
            InsertionTable insertionTable;
            uint64_t done = 0;
            ReadPairChunkInputs in;
            in.mateRecords = &mateRecords;
            in.readCaches = &caches;
            in.filteredReads = &filtered;
            in.groups = &groups;
            in.contigIds = &r.ids.ids;
            in.breakendTable = &breakendTable;
            in.insertionTable = &insertionTable;
            in.ranges = &r.ranges;
            in.positions = &positions;
            setPassLimits(in, param, seed, r.ranges.span());
            in.markedSample = reads.getInputSet()->sampleIndex.at("T");
            in.points = &points;
            in.totalBases = total;
            in.doneBases = &done;
            testing::internal::CaptureStderr();
            runReadPairChunks(workers ? &workers->coop : nullptr, in, chunks);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(done, total);
            const std::string published = publishedText(breakendTable, insertionTable);
            if (threads < 0) {
                firstPublished = published;
                EXPECT_NE(published, "");
            }
            EXPECT_EQ(published, firstPublished);
            for (size_t i = 0; i < candidates.size(); ++i) {
                const PairCounters now = countersOf(*candidates[i]);
                const PairCounters added{now.run1 - before[i].run1, now.run2 - before[i].run2,
                                         now.markedPairs - before[i].markedPairs,
                                         now.otherPairs - before[i].otherPairs};
                EXPECT_EQ(added, expected[i]) << "candidate " << i;
            }
        }
    }
}

}  // namespace ClipPointKit_test

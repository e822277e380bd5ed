// The first steps of the resolution pass as it runs them, on the data file
// that Somrearr writes from the committed kit pair: loading against an awk
// count over bcftools' records, and the second stage pairing the two sides
// of the planted translocation with any number of threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "algo/sv/Somrearr.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace ClipPointKit_test {

using namespace olvex::test;

namespace {

// The kit's data file, made once per test binary.
const std::string& kitDataFile() {
    static TempDir dir;
    static const std::string path = [] {
        const CommandResult r = run({olvexBin(),
                                     "-t",
                                     "4",
                                     "-r",
                                     dataPath("sv/ref.fa"),
                                     "-i",
                                     dataPath("sv/tumor.bam"),
                                     "-i",
                                     dataPath("sv/normal.bam"),
                                     "--algo",
                                     "Somrearr",
                                     "--tumor_sample",
                                     "T",
                                     "--normal_sample",
                                     "N",
                                     "--data_tmp_output",
                                     dir.file("d.vcf.gz"),
                                     "--mate_tmp_output",
                                     dir.file("m.vcf.gz"),
                                     dir.file("base")});
        EXPECT_EQ(r.status, 0) << r.err;
        return dir.file("d.vcf.gz");
    }();
    return path;
}

// One region per reference contig, whole, in reference order.
std::vector<LoadRegion> kitRegions() {
    std::vector<LoadRegion> regions;
    std::istringstream fai(readFile(dataPath("sv/ref.fa.fai")));
    std::string name, rest;
    Locus length;
    while (fai >> name >> length && std::getline(fai, rest)) regions.push_back({name, 0, length});
    return regions;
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
    const std::string& data = kitDataFile();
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
        const LoadCounts counts = loadClipPoints(cache, kitRegions(), 6.0f, syn != 0, points, pool);
        EXPECT_EQ(counts.taken, splitLines(records).size());
        EXPECT_EQ(describe(points), expected.out);
        EXPECT_GE(counts.loaded, 14u);  // one per planted breakpoint at least
    }
}

// Loading, contig ids, support level, seeding and the second stage as the
// pass runs them (FUS selected, default parameters): each junction of the
// reciprocal translocation between chr2:18751 and chr3:7501 gets one pair
// with the planted breakpoints, and the pairs are the same with no pool,
// with one thread and with eight.
TEST(ClipPointKit, SecondStagePairsTheTranslocation) {
    const std::string& data = kitDataFile();
    const Somrearr::OncoSVAlgoParam param;
    VCFCache cache(data.c_str());
    SeqPool pool;
    PointTable points;
    const std::vector<LoadRegion> regions = kitRegions();
    loadClipPoints(cache, regions, 6.0f, false, points, pool);
    std::vector<std::string> names;
    for (const LoadRegion& r : regions) names.push_back(r.contig);
    const ContigIds ids = contigIds(names, points);
    const SupportLevel level = chooseSupportLevel(points, 6.0f, false);
    ASSERT_EQ(level.level, 3);
    const int32_t minReadSupport = level.level;
    const ClipPointTable table = seedClipPoints(points, unsigned(param.minMatchLen), minReadSupport);
    ASSERT_GT(table.totalPairs, 0u);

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
        // Each junction of the reciprocal translocation: chr2 up to 18750
        // joined to chr3 from 7501, chr3 up to 7500 joined to chr2 from
        // 18751.
        int joins[2] = {0, 0};
        for (const auto& [contig, byIndex] : pairs)
            for (const auto& [index, list] : byIndex) {
                ASSERT_EQ(list.size(), 1u);
                const BNDIndex& b = *list[0];
                EXPECT_EQ(b.pointA, table.entries.at(contig)[index]);
                const std::string partner = ids.names.at(b.contigB);
                text += contig + ":" + std::to_string(b.posA) + " " + partner + ":" + std::to_string(b.posB) + " " +
                        std::to_string(b.offset) + " " + b.insert1 + "/" + b.insert2 + "\n";
                if (contig != "chr2" || partner != "chr3") continue;
                if (b.pointA->side == 'R' && b.posA == 18750 && b.pointB->side == 'L' && b.posB == 7501) ++joins[0];
                if (b.pointA->side == 'L' && b.posA == 18751 && b.pointB->side == 'R' && b.posB == 7500) ++joins[1];
            }
        EXPECT_EQ(joins[0], 1) << text;
        EXPECT_EQ(joins[1], 1) << text;
        if (first.empty()) first = text;
        EXPECT_EQ(text, first);
    }
}

}  // namespace ClipPointKit_test

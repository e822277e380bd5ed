// The merge and the output of the read-metrics base, in process: table
// order over several factories, the checks of an accumulator's lists, null
// results and a file that loses its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadMetricsAlgo_test {

namespace {

using namespace olvex::test;

// Counts merges; prints `tables` tables ("T<i>" with one line "<tag> <merged
// count>"), or fewer titles / line lists than it claims when told to.
class FakeMetric : public ReadMetrics {
public:
    FakeMetric(std::string tag, int tables, int titles, int lineLists)
        : tag_(std::move(tag)), tables_(tables), titles_(titles), lineLists_(lineLists) {}
    void handleRead(const BAMRead&, std::string_view, Locus) override { ++count_; }
    void merge(const ReadMetrics& other) override { count_ += dynamic_cast<const FakeMetric&>(other).count_ + 1; }
    void reset() override { count_ = 0; }
    void finalize() override {}
    int tableCount() const override { return tables_; }
    void titles(std::vector<std::string>& out) const override {
        for (int i = 0; i < titles_; ++i) out.push_back(tag_ + "T" + std::to_string(i));
    }
    void lines(std::vector<std::vector<std::string>>& out) const override {
        for (int i = 0; i < lineLists_; ++i) out.push_back({tag_ + " " + std::to_string(count_)});
    }
    int64_t readCount() const override { return count_; }

private:
    std::string tag_;
    int tables_, titles_, lineLists_;
    int64_t count_ = 0;
};

class FakeFactory : public ReadMetricsFactory {
public:
    FakeFactory(std::string tag, int tables, int titles, int lineLists)
        : tag_(std::move(tag)), tables_(tables), titles_(titles), lineLists_(lineLists) {}
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<FakeMetric>(tag_, tables_, titles_, lineLists_);
    }

private:
    std::string tag_;
    int tables_, titles_, lineLists_;
};

class TestAlgo : public ReadMetricsAlgo {
public:
    TestAlgo(AlgoContext* ctx, const std::string& out) : ReadMetricsAlgo(ctx, "Fake") {
        path = out;
        stream = openMetricsFile(out);
    }
    using ReadMetricsAlgo::addFactory;
};

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ReadMetricsAlgo, MergesInOrderAndWritesEveryTableOfEveryFactory) {
    TempDir dir;
    AlgoContext ctx;
    TestAlgo algo(&ctx, dir.file("m.txt"));
    algo.addFactory(std::make_unique<FakeFactory>("a", 1, 1, 1));
    algo.addFactory(std::make_unique<FakeFactory>("b", 2, 2, 2));
    EXPECT_EQ(algo.modeMask, modeBit(TRAVERSAL_MODE));
    EXPECT_FALSE(algo.skipNoCoor());

    AlgoContext threadCtx;
    threadCtx.shard.contig = "chr1";
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(&threadCtx, 0));
    for (int shard = 0; shard < 3; ++shard) {
        engine->start();
        algo.accumulate(&threadCtx.shard, engine->stop());
    }
    algo.accumulate(&threadCtx.shard, nullptr);  // ignored
    algo.close();
    EXPECT_TRUE(algo.metrics.empty());
    EXPECT_TRUE(algo.factories.empty());
    EXPECT_EQ(readFile(dir.file("m.txt")), "aT0\na 3\n\nbT0\nb 3\n\nbT1\nb 3\n\n");
}

TEST(ReadMetricsAlgo, ListsThatDisagreeWithTheTableCountStopTheOutput) {
    struct Case {
        int tables, titles, lineLists;
        std::string message;
    } cases[] = {
        {2, 1, 2, "titles.size() != nType"},
        {1, 1, 0, "lines.size() != nType"},
        {0, 1, 0, "titles.size() != nType"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        AlgoContext ctx;
        TestAlgo algo(&ctx, dir.file("m.txt"));
        algo.addFactory(std::make_unique<FakeFactory>("x", c.tables, c.titles, c.lineLists));
        EXPECT_EQ(failureOf([&] { algo.close(); }), c.message);
    }
}

TEST(ReadMetricsAlgo, LostBytesFailTheClose) {
    AlgoContext ctx;
    TestAlgo algo(&ctx, "/dev/full");
    algo.addFactory(std::make_unique<FakeFactory>("x", 1, 1, 1));
    EXPECT_NE(failureOf([&] { algo.close(); }).find("Fake: Failed to close file /dev/full: No space left on device"),
              std::string::npos);
}

// A contig the reference lists but cannot deliver (its file cut short after
// it was opened) stops the engine instead of counting against zero bytes.
TEST(ReadMetricsAlgo, UnreadableReferenceStopsTheEngine) {
    TempDir dir;
    // Large enough that the far bases are not in the handle's first buffer.
    writeFile(dir.file("ref.fa"), ">chr1\n" + std::string(400000, 'A') + "\n");
    writeFile(dir.file("ref.fa.fai"), "chr1\t400000\t6\t400000\t400001\n");
    FastaReference reference;
    reference.open(dir.file("ref.fa").c_str());
    std::filesystem::resize_file(dir.file("ref.fa"), 100);

    AlgoContext ctx;
    TestAlgo algo(&ctx, dir.file("m.txt"));
    algo.addFactory(std::make_unique<FakeFactory>("x", 1, 1, 1));
    AlgoContext threadCtx;
    threadCtx.reference = &reference;
    threadCtx.shard.contig = "chr1";
    std::unique_ptr<ReadMetricsAlgo::Engine> engine(
        static_cast<ReadMetricsAlgo::Engine*>(algo.newEngine(&threadCtx, 0)));
    engine->start();
    Read read;
    read.pos = 300000;
    read.end = 300002;
    ReadList batch = {&read};
    EXPECT_EQ(failureOf([&] { engine->processReads(batch, 300000, 301000, 300002); }),
              "cannot fetch ref in contig chr1");
    // An empty span fetches nothing.
    EXPECT_EQ(failureOf([&] { engine->processReads(batch, 300000, 301000, 300000); }), "");
    delete engine->stop();
}

TEST(ReadMetricsAlgo, NanPrintsWithoutSign) {
    EXPECT_EQ(formatLine("%d\t%lf\t", 3, printableMetric(0.0 / 0.0)), "3\tnan\t");
    EXPECT_EQ(formatLine("%lf", printableMetric(-1.5)), "-1.500000");
}

}  // namespace

}  // namespace ReadMetricsAlgo_test

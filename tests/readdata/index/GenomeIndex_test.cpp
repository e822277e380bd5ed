/*
 * Exercises what the two index formats, LinearIndex and Tabix, share through GenomeIndex: which of
 * them a data path opens, how chunks of file offsets are merged, how offsets are moved, and how
 * contig indexes are stored and queried. The working cases fill a contig index in a fixed order:
 * newContigIndex, init with the start offset, then add for each record by rising position. After
 * that it is either handed to addContigIndex, or finished and queried directly.
 */
#include "readdata/index/GenomeIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"
#include "support/TestSupport.h"

namespace GenomeIndex_test {

using namespace olvex::test;

namespace {

using Chunks = std::vector<Chunk>;

TEST(NormalizeChunks, MergesOverlappingAndTouchingChunks) {
    struct Case {
        Chunks in;
        // Low bits dropped before two chunks are compared. With 16, an end of (1 << 16) + 5 and a
        // start of (1 << 16) + 100 both become 1 and merge, while an end in block 3 and a start in
        // block 4 stay apart.
        unsigned shift;
        Chunks out;
    };
    const Case cases[] = {
        {{}, 0, {}},
        {{{5, 9}}, 0, {{5, 9}}},
        {{{10, 20}, {15, 30}, {30, 40}, {50, 60}}, 0, {{10, 40}, {50, 60}}},
        {{{50, 60}, {10, 20}, {30, 40}, {15, 30}}, 0, {{10, 40}, {50, 60}}},  // unsorted input
        {{{10, 100}, {20, 30}}, 0, {{10, 100}}},                              // contained chunk
        {{{10, 20}, {21, 30}}, 0, {{10, 20}, {21, 30}}},                      // a gap of one byte
        // Shift 16: chunks whose blocks meet merge although their offsets do not.
        {{{1 << 16, (1 << 16) + 5}, {(1 << 16) + 100, (3 << 16) + 7}, {(4 << 16), (5 << 16)}},
         16,
         {{1 << 16, (3 << 16) + 7}, {4 << 16, 5 << 16}}},
    };
    for (const Case& c : cases) {
        Chunks chunks = c.in;
        normalizeChunks(chunks, c.shift);
        EXPECT_EQ(chunks, c.out);
    }
}

TEST(BlockRelocator, MovesEachOffsetByItsEntry) {
    // Each entry pairs an old start with its new one, and an offset keeps its distance from the
    // entry at or before it: 150 lies 50 past 100, so it becomes 1050.
    BlockMap map{{100, 1000}, {200, 5000}};
    BlockRelocator relocate(map, 0, 300);
    EXPECT_EQ(relocate(100), 1000);
    EXPECT_EQ(relocate(150), 1050);
    EXPECT_EQ(relocate(200), 5000);
    EXPECT_EQ(relocate(299), 5099);
    EXPECT_EQ(relocate(120), 1020);  // back into an earlier entry
    // The end offset itself must relocate too, since chunk ends are exclusive: it counts from the
    // last entry, 5000 + 100.
    EXPECT_EQ(relocate(300), 5100);

    BlockMap empty;
    // With no entries, the offset is simply shifted by the base, 77.
    BlockRelocator append(empty, 77, 0);
    EXPECT_EQ(append(0), 77);
    EXPECT_EQ(append(1000), 1077);
}

TEST(OpenGenomeIndex, ChoosesTheFormatByIndexFilesThenName) {
    TempDir dir;
    struct Case {
        std::string data;
        std::vector<std::string> present;  // index files beside it
        bool tabix;
    };
    // An .idx file wins even beside a .tbi, and either one overrides the name. With neither, only
    // a lower-case .gz at the very end of the path selects Tabix.
    const Case cases[] = {
        {"a.vcf.gz", {}, true},    {"b.vcf.gz", {".idx"}, false}, {"c.vcf.gz", {".idx", ".tbi"}, false},
        {"d.vcf", {".tbi"}, true}, {"e.vcf.GZ", {}, false},       {"f.vcf", {}, false},
        {"g.gz.vcf", {}, false},   {"dir.gz/h", {}, false},
    };
    for (const Case& c : cases) {
        for (const auto& suffix : c.present) writeFile(dir.file(c.data + suffix), "");
        GenomeIndex::Param param;
        std::unique_ptr<GenomeIndex> idx(openGenomeIndex(dir.file(c.data).c_str(), param));
        EXPECT_EQ(dynamic_cast<Tabix*>(idx.get()) != nullptr, c.tabix) << c.data;
        // Checked as well as the Tabix cast, so that a null result or some third type fails
        // instead of passing as "not Tabix".
        EXPECT_EQ(dynamic_cast<LinearIndex*>(idx.get()) != nullptr, !c.tabix) << c.data;
    }
}

TEST(GenomeIndexContigs, ListAndMapStayInStep) {
    Tabix idx{GenomeIndex::Param()};
    std::string a = "chrA", b = "chrB";
    idx.setContigs({{a.c_str(), 0, 100}, {b.c_str(), 0, 200}});
    ASSERT_EQ(idx.contigs.size(), 2u);
    EXPECT_NE(idx.contigs[0].name, a.c_str());  // names point at the map's keys
    EXPECT_STREQ(idx.contigs[0].name, "chrA");
    EXPECT_EQ(idx.indices.size(), 2u);
    // A listed contig has a map entry before it has an index, so the lookup gives null here
    // although the name is known.
    EXPECT_EQ(idx.getContigIndex("chrA"), nullptr);

    // An index for a listed contig keeps the list; one for a new contig is
    // appended with length 0.
    auto* ci = idx.newContigIndex("chrB");
    ci->init(0);
    ci->add(10, 20, 50);
    EXPECT_EQ(idx.addContigIndex(ci), 1);
    auto* extra = idx.newContigIndex("chrZ");
    extra->init(50);
    extra->add(5, 6, 60);
    extra->add(7, 8, 70);
    EXPECT_EQ(idx.addContigIndex(extra), 2);
    EXPECT_EQ(idx.total, 3);
    ASSERT_EQ(idx.contigs.size(), 3u);
    EXPECT_STREQ(idx.contigs[2].name, "chrZ");
    EXPECT_EQ(idx.contigs[2].length, 0);

    // Setting the list again keeps the indexes under their names.
    std::string c = "chrC";
    idx.setContigs({{c.c_str(), 0, 5}, {b.c_str(), 0, 200}});
    EXPECT_EQ(idx.getContigIndex("chrB"), ci);
    // chrZ has left the list, yet its index is still found by name: the map may hold more names
    // than the list.
    EXPECT_EQ(idx.getContigIndex("chrZ"), extra);
    EXPECT_STREQ(idx.contigs[0].name, "chrC");

    std::unique_ptr<GenomeIndex> copy(idx.clone());
    EXPECT_EQ(copy->contigs.size(), 2u);
    EXPECT_EQ(copy->getContigIndex("chrB"), nullptr);  // no contig index is copied
}

TEST(GenomeIndexDeathTest, ProgrammingErrorsStopTheProcess) {
    // The threadsafe style runs the binary afresh for each death statement instead of continuing
    // in a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A name takes one index only. The expected text is matched against the failed condition
    // printed on stderr, so rewording that condition breaks this test.
    EXPECT_DEATH(
        {
            LinearIndex idx{GenomeIndex::Param()};
            idx.addContigIndex(idx.newContigIndex("x"));
            idx.addContigIndex(idx.newContigIndex("x"));
        },
        "pib.first->second");
    // Starts may not go backwards: 99 after 100 stops the process.
    EXPECT_DEATH(
        {
            Tabix idx{GenomeIndex::Param()};
            std::unique_ptr<GenomeIndex::ContigIndex> ci(idx.newContigIndex("x"));
            ci->add(100, 101, 10);
            ci->add(99, 100, 20);
        },
        "s >= pos");
}

}  // namespace

namespace {

TEST(ContigIndexSkipRecords, QueriesStartAtTheNewOffset) {
    // Ten records, offsets 10..100; the first three are consumed elsewhere.
    LinearIndex linear{GenomeIndex::Param()};
    LinearIndex tree{GenomeIndex::Param()};
    // Set before the loop below asks for a contig index, so that the tree variant is covered as
    // well.
    tree.header.type = LinearIndex::kIntervalTree;
    Tabix tabix{GenomeIndex::Param()};
    for (GenomeIndex* idx : std::initializer_list<GenomeIndex*>{&linear, &tree, &tabix}) {
        std::unique_ptr<GenomeIndex::ContigIndex> ci(idx->newContigIndex("c"));
        ci->init(0);
        // Record k covers offsets 10k to 10k + 10. At 9000 bases apart, records 2 (skipped) and 3
        // (kept) share the 16 kb window from 16384, so a chunk starting before offset 30 has to be
        // cut.
        for (uint32_t k = 0; k < 10; ++k) ci->add(k * 9000, k * 9000 + 10, (k + 1) * 10);
        ci->finish();
        ci->skipRecords(3, 30);
        EXPECT_EQ(ci->count, 7);
        EXPECT_EQ(ci->startOffset, 30);
        Chunks chunks;
        ASSERT_TRUE(ci->query(0, 100000, &chunks));
        EXPECT_EQ(chunks, (Chunks{{30, 100}}));
        chunks.clear();
        ASSERT_TRUE(ci->query(9 * 9000, 9 * 9000 + 1, &chunks));
        EXPECT_EQ(chunks.back().second, 100);
        // Only bounds are checked, as the formats may differ in how far before the last record
        // their chunk begins; none may reach back into the skipped records.
        EXPECT_GE(chunks.front().first, 30);
    }
}

}  // namespace

}  // namespace GenomeIndex_test

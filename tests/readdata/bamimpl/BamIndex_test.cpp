/*
 * Checks the index in memory and on disk. Query tests fill binIndex and linearIndex by hand, with
 * small plain numbers as file offsets, and look at the chunks returned. File tests save an index,
 * load it back through the BAM's path and compare, let samtools read it, or damage its bytes and
 * expect an exact complaint. Loading looks for the index beside the BAM, so the file names used
 * matter.
 */
#include "readdata/bamimpl/BamIndex.h"

#include <gtest/gtest.h>

#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/bam1.h"
#include "support/TestSupport.h"

namespace BamIndex_test {

using namespace olvex::test;
using Chunk = BamIndex::Chunk;
using Chunks = std::vector<Chunk>;

namespace {

const std::string kSimBam = dataPath("sim/sim.bam");

// The file name is only a label here, as nothing is loaded from it.
BamIndex oneContig(std::map<int, Chunks> bins, std::vector<uint64_t> linear = {}) {
    BamIndex idx("mem.bam", 1);
    idx.binIndex[0] = std::move(bins);
    idx.linearIndex[0] = std::move(linear);
    return idx;
}

// Returns the chunks and, if rc is given, the status of queryChunks as well.
Chunks query(const BamIndex& idx, int tid, uint32_t beg, uint32_t end, int* rc = nullptr) {
    Chunks out;
    int r = idx.queryChunks(tid, beg, end, &out);
    if (rc) *rc = r;
    return out;
}

// Compares the contents and leaves out the file name. Unlike comparePrint it accepts no shift.
bool sameIndex(const BamIndex& a, const BamIndex& b) {
    return a.n_ref == b.n_ref && a.binIndex == b.binIndex && a.linearIndex == b.linearIndex &&
           a.n_no_coor == b.n_no_coor;
}

// Any exception from construction or loading counts; "no error" means that the index was accepted.
std::string loadError(const std::string& bam) {
    try {
        BamIndex idx(bam.c_str());
        idx.load(bam.c_str());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(BamIndexQuery, ChunksAreSortedFilteredAndMerged) {
    // The highest position a BAI index can address. Bin 0 covers the whole range, 1 the first 64
    // Mb, 4681 and 4682 the first two 16 kb windows, and 37448 = 4681 + 32767 the last one.
    const uint32_t last = (1u << 29) - 1;
    struct Case {
        const char* name;
        std::map<int, Chunks> bins;
        // One entry per 16 kb window. A query starting at 2 * 16384 looks at entry 2; if that is 0
        // it goes back to entry 0 with 1000. The chunk 100 to 200 ends before 1000 and is dropped,
        // while 900 to 1200 reaches past it and is kept whole.
        std::vector<uint64_t> linear;
        // The end is exclusive: a query up to 16384 does not touch bin 4682.
        uint32_t beg, end;
        Chunks want;
    } cases[] = {
        {"overlapping chunks of two bins merge", {{4681, {{100, 200}}}, {0, {{150, 300}}}}, {}, 0, 1000, {{100, 300}}},
        {"touching chunks merge", {{4681, {{100, 200}}}, {1, {{200, 250}}}}, {}, 0, 1000, {{100, 250}}},
        {"a contained chunk is dropped", {{4681, {{100, 500}}}, {0, {{200, 300}}}}, {}, 0, 1000, {{100, 500}}},
        {"disjoint chunks stay apart", {{4681, {{300, 400}, {100, 200}}}}, {}, 0, 1000, {{100, 200}, {300, 400}}},
        {"bins outside the region are not read",
         {{4682, {{100, 200}}}, {4681, {{300, 400}}}},
         {},
         0,
         16384,
         {{300, 400}}},
        {"an empty region has no bins", {{0, {{100, 200}}}}, {}, 500, 500, {}},
        {"the linear index drops chunks ending before it",
         {{0, {{100, 200}, {900, 1200}}}},
         {0, 0, 1000},
         2 * 16384,
         2 * 16384 + 10,
         {{900, 1200}}},
        {"zero linear entries fall back to an earlier one",
         {{0, {{100, 200}, {900, 1200}}}},
         {1000, 0, 0},
         2 * 16384,
         2 * 16384 + 10,
         {{900, 1200}}},
        {"all-zero linear entries keep every chunk",
         {{0, {{100, 200}, {900, 1200}}}},
         {0, 0, 0},
         2 * 16384,
         2 * 16384 + 10,
         {{100, 200}, {900, 1200}}},
        {"a window past the linear index takes its last entry",
         {{0, {{100, 200}, {900, 1200}}}},
         {1000},
         5 * 16384,
         5 * 16384 + 10,
         {{900, 1200}}},
        {"the last bin of the address space", {{37448, {{10, 20}}}}, {}, last - 100, last + 1, {{10, 20}}},
        {"an end past 2^29 is clamped", {{37448, {{10, 20}}}}, {}, last - 100, 1u << 30, {{10, 20}}},
    };
    for (const auto& c : cases) {
        BamIndex idx = oneContig(c.bins, c.linear);
        EXPECT_EQ(query(idx, 0, c.beg, c.end), c.want) << c.name;
    }
}

TEST(BamIndexQuery, RefusedQueries) {
    BamIndex idx = oneContig({{0, {{1, 2}}}});
    int rc = 0;
    // A negative contig and an end before the start give 1; a contig the index does not have gives
    // -1.
    EXPECT_TRUE(query(idx, -1, 0, 10, &rc).empty());
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(query(idx, 0, 10, 5, &rc).empty());
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(query(idx, 1, 0, 10, &rc).empty());
    EXPECT_EQ(rc, -1);
    BamIndex::IndexQueryResult res;
    EXPECT_EQ(idx.query(0, 0, 10, &res), 0);
    EXPECT_EQ(res.chunks, (Chunks{{1, 2}}));
}

TEST(BamIndexQuery, CountsAndNoCoordinateOffset) {
    BamIndex idx("mem.bam", 3);
    // The second pair of the pseudo-bin is not a chunk but the mapped and unmapped counts, so this
    // contig adds 7 + 2 = 9 reads.
    idx.binIndex[0] = {{4681, {{100, 900}}}, {BamIndex::kPseudoBin, {{100, 1000}, {7, 2}}}};
    idx.binIndex[1] = {
        {4681, {{1000, 5000}, {6000, 7000}}}, {4682, {{5000, 5500}}}, {BamIndex::kPseudoBin, {{1000, 7000}, {10, 0}}}};
    idx.n_no_coor = 5;
    EXPECT_EQ(idx.readCount(), 5 + 9 + 10);
    // Reads without coordinates start where the last contig ends, which its pseudo-bin gives as
    // 7000.
    EXPECT_EQ(idx.noCoorOffset(), std::make_pair(uint64_t(7000), true));
    idx.binIndex[1].erase(BamIndex::kPseudoBin);
    // Without the pseudo-bin the offset comes from the largest chunk end of the contig, and false
    // tells the two cases apart.
    EXPECT_EQ(idx.noCoorOffset(), std::make_pair(uint64_t(7000), false));
    BamIndex empty("mem.bam", 2);
    // With no chunk at all the offset is the largest 64-bit value.
    EXPECT_EQ(empty.noCoorOffset(), std::make_pair(~uint64_t(0), true));
}

TEST(BamIndexFile, SavedIndexIsReadBySamtools) {
    TempDir dir;
    BamIndex idx(kSimBam.c_str());
    ASSERT_EQ(idx.load(kSimBam.c_str()), 0);
    EXPECT_EQ(idx.n_ref, 3);
    // The BAM is copied to a directory of its own, so samtools finds the index saved here. The BAM
    // is written first because htslib warns about an index older than its data.
    std::string bam = dir.file("x.bam");
    writeFile(bam, readFile(kSimBam));
    idx.save((bam + ".bai").c_str());

    // idxstats depends on the pseudo-bins and the trailing count, the region views below on the
    // bins and the linear index.
    EXPECT_EQ(runOk({"samtools", "idxstats", bam}), runOk({"samtools", "idxstats", kSimBam}));
    for (const char* region : {"chr1:1-2000", "chr2:60000-61000", "chr3:59000-60000"})
        EXPECT_EQ(runOk({"samtools", "view", bam, region}), runOk({"samtools", "view", kSimBam, region})) << region;

    BamIndex back(bam.c_str());
    back.load(bam.c_str());
    EXPECT_TRUE(sameIndex(idx, back));
    EXPECT_TRUE(idx.comparePrint(back, stderr));
}

TEST(BamIndexFile, ComparisonAllowsOneShift) {
    BamIndex a("a.bam", 1), b("b.bam", 1);
    a.binIndex[0] = {{4681, {{1000, 2000}, {3000, 4000}}}};
    a.linearIndex[0] = {1000, 0, 3000};
    b.binIndex[0] = {{4681, {{1500, 2500}, {3500, 4500}}}};
    b.linearIndex[0] = {1500, 0, 3500};
    // All offsets of b are 500 higher; the unset linear entry is 0 in both and does not count
    // against the shift.
    EXPECT_TRUE(a.comparePrint(b, stderr));
    // This end now differs by 600 where the others differ by 500, and only this chunk is printed.
    b.binIndex[0][4681][1].second = 4600;
    TempDir dir;
    FILE* out = std::fopen(dir.file("diff").c_str(), "w");
    EXPECT_FALSE(a.comparePrint(b, out));
    // Closing flushes the text before it is read back.
    std::fclose(out);
    EXPECT_EQ(readFile(dir.file("diff")), "< imap[0][4681][1] 3000 4000\n> imap[0][4681][1] 3500 4600\n");
}

TEST(BamIndexFile, LoadEdgeCases) {
    TempDir dir;
    BamIndex idx("mem.bam", 2);
    idx.binIndex[0] = {{4681, {{100, 200}, {300, 400}}}, {0, {{50, 60}}}};
    idx.linearIndex[0] = {100, 300};
    idx.binIndex[1] = {};
    idx.n_no_coor = 12;
    std::string bam = dir.file("x.BAM");
    idx.save(dir.file("x.bai").c_str());
    // The intact bytes are the source of the damaged versions below.
    std::string bytes = readFile(dir.file("x.bai"));

    // x.BAM has no x.BAM.bai: its index is x.bai.
    BamIndex back(bam.c_str());
    back.load(bam.c_str());
    EXPECT_TRUE(sameIndex(idx, back));

    // Without the trailing count the reads without coordinates are 0.
    writeFile(dir.file("x.bai"), bytes.substr(0, bytes.size() - 8));
    BamIndex noCount(bam.c_str());
    noCount.load(bam.c_str());
    EXPECT_EQ(noCount.n_no_coor, 0u);
    EXPECT_EQ(noCount.binIndex, idx.binIndex);

    // Cut inside the second bin record.
    size_t cut = 4 + 4 + 4 + 4 + 4 + 20;
    // The cut falls at byte 40: 20 bytes up to the first chunk of bin 0, 16 for that chunk and 4
    // for the number of the next bin. The chunk count is missing, and the error names the offset
    // where the data ran out.
    writeFile(dir.file("x.bai"), bytes.substr(0, cut));
    EXPECT_EQ(loadError(bam), "Error: Failed to read index file " + dir.file("x.bai") +
                                  ", corrupted/truncated file at offset " + std::to_string(cut) + "\n");
    writeFile(dir.file("x.bai"), "BA");
    EXPECT_EQ(loadError(bam),
              "Error: Failed to read index file " + dir.file("x.bai") + ", corrupted/truncated file at offset 2\n");
    writeFile(dir.file("x.bai"), "CSI\1" + bytes.substr(4));
    EXPECT_EQ(loadError(bam), "Error: Incorrect bam index file format for file " + dir.file("x.bai") + "\n");
    // A negative count is corruption, not a reason to allocate.
    std::string negative = bytes;
    // This is the top byte of contig 0's bin count, so setting its highest bit turns 2 into
    // -2147483646.
    negative[4 + 4 + 3] = char(0x80);
    writeFile(dir.file("x.bai"), negative);
    EXPECT_NE(loadError(bam).find("corrupted/truncated"), std::string::npos);
    // A chunk that ends before it starts would read nothing of its bin.
    BamIndex reversed("mem.bam", 2);
    reversed.binIndex[1] = {{4681, {{100, 200}, {400, 300}}}};
    // save writes the reversed chunk as it stands; the check is made on loading.
    reversed.save(dir.file("x.bai").c_str());
    EXPECT_EQ(loadError(bam), "Error: Failed to read index file " + dir.file("x.bai") +
                                  ": a chunk of contig 1 ends before it starts\n");

    // With no index left, the message lists both names that were tried.
    std::remove(dir.file("x.bai").c_str());
    EXPECT_EQ(loadError(bam), "Error: Failed to open the index of BAM file " + bam + " (" + bam + ".bai or " +
                                  dir.file("x.bai") + "): No such file or directory\n");
}

TEST(BamIndexFile, ContigLengthLimit) {
    EXPECT_TRUE(BamIndex::checkContigLengths(nullptr));
    bam_header_rec h{};
    char n1[] = "ok", n2[] = "huge";
    char* names[] = {n1, n2};
    uint32_t lens[] = {BamIndex::kMaxPosition, BamIndex::kMaxPosition + 1};
    // The arrays belong to this test, and the header only points at them.
    h.n_targets = 1;
    h.target_name = names;
    h.target_len = lens;
    // The contig at the limit is accepted. Raising n_targets to 2 brings in the one that is one
    // longer, 2^29.
    EXPECT_TRUE(BamIndex::checkContigLengths(&h));
    h.n_targets = 2;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BamIndex::checkContigLengths(&h));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Contig huge length 536870912 is out of range for bam index\n");
}

TEST(BamIndexFile, FinishSavesOutputIndexes) {
    TempDir dir;
    // An index to be written is built with the name of the index file itself, and finish saves
    // under it; reading starts from the BAM's name.
    BamIndex out(dir.file("o.bam.bai").c_str(), 1);
    out.binIndex[0] = {{4681, {{10, 20}}}};
    out.finish();
    BamIndex back(dir.file("o.bam").c_str());
    back.load(dir.file("o.bam").c_str());
    EXPECT_TRUE(sameIndex(out, back));

    BamIndex skipped(dir.file("s.bam.bai").c_str(), 1);
    // The same value that bi_add returns for a read out of range. finish then prints a message and
    // writes no file, which the failing load confirms.
    skipped.buildStatus = -2;
    testing::internal::CaptureStderr();
    skipped.finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Read alignments are out of range for bam index. Skip generating " + dir.file("s.bam.bai") + "\n");
    EXPECT_EQ(loadError(dir.file("s.bam")).find("Error: Failed to open the index of BAM file"), 0u);
}

}  // namespace BamIndex_test

/*
 * Exercises the tabix index at three levels: binning and querying in memory, the round trip
 * through a .tbi file, and agreement with the tabix and bcftools programs. An index is built
 * contig by contig: newContigIndex() makes one, init() sets the offset where its records start,
 * add() takes records in file order with the offset after each, and addContigIndex() hands it over
 * before save(). Loading is then checked for eager and lazy indexes, for damaged input and under
 * concurrent use. The fixture at the end compares answers with the installed tools and with lines
 * computed from the generated records.
 */
#include "readdata/index/Tabix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/index/IndexBytes.h"
#include "readdata/index/IndexTestSupport.h"
#include "support/TestSupport.h"

namespace Tabix_test {

using namespace olvex::test;

namespace {

using Chunks = std::vector<Chunk>;

// load() reports its errors on stderr, so the text is captured and handed back through err for
// tests that check the message. The result is checked with EXPECT, as ASSERT cannot be used in a
// function that returns a value; the index is thus returned even when the outcome is not the
// expected one. gtest allows one stderr capture at a time, so calls must not overlap.
std::unique_ptr<Tabix> loadTabix(const std::string& data, GenomeIndex::Param param, bool expectOk,
                                 std::string* err = nullptr) {
    auto idx = std::make_unique<Tabix>(param);
    testing::internal::CaptureStderr();
    bool ok = idx->load(data.c_str());
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    EXPECT_EQ(ok, expectOk) << text;
    return idx;
}

// The ASSERT macros leave only this helper when they fail; the calling test goes on with whatever
// file is there. close() is checked too, since buffered bytes may only reach the file then.
void writeBgzf(const std::string& path, const std::string& bytes) {
    BGZFHandle h;
    ASSERT_EQ(h.openFile(path.c_str(), "w"), 0);
    ASSERT_EQ(h.write(bytes.data(), bytes.size()), (ssize_t)bytes.size());
    ASSERT_EQ(h.close(), 0);
}

std::string readBgzf(const std::string& path) {
    BGZFHandle h;
    EXPECT_EQ(h.openFile(path.c_str(), "r"), 0);
    std::string all;
    char buf[4096];
    // The loop stops at the first result that is not positive, and appends just the n bytes
    // delivered, as the last read is usually shorter than the buffer.
    for (ssize_t n; (n = h.read(buf, sizeof(buf))) > 0;) all.append(buf, n);
    return all;
}

std::string regionArgs(const std::vector<Region>& regions, const char* sep) {
    std::string text;
    // The separator goes in only once text holds something, so regions a:1-5 and b:2-9 with a
    // comma give a:1-5,b:2-9 and an empty list gives an empty string.
    for (const Region& q : regions) text += (text.empty() ? "" : sep) + q.text();
    return text;
}

TEST(Tabix, RecordsGoToTheirBins) {
    Tabix idx{GenomeIndex::Param()};
    // The index from newContigIndex() belongs to the caller until it is passed to
    // addContigIndex(). This test never passes it on, so it has to free it itself.
    std::unique_ptr<Tabix::Index> ci(static_cast<Tabix::Index*>(idx.newContigIndex("c")));
    ci->init(10);
    ci->add(100, 200, 20);
    ci->add(150, 20000, 30);
    ci->add(300, 400, 40);
    // Each chunk runs from the previous offset to the one given to add(), so the records cover
    // 10-20, 20-30 and 30-40. The smallest bins span 16384 bases: 100-200 and 300-400 fit in the
    // first, 4681, while 150-20000 crosses into the next window and goes up to the parent bin 585.
    // The two chunks in 4681 stay apart because 20-30 lies between them.
    EXPECT_EQ(ci->bins.size(), 2u);
    EXPECT_EQ(ci->bins[4681], (Chunks{{10, 20}, {30, 40}}));
    EXPECT_EQ(ci->bins[585], (Chunks{{20, 30}}));
    EXPECT_EQ(ci->linear, (std::vector<int64_t>{10, 20}));  // windows 0 and 1
    EXPECT_EQ(ci->count, 3);
}

TEST(Tabix, QueriesSkipChunksBeforeTheLinearMinimum) {
    Tabix idx{GenomeIndex::Param()};
    std::unique_ptr<GenomeIndex::ContigIndex> ci(idx.newContigIndex("c"));
    ci->init(0);
    ci->add(100, 3000000, 10);    // bin 9, windows 0..183
    ci->add(20000, 20001, 20);    // bin 4682
    ci->add(30000, 4000000, 30);  // bin 9 again, windows up to 244 start at 20
    Chunks chunks;
    // Position 0-50 touches bin 9 but not bin 4682, so the chunk 10-20 is missing from the answer.
    // Window 0 has the minimum 0, which drops nothing.
    ASSERT_TRUE(ci->query(0, 50, &chunks));
    EXPECT_EQ(chunks, (Chunks{{0, 10}, {20, 30}}));
    chunks.clear();
    ASSERT_TRUE(ci->query(20000, 20001, &chunks));
    EXPECT_EQ(chunks, (Chunks{{0, 30}}));  // (0,10), (10,20), (20,30) merged
    chunks.clear();
    // Beyond the linear index: its last entry (20) is the minimum, so the
    // first chunk of bin 9 is left out.
    ASSERT_TRUE(ci->query(5000000, 5000001, &chunks));
    EXPECT_EQ(chunks, (Chunks{{20, 30}}));
    chunks.clear();
    // query() returns false and leaves chunks empty when nothing can match: a start at the end of
    // the binned range, a position whose bins hold no records (70000000 lies past bin 9, which
    // ends at 8388608), and an empty interval.
    EXPECT_FALSE(ci->query(1u << 29, (1u << 29) + 5, &chunks));
    EXPECT_FALSE(ci->query(70000000, 70000001, &chunks));
    EXPECT_FALSE(ci->query(500, 500, &chunks));
    EXPECT_TRUE(chunks.empty());
}

TEST(Tabix, RecordsBeyondTheBinnedRangeAreRefused) {
    Tabix idx{GenomeIndex::Param()};
    std::unique_ptr<GenomeIndex::ContigIndex> ci(idx.newContigIndex("chrBig"));
    ci->init(0);
    ci->add((1u << 29) - 10, (1u << 29) + 100, 10);  // starts inside: indexed up to 2^29
    Chunks chunks;
    // Only the start must lie below 2^29; a query, like a record, may end beyond it.
    EXPECT_TRUE(ci->query((1u << 29) - 1, (1u << 29) + 50, &chunks));
    try {
        // The message gives the position counted from 1, so the start 2^29 = 536870912 appears as
        // 536870913. The refused record must not be counted, which the check of count after the
        // catch confirms.
        ci->add(1u << 29, (1u << 29) + 1, 20);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("chrBig:536870913"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ci->count, 1);
}

TEST(Tabix, SaveWritesThePresetOfTheDataName) {
    TempDir dir;
    struct Case {
        std::string name, kind;
        Tabix::Header h;  // format, col_seq, col_beg, col_end, meta in their fields
    };
    // The expected headers show how the preset is chosen: from the ending of the data name,
    // regardless of case and of a .gz suffix, unless kind is set, which wins over the name
    // (g.txt.gz with VCF). A name without an ending gets the VCF columns, an unknown ending all
    // zeros. n_ref is 1 and l_nm is 2 in every row, for the single name c and its terminating
    // zero.
    const Case cases[] = {
        {"a.vcf.gz", "", {Tabix::kMagic, 1, 2, 1, 2, 2, '#', 0, 2}},
        {"b.bed", "", {Tabix::kMagic, 1, 0x10000, 1, 2, 3, '#', 0, 2}},
        {"c.txt", "", {Tabix::kMagic, 1, 0, 0, 0, 0, 0, 0, 2}},
        {"d.gff.gz", "", {Tabix::kMagic, 1, 0, 1, 4, 5, '#', 0, 2}},
        {"e.SAM.gz", "", {Tabix::kMagic, 1, 1, 3, 4, 4, '@', 0, 2}},
        {"f", "", {Tabix::kMagic, 1, 2, 1, 2, 2, '#', 0, 2}},
        {"g.txt.gz", "VCF", {Tabix::kMagic, 1, 2, 1, 2, 2, '#', 0, 2}},
    };
    for (const Case& c : cases) {
        GenomeIndex::Param param;
        param.kind = c.kind;
        Tabix idx(param);
        idx.setContigs({{"z", 0, 100}, {"c", 0, 100}});  // z has no index: not written
        auto* ci = idx.newContigIndex("c");
        ci->init(0);
        ci->add(5, 6, 10);
        // From here the index belongs to idx, so the test must not delete ci.
        idx.addContigIndex(ci);
        std::string data = dir.file(c.name);
        ASSERT_TRUE(idx.save(data.c_str()));
        auto loaded = loadTabix(data, {}, true);
        const Tabix::Header& h = loaded->header;
        EXPECT_EQ(
            std::vector<int32_t>({h.magic, h.n_ref, h.format, h.col_seq, h.col_beg, h.col_end, h.meta, h.skip, h.l_nm}),
            std::vector<int32_t>({c.h.magic, c.h.n_ref, c.h.format, c.h.col_seq, c.h.col_beg, c.h.col_end, c.h.meta,
                                  c.h.skip, c.h.l_nm}))
            << c.name;
        ASSERT_EQ(loaded->contigs.size(), 1u);
        EXPECT_STREQ(loaded->contigs[0].name, "c");
    }
}

// The decompressed bytes of a small index: two contigs, then the trailer.
std::string smallIndexBytes(const TempDir& dir) {
    GenomeIndex::Param keepBins;
    keepBins.uncompacted = true;
    Tabix idx{keepBins};
    for (const char* name : {"c1", "c2"}) {
        auto* ci = idx.newContigIndex(name);
        ci->init(0);
        // Offsets are virtual: the position of a compressed block shifted left by 16, plus the
        // position within the block. 1 << 16 is thus the start of the block at byte 1. The offsets
        // are made up, as no data file is written; loading needs only the .tbi beside the data
        // name.
        ci->add(100, 200, 1 << 16);
        ci->add(40000, 40100, 2 << 16);
        idx.addContigIndex(ci);
    }
    std::string data = dir.file("small.vcf.gz");
    EXPECT_TRUE(idx.save(data.c_str()));
    return readBgzf(data + ".tbi");
}

TEST(Tabix, DamagedFilesFailTheLoad) {
    TempDir dir;
    const std::string good = smallIndexBytes(dir);
    std::string data = dir.file("d.vcf.gz");
    std::string err;

    // A file without the trailer loads; any shorter cut fails.
    writeBgzf(data + ".tbi", good.substr(0, good.size() - 8));
    auto noTrailer = loadTabix(data, {}, true);
    EXPECT_EQ(noTrailer->n_no_coor, 0);
    EXPECT_EQ(noTrailer->total, 4);
    // Steps of 3 make the cuts fall at every offset within the 4-byte fields as well as between
    // them. Cuts inside the header or names may be reported as a foreign file rather than a
    // truncated one, so either message passes.
    for (size_t cut = 0; cut < good.size() - 8; cut += 3) {
        writeBgzf(data + ".tbi", good.substr(0, cut));
        loadTabix(data, {}, false, &err);
        EXPECT_TRUE(err.find("file truncated") != std::string::npos ||
                    err.find("is not a tabix file") != std::string::npos)
            << cut << ": " << err;
    }

    // The second name made equal to the first.
    std::string twice = good;
    // The header is nine 32-bit integers, 36 bytes, and the names follow it, each ended by a zero.
    // In c1, zero, c2, zero the digit of the second name is at offset 4, so writing 1 there gives
    // two contigs called c1.
    size_t names = 36;
    ASSERT_EQ(twice.substr(names, 6), std::string("c1\0c2\0", 6));
    twice[names + 4] = '1';
    writeBgzf(data + ".tbi", twice);
    loadTabix(data, {}, false, &err);
    EXPECT_NE(err.find("Failed to load indices from tabix file " + data + ".tbi"), std::string::npos) << err;

    std::string badMagic = good;
    badMagic[3] = 2;
    writeBgzf(data + ".tbi", badMagic);
    loadTabix(data, {}, false, &err);
    EXPECT_NE(err.find("File " + data + ".tbi is not a tabix file"), std::string::npos) << err;

    // l_nm that does not match the names.
    std::string badNames = good;
    // l_nm is the ninth integer of the header, at bytes 32 to 35 in little-endian order. Its true
    // value is 6, so changing the low byte to 7 claims one byte more than the names take up.
    badNames[32] = 7;
    writeBgzf(data + ".tbi", badNames);
    loadTabix(data, {}, false, &err);
    EXPECT_NE(err.find("is not a tabix file"), std::string::npos) << err;

    loadTabix(dir.file("absent.vcf.gz"), {}, false, &err);
    EXPECT_NE(err.find("Failed to open tabix file"), std::string::npos) << err;
}

// Chunks that end before they start, or start at no offset, fail the load
// naming the .tbi and the contig: read from start to end, such a chunk
// would give nothing of its bin.
TEST(Tabix, ChunksOutOfOrderFailTheLoad) {
    // c1 is valid in each row, so an error has to come from c2 and name it. In the second row c2's
    // chunks are 1-9 and 9-5 (times 65536), the latter running backwards; in the third the first
    // chunk starts at a negative offset.
    const struct {
        const char* what;
        int64_t start;                 // where c2's records begin
        std::vector<int64_t> offsets;  // virtual offsets after each of two records on c2
        const char* error;             // null: loads
    } rows[] = {
        {"chunks in order", 1 << 16, {5 << 16, 9 << 16}, nullptr},
        {"a chunk that ends before it starts",
         1 << 16,
         {9 << 16, 5 << 16},
         "a chunk ends before it starts (contig c2)"},
        {"a chunk that starts at no offset", -(1 << 16), {5 << 16, 9 << 16}, "a chunk starts at no offset (contig c2)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string data = dir.file("d.vcf.gz");
        GenomeIndex::Param keepBins;
        keepBins.uncompacted = true;
        {
            Tabix idx{keepBins};
            auto* c1 = idx.newContigIndex("c1");
            c1->init(0);
            c1->add(100, 200, 1 << 16);
            idx.addContigIndex(c1);
            // The second record's bin differs from the first's: each is a
            // chunk from the end of the one before.
            auto* c2 = idx.newContigIndex("c2");
            c2->init(row.start);
            c2->add(100, 200, row.offsets[0]);
            c2->add(40000, 40100, row.offsets[1]);
            idx.addContigIndex(c2);
            ASSERT_TRUE(idx.save(data.c_str()));
        }
        std::string err;
        loadTabix(data, {}, row.error == nullptr, &err);
        if (row.error) {
            // The whole of stderr is compared, so a second message or a different wording fails as
            // well.
            EXPECT_EQ(err, "Error: Failed to load indices from tabix file " + data + ".tbi: " + row.error + "\n");
        }
    }
}

TEST(Tabix, LazyContigsAreReloadedWhileBorrowed) {
    TempDir dir;
    // Called for the small.vcf.gz.tbi it leaves in dir; the returned bytes are not needed.
    smallIndexBytes(dir);
    std::string data = dir.file("small.vcf.gz");
    GenomeIndex::Param lazy;
    lazy.lazyLoad = true;
    auto idx = loadTabix(data, lazy, true);
    // The record total is known right after a lazy load, although the bins are not kept:
    // firstWindow is -1 and bins is empty until the contig is borrowed.
    EXPECT_EQ(idx->total, 4);
    auto* c2 = static_cast<Tabix::Index*>(idx->indices["c2"].get());
    EXPECT_EQ(c2->firstWindow, -1);
    EXPECT_TRUE(c2->bins.empty());

    auto* a = idx->getContigIndex("c2");
    auto* b = idx->getContigIndex("c2");
    // A reload fills the existing object rather than making a new one, so both borrowers share one
    // pointer and refcnt counts them. The bins are freed by the release that brings the count to
    // 0, not by the first one.
    ASSERT_EQ(a, c2);
    ASSERT_EQ(b, c2);
    EXPECT_EQ(c2->refcnt, 2);
    Chunks chunks;
    ASSERT_TRUE(c2->query(40000, 40001, &chunks));
    EXPECT_EQ(chunks, (Chunks{{1 << 16, 2 << 16}}));
    idx->releaseContigIndex(a);
    EXPECT_FALSE(c2->bins.empty());
    idx->releaseContigIndex(b);
    EXPECT_TRUE(c2->bins.empty());
    EXPECT_EQ(c2->firstWindow, -1);
    // Borrowing after the bins were freed has to read them from the file again and give full
    // answers.
    auto* again = idx->getContigIndex("c2");
    chunks.clear();
    ASSERT_TRUE(again->query(100, 101, &chunks));
    EXPECT_EQ(chunks, (Chunks{{0, 1 << 16}}));
    idx->releaseContigIndex(again);
    EXPECT_EQ(idx->getContigIndex("nope"), nullptr);
}

TEST(Tabix, LazyIndexServesManyThreads) {
    TempDir dir;
    VcfFixture f = makeVcf(5, {{"a", 2000000, 800}, {"b", 3000000, 800}, {"c", 1000000, 300}}, 5, 20000);
    std::string data = dir.file("shared.vcf.gz");
    writeIndexedVcf(data, f, {});
    auto eager = loadTabix(data, {}, true);
    GenomeIndex::Param lazy;
    lazy.lazyLoad = true;
    auto shared = loadTabix(data, lazy, true);
    std::vector<Region> regions = randomRegions(6, f, 400);
    // The answers are worked out from the eager index before any thread starts, so the threads
    // only read expected and regions.
    std::vector<Chunks> expected;
    for (const Region& q : regions) {
        Chunks chunks;
        eager->getContigIndex(q.contig.c_str())->query(q.beg, q.end, &chunks);
        expected.push_back(chunks);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // With a step of 2, threads 0, 2 and 4 start on even positions and 1, 3 and 5 on odd
            // ones, so several threads ask for the same regions at nearly the same time. Going
            // round the list three times makes contigs be loaded, shared and freed over and over.
            // Mismatches are counted in an atomic and checked after the join.
            for (size_t i = t; i < regions.size() * 3; i += 2) {
                size_t k = i % regions.size();
                GenomeIndex::ContigIndex* ci = shared->getContigIndex(regions[k].contig.c_str());
                Chunks chunks;
                ci->query(regions[k].beg, regions[k].end, &chunks);
                if (chunks != expected[k]) ++mismatches;
                // Each borrow needs its own release; one left out would keep the count above 0 and
                // the final check for freed contigs would fail.
                shared->releaseContigIndex(ci);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (const auto& [name, ci] : shared->indices)
        EXPECT_EQ(static_cast<Tabix::Index*>(ci.get())->firstWindow, -1) << name;  // all released and freed
}

TEST(Tabix, FailedReloadThrowsAndLeavesTheContigReleased) {
    TempDir dir;
    smallIndexBytes(dir);
    std::string data = dir.file("small.vcf.gz");
    GenomeIndex::Param lazy;
    lazy.lazyLoad = true;
    auto idx = loadTabix(data, lazy, true);
    auto* ci = static_cast<Tabix::Index*>(idx->indices["c2"].get());
    ci->reloadOffset = (int64_t)1 << 40;  // far beyond the file
    try {
        idx->getContigIndex("c2");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to reload index for c2 from file " + data + ".tbi"),
                  std::string::npos)
            << e.what();
    }
    // The failed borrow must take back its count: the caller got no pointer to release, so a count
    // left at 1 would keep the contig from ever being freed.
    EXPECT_EQ(ci->refcnt, 0);
}

// The fixture of the tabix comparisons: a dense contig, a sparse one that
// reaches high bins, a small one, and one without records.
VcfFixture tabixFixture() {
    // chr2 must stay below 2^29 = 536870912, where add() begins to refuse records. chrE has no
    // records, and the tests rely on this when they expect three indexed contigs out of four.
    return makeVcf(7, {{"chr1", 3000000, 2500}, {"chr2", 500000000, 700}, {"chr3", 60000, 150}, {"chrE", 9000, 0}}, 6,
                   30000);
}

class TabixOracle : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can take both programs for
    // granted.
    void SetUp() override {
        ASSERT_TRUE(requireProgram("tabix"));
        ASSERT_TRUE(requireProgram("bcftools"));
    }

    // Copies `data` to theirs/ and indexes the copy with tabix -p vcf.
    std::string indexWithTabix(const std::string& data) {
        // Indexing a copy gives tabix a .tbi of its own and leaves the one under test untouched.
        // The name is fixed, so a second call in the same test replaces the first copy.
        std::string copy = dir.file("theirs.vcf.gz");
        writeFile(copy, readFile(data));
        auto r = run({"tabix", "-f", "-p", "vcf", copy});
        EXPECT_EQ(r.status, 0) << r.err;
        return copy;
    }

    void expectSameAnswers(const std::string& ours, const std::string& theirs, const VcfFixture& f,
                           const std::vector<Region>& regions) {
        std::vector<std::string> args{"tabix", ours};
        std::string expected;
        for (const Region& q : regions) {
            args.push_back(q.text());
            expected += expectedLines(f, q);
        }
        auto a = run(args);
        ASSERT_EQ(a.status, 0) << a.err;
        // Only the file name changes between the two runs, so any difference in output comes from
        // the files. tabix prints region after region in argument order, which is why expected is
        // joined in the same order and repeats a record that overlaps several regions.
        args[1] = theirs;
        auto b = run(args);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.out, expected);

        std::string list = regionArgs(regions, ",");
        auto c = run({"bcftools", "view", "-H", "-r", list, ours});
        ASSERT_EQ(c.status, 0) << c.err;
        auto d = run({"bcftools", "view", "-H", "-r", list, theirs});
        ASSERT_EQ(d.status, 0) << d.err;
        // Two empty outputs would be equal too, so this makes sure the comparison has something to
        // compare. bcftools takes the list as one set of regions, so its output is checked only
        // against its run on the other file, not against expected.
        EXPECT_FALSE(c.out.empty());
        EXPECT_EQ(c.out, d.out);
    }

    TempDir dir;
};

TEST_F(TabixOracle, IndexBuiltWhileWritingAnswersLikeTabix) {
    VcfFixture f = tabixFixture();
    std::vector<Region> regions = randomRegions(8, f, 300);
    std::string theirs;
    for (bool uncompacted : {false, true}) {
        std::string ours = dir.file(uncompacted ? "small-bins.vcf.gz" : "ours.vcf.gz");
        GenomeIndex::Param param;
        param.kind = "vcf";
        param.uncompacted = uncompacted;
        writeIndexedVcf(ours, f, param);
        // The reference is made once, from the first file; it serves the second round as well
        // because both files hold the same records.
        if (theirs.empty()) theirs = indexWithTabix(ours);
        expectSameAnswers(ours, theirs, f, regions);
        // Our own reader agrees too.
        auto idx = loadTabix(ours, {}, true);
        EXPECT_EQ(idx->contigs.size(), 3u);  // chrE has no records, so no index
        if (uncompacted) {
            // The fixture puts records into bins of all six levels.
            std::set<int> levels;
            // The levels start at bins 0, 1, 9, 73, 585 and 4681, each with eight times as many
            // bins as the one before. Bin 600, for example, lies between 585 and 4680 and counts
            // as level 4.
            for (const auto& [name, ci] : idx->indices)
                for (const auto& [bin, chunks] : static_cast<Tabix::Index*>(ci.get())->bins)
                    levels.insert(bin == 0 ? 0 : bin < 9 ? 1 : bin < 73 ? 2 : bin < 585 ? 3 : bin < 4681 ? 4 : 5);
            EXPECT_EQ(levels.size(), 6u);
        }
        for (const Region& q : regions) EXPECT_EQ(queryLines(*idx, ours, q), expectedLines(f, q)) << q.text();
    }
}

TEST_F(TabixOracle, IndexFromTabixLoadsAndAnswers) {
    VcfFixture f = tabixFixture();
    std::string data = dir.file("plain.vcf.gz");
    {
        std::unique_ptr<IOHandle> out(openIOHandle(data.c_str(), "w"));
        ASSERT_TRUE(out);
        std::string text = f.header;
        for (const auto& r : f.records) text += r.line;
        ASSERT_EQ(out->write(text.data(), text.size()), (ssize_t)text.size());
        ASSERT_EQ(out->close(), 0);
    }
    auto r = run({"tabix", "-p", "vcf", data});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Region> regions = randomRegions(9, f, 150);
    // Mode 0 loads everything at once, mode 1 loads contigs on demand, and mode 2 adds wideBins to
    // that. All three must give the same lines.
    for (int mode = 0; mode < 3; ++mode) {
        GenomeIndex::Param param;
        param.lazyLoad = mode > 0;
        param.wideBins = mode == 2;
        auto idx = loadTabix(data, param, true);
        EXPECT_EQ(idx->header.format, 2);
        EXPECT_EQ(idx->total > 0, true);
        for (const Region& q : regions)
            EXPECT_EQ(queryLines(*idx, data, q), expectedLines(f, q)) << mode << " " << q.text();
        // Saving what was loaded gives a file tabix still answers from.
        if (mode == 0) {
            // Each contig's range covers its records only: the per-contig
            // pseudo-bin of htslib holds record counts, no offsets.
            for (const Contig& c : std::vector<Contig>(idx->contigs)) {
                GenomeIndex::ContigIndex* ci = idx->getContigIndex(c.name);
                ASSERT_NE(ci, nullptr) << c.name;
                // A record's virtual offset is at least the header's size: equal to it if the
                // header ends within the first block, larger otherwise. Record counts taken for
                // offsets could pull the start below that.
                EXPECT_GE(ci->startOffset, static_cast<int64_t>(f.header.size())) << c.name;
                EXPECT_GT(ci->endOffset, ci->startOffset) << c.name;
                idx->releaseContigIndex(ci);
            }
            // save() derives the .tbi name from the data name, so saving for a copy keeps the
            // index made by tabix in place for modes 1 and 2.
            std::string copy = dir.file("resaved.vcf.gz");
            writeFile(copy, readFile(data));
            ASSERT_TRUE(idx->save(copy.c_str()));
            auto t = run({"tabix", copy, regions[0].text(), regions[1].text(), regions[2].text()});
            EXPECT_EQ(t.out,
                      expectedLines(f, regions[0]) + expectedLines(f, regions[1]) + expectedLines(f, regions[2]));
        }
    }
}

TEST_F(TabixOracle, PartsJoinedThroughTheBlockMap) {
    // Two shard parts of chr1 and one of chr2, each a BGZF file with its own
    // contig index, joined block by block into one output; the output's
    // indexes take the parts' indexes through the copy's block map.
    VcfFixture f = makeVcf(13, {{"chr1", 3000000, 3000}, {"chr2", 900000, 800}}, 6, 100000);
    size_t chr1 = 0;
    while (chr1 < f.records.size() && f.records[chr1].contig == "chr1") ++chr1;
    // Records are grouped by contig, so chr1 is the length of the leading run. With 3000 and 800
    // records the bounds are 0, 1500, 3000 and 3800, and no part mixes contigs; the check for a
    // single part index depends on that.
    size_t bounds[] = {0, chr1 / 2, chr1, f.records.size()};
    std::string data = dir.file("joined.vcf.gz");
    GenomeIndex::Param param;
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(data.c_str(), param));
    idx->setContigs(contigList(f));
    std::unique_ptr<IOHandle> out(openIOHandle(data.c_str(), "w"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->write(f.header.data(), f.header.size()), (ssize_t)f.header.size());
    GenomeIndex::ContigIndex* current = nullptr;
    for (int p = 0; p < 3; ++p) {
        std::string part = dir.file("part" + std::to_string(p) + ".vcf.gz");
        std::vector<GenomeIndex::ContigIndex*> partIndexes;
        long partEnd;
        {
            std::unique_ptr<IOHandle> po(openIOHandle(part.c_str(), "w"));
            writeRecords(po.get(), f, bounds[p], bounds[p + 1], *idx, &partIndexes);
            // Seeking by 0 from the current position only reports the virtual offset. It is taken
            // before close(), so the copy ends after the last record and leaves out anything
            // close() appends.
            partEnd = po->seek(0, SEEK_CUR);
            ASSERT_EQ(po->close(), 0);
        }
        ASSERT_EQ(partIndexes.size(), 1u);
        std::unique_ptr<GenomeIndex::ContigIndex> pci(partIndexes[0]);
        // Part 0 opens chr1, part 1 carries on with it, and part 2 finishes chr1 and opens chr2.
        // init() has to come before the copy, while the output still stands where the contig's
        // first record will go.
        if (!current || current->name != pci->name) {
            if (current) {
                current->finish();
                idx->addContigIndex(current);
            }
            current = idx->newContigIndex(pci->name.c_str());
            current->init(out->seek(0, SEEK_CUR));
        }
        std::unique_ptr<IOHandle> in(openIOHandle(part.c_str(), "r"));
        BlockMap map;
        ASSERT_EQ(out->copy(in.get(), 0, partEnd, &map), 0);
        EXPECT_FALSE(map.empty());
        // The part's offsets refer to its own file; the map filled by copy() translates them to
        // the output, so this can only follow the copy. The part index is freed at the end of each
        // round.
        current->add(*pci, map);
    }
    // The loop finishes a contig only when the next one begins, so the last is finished and handed
    // over here.
    current->finish();
    idx->addContigIndex(current);
    ASSERT_EQ(out->close(), 0);
    ASSERT_TRUE(idx->save(data.c_str()));

    std::string theirs = indexWithTabix(data);
    std::vector<Region> regions = randomRegions(14, f, 300);
    expectSameAnswers(data, theirs, f, regions);
}

}  // namespace

}  // namespace Tabix_test

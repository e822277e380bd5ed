#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/Bamsink.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/bamimpl/BamIndexHelper.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/cram/CramWriter.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace BamWriter_test {

using namespace olvex::test;

namespace {

using Pool = olvex::test::WorkerPool;

// An earlier run's part at `path`; 0 as the link calls return.
int writeFileResult(const char* path) {
    writeFile(path, "an earlier run's part");
    return 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Copies every record of `in` into a whole BAM file `out` with its index,
// compressing on a pool of `threads` workers (0: on this thread).
void copyBam(const std::string& in, const std::string& out, int threads,
             const std::map<std::string, std::string>& options = {}) {
    auto h = openBam(in, false);
    bam_header_rec* header = h->getHeader();
    std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
    std::unique_ptr<Bamsink> w(Bamsink::create(out, nullptr, options, "bam"));
    w->open(nullptr, header, 1, 1);
    if (pool) w->setThreadPool(&pool->coop);
    BamRecordPtr rec;
    for (;;) {
        bam1_t* b = rec.release();
        int n = h->readRecord(b);
        rec.reset(b);
        if (n <= 0) break;
        w->write(rec.get());
    }
    w->close();
}

std::string view(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"samtools", "view", "--no-PG"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOk(argv);
}

// Regions on a grid of the 16 kb windows and at random, over the contigs.
std::vector<std::string> regions(const std::vector<std::pair<std::string, uint32_t>>& contigs, int count,
                                 unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (const auto& [name, len] : contigs) {
        out.push_back(name);
        out.push_back(name + ":1-1");
        out.push_back(name + ":" + std::to_string(len) + "-" + std::to_string(len));
        for (uint32_t w = 16384; w < len; w += 16384) {
            out.push_back(name + ":" + std::to_string(w) + "-" + std::to_string(w + 1));
            if (w % 65536 == 16384) out.push_back(name + ":" + std::to_string(w + 1) + "-" + std::to_string(w + 16384));
        }
    }
    const uint32_t lengths[] = {1, 50, 300, 2000, 16384, 1, 50};
    while (int(out.size()) < count) {
        const auto& [name, len] = contigs[rng() % contigs.size()];
        uint32_t beg = 1 + rng() % len;
        uint32_t end = beg + lengths[rng() % 7] - 1;
        out.push_back(name + ":" + std::to_string(beg) + "-" + std::to_string(end));
    }
    return out;
}

// Every region answered through `index` for `bam` equals samtools' answer
// through the index samtools itself builds for a copy of the file.
void expectQueriesLikeSamtools(const TempDir& dir, const std::string& bam, const std::string& index,
                               const std::vector<std::string>& regs) {
    std::string theirs = dir.file("theirs.bam");
    writeFile(theirs, readFile(bam));
    runOk({"samtools", "index", theirs});
    std::vector<std::string> ours = {"-X", bam, index}, ref = {theirs};
    ours.insert(ours.end(), regs.begin(), regs.end());
    ref.insert(ref.end(), regs.begin(), regs.end());
    std::string a = view(ours), b = view(ref);
    EXPECT_FALSE(b.empty());
    EXPECT_TRUE(a == b) << "region answers differ (" << a.size() << " vs " << b.size() << " bytes)";
    if (a != b) {
        // Narrow it down to the first region that differs.
        for (const auto& r : regs)
            if (view({"-X", bam, index, r}) != view({theirs, r})) {
                ADD_FAILURE() << "first differing region " << r;
                break;
            }
    }
    EXPECT_EQ(runOk({"samtools", "idxstats", bam}), runOk({"samtools", "idxstats", theirs}));
}

// The index built from the file by BamIndex::build is the one written.
void expectRebuiltIndexEquivalent(const std::string& bam, const std::string& indexPath) {
    std::string copy = indexPath + ".copy.bam";
    BamIndex written(bam.c_str());
    {
        // load() looks beside the BAM file; give it the index under that name.
        writeFile(copy, readFile(bam));
        writeFile(copy + ".bai", readFile(indexPath));
        written.load(copy.c_str());
    }
    BamIndex rebuilt(bam.c_str());
    rebuilt.build(bam.c_str());
    EXPECT_TRUE(written.comparePrint(rebuilt, stderr));
    EXPECT_EQ(written.n_no_coor, rebuilt.n_no_coor);
    EXPECT_EQ(written.readCount(), rebuilt.readCount());
    std::remove(copy.c_str());
    std::remove((copy + ".bai").c_str());
}

const std::vector<std::pair<std::string, uint32_t>> kSimContigs = {{"chr1", 220000}, {"chr2", 150000}, {"chr3", 60000}};

}  // namespace

TEST(BamWriter, SerialAndPooledCopiesAreIdenticalAndValid) {
    TempDir dir;
    std::string in = dataPath("sim/sim.bam");
    std::string serial = dir.file("serial.bam"), pooled = dir.file("pooled.bam");
    copyBam(in, serial, 0);
    copyBam(in, pooled, 8);

    EXPECT_TRUE(readFile(serial) == readFile(pooled));
    EXPECT_TRUE(readFile(serial + ".bai") == readFile(pooled + ".bai"));
    EXPECT_TRUE(view({"-h", pooled}) == view({"-h", in}));
    runOk({"samtools", "quickcheck", "-v", pooled});
    CommandResult v = run(picardTools({"ValidateSamFile", "I=" + pooled, "MODE=SUMMARY", "VERBOSITY=ERROR"}));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("No errors found"), std::string::npos) << v.out << v.err;

    expectQueriesLikeSamtools(dir, pooled, pooled + ".bai", regions(kSimContigs, 300, 11));
    expectRebuiltIndexEquivalent(pooled, pooled + ".bai");
}

// Records the fixture lacks: placed unmapped reads, a read whose reference
// span is empty, a spliced read across many 16 kb windows, a record larger
// than a BGZF block, a contig without reads, reads at the contigs' ends, and
// no reads without coordinates.
TEST(BamWriter, UnusualRecordsIndexLikeSamtools) {
    TempDir dir;
    std::string big(70000, 'x');
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300000\n@SQ\tSN:c2\tLN:1000\n@SQ\tSN:c3\tLN:40000\n"
        "r1\t0\tc1\t1\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
        "spl\t0\tc1\t100\t60\t5M200000N5M\t*\t0\t0\tACGTACGTAC\t*\n"
        "p1\t73\tc1\t16384\t60\t10M\t=\t16384\t0\tACGTACGTAC\t*\n"
        "p1\t133\tc1\t16384\t0\t*\t=\t16384\t0\tACGTACGTAC\t*\n"
        "ins\t0\tc1\t16390\t60\t10I\t*\t0\t0\tACGTACGTAC\t*\n"
        "huge\t0\tc1\t20000\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tXX:Z:" +
        big +
        "\n"
        "r2\t16\tc1\t20001\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
        "r3\t0\tc1\t299991\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
        "r4\t0\tc3\t1\t60\t40000M\t*\t0\t0\t*\t*\n"
        "r5\t0\tc3\t39991\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n";
    std::string in = samToBam(dir.path(), "in", sam, false);
    std::string serial = dir.file("serial.bam"), pooled = dir.file("pooled.bam");
    copyBam(in, serial, 0);
    copyBam(in, pooled, 8);
    EXPECT_TRUE(readFile(serial) == readFile(pooled));
    EXPECT_TRUE(readFile(serial + ".bai") == readFile(pooled + ".bai"));
    EXPECT_TRUE(view({"-h", pooled}) == view({"-h", in}));
    runOk({"samtools", "quickcheck", "-v", pooled});
    expectQueriesLikeSamtools(dir, pooled, pooled + ".bai",
                              regions({{"c1", 300000}, {"c2", 1000}, {"c3", 40000}}, 200, 5));
    expectRebuiltIndexEquivalent(pooled, pooled + ".bai");
}

// A part (no header) sits beside its output under a name known in advance.
// Whatever stood there (a link or a hard link to someone's file, an earlier
// run's part) is replaced: the victim keeps its bytes and the part is the
// same as one written at a fresh name.
TEST(BamWriter, APartIsCreatedAnewWhateverStoodAtItsName) {
    TempDir dir;
    auto h = openBam(dataPath("sim/sim.bam"), false);
    bam_header_rec* header = h->getHeader();
    std::vector<BamRecordPtr> recs = readAllRecords(h.get());
    recs.resize(std::min<size_t>(recs.size(), 500));
    const std::string victim = dir.file("victim");
    const std::string kept = "someone else's data\n";
    writeFile(victim, kept);
    auto writePart = [&](const std::string& path) {
        BamWriter w(dir.file("out.bam"), {});
        w.open(path.c_str(), header, 0, 1);
        for (auto& r : recs) w.write(r.get());
        w.close();
    };
    writePart(dir.file("fresh.bam_0"));
    const std::string expected = readFile(dir.file("fresh.bam_0"));
    ASSERT_GT(expected.size(), 1000u);
    struct Case {
        const char* name;
        int (*plant)(const char* victim, const char* path);
    } cases[] = {
        {"link", [](const char* v, const char* p) { return symlink(v, p); }},
        {"dangling link", [](const char*, const char* p) { return symlink("/nonexistent/olvex-part", p); }},
        {"hard link", [](const char* v, const char* p) { return link(v, p); }},
        {"old part", [](const char*, const char* p) { return writeFileResult(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = dir.file(std::string("out.bam_") + c.name);
        ASSERT_EQ(c.plant(victim.c_str(), part.c_str()), 0);
        writePart(part);
        EXPECT_TRUE(readFile(victim) == kept) << "the victim file was written";
        struct stat st;
        ASSERT_EQ(lstat(part.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(readFile(part) == expected) << "the part differs from one written at a fresh name";
    }
}

// Shards of the fixture written as part files (some compressed on a pool),
// then joined as the sharded writer joins them: header blocks, each part
// without its end-of-file block, one end-of-file block; the parts' index
// data merged with every offset moved to where the part landed.
TEST(BamWriter, PartsJoinIntoOneIndexedFile) {
    TempDir dir;
    std::string in = dataPath("sim/sim.bam");
    auto h = openBam(in, false);
    bam_header_rec* header = h->getHeader();
    std::vector<BamRecordPtr> recs = readAllRecords(h.get());

    // Shard key: contig and 30 kb window; the reads without coordinates last.
    auto shardOf = [](const bam1_t* b) {
        return b->core.tid < 0 ? std::make_pair(1 << 30, 0) : std::make_pair(int(b->core.tid), b->core.pos / 30000);
    };
    Pool pool(8);
    BamWriter writer(dir.file("unused.bam"), {{"output_index_file", dir.file("never.bai")}});
    struct Part {
        std::string path;
        std::unique_ptr<WriterDataImpl> data;
    };
    std::vector<Part> parts;
    auto finishPart = [&] {
        writer.close();
        parts.push_back({writer.fileName, std::move(writer.data)});
    };
    for (size_t i = 0; i < recs.size();) {
        auto key = shardOf(recs[i].get());
        std::string path = dir.file("part" + std::to_string(parts.size()) + ".bam");
        writer.open(path.c_str(), header, 0, 1);
        if (parts.size() % 2) writer.setThreadPool(&pool.coop);
        for (; i < recs.size() && shardOf(recs[i].get()) == key; ++i) writer.write(recs[i].get());
        finishPart();
        if (parts.size() == 3) {
            // A shard without reads: only the end-of-file block, and index
            // data without entries or builder.
            writer.open(dir.file("empty.bam").c_str(), header, 0, 1);
            writer.setThreadPool(&pool.coop);
            finishPart();
            auto* d = dynamic_cast<BamIndexData*>(parts.back().data.get());
            ASSERT_NE(d, nullptr);
            EXPECT_TRUE(d->entries.empty());
            EXPECT_EQ(d->partialIndex, nullptr);
            EXPECT_EQ(readFile(parts.back().path).size(), 28u);
        }
    }
    EXPECT_FALSE(exists(dir.file("never.bai")));

    std::string joined = dir.file("joined.bam"), headerPath = joined + "_-1", indexPath = dir.file("joined.bai");
    BAMHandle* hb = nullptr;
    BamIndex* index = nullptr;
    BamIndexHelper* builder = nullptr;
    openBamOutput(headerPath.c_str(), header, 1, -1, &hb, indexPath.c_str(), &index, &builder, 1);
    std::unique_ptr<BAMHandle> headerFile(hb);
    std::unique_ptr<BamIndex> indexOwner(index);
    headerFile->close();
    std::string bytes = readFile(headerPath);
    std::string eof = bytes.substr(bytes.size() - 28);
    bytes.resize(bytes.size() - 28);
    for (auto& p : parts) {
        builder->mergeIndexData(dynamic_cast<BamIndexData*>(p.data.get()), int64_t(bytes.size()) << 16);
        std::string part = readFile(p.path);
        ASSERT_GE(part.size(), 28u);
        EXPECT_EQ(part.substr(part.size() - 28), eof);
        bytes += part.substr(0, part.size() - 28);
    }
    builder->finishContig(uint64_t(bytes.size()) << 16, false);
    delete builder;
    writeFile(joined, bytes + eof);
    index->finish();

    EXPECT_TRUE(view({"-h", joined}) == view({"-h", in}));
    runOk({"samtools", "quickcheck", "-v", joined});
    expectQueriesLikeSamtools(dir, joined, indexPath, regions(kSimContigs, 250, 23));
    expectRebuiltIndexEquivalent(joined, indexPath);
}

TEST(BamWriter, ContigTooLongForTheIndexFailsAtOpen) {
    TempDir dir;
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:small\tLN:1000\n@SQ\tSN:huge\tLN:536870912\n";
    std::string in = samToBam(dir.path(), "in", sam, false);
    auto h = openBam(in, false);
    bam_header_rec* header = h->getHeader();

    std::string out = dir.file("out.bam");
    std::unique_ptr<Bamsink> w(Bamsink::create(out, nullptr, {}, "bam"));
    testing::internal::CaptureStderr();
    try {
        w->open(nullptr, header, 1, 1);
        ADD_FAILURE() << "open did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to create bam index, contig length out of range\n");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Contig huge length 536870912 is out of range for bam index\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("small"), std::string::npos) << err;
    EXPECT_FALSE(exists(out));

    // Without an index, and for a part (no header), the same header is fine.
    w->open(nullptr, header, 1, 0);
    w->close();
    runOk({"samtools", "quickcheck", out});
    EXPECT_FALSE(exists(out + ".bai"));
    w->open(dir.file("part.bam").c_str(), header, 0, 1);
    w->close();
    EXPECT_NE(dynamic_cast<BamIndexData*>(w->data.get()), nullptr);
}

TEST(Bamsink, CreateByFormatAndOptions) {
    TempDir dir;
    std::unique_ptr<Bamsink> bam(Bamsink::create(dir.file("a.bam"), nullptr, {}, "BAM"));
    EXPECT_NE(dynamic_cast<BamWriter*>(bam.get()), nullptr);
    EXPECT_EQ(bam->level, -1);
    // CRAM in any case; its writer takes its own two keys out of the options
    // and hands the rest to the CRAM file.
    for (const char* format : {"cram", "CRAM", "Cram"}) {
        std::unique_ptr<Bamsink> w(Bamsink::create(dir.file("a.cram"), nullptr,
                                                   {{"bam_compression", "2"},
                                                    {"bases_per_container", "5000"},
                                                    {"output_index_file", "x.crai"},
                                                    {"version", "3.0"}},
                                                   format));
        auto* cram = dynamic_cast<CramWriter*>(w.get());
        ASSERT_NE(cram, nullptr) << format;
        EXPECT_EQ(cram->level, 2);
        EXPECT_EQ(cram->basesPerContainer, 5000);
        EXPECT_EQ(cram->indexFile, "x.crai");
        EXPECT_EQ(cram->options, (std::map<std::string, std::string>{{"bam_compression", "2"}, {"version", "3.0"}}));
    }
    std::unique_ptr<Bamsink> plain(Bamsink::create(dir.file("a.cram"), nullptr, {}, "cram"));
    EXPECT_EQ(static_cast<CramWriter*>(plain.get())->basesPerContainer, 10485760);
    for (const char* format : {"sam", "crams", ""}) {
        try {
            std::unique_ptr<Bamsink> w(Bamsink::create(dir.file("a.cram"), nullptr, {}, format));
            ADD_FAILURE() << format;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Output format " + std::string(format) + " of " +
                                                 dir.file("a.cram") +
                                                 " is not supported: only BAM and CRAM output can be written\n");
        }
    }

    // The index goes where output_index_file says; the level is honoured.
    std::string in = dataPath("sim/sim.bam");
    std::string out = dir.file("b.bam"), bai = dir.file("elsewhere.bai");
    copyBam(in, out, 2, {{"output_index_file", bai}, {"bam_compression", "1"}});
    EXPECT_TRUE(exists(bai));
    EXPECT_FALSE(exists(out + ".bai"));
    EXPECT_TRUE(view({"-X", out, bai, "chr2:1000-2000"}) == view({in, "chr2:1000-2000"}));
    std::string fast = readFile(out);
    copyBam(in, out, 0, {{"bam_compression", "9"}});
    EXPECT_GT(fast.size(), readFile(out).size());
}

}  // namespace BamWriter_test

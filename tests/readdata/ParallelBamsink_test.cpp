/*
 * Tests the writers that join separately written BAM parts into one indexed output. Parts splits
 * an input BAM into per-region part files and keeps a Result for each; a test then hands these to
 * a sink in the order open, mergeResult for each part, finish. The joined file is compared through
 * samtools with the input, with an unsharded output and with samtools' own index. Further tests
 * cover the index path option, standard output, broken parts, a full device and the choice of
 * writer by format name. Part files and outputs live in TempDir directories, and merging a part
 * removes its file.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/Bamsink.h"
#include "readdata/ParallelBamsink.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/cram/CramWriter.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace ParallelBamsink_test {

using namespace olvex::test;

namespace {

using Pool = olvex::test::WorkerPool;

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names only, without "." and "..". A directory that cannot be opened gives the same empty set as
// an empty one.
std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Keeps samtools from adding a @PG line of its own to the header, which would hold the command
// line and make the -h output of two equal files differ.
std::string view(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"samtools", "view", "--no-PG"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOk(argv);
}

// The test's stand-in for the traversal: the records of a BAM file cut into
// region parts (contig and `window`-sized stretch of the start position; the
// reads without coordinates last), each written by a part writer compressing
// on a pool, as the per-shard results the sharded writer joins. One shard
// without reads is placed after the third.
struct Parts {
    // Obtained from input, which is therefore kept as a member for as long as the header is passed
    // to writers.
    bam_header_rec* header = nullptr;
    std::unique_ptr<BAMHandle> input;
    // Owned here until join or a test releases them to a sink. Slots hold null after that, so
    // callers clear the vector.
    std::vector<std::unique_ptr<ParallelBamsink::Result>> results;
    size_t records = 0;
    std::vector<BamRecordPtr> recs;

    // One writer is reused for each part: open, setThreadPool, write, then take. The records stay
    // in recs so that a test can also write them unsharded.
    Parts(const std::string& in, const std::string& dir, uint32_t window) {
        input = openBam(in, false);
        header = input->getHeader();
        recs = readAllRecords(input.get());
        records = recs.size();
        // The shard key is contig and window number: with a window of 50000, a read on contig 0 at
        // position 120000 gets (0, 2). Reads with a negative tid share the key (1 << 30, 0), which
        // sorts after real contigs.
        auto shardOf = [window](const bam1_t* b) {
            return b->core.tid < 0 ? std::make_pair(1 << 30, 0u)
                                   : std::make_pair(int(b->core.tid), uint32_t(b->core.pos) / window);
        };
        // Declared before the writer, so it is destroyed after it and outlives the writer's use of
        // pool.coop.
        Pool pool(4);
        std::unique_ptr<Bamsink> writer(Bamsink::create(dir + "/unused.bam", nullptr, {}, "bam"));
        // Closes the part before moving its data into the Result; fileName is read here too,
        // before the next open gives the writer another path.
        auto take = [&] {
            writer->close();
            results.emplace_back(new ParallelBamsink::Result(writer->fileName, std::move(writer->data)));
        };
        // There is no increment here because the inner loop advances i. It takes at least one
        // record, as the key comes from record i itself. Parts are runs of equal keys, so the
        // input has to be sorted by coordinate for each region to give a single part.
        for (size_t i = 0; i < recs.size();) {
            auto key = shardOf(recs[i].get());
            std::string path = dir + "/out_" + std::to_string(results.size()) + ".bam";
            writer->open(path.c_str(), header, 0, 1);
            writer->setThreadPool(&pool.coop);
            for (; i < recs.size() && shardOf(recs[i].get()) == key; ++i) writer->write(recs[i].get());
            take();
            // True once at most: the empty part raises the size to 4, and the next file is then
            // named out_4.bam.
            if (results.size() == 3) {
                writer->open((dir + "/out_empty.bam").c_str(), header, 0, 1);
                writer->setThreadPool(&pool.coop);
                take();
            }
        }
    }

    // Joins every part into `out` in order.
    void join(ParallelBamsink* sink) {
        sink->open(header);
        // release passes ownership to the sink, which also gets the parts in coordinate order.
        for (auto& r : results) sink->mergeResult(r.release());
        results.clear();
        sink->finish();
    }
};

// Regions on a grid of the 16 kb windows, around the part boundaries and at
// random.
std::vector<std::string> regions(int count, unsigned seed) {
    // The grid and boundary loops give 35 regions for these lengths: 3 whole contigs, 25 at window
    // edges and 7 at part edges. A count of 300 therefore adds 265 random ones, while a count
    // below 35 still returns 35.
    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 220000}, {"chr2", 150000}, {"chr3", 60000}};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (const auto& [name, len] : contigs) {
        out.push_back(name);
        // Region positions are 1-based, so 16384-16385 covers the last base of one window and the
        // first of the next.
        for (uint32_t w = 16384; w < len; w += 16384)
            out.push_back(name + ":" + std::to_string(w) + "-" + std::to_string(w + 1));
        for (uint32_t b = 50000; b < len; b += 50000)
            out.push_back(name + ":" + std::to_string(b - 200) + "-" + std::to_string(b + 200));
    }
    // The random regions run from a single base to a full window. The fixed seed makes mt19937
    // give the same list on every run. An end may lie past the end of the contig.
    const uint32_t lengths[] = {1, 50, 300, 2000, 16384};
    while (int(out.size()) < count) {
        const auto& [name, len] = contigs[rng() % contigs.size()];
        uint32_t beg = 1 + rng() % len;
        out.push_back(name + ":" + std::to_string(beg) + "-" + std::to_string(beg + lengths[rng() % 5] - 1));
    }
    return out;
}

}  // namespace

TEST(ParallelBamWriter, RegionPartsJoinLikeTheUnshardedOutput) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir, tmp;
    std::string in = dataPath("sim/sim.bam");
    Parts parts(in, dir.path(), 50000);
    // With the contig lengths used in regions, a window of 50000 gives up to 5 + 3 + 2 = 10
    // shards; the empty part makes 11, before any reads without coordinates.
    ASSERT_GT(parts.results.size(), 10u);
    std::vector<std::string> partFiles;
    // Noted now because join gives the Results away, and the paths are needed later to check that
    // the files are gone.
    for (auto& r : parts.results) partFiles.push_back(r->path);

    // Unsharded output of the same records, for comparison.
    std::string whole = dir.file("whole.bam");
    {
        std::unique_ptr<Bamsink> w(Bamsink::create(whole, nullptr, {}, "bam"));
        w->open(nullptr, parts.header, 1, 1);
        for (auto& rec : parts.recs) w->write(rec.get());
        w->close();
    }

    std::string out = dir.file("out.bam");
    // A planted link at out.bam_-1, a name beside the output that a staged
    // header could take, must not be followed.
    std::string victim = dir.file("victim.txt");
    writeFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (out + "_-1").c_str()), 0);

    // The format is given in upper case here and in lower case elsewhere; both must select the BAM
    // writer.
    std::unique_ptr<ParallelBamsink> sink(ParallelBamsink::create(out, nullptr, {}, "BAM"));
    ASSERT_NE(dynamic_cast<ParallelBamWriter*>(sink.get()), nullptr);
    sink->tempDir = tmp.path();
    parts.join(sink.get());
    sink->finish();  // again: nothing

    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(listDir(tmp.path()).empty());
    for (const auto& p : partFiles) EXPECT_FALSE(exists(p)) << p;

    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both complete SAM texts.
    EXPECT_TRUE(view({"-h", out}) == view({"-h", whole}));
    EXPECT_TRUE(view({"-h", out}) == view({"-h", in}));
    runOk({"samtools", "quickcheck", "-v", out});
    // The output's blocks end with exactly one end-of-file block.
    std::string bytes = readFile(out);
    // The end-of-file block is 28 bytes long. The last 28 bytes must match those of the unsharded
    // file, and the 28 before them must differ, which shows that no part's own end block was
    // copied in front of it.
    std::string eof = bytes.substr(bytes.size() - 28);
    EXPECT_EQ(readFile(whole).substr(readFile(whole).size() - 28), eof);
    EXPECT_NE(bytes.substr(bytes.size() - 56, 28), eof);

    // Index answers and idxstats against samtools' own index of a copy.
    std::string theirs = dir.file("theirs.bam");
    // Indexing a copy makes samtools write theirs.bam.bai and leaves the sink's out.bam.bai
    // untouched for the comparison.
    writeFile(theirs, bytes);
    runOk({"samtools", "index", theirs});
    std::vector<std::string> regs = regions(300, 7);
    // With -X samtools takes the index path as an argument after the BAM file; for the copy it
    // finds the index by name.
    std::vector<std::string> ours = {"-X", out, out + ".bai"}, ref = {theirs};
    ours.insert(ours.end(), regs.begin(), regs.end());
    ref.insert(ref.end(), regs.begin(), regs.end());
    std::string a = view(ours), b = view(ref);
    EXPECT_FALSE(b.empty());
    EXPECT_TRUE(a == b) << "region answers differ (" << a.size() << " vs " << b.size() << " bytes)";
    // Only on a mismatch is each region queried by itself, to name the first one that differs.
    if (a != b)
        for (const auto& r : regs)
            if (view({"-X", out, out + ".bai", r}) != view({theirs, r})) {
                ADD_FAILURE() << "first differing region " << r;
                break;
            }
    EXPECT_EQ(runOk({"samtools", "idxstats", out}), runOk({"samtools", "idxstats", theirs}));
}

TEST(ParallelBamWriter, IndexPathOptionAndEmptyParts) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string in = dataPath("sim/sim.bam");
    // The window is longer than any contig in regions, so each contig becomes a single part.
    Parts parts(in, dir.path(), 1000000);
    std::string out = dir.file("o.bam"), bai = dir.file("elsewhere.bai");
    ParallelBamWriter w(out, {{"output_index_file", bai}, {"bam_compression", "1"}});
    w.tempDir = dir.path();
    w.open(parts.header);
    // Baseline for the empty part: written must not move when a part holds nothing but its end
    // block.
    int64_t afterHeader = w.written;
    // A part with only its end-of-file block adds nothing.
    std::string empty = dir.file("empty.bam");
    {
        std::unique_ptr<Bamsink> pw(Bamsink::create(empty, nullptr, {}, "bam"));
        pw->open(nullptr, parts.header, 0, 1);
        pw->close();
        w.mergeResult(new ParallelBamsink::Result(empty, std::move(pw->data)));
    }
    EXPECT_EQ(w.written, afterHeader);
    EXPECT_FALSE(exists(empty));
    // Merging continues normally after the empty part, which came first, directly behind the
    // header.
    for (auto& r : parts.results) w.mergeResult(r.release());
    parts.results.clear();
    w.finish();
    // written leaves out the closing end-of-file block, hence the extra 28 bytes in the file.
    EXPECT_EQ(int64_t(readFile(out).size()), w.written + 28);
    EXPECT_TRUE(exists(bai));
    EXPECT_FALSE(exists(out + ".bai"));
    // Counting by region reads the index at the chosen path. The same query on the input needs an
    // index for that file as well.
    EXPECT_EQ(view({"-c", "-X", out, bai, "chr2"}), view({"-c", in, "chr2"}));
    EXPECT_TRUE(view({out}) == view({in}));
}

TEST(ParallelBamWriter, StandardOutput) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir, work;
    std::string in = dataPath("sim/sim.bam");
    std::string captured = dir.file("stdout.bam");
    size_t records = 0;
    {
        Parts parts(in, dir.path(), 50000);
        records = parts.records;
        // Text still buffered in stdout would be copied into the child by fork and flushed there
        // into the captured BAM file.
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child: standard output goes to a file, the working
            // directory is an empty one, where nothing may be left behind
            // but the index.
            int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Exit code 2 means the setup failed, 1 that the join threw, 0 success. _exit skips
            // the destructors and exit handlers the child inherited, so it does not clean up
            // objects that the parent still uses.
            if (fd < 0 || dup2(fd, 1) < 0 || chdir(work.path().c_str()) != 0) _exit(2);
            try {
                std::unique_ptr<ParallelBamsink> sink(ParallelBamsink::create("-", nullptr, {}, "bam"));
                parts.join(sink.get());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s", e.what());
                _exit(1);
            }
            // _exit does not flush stdio buffers, so this has to happen first.
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    // The index is named after the output path "-" plus ".bai". tempDir is not set in this test,
    // so a staged file left in the working directory would show up here.
    EXPECT_EQ(listDir(work.path()), std::set<std::string>{"-.bai"});
    auto r = run({"samtools", "view", "-c", "-"}, readFile(captured));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(records) + "\n");
    EXPECT_TRUE(view({captured}) == view({in}));
}

TEST(ParallelBamWriter, PartFaults) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string in = dataPath("sim/sim.bam");
    auto h = openBam(in, false);
    std::string shortPart = dir.file("short.bam"), missing = dir.file("missing.bam"), folder = dir.file("folder");
    // One byte shorter than the 28-byte end-of-file block, so it cannot be a complete part.
    writeFile(shortPart, std::string(27, '\0'));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // One broken part and the text its failure must contain.
    struct Case {
        std::string part;
        std::string text;
        std::string copied = "";  // what the part gave before it failed
    };
    std::vector<Case> cases = {
        {shortPart, "Corrupted file " + shortPart + "\n"},
        {missing, "Failed to open file " + missing + ": No such file or directory\n"},
    };
    // A read failing before the size is reached: a directory reads with an
    // error (where its reported size passes for a part at all).
    struct stat fst;
    if (stat(folder.c_str(), &fst) == 0 && fst.st_size >= 28)
        cases.push_back({folder, "Failed to read file " + folder + ", corrupted/truncated file at offset 0\n"});
    // A file whose reads end before its reported size (sysfs files report
    // a full page).
    const char* shrinking = "/sys/devices/system/cpu/online";
    if (exists(shrinking)) {
        std::string content = readFile(shrinking);
        struct stat st;
        // The reported size must exceed the content by more than the 28 bytes of an end block, so
        // that reading really runs short. With the content "0-7\n" and a size of 4096, 4096 > 32
        // holds, and the failure is expected at offset 4 with those 4 bytes copied.
        if (stat(shrinking, &st) == 0 && st.st_size > 28 + long(content.size()))
            cases.push_back({shrinking,
                             std::string("Failed to read file ") + shrinking + ", corrupted/truncated file at offset " +
                                 std::to_string(content.size()) + "\n",
                             content});
    }
    // The header alone, as samtools reads it.
    std::string headerOnly;
    {
        // Baseline without parts: header blocks followed by the end block. The fault cases below
        // are compared with it byte by byte.
        ParallelBamWriter w(dir.file("h.bam"), {});
        w.tempDir = dir.path();
        w.open(h->getHeader());
        w.finish();
        EXPECT_EQ(view({"-h", dir.file("h.bam")}), view({"-H", in}));
        headerOnly = readFile(dir.file("h.bam"));
        ASSERT_GT(headerOnly.size(), 28u);
    }
    for (const auto& c : cases) {
        ParallelBamWriter w(dir.file("o.bam"), {});
        w.tempDir = dir.path();
        w.open(h->getHeader());
        std::string text = failureOf([&] { w.mergeResult(new ParallelBamsink::Result(c.part, nullptr)); });
        EXPECT_NE(text.find(c.text), std::string::npos) << c.part << ": " << text;
        // The writer still finishes: the header, the bytes the part gave
        // before it failed, the end-of-file block.
        EXPECT_NO_THROW(w.finish());
        // Cuts the baseline before its end block and puts the copied bytes in between. Where
        // copied is empty, the result must equal the header-only file.
        const size_t eof = headerOnly.size() - 28;
        EXPECT_TRUE(readFile(dir.file("o.bam")) == headerOnly.substr(0, eof) + c.copied + headerOnly.substr(eof))
            << c.part;
    }
    // Unlike a merged part, one that was rejected stays on disk.
    EXPECT_TRUE(exists(shortPart));
}

// Writes to /dev/full fail with ENOSPC. The error may come out of open, mergeResult or finish, so
// the whole sequence runs inside one failureOf.
TEST(ParallelBamWriter, WriteFailureSurfacesByFinish) {
    if (!exists("/dev/full")) GTEST_SKIP() << "/dev/full missing";
    TempDir dir;
    std::string in = dataPath("sim/sim.bam");
    const std::string text = "Failed to write to file /dev/full, No space left on device\n";
    for (bool withParts : {false, true}) {
        Parts parts(in, dir.path(), 50000);
        // An explicit index path keeps the index out of /dev and lets the test check that none is
        // left after the failure.
        ParallelBamWriter w("/dev/full", {{"output_index_file", dir.file("full.bai")}});
        w.tempDir = dir.path();
        std::string err = failureOf([&] {
            w.open(parts.header);
            if (withParts)
                for (auto& r : parts.results) w.mergeResult(r.release());
            // Skipped if a merge throws; the Results not yet released are then freed with parts.
            parts.results.clear();
            w.finish();
        });
        EXPECT_NE(err.find(text), std::string::npos) << err;
        // After a failure inside mergeResult, finish may report the rest.
        failureOf([&] { w.finish(); });
        // By the third call any pending error has been reported, so finish must be quiet.
        EXPECT_NO_THROW(w.finish());
        EXPECT_FALSE(exists(dir.file("full.bai")));
    }
}

TEST(ParallelBamsink, CreateByFormat) {
    TempDir dir;
    // The delete frees the writer should create return one instead of failing.
    std::string err = failureOf([&] { delete ParallelBamsink::create(dir.file("o.sam"), nullptr, {}, "sam"); });
    EXPECT_NE(err.find("Output format sam of " + dir.file("o.sam") +
                       " is not supported: only BAM and CRAM output can be written"),
              std::string::npos)
        << err;
    EXPECT_FALSE(exists(dir.file("o.sam")));
    // CRAM in any case; nothing is created before open.
    std::unique_ptr<ParallelBamsink> c(ParallelBamsink::create(
        dir.file("o.cram"), nullptr, {{"bases_per_container", "7"}, {"output_index_file", "o.bai"}, {"version", "2.1"}},
        "CRAM"));
    auto* cram = dynamic_cast<ParallelCramWriter*>(c.get());
    ASSERT_NE(cram, nullptr);
    EXPECT_EQ(cram->indexFile, "o.bai");
    // The index path has moved to indexFile and bases_per_container is no longer in the map, so
    // only version remains in options.
    EXPECT_EQ(cram->options, (std::map<std::string, std::string>{{"version", "2.1"}}));
    // Destroys a writer that was never opened, which must not create the file either. The cram
    // pointer is invalid from here on.
    c.reset();
    EXPECT_FALSE(exists(dir.file("o.cram")));
    std::unique_ptr<ParallelBamsink> s(
        ParallelBamsink::create(dir.file("o.bam"), nullptr, {{"bam_compression", "3"}}, "Bam"));
    // The compression option arrives as text and is stored as a number.
    EXPECT_EQ(s->level, 3);
}

}  // namespace ParallelBamsink_test

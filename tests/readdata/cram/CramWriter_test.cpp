// CRAM output through the read writers: whole files at 2.1 and 3.0, with
// and without a pool, read back by samtools as the input and indexed as
// `samtools index` indexes them; where containers are cut; the order in
// which pool-encoded containers reach the file; shard parts joined into one
// output with counters and index offsets of the output; standard output;
// and the failures (no reference, a full device, a lost part), after which
// nothing passes for a finished output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/Bamsink.h"
#include "readdata/FastaReference.h"
#include "readdata/ParallelBamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/pools.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace CramWriter_test {

using namespace olvex::test;
using Options = std::map<std::string, std::string>;

using Pool = olvex::test::WorkerPool;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The records of a BAM file and its header (kept by the open handle).
struct Input {
    std::unique_ptr<BAMHandle> bam;
    std::vector<BamRecordPtr> recs;
    bam_header_rec* header = nullptr;

    explicit Input(const std::string& path) {
        bam.reset(BAMHandle::open(path.c_str(), nullptr, false));
        EXPECT_EQ(bam->readHeader(), 0);
        header = bam->getHeader();
        for (;;) {
            bam1_t* rec = nullptr;
            if (bam->readRecord(rec) <= 0) {
                BamRecordPtr drop(rec);
                break;
            }
            recs.emplace_back(rec);
        }
    }
};

// One container header of a file: reference, records, record counter.
struct Container {
    int32_t ref;
    int32_t records;
    int64_t counter;
    bool operator==(const Container& o) const { return ref == o.ref && records == o.records && counter == o.counter; }
};

// The data containers of a CRAM file, up to its end-of-file container or
// where it stops.
std::vector<Container> dump(const std::string& path) {
    std::vector<Container> out;
    testing::internal::CaptureStderr();
    if (cram_fd* fd = cram_file_open(path.c_str(), "rb")) {
        while (cram_container* c = cram_container_read(fd)) {
            if (!fd->empty_container) out.push_back({c->ref_seq_id, c->num_records, c->record_counter});
            const int64_t next = c->file_pos + c->offset + c->length;
            cram_container_free(c);
            if (cram_file_seek(fd, next, SEEK_SET) != 0) break;
        }
        cram_file_close(fd);
    }
    testing::internal::GetCapturedStderr();
    return out;
}

std::string view(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"samtools", "view", "--no-PG"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOk(argv);
}

// The input as samtools reads it back from a CRAM file of its own: the
// decoder rebuilds MD and NM (and puts them last), whoever wrote the file.
std::string samtoolsCopy(const std::string& bam, const std::string& fa, const std::string& out,
                         const std::vector<std::string>& regions = {}) {
    if (!exists(out)) {
        runOk({"samtools", "view", "--no-PG", "-C", "-T", fa, "-o", out, bam});
        runOk({"samtools", "index", out});
    }
    std::vector<std::string> args = {"-T", fa, out};
    args.insert(args.end(), regions.begin(), regions.end());
    return view(args);
}

// Writes every record of `in` to `out` as one whole file.
void writeWhole(const Input& in, const std::string& out, FastaReference* ref, const Options& options,
                thread_coop* pool) {
    std::unique_ptr<Bamsink> w(Bamsink::create(out, ref, options, "cram"));
    w->open(nullptr, in.header, 1, 1);
    w->setThreadPool(pool);
    for (const BamRecordPtr& r : in.recs) w->write(r.get());
    w->close();
}

// A subsample of the simulated fixture (every contig and unmapped reads).
struct Sim {
    TempDir dir;
    std::string bam = dir.file("in.bam"), fa = dataPath("sim/ref.fa");
    FastaReference ref;
    Sim() {
        runOk({"samtools", "view", "--no-PG", "-b", "-s", "7.12", "-o", bam, dataPath("sim/sim.bam")});
        runOk({"samtools", "index", bam});
        ref.open(fa.c_str());
    }
};

const std::vector<std::string> kRegions = {"chr1:1000-5000", "chr1:100000-100100", "chr2", "chr3:59000-60000",
                                           "chr2:149900-150000"};

// Whole files at the default 2.1 and at 3.0 with every compressor, encoded
// on the calling thread, on a pool without workers and on pools: samtools
// reads each back as the input, writes the same `.crai`, and answers region
// queries through our `.crai` as from the input; a pool changes no byte of
// the file written on the calling thread (whose slices reuse the scratch
// buffers the ones before left, in whatever order).
TEST(CramWriter, WholeFilesReadBackAndIndexLikeSamtools) {
    ASSERT_TRUE(requireProgram("samtools"));
    Sim sim;
    Input in(sim.bam);
    const std::string copy = sim.dir.file("samtools.cram");
    const std::string inText = samtoolsCopy(sim.bam, sim.fa, copy);
    const std::string inRegions = samtoolsCopy(sim.bam, sim.fa, copy, kRegions);

    struct Case {
        const char* what;
        Options options;
        int workers;  // -1: no pool
    };
    const Case table[] = {
        {"2.1, no pool", {}, -1},
        {"2.1, pool without workers", {{"bam_compression", "3"}}, 0},
        {"3.0, every compressor, pool of 4", {{"version", "3.0"}, {"compressor", "gzip+bzip2+lzma+rans"}}, 4},
        {"3.0, small slices, pool of 2", {{"version", "3.0"}, {"reads_per_slice", "300"}}, 2},
        {"3.0, containers long enough for a second round of method trials, pool of 3",
         {{"version", "3.0"}, {"reads_per_slice", "16"}, {"slices_per_container", "100"}},
         3},
    };
    for (const Case& t : table) {
        SCOPED_TRACE(t.what);
        const std::string out = sim.dir.file("out.cram");
        std::unique_ptr<Pool> pool(t.workers >= 0 ? new Pool(t.workers) : nullptr);
        writeWhole(in, out, &sim.ref, t.options, pool ? &pool->coop : nullptr);
        if (pool) {
            const std::string serial = sim.dir.file("serial.cram");
            writeWhole(in, serial, &sim.ref, t.options, nullptr);
            EXPECT_TRUE(readFile(out) == readFile(serial)) << "a pool changed the bytes";
        }

        EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
        EXPECT_TRUE(view({"-T", sim.fa, out}) == inText) << "records differ";
        std::vector<std::string> args = {"-T", sim.fa, "-X", out, out + ".crai"};
        args.insert(args.end(), kRegions.begin(), kRegions.end());
        EXPECT_TRUE(view(args) == inRegions) << "region answers through our .crai differ";
        EXPECT_TRUE(exists(out + ".bai"));
        runOk({"samtools", "index", out, sim.dir.file("theirs.crai")});
        EXPECT_EQ(runOk({"sh", "-c", "gzip -dc " + out + ".crai"}),
                  runOk({"sh", "-c", "gzip -dc " + sim.dir.file("theirs.crai")}));
        const std::vector<Container> containers = dump(out);
        int64_t n = 0;
        for (const Container& c : containers) {
            EXPECT_EQ(c.counter, n);
            n += c.records;
        }
        EXPECT_EQ(n, int64_t(in.recs.size()));
        // The slices' scratch buffers went round through the codec's bin;
        // with every file closed it holds none.
        EXPECT_EQ(buf_bin_count(cram_scratch_bin()), 0u);
    }
}

// Where containers are cut, seen in the container headers: at a change of
// reference (reads without coordinates apart), when the codec's container
// is full (reads per slice x 10 slices), and after the bases of
// "bases_per_container". A file with nothing written holds only its header
// and end-of-file container.
TEST(CramWriter, ContainerCuts) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string contig;
    for (int i = 0; i < 6000; ++i) contig += "ACGT"[(i * 7 + i / 3 + i / 11) % 4];
    const std::string fa = dir.file("ref.fa");
    writeFile(fa, ">a\n" + contig + "\n>b\n" + contig + "\n");
    runOk({"samtools", "faidx", fa});
    FastaReference ref;
    ref.open(fa.c_str());
    // n reads of `len` bases on contig c from position 1 on, then `unmapped`
    // reads without coordinates.
    auto sam = [&](const std::vector<std::pair<char, int>>& runs, int len, int unmapped) {
        std::string text = "@SQ\tSN:a\tLN:6000\n@SQ\tSN:b\tLN:6000\n";
        int id = 0;
        for (const auto& [c, n] : runs)
            for (int i = 0; i < n; ++i) {
                const int pos = 1 + i % (6000 - len);
                text += "r" + std::to_string(id++) + "\t0\t" + c + "\t" + std::to_string(pos) + "\t30\t" +
                        std::to_string(len) + "M\t*\t0\t0\t" + contig.substr(size_t(pos - 1), size_t(len)) + "\t*\n";
            }
        for (int i = 0; i < unmapped; ++i) text += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGT\t*\n";
        return text;
    };
    struct Case {
        const char* what;
        std::string sam;
        Options options;
        std::vector<std::pair<int32_t, int32_t>> containers;  // reference, records
    };
    std::vector<Case> table = {
        {"references 0, 0, 1", sam({{'a', 2}, {'b', 1}}, 50, 0), {}, {{0, 2}, {1, 1}}},
        {"full containers", sam({{'a', 2500}}, 50, 0), {{"reads_per_slice", "100"}}, {{0, 1000}, {0, 1000}, {0, 500}}},
        {"bases per container",
         sam({{'a', 25}}, 150, 0),
         {{"bases_per_container", "1500"}},
         {{0, 10}, {0, 10}, {0, 5}}},
        {"reads without coordinates apart", sam({{'b', 3}}, 50, 4), {}, {{1, 3}, {-1, 4}}},
        {"nothing written", sam({}, 50, 0), {}, {}},
    };
    for (const Case& t : table) {
        SCOPED_TRACE(t.what);
        writeFile(dir.file("in.sam"), t.sam);
        runOk({"samtools", "view", "--no-PG", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
        Input in(dir.file("in.bam"));
        const std::string out = dir.file("out.cram");
        Pool pool(2);
        writeWhole(in, out, &ref, t.options, &pool.coop);
        std::vector<std::pair<int32_t, int32_t>> got;
        for (const Container& c : dump(out)) got.emplace_back(c.ref, c.records);
        EXPECT_EQ(got, t.containers);
        EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
        EXPECT_EQ(view({"-c", "-T", fa, out}), std::to_string(in.recs.size()) + "\n");
    }
    // The limit must be a positive number of bases.
    for (const char* bad : {"0", "-5", "ten", ""}) {
        const std::string err = failureOf([&] {
            delete Bamsink::create(dir.file("x.cram"), &ref, {{"bases_per_container", bad}}, "cram");
        });
        EXPECT_NE(err.find("cram_write_options: Invalid bases_per_container value"), std::string::npos) << err;
    }
}

// `contigs` contigs c0, c1, ... of 400 bases (ACGT indexed by
// (i * step + i / div) % 4) in dir/ref.fa, indexed, and dir/in.bam with one
// read on each: `length` matching bases from 0-based `start`.
void writeOneReadPerContig(TempDir& dir, int contigs, int step, int div, int start, int length) {
    std::string contig;
    for (int i = 0; i < 400; ++i) contig += "ACGT"[(i * step + i / div) % 4];
    std::string fa, text;
    for (int c = 0; c < contigs; ++c) {
        fa += ">c" + std::to_string(c) + "\n" + contig + "\n";
        text += "@SQ\tSN:c" + std::to_string(c) + "\tLN:400\n";
    }
    for (int c = 0; c < contigs; ++c)
        text += "r" + std::to_string(c) + "\t0\tc" + std::to_string(c) + "\t" + std::to_string(start + 1) + "\t30\t" +
                std::to_string(length) + "M\t*\t0\t0\t" + contig.substr(size_t(start), size_t(length)) + "\t*\n";
    writeFile(dir.file("ref.fa"), fa);
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    writeFile(dir.file("in.sam"), text);
    runOk({"samtools", "view", "--no-PG", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
}

// Keeps `n` workers of a pool busy with tasks that wait until `release`.
struct HeldWorkers {
    std::promise<void> gate;
    std::vector<std::future<void>> holders;
    HeldWorkers(thread_coop& coop, int n) {
        std::shared_future<void> released = gate.get_future().share();
        std::atomic<int> holding{0};
        for (int i = 0; i < n; ++i)
            holders.push_back(coop.submit([&holding, released] {
                ++holding;
                released.wait();
            }));
        while (holding.load() < n) std::this_thread::yield();
    }
    void release() {
        if (holders.empty()) return;
        gate.set_value();
        for (auto& h : holders) h.get();
        holders.clear();
    }
    ~HeldWorkers() { release(); }
};

// One read per contig (a container per record, see writeOneReadPerContig),
// its reference and records, and a pool whose `workers` are all held, so
// only the test's thread runs what the writers queue.
struct HeldPoolInput {
    TempDir dir;
    FastaReference ref;
    std::unique_ptr<Input> in;
    Pool pool;
    HeldWorkers held;
    HeldPoolInput(int workers, int contigs, int step, int div, int start, int length)
        : pool(workers), held(pool.coop, workers) {
        writeOneReadPerContig(dir, contigs, step, div, start, length);
        ref.open(dir.file("ref.fa").c_str());
        in = std::make_unique<Input>(dir.file("in.bam"));
    }
    // A whole indexed CRAM file at `path`, encoding on the pool.
    std::unique_ptr<Bamsink> writer(const std::string& path) {
        std::unique_ptr<Bamsink> w(Bamsink::create(path, &ref, {}, "cram"));
        w->open(nullptr, in->header, 1, 1);
        w->setThreadPool(&pool.coop);
        return w;
    }
    // The records as samtools writes and reads back the input as CRAM.
    std::string samtoolsText() {
        return samtoolsCopy(dir.file("in.bam"), dir.file("ref.fa"), dir.file("samtools.cram"));
    }
};

// With a pool of four busy workers, containers wait in flight: the fifth
// flush completes and writes the first before queueing its own, and
// containers whose encoding ends in reverse order still reach the file in
// the order they were cut.
TEST(CramWriter, PoolContainersReachTheFileInOrder) {
    ASSERT_TRUE(requireProgram("samtools"));
    HeldPoolInput data(4, 6, 5, 7, 10, 40);
    const Input& in = *data.in;
    const std::string out = data.dir.file("out.cram");
    std::unique_ptr<Bamsink> w = data.writer(out);
    for (int i = 0; i < 5; ++i) w->write(in.recs[size_t(i)].get());
    EXPECT_TRUE(dump(out).empty()) << "four containers in flight, none written";
    w->write(in.recs[5].get());
    ASSERT_EQ(dump(out).size(), 1u) << "the fifth flush writes the first container";
    EXPECT_EQ(dump(out)[0].ref, 0);

    // The four containers in flight, encoded newest first.
    std::vector<thread_coop::task_type> tasks(4);
    for (auto& t : tasks) ASSERT_TRUE(data.pool.coop.next_task(t, 0));
    for (int i = 3; i >= 0; --i) {
        tasks[size_t(i)]();
        EXPECT_EQ(dump(out).size(), 1u) << "nothing is written before its turn";
    }
    data.held.release();
    w->close();
    std::vector<int32_t> refs;
    for (const Container& c : dump(out)) refs.push_back(c.ref);
    EXPECT_EQ(refs, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(view({"-T", data.dir.file("ref.fa"), out}), data.samtoolsText());
}

// The writers of one pool share its budget of queued containers: six
// writers cutting a container at every record, against four held workers,
// queue one container between them (the pool's four threads plus one, less
// one per writer, at least one) and encode the rest themselves; alone, each
// would keep four, 24 in all. One writer alone may queue one per thread.
// Every output still reads back as its input.
TEST(CramWriter, WritersOfAPoolShareItsQueueBudget) {
    ASSERT_TRUE(requireProgram("samtools"));
    HeldPoolInput data(4, 6, 5, 7, 10, 40);
    constexpr int kWriters = 6;
    auto name = [&](int k) { return data.dir.file("out" + std::to_string(k) + ".cram"); };
    std::vector<std::unique_ptr<Bamsink>> writers;
    for (int k = 0; k < kWriters; ++k) writers.push_back(data.writer(name(k)));
    const thread_coop* pool = &data.pool.coop;
    int most = 0;
    for (const auto& rec : data.in->recs) {
        for (auto& w : writers) {
            w->write(rec.get());
            most = std::max(most, CramWriter::queuedContainers(pool));
        }
    }
    EXPECT_EQ(CramWriter::queueBudget(pool), 1);
    EXPECT_EQ(most, 1) << "the budget is used, and only it";
    data.held.release();
    for (auto& w : writers) w->close();
    EXPECT_EQ(CramWriter::queuedContainers(pool), 0);
    const std::string expected = data.samtoolsText();
    for (int k = 0; k < kWriters; ++k) EXPECT_EQ(view({"-T", data.dir.file("ref.fa"), name(k)}), expected) << k;
}

// A close while every worker is busy elsewhere: the closing thread encodes
// the containers still queued and its last one itself, and all of them
// reach the file in the order they were cut.
TEST(CramWriter, CloseWithBusyWorkersEncodesOnTheClosingThread) {
    ASSERT_TRUE(requireProgram("samtools"));
    HeldPoolInput data(2, 4, 3, 5, 20, 30);
    const std::string out = data.dir.file("out.cram");
    std::unique_ptr<Bamsink> w = data.writer(out);
    for (const auto& rec : data.in->recs) w->write(rec.get());
    w->close();
    data.held.release();
    std::vector<int32_t> refs;
    for (const Container& c : dump(out)) refs.push_back(c.ref);
    EXPECT_EQ(refs, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(view({"-T", data.dir.file("ref.fa"), out}), data.samtoolsText());
}

// Shards written as parts on a pool (the third one empty, the last one the
// reads without coordinates) and joined: the records of the input in order,
// record counters running on across the parts, the `.crai` samtools writes
// for the output and the parts gone. Standard output gets the same records
// and no index.
TEST(CramWriter, ShardPartsJoinIntoOneIndexedOutput) {
    ASSERT_TRUE(requireProgram("samtools"));
    Sim sim;
    Input in(sim.bam);
    Pool pool(3);
    auto parts = [&](const std::string& stem) {
        std::vector<std::unique_ptr<ParallelBamsink::Result>> results;
        std::unique_ptr<Bamsink> w(Bamsink::create(stem, &sim.ref, {{"version", "3.0"}}, "cram"));
        auto shardOf = [](const bam1_t* b) { return b->core.tid < 0 ? 99 : b->core.tid; };
        for (size_t i = 0; i <= in.recs.size();) {
            const std::string part = stem + "_" + std::to_string(results.size());
            w->open(part.c_str(), in.header, 0, 1);
            w->setThreadPool(&pool.coop);
            if (results.size() != 2 && i < in.recs.size()) {
                const int key = shardOf(in.recs[i].get());
                for (; i < in.recs.size() && shardOf(in.recs[i].get()) == key; ++i) w->write(in.recs[i].get());
            } else if (i == in.recs.size()) {
                ++i;
            }
            w->close();
            EXPECT_NE(dynamic_cast<CramData*>(w->data.get()), nullptr);
            results.emplace_back(new ParallelBamsink::Result(w->fileName, std::move(w->data)));
        }
        return results;
    };

    const std::string out = sim.dir.file("out.cram");
    auto results = parts(out);
    ASSERT_GE(results.size(), 5u);
    std::vector<std::string> partFiles;
    for (auto& r : results) partFiles.push_back(r->path);
    {
        std::unique_ptr<ParallelBamsink> sink(ParallelBamsink::create(out, &sim.ref, {{"version", "3.0"}}, "cram"));
        ASSERT_NE(dynamic_cast<ParallelCramWriter*>(sink.get()), nullptr);
        sink->open(in.header);
        for (auto& r : results) sink->mergeResult(r.release());
        sink->finish();
    }
    for (const std::string& p : partFiles) EXPECT_FALSE(exists(p)) << p;
    EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
    const std::string copy = sim.dir.file("samtools.cram");
    EXPECT_TRUE(view({"-T", sim.fa, out}) == samtoolsCopy(sim.bam, sim.fa, copy)) << "records differ";
    int64_t n = 0;
    std::vector<int32_t> refs;
    for (const Container& c : dump(out)) {
        EXPECT_EQ(c.counter, n);
        n += c.records;
        if (refs.empty() || refs.back() != c.ref) refs.push_back(c.ref);
    }
    EXPECT_EQ(n, int64_t(in.recs.size()));
    EXPECT_EQ(refs, (std::vector<int32_t>{0, 1, 2, -1}));
    runOk({"samtools", "index", out, sim.dir.file("theirs.crai")});
    EXPECT_EQ(runOk({"sh", "-c", "gzip -dc " + out + ".crai"}),
              runOk({"sh", "-c", "gzip -dc " + sim.dir.file("theirs.crai")}));
    std::vector<std::string> args = {"-T", sim.fa, "-X", out, out + ".crai"};
    args.insert(args.end(), kRegions.begin(), kRegions.end());
    EXPECT_TRUE(view(args) == samtoolsCopy(sim.bam, sim.fa, copy, kRegions)) << "region answers differ";

    // Standard output: the same records, no index anywhere.
    auto stdoutResults = parts(sim.dir.file("s.cram"));
    const std::string captured = sim.dir.file("stdout.cram");
    {
        std::unique_ptr<ParallelBamsink> sink(ParallelBamsink::create("-", &sim.ref, {{"version", "3.0"}}, "cram"));
        fflush(stdout);
        const int saved = dup(1);
        const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, 1);
        close(fd);
        sink->open(in.header);
        for (auto& r : stdoutResults) sink->mergeResult(r.release());
        sink->finish();
        dup2(saved, 1);
        close(saved);
    }
    EXPECT_TRUE(view({"-T", sim.fa, captured}) == samtoolsCopy(sim.bam, sim.fa, copy))
        << "records on standard output differ";
    EXPECT_FALSE(exists("-.crai") || exists("-.bai"));
}

// Failures end with a clear error and leave nothing that passes for a
// finished output.
TEST(CramWriter, FailuresLeaveNoFinishedOutput) {
    ASSERT_TRUE(requireProgram("samtools"));
    Sim sim;
    Input in(sim.bam);
    std::vector<std::unique_ptr<ParallelBamsink::Result>> results;
    auto onePart = [&](const std::string& path) {
        std::unique_ptr<Bamsink> w(Bamsink::create(path, &sim.ref, {}, "cram"));
        w->open(path.c_str(), in.header, 0, 1);
        for (size_t i = 0; i < 2000; ++i) w->write(in.recs[i].get());
        w->close();
        return std::make_unique<ParallelBamsink::Result>(path, std::move(w->data));
    };

    // No reference: refused before anything is created.
    for (const char* kind : {"whole", "sharded"}) {
        SCOPED_TRACE(kind);
        const std::string out = sim.dir.file("noref.cram");
        const std::string err = failureOf([&] {
            if (kind[0] == 'w') {
                std::unique_ptr<Bamsink> w(Bamsink::create(out, nullptr, {}, "cram"));
                w->open(nullptr, in.header, 1, 1);
            } else {
                std::unique_ptr<ParallelBamsink> s(ParallelBamsink::create(out, nullptr, {}, "cram"));
                s->open(in.header);
            }
        });
        EXPECT_NE(err.find("CramWriter: cram output requires reference"), std::string::npos) << err;
        EXPECT_FALSE(exists(out));
    }

    // A whole file on a full device fails at its first container, pool or
    // not.
    for (int workers : {-1, 2}) {
        SCOPED_TRACE(workers);
        std::unique_ptr<Pool> pool(workers > 0 ? new Pool(workers) : nullptr);
        const std::string err = failureOf([&] {
            writeWhole(in, "/dev/full", &sim.ref, {{"output_index_file", sim.dir.file("full.crai")}},
                       pool ? &pool->coop : nullptr);
        });
        EXPECT_NE(err.find("CramWriter: Failed to flush container to /dev/full: No space left on device"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(exists(sim.dir.file("full.crai")));
    }

    // The sharded output on a full device: the first merge fails naming the
    // part; with nothing to merge, finish fails.
    {
        auto part = onePart(sim.dir.file("full_0"));
        std::unique_ptr<ParallelBamsink> s(ParallelBamsink::create("/dev/full", &sim.ref, {}, "cram"));
        s->open(in.header);
        const std::string err = failureOf([&] { s->mergeResult(part.release()); });
        EXPECT_NE(err.find("Failed to merge tmp file " + sim.dir.file("full_0") + ", No space left on device"),
                  std::string::npos)
            << err;
    }
    {
        std::unique_ptr<ParallelBamsink> s(ParallelBamsink::create("/dev/full", &sim.ref, {}, "cram"));
        s->open(in.header);
        const std::string err = failureOf([&] { s->finish(); });
        EXPECT_NE(err.find("Failed to write to cram file /dev/full: No space left on device"), std::string::npos)
            << err;
    }

    // A lost part: the merge fails, and the writer dropped without finish
    // takes back its output and indexes.
    {
        const std::string out = sim.dir.file("lost.cram");
        auto part = onePart(sim.dir.file("lost_0"));
        std::unique_ptr<ParallelBamsink> s(ParallelBamsink::create(out, &sim.ref, {}, "cram"));
        s->open(in.header);
        s->mergeResult(part.release());
        auto missing = std::make_unique<ParallelBamsink::Result>(sim.dir.file("lost_1"), nullptr);
        const std::string err = failureOf([&] { s->mergeResult(missing.release()); });
        EXPECT_NE(err.find("Failed to open file " + sim.dir.file("lost_1")), std::string::npos) << err;
        EXPECT_TRUE(exists(out));
        s.reset();
        EXPECT_FALSE(exists(out) || exists(out + ".crai") || exists(out + ".bai"));
    }
}

}  // namespace CramWriter_test

// VCFWriter through a test algo run by the traversal: engines on several
// threads write shard parts through writer clones, the results are appended
// in shard order on the merging thread while later shards are still being
// written. The output must not depend on thread count or shard size, and
// tabix must read our index back. Joining partial files is compared with
// bcftools concat, indexVCFFile with tabix -p vcf.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/Algo.h"
#include "base/coop/thread_coop.h"
#include "main/RunOptions.h"
#include "readdata/index/IndexTestSupport.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace VCFWriter_test {

using namespace olvex::test;

namespace {

// Writes the fixture's records of each shard into the shard's part.
class PartWriterAlgo : public Algo {
public:
    struct Result : public Algo::Result, public VCFWriter::Result {
        std::string part;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* c, PartWriterAlgo* a) : Algo::Engine(c, a), owner(a), writer(a->writer.clone()) {}
        void start() override {
            Algo::Engine::start();
            result = std::make_unique<Result>();
            if (owner->predictableParts) {
                const size_t cut = owner->output.size() - owner->suffix;
                result->part =
                    owner->output.substr(0, cut) + "_" + std::to_string(ctx->shard.seq) + owner->output.substr(cut);
            } else {
                result->part = tempfile(owner->output, owner->suffix);
            }
            writer->open(result->part.c_str());
            writer->beginContig(ctx->shard.contig);
        }
        void step(uint32_t from, uint32_t to) override {
            const auto& recs = owner->fixture.records;
            std::string contig = ctx->shard.contig;
            auto it = std::lower_bound(recs.begin(), recs.end(), std::make_pair(contig, from),
                                       [&](const FixtureRecord& r, const std::pair<std::string, uint32_t>& k) {
                                           int c = owner->order(r.contig) - owner->order(k.first);
                                           return c < 0 || (c == 0 && r.beg < k.second);
                                       });
            for (; it != recs.end() && it->contig == contig && it->beg < to; ++it) {
                VCFWriter::IndexEntryGuard guard(writer.get(), it->beg, it->end);
                writer->out->write(it->line.data(), it->line.size());
                if (writer->out->error()) throw std::runtime_error("failed to write to temp file");
            }
        }
        Algo::Result* stop() override {
            writer->endContig(result.get());
            writer->close();
            return result.release();
        }
        PartWriterAlgo* owner;
        std::unique_ptr<VCFWriter> writer;
        std::unique_ptr<Result> result;
    };

    PartWriterAlgo(AlgoContext* c, const VcfFixture& f, const std::string& out, const GenomeIndex::Param& param)
        : Algo(c, "PartWriter"), fixture(f), output(out), writer("PartWriter", param) {
        modeMask = modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE);
        suffix = out.size() > 7 && out.compare(out.size() - 7, 7, ".vcf.gz") == 0 ? 7 : 4;
        for (size_t i = 0; i < f.contigs.size(); ++i) contigOrder[f.contigs[i].name] = (int)i;
    }
    int order(const std::string& c) const { return contigOrder.at(c); }

    void open() override {
        Algo::open();
        writer.open(output.c_str());
        writer.index->setContigs(contigList(fixture));
        VCFHeader header;
        header.readText(fixture.header);
        writer.writeHeader(header);
    }
    void close() override { writer.close(); }
    Engine* newEngine(AlgoContext* c, int) override { return new Engine(c, this); }
    void accumulate(const Shard*, Algo::Result* r) override {
        auto* result = dynamic_cast<Result*>(r);
        writer.mergeTempFile(result, result->part.c_str());
        unlink(result->part.c_str());
        delete result;
    }

    const VcfFixture& fixture;
    std::string output;
    int suffix;
    // Parts at out_SEQ.vcf.gz, a name anyone can know in advance, instead
    // of the framework's names of their own.
    bool predictableParts = false;
    VCFWriter writer;
    std::map<std::string, int> contigOrder;
};

// A reference of N bases with the fixture's contigs; made once per process.
const std::string& fixtureReference(const VcfFixture& f) {
    static TempDir dir;
    static const std::string path = [&] {
        std::vector<std::pair<std::string, uint32_t>> contigs;
        for (const auto& c : f.contigs) contigs.emplace_back(c.name, c.length);
        writeNReference(dir.file("ref.fa"), contigs);
        return dir.file("ref.fa");
    }();
    return path;
}

// The run's traversal over the whole fixture: shards of `shardSize`, one
// Walker per thread on a task pool, results merged in shard order while
// later shards are still being written.
void traverse(PartWriterAlgo& algo, AlgoContext& runCtx, int threads, uint32_t shardSize) {
    RunOptions options;
    options.threadCount = threads;
    options.shardSize = shardSize;
    traverseReference(fixtureReference(algo.fixture), options, runCtx, {&algo});
}

std::vector<Region> randomRegions(const VcfFixture& f, int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Region> regions;
    for (int i = 0; i < n; ++i) {
        const auto& c = f.contigs[rng() % f.contigs.size()];
        uint32_t b = rng() % (c.length - 1);
        uint32_t len = i % 3 == 0 ? 1 + rng() % 200 : 1 + rng() % 60000;
        regions.push_back(Region{c.name, b, std::min(c.length, b + len)});
    }
    return regions;
}

// What tabix prints for the regions, one after another.
std::string bruteForce(const VcfFixture& f, const std::vector<Region>& regions) {
    std::string out;
    for (const Region& r : regions)
        for (const FixtureRecord& rec : f.records)
            if (rec.contig == r.contig && rec.beg < r.end && rec.end > r.beg) out += rec.line;
    return out;
}

std::string tabixAnswers(const std::string& gz, const std::vector<Region>& regions) {
    std::vector<std::string> argv = {"tabix", gz};
    for (const Region& r : regions) argv.push_back(r.text());
    CommandResult res = run(argv);
    EXPECT_EQ(res.status, 0) << res.err;
    return res.out;
}

std::string cacheAnswers(const std::string& path, const std::vector<Region>& regions) {
    VCFCache cache(path.c_str());
    std::string out;
    std::vector<const VCFCache::Event*> found;
    for (const Region& r : regions) {
        cache.setContig(r.contig.c_str());
        cache.advance(r.beg, r.end);
        found.clear();
        cache.query(r.beg, r.end, found);
        for (const auto* ev : found) {
            std::string t = ev->line;
            for (int c = -1; c < VCFCache::Event::SAMPLES; ++c) {
                t += "\t";
                t += c < 0 ? ev->line + strlen(ev->line) + 1 : ev->column(static_cast<VCFCache::Event::Column>(c));
            }
            t.pop_back();  // no sample column
            out += t + "\n";
        }
    }
    return out;
}

std::string decompressed(const std::string& path) {
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return readFile(path);
    CommandResult r = run({"bgzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string body(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.empty() || line[0] != '#') out += line + "\n";
    return out;
}

std::string allRecords(const VcfFixture& f) {
    std::string out;
    for (const auto& r : f.records) out += r.line;
    return out;
}

const VcfFixture& writerFixture() {
    static const VcfFixture f = makeVcf(
        29, {{"chr1", 1500000, 8000}, {"chr2", 1000000, 4000}, {"chr3", 500000, 0}, {"chr4", 500000, 2000}}, 20, 5000);
    return f;
}

TEST(VCFWriterParts, OutputAndIndexDoNotDependOnThreadsOrShardSize) {
    const VcfFixture& f = writerFixture();
    struct Config {
        int threads;
        uint32_t shardSize;
        const char* name;
        bool uncompacted;
    };
    const std::vector<Config> configs = {
        {1, 1000000, "one.vcf.gz", false}, {8, 10000, "eight.vcf.gz", false}, {4, 100000, "sharded.vcf.gz", true},
        {8, 45000, "eight.vcf", false},    {1, 1000000, "one.vcf", false},
    };
    std::vector<Region> regions = randomRegions(f, 40, 5);
    std::string expectedAnswers = bruteForce(f, regions);
    ASSERT_GT(expectedAnswers.size(), 1000u);
    std::string firstText;
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string out = dir.file(c.name);
        mkdir(dir.file("tmp").c_str(), 0700);
        AlgoContext ctx;
        ctx.mode = c.uncompacted ? SHARDED_TRAVERSAL_MODE : TRAVERSAL_MODE;
        ctx.tempDir = dir.file("tmp");
        GenomeIndex::Param param;
        param.kind = "vcf";
        param.uncompacted = c.uncompacted;
        PartWriterAlgo algo(&ctx, f, out, param);
        algo.open();
        traverse(algo, ctx, c.threads, c.shardSize);
        algo.close();
        // Every part was removed once appended.
        EXPECT_EQ(runOk({"find", dir.file("tmp"), "-type", "f"}), "");

        std::string text = decompressed(out);
        EXPECT_EQ(body(text), allRecords(f));
        if (firstText.empty()) firstText = text;
        EXPECT_EQ(text, firstText);
        if (std::string(c.name).find(".gz") != std::string::npos) {
            EXPECT_EQ(tabixAnswers(out, regions), expectedAnswers);
            std::string listed = run({"tabix", "-l", out}).out;
            EXPECT_EQ(listed, c.uncompacted ? "chr1\nchr2\nchr3\nchr4\n" : "chr1\nchr2\nchr4\n");
            EXPECT_EQ(run({"bcftools", "view", "-H", out}).out, allRecords(f));
        } else {
            EXPECT_EQ(cacheAnswers(out, regions), expectedAnswers);
        }
    }
}

// A clone opens its part anew whatever stands at its name: with parts at
// names anyone can predict (out_12.vcf.gz), links planted at every such
// name, and an earlier run's part at one of them, must not change the
// victim file the links point at nor the output.
TEST(VCFWriterParts, LinksPlantedAtPartNamesAreNeverFollowed) {
    const VcfFixture& f = writerFixture();
    const char kVictimText[] = "someone else's file\n";
    for (const char* name : {"out.vcf.gz", "out.vcf"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string out = dir.file(name);
        const std::string victim = dir.file("victim");
        writeFile(victim, kVictimText);
        const std::string ext = std::string(name).substr(3);
        const int kNames = 200;
        for (int seq = 0; seq < kNames; ++seq) {
            const std::string part = dir.file("out_" + std::to_string(seq) + ext);
            if (seq == 1)
                writeFile(part, "an earlier run's part\n");
            else
                ASSERT_EQ(symlink(victim.c_str(), part.c_str()), 0);
        }
        AlgoContext ctx;
        ctx.mode = TRAVERSAL_MODE;
        GenomeIndex::Param param;
        param.kind = "vcf";
        PartWriterAlgo algo(&ctx, f, out, param);
        algo.predictableParts = true;
        algo.open();
        traverse(algo, ctx, 4, 100000);
        algo.close();

        EXPECT_TRUE(readFile(victim) == kVictimText) << "the victim file was written";
        EXPECT_EQ(body(decompressed(out)), allRecords(f));
        if (ext == ".vcf.gz") {
            EXPECT_EQ(run({"bcftools", "view", "-H", out}).out, allRecords(f));
        }
        // The parts of the shards replaced what stood at their names and were
        // removed once appended; the names no shard used keep their links.
        int replaced = 0;
        for (int seq = 0; seq < kNames; ++seq) {
            const std::string part = dir.file("out_" + std::to_string(seq) + ext);
            struct stat st;
            if (lstat(part.c_str(), &st) != 0) {
                ++replaced;
                continue;
            }
            EXPECT_TRUE(S_ISLNK(st.st_mode) || seq == 1) << part;
        }
        EXPECT_GT(replaced, 20);
        EXPECT_LT(replaced, kNames);
    }
}

// Writes records [from, to) of the fixture as one indexed partial file.
void writePartial(const std::string& path, const VcfFixture& f, size_t from, size_t to) {
    GenomeIndex::Param param;
    param.kind = "vcf";
    VCFWriter w("Sorter", param);
    w.open(path.c_str());
    w.index->setContigs(contigList(f));
    VCFHeader header;
    header.readText(f.header);
    header.addMeta("part", path.substr(path.rfind('/') + 1));
    w.writeHeader(header);
    std::string contig;
    VCFWriter::Result r;
    for (size_t i = from; i < to; ++i) {
        const FixtureRecord& rec = f.records[i];
        if (rec.contig != contig) {
            if (!contig.empty()) {
                w.endContig(&r);
                w.index->addContigIndex(r.ci.release());
            }
            contig = rec.contig;
            w.beginContig(contig.c_str());
        }
        VCFWriter::IndexEntryGuard guard(&w, rec.beg, rec.end);
        ASSERT_EQ(w.out->write(rec.line.data(), rec.line.size()), (ssize_t)rec.line.size());
    }
    if (!contig.empty()) {
        w.endContig(&r);
        w.index->addContigIndex(r.ci.release());
    }
    w.close();
}

TEST(VCFWriterJoin, PartialFilesJoinLikeBcftoolsConcat) {
    const VcfFixture& f = writerFixture();
    TempDir dir;
    size_t n = f.records.size();
    // Cuts inside contigs, and two empty files (one first, whose header must
    // not be taken).
    std::vector<std::pair<size_t, size_t>> cuts = {{0, 0},         {0, n / 5},         {n / 5, n / 2},
                                                   {n / 2, n / 2}, {n / 2, n / 2 + 7}, {n / 2 + 7, n}};
    std::vector<std::string> parts;
    for (size_t i = 0; i < cuts.size(); ++i) {
        parts.push_back(dir.file("p" + std::to_string(i) + ".vcf.gz"));
        writePartial(parts.back(), f, cuts[i].first, cuts[i].second);
    }
    std::string out = dir.file("joined.vcf.gz");
    GenomeIndex::Param param;
    param.kind = "vcf";
    VCFWriter w("Join", param);
    w.open(out.c_str());
    for (const auto& p : parts) w.merge(p.c_str());
    w.close();

    std::vector<std::string> concat = {"bcftools", "concat", "--no-version", "-O", "v"};
    concat.insert(concat.end(), parts.begin(), parts.end());
    CommandResult theirs = run(concat);
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    std::string ours = decompressed(out);
    EXPECT_EQ(body(ours), body(theirs.out));
    EXPECT_EQ(body(ours), allRecords(f));
    // The header is the first file's with records.
    EXPECT_NE(ours.find("##part=p1.vcf.gz\n"), std::string::npos);
    EXPECT_EQ(ours.find("##part=p0.vcf.gz\n"), std::string::npos);
    std::vector<Region> regions = randomRegions(f, 30, 9);
    EXPECT_EQ(tabixAnswers(out, regions), bruteForce(f, regions));
    EXPECT_EQ(run({"tabix", "-l", out}).out, "chr1\nchr2\nchr4\n");
}

TEST(VCFWriterJoin, OnlyEmptyPartialFilesStillGiveAHeader) {
    const VcfFixture& f = writerFixture();
    TempDir dir;
    std::vector<std::string> parts = {dir.file("e0.vcf.gz"), dir.file("e1.vcf.gz")};
    for (const auto& p : parts) writePartial(p, f, 0, 0);
    std::string out = dir.file("joined.vcf.gz");
    VCFWriter w("Join", GenomeIndex::Param());
    w.open(out.c_str());
    for (const auto& p : parts) w.merge(p.c_str());
    w.close();
    std::string text = decompressed(out);
    EXPECT_EQ(text.rfind("##fileformat=VCFv4.2\n", 0), 0u);
    EXPECT_NE(text.find("##part=e0.vcf.gz\n#CHROM\tPOS"), std::string::npos);
    EXPECT_EQ(body(text), "");
    CommandResult r = run({"bcftools", "view", "-H", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

std::string expectError(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(VCFWriterErrors, FailuresNameTheAlgoAndTheFile) {
    TempDir dir;
    VCFWriter w("Algo1", GenomeIndex::Param());
    std::string bad = dir.file("no/such/dir/out.vcf");
    EXPECT_EQ(expectError([&] { w.open(bad.c_str()); }),
              "Error: Algo1: Failed to open output file " + bad + ": No such file or directory\n");

    std::string gz = dir.file("out.vcf.gz");
    w.open(gz.c_str());
    std::string plain = dir.file("plain.txt");
    writeFile(plain, "chr1\t1\t.\tA\tC\t.\t.\t.\n");
    {
        VCFWriter::Result r;
        r.ci.reset(w.index->newContigIndex("chr1"));
        r.ci->init(0);
        r.ci->add(0, 1, 22);
        POSIXIOHandle proto;
        std::unique_ptr<IOHandle> src(proto.open(plain.c_str(), "r"));
        EXPECT_EQ(expectError([&] { w.merge(&r, src.get()); }), "Error: Algo1: Incompatible temp file format\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(expectError([&] { w.merge(plain.c_str()); }),
              "Error: Algo1: Failed to load index for file " + plain + "\n");
    testing::internal::GetCapturedStderr();
    // The index cannot be saved where a directory stands.
    mkdir((gz + ".tbi").c_str(), 0700);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expectError([&] { w.close(); }), "Error: Algo1: failed to save index for file " + gz + "\n");
    testing::internal::GetCapturedStderr();
    w.close();  // closed already: nothing

    // A record the index refuses: the guard reports it, unless another
    // exception is already leaving the scope.
    VCFWriter t("Algo1", GenomeIndex::Param());
    std::string far = dir.file("far.vcf.gz");
    t.open(far.c_str());
    t.beginContig("chr1");
    const uint32_t kFar = 1u << 29;
    EXPECT_EQ(expectError([&] {
                  VCFWriter::IndexEntryGuard guard(&t, kFar, kFar + 1);
                  t.out->write("x\n", 2);
              }),
              "Error: Cannot index chr1:536870913 in a tabix index: positions must be below 536870912\n");
    EXPECT_EQ(expectError([&] {
                  VCFWriter::IndexEntryGuard guard(&t, kFar, kFar + 1);
                  throw std::runtime_error("first");
              }),
              "first");
    VCFWriter::Result r;
    t.endContig(&r);
    t.close();
}

// ---- records written directly, compressed on a pool ----

// The fixture's records, and after some of them one more record at the same
// start whose line is padded to end exactly at the end of a BGZF block: its
// provisional offset names the next block.
std::vector<FixtureRecord> blockEdgeRecords(const VcfFixture& f, size_t headerBytes) {
    const size_t kBlock = 0xff00;
    std::vector<FixtureRecord> out;
    size_t at = headerBytes;
    int padded = 0;
    for (const FixtureRecord& r : f.records) {
        out.push_back(r);
        at += r.line.size();
        const std::string head = r.contig + "\t" + std::to_string(r.beg + 1) + "\t.\tA\tC\t.\t.\tPAD=";
        const size_t toEdge = kBlock - at % kBlock;
        if (toEdge < head.size() + 2 || toEdge > 600 || padded >= 4) continue;
        FixtureRecord pad{r.contig, r.beg, r.beg + 1, head + std::string(toEdge - head.size() - 1, 'x') + "\n"};
        at += pad.line.size();
        out.push_back(pad);
        ++padded;
    }
    EXPECT_EQ(padded, 4);
    return out;
}

// The pool changes nothing: data and index are the bytes the calling
// thread's compression writes, without workers and with several, and tabix
// answers as a scan of the records does.
TEST(VCFWriterDirect, PooledCompressionWritesTheSameBytes) {
    const VcfFixture& f = writerFixture();
    VCFHeader header;
    header.readText(f.header);
    TempDir dir;
    const std::string headerPath = dir.file("header.vcf");
    {
        VCFWriter w("Direct", GenomeIndex::Param());
        w.open(headerPath.c_str());
        w.writeHeader(header);
        w.close();
    }
    const std::vector<FixtureRecord> records = blockEdgeRecords(f, readFile(headerPath).size());
    auto write = [&](const std::string& path, int workers) {
        thread_coop coop;
        for (int i = 0; i < workers; ++i) coop.startWorker([] {});
        GenomeIndex::Param param;
        param.kind = "vcf";
        VCFWriter w("Direct", param);
        w.open(path.c_str());
        w.index->setContigs(contigList(f));
        w.writeHeader(header);
        if (workers >= 0) w.setThreadPool(&coop);
        std::string contig;
        VCFWriter::Result done;
        for (const FixtureRecord& r : records) {
            if (r.contig != contig) {
                if (!contig.empty()) {
                    w.endContig(&done);
                    w.index->addContigIndex(done.ci.release());
                }
                w.beginContig(r.contig.c_str());
                contig = r.contig;
            }
            ASSERT_EQ(w.out->write(r.line.data(), r.line.size()), ssize_t(r.line.size()));
            w.addIndexEntry(r.beg, r.end);
        }
        w.endContig(&done);
        w.index->addContigIndex(done.ci.release());
        w.close();
        coop.stopWorkers();
    };
    const std::string serial = dir.file("serial.vcf.gz");
    write(serial, -1);
    std::vector<Region> regions = randomRegions(f, 40, 7);
    std::string scan;
    for (const Region& g : regions)
        for (const FixtureRecord& r : records)
            if (r.contig == g.contig && r.beg < g.end && r.end > g.beg) scan += r.line;
    EXPECT_EQ(tabixAnswers(serial, regions), scan);
    for (int workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        const std::string pooled = dir.file("pooled" + std::to_string(workers) + ".vcf.gz");
        write(pooled, workers);
        EXPECT_TRUE(readFile(pooled) == readFile(serial));
        EXPECT_TRUE(readFile(pooled + ".tbi") == readFile(serial + ".tbi"));
        EXPECT_EQ(tabixAnswers(pooled, regions), scan);
    }

    // A record the index refuses fails the contig once its block is
    // written, with the message of the calling thread's compression.
    thread_coop coop;
    coop.startWorker([] {});
    VCFWriter t("Direct", GenomeIndex::Param());
    const std::string far = dir.file("far.vcf.gz");
    t.open(far.c_str());
    t.setThreadPool(&coop);
    t.beginContig("chr1");
    const uint32_t kFar = 1u << 29;
    t.out->write("x\n", 2);
    t.addIndexEntry(kFar, kFar + 1);
    VCFWriter::Result r;
    EXPECT_EQ(expectError([&] { t.endContig(&r); }),
              "Error: Cannot index chr1:536870913 in a tabix index: positions must be below 536870912\n");
    coop.stopWorkers();
}

// ---- indexVCFFile ----

TEST(IndexVCFFile, CopyAndIndexAnswerLikeTabix) {
    const VcfFixture& f = makeVcf(41, {{"chr1", 2000000, 8000}, {"chr2", 800000, 3000}}, 30, 8000);
    TempDir dir;
    std::string text = f.header;
    for (const auto& r : f.records) text += r.line;
    // A reference block with END= that tabix must also see.
    std::string src = dir.file("in.vcf");
    writeFile(src, text);
    std::string ours = dir.file("ours.vcf.gz");
    FILE* fp = fopen(src.c_str(), "r");
    ASSERT_TRUE(fp);
    indexVCFFile("stdin", ours.c_str(), fp);
    fclose(fp);
    std::string theirs = dir.file("theirs.vcf.gz");
    writeFile(theirs, run({"bgzip", "-c", src}).out);
    ASSERT_EQ(run({"tabix", "-p", "vcf", theirs}).status, 0);
    EXPECT_EQ(decompressed(ours), text);
    std::vector<Region> regions = randomRegions(f, 40, 3);
    EXPECT_EQ(tabixAnswers(ours, regions), tabixAnswers(theirs, regions));
    EXPECT_EQ(tabixAnswers(ours, regions), bruteForce(f, regions));

    // In place: a plain file gets an .idx that the cache reads.
    indexVCFFile(src.c_str(), nullptr, nullptr);
    EXPECT_EQ(cacheAnswers(src, regions), bruteForce(f, regions));
}

TEST(IndexVCFFile, UnsortedInputsAndShortLinesAreRejected) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string message;  // %s: the input path
    };
    const std::vector<Case> cases = {
        {"chr1\t100\t.\tA\tC\nchr1\t99\t.\tA\tC\n", "Error: Input file %s is not sorted at line 2 (chr1:99)\n"},
        {"##fileformat=VCFv4.2\nchr1\t100\t.\n", "Error: Too few fields at line 2\n"},
        {"chr1\t100\t.\tA\tC\nchr2\t5\t.\tA\tC\nchr1\t200\t.\tA\tC\n",
         "Error: Input file %s is not sorted at line 3 (chr1:200)\n"},
        // Positions read whole: one read in part would index the record
        // elsewhere, or not at all.
        {"chr1\t100\t.\tA\tC\nchr1\t1e3\t.\tA\tC\n", "Error: Invalid POS 1e3 at line 2 of file %s\n"},
        {"chr1\t12abc\t.\tA\tC\n", "Error: Invalid POS 12abc at line 1 of file %s\n"},
        {"chr1\t-5\t.\tA\tC\n", "Error: Invalid POS -5 at line 1 of file %s\n"},
        {"chr1\t2147483648\t.\tA\tC\n", "Error: Invalid POS 2147483648 at line 1 of file %s\n"},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=2e5\n", "Error: Invalid END 2e5 at line 1 of file %s\n"},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=;SVTYPE=DEL\n", "Error: Invalid END  at line 1 of file %s\n"},
        // The header's contig lengths, read for the index's dictionary.
        {"##contig=<ID=chr1,length=1e6>\nchr1\t100\t.\tA\tC\n",
         "Error: Invalid length 1e6 of contig chr1 in the header of vcf file %s\n"},
    };
    for (const Case& c : cases) {
        for (const char* out : {"", "out.vcf.gz"}) {
            std::string in = dir.file("in.vcf");
            writeFile(in, c.text);
            std::string outPath = *out ? dir.file(out) : "";
            std::string expected = c.message;
            size_t at = expected.find("%s");
            if (at != std::string::npos) expected.replace(at, 2, in);
            EXPECT_EQ(expectError([&] { indexVCFFile(in.c_str(), *out ? outPath.c_str() : nullptr, nullptr); }),
                      expected);
        }
    }
}

}  // namespace

}  // namespace VCFWriter_test

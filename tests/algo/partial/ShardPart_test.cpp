// Shard parts through an algo of the usual shape: each engine writes its
// shard's rows into a part, the result carries the part, accumulate appends
// it to the output in shard order.
#include "algo/partial/ShardPart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "base/CFile.h"
#include "support/TestSupport.h"

namespace ShardPart_test {

using namespace olvex::test;

namespace {

// Minimal algo whose rows make the joined output easy to predict. It owns the output handle for
// its whole life, while each engine holds one part and one stream at a time. A part moves from the
// engine into a Result in stop() and from there into the output in accumulate().
class RowAlgo : public Algo {
public:
    class Engine;
    struct Result : Algo::Result {
        ShardPart part;
    };

    RowAlgo(AlgoContext* ctx, const std::string& output) : Algo(ctx, "RowAlgo"), output(output) {
        out = fopen(output.c_str(), "w");
    }
    ~RowAlgo() override {
        if (out) fclose(out);
    }
    void accumulate(const Shard*, Algo::Result* base) override {
        // Takes ownership before appending, so the result and its part are destroyed even when
        // appendTo throws. The cast relies on each result coming from Engine::stop().
        std::unique_ptr<Result> result(static_cast<Result*>(base));
        // The path goes along with the handle because a failed write is reported under that name.
        result->part.appendTo(out, name, output);
    }
    Algo::Engine* newEngine(AlgoContext* ctx, int) override;

    std::string output;
    FILE* out = nullptr;
};

// Writes one shard between start() and stop(). A non-null stream means that a shard is still being
// written.
class RowAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, RowAlgo* algo) : Algo::Engine(ctx, algo), owner(algo) {}
    ~Engine() override {
        if (stream) fclose(stream);
    }
    void start() override {
        Algo::Engine::start();
        // A shard that failed left its stream open.
        if (stream) fclose(stream);
        // Cleared before withStream, which may throw: the destructor would otherwise close the
        // same handle a second time.
        stream = nullptr;
        // Assigning the new part also disposes of the one a failed shard left behind. withStream
        // hands back the open handle through its last argument.
        part = ShardPart::withStream(*this, owner->output, 0, owner->name + ": cannot open file ", stream);
    }
    void step(uint32_t from, uint32_t to) override { fprintf(stream, "%s\t%u\t%u\n", ctx->shard.contig, from, to); }
    Algo::Result* stop() override {
        FILE* f = stream;
        // The engine gives up the handle before closing it, so a throw below cannot lead to a
        // second fclose in start() or the destructor.
        stream = nullptr;
        // A non-zero return is an errno value. Throwing here, before a Result exists, leaves the
        // part with the engine, which disposes of it later.
        if (int err = closeWritten(f)) throw std::runtime_error(strerror(err));
        auto result = std::make_unique<Result>();
        result->part = std::move(part);
        // The caller owns the raw pointer and must pass it to accumulate() or delete it.
        return result.release();
    }

    RowAlgo* owner;
    ShardPart part;
    FILE* stream = nullptr;
};

Algo::Engine* RowAlgo::newEngine(AlgoContext* ctx, int) { return new Engine(ctx, this); }

// One run's folders: the output's, and the temporary directory when the
// parts go there.
struct Rig {
    // The order matters: the folder must exist before RowAlgo opens its output in it, and tempDir
    // must be set before ctx is copied for the engine. An empty tempDir puts the parts beside the
    // output.
    explicit Rig(bool tempDir) {
        outDir = dir.file("out");
        std::filesystem::create_directory(outDir);
        if (tempDir) {
            ctx.tempDir = dir.file("tmp");
            std::filesystem::create_directory(ctx.tempDir);
        }
        algo = std::make_unique<RowAlgo>(&ctx, outDir + "/rows.txt");
        engineCtx = ctx;
        engine.reset(static_cast<RowAlgo::Engine*>(algo->newEngine(&engineCtx, 0)));
    }

    // Starts shard `seq` on chr1 and writes its one window.
    void begin(int seq) {
        // Shard seq covers 100 bases from 100 * seq, so shard 2 gives the row chr1, 200, 300.
        // Without a following stop(), the stream and the part stay open in the engine, as after a
        // failure in mid-shard.
        engineCtx.shard = {"chr1", uint32_t(100 * seq), uint32_t(100 * seq + 100), 0, seq, nullptr};
        engine->start();
        engine->step(engineCtx.shard.start, engineCtx.shard.end);
    }
    Algo::Result* shard(int seq) {
        begin(seq);
        return engine->stop();
    }

    // Every file of the output's folder and of the temporary directory.
    std::set<std::string> files() const {
        std::set<std::string> names;
        // tempDir is empty when the parts go beside the output, and a directory_iterator on an
        // empty path would throw, hence the check.
        for (const std::string& d : {outDir, ctx.tempDir})
            if (!d.empty())
                for (const auto& e : std::filesystem::directory_iterator(d)) names.insert(e.path().string());
        return names;
    }

    // Members are destroyed in reverse order: the engine goes before the algo and the contexts it
    // points to, and the folder goes last.
    TempDir dir;
    std::string outDir;
    AlgoContext ctx;
    AlgoContext engineCtx;
    std::unique_ptr<RowAlgo> algo;
    std::unique_ptr<RowAlgo::Engine> engine;
};

TEST(ShardPart, JoinedInShardOrderThenRemoved) {
    for (bool tempDir : {false, true}) {
        SCOPED_TRACE(tempDir ? "temp dir" : "beside the output");
        Rig rig(tempDir);
        // A file of the user's named like a part (output name, shard number).
        const std::string mine = rig.outDir + "/rows.txt_1";
        writeFile(mine, "mine\n");
        // A second engine takes over after shard 0, so parts from two engines are alive together
        // and still have to join in shard order.
        std::unique_ptr<RowAlgo::Engine> second(static_cast<RowAlgo::Engine*>(rig.algo->newEngine(&rig.engineCtx, 0)));
        Algo::Result* r0 = rig.shard(0);
        std::swap(rig.engine, second);
        Algo::Result* r1 = rig.shard(1);
        Algo::Result* r2 = rig.shard(2);
        EXPECT_EQ(rig.files().size(), 5u) << "three parts beside the output and the user's file";
        Shard shard;
        // The order of these calls alone decides the order of the rows. The shard is a blank one
        // because RowAlgo ignores it.
        for (Algo::Result* r : {r0, r1, r2}) rig.algo->accumulate(&shard, r);
        // Rows may still sit in the stdio buffer, where reading the file by path would miss them.
        fflush(rig.algo->out);
        EXPECT_EQ(readFile(rig.algo->output), "chr1\t0\t100\nchr1\t100\t200\nchr1\t200\t300\n");
        EXPECT_EQ(rig.files(), (std::set<std::string>{rig.algo->output, mine}));
        EXPECT_EQ(readFile(mine), "mine\n");
    }
}

// However a shard ends without its part being joined, the part goes.
TEST(ShardPart, UnjoinedPartsAreRemoved) {
    // Each case ends a shard in its own way on a fresh Rig. An output of "(none)" means that the
    // case removed the output file itself.
    struct Case {
        const char* what;
        std::function<void(Rig&)> end;
        std::string output;  // what the output holds afterwards
    } cases[] = {
        {"the engine fails mid-shard and is released",
         [](Rig& rig) {
             rig.begin(0);
             // release() leaves rig.engine null, so the Rig does not delete the engine again.
             rig.algo->releaseEngine(rig.engine.release());
         },
         ""},
        {"the result is dropped", [](Rig& rig) { delete rig.shard(0); }, ""},
        {"the next shard starts on the engine of a failed one",
         [](Rig& rig) {
             // Shard 0 is left open on purpose. Starting shard 1 on the same engine must drop its
             // part, and only the row of shard 1 reaches the output.
             rig.begin(0);
             Shard shard;
             rig.algo->accumulate(&shard, rig.shard(1));
         },
         "chr1\t100\t200\n"},
        {"accumulate fails",
         [](Rig& rig) {
             Algo::Result* r = rig.shard(0);
             unlink(rig.algo->output.c_str());
             fclose(rig.algo->out);
             // /dev/full opens normally but refuses writes with "No space left on device", so the
             // append fails although the part is intact.
             rig.algo->out = fopen("/dev/full", "w");
             Shard shard;
             EXPECT_THROW(rig.algo->accumulate(&shard, r), std::runtime_error);
         },
         "(none)"},
    };
    for (bool tempDir : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tempDir ? ", temp dir" : ", beside the output"));
            Rig rig(tempDir);
            c.end(rig);
            fflush(rig.algo->out);
            std::set<std::string> left = rig.files();
            // erase returns how many names it removed: 1 for an output that exists, 0 where the
            // case unlinked it. What is left over would be a stray part.
            EXPECT_EQ(left.erase(rig.algo->output), c.output == "(none)" ? 0u : 1u);
            // The streamed message is evaluated only when the check fails, so begin() is not
            // dereferenced on an empty set.
            EXPECT_TRUE(left.empty()) << *left.begin();
            if (c.output != "(none)") {
                EXPECT_EQ(readFile(rig.algo->output), c.output);
            }
        }
    }
}

// An append that fails throws: the output never silently ends short.
TEST(ShardPart, FailedAppendsAreReported) {
    struct Case {
        const char* what;
        std::function<void(Rig&, const std::string& part)> spoil;
        std::string expected;  // PART and OUT stand for the paths
    } cases[] = {
        {"the output's device is full",
         [](Rig& rig, const std::string&) {
             fclose(rig.algo->out);
             rig.algo->out = fopen("/dev/full", "w");
             // The path changes with the handle, so that the OUT in the expected message becomes
             // /dev/full.
             rig.algo->output = "/dev/full";
         },
         "Error: RowAlgo: Failed to write to file OUT: No space left on device\n"},
        {"the part cannot be read",
         [](Rig&, const std::string& part) {
             unlink(part.c_str());
             // A directory can be opened for reading on Linux but not read, which reaches the read
             // error instead of the open error.
             mkdir(part.c_str(), 0700);
         },
         "Error: RowAlgo: Failed to read file PART: Is a directory\n"},
        {"the part is gone", [](Rig&, const std::string& part) { unlink(part.c_str()); },
         "RowAlgo: cannot open file PART, No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(false);
        std::unique_ptr<RowAlgo::Result> r(static_cast<RowAlgo::Result*>(rig.shard(0)));
        // Copied now, because the result and its part are gone by the time the path is checked
        // again.
        const std::string part = r->part.path();
        c.spoil(rig, part);
        std::string expected = c.expected;
        // Each pass replaces one placeholder and searches from the start again, so the inserted
        // path must not contain the placeholder itself.
        for (size_t at; (at = expected.find("PART")) != std::string::npos;) expected.replace(at, 4, part);
        for (size_t at; (at = expected.find("OUT")) != std::string::npos;) expected.replace(at, 3, rig.algo->output);
        Shard shard;
        EXPECT_EQ(failureOf([&] { rig.algo->accumulate(&shard, r.release()); }), expected);
        // A part that did not go into the output went with its result.
        EXPECT_TRUE(!std::filesystem::is_regular_file(part));
    }
}

// A part that cannot be created names the name it tried.
TEST(ShardPart, RefusalNamesTheNameTried) {
    for (bool tempDir : {false, true}) {
        Rig rig(tempDir);
        const std::string folder = tempDir ? rig.ctx.tempDir : rig.outDir;
        // Removed only after the Rig has opened its output, so creating the part is the one step
        // that fails. The message shows the name with its XXXXXX still unfilled, because no file
        // was made from it.
        std::filesystem::remove_all(folder);
        EXPECT_EQ(failureOf([&] { rig.begin(3); }),
                  "RowAlgo: cannot open file " + folder + "/rows.txt_3_XXXXXX, No such file or directory");
    }
}

}  // namespace

}  // namespace ShardPart_test

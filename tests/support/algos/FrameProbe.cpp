// FrameProbe: a hidden algo that exercises the framework itself. Each engine
// writes one line per window it steps ("contig<TAB>from<TAB>to") and one per
// batch of reads without coordinates ("NO_COOR") into a part file of its
// shard; accumulate insists on shard order, appends each part to the output
// and removes it. Without an output name the shards are only counted.
//
//     olvex ... --algo FrameProbe [--mode_mask N] [--no_coor] [--result_memory BYTES] [OUTPUT]
//
// Its statistics also tell on which thread open and close ran ("main" or
// "pool") and how many threads the process had during open. The environment
// variable ZELKORIN_FRAMEPROBE_FAULT set to "create", "open" or "close"
// makes that step throw, so tests can follow every failure path of a run;
// set to "hang" it keeps every engine in its first step for good.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/partial/ShardPart.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"

namespace {

// Closes a stdio stream that an exception path leaves open.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

int processThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Throws when ZELKORIN_FRAMEPROBE_FAULT names `step`.
void injectFault(const std::string& name, const char* step) {
    const char* fault = getenv("ZELKORIN_FRAMEPROBE_FAULT");
    if (fault && strcmp(fault, step) == 0)
        throw std::runtime_error(errorMessage("%s: injected fault in %s", name.c_str(), step));
}

class FrameProbe : public Algo {
public:
    class Engine;

    class Result : public Algo::Result {
    public:
        size_t memoryUsage() const override { return memory; }
        ShardPart part;  // the shard's part file, empty without an output
        size_t memory = 1024;
    };

    FrameProbe(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        modeMask = modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE) | modeBit(NON_TRAVERSAL_MODE);
        injectFault(name, "create");
        AlgoOptions options;
        options
            .integer("mode_mask", modeMask,
                     "Run modes accepted, as a bit set (default 7):\n1 traversal, 2 sharded traversal, 4 non-traversal")
            .kind(NumberKind::own("a set of run-mode bits", 0, 7))
            .flag("no_coor", wantNoCoor, "Take part in the pass over reads without coordinates")
            .integer("result_memory", resultMemory,
                     "Bytes each shard result holds while it waits to be merged\n(default 1024)")
            .kind(NumberKind::count())
            .outputs(0, 1);
        if (!options.parse(*this, argc, argv)) return;
        if (!options.args().empty()) output = options.args().front();
        // The part keeps the output's extension last ("out.txt" -> "out_3_XXXXXX.txt").
        size_t slash = output.rfind('/');
        size_t dot = output.rfind('.');
        size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
        if (dot != std::string::npos && dot > baseStart) suffixLength = static_cast<int>(output.size() - dot);
    }

    void open() override {
        Algo::open();
        injectFault(name, "open");
        openThread = onMainThread() ? "main" : "pool";
        openThreadCount = processThreadCount();
        if (output.empty()) return;
        out.reset(fopenCreated(output));
        if (!out) {
            int err = errno;
            throw std::runtime_error(
                errorMessage("%s: Failed to open %s: %s\n", name.c_str(), output.c_str(), strerror(err)));
        }
    }

    void close() override {
        injectFault(name, "close");
        closeThread = onMainThread() ? "main" : "pool";
        if (!out) return;
        FILE* f = out.release();
        bool failed = ferror(f) != 0;
        if (fclose(f) != 0) failed = true;
        if (failed) throw std::runtime_error(errorMessage("%s: Failed to write %s\n", name.c_str(), output.c_str()));
    }

    void accumulate(const Shard* shard, Algo::Result* result) override {
        std::unique_ptr<Result> res(static_cast<Result*>(result));
        // Genome order: by interval entry, then by cutting order within it
        // (the unmapped pass is cut first but comes last).
        if (merged > 0 &&
            (shard->interval < lastInterval || (shard->interval == lastInterval && shard->seq <= lastSeq)))
            throw std::runtime_error(
                errorMessage("%s: shard %d merged out of order, after shard %d\n", name.c_str(), shard->seq, lastSeq));
        lastInterval = shard->interval;
        lastSeq = shard->seq;
        ++merged;
        if (!res->part.empty()) res->part.appendTo(out.get(), name, output);
    }

    Algo::Engine* newEngine(AlgoContext* threadCtx, int index) override;

    bool skipNoCoor() override { return !wantNoCoor; }

    void report(std::map<std::string, std::vector<std::string>>& stats) override {
        stats["probe shards"].push_back(std::to_string(merged));
        stats["probe open thread"].push_back(openThread);
        stats["probe close thread"].push_back(closeThread);
        stats["probe threads at open"].push_back(std::to_string(openThreadCount));
    }

    std::string output;
    int suffixLength = 0;
    bool wantNoCoor = false;
    size_t resultMemory = 1024;
    std::string openThread = "none";
    std::string closeThread = "none";
    int openThreadCount = 0;

private:
    File out;
    // Merge state: touched by accumulate only.
    int merged = 0;
    int lastInterval = 0;
    int lastSeq = 0;
};

class FrameProbe::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, FrameProbe* probe) : Algo::Engine(ctx, probe), probe(probe) {}

    void start() override {
        Algo::Engine::start();
        if (probe->output.empty()) return;
        FILE* stream = nullptr;
        shardPart =
            ShardPart::withStream(*this, probe->output, probe->suffixLength, probe->name + ": Failed to open ", stream);
        part.reset(stream);
    }

    void step(uint32_t from, uint32_t to) override {
        // "hang": the engines never finish, so a test can interrupt a run
        // that is surely still working.
        const char* fault = getenv("ZELKORIN_FRAMEPROBE_FAULT");
        if (fault && strcmp(fault, "hang") == 0)
            for (;;) pause();
        if (part && fprintf(part.get(), "%s\t%u\t%u\n", ctx->shard.contig, from, to) < 0) writeFailed();
        // The probe keeps no reads: the cache may let go of everything
        // before the next window.
        needFrom = to;
    }

    void stepNoCoor() override {
        if (part && fputs("NO_COOR\n", part.get()) < 0) writeFailed();
    }

    Algo::Result* stop() override {
        auto res = std::make_unique<Result>();
        res->memory = probe->resultMemory;
        if (part) {
            FILE* f = part.release();
            bool failed = ferror(f) != 0;
            if (fclose(f) != 0) failed = true;
            if (failed) writeFailed();
            res->part = std::move(shardPart);
        }
        return res.release();
    }

private:
    [[noreturn]] void writeFailed() {
        throw std::runtime_error(
            errorMessage("%s: Failed to write %s\n", probe->name.c_str(), shardPart.path().c_str()));
    }

    FrameProbe* probe;
    ShardPart shardPart;
    File part;  // writes into shardPart
};

Algo::Engine* FrameProbe::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

TemplateAlgoBuilder<FrameProbe> frameProbeBuilder("FrameProbe", "_framework probe");

}  // namespace

/*
 * Gives algos and their per-thread engines the behaviour they share: the run mode check, input and
 * output checks, temporary part files, the recorded command line and the name registry. An algo
 * passes its open() through the mode check here, and its engines then take their bounds from the
 * context's current shard. Both kinds of temporary name go through createNamedAfter, so an algo's
 * parts and an engine's shard parts get the same unique-name treatment. The registry fills while
 * static builders are constructed and is searched by name afterwards.
 */
#include "algo/Algo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "readdata/IntervalList.h"

const EnvNumber kDebugLevel("dbglevel", 0, 0, INT32_MAX, EnvNumber::REFUSE);

// HELP_MODE has no name here either, so open() reports it as an unknown mode when an algo's mask
// lacks its bit.
const char* runModeName(int mode) {
    switch (mode) {
        case TRAVERSAL_MODE:
            return "traversal";
        case SHARDED_TRAVERSAL_MODE:
            return "sharded traversal";
        case NON_TRAVERSAL_MODE:
            return "non-traversal";
        default:
            return nullptr;
    }
}

Algo::Algo(AlgoContext* ctx, const std::string& name) : ctx(ctx), name(name) {}

Algo::~Algo() = default;

void Algo::open() {
    int mode = ctx->mode;
    // The range test comes first because modeBit shifts by `mode`, and a shift by a negative count
    // or by 32 and more is undefined. With a modeMask of 3, modes 0 and 1 pass, while mode 2 gives
    // bit 4 and is refused.
    if (mode >= 0 && mode < 32 && (modeMask & modeBit(mode))) return;
    if (const char* modeName = runModeName(mode))
        throw std::runtime_error(errorMessage("Algo %s does not support %s mode", name.c_str(), modeName));
    throw std::runtime_error(errorMessage("Algo %s unknown mode %d", name.c_str(), mode));
}

void Algo::close() {}

void Algo::releaseEngine(Engine* engine) { delete engine; }

bool Algo::skipNoCoor() { return true; }

void Algo::report(std::map<std::string, std::vector<std::string>>&) {}

namespace {

// Creates a file with a name of its own for `name`: its last path component
// moved into `dir`, or where `name` stands when `dir` is empty, with "_" and
// six unique characters inserted before the last `slen` characters. The
// descriptor, or -1 with errno (see createUnique).
int createNamedAfter(const std::string& dir, const std::string& name, int slen, std::string& path) {
    size_t slash = name.rfind('/');
    size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // The last component must be strictly longer than the suffix, or the subtraction below would
    // cut into the directory part. With slen 7, "d/out.vcf.gz" passes (10 characters) and
    // "d/.vcf.gz" is refused.
    if (slen < 0 || name.size() - baseStart <= static_cast<size_t>(slen))
        throw std::invalid_argument(
            errorMessage("Temporary file name %s must be longer than its %d-character suffix\n", name.c_str(), slen));
    size_t cut = name.size() - slen;
    // For "d/out.vcf.gz" with slen 7 the cut is at 5: the stem is "d/out" when `dir` is empty and
    // "T/out" when it is "T", and the suffix is ".vcf.gz".
    std::string stem = dir.empty() ? name.substr(0, cut) : dir + "/" + name.substr(baseStart, cut - baseStart);
    return createUnique(stem + "_", name.substr(cut), path);
}

// The path of a file createNamedAfter made, closed again. Falling back to a
// name anyone could know on failure would give up what the unique name is
// for, so failure is an error.
std::string closeCreated(int fd, const std::string& path) {
    if (fd < 0) {
        // errno is copied before the message is built, since calls made on the way may change it.
        int err = errno;
        throw std::runtime_error(errorMessage("Failed to create temporary file %s: %s\n", path.c_str(), strerror(err)));
    }
    if (::close(fd) != 0) {
        int err = errno;
        // The file exists by now, so it is removed before the throw; errno was saved above because
        // the removal may overwrite it.
        removeCreatedFile(path);
        throw std::runtime_error(errorMessage("Failed to create temporary file %s: %s\n", path.c_str(), strerror(err)));
    }
    return path;
}

}  // namespace

std::string Algo::tempfile(const std::string& tempDir, const std::string& name, int slen) {
    // Without a temporary directory nothing is created and `slen` is not checked.
    if (tempDir.empty()) return name;
    std::string path;
    int fd = createNamedAfter(tempDir, name, slen, path);
    return closeCreated(fd, path);
}

void Algo::checkInputs(bool needReference, bool needReads) const {
    // The read cache stands for "reads were given". A missing reference is reported before missing
    // reads, and its message names both when both are absent.
    bool reads = ctx->cache != nullptr;
    if (needReference && !ctx->reference) {
        if (reads) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(errorMessage("%s: Missing reference and bam input", name.c_str()));
    }
    if (needReads && !reads) throw std::invalid_argument(errorMessage("%s: Missing bam input", name.c_str()));
}

int Algo::outputCreatable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        return access(path.c_str(), W_OK) == 0 ? 0 : errno;
    }
    // Only a path that does not exist goes on to the directory test; another failure, such as a
    // parent that is no directory, is the answer itself.
    if (errno != ENOENT) return errno;
    size_t slash = path.rfind('/');
    // "out.vcf" is looked up in ".", "/out.vcf" in "/" and "a/out.vcf" in "a"; without the middle
    // case a file in the root would give an empty directory name.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Adding an entry to a directory takes both write and search permission.
    return access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

void Algo::recordListedInputs(const std::string& word, const std::vector<std::string>& listed) {
    const auto it = std::find(recordedOptions.rbegin(), recordedOptions.rend(), word);
    if (it == recordedOptions.rend()) return;
    // A reverse iterator's base() lies one element past the one it points to, hence the step by
    // one first: for "-" at index 1, it.base() is index 2 and next(it).base() is index 1. erase
    // returns the place where the files then go in, so the order of the other items is kept.
    const auto at = recordedOptions.erase(std::next(it).base());
    recordedOptions.insert(at, listed.begin(), listed.end());
}

std::string Algo::segmentCommandLine(int argc, char** argv, const char* emptyWord) const {
    std::string words = " --algo";
    for (int i = 0; i < argc; ++i) {
        words += ' ';
        words += *argv[i] ? argv[i] : emptyWord;
    }
    // The run's line comes shown already (escaping again changes nothing);
    // it is redacted again whatever the caller put there.
    return shownCommandLine(ctx->commandLine) + shownCommandLine(words);
}

Algo::Engine::Engine(AlgoContext* ctx, Algo* algo) : ctx(ctx), algo(algo) {}

Algo::Engine::~Engine() = default;

void Algo::Engine::start() {
    needFrom = ctx->shard.start;
    needTo = ctx->shard.end;
}

void Algo::Engine::stepNoCoor() {}

std::string Algo::Engine::tempfile(const std::string& name, int slen) const {
    std::string path;
    int fd = createTempfile(name, slen, path);
    return closeCreated(fd, path);
}

int Algo::Engine::createTempfile(const std::string& name, int slen, std::string& path) const {
    // Checked before `cut` is computed, which would wrap round for a name shorter than its suffix.
    if (slen < 0 || name.size() <= static_cast<size_t>(slen))
        throw std::invalid_argument(
            errorMessage("Temporary file name %s must be longer than its %d-character suffix\n", name.c_str(), slen));
    size_t cut = name.size() - slen;
    std::string shardName = name.substr(0, cut) + "_" + std::to_string(ctx->shard.seq) + name.substr(cut);
    // The directory comes from the algo's run-wide context, not from the thread's copy. The suffix
    // length still holds, because the shard number went in before the suffix.
    return createNamedAfter(algo->ctx->tempDir, shardName, slen, path);
}

uint32_t Algo::Engine::lowestStart(uint32_t from) const {
    const Shard& shard = ctx->shard;
    if (!shard.item || from != shard.item->start) return from;
    // Entry 0 has no predecessor, so the number is tested before stepping back; the entries must
    // therefore lie side by side in one array. With chr1 [100,200) and chr1 [500,600), a window
    // from 500 gives 200, one from 100 gives 0 and one from 550 stays 550.
    if (shard.interval > 0) {
        const Interval* previous = shard.item - 1;
        if (previous->contig == shard.item->contig) return previous->end;
    }
    return 0;
}

Algo::Result::~Result() = default;

// A flat figure for results that do not measure themselves; one that holds much more should
// override it, as the scheduler counts this number.
size_t Algo::Result::memoryUsage() const { return 1024; }

std::map<std::string, AlgoBuilder*>& algoRegistry() {
    // The map is completed inside the first builder's constructor, so it is destroyed after the
    // static builders, whose destructors still search it.
    static std::map<std::string, AlgoBuilder*> registry;
    return registry;
}

AlgoBuilder* findAlgoBuilder(const char* name) {
    auto it = algoRegistry().find(name);
    if (it != algoRegistry().end()) return it->second;
    printMessage("Unknown algo %s\n", name);
    return nullptr;
}

// Without a work item the returned pointer is `&own`, so `own` must live as long as the result is
// used; with one, `own` is left untouched.
const Interval* shardWorkInterval(const Shard& shard, Interval& own, int& index) {
    if (shard.item) {
        index = shard.interval;
        return shard.item;
    }
    own = Interval{shard.contig, shard.start, shard.end};
    index = 0;
    return &own;
}

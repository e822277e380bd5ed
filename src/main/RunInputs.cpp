// Start-up steps of a Run that concern regions, read filters and the
// inputs' contigs.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/pmnd/PhredmendFilter.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "base/coop/thread_coop.h"
#include "main/Run.h"
#include "main/Walker.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadGroupModifier.h"

void Run::loadIntervals(const char* value) {
    auto list = std::make_unique<IntervalList>();
    bool isFile = access(value, R_OK) == 0;
    if (isFile) otherInputs.emplace_back(value);
    bool ok = isFile ? list->load(value) : list->parseString(value);
    if (!ok) exit(1);
    options.intervals = std::move(list);
}

void Run::addShards(const char* text) {
    std::vector<char> copy(text, text + strlen(text) + 1);
    if (!parseIntervalList(copy.data(), options.shardMap)) exit(1);
}

void Run::prepareIntervals() {
    if (!options.intervals) return;
    options.intervals->pad(options.intervalPadding);
    options.intervals->merge();
    options.intervals->toMap(options.intervalMap);
}

void Run::buildContigList() {
    if (options.inputs.empty()) {
        if (options.mode != NON_TRAVERSAL_MODE && options.reference)
            options.reference->getContigs(&contigs, &contigIndex);
        return;
    }
    // The cache merges the inputs' headers, with the read-group modifiers
    // applied to their @RG records.
    std::vector<ReadFilter*> modifiers;
    for (const auto& filter : options.filters)
        if (dynamic_cast<ReadHeaderModifier*>(filter.get())) modifiers.push_back(filter.get());
    std::vector<BAMHandle*> inputs;
    for (const auto& input : options.inputs) inputs.push_back(input.get());
    cache = std::make_unique<ReadCache>(inputs, modifiers.empty() ? nullptr : &modifiers);
    options.cache = cache.get();
    context.cache = options.cache;
    options.inputSet = options.cache->getInputSet();
    // Each --phred_mend filter becomes a recalibrating filter over the
    // merged read groups; its table is loaded now and built in "init".
    for (auto& table : installPhredmendFilters(options.filters, options.inputSet))
        calibrationTables.push_back(std::move(table));
    std::vector<ReadFilter*> filters;
    for (const auto& filter : options.filters) filters.push_back(filter.get());
    if (!filters.empty()) options.cache->addFilters(filters);
    if (options.mode == NON_TRAVERSAL_MODE) return;

    IntervalList* intervals = options.intervals.get();
    if (options.reference) {
        std::vector<Contig> refContigs;
        std::map<std::string, int> refIndex;
        options.reference->getContigs(&refContigs, &refIndex);
        if (options.inputSet->checkReference(refContigs, false) < 0) exit(1);
        if (intervals && !intervals->checkContigs(refContigs, false)) exit(1);
    }
    contigs = options.inputSet->contigs;
    contigIndex = options.inputSet->contigIndex;
    if (intervals && !intervals->checkContigs(contigs, true)) exit(1);
}

void Run::prepareWorkList() {
    bool skipNoCoor = options.skipNoCoor;
    if (!skipNoCoor) {
        skipNoCoor = true;
        for (const auto& algo : algos)
            if (!algo->skipNoCoor()) skipNoCoor = false;
    }
    IntervalMap* shards = options.mode == SHARDED_TRAVERSAL_MODE ? &options.shardMap : nullptr;
    const IntervalMap* intervals = options.intervals ? &options.intervalMap : nullptr;
    if (!buildWorkList(contigs, contigIndex, skipNoCoor, intervals, shards, workList, report)) {
        fprintf(stderr, "Empty input intervals\n");
        if (!options.tempDir.empty()) rmdir(options.tempDir.c_str());
        exit(1);
    }
}

namespace {

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file at `path` (links followed).
bool regularFile(const std::string& path, FileIdentity* id) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

// One spelling for a file that does not exist yet: its directory resolved,
// then its last component.
std::string resolvedName(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<char, decltype(&free)> real(realpath(dir.c_str(), nullptr), &free);
    if (!real) return path;
    std::string out = real.get();
    if (out != "/") out += '/';
    return out + base;
}

}  // namespace

void Run::checkOutputs() {
    std::vector<std::pair<std::string, FileIdentity>> inputs;
    auto addInput = [&inputs](const std::string& path) {
        FileIdentity id;
        if (regularFile(path, &id)) inputs.emplace_back(path, id);
    };
    for (const std::string& path : options.inputPaths) {
        addInput(path);
        addInput(path + ".bai");
        if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".bam") == 0)
            addInput(path.substr(0, path.size() - 4) + ".bai");
    }
    if (!options.referencePath.empty()) {
        addInput(options.referencePath);
        addInput(options.referencePath + ".fai");
    }
    for (const std::string& path : otherInputs) addInput(path);

    struct Output {
        std::string path, name;
        const Algo* algo;
        bool exists;
        FileIdentity id;
    };
    std::vector<Output> outputs;
    for (const auto& algo : algos) {
        for (const std::string& path : algo->outputPaths) {
            if (path.empty() || path == "-") continue;
            Output out{path, resolvedName(path), algo.get(), false, {}};
            struct stat st;
            // Devices count too: two outputs on /dev/null would still share
            // the part names made beside it.
            if (stat(path.c_str(), &st) == 0) {
                out.exists = true;
                out.id = {st.st_dev, st.st_ino};
            }
            for (const auto& [input, id] : inputs) {
                if (out.exists && out.id == id) {
                    fprintf(stderr, "Output file %s of %s is the input file %s\n", path.c_str(), algo->name.c_str(),
                            input.c_str());
                    exit(1);
                }
            }
            for (const Output& other : outputs) {
                if ((out.exists && other.exists && out.id == other.id) || out.name == other.name) {
                    fprintf(stderr, "Output file %s of %s is also the output file %s of %s\n", path.c_str(),
                            algo->name.c_str(), other.path.c_str(), other.algo->name.c_str());
                    exit(1);
                }
            }
            outputs.push_back(std::move(out));
        }
    }
}

void Run::traverse() {
    std::vector<Algo*> list;
    for (const auto& algo : algos) list.push_back(algo.get());
    runTraversal(workList, options, contigs, contigIndex, context, list, coop.get());
}

// Start-up steps of a Run that concern regions, read filters and the
// inputs' contigs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/RunFileCheck.h"
#include "algo/partial/InputIdentity.h"
#include "algo/partial/PartialInputs.h"
#include "algo/pmnd/PhredmendFilter.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/TextCodec.h"
#include "base/coop/thread_coop.h"
#include "main/Run.h"
#include "main/Walker.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/bamimpl/BAMHandle.h"

namespace {

bool looksLikeFileName(std::string_view text) {
    if (text.find('/') != std::string_view::npos) return true;
    for (const char* suffix : {".bed", ".interval_list", ".intervals", ".list", ".txt", ".gz", ".bgz"})
        if (text.ends_with(suffix)) return true;
    return false;
}

}  // namespace

void Run::loadIntervals(const char* value) {
    auto list = std::make_unique<IntervalList>();
    bool isFile = access(value, R_OK) == 0;
    if (isFile) otherInputs.emplace_back(value);
    // A text that reads as a file's name and is no readable file is said
    // to be neither, should it name no contig either.
    if (!isFile && looksLikeFileName(value)) list->openError = strerror(errno);
    // An empty file selects nothing: the work list says so
    // ("Empty input intervals").
    bool ok = isFile ? list->load(value, IntervalList::Empty::allowed) : list->parseString(value);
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
    // A shard on a contig the run does not have covers nothing and would
    // end well with an empty share: " chr1:1-500" names the contig " chr1",
    // and "chr1:1-1,000" the region chr1:1-1 and the contig "000". NO_COOR
    // is the share of the unplaced reads.
    if (shards)
        for (const auto& [contig, regions] : *shards)
            if (contig != kNoCoorContig && !contigIndex.count(contig)) {
                printMessage(errorFormat("--shard names the contig \"%s\", which is not among the run's contigs\n"),
                             escapeControlChars(contig).c_str());
                if (!options.tempDir.empty()) rmdir(options.tempDir.c_str());
                exit(1);
            }
    const IntervalMap* intervals = options.intervals ? &options.intervalMap : nullptr;
    if (!buildWorkList(contigs, contigIndex, skipNoCoor, intervals, shards, workList, report)) {
        if (options.intervals) options.intervals->sayNoFile();
        printMessage("Empty input intervals\n");
        if (!options.tempDir.empty()) rmdir(options.tempDir.c_str());
        exit(1);
    }
    checkPartialReads();
    if (options.mode != SHARDED_TRAVERSAL_MODE) return;
    partialRun.options = optionTable.recordedOptions();
    std::vector<std::string> inputs = optionTable.inputArgs();
    inputs.insert(inputs.end(), otherInputs.begin(), otherInputs.end());
    identifyInputs(partialRun.options, inputs, options.reference,
                   [this](const std::string& option, const std::string& text) -> const OptionKeySet* {
                       // A read filter's keys are those of the kind its text names first.
                       return option == "read_filter" ? readFilterKeys(text) : optionTable.keysOf(option);
                   });
    // What is still named by its path is recorded as shown, so that no
    // partial holds a password and shards whose names differ only in their
    // credentials are one run.
    for (std::string& item : partialRun.options) item = displayName(item);
    // The whole run's work (its entries) is what the shards' regions must
    // cover between them; each shard's items are its share.
    partialRun.cover.emplace();
    for (const Interval& entry : workList.entries)
        addPartialRegion(*partialRun.cover, entry.contig, entry.start, entry.end);
    for (const Shard& item : workList.items) addPartialRegion(partialRun.regions, item.contig, item.start, item.end);
    context.partialRun = &partialRun;
}

void Run::checkPartialReads() {
    // Every input is read side by side with the others, over the work list.
    std::vector<SideBySideInput> inputs;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        const bam_header_rec* header = options.inputs[i]->getHeader();
        inputs.push_back({displayName(options.inputPaths[i]), header ? std::string(header->text, header->l_text) : ""});
    }
    std::vector<PartialRegion> reads;
    for (const Shard& item : workList.items) addPartialRegion(reads, item.contig, item.start, item.end);
    try {
        checkPartialInputs(inputs, reads);
    } catch (const std::invalid_argument& e) {
        printMessage("%s\n", e.what());
        if (!options.tempDir.empty()) rmdir(options.tempDir.c_str());
        exit(1);
    }
}

void Run::checkOutputs() {
    std::vector<std::string> inputs = optionTable.inputArgs();
    inputs.insert(inputs.end(), otherInputs.begin(), otherInputs.end());
    std::vector<const Algo*> list;
    for (const auto& algo : algos) list.push_back(algo.get());
    try {
        std::vector<RunWrittenFile> written;
        if (!createdList.empty()) written.push_back({createdList, "ZELKORIN_CREATED_LIST"});
        checkRunFiles(inputs, list, written);
    } catch (const std::invalid_argument& e) {
        printMessage("%s\n", redactUrlCredentials(e.what()).c_str());
        exit(1);
    }
}

void Run::traverse() {
    std::vector<Algo*> list;
    for (const auto& algo : algos) {
        list.push_back(algo.get());
        options.minAutoShardSize = std::max(options.minAutoShardSize, algo->minAutoShardSize());
    }
    runTraversal(workList, options, contigs, contigIndex, context, list, coop.get());
}

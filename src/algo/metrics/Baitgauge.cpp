/*
 * Turns one command-line segment into a ready metric factory for measuring capture coverage. The
 * constructor parses the options, loads and merges the target and bait lists, checks both against
 * the reference contigs, then works out territories and per-target GC fractions from the merged
 * entries. Settings, lists and description finally move into the factory, whose accumulators hold
 * only raw pointers to them. Bad options or lists throw before the factory is added, so the order
 * of these steps matters.
 */
#include "algo/metrics/Baitgauge.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "readdata/FastaReference.h"

namespace {

// A format string with two string slots: the usage heading first, then the value after --algo.
const char kBaitgaugeUsage[] =
    "Usage for %s:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
    "         --algo %s --targets_list TARGETS --baits_list BAITS [algo_options] \\\n"
    "         metrics.txt\n\n";

// The bait list's path without its last extension and its folders; a
// gzipped list's compression suffix goes first, so that it names the set as
// the plain list does.
std::string baitSetName(const std::string& path) {
    // For example, "sets/panel.interval_list.gz" loses ".gz", then ".interval_list", then "sets/",
    // leaving "panel". The strict size test keeps a path that is nothing but a suffix from being
    // emptied by the loop.
    std::string name = path;
    for (const char* suffix : {".gz", ".bgz"})
        if (name.size() > strlen(suffix) && name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0)
            name.erase(name.size() - strlen(suffix));
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name;
}

// Sums the lengths of half-open intervals: 100 to 150 and 200 to 230 give 80. Both ends are
// widened to 64 bits before subtracting, so neither a length nor the total is limited to 32 bits.
// Overlapping entries would count twice, so call it on merged lists.
int64_t territoryOf(const IntervalEntryMap& map) {
    int64_t sum = 0;
    for (const auto& [contig, list] : map)
        for (const IntervalEntry& e : list) sum += int64_t(e.interval.end) - int64_t(e.interval.start);
    return sum;
}

std::unique_ptr<IntervalList> loadList(const std::string& algo, const std::string& path) {
    auto list = std::make_unique<IntervalList>();
    if (!list->load(path.c_str())) throw std::invalid_argument(algo + ": cannot open interval list file " + path);
    if (list->format != IntervalList::kPicard)
        throw std::invalid_argument(algo + ": invalid interval list file " + path);
    // Must come before anyone takes entry addresses, positions or totals: the GC fractions are
    // matched to targets by position, and the depth lists are keyed by entry address.
    list->merge();
    return list;
}

}  // namespace

// The address-taking initializers go through this-> because the parameters of the same names have
// already been moved from and are null. They also rely on the lists being declared before targets_
// and baits_, since members are initialized in declaration order.
BaitgaugeMetricBuilder::BaitgaugeMetricBuilder(std::unique_ptr<Baitgauge::Param> params,
                                               std::unique_ptr<IntervalList> targetList,
                                               std::unique_ptr<IntervalList> baitList,
                                               std::unique_ptr<BaitSetInfo> baitSet)
    : params(std::move(params)),
      targetList(std::move(targetList)),
      baitList(std::move(baitList)),
      baitSet(std::move(baitSet)),
      targets_(&this->targetList->targets()),
      baits_(&this->baitList->targets()) {}

std::unique_ptr<ReadMetrics> BaitgaugeMetricBuilder::create() const {
    return std::make_unique<BaitgaugeMetric>(params.get(), baitSet.get(), targets_, targetList->total, baits_,
                                             baitList->total);
}

Baitgauge::Baitgauge(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    // On the heap because the option parser keeps its address while parsing; moving the pointer
    // into the factory later leaves the object where it is.
    auto param = std::make_unique<Param>();
    std::string targetsPath, baitsPath;
    AlgoOptions options;
    options.text("targets_list", targetsPath, "Targets location interval list file")
        .readsFile()
        .text("baits_list", baitsPath, "Baits location interval list file")
        .readsFile()
        .custom("clip_overlapping_reads", 1, "Clip overlapping reads (default: true)",
                [this, p = param.get()](const char* arg) {
                    if (strcasecmp(arg, "true") == 0)
                        p->clip_overlapping_reads = true;
                    else if (strcasecmp(arg, "false") == 0)
                        p->clip_overlapping_reads = false;
                    else
                        throw std::invalid_argument(name + ": clip_overlapping_reads possible values: {true, false} ");
                })
        .words({"true", "false"}, AlgoOptions::WordCase::ANY)
        .boundTo(param->clip_overlapping_reads);
    int32Option(options, "min_map_qual", "Minimum read mapping quality (default: 20)", param->min_map_qual,
                NumberKind::mappingQuality());
    int32Option(options, "min_base_qual", "Minimum base quality (default: 20)", param->min_base_qual,
                NumberKind::baseQuality())
        // The histogram has a row per depth up to the cap, and depths stop
        // at 32767.
        .integer("coverage_cap", param->coverage_cap, "Maximum coverage limit for histogram")
        .kind(NumberKind::count().most(32767))
        .unknownOptionText(": invalid option ", true);
    // The steps of parseSegment, with the output checked last.
    options.usage(kBaitgaugeUsage);
    // A false result ends construction early, with no output named and no factory added.
    if (!options.parse(*this, argc, argv)) return;
    const std::string commandLine = metricsCommandLine(*this, argc, argv);
    checkInputs(true, true);

    if (targetsPath.empty() && baitsPath.empty())
        throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
    // Either list can stand in for the other, so the bait set takes its name from the target list
    // when only that one is given.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;

    // Each path is loaded separately even when both are the same, so the factory owns two
    // independent lists.
    std::unique_ptr<IntervalList> targetList = loadList(name, targetsPath);
    std::unique_ptr<IntervalList> baitList = loadList(name, baitsPath);

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&contigs, &byName);
    if (!targetList->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    if (!baitList->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in baits list and reference file are not matched");
    std::map<std::string, Contig> contigOf;
    for (const Contig& c : contigs) contigOf.emplace(c.name, c);

    auto info = std::make_unique<BaitSetInfo>();
    info->name = baitSetName(baitsPath);
    for (const Contig& c : baitList->headerContigs) info->genomeSize += c.length;
    const IntervalEntryMap& targets = targetList->targets();
    info->targetTerritory = territoryOf(targets);
    info->baitTerritory = territoryOf(baitList->targets());

    std::string bases;
    for (const auto& [contig, list] : targets) {
        if (list.empty()) continue;
        std::vector<double>& gc = info->gc[contig];
        // Sized to the whole list up front so that index i always matches target i. Targets
        // without any bases inside their contig keep 0.5.
        gc.assign(list.size(), 0.5);
        auto found = contigOf.find(contig);
        // An unknown contig or a negative length becomes 0, which makes every target on it fail
        // the range test below and skips the fetch.
        const int64_t contigLength = found == contigOf.end() ? 0 : std::max<int32_t>(found->second.length, 0);
        for (size_t i = 0; i < list.size(); ++i) {
            // Only the part of the target inside its contig has bases.
            const int64_t from = std::max<int64_t>(0, list[i].interval.start);
            const int64_t to = std::min<int64_t>(contigLength, list[i].interval.end);
            if (to <= from) continue;
            // The fetch writes straight into this buffer, so it must already have the full length.
            // Reusing the string saves an allocation for most targets.
            bases.assign(size_t(to - from), '\0');
            ctx->reference->fetch(contig.c_str(), uint32_t(from), uint32_t(to), bases.data());
            // Lower-case bases count as well, and N stays in the divisor: ACGTNNgc has 4 of 8,
            // giving 0.5. A target from 950 to 1100 on a contig of 1000 bases is divided by the 50
            // bases fetched, not by 150.
            const int64_t count = std::count_if(bases.begin(), bases.end(),
                                                [](char b) { return b == 'C' || b == 'G' || b == 'c' || b == 'g'; });
            gc[i] = double(count) / double(to - from);
        }
    }

    nameOutput(options.args().front(), commandLine, name + ": ");
    // The local pointers are null after this call, so anything that reads the lists or the
    // description has to come earlier.
    addFactory(std::make_unique<BaitgaugeMetricBuilder>(std::move(param), std::move(targetList), std::move(baitList),
                                                        std::move(info)));
}

namespace {
// Defined at namespace scope so that its constructor runs during static initialization, without
// any call from this code.
TemplateAlgoBuilder<Baitgauge> baitgaugeBuilder("Baitgauge", "Metrics");
}  // namespace

/*
 * Measures how evenly reads cover a reference by GC content and prints the result as a detail
 * table and a summary. The constructor builds the category list and gives the factory a pointer to
 * it; a category's index in that list also selects its entry in `counts`, `marks` and the
 * per-group lists. In each step an engine collects reads, extends a sliding table of window GC
 * values, adds the new windows to the metric and then accounts each read with the value at its
 * start window. Raw counters are merged first and turned into bins, dropouts and normalized
 * coverage only afterwards. Closing finalizes the first metric before it writes the summary, since
 * rows are printed only for categories marked as finalized.
 */
#include "algo/metrics/Skewgauge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ProfileTimer.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

const std::string kGcAllReads = "ALL_READS", kGcSample = "SAMPLE", kGcLibrary = "LIBRARY", kGcReadGroup = "READ_GROUP";

namespace {

const char kNoCoorContig[] = "NO_COOR";
const char kUnknown[] = "unknown";

// The value a read group stands for at `level`; null for a level that
// selects nothing.
const char* groupValue(const std::string& level, const ReadGroup* g) {
    // A missing tag and a missing read group both end up as "unknown", so reads without a read
    // group share the category of header groups that lack the tag. Null is returned only for a
    // level other than these three, ALL_READS included.
    const char* v = nullptr;
    if (level == kGcSample)
        v = g ? g->sample : nullptr;
    else if (level == kGcLibrary)
        v = g ? g->library : nullptr;
    else if (level == kGcReadGroup)
        v = g ? (g->platformUnit ? g->platformUnit : g->id) : nullptr;
    else
        return nullptr;
    return v ? v : kUnknown;
}

const char* displayName(const std::string& level) {
    if (level == kGcAllReads) return "All Reads";
    if (level == kGcLibrary) return "Library";
    if (level == kGcSample) return "Sample";
    return "Read Group";
}

// The SAMPLE, LIBRARY and READ_GROUP cells: the category's name under its
// own level.
struct GroupColumns {
    // The pointers borrow the category's own text, so the category must outlive this struct.
    // Columns that do not apply stay empty strings and still print as cells, which keeps the
    // column count constant.
    const char* sample = "";
    const char* library = "";
    const char* readGroup = "";
};

GroupColumns groupColumns(const GcCategory& c) {
    GroupColumns g;
    if (c.level == kGcSample)
        g.sample = c.name.c_str();
    else if (c.level == kGcLibrary)
        g.library = c.name.c_str();
    else if (c.level == kGcReadGroup)
        g.readGroup = c.name.c_str();
    return g;
}

// 'C' is 0x43 and 'G' is 0x47, so they differ only in bit 0x04; clearing it maps both to 'C'.
// Lower-case 'c' is 0x63 and does not match.
bool isGc(char c) { return (c & ~0x04) == 'C'; }

}  // namespace

// ALL_READS is added whatever levels were selected, so the list is never empty. With duplicates
// ignored, SAMPLE selected and two read groups of sample A, the list is: all reads, all reads
// unique, A, A unique.
void buildCategories(const GcSettings& settings, const std::vector<ReadGroup>& groups, std::vector<GcCategory>& out) {
    out.clear();
    out.push_back({kGcAllReads, false, "All Reads"});
    if (settings.ignoreDuplicates) out.push_back({kGcAllReads, true, "All Reads"});
    for (const std::string* level : {&kGcSample, &kGcLibrary, &kGcReadGroup}) {
        if (!settings.accumLevels.count(*level)) continue;
        // Duplicates are dropped within one level only; a sample and a library of the same name
        // remain two categories.
        std::set<std::string> seen;
        for (const ReadGroup& g : groups) {
            std::string v = groupValue(*level, &g);
            if (!seen.insert(v).second) continue;
            out.push_back({*level, false, v});
            if (settings.ignoreDuplicates) out.push_back({*level, true, v});
        }
    }
}

// For a null group the value is "unknown", so such reads enter a sample, library or read-group
// category only if the header produced one of that name.
bool categoryHolds(const GcCategory& category, const ReadGroup* group) {
    if (category.level == kGcAllReads) return true;
    const char* v = groupValue(category.level, group);
    return v && category.name == v;
}

// Works only from the raw counters, so all merging must be done before the call. For example, 50
// read starts over 1000 windows give a mean of 0.05; a bin with 10 starts in 100 windows then has
// normalized coverage 0.1 / 0.05 = 2.0 and error bar sqrt(10) / 100 / 0.05, about 0.63.
int finalizeCategory(GcCounts& c) {
    // Existing bins mean that the category was finalized before; going on would append a second
    // set of rows.
    if (!c.bins.empty()) return -1;
    int64_t totalWindows = 0, totalReadStarts = 0;
    for (int g = 0; g < kGcPercents; ++g) {
        totalWindows += c.windows[g];
        totalReadStarts += c.readStarts[g];
    }
    if (totalReadStarts == 0) return 0;
    const double mean = static_cast<double>(totalReadStarts) / static_cast<double>(totalWindows);

    for (int g = 0; g < kGcPercents; ++g) {
        // A percent without windows gets no bin, which also avoids a division by zero below. Its
        // read starts still count in the total and the mean.
        if (c.windows[g] <= 0) continue;
        GcBin bin;
        bin.gc = g;
        bin.windows = c.windows[g];
        bin.readStarts = c.readStarts[g];
        // Phred scale: 10 errors in 10000 bases is a rate of 0.001 and gives 30. Errors are only
        // ever added together with a positive read length, so `bases` is not zero here. Without
        // errors the field keeps its default of 0.
        if (c.errors[g] > 0) {
            const double r = std::max(static_cast<double>(c.errors[g]) / static_cast<double>(c.bases[g]), 1e-20);
            bin.meanBaseQuality = static_cast<int32_t>(std::lround(-10.0 * std::log10(r)));
        }
        const double windows = static_cast<double>(bin.windows);
        bin.normalizedCoverage = static_cast<double>(bin.readStarts) / windows / mean;
        bin.errorBarWidth = std::sqrt(static_cast<double>(bin.readStarts)) / windows / mean;
        c.bins.push_back(bin);
    }

    c.atDropout = c.gcDropout = 0;
    // Dropout sums, in percentage points, how far a bin's share of the windows exceeds its share
    // of the read starts. A bin at GC 30 with 10% of the windows and 4% of the starts adds 6 to
    // the AT dropout; bins with more reads than their share add nothing. A bin at exactly 50
    // counts in both sums.
    for (const GcBin& bin : c.bins) {
        const double d = (static_cast<double>(bin.windows) / static_cast<double>(totalWindows) -
                          static_cast<double>(bin.readStarts) / static_cast<double>(totalReadStarts)) *
                         100.0;
        if (d <= 0) continue;
        if (bin.gc >= 50) c.gcDropout += d;
        if (bin.gc <= 50) c.atDropout += d;
    }

    // Both bounds are inclusive; the last range holds 21 percents so that 100 is covered.
    static const int kRanges[5][2] = {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 100}};
    for (int k = 0; k < 5; ++k) {
        int64_t nw = 0, nr = 0;
        for (int g = kRanges[k][0]; g <= kRanges[k][1]; ++g) {
            if (c.windows[g] <= 0) continue;
            nw += c.windows[g];
            nr += c.readStarts[g];
        }
        // Starts and windows are summed before dividing, so bins weigh by their window count. With
        // a mean of 0.05, bins of 10 starts in 100 windows and 10 starts in 300 windows give 20 /
        // (400 * 0.05) = 1.0, not the average of 2.0 and 0.67.
        c.normalizedByRange[k] = nw == 0 ? 0.0 : static_cast<double>(nr) / (static_cast<double>(nw) * mean);
    }
    return 1;
}

// Sliding costs two base lookups instead of a whole window, but it relies on calls with
// consecutive `w` and the same window length. Going from [4, 104) to [5, 105) adds base 104 and
// removes base 4, which the previous call left in `state.first`.
int32_t windowGc(std::string_view ref, int64_t refStart, int64_t w, int64_t wEnd, GcWindowState& state) {
    const int64_t n = wEnd - w;
    if (state.restart) {
        state.restart = false;
        state.nCount = state.gcCount = 0;
        for (int64_t k = w - refStart; k < wEnd - refStart; ++k) {
            const char c = ref[k];
            state.gcCount += isGc(c);
            state.nCount += c == 'N';
        }
    } else {
        const char in = ref[wEnd - 1 - refStart];
        state.gcCount += isGc(in);
        state.nCount += in == 'N';
        state.gcCount -= isGc(state.first);
        state.nCount -= state.first == 'N';
    }
    // Stored before the N check returns, so that sliding stays correct across windows that yield
    // -1.
    state.first = ref[w - refStart];
    if (state.nCount > 4) return -1;
    // The divisor is the full window length, N bases included: 48 C or G beside 4 N in 100 bases
    // give 48. The division truncates.
    const uint32_t gc = static_cast<uint32_t>(state.gcCount) * 100u / static_cast<uint32_t>(n);
    return static_cast<int32_t>(std::min(gc, 100u));
}

int32_t countMismatchesWithInsDel(const BAMRead& read, std::string_view ref, int64_t refStart) {
    const int64_t refEnd = refStart + static_cast<int64_t>(ref.size());
    const int64_t stop = std::min<int64_t>(read.end, refEnd);
    // Nothing is compared when the read begins before `ref` or has no aligned part inside it; this
    // also keeps the offsets into `ref` from going negative.
    if (stop <= read.pos || read.pos < refStart) return 0;
    const char* seq = read.getSeq();
    const int32_t len = read.len;
    int32_t errors = 0;
    CigarCursor c;
    // The walk ends at `stop`, so aligned segments do not run past the end of `ref`. Only the
    // three requested kinds are handed out; clipped bases and skipped reference add no errors.
    CigarCursor::init(read, c, static_cast<Locus>(read.pos), static_cast<Locus>(stop),
                      CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (CigarCursor::next(read, c)) {
        if (c.kind == CIGAR_KIND_INS) {
            // An insertion has length only in the read, so it is measured in read offsets; a
            // deletion has length only on the reference, so it is measured in positions.
            errors += c.eoff - c.soff;
        } else if (c.kind == CIGAR_KIND_DEL) {
            errors += static_cast<int32_t>(c.eloc - c.sloc);
        } else {
            // A segment may reach further than the stored sequence; the count is then cut, and a
            // zero or negative count skips the loop.
            const int32_t n = std::min<int32_t>(static_cast<int32_t>(c.eloc - c.sloc), len - c.soff);
            const char* r = ref.data() + (c.sloc - refStart);
            for (int32_t k = 0; k < n; ++k)
                errors += std::toupper(static_cast<unsigned char>(seq[c.soff + k])) !=
                          std::toupper(static_cast<unsigned char>(r[k]));
        }
    }
    return errors;
}

// The metric keeps a reference to this builder, which must therefore outlive it.
std::unique_ptr<ReadMetrics> SkewgaugeMetricMetricBuilder::create() const {
    return std::make_unique<SkewgaugeMetric>(*this);
}

// `settings.categories` must already be set. The outer loop runs over the categories, so each
// group's list comes out in ascending order. Lists are filed by position in `groups` but looked up
// by `ReadGroup::index`, so the two must agree.
void SkewgaugeMetricMetricBuilder::mapReadGroups(const std::vector<ReadGroup>& groups) {
    const std::vector<GcCategory>& cats = *settings.categories;
    byGroup_.assign(groups.size(), {});
    noGroup_.clear();
    for (size_t i = 0; i < cats.size(); ++i) {
        for (size_t g = 0; g < groups.size(); ++g)
            if (categoryHolds(cats[i], &groups[g])) byGroup_[g].push_back(static_cast<int32_t>(i));
        if (categoryHolds(cats[i], nullptr)) noGroup_.push_back(static_cast<int32_t>(i));
    }
}

const std::vector<int32_t>& SkewgaugeMetricMetricBuilder::categoriesOf(const ReadGroup* group) const {
    if (!group) return noGroup_;
    if (group->index < 0 || static_cast<size_t>(group->index) >= byGroup_.size())
        throw std::logic_error("Skewgauge: a read group outside the run's header");
    return byGroup_[group->index];
}

// `marks` takes its size from `counts`, which works because `counts` is declared first in the
// class.
SkewgaugeMetric::SkewgaugeMetric(const SkewgaugeMetricMetricBuilder& builder)
    : builder(builder),
      counts(builder.settings.categories ? builder.settings.categories->size() : 0),
      marks(counts.size(), 0) {}

void SkewgaugeMetric::handleRead(const BAMRead&, std::string_view, Locus) {
    throw std::runtime_error("Not support handleRead in SkewgaugeMetric");
}

// Windows are a property of the reference, not of the reads, so each category receives the same
// numbers and is normalized against the same base.
void SkewgaugeMetric::addWindows(const std::array<int64_t, kGcPercents>& windows) {
    for (GcCounts& c : counts)
        for (int g = 0; g < kGcPercents; ++g) c.windows[g] += windows[g];
}

void SkewgaugeMetric::addRead(const BAMRead& read, int32_t gc, int32_t errors) {
    if (read.len <= 0) return;
    const uint16_t flag = read.flag;
    const std::vector<GcCategory>& cats = *builder.settings.categories;
    for (int32_t i : builder.categoriesOf(read.readGroup)) {
        // Only the unique twin skips a duplicate; the plain category at another index still counts
        // it.
        if (cats[i].unique && (flag & BAM_FDUP)) continue;
        GcCounts& c = counts[i];
        // Leaves out only reads that are paired but not first of the pair. Flag 0 masks to 0 and
        // counts, 0x41 stays 0x41 and counts, 0x81 masks to 0x1 and does not. It stands before the
        // unmapped check, so unmapped reads count as clusters too.
        if ((flag & (BAM_FPAIRED | BAM_FREAD1)) != BAM_FPAIRED) ++c.totalClusters;
        if (flag & BAM_FUNMAP) continue;
        ++c.alignedReads;
        // A mapped read without a GC value still counts as aligned but enters none of the
        // per-percent arrays.
        if (gc < 0) continue;
        ++c.readStarts[gc];
        c.bases[gc] += read.len;
        c.errors[gc] += errors;
    }
}

// Adds the raw counters only. Bins, dropouts and marks are derived later, so counts merged into an
// already finalized category would not reach its rows. Both sides must use the same category list;
// a metric of another type throws std::bad_cast.
void SkewgaugeMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const SkewgaugeMetric&>(other);
    for (size_t i = 0; i < counts.size() && i < o.counts.size(); ++i) {
        GcCounts& c = counts[i];
        const GcCounts& d = o.counts[i];
        c.totalClusters += d.totalClusters;
        c.alignedReads += d.alignedReads;
        for (int g = 0; g < kGcPercents; ++g) {
            c.windows[g] += d.windows[g];
            c.readStarts[g] += d.readStarts[g];
            c.bases[g] += d.bases[g];
            c.errors[g] += d.errors[g];
        }
    }
}

// Clears the counters but not the derived values: bins and marks of a finalized category stay.
void SkewgaugeMetric::reset() {
    for (GcCounts& c : counts) {
        c.windows.fill(0);
        c.readStarts.fill(0);
        c.bases.fill(0);
        c.errors.fill(0);
        c.totalClusters = c.alignedReads = 0;
    }
}

// The mark is set on 1 and never cleared, so a category already finalized elsewhere, which gives
// -1 here, keeps its rows.
void SkewgaugeMetric::finalize() {
    for (size_t i = 0; i < counts.size(); ++i)
        if (finalizeCategory(counts[i]) == 1) marks[i] = 1;
}

void SkewgaugeMetric::titles(std::vector<std::string>& out) const {
    out.assign(1,
               "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
               "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t");
}

// Rows are not cut at any length: a long group name keeps every column.
void SkewgaugeMetric::lines(std::vector<std::vector<std::string>>& out) const {
    // One table is always returned, in line with tableCount(), even when no category has rows.
    out.assign(1, {});
    const std::vector<GcCategory>& cats = *builder.settings.categories;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (marks[i] != 1) continue;
        const GroupColumns cols = groupColumns(cats[i]);
        for (const GcBin& bin : counts[i].bins)
            out[0].push_back(formatLine("%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s\t", displayName(cats[i].level),
                                        cats[i].unique ? "UNIQUE" : "ALL", bin.gc, static_cast<long>(bin.windows),
                                        static_cast<long>(bin.readStarts), bin.meanBaseQuality,
                                        printableMetric(bin.normalizedCoverage), printableMetric(bin.errorBarWidth),
                                        cols.sample, cols.library, cols.readGroup));
    }
}

void SkewgaugeMetric::summaryTitle(std::string& out) const {
    out =
        "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
        "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP\t";
}

// Like lines(), this reads the derived values and the marks, so finalizing must come first.
void SkewgaugeMetric::summaryLines(std::vector<std::string>& out) const {
    out.clear();
    const std::vector<GcCategory>& cats = *builder.settings.categories;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (marks[i] != 1) continue;
        const GcCounts& c = counts[i];
        const GroupColumns cols = groupColumns(cats[i]);
        out.push_back(formatLine(
            "%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s\t", displayName(cats[i].level),
            cats[i].unique ? "UNIQUE" : "ALL", builder.settings.windowSize, static_cast<long>(c.totalClusters),
            static_cast<long>(c.alignedReads), printableMetric(c.atDropout), printableMetric(c.gcDropout),
            printableMetric(c.normalizedByRange[0]), printableMetric(c.normalizedByRange[1]),
            printableMetric(c.normalizedByRange[2]), printableMetric(c.normalizedByRange[3]),
            printableMetric(c.normalizedByRange[4]), cols.sample, cols.library, cols.readGroup));
    }
}

Skewgauge::Skewgauge(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    GcSettings settings;
    AlgoOptions options;
    options.text("summary", summaryPath, "Skewgauge summary metrics file")
        .writesFile()
        .custom("accum_level", 1, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}",
                [&settings](const char* arg) {
                    std::set<std::string> levels;
                    const char* item = arg;
                    // The terminating zero is treated like a comma, so the last item is not lost:
                    // "SAMPLE,LIBRARY" gives both words. The new set replaces the default one
                    // rather than adding to it.
                    for (const char* p = arg;; ++p) {
                        if (*p != ',' && *p != '\0') continue;
                        levels.emplace(item, p);
                        if (*p == '\0') break;
                        item = p + 1;
                    }
                    settings.accumLevels = std::move(levels);
                })
        .words({"ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP"}, AlgoOptions::WordCase::EXACT, ",")
        .flag("also_ignore_duplicates", settings.ignoreDuplicates, "output metrics when only unique reads are used")
        .unknownOptionText(": invalid option ", true)
        .usage(
            "Usage for %s:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
            "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n");
    // When parse returns false, construction ends here with no output named and no factory added.
    if (!options.parse(*this, argc, argv)) return;
    const std::string commandLine = metricsCommandLine(*this, argc, argv);
    checkInputs(true, true);
    if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");
    nameOutput(options.args().front(), commandLine);
    // A summary path that cannot be used is reported here, before open() creates any file.
    const std::string problem = metricsPathProblem(summaryPath);
    if (!problem.empty()) throw std::invalid_argument("cannot open file " + summaryPath + ", " + problem);

    // Stands in when there is no cache or input set; the list then holds just the ALL_READS
    // categories. It is static because `groups` only refers to it.
    static const std::vector<ReadGroup> kNoGroups;
    const std::vector<ReadGroup>& groups =
        ctx->cache && ctx->cache->getInputSet() ? ctx->cache->getInputSet()->readGroups : kNoGroups;
    // The order matters: the list is filled first, its address goes into the settings before they
    // are moved, and the groups are mapped before the factory is given away. The address is that
    // of a member, so the list must stay unchanged while factory or metrics use it, as they hold
    // indexes into it.
    buildCategories(settings, groups, categories);
    settings.categories = &categories;
    auto factory = std::make_unique<SkewgaugeMetricMetricBuilder>(std::move(settings));
    factory->mapReadGroups(groups);
    addFactory(std::move(factory));
}

void Skewgauge::open() {
    ReadMetricsAlgo::open();
    summary = openMetricsFile(summaryPath);
    fputs(firstLine.c_str(), summary.get());
    fputc('\n', summary.get());
}

void Skewgauge::close() {
    if (!metrics.empty()) {
        auto& m = dynamic_cast<SkewgaugeMetric&>(*metrics.front());
        // Finalizing has to happen before the summary is written and before the base class closes
        // the detail output. A later finalize() on the same metric gets -1 and leaves bins and
        // marks as they are.
        for (size_t i = 0; i < m.counts.size(); ++i)
            if (finalizeCategory(m.counts[i]) == 1) m.marks[i] = 1;
        if (FILE* f = summary.get()) {
            std::string title;
            m.summaryTitle(title);
            std::vector<std::string> rows;
            m.summaryLines(rows);
            fputs(title.c_str(), f);
            fputc('\n', f);
            for (const std::string& row : rows) {
                fwrite(row.data(), 1, row.size(), f);
                fputc('\n', f);
            }
            fputc('\n', f);
        }
    }
    closeMetricsFile(name, summaryPath, summary);
    ReadMetricsAlgo::close();
}

Algo::Engine* Skewgauge::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

Skewgauge::Engine::Engine(AlgoContext* ctx, Skewgauge* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}

void Skewgauge::Engine::start() {
    ReadMetricsAlgo::Engine::start();
    // Table and window state describe one contig stretch; carried over to another shard, they
    // would mix GC values of unrelated positions.
    basePos = 0;
    window = GcWindowState();
    tableFresh = true;
    gcTable.clear();
}

void Skewgauge::Engine::step(uint32_t from, uint32_t to) {
    needFrom = to;
    const uint32_t lowest = lowestStart(from);
    batch_.clear();
    if (ctx->cache) ctx->cache->getReads(from, to, static_cast<const ReadMetricsAlgo*>(algo)->readMask, batch_);
    // The table starts at the window or at the lowest read start before it,
    // not at `lowest`: in the first window of an interval that may lie far
    // back, across a gap whose windows no shard of this one counts.
    uint32_t start = from, end = 0;
    keepReadsFrom(batch_, lowest, start, end);
    processReads(batch_, start, to, end);
    batch_.clear();
}

// Works on the span [a, b): reference bases are fetched, the GC table is extended, new windows are
// counted, and only then are the reads looked up in the table.
void Skewgauge::Engine::processReads(const ReadList& batch, uint32_t start, uint32_t to, uint32_t end) {
    static ProfileCounters* const handleTimer = ProfileTimer::lookup("gc_handle");
    if (metrics.empty()) return;
    auto& metric = dynamic_cast<SkewgaugeMetric&>(*metrics.front());
    const int64_t W = metric.builder.settings.windowSize;

    const int64_t b = std::max(to, end);
    // The table reaches one window further back because a reverse read's window starts W before
    // its end. With W = 100 and start 1000, `a` is 900; a reverse read ending at 1050 has its
    // window at 950, table slot 50. Near the contig start `a` is held at 0.
    const int64_t a = start >= W ? start - W : 0;
    // W extra bases past `b` let the window that starts at b - 1 be complete.
    ref_.assign(static_cast<size_t>(b + W - a), '\0');
    const char* contig = ctx->shard.contig;
    if (ctx->reference && contig && strcmp(contig, kNoCoorContig) != 0) {
        const int n =
            ctx->reference->fetch(contig, static_cast<uint32_t>(a), static_cast<uint32_t>(b + W), ref_.data());
        if (n < 0) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
        // Fewer bases than asked for, as at the end of a contig, shorten `ref_`; `len` and `limit`
        // then follow the real length.
        if (static_cast<size_t>(n) < ref_.size()) ref_.resize(n);
    }
    const int64_t len = static_cast<int64_t>(ref_.size());

    // The GC table: positions already computed in this shard are kept.
    int64_t first;
    if (tableFresh) {
        tableFresh = false;
        gcTable.assign(static_cast<size_t>(b - a), 0);
        first = a;
    } else {
        // `first` is the position after the old table. An old table from 900 with 1100 entries
        // ends at 2000; for a new span [1900, 3000) the values at 1900 to 1999 are copied and
        // computing resumes at 2000, just where the saved window state can slide on.
        const int64_t oldBase = basePos;
        first = oldBase + static_cast<int64_t>(gcTable.size());
        oldTable_.swap(gcTable);
        gcTable.assign(static_cast<size_t>(std::max(b - a, first - a)), 0);
        for (int64_t p = std::max(a, oldBase); p < first; ++p) gcTable[p - a] = oldTable_[p - oldBase];
        if (first < a) {
            // Batches of a shard overlap or touch; should one ever leave a
            // gap, the window is counted afresh after it.
            window.restart = true;
            first = a;
        }
    }
    basePos = static_cast<uint32_t>(a);

    std::array<int64_t, kGcPercents> windows{};
    bool anyWindow = false;
    // Keeps p + W below the end of the fetched bases. With a = 0 and a contig of 1000 bases the
    // last window starts at 899.
    const int64_t limit = std::min(b, a + len - W);
    const int64_t shardStart = ctx->shard.start, shardEnd = ctx->shard.end;
    const std::string_view ref(ref_);
    for (int64_t p = first; p < limit; ++p) {
        const int32_t g = windowGc(ref, a, p, p + W, window);
        gcTable[p - a] = g;
        // Windows outside the shard are computed for the read lookups but not counted here, so
        // neighbouring shards do not count the same window twice. As `first` only moves forward, a
        // position is counted once per shard.
        if (g != -1 && p >= shardStart && p < shardEnd && p != 0) {
            ++windows[g];
            anyWindow = true;
        }
    }
    // The batch is summed locally first, so the loop over the categories runs once per batch
    // instead of once per window.
    if (anyWindow) metric.addWindows(windows);

    ProfileTimer timer(handleTimer);
    const int64_t tableSize = static_cast<int64_t>(gcTable.size());
    for (const Read* r : batch) {
        const auto* read = dynamic_cast<const BAMRead*>(r);
        if (!read) throw std::logic_error("read metrics: a read without its own record");
        // Unmapped or empty reads keep -1 and still go to addRead, which counts the clusters.
        int32_t gc = -1;
        int32_t errors = 0;
        if (read->len > 0 && !(read->flag & BAM_FUNMAP)) {
            // Signed: a reverse read ending at 100 or less has no window. A
            // start window at or past the table's end has no GC value.
            const int64_t q = (read->flag & BAM_FREVERSE) ? int64_t{read->end} - W : int64_t{read->pos} + 1;
            const int64_t at = q - a;
            if (q > 0 && at >= 0 && at < tableSize) gc = gcTable[at];
            // The alignment is walked only when a GC value exists, since addRead ignores the
            // errors otherwise.
            if (gc >= 0) errors = countMismatchesWithInsDel(*read, ref, a);
        }
        metric.addRead(*read, gc, errors);
    }
}

namespace {
TemplateAlgoBuilder<Skewgauge> skewgaugeBuilder("Skewgauge", "Metrics");
}  // namespace

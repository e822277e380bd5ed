/*
 * Counts the reads on each target per sample, writes the counts as a coverage table, and then
 * builds a panel of normals or calls copy-number segments against one. The constructor settles the
 * options, the mode and the output names; open() fixes a matrix row per target and a column per
 * sample and checks the inputs against each other. Engines count into blocks of their own, which
 * accumulate() adds to the shared matrix, so rows and columns must be final before an engine
 * starts. close() does the numeric work and releases the matrices and the panel however it ends.
 */
#include "algo/cnv/CNV.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/SampleRoles.h"
#include "algo/TumorNormalOptions.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TangentNormal.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"

namespace {

const char kCNVUsage[] =
    "Usage for %s: Two algo modes: \n"
    "  1. Create Panel of Normal:\n"
    "      olvex -r reference.fasta -i BAM_file1 [-i BAM_file2] [olvex_options] \\\n"
    "         --algo %s [algo_options] --target target.bed \\\n"
    "         --create_pon output_PoN.h5\n"
    "  2. Call Copy Number Variant:\n"
    "      olvex -r reference.fasta -i BAM_file1 [-i BAM_file2] [olvex_options] \\\n"
    "         --algo %s [algo_options] --target target.bed \\\n"
    "         --pon input_pon.h5 output_vcall\n";

const char* trueOrFalse(bool v) { return v ? "True" : "False"; }

}  // namespace

// ---------------------------------------------------------------- the algo

CNV::CNV(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    Param& p = param_;
    AlgoOptions options;
    // Numbers are read as in every algo; refusals are sentences.
    options.numberMessages(NumberMessages::SENTENCE);

    options
        .custom("target", 1, "Target file (Required)",
                [this](const char* arg) {
                    // The list stays local until both checks pass, so targetList_ and targetPath_
                    // are set together or not at all.
                    auto list = std::make_unique<IntervalList>();
                    // The loader prints what it could not read.
                    if (!list->load(arg)) throw std::invalid_argument(name + ": failed to load target file " + arg);
                    // Region strings name no targets: refused before any
                    // work rather than when the run opens.
                    try {
                        (void)list->targets();
                    } catch (const std::runtime_error&) {
                        throw std::invalid_argument(name + ": --target " + arg +
                                                    " holds no target (a BED or interval list file)");
                    }
                    targetList_ = std::move(list);
                    targetPath_ = arg;
                })
        .readsFile()
        .integer("target_padding", p.target_padding, "Target padding. Default 250")
        .range(OptionRange::count())
        .flag("create_pon", createPon_, "Create Panel of Normals from input BAMs")
        .flag("create_coverage", createCoverage_)
        .text("coverage", coverageFile_, "Path to target coverage file.")
        .readsFile();
    declarePon(options, ponPath_, "Panel of Normals file")
        .readsFile()
        .real("min_median_target_percentile", p.min_median_target_percentile)
        .range(OptionRange::between(0, 100))
        .real("max_zero_sample_percentile", p.max_zero_sample_percentile)
        .range(OptionRange::between(0, 100))
        .real("max_zero_target_percentile", p.max_zero_target_percentile)
        .range(OptionRange::between(0, 100))
        .real("outlier_median_sample_percentile", p.outlier_median_sample_percentile)
        .range(OptionRange::between(0, 50))
        .real("truncate_percentile", p.truncate_percentile)
        .range(OptionRange::between(0, 49))
        // -1 and 0 leave the number to the panel build.
        .integer("num_eigen_samples", p.num_eigen_samples)
        .range(OptionRange::atLeast(-1))
        .flag("no_qc", noQc_)
        // A negative level would leave the stopping boundary no room for its
        // first row.
        .real("alpha", p.alpha)
        .range(OptionRange::fraction())
        .integer("nperm", p.nperm)
        .range(OptionRange::atLeast(100))
        .integer("min_target_per_segment", p.min_target_per_segment)
        .range(OptionRange::between(2, 5))
        // The hybrid statistic divides by kmax.
        .integer("kmax", p.kmax)
        .range(OptionRange::atLeast(1))
        // Above 4 * kmax, checked below: so 5 at the least.
        .integer("nmin", p.nmin)
        .range(OptionRange::atLeast(5))
        // The normal quantile at 1 - trim, and the share 1 - 2 trim of the
        // differences kept, exist only inside (0, 0.5).
        .real("trim", p.trim)
        .range({0, 0.5, true, true})
        .custom("undo_splits", 1, nullptr,
                [this](const char* arg) {
                    if (std::strcmp(arg, "prune") != 0 && std::strcmp(arg, "sdundo") != 0)
                        throw std::invalid_argument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
                    param_.undo_splits = arg;
                })
        .words({"prune", "sdundo"}, AlgoOptions::WordCase::EXACT)
        .boundTo(p.undo_splits)
        // The share by which joining may raise the residual.
        .real("undo_prune", p.undo_prune)
        .range(OptionRange::atLeast(0))
        .integer("undo_SD", p.undo_SD)
        .range(OptionRange::atLeast(1))
        // A log2 copy ratio: any finite number.
        .real("outlier_cutoff", p.outlier_cutoff)
        .range(OptionRange::finite())
        // A multiple of a standard deviation: at 0 or below no neutral value
        // would be kept and every segment would be called neutral.
        .real("neutral_threshold", p.neutral_threshold)
        .range(OptionRange::above(0))
        .flag("dump_pon", dumpPon_)
        .custom("debug", 1, nullptr,
                [this](const char* arg) {
                    // The level is kept outside param_ and outside this object, so setting it here
                    // changes it for other code that reads it too.
                    cnvDebugLevel = static_cast<int>(readIntegerOption(name, "debug", arg, OptionRange::count(),
                                                                       INT_MIN, INT_MAX, NumberMessages::SENTENCE));
                })
        .readsNumber()
        .range(OptionRange::count())
        .shownAs([] { return std::to_string(cnvDebugLevel.load()); })
        .readFlagMask(p.read_flag_mask, kLockedFlags)
        .unknownOptionText(": invalid option")
        // The positional count is checked below, after nmin.
        .outputs(0, -1)
        .usage(kCNVUsage);
    // When parsing ends here, none of the checks below has run and output_ is still unset.
    if (!options.parse(*this, argc, argv)) return;

    // Compared in 64 bits because 4 * kmax overflows an int from 536870912 on. With a kmax of 25,
    // the smallest nmin accepted is 101.
    if (int64_t(p.nmin) <= 4 * int64_t(p.kmax))
        throw std::invalid_argument(name + ": nmin should be larger than 4 * kmax.");
    // A trim so small that 1 - trim rounds to 1 has no normal quantile.
    if (1 - p.trim == 1)
        throw std::invalid_argument(
            errorMessage("%s: trim value %g is too small: 1 - trim rounds to 1.\n", name.c_str(), p.trim));
    // The number of rows follows from nperm and alpha alone, so a pair that needs too many is
    // refused here, before a read is counted.
    if (const long long rows = Segments::boundaryRows(p.nperm, p.alpha); rows > Segments::kMaxBoundaryRows)
        throw std::invalid_argument(
            errorMessage("%s: nperm %d at alpha %g needs %lld rows of the stopping boundary, "
                         "more than %lld.\n",
                         name.c_str(), p.nperm, p.alpha, rows, Segments::kMaxBoundaryRows));
    const std::vector<std::string>& args = options.args();
    if (args.empty()) throw std::invalid_argument(name + ": missing output file");
    if (args.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
    output_ = args.front();
    if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
    // Without a read cache the coverage file is the one source of counts: numberSamples then works
    // on its matrix directly and the engines count nothing.
    noReadInputs_ = ctx->cache == nullptr;
    // With create_pon the output is the panel file, so the table goes
    // beside it even when create_coverage is given too.
    if (coverageOnlyMode()) {
        coveragePath_ = output_;
    } else {
        // An output "calls.txt" puts the table in "calls.txt.targetWeights".
        coveragePath_ = output_ + ".targetWeights";
        if (callMode() && ponPath_.empty())
            throw std::invalid_argument(
                "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
                "Panel of Normals.");
    }
    if (noReadInputs_ && coverageFile_.empty())
        throw std::invalid_argument(name +
                                    ": You need to specify either the input BAM file(s) or input target weight file "
                                    "(use --coverage algo option).");
    if (cnvDebugLevel != 0) printSettings();
    if (!targetList_) throw std::invalid_argument(name + ": missing target file.");

    // Both files are written only in close(), so a path that cannot be created is reported now and
    // not after the whole traversal.
    for (const std::string* path : {&output_, &coveragePath_})
        if (int err = outputCreatable(*path))
            throw std::invalid_argument(
                errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), path->c_str(), strerror(err)));
    // In coverage-only mode the table is the output itself and must not be listed a second time.
    if (coveragePath_ != output_) outputPaths.push_back(coveragePath_);
    // The files named after the output are held to the same checks as the
    // output itself: none of them may be an input of the run.
    auto alsoWrites = [this](const std::vector<std::string>& paths) {
        outputPaths.insert(outputPaths.end(), paths.begin(), paths.end());
    };
    // This list has to follow what checkSamples, createPanel and callCopyNumber write under the
    // same conditions; a file added there needs its entry here, or it escapes the checks on output
    // paths.
    if (callMode()) {
        alsoWrites(TangentNormalResult::files(output_));
        // The suffix is appended without a dot, "calls" giving "callsfnt.txt", and must stay equal
        // to the name built in callCopyNumber.
        if (cnvDebugLevel != 0) outputPaths.push_back(output_ + "fnt.txt");
        if (dumpPon_) alsoWrites(PanelOfNormals::dumpFiles(output_ + ".pon"));
    } else if (createPon_ && cnvDebugLevel != 0) {
        if (!noQc_) {
            alsoWrites({output_ + ".QC.logNorm.txt", output_ + ".QC.norm.txt"});
            alsoWrites(TangentNormalResult::files(output_ + ".QC"));
            alsoWrites(PanelOfNormals::dumpFiles(output_ + ".QC"));
        }
        alsoWrites(PanelOfNormals::dumpFiles(output_));
        alsoWrites(TangentNormalResult::files(output_));
    }
}

CNV::~CNV() = default;

void CNV::printSettings() const {
    // Paths may be URLs; their credentials stay out of the log as they stay
    // out of the command line.
    auto shown = [](const std::string& path) { return displayName(path); };
    printMessage("cmdline = %s.\n", ctx->commandLine.c_str());
    printMessage("target = %s.\n", shown(targetPath_).c_str());
    printMessage("padding = %d.\n", param_.target_padding);
    printMessage("createPON = %s.\n", trueOrFalse(createPon_));
    printMessage("pon = %s.\n", shown(ponPath_).c_str());
    printMessage("minTargetMedianPercentile = %g.\n", param_.min_median_target_percentile);
    printMessage("max_zero_percentile_by_sample = %g.\n", param_.max_zero_sample_percentile);
    printMessage("max_Zero_percentile_by_target = %g.\n", param_.max_zero_target_percentile);
    printMessage("outlier_sample_median_percentile = %g.\n", param_.outlier_median_sample_percentile);
    printMessage("truncate_percentile = %g.\n", param_.truncate_percentile);
    printMessage("numEigenSamples = %d.\n", param_.num_eigen_samples);
    printMessage("output file = %s.\n", shown(output_).c_str());
    printMessage("targetWeights = %s.\n", shown(coveragePath_).c_str());
}

const CNV::ContigTargets* CNV::targetsOf(const char* contig) const {
    // Null stands both for a missing contig name and for a contig without targets; step() counts
    // nothing in either case.
    if (!contig) return nullptr;
    auto it = contigTargets_.find(std::string_view(contig));
    return it == contigTargets_.end() ? nullptr : &it->second;
}

void CNV::open() {
    Algo::open();
    // Runs ahead of the padding, so the ends compared with the contig lengths are those the target
    // file gives and not widened ones.
    checkTargetContigs();

    // Overlapping targets are accepted (the split below shares their
    // overlap out), but the user hears of them.
    for (const auto& [contig, list] : targetList_->targets())
        for (size_t k = 1; k < list.size(); ++k)
            if (list[k].interval.start < list[k - 1].interval.end)
                printMessage("Warning: Invalid input bed file with overlapping intervals between target %s and %s.\n",
                             list[k - 1].name.c_str(), list[k].name.c_str());

    // Padding follows the warning above, which therefore speaks only of overlaps in the file
    // itself, and precedes the split, because widened neighbours may come to overlap.
    targetList_->pad(param_.target_padding);
    // The split works on neighbours in stored order: on an unsorted file it
    // would cut a target against one far away, so each contig's targets are
    // put in order first.
    for (std::vector<IntervalEntry>& list : targetList_->entries)
        std::stable_sort(list.begin(), list.end(), [](const IntervalEntry& a, const IntervalEntry& b) {
            // Equal starts go by end and full ties keep their stored order, so the row numbers do
            // not vary between runs on one file.
            return a.interval.start != b.interval.start ? a.interval.start < b.interval.start
                                                        : a.interval.end < b.interval.end;
        });
    targetList_->splitOverlaps();
    numberTargets();
    // Reached when the targets are all on contigs the reference lacks, or when none of them spans
    // a base after the split.
    if (rows_.empty())
        throw std::invalid_argument(name + ": no target of " + targetPath_ + " lies on a contig of the reference.");

    // Read before the samples are numbered, because a run without read inputs takes its matrix and
    // its column names from this table.
    if (!coverageFile_.empty())
        coverage_ = std::make_unique<CoverageTable>(readCoverage(coverageFile_.c_str(), false, true));
    numberSamples();
    checkSamples();

    if (!noReadInputs_) {
        printMessage("Sample list (total %u):\n", static_cast<unsigned>(sampleNames_.size()));
        if (cnvDebugLevel != 0)
            for (size_t i = 0; i < sampleNames_.size(); ++i)
                printMessage("%d. %s\n", static_cast<int>(i + 1), sampleNames_[i]);
    }
    printMessage("Target list (total %u).\n", static_cast<unsigned>(rows_.size()));
}

// Treats two mismatches differently: a contig the reference lacks only costs its targets, with one
// warning for all of them, while a target past the end of a known contig stops the run.
void CNV::checkTargetContigs() const {
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&contigs, &byName);
    size_t elsewhere = 0;
    std::string names;
    int namedContigs = 0;
    for (const auto& [contig, list] : targetList_->targets()) {
        const auto at = byName.find(contig);
        if (at == byName.end()) {
            elsewhere += list.size();
            // Only the first five contigs are named. With seven unknown ones the list ends in ",
            // ...", yet the target count covers all seven.
            if (++namedContigs <= 5) names += (namedContigs > 1 ? ", " : "") + contig;
            continue;
        }
        const int64_t length = contigs[size_t(at->second)].length;
        for (const IntervalEntry& entry : list)
            if (int64_t(entry.interval.end) > length)
                throw std::invalid_argument(name + ": target " + entry.name + " (" + intervalToString(entry.interval) +
                                            ") of " + targetPath_ + " lies past the end of contig " + contig +
                                            " of length " + std::to_string(length) + " in the reference");
    }
    if (namedContigs > 5) names += ", ...";
    if (elsewhere != 0)
        printMessage("Warning: %s: %zu targets of %s lie on contigs the reference lacks (%s); they are not counted\n",
                     name.c_str(), elsewhere, displayName(targetPath_).c_str(), names.c_str());
}

// Gives out rows in the reference's contig order and, within a contig, in the order the sort and
// split left. Targets on contigs the reference lacks are not visited and get no row. The
// per-contig lists filled here are what the engines search.
void CNV::numberTargets() {
    const auto& split = targetList_->targets();
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&contigs, &byName);
    // Declared outside the contig loop because a name must be unique over the whole genome:
    // callCopyNumber finds a target's factor by its name alone.
    std::map<std::string, int, std::less<>> rowOfName;
    for (const Contig& contig : contigs) {
        auto found = split.find(contig.name);
        if (found == split.end()) continue;
        // The lists of one contig are parallel, index k meaning the same target in each of them,
        // so whatever is added to one must be added to all.
        ContigTargets& list = contigTargets_[contig.name];
        // The largest stop so far. Stops of 100, 300 and 200 are stored as 100, 300, 300, which
        // never decreases and so allows the engines a binary search even when a target ends before
        // its predecessor.
        uint32_t maxStop = 0;
        for (const IntervalEntry& entry : found->second) {
            const Target* target =
                records_.addTarget(Target{contig.name, entry.interval.start, entry.interval.end, entry.name});
            maxStop = std::max(maxStop, target->stop);
            list.targets.push_back(target);
            list.start.push_back(target->start);
            list.stop.push_back(target->stop);
            list.maxStop.push_back(maxStop);
            if (target->start >= target->stop) {
                // Its neighbours took all of it (or it was empty to begin
                // with): it spans no base, so no read can be counted for it.
                printMessage("Warning: target %s is empty after padding and splitting overlaps; it is not counted.\n",
                             target->name.c_str());
                // The entry stays in the lists to keep them parallel, and step() skips it by its
                // row of -1. Such a target is also exempt from the name checks below, as it takes
                // no row.
                list.row.push_back(-1);
                continue;
            }
            if (target->name.empty())
                throw std::invalid_argument("Target name cannot be empty in the input bed file. Exiting.");
            const int row = static_cast<int>(rows_.size());
            if (!rowOfName.emplace(target->name, row).second) {
                // A name too long for the buffer is cut short in the message, not written past its
                // end.
                char message[200];
                std::snprintf(message, sizeof message, "Target name %s is not unique.", target->name.c_str());
                throw std::invalid_argument(message);
            }
            list.row.push_back(row);
            rows_.push_back(target);
        }
    }
}

void CNV::numberSamples() {
    // The matrix is borrowed from coverage_ and keeps its own column order; no matrix of this
    // object's own is made.
    if (noReadInputs_) {
        counts_ = coverage_->matrix.get();
        sampleNames_ = counts_->columnNames();
        return;
    }
    const BamInputSet* inputs = ctx->cache->getInputSet();
    // Columns are ordered by sample name, so the table does not depend on the order in which the
    // input files were given.
    std::vector<int> order(inputs->samples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return std::strcmp(inputs->samples[a], inputs->samples[b]) < 0; });
    // The inverse of `order`, from the input set's sample index to the column. Samples C, A, B
    // give an order of 1, 2, 0 and columns 2, 0, 1; the engines look up each read's column here.
    columnOfSample_.assign(order.size(), 0);
    for (size_t column = 0; column < order.size(); ++column) {
        const char* sample = inputs->samples[order[column]];
        columnOfSample_[order[column]] = static_cast<int>(column);
        sampleNames_.push_back(records_.addName(sample, std::strlen(sample)));
    }
    // The size is fixed from here on, which is why the targets must have been numbered already.
    ownCounts_ =
        std::make_unique<TargetWeightMatrix>(static_cast<int>(rows_.size()), static_cast<int>(sampleNames_.size()));
    ownCounts_->setColumnNames(sampleNames_);
    ownCounts_->setTargets(rows_);
    counts_ = ownCounts_.get();
}

void CNV::checkDistinctColumns() const {
    if (!coverage_) return;
    // A sample counted twice would weigh twice in the panel; two columns of
    // one name could not be told apart in the table written.
    std::vector<std::string> columns;
    for (const char* column : coverage_->matrix->columnNames()) {
        if (std::find(columns.begin(), columns.end(), column) != columns.end())
            throw std::invalid_argument(name + ": sample \"" + column + "\" names two columns of the coverage file " +
                                        coverageFile_);
        columns.push_back(column);
    }
    // At close the file's columns join those of the read inputs in one matrix, so a name may not
    // occur on both sides either.
    if (!noReadInputs_)
        checkDistinctSamples(name, columns, "the coverage file " + coverageFile_,
                             std::vector<std::string>(sampleNames_.begin(), sampleNames_.end()), "the read inputs");
}

// Compares the coverage file, the samples and the panel with the numbered targets, all of it while
// opening, so that a mismatch costs no traversal. The order matters: the panel is loaded only once
// the sample count is known to suit a call.
void CNV::checkSamples() {
    if (coverage_ && !coverage_->matrix->matchTargets(rows_, true))
        throw std::invalid_argument("ERROR: Input bed file does not match targets in the coverage file.");
    // The minimum is applied to the read inputs only when no coverage file is given, since a
    // file's samples are added to theirs later.
    if (createPon_ && !coverage_ && sampleNames_.size() < 2)
        throw std::invalid_argument(
            "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 samples.");
    // A call admits a single sample, so two columns can share a name only in the other modes.
    if (!callMode()) {
        checkDistinctColumns();
        return;
    }
    // The coverage file's samples join the read inputs' at close, and each
    // called sample would write the one segment file.
    size_t samples = sampleNames_.size();
    // Without read inputs sampleNames_ already holds the file's columns, and adding them again
    // would count each twice.
    if (coverage_ && !noReadInputs_) samples += coverage_->matrix->columnNames().size();
    if (samples > 1) throw std::invalid_argument("ERROR: Only a single-sample BAM file is supported for CNV call.");
    panel_ = PanelOfNormals::load(ponPath_.c_str());
    if (dumpPon_) panel_->dump((output_ + ".pon").c_str());
    // The panel's rawTargets are the numbered rows of the run that built it, so both sides of this
    // comparison are targets after padding and splitting.
    if (!counts_->matchTargets(panel_->rawTargets, false))
        throw std::invalid_argument("ERROR: Input target list does not match that in the Panel of Normals.");
}

void CNV::close() {
    // Whatever throws below, the algo ends holding no matrix and no panel.
    struct Release {
        CNV* algo;
        ~Release() {
            algo->panel_.reset();
            // counts_ only borrows from ownCounts_ or coverage_, so it is cleared before either of
            // them is freed.
            algo->counts_ = nullptr;
            algo->ownCounts_.reset();
            algo->coverage_.reset();
            algo->sampleNames_.clear();  // some pointed into the coverage file's records
        }
    } release{this};

    // Needed only with both sources. Without read inputs counts_ is the file's own matrix, and
    // this would append it to itself.
    if (coverage_ && !noReadInputs_) {
        counts_->appendSamples(*coverage_->matrix);
        sampleNames_ = counts_->columnNames();
    }
    // Written before the steps below, so the table holds plain counts and can serve as a coverage
    // file for a later run; normalizing first would store shares instead.
    counts_->writeCoverage(coveragePath_.c_str());
    if (createPon_) {
        // Works in place: createPanel expects counts_ to hold each sample's share of its total and
        // not its counts.
        normalizeByColumnTotals(*counts_);
        createPanel();
    } else if (callMode()) {
        // callCopyNumber realigns and divides the matrix it is given, so it gets a copy, which
        // lives until the call returns.
        callCopyNumber(*counts_->clone());
    }
}

void CNV::normalizeByColumnTotals(TargetWeightMatrix& m) {
    for (int c = 0; c < m.cols(); ++c) {
        int64_t total = 0;
        // The running total is cut to a whole number at each addition: 1.5 and 1.5 give 1 and then
        // 2. Whole read counts lose nothing by this.
        for (int r = 0; r < m.rows(); ++r) total = static_cast<int64_t>(static_cast<double>(total) + m.get(r, c));
        if (total == 0) {
            const char* sample = static_cast<size_t>(c) < m.columnNames().size() ? m.columnNames()[c] : "";
            throw std::runtime_error(errorMessage(
                "CNV: sample %s has no reads on any target; its coverage cannot be normalized.\n", sample));
        }
        // The total passes through single precision, so large ones are rounded: 16777217 divides
        // as 16777216. Removing the casts would change the last digits of the results.
        const double divisor = static_cast<double>(static_cast<float>(total));
        for (int r = 0; r < m.rows(); ++r) m.set(r, c, m.get(r, c) / divisor);
    }
}

namespace {

const char kNoSamples[] = "All samples are removed. No samples left to create Panel of Normals. Exiting...\n";
const char kNoTargets[] = "All targets are removed. No targets left to create Panel of Normals. Exiting...\n";

void requireSamplesAndTargets(const TargetWeightMatrix& m) {
    if (m.cols() == 0) throw std::runtime_error(kNoSamples);
    if (m.rows() == 0) throw std::runtime_error(kNoTargets);
}

// The tangent normals of the panel's own samples, over the panel targets.
std::unique_ptr<TangentNormalResult> normalizeAgainst(const TargetWeightMatrix& counts,
                                                      const TargetWeightMatrix& logNormals,
                                                      const PanelOfNormals& panel) {
    // Aligning changes the matrix, and the caller still needs all of its rows, so the work is done
    // on a copy. The alignment leaves the rows in line with the targets the panel was decomposed
    // on.
    std::unique_ptr<TargetWeightMatrix> aligned = counts.clone();
    aligned->alignToTargets(logNormals.targets());
    return tangentNormalize(*aligned, panel);
}

}  // namespace

// Builds the panel in up to two passes over counts_. The quality pass makes a provisional panel
// only to find samples to drop; the final pass starts afresh from the counts that remain and is
// the one saved. With no_qc the first pass is skipped and no sample is judged suspicious.
void CNV::createPanel() {
    const Param& p = param_;
    TargetWeightMatrix& counts = *counts_;
    // No more eigen-samples than the matrix has samples or targets: 12 samples on 5000 targets
    // give 12, and 60 samples give 20.
    const int qcEigenSamples = std::min({20, counts.cols(), counts.rows()});
    // Computed once, before the quality pass drops samples and not again afterwards, so both
    // panels carry the factors of the full sample set.
    const std::vector<double> factors = counts.calcTargetFactors(p.min_median_target_percentile);
    requireSamplesAndTargets(counts);

    // The panel borrows the matrices it is completed with, so they are
    // declared before it and outlive it.
    auto complete = [&](PanelOfNormals& panel, const TangentNormalResult& result, TargetWeightMatrix& logNormals) {
        panel.targetVariances = result.tangentNormalized->rowStdDevs(false);
        panel.logNormals = &logNormals;
        panel.fntControlMatrix = &counts;
        panel.targetFactors = factors;
        // All numbered targets are recorded, including those the filters drop, because a later
        // call compares its whole target list with them.
        panel.rawTargets = rows_;
    };
    // The filters may leave the log-normal copy without samples or targets
    // even though the count matrix has both: nothing is decomposed then.
    auto logNormalCopy = [&] {
        // Filtering and taking logarithms change the matrix, while the counts are needed again by
        // the second pass and as the panel's control matrix.
        std::unique_ptr<TargetWeightMatrix> copy = counts.clone();
        copy->filterAndLogNormalize(p.max_zero_sample_percentile, p.max_zero_target_percentile,
                                    p.outlier_median_sample_percentile, p.truncate_percentile);
        requireSamplesAndTargets(*copy);
        return copy;
    };

    if (!noQc_) {
        std::unique_ptr<TargetWeightMatrix> logNormals = logNormalCopy();
        printMessage("Starting QC with %d eigen-samples.\n", qcEigenSamples);
        std::unique_ptr<PanelOfNormals> panel = logNormals->createPanelOfNormals(qcEigenSamples);
        printMessage("SVD is done. Starting to apply PoN to calculate tangent normals.\n");
        std::unique_ptr<TangentNormalResult> result = normalizeAgainst(counts, *logNormals, *panel);
        printMessage(
            "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
        // Completes the provisional panel for the debug dump below; it is not saved as the result.
        complete(*panel, *result, *logNormals);
        const std::vector<const char*> suspicious = findSuspiciousSamples(*result);
        if (!suspicious.empty()) {
            printMessage("%u sample columns are removed.\n", static_cast<unsigned>(suspicious.size()));
            for (const char* sample : suspicious) {
                // This removal is what carries over, since the final pass copies `counts`. The one
                // from the log-normal copy reaches only the debug files.
                counts.removeColumn(sample);
                logNormals->removeColumn(sample);
            }
        }
        if (cnvDebugLevel != 0) {
            const std::string prefix = output_ + ".QC";
            printMessage("Saving QC results into %s.\n", (output_ + ".QC.*").c_str());
            logNormals->writeText((prefix + ".logNorm.txt").c_str(), "", {});
            counts.writeText((prefix + ".norm.txt").c_str(), "", {});
            result->write(prefix.c_str());
            panel->dump(prefix.c_str());
        }
        // Checked after the debug files are written, so they exist to show why no sample was left.
        if (counts.cols() == 0) throw std::runtime_error(kNoSamples);
    }

    // A new copy, because the filters' percentiles have to be taken over the samples still present
    // and not over those of the first pass.
    std::unique_ptr<TargetWeightMatrix> logNormals = logNormalCopy();
    std::unique_ptr<PanelOfNormals> panel;
    {
        // The panel's eigen-sample matrices are as wide as the option asks.
        const MemorySizedBy sizedBy("--num_eigen_samples", p.num_eigen_samples);
        panel = logNormals->createPanelOfNormals(p.num_eigen_samples);
    }
    // Prints the panel's own number and not the option's, which may have left the choice to the
    // build.
    printMessage("SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                 panel->numEigenSamples);
    std::unique_ptr<TangentNormalResult> result = normalizeAgainst(counts, *logNormals, *panel);
    printMessage("Calculating target variances.\n");
    complete(*panel, *result, *logNormals);
    printMessage("Saving panel of normals to %s.\n", output_.c_str());
    if (cnvDebugLevel != 0) {
        panel->dump(output_.c_str());
        result->write(output_.c_str());
    }
    // Comes after complete(), since the variances, factors and matrices it sets are part of the
    // panel.
    panel->save(output_.c_str());
}

// Brings the sample onto the panel's scale, subtracts what the panel explains through
// tangentNormalize, and segments the result. The rows must be aligned first, as the later steps
// take them to be in the panel's target order.
void CNV::callCopyNumber(TargetWeightMatrix& m) {
    const Param& p = param_;
    const PanelOfNormals& panel = *panel_;
    // Reduces the rows to the targets the panel kept, in its order; without this, row r would mean
    // different targets in the sample and in the panel.
    m.alignToTargets(panel.logNormals->targets());

    // The keys are views of names held by the panel's targets, so the map must not outlive the
    // panel.
    std::map<std::string_view, double> factorOf;
    const std::vector<const Target*>& controlTargets = panel.fntControlMatrix->targets();
    // Factor i belongs to control target i, so with unequal lengths the loop below would read past
    // the factors or leave some unused.
    if (controlTargets.size() != panel.targetFactors.size())
        throw std::runtime_error("CNV: the Panel of Normals has " + std::to_string(panel.targetFactors.size()) +
                                 " target factors for " + std::to_string(controlTargets.size()) + " targets.");
    for (size_t i = 0; i < controlTargets.size(); ++i)
        factorOf.emplace(controlTargets[i]->name, panel.targetFactors[i]);
    // Factors are found by name and not by row, because the control matrix may hold targets that
    // the log-normal matrix has lost to the filters.
    for (int r = 0; r < m.rows(); ++r) {
        const auto found = factorOf.find(m.targets()[r]->name);
        if (found == factorOf.end())
            throw std::runtime_error("CNV: target " + m.targets()[r]->name +
                                     " of the Panel of Normals has no target factor.");
        // The build turned the panel's own counts of a target of factor 0
        // into 0; a quotient by 0 would carry NaN and infinities into the
        // tangent normals and the segments.
        const double factor = found->second;
        for (int c = 0; c < m.cols(); ++c) m.set(r, c, factor == 0 ? 0.0 : m.get(r, c) / factor);
    }

    std::unique_ptr<TangentNormalResult> result = tangentNormalize(m, panel);
    if (cnvDebugLevel != 0) m.writeCoverage((output_ + "fnt.txt").c_str());
    result->write(output_.c_str());

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&contigs, &byName);
    // Contig names in the reference's order, handed to the segment file's writer.
    std::vector<std::string> contigOrder;
    for (const Contig& contig : contigs) contigOrder.push_back(contig.name);

    // One flat array with the samples one after another. The segmentation is given a pointer into
    // it, so it is declared outside the loop.
    const std::unique_ptr<double[]> values = result->tangentNormalized->toColumnMajorArray();
    const std::vector<const Target*>& targets = result->counts->targets();
    for (int c = 0; c < result->tangentNormalized->cols(); ++c) {
        // The generator and the stopping boundary are shared by every algo
        // that segments.
        std::lock_guard<std::mutex> lock(copyNumberLock());
        // Sample c starts c whole columns in: with 5000 targets, the second sample starts at value
        // 5000.
        Segments segments(targets, values.get() + static_cast<size_t>(c) * targets.size());
        segments.coop = ctx->coop;
        segments.setParameters(p.min_target_per_segment, p.nperm, p.kmax, p.nmin, p.undo_splits, p.alpha,
                               p.boundary_error_rate, p.trim, p.undo_prune, p.undo_SD);
        // The order is fixed: parameters are set before prepare(), segments exist only after
        // segment(), and callSegments() has to label them before the file is written.
        segments.prepare(true, false);
        segments.segment();
        segments.callSegments(p.outlier_cutoff, p.neutral_threshold);
        // Column c still matches sampleNames_[c], because close() refreshed the names after
        // appending and the matrix is a clone of counts_.
        segments.writeSegmentFile(output_.c_str(), sampleNames_[static_cast<size_t>(c)], contigOrder);
    }
}

void CNV::accumulate(const Shard*, Algo::Result* result) {
    // Takes over the result that the engine's stop() allocated, so it is freed on return.
    std::unique_ptr<Result> owned(static_cast<Result*>(result));
    const int samples = static_cast<int>(sampleNames_.size());
    const int32_t* counts = owned->counts.data();
    // The block is stored row by row with one count per sample, so the pointer moves on by one row
    // while firstRow turns the block's index into the matrix row.
    for (int r = 0; r < owned->rowCount; ++r, counts += samples) {
        const int row = owned->firstRow + r;
        for (int c = 0; c < samples; ++c)
            if (counts[c] != 0) counts_->set(row, c, counts_->get(row, c) + counts[c]);
    }
}

Algo::Engine* CNV::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// 100 rows of 3 samples report 1024 + 300 * 4 = 2224 bytes.
size_t CNV::Result::memoryUsage() const { return 1024 + counts.size() * sizeof(int32_t); }

// ---------------------------------------------------------------- the engine

CNV::Engine::Engine(AlgoContext* ctx, CNV* algo)
    : Algo::Engine(ctx, algo), owner_(algo), samples_(static_cast<int>(algo->sampleNames_.size())) {}

void CNV::Engine::start() {
    Algo::Engine::start();
    block_.clear();
    firstRow_ = 0;
    rowCount_ = 0;
    cursor_ = 0;
    // A null list makes step() return at once. This covers runs fed by a coverage file alone as
    // well as contigs without targets.
    targets_ = owner_->noReadInputs_ ? nullptr : owner_->targetsOf(ctx->shard.contig);
    // An unknown length becomes 0, and since no window starts below 0, step() then counts nothing.
    contigLength_ = ctx->contig && ctx->contig->length > 0 ? static_cast<uint32_t>(ctx->contig->length) : 0;
}

// Returns the counters of one row, one per sample, growing the block so that it stays a gapless
// range of rows. With rows 10 to 12 held, row 8 puts two zero rows in front, and row 15 then
// stretches the block to eight rows. The pointer is good only until the next call, which may move
// the storage.
int32_t* CNV::Engine::rowCounts(int row) {
    const size_t width = static_cast<size_t>(samples_);
    if (rowCount_ == 0) {
        firstRow_ = row;
        rowCount_ = 1;
        block_.assign(width, 0);
    } else if (row < firstRow_) {
        block_.insert(block_.begin(), static_cast<size_t>(firstRow_ - row) * width, 0);
        rowCount_ += firstRow_ - row;
        firstRow_ = row;
    } else if (row >= firstRow_ + rowCount_) {
        rowCount_ = row - firstRow_ + 1;
        block_.resize(static_cast<size_t>(rowCount_) * width, 0);
    }
    return block_.data() + static_cast<size_t>(row - firstRow_) * width;
}

void CNV::Engine::step(uint32_t from, uint32_t to) {
    // Set ahead of the early returns, so it also moves on for a window with nothing to count.
    needFrom = to;
    // The bases of the window are only ever counted, never read: the contig
    // length gives the same count as fetching them.
    if (!targets_ || from >= contigLength_) return;
    // A window may reach past the end of the contig; only the part inside it is asked for.
    const uint32_t end = std::min(to, contigLength_);

    reads_.clear();
    if (ctx->cache->getReads(from, end, owner_->param_.read_flag_mask, reads_) == 0) return;

    static ProfileCounters* const locating = ProfileTimer::lookup("initial_location");
    static ProfileCounters* const counting = ProfileTimer::lookup("find_interval");
    const ContigTargets& t = *targets_;
    const size_t n = t.targets.size();
    // Each read is counted by the window it starts in; the first window of a
    // work interval also takes the reads that began before the interval.
    const uint32_t lowest = lowestStart(from);
    ProfileTimer timer(locating);
    // The first target whose running maximum stop lies beyond pos. Everything before it ends at or
    // before pos and cannot overlap a read starting there: with maxima 100, 300, 300, both
    // position 100 and position 250 give index 1.
    auto firstReaching = [&](uint32_t pos) {
        return static_cast<size_t>(std::upper_bound(t.maxStop.begin(), t.maxStop.end(), pos) - t.maxStop.begin());
    };
    // Carries the cursor over from the previous window and only moves it forward, so targets
    // already passed are not scanned again.
    cursor_ = std::max(cursor_, firstReaching(lowest));
    timer.stop();

    ProfileTimer scan(counting);
    const std::vector<int>& columnOf = owner_->columnOfSample_;
    uint32_t lastPos = lowest;
    for (const Read* read : reads_) {
        const uint32_t pos = static_cast<uint32_t>(read->pos);
        const uint32_t readEnd = static_cast<uint32_t>(read->end);
        // Leaves out reads without bases, reads that span nothing on the reference, and reads
        // starting before `lowest`, which would otherwise be counted by two windows.
        if (read->len == 0 || readEnd == pos || pos < lowest) continue;
        // The cache hands reads out by start; should one come earlier, the
        // cursor goes back to where it is safe for it.
        if (pos < lastPos) cursor_ = firstReaching(pos);
        lastPos = pos;
        while (cursor_ < n && t.maxStop[cursor_] <= pos) ++cursor_;
        // Turns the input set's sample number into the column chosen by name in numberSamples.
        const int column = columnOf[static_cast<size_t>(read->readGroup->sampleIndex)];
        // Starts ascend, so the scan ends at the first target starting at or after the read's end.
        // The stop is still tested, because a short target behind a longer one may have ended
        // before the read. A read over several targets counts once for each of them.
        for (size_t k = cursor_; k < n && t.start[k] < readEnd; ++k)
            if (t.stop[k] > pos && t.row[k] >= 0) ++rowCounts(t.row[k])[column];
    }
    reads_.clear();
}

Algo::Result* CNV::Engine::stop() {
    // An interval in which no read met a target yields no result object at all.
    if (rowCount_ == 0) return nullptr;
    auto result = new Result;
    result->firstRow = firstRow_;
    result->rowCount = rowCount_;
    result->counts = std::move(block_);
    // A moved-from vector has no specified content, so it is emptied explicitly, to agree with the
    // row count of 0.
    block_ = {};
    rowCount_ = 0;
    return result;
}

static TemplateAlgoBuilder<CNV> cNVBuilder("CNV", "CNV");

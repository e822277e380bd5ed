/*
 * Finds the positions inside the run's intervals where the normal sample is heterozygous, counts
 * both samples there, and turns the tumor's counts and segment file into joint copy-number and
 * allele-fraction segments. The constructor parses and checks the options, and open puts the
 * table's rows in reference order before reading the segments against them. During the traversal
 * each engine fills its own lists in step and hands them over in stop, and accumulate joins them,
 * so the engines share nothing but the owner's settings, which they read. close must come last: it
 * writes the site files, segments the tumor's sites, joins both segmentations and fits the model.
 * With no read cache the traversal gathers nothing and open loads the tumor's sites from a file.
 */
#include "algo/cnv/Somdosage.h"

#include <boost/math/distributions/binomial.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/SampleRoles.h"
#include "algo/TumorNormalOptions.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/CoverageTable.h"
#include "algo/cnv/SegmentJoin.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TableLine.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

// Process-wide, not per object: a debug option given to one instance changes the output of every
// other one in the process.
std::atomic<int> somdosageDebugLevel{0};
// All zeros until the first constructor fills it, which would make every letter count as A.
// Engines read it without a lock, which works because it is not written again after that one fill.
std::array<uint8_t, 256> baseCode;

namespace {

const char kSomdosageUsage[] =
    "Usage for %s: \n"
    "      olvex -r reference.fasta -i input.bam [olvex_options] \\\n"
    "         --algo %s [algo_options] output.tsv\n";

// The table starts at 4 throughout, so any byte used as an index gives a value from 0 to 4 and
// stays inside a row of five counters. The lower-case entry comes from shifting the letter: 'C' -
// 'A' + 'a' is 'c', and both map to 1.
void fillBaseCode() {
    baseCode.fill(4);
    const char letters[] = "ACGTN";
    for (int i = 0; i < 5; ++i) {
        baseCode[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
        baseCode[static_cast<uint8_t>(letters[i] - 'A' + 'a')] = static_cast<uint8_t>(i);
    }
}

// A whole number as the shared parser reads it, for the rows whose range
// has a message of its own.
bool readWholeInt(const char* text, int& value) {
    // Parsed wide and narrowed only after the range test, so 3000000000 is refused and does not
    // wrap to a negative int.
    long long v = 0;
    if (readDecimalInteger(text, v) != 0 || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// A NaN or an infinity is read, to be refused by the range after it.
bool readWholeReal(const char* text, double& value) { return readDecimalReal(text, value) != EINVAL; }

}  // namespace

// ---------------------------------------------------------------- the algo

Somdosage::Somdosage(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    static std::once_flag filled;
    // Several instances may be constructed, even at the same time; call_once lets one of them fill
    // the table while the others wait until it is complete.
    std::call_once(filled, fillBaseCode);

    // The options are bound to the members themselves, so a default is whatever the member's
    // initialiser in the class holds, and an option left out keeps it.
    AlgoOptions options;
    declareTumorSample(options, tumorSample_, "Tumor sample name");
    declareNormalSample(options, normalSample_, "Normal sample name")
        .checked("debug", nullptr,
                 [](const char* arg) {
                     int level = 0;
                     if (!readWholeInt(arg, level) || level < 0) return false;
                     somdosageDebugLevel = level;
                     return true;
                 })
        .readsNumber()
        .range(OptionRange::count())
        .shownAs([] { return std::to_string(somdosageDebugLevel.load()); })
        .custom("tan_normal", 1, "Input tangent normal file for the tumor sample.",
                [this](const char* arg) {
                    // The file is loaded while the options are being parsed. The table stays in a
                    // local until its matrix is known to exist, so tangentNormal_, once set, has a
                    // matrix that open can dereference without a test.
                    auto table = std::make_unique<CoverageTable>(readCoverage(arg, true, false));
                    if (!table->matrix) throw std::invalid_argument("Failed to load tangent normal input file.");
                    tangentNormal_ = std::move(table);
                    tangentNormalPath_ = arg;
                })
        .readsFile()
        .text("cnv", cnvPath_, "Input CNV variant call result file for the tumor sample.")
        .readsFile()
        .integer("min_map_qual", minMapQual_, "Minimum mapping quality (default: 30)")
        .range(OptionRange::quality())
        .integer("min_base_qual", minBaseQual_, "Minimum base quality (default: 20)")
        .range(OptionRange::quality())
        .integer("min_raw_reads", minRawReads_, "Minimum number of reads at a locus (default: 15)")
        .range(OptionRange::count())
        .checked("pThresh",
                 "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)",
                 [this](const char* arg) {
                     double v = 0;
                     if (!readWholeReal(arg, v)) return false;
                     // Written as a negated range, not as v < 0 || v > 1, because every comparison
                     // with NaN is false: this form refuses NaN, the other would let it through.
                     if (!(v >= 0 && v <= 1)) throw std::invalid_argument("pThresh should be between 0 and 1.");
                     pThresh_ = v;
                     return true;
                 })
        .readsNumber(true)
        .range(OptionRange::fraction())
        .boundTo(pThresh_)
        .flag("no_merge_neutral", noMergeNeutral_, "Whether to merge neutral segments from the CNV result.")
        .checked("max_snp_iter", "Maximum number of iteration for SNP segmentation.",
                 [this](const char* arg) {
                     int v = 0;
                     if (!readWholeInt(arg, v)) return false;
                     if (v <= 0) throw std::invalid_argument("Maximum SNP segmentation iteration has to be positive.");
                     maxSnpIter_ = v;
                     return true;
                 })
        .readsNumber()
        .range(OptionRange::atLeast(1))
        .boundTo(maxSnpIter_)
        .checked("min_snp_width", "Mininum SNP segment width.",
                 [this](const char* arg) {
                     int v = 0;
                     if (!readWholeInt(arg, v)) return false;
                     if (v < 2 || v > 5)
                         throw std::invalid_argument("Minimum SNP segmentation width has to be between 2 and 5.");
                     minSnpWidth_ = v;
                     return true;
                 })
        .readsNumber()
        .range(OptionRange::between(2, 5))
        .boundTo(minSnpWidth_)
        .text("tumor_het", tumorHetPath_, "Tumor pileup file.")
        .readsFile()
        .integer("num_copyratio_samples", numCopyRatioSamples_, "Number of copy ratio MCMC sampling iterations.")
        .range(OptionRange::atLeast(2))
        .integer("num_allelefraction_samples", numAlleleFractionSamples_,
                 "Number of allele fraction MCMC sampling iterations.")
        .range(OptionRange::atLeast(2))
        .integer("num_copyratio_burnin", numCopyRatioBurnin_, "Number of copy ratio burn-ins to discard.")
        .range(OptionRange::count())
        .integer("num_allelefraction_burnin", numAlleleFractionBurnin_,
                 "Number of allele fraction burn-ins to discard.")
        .range(OptionRange::count())
        .real("copyratio_thresh", copyRatioThresh_,
              "Number of 95% credible interval widths to use for copy\nratio segment merging.")
        .range(OptionRange::atLeast(0))
        .real("allelefraction_thresh", alleleFractionThresh_,
              "Number of 95% credible interval widths to use for allele\nfraction segment merging.")
        .range(OptionRange::atLeast(0))
        .integer("segment_merging_iter", segmentMergingIter_, "Maximum number of similar segment merging iterations.")
        .range(OptionRange::count())
        // A period: every 0 iterations is none.
        .integer("resample_after_iterations", resampleAfterIterations_,
                 "Number of iterations after which MCMC sampling is\nupdated.")
        .range(OptionRange::atLeast(1))
        .readFlagMask(readFlagMask_, kLockedFlags)
        .unknownOptionText(": invalid option")
        .usage(kSomdosageUsage);
    // Leaving here skips every check below, so the object has no output prefix and may lack its
    // inputs.
    if (!options.parse(*this, argc, argv)) return;
    outputPrefix_ = options.args().front();
    // The draws kept are those after the burn-in: with none left, every
    // posterior summary of the close would fail after the whole traversal.
    for (const auto& [burnIn, burnInName, samples, samplesName] :
         {std::tuple{numCopyRatioBurnin_, "num_copyratio_burnin", numCopyRatioSamples_, "num_copyratio_samples"},
          std::tuple{numAlleleFractionBurnin_, "num_allelefraction_burnin", numAlleleFractionSamples_,
                     "num_allelefraction_samples"}})
        if (burnIn >= samples)
            throw std::invalid_argument(name + ": " + burnInName + " " + std::to_string(burnIn) + " is not below " +
                                        samplesName + " " + std::to_string(samples));

    if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
    if (somdosageDebugLevel != 0) printSettings();
    if (!ctx->intervals) throw std::invalid_argument(name + ": missing interval list or bed file.");
    if (tumorSample_.empty() || normalSample_.empty())
        throw std::invalid_argument(name + ": required to specify tumor and normal sample name.");
    checkTumorNormalNames(name, tumorSample_, normalSample_);
    if (!tangentNormal_) throw std::invalid_argument(name + ": missing tangent normal input file");
    if (cnvPath_.empty()) throw std::invalid_argument(name + ": missing CNV variant call input file");
    // Decides the mode for the whole run: whether open looks up samples or reads a pileup file,
    // whether step, stop and accumulate do any work, and whether close writes the two site files.
    noReadInputs_ = ctx->cache == nullptr;

    // The prefix names no file of its own; the files made from it do.
    if (!outputPaths.empty() && outputPaths.front() == outputPrefix_) outputPaths.erase(outputPaths.begin());
    // Each output is tried now, so that a bad prefix or an unwritable directory ends the run
    // before the traversal and not in close. The two site files are on the list only when there
    // are reads to make them from.
    std::vector<std::string> created;
    if (!noReadInputs_) created = {normalHetPath(), tumorHetPath()};
    for (const char* suffix : {".seg", ".af.param", ".cr.param"}) created.push_back(outputPrefix_ + suffix);
    for (const std::string& path : created) {
        if (int err = outputCreatable(path))
            throw std::invalid_argument(
                errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), strerror(err)));
        outputPaths.push_back(path);
    }
}

// Defined here and not in the class because the unique_ptr members hold types the header only
// declares; deleting them needs the full definitions included above.
Somdosage::~Somdosage() = default;

void Somdosage::printSettings() const {
    // The run's command line has the credentials of URLs taken out already.
    printMessage("cmdline = %s.\n", ctx->commandLine.c_str());
    printMessage("tumor_sample = %s.\n", tumorSample_.c_str());
    printMessage("normal_sample = %s.\n", normalSample_.c_str());
}

// The order matters. The tumor column is found first, so a wrong sample name fails early;
// alignTargets then fills targets_, the table is aligned to that list, and only then is the column
// taken, so that value i belongs to target i when the segment file is read against both.
void Somdosage::open() {
    Algo::open();

    TargetWeightMatrix& table = *tangentNormal_->matrix;
    const std::vector<const char*>& columns = table.columnNames();
    // Stays -1 when no column carries the name. The loop does not stop at a match, so with a
    // repeated column name the last one is used.
    int tumorColumn = -1;
    for (size_t c = 0; c < columns.size(); ++c)
        if (tumorSample_ == columns[c]) tumorColumn = static_cast<int>(c);
    if (tumorColumn < 0)
        throw std::invalid_argument(name + ": Tumor sample is not found in the tangent norm input file.");

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&contigs, &byName);
    targetsByContig_.clear();
    // Kept by contig name for the engines, which look up their shard's contig in step. The spans
    // keep the order of the interval list, and step relies on that order being ascending.
    for (const auto& [contig, list] : ctx->intervals->targets()) {
        std::vector<Span>& spans = targetsByContig_[contig];
        for (const IntervalEntry& entry : list) spans.push_back({entry.interval.start, entry.interval.end});
    }

    alignTargets(contigs, byName);
    table.alignToTargets(targets_);
    tumorValues_ = table.columnValues(tumorColumn);
    cnvSegments_ = Segments::readSegmentFile(tumorSample_, cnvPath_.c_str(), targets_, tumorValues_.get());
    if (!cnvSegments_) throw std::invalid_argument("Failed to load CNV variant call input file.");

    if (noReadInputs_) {
        // tumorHetPath_ is the input named by the tumor_het option; the method tumorHetPath()
        // builds an output name from the prefix. The two are unrelated, and a run without reads
        // uses only the first.
        if (tumorHetPath_.empty())
            throw std::invalid_argument(
                "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        ContigLengths lengths;
        for (const Contig& contig : contigs) lengths.emplace(contig.name, contig.length);
        tumorHets_ = readHetPileups(tumorHetPath_, &lengths);
        return;
    }
    findSamples();
}

// Example: rows on chr2, chr2, chr1, chr2, chrX and a reference holding chr1 then chr2. The first
// runs are chr2 [0,2), chr1 [2,3) and chrX [4,5). targets_ becomes rows 2, 0, 1; row 3 is counted
// as lying apart from its contig's first run and row 4 as lying on a contig the reference lacks.
void Somdosage::alignTargets(const std::vector<Contig>& contigs, const std::map<std::string, int>& byName) {
    const std::vector<const Target*>& rows = tangentNormal_->matrix->targets();
    // The first run of consecutive rows of each contig: [begin, end).
    std::map<std::string, std::pair<size_t, size_t>, std::less<>> firstRun;
    for (size_t r = 0; r < rows.size();) {
        size_t end = r + 1;
        while (end < rows.size() && rows[end]->contig == rows[r]->contig) ++end;
        // emplace does nothing when the contig is already in the map, which is what keeps the
        // first run and ignores the later ones.
        firstRun.emplace(rows[r]->contig, std::make_pair(r, end));
        r = end;
    }
    // Rows the alignment leaves out are counted in a warning: those on
    // contigs the reference lacks, and those after their contig's first run.
    struct Unused {
        size_t rows = 0;
        std::set<std::string> contigs;
    } lacking, later;
    for (size_t r = 0; r < rows.size(); ++r) {
        // The lookup cannot fail, since the loop above entered every row's contig. The reference
        // is tested before the run, so a stray row on an unknown contig is counted once, under
        // lacking.
        const auto run = firstRun.find(rows[r]->contig);
        Unused* unused = !byName.count(rows[r]->contig)                     ? &lacking
                         : r < run->second.first || r >= run->second.second ? &later
                                                                            : nullptr;
        if (unused) {
            ++unused->rows;
            unused->contigs.insert(rows[r]->contig);
        }
    }
    const std::string file = "the tangent-normal file " + tangentNormalPath_;
    auto warn = [&](const Unused& unused, const char* where) {
        if (unused.rows == 0) return;
        std::string names;
        for (const std::string& c : unused.contigs) names += (names.empty() ? "" : ", ") + c;
        printMessage("Warning: %s: %zu rows of %s lie %s (%s); they are not used\n", name.c_str(), unused.rows,
                     displayName(file).c_str(), where, names.c_str());
    };
    warn(lacking, "on contigs the reference lacks");
    warn(later, "apart from the first run of rows of their contig");

    targets_.clear();
    // Walking the reference and not the table gives the reference order; a contig without rows is
    // passed over.
    for (const Contig& contig : contigs) {
        auto run = firstRun.find(contig.name);
        if (run == firstRun.end()) continue;
        // The whole run is checked before any of it is added. A target may end exactly at the
        // contig's length, as stop is compared with a strict greater-than. The index r serves both
        // rows and lines, so the message names the line of the offending row.
        for (size_t r = run->second.first; r < run->second.second; ++r)
            if (rows[r]->stop > uint32_t(contig.length))
                throwTableLine(tangentNormalPath_.c_str(), tangentNormal_->lines[r],
                               "the target " + rows[r]->name + " ends at " + std::to_string(rows[r]->stop) +
                                   ", past the end of " + contig.name + " (" + std::to_string(contig.length) +
                                   " bases)");
        targets_.insert(targets_.end(), rows.begin() + static_cast<long>(run->second.first),
                        rows.begin() + static_cast<long>(run->second.second));
    }
}

// Needs a read cache, so open calls it only after the branch for runs without reads has returned.
// The indexes found here are what step compares with each read's sample, and they must be set
// before the traversal starts.
void Somdosage::findSamples() {
    const BamInputSet* inputs = ctx->cache->getInputSet();
    for (size_t i = 0; i < inputs->samples.size(); ++i) {
        if (tumorSample_ == inputs->samples[i]) tumorIndex_ = static_cast<int>(i);
        if (normalSample_ == inputs->samples[i]) normalIndex_ = static_cast<int>(i);
    }
    if (tumorIndex_ < 0) throw std::invalid_argument("Tumor sample not found in the input BAM file.");
    if (normalIndex_ < 0) throw std::invalid_argument("Normal sample not found in the input BAM file.");
}

// Runs on the complete site lists, so every shard must have been accumulated. The site files are
// written before the lock is taken, because only the steps after it draw on the process-wide
// state; the lock is then held to the end of the function.
void Somdosage::close() {
    if (!noReadInputs_) {
        writeHets(normalHetPath(), normalHets_, true, "Failed to create normal pileup output file ");
        writeHets(tumorHetPath(), tumorHets_, false, "Failed to create tumor pileup output file ");
    }
    // The optimiser and generator the segmentation, the joining and the
    // models draw from are process-wide.
    std::lock_guard<std::mutex> hold(copyNumberLock());
    // Done before the joining below, so that the breakpoints between merged neutral segments do
    // not reach the joint list.
    if (!noMergeNeutral_) cnvSegments_->mergeNeutralSegments();
    segmentTumorHets();
    const bool verbose = somdosageDebugLevel != 0;
    if (verbose)
        printMessage("Number of SNP segments: %u.\nMerging SNP and CNV segments.\n",
                     static_cast<unsigned>(allelicFraction_->segmentCount()));
    // Reads allelicFraction_, which segmentTumorHets has just created; the two calls cannot change
    // places.
    std::vector<JointSegment> joint = mergeCnvAndSnpSegments(*allelicFraction_, *cnvSegments_);
    for (JointSegment& s : joint) s.updateBounds();
    joint = mergeSmallSegments(*allelicFraction_, std::move(joint), minSnpWidth_);
    if (verbose)
        printMessage("Number of segments after initial merging: %u.\nStarts merging neighboring similar segments.\n",
                     static_cast<unsigned>(joint.size()));

    // The joint list is moved into the modeller, so from here on the segments are those in
    // modeller.segments and joint must not be read. The modeller gets a plain pointer to the
    // allelic data, which this object goes on owning.
    ACNVModeller modeller(std::move(joint), allelicFraction_.get(), numCopyRatioSamples_, numCopyRatioBurnin_,
                          numAlleleFractionSamples_, numAlleleFractionBurnin_);
    modeller.fit();
    // The first callback does one merging round and returns the segment counts around it: a pair
    // of 12 and 9 means three segments were merged away, and equal counts mean the round changed
    // nothing. The second fits the model again to the segments as they then stand.
    runMergingRounds(
        segmentMergingIter_, resampleAfterIterations_, verbose ? messageFile() : nullptr,
        [&] {
            const size_t before = modeller.segments.size();
            modeller.mergeSimilarSegments(copyRatioThresh_, alleleFractionThresh_);
            return std::make_pair(before, modeller.segments.size());
        },
        [&] { modeller.fitModel(); });
    modeller.writeResults(outputPrefix_, tumorSample_);
}

// Under copyNumberLock().
void Somdosage::segmentTumorHets() {
    allelicFraction_ = std::make_unique<AllelicFraction>();
    allelicFraction_->coop = ctx->coop;
    // Assigned without a move, so tumorHets_ still holds its sites for the accessor after close.
    // The input has to be in place before the sites are grouped and initialised, and both of those
    // come before the segmentation.
    allelicFraction_->input = tumorHets_;
    allelicFraction_->groupByContig();
    allelicFraction_->initSites();
    if (somdosageDebugLevel != 0) printMessageText("Performing SNP segmentation.\n");
    allelicFraction_->segment(maxSnpIter_);
}

void Somdosage::writeHets(const std::string& path, const std::vector<HetPileup>& list, bool header,
                          const char* openFailure) const {
    FILE* out = fopenCreated(path);
    if (!out) throw std::invalid_argument(openFailure + path + ", " + strerror(errno));
    // Of the two files only the normal's gets a column line; close passes false for the tumor's,
    // whose rows begin at once.
    if (header) fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", out);
    // Positions are held 0-based and written 1-based: a site held as 99 is printed as 100.
    for (const HetPileup& h : list)
        fprintf(out, "%s\t%u\t%d\t%d\n", h.contig.c_str(), h.position + 1, h.refCount, h.altCount);
    // A write that failed leaves its error on the stream; either way the
    // file is incomplete and is taken back.
    if (const int err = closeWritten(out)) {
        removeCreatedFile(path);
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), strerror(err)));
    }
}

// Takes ownership at once, so the result is freed on the early return too. The cast relies on stop
// creating this class's own Result. Sites are only appended, so the final order is the order in
// which the shards arrive here.
void Somdosage::accumulate(const Shard*, Algo::Result* result) {
    std::unique_ptr<Result> owned(static_cast<Result*>(result));
    if (noReadInputs_) return;
    // The first non-empty list is taken over whole; later ones are moved element by element onto
    // the end, which saves copying the contig strings.
    auto append = [](std::vector<HetPileup>& to, std::vector<HetPileup>& from) {
        if (to.empty())
            to = std::move(from);
        else
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(normalHets_, owned->normalHets);
    append(tumorHets_, owned->tumorHets);
}

// The engine works through the thread's own context, not the one the algo was built with, and
// reaches the settings through the owner, which must outlive it.
Algo::Engine* Somdosage::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Example: at depth 15 with a largest count of 11 this is 2 P(X <= 4) = 2 * 1941 / 32768, about
// 0.118, which passes the default threshold of 0.05. With a largest count of 12 it is 2 * 576 /
// 32768, about 0.035, which does not.
double Somdosage::hetPValue(int depth, int largest) {
    const boost::math::binomial_distribution<double> coin(depth, 0.5);
    return 2 * boost::math::cdf(coin, depth - largest);
}

// An estimate: 1024 bytes stand for the fixed part. Unused vector capacity is left out, while a
// short contig name kept inside the string object is counted twice.
size_t Somdosage::Result::memoryUsage() const {
    size_t bytes = 1024;
    for (const auto* list : {&tumorHets, &normalHets})
        for (const HetPileup& h : *list) bytes += sizeof h + h.contig.capacity();
    return bytes;
}

// ---------------------------------------------------------------- the engine

Somdosage::Engine::Engine(AlgoContext* ctx, Somdosage* algo) : Algo::Engine(ctx, algo), owner_(algo) {}

// Clearing the contig name makes the next step look up its spans again and restart the cursor even
// on the same contig; a cursor left from the previous shard could skip intervals that come
// earlier. The leastMinority_ table is kept, as it depends only on depth and threshold.
void Somdosage::Engine::start() {
    Algo::Engine::start();
    targetCursor_ = 0;
    contig_.clear();
    spans_ = nullptr;
}

bool Somdosage::Engine::testSite(const int32_t counts[5], char refBase, int32_t& refCount, int32_t& altCount,
                                 bool isNormal) {
    refCount = 0;
    altCount = 0;
    // N bases are left out of d but added back for the minimum-depth test: 12 called bases and 3 N
    // reach a minimum of 15, yet the binomial test then runs at depth 12.
    const int32_t d = counts[0] + counts[1] + counts[2] + counts[3];
    if (d + counts[4] < owner_->minRawReads_) return false;
    const int32_t e = counts[baseCode[static_cast<uint8_t>(refBase)]];
    if (isNormal) {
        const int32_t f = std::max(std::max(counts[0], counts[1]), std::max(counts[2], counts[3]));
        // f == d has to be tested separately, because leastMinority can be 0. At depth 5, 2 P(X <=
        // 0) is 0.0625, above 0.05, so without this test a site where all five bases agree would
        // count as heterozygous. The f == 0 test keeps depth 0 away from the binomial.
        if (f == 0 || f == d || d - f < leastMinority(d)) return false;
    }
    refCount = e;
    // Everything that is not the reference base counts as alternate, whichever letters it is made
    // of. With reference A and counts A 9, G 6 the result is 9 and 6; with C 8, G 7 and no A it is
    // 0 and 15.
    altCount = d - e;
    return true;
}

int32_t Somdosage::Engine::leastMinority(int32_t depth) {
    // The test's P value grows with the count d - f of the bases other than
    // the largest: one search per depth finds the least count it passes at,
    // and each site then costs one comparison.
    if (static_cast<size_t>(depth) >= leastMinority_.size()) leastMinority_.resize(size_t(depth) + 1, -1);
    // The reference is taken after the resize, which can move the storage.
    int32_t& least = leastMinority_[size_t(depth)];
    // At depth 15 and threshold 0.05 the search rejects 0 to 3 and stops at 4, so a split of 11 to
    // 4 passes and 12 to 3 fails. The result is stored, and later sites of that depth skip the
    // search. The negated comparison matches the strict rule that a P value equal to the threshold
    // is not heterozygous.
    if (least < 0) {
        least = 0;
        while (least <= depth && !(hetPValue(depth, depth - least) > owner_->pThresh_)) ++least;
    }
    return least;
}

void Somdosage::Engine::countBases(const Read& read, uint32_t first, uint32_t end, int32_t offset, uint32_t windowStart,
                                   int32_t* counts) const {
    const char* seq = read.getSeq();
    const uint8_t* qual = read.getQual();
    const int minQual = owner_->minBaseQual_;
    const uint8_t* inTarget = inTarget_.data() + (first - windowStart);
    // Counters lie in rows of five per window position: with the window at 1000 and the block at
    // 1003, counting starts at element 15. The loop moves the position, read offset, interval flag
    // and counter row together, and a skipped base must still advance all four.
    int32_t* at = counts + size_t(first - windowStart) * 5;
    for (uint32_t p = first; p < end; ++p, ++offset, ++inTarget, at += 5)
        if (*inTarget && qual[offset] >= minQual) ++at[baseCode[static_cast<uint8_t>(seq[offset])]];
}

void Somdosage::Engine::step(uint32_t from, uint32_t to) {
    // Set before the early returns, so every path through the function leaves it at the window's
    // end.
    needFrom = to;
    if (owner_->noReadInputs_ || to <= from) return;

    static ProfileCounters* const fetching = ProfileTimer::lookup("fetch_ref");
    static ProfileCounters* const locating = ProfileTimer::lookup("initial_location");
    static ProfileCounters* const counting = ProfileTimer::lookup("find_interval");

    ProfileTimer fetchTimer(fetching);
    ref_.resize(to - from);
    const int fetched = ctx->reference->fetch(ctx->shard.contig, from, to, ref_.data());
    fetchTimer.stop();
    if (fetched <= 0) return;
    // The fetch may return fewer bases than asked for, so everything below is sized by v and ends
    // at last, never at to; ref_ holds no fetched base beyond v.
    const uint32_t v = static_cast<uint32_t>(fetched), last = from + v;

    if (contig_.empty() || contig_ != ctx->shard.contig) {
        contig_ = ctx->shard.contig;
        targetCursor_ = 0;
        // spans_ points into the owner's map, which open fills and the traversal leaves unchanged,
        // so the pointer stays valid between steps.
        auto found = owner_->targetsByContig_.find(contig_);
        spans_ = found == owner_->targetsByContig_.end() ? nullptr : &found->second;
    }
    if (!spans_ || spans_->empty()) return;

    ProfileTimer locateTimer(locating);
    inTarget_.assign(v, 0);
    bool any = false;
    const std::vector<Span>& spans = *spans_;
    // Skipping and stopping early both need ascending spans and windows that move forward within a
    // shard.
    for (size_t i = targetCursor_; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (s.end <= from) continue;
        if (s.start >= last) break;
        // The cursor rests on the last span that overlaps, not on the one after it, because that
        // span may reach into the next window. With a span [90,250) and windows [0,100) and
        // [100,200), the first marks offsets 90 to 99 and the second finds the same span again and
        // marks 0 to 99.
        targetCursor_ = i;
        const uint32_t a = std::max(s.start, from) - from, b = std::min(s.end, last) - from;
        std::fill(inTarget_.begin() + a, inTarget_.begin() + b, uint8_t(1));
        any = true;
    }
    locateTimer.stop();
    // A window without targets ends here, before the counters are cleared and the reads fetched.
    if (!any) return;

    tumorCounts_.assign(size_t(v) * 5, 0);
    normalCounts_.assign(size_t(v) * 5, 0);

    ProfileTimer countTimer(counting);
    reads_.clear();
    ctx->cache->getReads(from, last, owner_->readFlagMask_, reads_);
    const int tumor = owner_->tumorIndex_, normal = owner_->normalIndex_, minMapQual = owner_->minMapQual_;
    CigarCursor c;
    for (const Read* read : reads_) {
        // A read without a read group cannot be assigned to a sample, and the pointer is followed
        // just below, so this test has to come first.
        if (read->len == 0 || read->pos == read->end || !read->readGroup || read->mapq < minMapQual) continue;
        const int sample = read->readGroup->sampleIndex;
        if (sample != normal && sample != tumor) continue;
        int32_t* counts = sample == normal ? normalCounts_.data() : tumorCounts_.data();
        // Only aligned blocks cut to the window are visited, so inserted and clipped bases are not
        // counted, and countBases never receives a position outside its counters.
        CigarCursor::init(*read, c, from, last, CIGAR_KIND_MATCH);
        while (CigarCursor::next(*read, c)) countBases(*read, c.sloc, c.eloc, c.soff, from, counts);
    }
    reads_.clear();
    countTimer.stop();

    for (uint32_t k = 0; k < v; ++k) {
        // A reference base other than A, C, G or T makes no site: its
        // reference count would be the N count.
        if (!inTarget_[k] || baseCode[static_cast<uint8_t>(ref_[k])] > 3) continue;
        // Left unset on purpose: testSite writes zero to both before it can return, and refills
        // them for the tumor after the normal's values have been stored.
        int32_t refCount, altCount;
        // The normal decides first, so each tumor site has a normal site at the same position,
        // while a normal site may have no tumor partner.
        if (!testSite(normalCounts_.data() + size_t(k) * 5, ref_[k], refCount, altCount, true)) continue;
        normalHets_.push_back({contig_, from + k, refCount, altCount});
        // The tumor needs only the minimum depth. A column made up of N bases can reach it and
        // still give 0 and 0, which carries no allele fraction, so it is dropped.
        if (testSite(tumorCounts_.data() + size_t(k) * 5, ref_[k], refCount, altCount, false) &&
            (refCount != 0 || altCount != 0))
            tumorHets_.push_back({contig_, from + k, refCount, altCount});
    }
}

Algo::Result* Somdosage::Engine::stop() {
    // Handed out as a raw pointer that accumulate takes over. Without reads an empty result is
    // still returned, as accumulate expects an object to own.
    auto result = new Result;
    if (!owner_->noReadInputs_) {
        result->normalHets = std::move(normalHets_);
        result->tumorHets = std::move(tumorHets_);
    }
    // A moved-from vector has no guaranteed content, so both are set to empty explicitly;
    // otherwise sites of this shard might turn up again in the next.
    normalHets_ = {};
    tumorHets_ = {};
    return result;
}

static TemplateAlgoBuilder<Somdosage> somdosageBuilder("Somdosage", "_Somdosage");

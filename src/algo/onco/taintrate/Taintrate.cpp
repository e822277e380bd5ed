/*
 * Estimates, per category of reads, how much foreign DNA the reads hold, by collecting bases at
 * sites where the sample is homozygous for a population's minor allele. The constructor fixes the
 * options and the category list; open prepares the shared caches, grid and totals that engines are
 * built on. In each engine, start, a run of step calls and stop turn a shard into a Result, which
 * accumulate moves into the totals. close then estimates each category from those records, writes
 * the table and frees the totals, so nothing may be accumulated after it.
 */
#include "algo/onco/taintrate/Taintrate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/DataReader.h"
#include "algo/ReferenceVcf.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/pair/SomaticTables.h"
#include "base/CFile.h"
#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Logger.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

const char kTaintrateUsage[] =
    "Usage for %s:\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n         --algo %s [algo_options] "
    "output.txt\n\n";
const char kBaseReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\t"
    "minor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";
const char kTableHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";
// Indexed by an element's base number: 0 to 3 are the letters that get counted, and printPileup
// maps all higher numbers to the last entry.
const char kLetters[] = "ACGTN";

// The finest grid: each site's record holds a double per bin.
constexpr double kMaxBins = 1e6;
// Pileups keep room for this many elements between windows.
constexpr size_t kSitePileupRoom = 1000;

Logger& taintrateLogger() {
    static Logger log("Taintrate");
    return log;
}

// True for a text of exactly one character. The first test must come first: on an empty text it
// stops before text[1], which would lie past the terminator. As an ALT, "G" passes while "GT" and
// the two-allele "G,T" do not.
bool singleLetter(const char* text) { return text[0] != '\0' && text[1] == '\0'; }

}  // namespace

// Parses the options and fixes the categories. The order of categoryNames matters beyond the
// names: inCategory compares a position in this list with the sample or read group index that a
// read carries.
Taintrate::Taintrate(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    AlgoOptions options;
    options
        .checked("type", "One estimate per SAMPLE, per READGROUP or for the whole input, META\n(default: META)",
                 [this](const char* arg) {
                     // Compared exactly, so "sample" is refused. Returning false leaves param.type
                     // as it was and reports the value as invalid.
                     const std::string t = arg;
                     if (t == "META")
                         param.type = META;
                     else if (t == "SAMPLE")
                         param.type = SAMPLE;
                     else if (t == "READGROUP")
                         param.type = READGROUP;
                     else
                         return false;
                     return true;
                 })
        .invalidText(": invalid type (must be SAMPLE, READGROUP or META) ")
        .words({"SAMPLE", "READGROUP", "META"}, AlgoOptions::WordCase::EXACT)
        .shownAs([this] {
            return std::string(param.type == SAMPLE ? "SAMPLE" : param.type == READGROUP ? "READGROUP" : "META");
        })
        .integer("min_base_qual", param.min_base_qual, "Minimum base quality (default: 20)")
        .range(OptionRange::quality())
        .integer("min_map_qual", param.min_map_qual, "Minimum read mapping quality (default: 20)")
        .range(OptionRange::quality())
        .real("trim_frac", param.trim_frac, "Largest fraction of sites trimmed per category (default: 0.01)")
        .range(OptionRange::fraction())
        .real("trim_thresh", param.trim_thresh, "Trimming threshold on p(f>=0.5) (default: 0.95)")
        .range(OptionRange::fraction())
        .real("beta_thresh", param.trim_thresh)
        .range(OptionRange::fraction())
        .checked("precision", "Contamination grid step in percent, above 0 (default: 0.1)",
                 [this](const char* arg) {
                     // The comparison is written as !(v > 0) so that a NaN is refused along with
                     // zero and negatives. The bin limit refuses steps below 0.0001: the default
                     // 0.1 gives 100 / 0.1 = 1000 steps, while 0.00005 would give 2000000.
                     double v = 0;
                     // Above 0, and no finer than a million bins.
                     if (readDecimalReal(arg, v) != 0 || !(v > 0) || 100 / v > kMaxBins) return false;
                     param.precision = v;
                     return true;
                 })
        .readsNumber(true)
        .range(OptionRange::between(100 / kMaxBins, 100))
        .boundTo(param.precision)
        .integer("min_basecount", param.min_basecount, "Minimum number of counted bases per category (default: 500)")
        .range(OptionRange::count())
        .text("population", param.population, "Population whose frequencies are used (default: CEU)")
        .integer("min_depth", param.min_depth)
        .range(OptionRange::count())
        .integer("trim_interval", param.trim_interval)
        .range(OptionRange::count())
        .integer("min_genotype_depth", param.min_genotype_depth)
        .range(OptionRange::count())
        .real("min_genotype_ratio", param.min_genotype_ratio)
        .range(OptionRange::fraction())
        .real("min_ug_likelihood", param.min_ug_likelihood)
        .range(OptionRange::atLeast(0))
        .text("pop_vcf", popVcf, "Population VCF with allele frequencies (required)")
        .readsFile()
        .emptyRefusal(": must provide population vcf name")
        .text("genotype_vcf", genotypeVcf, "Genotype VCF of the sample (required)")
        .readsFile()
        .emptyRefusal(": must provide genotype vcf name")
        .text("base_report", baseReport, "Per-site base report output file")
        .writesFile()
        .readFlagMask(param.read_flag_mask, 0x204u)
        .unknownOptionText(": unknown option ")
        .usage(kTaintrateUsage);
    // When parse returns false the object stays without an output name or categories, and the
    // checks below are not reached.
    if (!options.parse(*this, argc, argv)) return;
    output = options.args().front();
    checkInputs(true, true);
    // A required option that was never given leaves its string empty, so it is caught here before
    // any file is opened.
    if (output.empty()) throw std::invalid_argument(name + ": must provide valid output file name");
    if (popVcf.empty()) throw std::invalid_argument(name + ": must provide population vcf name");
    if (genotypeVcf.empty()) throw std::invalid_argument(name + ": must provide genotype vcf name");

    // META needs no input header, so its single category exists even without a cache. The other
    // two types take their names from the header, and without one the list stays empty.
    const BamInputSet* inputs = ctx->cache ? ctx->cache->getInputSet() : nullptr;
    if (param.type == META) {
        categoryNames.push_back("META");
    } else if (inputs && param.type == SAMPLE) {
        for (const char* sample : inputs->samples) categoryNames.push_back(sample);
    } else if (inputs) {
        for (const ReadGroup& group : inputs->readGroups) categoryNames.push_back(group.id);
    }
}

// Stops at the first record that names the population, so a valid run reads little of the file.
// Only a failing run reads it to the end, which is what lets the error list everything the file
// holds.
void Taintrate::checkPopulation() const {
    // Read from the start until a record gives the population: in a file
    // that holds it, its first record does.
    DataLines lines(popVcf, readkind::kVcfStream, name + ": --pop_vcf");
    if (!lines.opened())
        throw std::runtime_error(errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), popVcf.c_str(),
                                              strerror(lines.openError())));
    std::vector<std::string> held;
    while (lines.next()) {
        const std::string& line = lines.line();
        if (line.empty() || line[0] == '#') continue;
        // Steps over seven tabs to the start of the eighth column, INFO. A line with fewer tabs
        // turns the position into npos, which ends the loop early.
        size_t at = 0;
        for (int tabs = 0; tabs < 7 && at != std::string::npos; ++tabs) {
            at = line.find('\t', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) continue;  // the VCF reader names a short record
        // Marks where this record's names begin in the list. The names before it are already
        // unique, so the search for a match and the removal of duplicates need to start only here.
        const size_t first = held.size();
        // With INFO as the last column the second find gives npos, and the resulting huge length
        // is cut by substr to the rest of the line.
        appendPopulations(std::string_view(line).substr(at, line.find('\t', at) - at), held);
        for (size_t k = first; k < held.size(); ++k)
            if (held[k] == param.population) return;
        // Each population once, in the order first given.
        for (size_t k = first; k < held.size();)
            if (std::find(held.begin(), held.begin() + long(first), held[k]) != held.begin() + long(first) ||
                std::find(held.begin() + long(first), held.begin() + long(k), held[k]) != held.begin() + long(k))
                held.erase(held.begin() + long(k));
            else
                ++k;
    }
    std::string list;
    for (const std::string& p : held) list += (list.empty() ? "" : ", ") + p;
    throw std::invalid_argument(errorMessage("%s: --population %s is not in --pop_vcf %s, which holds %s\n",
                                             name.c_str(), escapeControlChars(param.population).c_str(), popVcf.c_str(),
                                             list.empty() ? "no population" : escapeControlChars(list).c_str()));
}

Taintrate::~Taintrate() {
    // Reached with an open file only when the run ended before close, for example by an exception.
    // close empties the pointer first, so the file is not closed twice.
    if (baseReportFile) fclose(std::exchange(baseReportFile, nullptr));
}

// Everything the engines share is made here, so it has to run before newEngine: an engine's
// constructor copies from the two caches, and its start reads categoryCount.
void Taintrate::open() {
    if (ctx->mode == HELP_MODE) return;
    Algo::open();
    debugLevel = int(kDebugLevel.value());  // 1 the per-site lines, 2 the estimate
    // Done before the caches are opened, so a mistyped population name ends the run at once
    // instead of after all reads were processed.
    checkPopulation();
    population = openReferenceVcf(*this, "pop_vcf", popVcf, false);
    genotypes = openReferenceVcf(*this, "genotype_vcf", genotypeVcf, false);
    somaticTables();
    grid = std::make_unique<ContaminationGrid>(param.precision);
    totals = std::make_unique<Result>();
    // One list per category even if it stays empty, because accumulate and writeTable index the
    // lists by category number.
    totals->categories.resize(categoryCount());
    if (baseReport.empty()) return;
    baseReportFile = fopenCreated(baseReport);
    if (!baseReportFile) {
        // errno is saved first because the printing calls in between may change it.
        const int err = errno;
        printMessage("%s: %s\n", displayName(baseReport).c_str(), strerror(err));
        throw std::runtime_error(name + ": failed to open output file");
    }
    if (fputs(kBaseReportHeader, baseReportFile) == EOF) {
        const int err = errno;
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(), baseReport.c_str(), strerror(err)));
    }
}

// Takes ownership of the result at once, so it is freed on each path, including the early return
// and an exception from appendTo. The report rows land in the output in the order in which this
// method is called.
void Taintrate::accumulate(const Shard*, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r || !totals) return;
    if (baseReportFile && !r->baseReport.empty()) r->baseReport.appendTo(baseReportFile, name, baseReport);
    totals->bases += r->bases;
    totals->populationSites += r->populationSites;
    totals->homozygousSites += r->homozygousSites;
    totals->deepEnoughPairs += r->deepEnoughPairs;
    totals->records += r->records;
    for (size_t c = 0; c < r->categories.size() && c < totals->categories.size(); ++c) {
        auto& to = totals->categories[c];
        // Only the pointers move, so the per-site records are not copied however many bases they
        // hold. The emptied list goes away with the shard's result.
        for (auto& d : r->categories[c]) to.push_back(std::move(d));
    }
}

Algo::Engine* Taintrate::newEngine(AlgoContext* engineCtx, int) { return new Engine(engineCtx, this); }

void Taintrate::close() {
    // No totals means that open did not prepare a run, as in help mode, or that close has already
    // finished. Either way there is no table to write.
    if (!totals) return;
    if (baseReportFile) {
        // The pointer is cleared before the file is closed, so the destructor leaves it alone even
        // when the error below is thrown. Closing here also reports a failed report before the
        // table is created.
        const int err = closeWritten(std::exchange(baseReportFile, nullptr));
        if (err)
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), baseReport.c_str(), strerror(err)));
    }
    writeTable();
    totals.reset();
    population.reset();
    genotypes.reset();
}

// Picks the status from the totals in the order in which sites are narrowed down: population,
// homozygous, deep enough, and finally a category with a row. The first count that is zero names
// the cause, since the later ones are then zero too.
void Taintrate::writeTable() {
    FILE* out = fopenCreated(output);
    if (!out)
        throw std::runtime_error(
            errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), output.c_str(), strerror(errno)));
    std::unique_ptr<FILE, FileCloser> guard(out);
    fputs(kTableHeader, out);

    const Logger& log = taintrateLogger();
    int status = 0;
    if (totals->populationSites == 0) {
        // Nothing of the population VCF was usable: a wrong file or
        // population name, not a property of the sample.
        log.print(kLogError, "no valid site having variant for population %s", param.population.c_str());
        status = 1;
    } else if (totals->homozygousSites == 0) {
        log.print(kLogWarn, "no valid hom variant site from genotype vcf");
        status = 2;
    } else if (totals->deepEnoughPairs == 0) {
        log.print(kLogWarn, "no valid site with enough read coverage");
        status = 3;
    } else {
        FILE* debug = (debugLevel & 2) ? messageFile() : nullptr;
        EstimateSettings settings;
        settings.trimFrac = param.trim_frac;
        settings.trimThresh = param.trim_thresh;
        // Counts the categories that got a row. Those skipped for having no records or too few
        // bases only warn, so one good category is enough for status 0.
        int rows = 0;
        for (size_t c = 0; c < categoryCount(); ++c) {
            auto& records = totals->categories[c];
            const char* category = categoryNames[c].c_str();
            if (records.empty()) {
                log.print(kLogWarn, "no valid sites for category %s", category);
                continue;
            }
            // 64 bits: a 32-bit sum would wrap on deep inputs and drop a
            // category that has bases enough.
            int64_t count = 0;
            // Only bases that match one of the site's two alleles are summed. With the default
            // minimum of 500, 480 matching and 15 mismatching bases make 495 and the category is
            // skipped.
            for (const auto& d : records) count += int64_t(d->basesMatching + d->basesMismatching);
            if (count < param.min_basecount) {
                log.print(kLogWarn, "cnt of total valid bases (%lld) is smaller than %d for category %s",
                          (long long)count, param.min_basecount, category);
                records.clear();
                continue;
            }
            if (debug) {
                fputs("site_results:\n", debug);
                for (const auto& d : records)
                    fprintf(debug, "{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
                            d->contig.c_str(), d->position + 1, (unsigned long)d->basesMatching,
                            (unsigned long)d->basesMismatching, d->p);
            }
            // The grid, built once in open from the precision, is shared by all categories. The
            // settings carry the two trimming options, and the debug file is null unless bit 1 of
            // the level is set.
            const ContaminationEstimate est = estimateContamination(records, *grid, settings, debug, ctx->coop);
            char row[1024];
            snprintf(row, sizeof row, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", category,
                     param.population.c_str(), "n/a", est.contamination, est.high - est.low, est.low, est.high,
                     est.sites);
            fputs(row, out);
            if (debug) fputs(row, debug);
            // The records are no longer needed once their row is written, so they are freed before
            // the next category's estimate takes its own memory.
            records.clear();
            ++rows;
        }
        if (rows == 0) status = 4;
    }
    // release hands the file over to closeWritten, so the guard does not close it again. Until
    // here the guard closes it if the estimate throws.
    const int err = closeWritten(guard.release());
    if (err)
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), output.c_str(), strerror(err)));
    // A population the VCF does not hold is the user's error, not a result:
    // no table is left to pass for one. The other statuses are results
    // (nothing to estimate from this sample) and keep their table.
    if (status == 1) removeCreatedFile(output);
    // Set last, so it is recorded only after the table was written and closed without an error.
    exitStatus = status;
}

size_t Taintrate::Result::memoryUsage() const {
    // Adds the capacity of each record's base array, not just its size, because that is the memory
    // actually held; it grows with the read depth at the site.
    size_t bytes = sizeof *this;
    for (const auto& list : categories)
        for (const auto& d : list) bytes += sizeof *d + d->bases.capacity() * sizeof(uint16_t);
    return bytes;
}

// ---------------------------------------------------------------------------
// Engine

Taintrate::Engine::Engine(AlgoContext* engineCtx, Taintrate* algo)
    : Algo::Engine(engineCtx, algo),
      owner_(algo),
      population_(std::make_unique<VCFCache>(*algo->population)),
      genotypes_(std::make_unique<VCFCache>(*algo->genotypes)) {}

Taintrate::Engine::~Engine() {
    if (reportStream_) fclose(std::exchange(reportStream_, nullptr));
}

// Prepares for one shard: both caches must know the contig before step advances and queries them.
// The result is new for each shard because stop gives the previous one away.
void Taintrate::Engine::start() {
    Algo::Engine::start();
    const char* contig = ctx->shard.contig;
    population_->setContig(contig);
    genotypes_->setContig(contig);
    result_ = std::make_unique<Result>();
    result_->categories.resize(owner_->categoryCount());
    if (!owner_->baseReport.empty())
        result_->baseReport = ShardPart::withStream(*this, owner_->baseReport, 0,
                                                    owner_->name + ": failed to open temp file ", reportStream_);
}

// Closes the report part before handing over the result, since accumulate appends that part to the
// final report and buffered rows would otherwise be absent from it. The caller owns the returned
// object.
Algo::Result* Taintrate::Engine::stop() {
    if (reportStream_) {
        const int err = closeWritten(std::exchange(reportStream_, nullptr));
        if (err)
            throw std::runtime_error(errorMessage("%s: Failed to close file %s: %s\n", owner_->name.c_str(),
                                                  owner_->baseReport.c_str(), strerror(err)));
    }
    return result_.release();
}

// Processes the half-open window from..to. The order is fixed: the site arrays are sized first,
// the sites are found before the pileups that are indexed by them, and the reads stay until the
// last site is evaluated.
void Taintrate::Engine::step(uint32_t from, uint32_t to) {
    OLVEX_PROFILE_SCOPE("Engine_exec");
    needFrom = to;
    if (from >= to) return;
    from_ = from;
    to_ = to;
    const size_t n = to - from;
    result_->bases += n;
    flags_.assign(n, 0);
    sites_.assign(n, SiteRecord());
    fetchReference(from, to);
    reads_.clear();
    {
        OLVEX_PROFILE_SCOPE("fetch");
        ctx->cache->getReads(from, to, int(owner_->param.read_flag_mask), reads_);
    }
    // Leaves before the VCF queries, so the population and homozygous counts cover only windows
    // that have reads.
    if (reads_.empty()) return;
    findSites(from, to);
    events_.reset(from, to, homPositions_);
    const size_t count = homPositions_.size();
    // The list of pileups only grows, which keeps their memory for later windows. After a window
    // with 8 sites, one with 3 still finds 8 pileups, so the loops run to count and not to the
    // list's size.
    if (pileups_.size() < count) pileups_.resize(count);
    for (size_t k = 0; k < count; ++k) {
        pileups_[k].clear();
        if (pileups_[k].capacity() < kSitePileupRoom) pileups_[k].reserve(kSitePileupRoom);
    }
    if (count == 0) return;
    OLVEX_PROFILE_SCOPE("calcReadEst");
    buildPileups();
    for (size_t k = 0; k < count; ++k)
        if (!pileups_[k].empty()) evaluateSite(k);
    // The pileup elements point into these reads, so they may be cleared only now. The pileups are
    // emptied before they are filled again.
    reads_.clear();
}

void Taintrate::Engine::fetchReference(uint32_t from, uint32_t to) {
    OLVEX_PROFILE_SCOPE("fetch_ref");
    const char* contig = ctx->shard.contig;
    // Positions the fetch does not fill keep 'N', as when the window runs past the end of the
    // contig.
    ref_.assign(to - from, 'N');
    const int fetched = ctx->reference->fetch(contig, from, to, ref_.data());
    // A contig the reference holds must deliver its bases up to its end.
    const FastaIndex* index = ctx->reference->fastaIndex();
    // The default-built iterator is only a placeholder for a reference without an index. The
    // condition below tests index first, so that iterator is never compared.
    const auto entry = index ? index->entries.find(contig) : decltype(index->entries.end()){};
    if (index && entry != index->entries.end()) {
        // For a contig of 1000 bases, the window 900 to 1100 must deliver 100 bases, and a window
        // starting at 1200 must deliver 0, where the difference alone would be negative.
        const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(to, entry->second.length) - int64_t(from));
        if (fetched != expected) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
    }
    for (size_t i = 0; i < ref_.size(); ++i) sites_[i].ref = ref_[i];
}

// Marks sites in two passes, population first, because a genotype record counts only at a position
// that the first pass has flagged. The flags, alleles and frequencies are indexed by the offset
// from the window's start.
void Taintrate::Engine::findSites(uint32_t from, uint32_t to) {
    vcfEvents_.clear();
    population_->advance(from, to);
    population_->query(from, to, vcfEvents_);
    for (const VCFCache::Event* e : vcfEvents_) {
        // A query may also return a record that starts outside the window. Skipping it keeps the
        // offset below in range and counts a record just in the window that holds its start.
        if (e->start < int32_t(from) || e->start >= int32_t(to)) continue;
        if (!singleLetter(e->column(VCFCache::Event::REF)) || !singleLetter(e->column(VCFCache::Event::ALT))) continue;
        PopulationFrequency f;
        const PopulationParse parsed =
            parsePopulationFrequency(e->column(VCFCache::Event::INFO), owner_->param.population, f);
        if (parsed == PopulationParse::NONE) continue;
        if (parsed == PopulationParse::BAD_NUMBER)
            population_->failRecord(
                *e, "frequency of population " + owner_->param.population + " is no number from 0 to 1");
        const size_t i = size_t(e->start) - from;
        flags_[i] |= POPULATION_SITE;
        // If several usable records share a position, the last one's alleles and frequency stay,
        // while the counter rises for each record.
        sites_[i].major = f.major;
        sites_[i].minor = f.minor;
        sites_[i].maf = f.maf;
        ++result_->populationSites;
    }

    vcfEvents_.clear();
    genotypes_->advance(from, to);
    genotypes_->query(from, to, vcfEvents_);
    for (const VCFCache::Event* e : vcfEvents_) {
        if (e->start < int32_t(from) || e->start >= int32_t(to)) continue;
        const char* alt = e->column(VCFCache::Event::ALT);
        if (!singleLetter(e->column(VCFCache::Event::REF)) || !singleLetter(alt)) continue;
        const size_t i = size_t(e->start) - from;
        if (!(flags_[i] & POPULATION_SITE)) continue;
        if (!isHomAltGenotype(DataPlace(*genotypes_, *e), *e)) continue;
        flags_[i] |= HOMOZYGOUS_SITE;
        sites_[i].alt = alt[0];
        ++result_->homozygousSites;
    }
    homPositions_.clear();
    // Scanning by offset gives the positions in ascending order and once each, even when several
    // genotype records marked the same one. A site's index in this list is also the index of its
    // pileup.
    for (size_t i = 0; i < flags_.size(); ++i)
        if (flags_[i] & HOMOZYGOUS_SITE) homPositions_.push_back(from + uint32_t(i));
}

// Puts each read's base into the pileup of every homozygous site that its aligned blocks cover.
// Bases of low quality are kept too, only without PASS, so the debug output can show the pileup
// before filtering.
void Taintrate::Engine::buildPileups() {
    const SomaticTables& tables = somaticTables();
    const Param& param = owner_->param;
    const std::vector<uint32_t>& positions = events_.positions();
    for (const Read* r : reads_) {
        const Read& read = *r;
        const int32_t lo = std::max<int32_t>(read.pos, int32_t(from_)), hi = std::min<int32_t>(read.end, int32_t(to_));
        // The number of sites before a position serves as an index, so equal counts at both ends
        // mean there is no site between them. This drops most reads without walking their CIGAR
        // when sites are sparse.
        if (lo >= hi || events_.getEventCntBefore(uint32_t(lo)) == events_.getEventCntBefore(uint32_t(hi))) continue;
        int32_t begin = lo, end = hi;
        adapterClipWindow(read, begin, end);
        if (begin >= end) continue;
        const bool mapped = read.mapq >= param.min_map_qual;
        const char* seq = nullptr;
        CigarCursor c;
        CigarCursor::init(read, c, Locus(begin), Locus(end), CIGAR_KIND_MATCH);
        while (CigarCursor::next(read, c)) {
            // With sites at 105 and 130, a block from 100 to 120 gives the counts 0 and 1, so only
            // pileup 0 receives a base.
            const uint32_t first = events_.getEventCntBefore(c.sloc), last = events_.getEventCntBefore(c.eloc);
            if (first == last) continue;
            // Fetched at most once per read, and only when a block really covers a site.
            if (!seq) seq = read.getSeq();
            for (uint32_t k = first; k < last; ++k) {
                // Turns a reference position into an offset in the read. A block that starts at
                // position 100 with read offset 5 puts the site 105 at offset 5 + (105 - 100) =
                // 10.
                const int32_t off = c.soff + int32_t(positions[k] - c.sloc);
                if (off < 0 || off >= read.len) continue;
                Element e;
                e.read = &read;
                e.base = tables.baseIndex[uint8_t(seq[off])];
                e.qual = read.qual[off];
                e.flags = mapped && e.qual >= param.min_base_qual ? PASS : 0;
                pileups_[k].push_back(e);
            }
        }
    }
}

// A read without a read group belongs to no category when the type is SAMPLE or READGROUP, so its
// bases are not counted there. With META every read belongs.
bool Taintrate::Engine::inCategory(const Read& read, size_t category) const {
    switch (owner_->param.type) {
        case SAMPLE:
            return read.readGroup && read.readGroup->sampleIndex == int(category);
        case READGROUP:
            return read.readGroup && read.readGroup->index == int(category);
        default:
            return true;
    }
}

void Taintrate::Engine::printPileup(const std::vector<Element>& pileup, uint8_t wanted) {
    debugLines_.clear();
    char line[512];
    for (const Element& e : pileup) {
        // Every wanted bit must be set, so 0 prints the whole pileup and COUNTED just the bases
        // taken for the current category.
        if ((e.flags & wanted) != wanted) continue;
        snprintf(line, sizeof line, "%s %d %d %d", e.read->name, int(e.read->mapq),
                 int(kLetters[std::min(e.base, uint8_t(4))]), int(e.qual));
        debugLines_.emplace_back(line);
    }
    // Sorted so that the printed order depends on the lines themselves and not on the order in
    // which the reads arrived.
    std::sort(debugLines_.begin(), debugLines_.end());
    for (const std::string& l : debugLines_) printMessage("%s\n", l.c_str());
    printMessage("Total cnt = %lu\n", (unsigned long)debugLines_.size());
}

// Makes at most one record per category from the site's pileup. It is called only for pileups with
// at least one element, though a category may still find none of its own bases there.
void Taintrate::Engine::evaluateSite(size_t site) {
    const Param& param = owner_->param;
    const uint32_t position = events_.positions()[site];
    const SiteRecord& s = sites_[position - from_];
    std::vector<Element>& pileup = pileups_[site];
    const bool debug = owner_->debugLevel & 1;
    if (debug) {
        printMessage("Locus: %d\n", int(position + 1));
        printMessageText("org pileup:\n");
        printPileup(pileup, 0);
    }
    const SomaticTables& tables = somaticTables();
    for (size_t c = 0; c < owner_->categoryCount(); ++c) {
        // The fifth slot is never raised, because only base numbers 0 to 3 are counted.
        uint64_t counts[5] = {};
        for (Element& e : pileup) {
            // The same elements serve each category in turn, so the mark left by the previous
            // category is removed before this one decides.
            e.flags &= uint8_t(~COUNTED);
            if ((e.flags & PASS) && e.base <= 3 && inCategory(*e.read, c)) {
                ++counts[e.base];
                e.flags |= COUNTED;
            }
        }
        if (debug) {
            printMessage("Category: %s\n", owner_->categoryNames[c].c_str());
            printMessageText("filtered pileup:\n");
            printPileup(pileup, COUNTED);
        }
        const uint64_t total = counts[0] + counts[1] + counts[2] + counts[3];
        if (int64_t(total) < int64_t(param.min_depth)) continue;
        // Counted before the allele check below, so status 3 speaks of depth alone and not of
        // sites whose alleles disagree.
        ++result_->deepEnoughPairs;
        // The genotype's ALT has to be the population's minor allele. If the sample is homozygous
        // for G while the population's minor allele is A, the site gives neither a report row nor
        // a record.
        if (s.minor != s.alt) continue;
        if (reportStream_) writeBaseReportRow(reportStream_, c, position, s, counts);
        if (debug) writeBaseReportRow(messageFile(), c, position, s, counts);
        auto d = std::make_unique<ContaminationData>();
        d->contig = ctx->shard.contig;
        d->position = int32_t(position);
        // The minor allele is the sample's own, so its bases count as matching and the major
        // allele's as mismatching. With minor G, major A and counts of 2 A and 38 G, the record
        // starts with 38, 2 and a total of 40. Each counted base is added next, and the record is
        // finished only after the last.
        beginContaminationData(*d, SiteAlleles{s.minor, s.major, s.maf}, counts[tables.baseIndex[uint8_t(s.minor)]],
                               counts[tables.baseIndex[uint8_t(s.major)]], total);
        for (const Element& e : pileup)
            if (e.flags & COUNTED) addContaminationBase(*d, kLetters[e.base], e.qual);
        finishContaminationData(*d);
        if (debug) {
            const ContaminationGrid& grid = *owner_->grid;
            // Computed for the debug output only; the table prints "n/a" in its population_fit
            // column.
            d->populationFit = contaminationPopulationFit(*d, grid);
            printMessage("pop fit: %1.4f\n", d->populationFit);
            std::vector<double> bins(grid.bins());
            terms_.bins(*d, grid, 0, grid.bins(), bins.data());
            for (double x : bins) printMessage("%1.4f,", x);
            printMessageText("\n");
        }
        result_->categories[c].push_back(std::move(d));
        ++result_->records;
    }
}

// Serves both the report part and the debug output. The rs_id column is left empty by the two tabs
// in a row, and the genotype is the minor allele twice, such as GG, because only homozygous sites
// reach this point.
void Taintrate::Engine::writeBaseReportRow(FILE* out, size_t category, uint32_t position, const SiteRecord& s,
                                           const uint64_t counts[5]) {
    const SomaticTables& tables = somaticTables();
    fprintf(out, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d", owner_->categoryNames[category].c_str(),
            ctx->shard.contig, int(position + 1), s.ref, s.major, s.minor, s.minor, s.minor, s.maf,
            int(counts[tables.baseIndex[uint8_t(s.major)]]), int(counts[tables.baseIndex[uint8_t(s.minor)]]));
    for (int b = 0; b < 4; ++b) fprintf(out, "\t%d", int(counts[b]));
    fputc('\n', out);
}

// Nothing refers to this object by name; it does its work by being constructed at program start,
// so it has to stay although it looks unused.
static TemplateAlgoBuilder<Taintrate> taintrateBuilder("Taintrate", "Taintrate");

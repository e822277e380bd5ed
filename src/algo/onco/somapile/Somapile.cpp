/*
 * Counts tumor and normal bases position by position, narrows the positions in stages, and writes
 * a VCF, a call statistics table and coverage tracks. The Somapile object holds the options, the
 * tables and the final outputs, which its engines read. An Engine takes a shard through start, a
 * step per window, and stop, writing to part files of its own. It hands them over in a Result,
 * which accumulate joins to the final outputs; the track sections come out right when results
 * arrive in genome order. A merge run builds no tables and has open join finished partials
 * instead.
 */
#include "algo/onco/somapile/Somapile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/DataReader.h"
#include "algo/ReferenceVcf.h"
#include "algo/TumorNormalOptions.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/pair/SomaticTables.h"
#include "algo/onco/pair/TumorNormalSamples.h"
#include "algo/onco/somapile/SomapileOutput.h"
#include "algo/partial/PartialOrder.h"
#include "algo/partial/PartialRecord.h"
#include "algo/partial/PartialText.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFCache.h"

namespace {

const char kTrackLine[] = "track type=wiggle_0 name=SomaticCoverage\n";

// The tab-separated fields of a line.
std::vector<std::string_view> callStatsFields(std::string_view line) {
    // The fields are views into `line` and live no longer than its text. A line with n tabs gives
    // n + 1 fields, so an empty line gives one empty field and a trailing tab an empty last one.
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
        const size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
        if (tab == std::string_view::npos) return fields;
        from = tab + 1;
    }
}

// A text as a message shows it: at most 60 characters.
std::string shownText(std::string_view text) {
    // A text of 61 characters is cut to 57 and three dots, which makes 60 again.
    return text.size() <= 60 ? std::string(text) : std::string(text.substr(0, 57)) + "...";
}

// Columns every row of one run holds alike: a partial whose rows name
// other samples or another contamination comes from another run.
constexpr const char* kRunWideColumns[] = {"tumor_name", "normal_name", "contaminant_fraction"};

// Reads every call statistics partial whole before the output is made: its
// header lines must be the first partial's, every row must have the
// header's columns and the run-wide values of the first row, it must end
// with the last lines of a text partial (PartialText.h) counting its rows,
// and the records of all must show partials of one run. Throws
// std::invalid_argument "NAME: --merge_txt: partial file P ..." naming what
// differs.
void checkCallStatsPartials(const std::string& name, const std::vector<std::string>& partials) {
    const std::string option = "--merge_txt";
    std::vector<std::string> header;  // the first partial's; `columns` points into the last
    // The reserve keeps the strings in place while lines are added. `columns` holds views into the
    // last one, and a reallocation could move its characters away from under them.
    header.reserve(kCallStatsHeaderLines);
    std::vector<std::string_view> columns;
    std::vector<std::pair<size_t, std::string>> runWide;  // column index, value of the first row
    std::string runWideFrom;
    std::vector<std::optional<PartialRecord>> records;
    for (const std::string& path : partials) {
        int openError = 0;
        std::unique_ptr<FILE, FileCloser> in(
            openToReadStdio(path, ReadRole(readkind::kPartial, name + ": " + option), openError));
        if (!in) throw std::runtime_error(name + ": Failed to open file " + path + ", " + strerror(openError));
        const auto refuse = [&](const std::string& why) { return partialRefusal(name, option, path, why); };
        const auto refuseLine = [&](long n, const std::string& why) {
            return partialRefusal(name, option, path, n, why);
        };
        long lines = 0;
        // Returns false for header lines and true for data rows, which keeps the header out of the
        // row count that the partial's last lines are compared with.
        records.push_back(readTextPartial(name, option, path, in.get(), "rows", [&](long n, std::string_view line) {
            lines = n;
            if (n <= kCallStatsHeaderLines) {
                // The first partial is recognised by the text of its path, so the paths must not
                // repeat. A second pass through this branch would append to `header` beyond its
                // reserve and spoil `columns`.
                if (path == partials.front()) {
                    if (n == 1 && line.substr(0, 10) != "##zelkoin ")
                        throw refuse("is no call statistics table: its first line is not \"##zelkoin NAME\"");
                    header.emplace_back(line);
                    if (n == kCallStatsHeaderLines) columns = callStatsFields(header.back());
                    return false;
                }
                if (size_t(n) > header.size() || line == header[size_t(n - 1)]) return false;
                if (n < kCallStatsHeaderLines)
                    throw refuse("has header line \"" + shownText(line) + "\" where " + partials.front() + " has \"" +
                                 shownText(header[size_t(n - 1)]) + "\"");
                const std::vector<std::string_view> theirs = callStatsFields(line);
                // Compared before the names, because the loop below reads `theirs` at the index of
                // each of the first partial's columns.
                if (theirs.size() != columns.size())
                    throw refuse("has " + std::to_string(theirs.size()) + " columns where " + partials.front() +
                                 " has " + std::to_string(columns.size()));
                for (size_t c = 0; c < columns.size(); ++c)
                    if (theirs[c] != columns[c])
                        throw refuse("has column " + std::to_string(c + 1) + " \"" + shownText(theirs[c]) +
                                     "\" where " + partials.front() + " has \"" + shownText(columns[c]) + "\"");
                throw refuse("has column names other than those of " + partials.front());
            }
            const std::vector<std::string_view> fields = callStatsFields(line);
            // Checked before the run-wide values are taken or compared, since both index `fields`
            // by column numbers from the header.
            if (fields.size() != columns.size())
                throw refuseLine(
                    n, std::to_string(fields.size()) + " columns under a header of " + std::to_string(columns.size()));
            // An empty `runWideFrom` means that no row has been seen yet. A first partial without
            // rows leaves it empty, and the first row of a later partial then sets the values.
            // They are copied because `fields` only views the current line.
            if (runWideFrom.empty()) {
                runWideFrom = path + ", line " + std::to_string(n);
                for (const char* wanted : kRunWideColumns)
                    for (size_t c = 0; c < columns.size(); ++c)
                        if (columns[c] == wanted) runWide.emplace_back(c, std::string(fields[c]));
                return true;
            }
            for (const auto& [c, value] : runWide)
                if (fields[c] != value)
                    throw refuseLine(n, std::string(columns[c]) + " is \"" + shownText(fields[c]) + "\" where " +
                                            runWideFrom + " has \"" + shownText(value) + "\"");
            return true;
        }));
        // `lines` holds the number of the last line the callback saw, so a file that stops inside
        // its header, or holds nothing, is caught here and not by the row checks.
        if (lines < kCallStatsHeaderLines) throw refuse("is cut: it ends inside its header lines");
    }
    checkPartialRecords(name, option, partials, records);
}

}  // namespace

// Ends on one of two paths. A merge run checks and orders its partials and returns with the models
// unbuilt and the sample indices unset; a calling run goes on to check inputs, build the models
// and find the samples.
Somapile::Somapile(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    addCommandLineDefinition(header, name, segmentCommandLine(argc, argv));

    bool merge = false;
    AlgoOptions options;
    declareDbsnp(options, dbsnpPath, "dbSNP file").readsFile();
    declareNormalSample(options, normalSample, "Normal sample name");
    declareTumorSample(options, tumorSample, "Tumor sample name");
    declareCosmic(options, cosmicPaths, "Cosmic file").readsFile();
    // pon_sample in the chain below stores into the same string as the tumor sample option, so the
    // rest of the code knows one tumor name whichever option gave it.
    declarePon(options, ponPaths, "Panel-of-normal file")
        .readsFile()
        .text("call_stats_out", outputNames[CALL_STATS], "Call stats output file")
        .writesFile()
        .text("stdcov_out", outputNames[STDCOV], "Standard coverage output file")
        .writesFile()
        .text("q20cov_out", outputNames[Q20COV], "Q20 coverage output file")
        .writesFile()
        .text("power_out", outputNames[POWER], "Power output file")
        .writesFile()
        .text("tumor_depth_out", outputNames[TUMOR_DEPTH], "Tumor read depth output file")
        .writesFile()
        .text("normal_depth_out", outputNames[NORMAL_DEPTH], "Normal read depth output file")
        .writesFile()
        .flag("detect_pon", param.detect_pon, "Turn on PON VCF generation mode")
        .text("pon_sample", tumorSample)
        .flag("out_only_pass", param.out_only_pass);
    declareMinInitTumorLod(options, param.min_init_tumor_lod,
                           "Minimum tumor LOD for candidate selection (default: 4.0)")
        .kind(NumberKind::lodScore());
    declareMinTumorLod(options, param.min_tumor_lod, "Minimum tumor LOD (default: 6.3)")
        .kind(NumberKind::lodScore())
        .real("contamination_frac", param.contamination_frac, "Estimated contamination fraction (default: 0.02)")
        .kind(NumberKind::fraction())
        .real("min_cell_mutation_frac", param.min_cell_mutation_frac, "Minimum fraction of mutated cells (default: 0)")
        .kind(NumberKind::fraction());
    declareMinNormalLod(options, param.min_normal_lod, "Minimum normal LOD (default: 2.2)")
        .kind(NumberKind::lodScore())
        .real("min_strand_bias_lod", param.min_strand_bias_lod, "Minimum strand bias LOD (default: 2.0)")
        .kind(NumberKind::lodScore())
        .real("min_strand_bias_power", param.min_strand_bias_power, "Minimum strand bias power (default: 0.9)")
        .kind(NumberKind::probability());
    // Near the end of this chain, merge_vcf and merge_txt set the one `mergeText` flag in opposite
    // ways, so the handler that runs last decides.
    declareMinDbsnpNormalLod(options, param.min_dbsnp_normal_lod, "Minimum normal LOD at dbSNP locus (default: 5.5)")
        .kind(NumberKind::lodScore())
        .real("min_normal_allele_frac", param.min_normal_allele_frac, "Minimum normal allele fraction (default: 0)")
        .kind(NumberKind::fraction())
        .real("min_tumor_allele_frac", param.min_tumor_allele_frac, "Minimum tumor allele frac (default: 0.005)")
        .kind(NumberKind::fraction())
        .integer("min_base_qual", param.min_base_qual, "Minimum base quality to consider (default: 5)")
        .kind(NumberKind::baseQuality())
        .integer("max_indel", param.max_indel, "Maximum number of reads with nearby indel (default: 3)")
        .kind(NumberKind::count())
        .real("max_read_clip_frac", param.max_read_clip_frac, "Maximum ratio of softclip reads (default: 0.3)")
        .kind(NumberKind::fraction())
        .real("max_mapq0_frac", param.max_mapq0_frac, "Maximum ratio of mapqual 0 reads (default: 0.5)")
        .kind(NumberKind::fraction())
        .real("min_pir_median", param.min_pir_median, "Minimum median of in-read-offset (default: 10.)")
        .kind(NumberKind::ownReal("an offset in a read, in bases", 0, DBL_MAX))
        .real("min_pir_mad", param.min_pir_mad, "Minimum MAD of in-read-offset (default: 3.)")
        .kind(NumberKind::ownReal("an offset in a read, in bases", 0, DBL_MAX))
        .integer("max_alt_mapq", param.max_alt_mapq, "Minimum tumor max mapqual of alt allele reads\n(default: 20)")
        .kind(NumberKind::mappingQuality())
        .integer("max_normal_alt_cnt", param.max_normal_alt_cnt,
                 "Maximum number of normal alt allele reads (default: 2)")
        .kind(NumberKind::count())
        .integer("max_normal_alt_qsum", param.max_normal_alt_qsum,
                 "Maximum normal alt allele qual score sum (default: 20)")
        .kind(NumberKind::count())
        .real("max_normal_alt_frac", param.max_normal_alt_frac, "Maximum normal alt allele fraction (default: 0.03)")
        .kind(NumberKind::fraction())
        .real("power_allele_frac", param.power_allele_frac, "Allele frac used in power calc (default: 0.3)")
        .kind(NumberKind::positiveFraction())
        .flag("out_all_locus", param.out_all_locus)
        .flag("out_all_allele", param.out_all_allele)
        .flag("verbose_wiggle_file", param.verbose_wiggle_file)
        .custom("more_info_in_vcf", 0, nullptr, [](const char*) { setMoreInfoInVcf(true); })
        .mergeFlag(merge)
        .custom("merge_vcf", 0, nullptr, [this](const char*) { mergeText = false; })
        .boundTo(mergeText)
        .mergeModifier()
        .custom("merge_txt", 0, nullptr, [this](const char*) { mergeText = true; })
        .boundTo(mergeText)
        .mergeModifier()
        .readFlagMask(param.read_flag_mask, 0x40204u)
        .unknownOptionText(": unknown option ")
        .usage(kReadCallerUsage);
    if (!options.parse(*this, argc, argv)) return;

    const std::vector<std::string>& args = options.args();
    // The first argument fills the VCF slot in merge mode too, even for a text table. That is why
    // mergePartials and mergeTextPartials take their output name from outputNames[VCF].
    outputNames[VCF] = args.front();
    if (merge) {
        checkMergeArgs(*this, args);
        // Ordered now, joined by open once the run has checked its files.
        const std::vector<std::string> partials(args.begin() + 1, args.end());
        // Repeats are dealt with first because checkCallStatsPartials tells the first partial by
        // its path.
        if (mergeText) {
            refuseRepeatedPartials(name, "--merge_txt", partials);
            checkCallStatsPartials(name, partials);
        }
        mergeInputs = mergeText ? orderTextPartials(name, "--merge_txt", partials, kCallStatsHeaderLines)
                                : orderVcfPartials(name, "--merge", args.front(), partials, PartialJoin::APPEND);
        return;
    }
    checkInputs(true, true);
    // Added after the merge branch has returned, so a merge run does not offer the sharded mode.
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
    // The larger fraction wins: with contamination 0.02 and a least cell fraction of 0.05 the
    // models use 0.05. It must be set before models.build, which reads it for the tumor power and
    // the contaminant genotypes.
    param.effective_contamination = std::max<double>(param.min_cell_mutation_frac, param.contamination_frac);

    models.build(param);
    debugLocations.load(getenv("dbgloc"));

    const BamInputSet* inputs = ctx->cache->getInputSet();
    // In PON mode whatever sample is found counts as the tumor, and an empty `tumorSample` is
    // filled with its name. The output headers and the engines use that name later. Without an
    // input set the list is empty and the call throws.
    const TumorNormalSamples samples = resolveTumorNormalSamples(
        name, inputs ? inputs->readGroups : std::vector<ReadGroup>(), tumorSample, normalSample, param.detect_pon);
    tumorIndex = samples.tumorIndex;
    normalIndex = samples.normalIndex;
}

Somapile::~Somapile() {
    // A run that failed before close leaves its outputs to be closed here.
    for (FILE*& f : outputs)
        if (f) fclose(std::exchange(f, nullptr));
}

// Must run before an engine steps, since the engines read these tables through `owner_`. The
// effective contamination has to be settled by then.
void Somapile::Models::build(const Param& p) {
    OLVEX_PROFILE_SCOPE("algo_cache_init");
    somaticTables();
    setPassBaseQual(p.min_base_qual);
    tumorPower.init(p.max_power_depth, p.error_rate, p.effective_contamination, p.min_tumor_lod, p.power_allele_frac,
                    true);
    strandPower.init(p.max_power_depth, p.error_rate, 0, p.min_strand_bias_lod, 1);
    // The two normal tables differ in their LOD threshold alone. writeCoverageRows picks the dbSNP
    // one at a site that is in dbSNP and not in COSMIC.
    normalPower.init(p.max_power_depth, p.error_rate, p.min_normal_lod);
    dbsnpNormalPower.init(p.max_power_depth, p.error_rate, p.min_dbsnp_normal_lod);
    normalGenotypes.init(0.5, 0);
    contaminantGenotypes.init(p.effective_contamination, 0);
}

// ---------------------------------------------------------------------------
// Outputs

void Somapile::open() {
    // The join is the whole work of a merge run: it happens here, and the next line returns before
    // databases or outputs are opened.
    if (ctx->mode == NON_TRAVERSAL_MODE && !mergeInputs.empty()) mergePartials(mergeInputs);
    if (ctx->mode == NON_TRAVERSAL_MODE || ctx->mode == HELP_MODE) return;
    Algo::open();

    if (!dbsnpPath.empty()) dbsnp = openReferenceVcf(*this, "dbsnp", dbsnpPath, false);
    for (const std::string& path : cosmicPaths) cosmic.push_back(openReferenceVcf(*this, "cosmic", path, false));
    for (const std::string& path : ponPaths) pon.push_back(openReferenceVcf(*this, "pon", path, false));
    // Comes last, so that if opening a database throws, openOutputs has not yet created a file.
    openOutputs();
}

void Somapile::openOutputs() {
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        const std::string& path = outputNames[i];
        if (path.empty()) continue;
        if (i == VCF) {
            GenomeIndex::Param param;
            param.kind = "vcf";
            param.uncompacted = ctx->mode == SHARDED_TRAVERSAL_MODE;
            writer = std::make_unique<VCFWriter>(name, param);
            writer->open(path.c_str());
            continue;
        }
        outputs[i] = fopenCreated(path);
        if (!outputs[i]) {
            // errno is saved first because the calls that build and print the message may change
            // it.
            const int err = errno;
            printMessage("%s: %s\n", displayName(path).c_str(), strerror(err));
            throw std::runtime_error(name + ": failed to open output file");
        }
    }
    if (outputs[CALL_STATS] && fputs(callStatsHeader(name).c_str(), outputs[CALL_STATS]) == EOF) {
        const int err = errno;
        throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                              outputNames[CALL_STATS].c_str(), strerror(err)));
    }
    if (writer) {
        addReferenceLines(header, *ctx->reference);
        addSomapileDefinitions(header, moreInfoInVcf());
        // Tumor first, then the normal if there is one. The Engine constructor fills
        // `sampleNames_` in the same order, and the two must stay in step for the sample columns
        // to match the header.
        header.addSample(tumorSample);
        if (!normalSample.empty()) header.addSample(normalSample);
        addPartialRecordLine(header, *this);
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx->reference->getContigs(&contigs, &byName);
        writer->index->setContigs(contigs);
        writer->writeHeader(header);
    }
    // Relies on the track outputs being numbered without a gap from STDCOV to NORMAL_DEPTH.
    // accumulate goes further and treats whatever is numbered from STDCOV up as a track, so a new
    // output of another kind must come before it.
    for (int i = STDCOV; i <= NORMAL_DEPTH; ++i)
        if (outputs[i] && fputs(kTrackLine, outputs[i]) == EOF) {
            const int err = errno;
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                  outputNames[i].c_str(), strerror(err)));
        }
}

// The closing lines go in before the files are closed, and the row count among them is complete
// only after the last accumulate.
void Somapile::close() {
    if (writer) {
        // Moved into a local first, so the writer is released even if its close throws, and the
        // member is already null by then.
        std::unique_ptr<VCFWriter> w = std::move(writer);
        w->close();
    }
    if (ctx->mode == SHARDED_TRAVERSAL_MODE && outputs[CALL_STATS] &&
        !writePartialEnd(outputs[CALL_STATS], partialRecordOf(*this), callStatsRows)) {
        const int err = errno;
        throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                              outputNames[CALL_STATS].c_str(), strerror(err)));
    }
    // The coverage tracks of a --shard run are its range's only.
    for (int i = STDCOV; i <= NORMAL_DEPTH; ++i)
        if (outputs[i] && !writePartialRecordLine(outputs[i], *this)) {
            const int err = errno;
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                  outputNames[i].c_str(), strerror(err)));
        }
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        if (!outputs[i]) continue;
        // The slot is set to null before the result is looked at. If this throws, the destructor
        // closes the remaining files and does not close this one twice.
        const int err = closeWritten(std::exchange(outputs[i], nullptr));
        if (err)
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), outputNames[i].c_str(), strerror(err)));
    }
}

// Joins a shard's parts to the outputs and decides whether its track rows need a section line. The
// engine leaves out the line before a shard's first row, because it cannot know where the rows of
// the shard before it ended.
void Somapile::accumulate(const Shard*, Algo::Result* result) {
    // Takes ownership at once, so the result is freed on each way out, including a throw.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    bool header = param.verbose_wiggle_file;
    // A section goes on if the first row follows the last one joined. If the last row was at 1999,
    // the stored end is 2000: a first row at 2000 needs no line, while one at 2005 gets
    // "start=2006", as the track counts from 1. Shards without rows leave the stored end alone.
    if (!r->noRows) {
        if (noRowsJoined) {
            noRowsJoined = false;
            header = true;
        } else if (r->firstRowContig != rowsContig || r->firstRowPosition != rowsPosition) {
            header = true;
        }
        rowsContig = r->endContig;
        rowsPosition = r->endPosition;
    }
    callStatsRows += r->callStatsRows;
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        ShardPart& part = r->parts[i];
        if (outputNames[i].empty() || part.empty()) continue;
        // A VCF part goes through the writer, which takes the shard's result along with the file,
        // so it cannot simply be appended like the text parts.
        if (i == VCF) {
            writer->mergeTempFile(r.get(), part.path().c_str());
            part.remove();
            continue;
        }
        if (!outputs[i]) continue;
        // Without rows there is no valid first position for a section line, so the track parts are
        // dropped. The call statistics part is still joined.
        if (i >= STDCOV && r->noRows) {
            part.remove();
            continue;
        }
        if (i >= STDCOV && header &&
            fprintf(outputs[i], "fixedStep chrom=%s start=%d step=1\n", r->firstRowContig.c_str(),
                    int(r->firstRowPosition + 1)) < 0) {
            const int err = errno;
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                  outputNames[i].c_str(), strerror(err)));
        }
        part.appendTo(outputs[i], name, outputNames[i]);
    }
}

Algo::Engine* Somapile::newEngine(AlgoContext* engineCtx, int) { return new Engine(engineCtx, this); }

void Somapile::report(std::map<std::string, std::vector<std::string>>& stats) {
    if (outputNames[VCF].empty()) return;
    stats["output file size"].push_back(std::to_string(fileSize(outputNames[VCF].c_str())));
}

// ---------------------------------------------------------------------------
// Merge mode

void Somapile::mergePartials(const std::vector<std::string>& partials) {
    // Text partials are joined line by line here and VCF partials by the writer. Both were put in
    // order by the constructor, and that order is kept.
    if (mergeText) {
        try {
            mergeTextPartials(partials);
        } catch (...) {
            // A join that stopped halfway must not leave an output that
            // looks finished.
            removeCreatedFile(outputNames[VCF]);
            throw;
        }
        return;
    }
    VCFWriter(name, GenomeIndex::Param{"vcf", false, false, false}).joinPartials(outputNames[VCF], partials);
}

// Concatenates the partials into one table that looks like the output of an undivided run: one
// header, the rows in the given order, and no closing lines.
void Somapile::mergeTextPartials(const std::vector<std::string>& partials) {
    const std::string& output = outputNames[VCF];
    std::unique_ptr<FILE, FileCloser> out(fopenCreated(output));
    auto fail = [&](const char* what, const std::string& file, int err) {
        return std::runtime_error(name + what + file + ", " + strerror(err));
    };
    if (!out) throw fail(": Failed to open file ", output, errno);
    LineBuffer line;
    for (size_t k = 0; k < partials.size(); ++k) {
        int openError = 0;
        std::unique_ptr<FILE, FileCloser> in(
            openToReadStdio(partials[k], ReadRole(readkind::kPartial, name + ": --merge"), openError));
        if (!in) throw fail(": Failed to open file ", partials[k], openError);
        // From the second part on, its "##zelkoin" line and column names
        // are the first part's again; the last lines of the parts are left
        // out, as a whole run's table has none.
        for (long n = 0;; ++n) {
            // Cleared so that a read error which sets no errno is reported as EIO and not with a
            // stale code from an earlier call.
            errno = 0;
            const ssize_t got = getline(&line.text, &line.capacity, in.get());
            // getline returns -1 both at the end of the file and on an error, and ferror tells
            // them apart. Without that test a failed read would pass for a short partial.
            if (got < 0) {
                if (ferror(in.get())) throw fail(": Failed to read file ", partials[k], errno ? errno : EIO);
                break;
            }
            // `n` counts from 0, so this skips exactly the header lines of the second and later
            // partials. `k` must stay the index in the ordered list, as partial 0 supplies the
            // header.
            if (k > 0 && n < kCallStatsHeaderLines) continue;
            std::string_view text(line.text, size_t(got));
            // Shortens just the view used for the test below; the write takes the `got` bytes with
            // their newline. The view is not empty, since a successful getline returns at least
            // one character.
            if (text.back() == '\n') text.remove_suffix(1);
            if (n >= kCallStatsHeaderLines && isPartialEndLine(text)) continue;
            if (fwrite(line.text, 1, size_t(got), out.get()) != size_t(got))
                throw fail(": Failed to write to file ", output, errno);
        }
    }
    // release gives the file up to closeWritten, so the unique_ptr does not close it again. The
    // result counts, because buffered rows may fail to reach the disk only at this point.
    const int err = closeWritten(out.release());
    if (err) throw fail(": Failed to close file ", output, err);
}

// ---------------------------------------------------------------------------
// Engine

namespace {

// Reference bases fetched on each side of a window: the read test compares
// reads reaching this far, and the call context looks three bases out.
constexpr uint32_t kRefMargin = 350;
// Stage 1's coverage screen: least tumor depth, least normal depth, and at a
// known germline site (dbSNP, not COSMIC) the least normal depth.
constexpr uint64_t kTumorCoveredDepth = 14;
// An ordinary site needs 8 normal bases and a dbSNP site outside COSMIC 19, so a normal depth of
// 10 is enough at the first and too little at the second.
constexpr uint64_t kNormalCoveredDepth = 8;
constexpr uint64_t kGermlineNormalCoveredDepth = 19;
// Both the tumor and the normal count must reach this for a 1 in the Q20 track.
constexpr uint64_t kQ20CoveredCount = 20;
// Pileups keep room for this many elements between windows; a larger one
// gives its memory back.
constexpr size_t kPileupRoom = 1000;

}  // namespace

// An engine copies the database caches and clones the writer, because setContig, advance and
// beginContig tie them to a position. Sharing them would let one shard move another's place. The
// owner's caches must therefore be open before an engine is made.
Somapile::Engine::Engine(AlgoContext* engineCtx, Somapile* algo) : Algo::Engine(engineCtx, algo), owner_(algo) {
    if (algo->dbsnp) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnp);
    for (const std::unique_ptr<VCFCache>& c : algo->cosmic) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (const std::unique_ptr<VCFCache>& c : algo->pon) pon_.push_back(std::make_unique<VCFCache>(*c));
    if (algo->writer) writer_.reset(algo->writer->clone());
    sampleNames_.push_back(algo->tumorSample);
    if (!algo->normalSample.empty()) sampleNames_.push_back(algo->normalSample);
    statsNames_.tumor = algo->tumorSample;
    statsNames_.normal = algo->normalSample;
    statsNames_.contaminationFrac = algo->param.contamination_frac;
}

Somapile::Engine::~Engine() {
    // A shard that failed leaves its text parts open; the parts themselves
    // go with their ShardParts.
    for (FILE*& f : streams_)
        if (f) fclose(std::exchange(f, nullptr));
}

void Somapile::Engine::start() {
    Algo::Engine::start();
    // Windows near the contig's end may ask for reads beyond it, so the limit is cut to the
    // contig's length before step uses it.
    if (ctx->contig && needTo > uint32_t(ctx->contig->length)) needTo = uint32_t(ctx->contig->length);
    const char* contig = ctx->shard.contig;
    if (dbsnp_) dbsnp_->setContig(contig);
    for (auto& c : cosmic_) c->setContig(contig);
    for (auto& c : pon_) c->setContig(contig);
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        const std::string& output = owner_->outputNames[i];
        if (output.empty()) continue;
        if (i == VCF) {
            if (!writer_) continue;
            parts_[i] = ShardPart(*this, output, 0);
            writer_->open(parts_[i].path().c_str());
            writer_->beginContig(contig);
        } else {
            parts_[i] =
                ShardPart::withStream(*this, output, 0, owner_->name + ": failed to open temp file ", streams_[i]);
        }
    }
    // Row state belongs to one shard. A stale `noRows_` of false would make writeCoverageRows
    // write the first section line itself, which accumulate might then write again.
    noRows_ = true;
    callStatsRows_ = 0;
    firstRowPosition_ = endPosition_ = 0;
}

// Packs the shard up for accumulate, which takes over the released pointer. The files are closed
// before the parts are moved, so what gets joined is complete on disk.
Algo::Result* Somapile::Engine::stop() {
    auto result = std::make_unique<Result>();
    result->noRows = noRows_;
    result->callStatsRows = callStatsRows_;
    result->firstRowContig = result->endContig = ctx->shard.contig ? ctx->shard.contig : "";
    result->firstRowPosition = firstRowPosition_;
    result->endPosition = endPosition_;
    if (writer_ && !parts_[VCF].empty()) {
        // Goes before the close and is given the result, which accumulate later passes to
        // mergeTempFile together with the part.
        writer_->endContig(result.get());
        writer_->close();
    }
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        if (!streams_[i]) continue;
        const int err = closeWritten(std::exchange(streams_[i], nullptr));
        if (err) {
            errno = err;
            printMessage("%s: %s\n", displayName(parts_[i].path()).c_str(), strerror(err));
            throw std::runtime_error(owner_->name + ": failed to close tmp file");
        }
    }
    for (int i = 0; i < OUTPUT_COUNT; ++i) result->parts[i] = std::move(parts_[i]);
    return result.release();
}

// A read without a read group is not tumor, and the counting and pileup code puts whatever is not
// tumor on the normal side.
bool Somapile::Engine::isTumor(const Read& read) const {
    return read.readGroup && read.readGroup->sampleIndex == owner_->tumorIndex;
}

// Needs the reference of the current window, so it may be called only after step has filled
// `ref_`. The leading :: reaches the free function, which this member's name would otherwise hide.
bool Somapile::Engine::isUnusableRead(const Read& read) const {
    ReadTest test;
    test.maxClipFraction = owner_->param.max_read_clip_frac;
    test.maxMismatchQualSum = owner_->param.max_mismatch_qual_sum;
    test.ref = ref_.data();
    test.refStart = refStart_;
    test.refEnd = refStart_ + uint32_t(ref_.size());
    return ::isUnusableRead(read, test);
}

// Takes a window through three stages: count bases and screen coverage, add up LODs for the loci
// left, then build pileups and call. A later stage is skipped when the one before leaves no locus.
// Scratch vectors are kept between windows to reuse their memory.
void Somapile::Engine::step(uint32_t from, uint32_t to) {
    OLVEX_PROFILE_SCOPE("Engine_exec");
    // The shard's last window reaches for reads to the contig's end.
    const uint32_t fetchEnd = to == ctx->shard.end ? needTo : to;
    // Set before the early returns, so the need for reads moves on even when a window turns out to
    // be empty.
    needFrom = to;
    if (from >= to) return;
    const char* contig = ctx->shard.contig;
    const Param& param = owner_->param;
    reads_.clear();
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(from, fetchEnd, int(param.read_flag_mask), reads_);
    }
    // Such a window writes no track rows. The next row then does not follow the last one, and
    // writeCoverageRows starts a new section for it.
    if (reads_.empty() && !param.out_all_locus) return;
    from_ = from;
    to_ = to;
    {
        OLVEX_PROFILE_SCOPE("fetch_ref");
        // The test prevents the unsigned subtraction from wrapping: a window at 200 fetches from
        // 0, one at 1000 from 650. `refStart_` is the origin for each index into `ref_`.
        refStart_ = from > kRefMargin ? from - kRefMargin : 0;
        const uint32_t refEnd = to + kRefMargin;
        // Filled with N first, so positions past the contig's end hold a defined base when the
        // margin reaches over it.
        ref_.assign(refEnd - refStart_, 'N');
        const int fetched = ctx->reference ? ctx->reference->fetch(contig, refStart_, refEnd, ref_.data()) : -1;
        // A contig the reference holds must deliver its bases up to its end.
        const FastaIndex* index = ctx->reference ? ctx->reference->fastaIndex() : nullptr;
        const auto entry = index ? index->entries.find(contig) : decltype(index->entries.end()){};
        if (index && entry != index->entries.end()) {
            // For a contig of 10000 bases and a window from 9900 to 10000, the fetch covers 9550
            // to 10350 and must deliver 450 bases. A short count would otherwise pass as a run of
            // N and quietly drop loci.
            const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(refEnd, entry->second.length) - refStart_);
            if (fetched != expected) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
        }
    }
    // The order matters: setUpLoci reads the reference filled above and flags loci from the events
    // fetched here.
    fetchKnownSites(from, to);
    setUpLoci(from, to);
    {
        OLVEX_PROFILE_SCOPE("find_overlaps");
        // `reads_` stays whole because the pileups are built from it later. The copy is what loses
        // the overlapping pairs, so that stages 1 and 2 can count a fragment once where its mates
        // overlap.
        singles_ = reads_;
        pairs_.clear();
        extractOverlappingPairs(singles_, pairs_);
        if (windowDebugLevel_ & 4) {
            printMessage("single reads in %s:%d-%d %lu\n", contig, int(from), int(to), (unsigned long)singles_.size());
            printDebugReads(singles_);
            printMessage("overlaps reads in %s:%d-%d %lu\n", contig, int(from), int(to), (unsigned long)pairs_.size());
            printDebugReads(pairs_);
        }
    }
    {
        OLVEX_PROFILE_SCOPE("stage1");
        // Must be set before the two counting calls, since countBase reads it for each base.
        passQual_ = passBaseQualTable();
        countSingleReads(singles_);
        countOverlappingPairs(pairs_);
        screenCoverage();
    }
    const uint32_t n = uint32_t(loci_.size());
    // The prefix counts differ at their ends if at least one locus is left. When stage 2 is
    // skipped, the selected counts are still the zeros from setUpLoci, which skips stage 3 too.
    if (candidatePrefix_[n] != candidatePrefix_[0]) {
        OLVEX_PROFILE_SCOPE("stage2");
        sumCandidateLods(singles_, pairs_);
        selectCandidates();
    }
    if (selectedPrefix_[n] != selectedPrefix_[0]) {
        OLVEX_PROFILE_SCOPE("stage3");
        buildPileups(reads_);
        callLoci();
        // The elements hold pointers to reads, so the lists are emptied before `reads_` is cleared
        // below. Passing the present size keeps the lists themselves.
        resetPileups(tumorPileups_.size());
    }
    reads_.clear();
    singles_.clear();
    pairs_.clear();
}

void Somapile::Engine::printDebugReads(const ReadList& reads) const {
    int k = 0;
    for (const Read* r : reads) {
        printMessage("%d\t", k++);
        printReadLine(messageFile(), *r, ctx->shard.contig);
    }
}

void Somapile::Engine::fetchKnownSites(uint32_t from, uint32_t to) {
    OLVEX_PROFILE_SCOPE("fetch_db");
    dbsnpEvents_.clear();
    cosmicEvents_.clear();
    ponEvents_.clear();
    if (dbsnp_) {
        dbsnp_->advance(from, to);
        dbsnp_->query(from, to, dbsnpEvents_);
    }
    for (auto& c : cosmic_) {
        c->advance(from, to);
        c->query(from, to, cosmicEvents_);
    }
    for (auto& c : pon_) {
        c->advance(from, to);
        // The events of several files share one list. The mark limits the check to what this file
        // added, so that a bad value is reported under the right file.
        const size_t first = ponEvents_.size();
        c->query(from, to, ponEvents_);
        // Their AC values are counted into the call statistics: each read
        // here, where the file and record can be named.
        for (size_t i = first; i < ponEvents_.size(); ++i)
            ponObservedCount(ponEvents_[i]->column(VCFCache::Event::INFO), DataPlace(*c, *ponEvents_[i]));
    }
}

void Somapile::Engine::setUpLoci(uint32_t from, uint32_t to) {
    const uint32_t n = to - from;
    loci_.assign(n, LocusRecord());
    locusState_.assign(n + 1, LOCUS_CANDIDATE);
    // Entry i counts the loci still in play before offset i, so [a, b) holds one exactly when
    // entries a and b differ. With loci at offsets 3 and 7, entries 4 and 7 are both 1, and a read
    // over [4, 7) can be skipped without looking at its bases.
    candidatePrefix_.assign(n + 1, 0);
    selectedPrefix_.assign(n + 1, 0);
    candidates_.clear();
    candidates_.reserve(n + 1);

    const char* contig = ctx->shard.contig;
    const DebugLocations& debug = owner_->debugLocations;
    windowDebugLevel_ = debug.level ? debug.levelFor({contig, int(from), int(to)}) : 0;
    const SomaticTables& tables = somaticTables();
    for (uint32_t i = 0; i < n; ++i) {
        LocusRecord& locus = loci_[i];
        locus.position = from + i;
        if (windowDebugLevel_) {
            locus.debugLevel = debug.levelFor({contig, int(from + i), int(from + i + 1)});
            if (locus.debugLevel)
                printMessage("debugLevel=%d at %s:%lu\n", locus.debugLevel, contig, (unsigned long)(from + i));
        }
        // Index 4 stands for a reference base outside the four counted ones. Such a locus is out
        // from the start: it gets no candidate and no track row, so the tracks begin a new section
        // after it.
        if (tables.baseIndex[uint8_t(ref_[from + i - refStart_])] == 4) locusState_[i] = LOCUS_SKIPPED;
    }

    OLVEX_PROFILE_SCOPE("fetch_vcf");
    // Only events that start inside the window flag a locus.
    auto flag = [&](const std::vector<const VCFCache::Event*>& events, uint8_t bit, const char* what) {
        for (const VCFCache::Event* e : events) {
            // The comparison is signed, so an event that starts before the window cannot turn into
            // a huge offset in the subtraction below.
            if (e->start < int32_t(from) || e->start >= int32_t(to)) continue;
            LocusRecord& locus = loci_[uint32_t(e->start) - from];
            locus.flags |= bit;
            if (bit == LOCUS_DBSNP) locus.dbsnpId = e->column(VCFCache::Event::ID);
            // If two events start at one position, the later one replaces the earlier here. The
            // pointer comes from `ponEvents_`, so that list must not change until the window is
            // finished.
            if (bit == LOCUS_PON) locus.ponEvent = e;
            if (locus.debugLevel & 1) printMessage("%s event %s:%d-%d\n", what, contig, e->start, e->end);
        }
    };
    flag(dbsnpEvents_, LOCUS_DBSNP, "dbsnp");
    flag(cosmicEvents_, LOCUS_COSMIC, "cosmic");
    flag(ponEvents_, LOCUS_PON, "pon");
}

// Gives false when the adapter clip leaves nothing of the window. Callers turn positions into
// offsets by subtracting `from_` without a check of their own, so the span must stay inside the
// window.
bool Somapile::Engine::clippedWindow(const Read& read, int32_t& begin, int32_t& end) const {
    begin = int32_t(from_);
    end = int32_t(to_);
    adapterClipWindow(read, begin, end);
    return begin < end;
}

// The caller must pass a base below 4, as it indexes the tumor counts. The tumor is counted per
// base because allele fractions are made from it, the normal as a single depth. The Q20 count does
// not depend on the pass threshold.
void Somapile::Engine::countBase(LocusRecord& locus, bool tumor, uint8_t base, uint8_t qual) {
    const SomaticTables& tables = somaticTables();
    if (tumor) {
        locus.tumorCount[base] += passQual_[qual];
        locus.tumorQ20 += tables.isQ20[qual];
    } else {
        locus.normalCount += passQual_[qual];
        locus.normalQ20 += tables.isQ20[qual];
    }
}

// With `mate` at -1 the read is counted directly. With 0 or 1 its bases go to that mate's scratch
// row instead, and forEachPairBase decides afterwards which of the two counts.
void Somapile::Engine::walkRead(const Read& read, int mate) {
    int32_t begin, end;
    if (!clippedWindow(read, begin, end)) return;
    const SomaticTables& tables = somaticTables();
    // Mapping quality 0 stops the counting but not the touched flag. A locus covered by such reads
    // alone still gets track rows, with zeros for its depths.
    const bool tumor = isTumor(read), count = mate < 0 && read.mapq > 0;
    const char* seq = read.getSeq();
    CigarCursor c;
    CigarCursor::init(read, c, Locus(begin), Locus(end), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (CigarCursor::next(read, c)) {
        const uint32_t i0 = c.sloc - from_, i1 = c.eloc - from_;
        if (c.kind == CIGAR_KIND_DEL) {
            for (uint32_t i = i0; i < i1; ++i) {
                loci_[i].flags |= LOCUS_TOUCHED;
                if (mate >= 0) mateBase_[mate][i] = MATE_DELETION;
            }
            continue;
        }
        // Turns a window offset into a read offset with one addition. If a block starts at window
        // offset 40 and read offset 10, this is -30, and window offset 42 gives read offset 12.
        const int32_t off0 = c.soff - int32_t(i0);
        for (uint32_t i = i0; i < i1; ++i) {
            LocusRecord& locus = loci_[i];
            locus.flags |= LOCUS_TOUCHED;
            const int32_t off = off0 + int32_t(i);
            if (off < 0 || off >= read.len) continue;
            const uint8_t b = tables.baseIndex[uint8_t(seq[off])];
            if (mate >= 0) {
                mateBase_[mate][i] = b < 4 ? b : uint8_t(MATE_NO_BASE);
                mateQual_[mate][i] = read.qual[off];
            } else if (count && b < 4) {
                countBase(locus, tumor, b, read.qual[off]);
            }
        }
    }
}

void Somapile::Engine::countSingleReads(const ReadList& reads) {
    for (const Read* r : reads) walkRead(*r, -1);
}

// Hands `use` at most one base per position for a pair of mates, so that an overlap does not count
// one fragment twice. Mates must stand next to each other in `pairs`, and a last read without a
// partner is left out.
template <class Use>
void Somapile::Engine::forEachPairBase(const ReadList& pairs, bool tumorOnly, Use&& use) {
    const size_t n = loci_.size();
    for (int m = 0; m < 2; ++m) {
        mateBase_[m].assign(n, MATE_NO_BASE);
        mateQual_[m].assign(n, 0);
    }
    const SomaticTables& tables = somaticTables();
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* first = *it++;
        if (it == pairs.end()) break;
        const Read* second = *it++;
        // The first mate decides for both, so the mates of a pair are taken to come from the same
        // sample.
        const bool tumor = isTumor(*first);
        if (tumorOnly && !tumor) continue;
        walkRead(*first, 0);
        walkRead(*second, 1);
        const bool retain = !tumor || owner_->param.detect_pon;
        // Runs from the earlier start to the later end, cut to the window. It has to cover what
        // walkRead wrote for either mate, because the loop also wipes the scratch rows, and a base
        // left behind would leak into the next pair.
        const int64_t lo = std::max<int64_t>(std::min(first->pos, second->pos), from_);
        const int64_t hi = std::min<int64_t>(std::max(first->end, second->end), to_);
        for (int64_t p = lo; p < hi; ++p) {
            const size_t i = size_t(p - from_);
            const uint8_t ref = tables.baseIndex[uint8_t(ref_[size_t(p) - refStart_])];
            const int pick =
                pickMateBase(mateBase_[0][i], mateQual_[0][i], mateBase_[1][i], mateQual_[1][i], ref, retain);
            // `pick` is 0 for no base, 1 for the first mate and 2 for the second, hence the - 1 in
            // the indices. The chosen read is passed on so that `use` can test its mapping
            // quality.
            if (pick) use(i, tumor, mateBase_[pick - 1][i], mateQual_[pick - 1][i], *(pick == 1 ? first : second));
            mateBase_[0][i] = mateBase_[1][i] = MATE_NO_BASE;
        }
    }
}

void Somapile::Engine::countOverlappingPairs(const ReadList& pairs) {
    // The mapping quality tested is that of the mate whose base was picked; the other mate's does
    // not matter.
    forEachPairBase(pairs, false, [this](size_t i, bool tumor, uint8_t base, uint8_t qual, const Read& mate) {
        if (mate.mapq > 0) countBase(loci_[i], tumor, base, qual);
    });
}

void Somapile::Engine::addCandidateBase(LocusRecord& locus, uint8_t base, uint8_t qual) const {
    const SomaticTables& tables = somaticTables();
    const int r = tables.baseIndex[uint8_t(locus.refBase)];
    for (int a = 0; a < 4; ++a) {
        if (locus.alleleState[a] != ALLELE_ACTIVE) continue;
        // Adds the log likelihood of the base at the allele's observed fraction less that under
        // the reference alone, so the sum over the bases is the allele's LOD. It needs `refBase`
        // and `alleleFraction` from screenCoverage, and alleles screened out there are not summed.
        locus.initTumorLod[a] +=
            baseLikelihood(r, a, base, qual, locus.alleleFraction[a]) - tables.refOnlyLog[r][a][base][qual];
    }
}

// Repeats the stage 1 walk for tumor reads at the loci still in play. Reads and blocks that touch
// no candidate are dropped by their prefix counts before their bases are read.
void Somapile::Engine::sumCandidateLods(const ReadList& singles, const ReadList& pairs) {
    const SomaticTables& tables = somaticTables();
    const int minBaseQual = owner_->param.min_base_qual;
    for (const Read* r : singles) {
        const Read& read = *r;
        if (!isTumor(read) || read.mapq == 0) continue;
        const int64_t spanBegin = std::max<int64_t>(read.pos, from_), spanEnd = std::min<int64_t>(to_, read.end);
        if (spanBegin >= spanEnd ||
            candidatePrefix_[size_t(spanBegin - from_)] == candidatePrefix_[size_t(spanEnd - from_)])
            continue;
        int32_t begin, end;
        if (!clippedWindow(read, begin, end)) continue;
        const char* seq = read.getSeq();
        CigarCursor c;
        // Asks for matched blocks alone, since a deletion has no base to weigh against an allele.
        CigarCursor::init(read, c, Locus(begin), Locus(end), CIGAR_KIND_MATCH);
        while (CigarCursor::next(read, c)) {
            const uint32_t i0 = c.sloc - from_, i1 = c.eloc - from_;
            if (candidatePrefix_[i0] == candidatePrefix_[i1]) continue;
            const int32_t off0 = c.soff - int32_t(i0);
            for (uint32_t i = i0; i < i1; ++i) {
                if (locusState_[i] != LOCUS_CANDIDATE) continue;
                const int32_t off = off0 + int32_t(i);
                if (off < 0 || off >= read.len) continue;
                const uint8_t b = tables.baseIndex[uint8_t(seq[off])];
                const uint8_t q = read.qual[off];
                if (b < 4 && q >= minBaseQual) addCandidateBase(loci_[i], b, q);
            }
        }
    }
    forEachPairBase(pairs, true, [&](size_t i, bool, uint8_t base, uint8_t qual, const Read& mate) {
        if (locusState_[i] == LOCUS_CANDIDATE && qual >= minBaseQual && mate.mapq > 0)
            addCandidateBase(loci_[i], base, qual);
    });
}

// Keeps a locus if at least one allele reaches the LOD threshold. A locus that stays keeps the
// state LOCUS_CANDIDATE, so from here on that state means selected, and buildPileups tests for it.
void Somapile::Engine::selectCandidates() {
    const Param& param = owner_->param;
    const uint32_t n = uint32_t(loci_.size());
    selected_.clear();
    for (uint32_t i = 0; i < n; ++i) {
        if (locusState_[i] != LOCUS_CANDIDATE) continue;
        LocusRecord& locus = loci_[i];
        bool active = false;
        for (int a = 0; a < 4; ++a) {
            if (locus.alleleState[a] != ALLELE_ACTIVE) continue;
            if (locus.initTumorLod[a] < param.min_init_tumor_lod && !param.out_all_locus)
                locus.alleleState[a] = ALLELE_LOW_LOD;
            active |= locus.alleleState[a] == ALLELE_ACTIVE;
        }
        if (active)
            selected_.push_back(locus.position);
        else
            locusState_[i] = LOCUS_NOT_SELECTED;
    }
    // The window's end closes the list, as it does for `candidates_`. The list is therefore not
    // empty, and its last entry is not a locus.
    selected_.push_back(to_);
    // Made again from the changed states. Besides the range test, these counts number the pileup
    // lists, so they must match the states exactly.
    selectedPrefix_.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i) selectedPrefix_[i + 1] = selectedPrefix_[i] + (locusState_[i] == LOCUS_CANDIDATE);
}

// Does two separate jobs per locus. The covered flag goes to the tracks and does not remove a
// locus; what removes it is having no allele with a high enough fraction.
void Somapile::Engine::screenCoverage() {
    const SomaticTables& tables = somaticTables();
    const Param& param = owner_->param;
    const bool hasNormal = !owner_->normalSample.empty();
    const uint32_t n = uint32_t(loci_.size());
    for (uint32_t i = 0; i < n; ++i) {
        if (locusState_[i] != LOCUS_CANDIDATE) continue;
        LocusRecord& locus = loci_[i];
        const uint64_t* t = locus.tumorCount;
        locus.tumorDepth = t[0] + t[1] + t[2] + t[3];
        const bool germline = (locus.flags & LOCUS_DBSNP) && !(locus.flags & LOCUS_COSMIC);
        const bool tumorCovered = locus.tumorDepth >= kTumorCoveredDepth;
        const bool normalCovered = locus.normalCount >= (germline ? kGermlineNormalCoveredDepth : kNormalCoveredDepth);
        const bool covered = tumorCovered && (normalCovered || !hasNormal);
        if (covered) locus.flags |= LOCUS_COVERED;
        if (locus.debugLevel > 0) {
            auto tf = [](bool b) { return b ? 't' : 'f'; };
            printMessage(
                "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c "
                "isGermline=%c noNormal=%c covered=%c\n",
                (unsigned long)locus.tumorDepth, (unsigned long)locus.normalCount, tf(tumorCovered), tf(normalCovered),
                tf(germline), tf(!hasNormal), tf(covered));
        }
        // Placed after the depth and the covered flag are known, as the rows print both. Loci come
        // in rising order, which the section logic of the tracks depends on.
        if (locus.flags & LOCUS_TOUCHED) writeCoverageRows(locus);

        locus.refBase = ref_[locus.position - refStart_];
        const uint8_t r = tables.baseIndex[uint8_t(locus.refBase)];
        bool active = false;
        for (int a = 0; a < 4; ++a) {
            if (a == r) {
                locus.alleleState[a] = ALLELE_REFERENCE;
                continue;
            }
            // The fraction compares an allele with the reference alone, so other alleles do not
            // lower it. With the default limit of 0.005 and 300 reference bases, one alternate
            // base gives 0.0033 and fails, two give 0.0066 and pass.
            const uint64_t sum = t[a] + t[r];
            const double f = sum ? double(t[a]) / double(sum) : 0;
            locus.alleleFraction[a] = f;
            if (f < param.min_tumor_allele_frac && !param.out_all_locus) locus.alleleState[a] = ALLELE_LOW_FRACTION;
            active |= locus.alleleState[a] == ALLELE_ACTIVE;
        }
        if (active)
            candidates_.push_back(locus.position);
        else
            locusState_[i] = LOCUS_NO_FRACTION;
    }
    candidates_.push_back(to_);
    for (uint32_t i = 0; i < n; ++i)
        candidatePrefix_[i + 1] = candidatePrefix_[i] + (locusState_[i] == LOCUS_CANDIDATE);
}

void Somapile::Engine::writeTrackText(int output, const char* text, size_t length) {
    fwrite(text, 1, length, streams_[output]);
}

void Somapile::Engine::writeCoverageRows(const LocusRecord& locus) {
    const Param& param = owner_->param;
    const uint32_t pos = locus.position;
    // `endPosition_` is where the next row would be if the section went on. A jump starts a new
    // section, and in verbose mode each row after the first gets its own line.
    if (noRows_) {
        // accumulate decides the shard's first section header.
        noRows_ = false;
        firstRowPosition_ = pos;
    } else if (pos != endPosition_ || param.verbose_wiggle_file) {
        const int len = snprintf(fixedStep_, sizeof fixedStep_, "fixedStep chrom=%s start=%d step=1\n",
                                 ctx->shard.contig, int(pos + 1));
        for (int i = STDCOV; i <= NORMAL_DEPTH; ++i)
            if (streams_[i]) writeTrackText(i, fixedStep_, size_t(len));
    }
    endPosition_ = pos + 1;

    if (streams_[STDCOV]) writeTrackText(STDCOV, (locus.flags & LOCUS_COVERED) ? "1\n" : "0\n", 2);
    if (streams_[Q20COV]) {
        const bool q20 = locus.tumorQ20 >= kQ20CoveredCount && locus.normalQ20 >= kQ20CoveredCount;
        writeTrackText(Q20COV, q20 ? "1\n" : "0\n", 2);
    }
    char buf[400];
    if (streams_[POWER]) {
        const Models& m = owner_->models;
        double power = m.tumorPower.power(locus.tumorDepth);
        // The two powers are multiplied as independent chances: 0.9 for the tumor and 0.8 for the
        // normal give 0.72. Without a normal sample the tumor's stands alone.
        if (!owner_->normalSample.empty()) {
            const bool germline = (locus.flags & LOCUS_DBSNP) && !(locus.flags & LOCUS_COSMIC);
            power *= (germline ? m.dbsnpNormalPower : m.normalPower).power(locus.normalCount);
        }
        int len = formatFixed6(power, buf);
        buf[len++] = '\n';
        writeTrackText(POWER, buf, size_t(len));
    }
    auto writeCount = [&](int output, uint64_t value) {
        if (!streams_[output]) return;
        // to_chars writes no terminator and returns the end, so the newline goes there and the
        // length comes from the pointers.
        char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        *end++ = '\n';
        writeTrackText(output, buf, size_t(end - buf));
    };
    writeCount(TUMOR_DEPTH, locus.tumorDepth);
    writeCount(NORMAL_DEPTH, locus.normalCount);
}

// Narrows the selection to the given genome positions and cannot bring back a locus that has
// dropped out. The prefix counts are rebuilt with it, or buildPileups would number its lists by
// the old selection.
void Somapile::Engine::keepCandidates(const std::vector<uint32_t>& positions) {
    const uint32_t n = uint32_t(loci_.size());
    for (uint32_t i = 0; i < n; ++i)
        if (locusState_[i] == LOCUS_CANDIDATE &&
            std::find(positions.begin(), positions.end(), from_ + i) == positions.end())
            locusState_[i] = LOCUS_NOT_SELECTED;
    selectedPrefix_.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i) selectedPrefix_[i + 1] = selectedPrefix_[i] + (locusState_[i] == LOCUS_CANDIDATE);
}

void Somapile::Engine::resetPileups(size_t count) {
    for (std::vector<Pileup>* lists : {&tumorPileups_, &normalPileups_}) {
        for (Pileup& p : *lists) {
            // clear keeps a vector's memory, so an unusually deep pileup would hold on to it for
            // the rest of the run. Swapping with an empty one frees it, and the reserve below
            // restores the usual room.
            if (p.capacity() > kPileupRoom)
                Pileup().swap(p);
            else
                p.clear();
        }
        lists->resize(count);
        for (Pileup& p : *lists) p.reserve(kPileupRoom);
    }
}

// Fills a tumor and a normal list per selected locus from the whole read set, both mates of an
// overlap included. Doubtful reads and bases are not dropped but lack the matching flag, so the
// reader of a pileup must test the flags it cares about.
void Somapile::Engine::buildPileups(const ReadList& reads) {
    const uint32_t n = uint32_t(loci_.size());
    // The last prefix count is the number of selected loci, and so the number of lists.
    const uint32_t selected = selectedPrefix_.empty() ? 0 : selectedPrefix_[n];
    resetPileups(selected);
    if (!selected) return;
    const SomaticTables& tables = somaticTables();
    const int minBaseQual = owner_->param.min_base_qual;
    for (const Read* r : reads) {
        const Read& read = *r;
        const int64_t spanBegin = std::max<int64_t>(read.pos, from_), spanEnd = std::min<int64_t>(to_, read.end);
        if (spanBegin >= spanEnd ||
            selectedPrefix_[size_t(spanBegin - from_)] == selectedPrefix_[size_t(spanEnd - from_)])
            continue;
        int32_t begin, end;
        if (!clippedWindow(read, begin, end)) continue;
        const bool tumor = isTumor(read);
        const bool marked = tumor && hasIndel(read);
        if (marked) markNearIndels(read, marks_);
        // Flags that hold for the whole read are worked out once. isUnusableRead in particular is
        // kept out of the loop over positions.
        uint32_t common = (read.flag & 0x10) ? PILEUP_REVERSE : PILEUP_FORWARD;
        if (read.mapq > 0) common |= PILEUP_MAPQ;
        if (!isUnusableRead(read)) common |= PILEUP_GOOD_READ;
        if (tumor) common |= PILEUP_TUMOR;
        std::vector<Pileup>& lists = tumor ? tumorPileups_ : normalPileups_;
        const char* seq = read.getSeq();
        CigarCursor c;
        CigarCursor::init(read, c, Locus(begin), Locus(end), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (CigarCursor::next(read, c)) {
            for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                const uint32_t i = p - from_;
                if (locusState_[i] != LOCUS_CANDIDATE) continue;
                PileupElement e;
                e.read = &read;
                if (c.kind == CIGAR_KIND_DEL) {
                    // A deleted position has no quality, so it gets fixed values that agree: Phred
                    // 60 is an error of 10^-6. PILEUP_BASE is left unset, which tells this element
                    // from a real base with index 0.
                    e.errorProb = 0.000001;
                    e.base = 0;
                    e.qual = 60;
                    e.flags = common;
                } else {
                    const int32_t off = c.soff + int32_t(p - c.sloc);
                    if (off < 0 || off >= read.len) continue;
                    const uint8_t b = tables.baseIndex[uint8_t(seq[off])];
                    if (b == 4) continue;
                    const uint8_t q = read.qual[off];
                    e.errorProb = tables.errorProb[q];
                    e.base = b;
                    e.qual = q;
                    e.flags = common | PILEUP_BASE | (q >= minBaseQual ? uint32_t(PILEUP_QUAL) : 0u);
                    // Marks are indexed by offset in the read, not by position. They belong to
                    // this read because markNearIndels ran for it above; for an unmarked read
                    // `marks_` may still hold another read's values, hence the test of `marked`
                    // first.
                    if (marked && marks_[size_t(off)] == 2) e.flags |= PILEUP_NEAR_DELETION;
                    if (marked && marks_[size_t(off)] == 1) e.flags |= PILEUP_NEAR_INSERTION;
                }
                // The count of selected loci before this one is its list number: with offsets 3
                // and 7 selected, they fill lists 0 and 1. The element keeps a pointer to the
                // read, so the lists are valid only while the window's reads are held.
                lists[selectedPrefix_[i]].push_back(e);
            }
        }
    }
}

static TemplateAlgoBuilder<Somapile> somapileBuilder("Somapile", "Somapile");

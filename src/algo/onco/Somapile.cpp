/*
 * Runs the setup, output handling and merging of a tumor/normal calling job. The constructor
 * parses the options, then either joins partial files on the spot or checks the inputs and
 * prepares the models. In a calling run open() creates the outputs, and each engine writes its
 * shard's records to a part file through a clone of the algo's writer. stop() hands that part over
 * in a result, and accumulate() merges it into the final VCF and deletes it. Engines must be made
 * after open(), because they clone the writer only if it already exists.
 */
#include "algo/onco/Somapile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/onco/SomaticTables.h"
#include "algo/onco/TumorNormalSamples.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

const char kTrackLine[] = "track type=wiggle_0 name=SomaticCoverage\n";

}  // namespace

Somapile::Somapile(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    addCommandLineDefinition(header, name, segmentCommandLine(argc, argv));

    bool merge = false;
    AlgoOptions options;
    // Modifiers such as letter() and namesFile() follow the option they qualify. tumor_sample and
    // pon_sample fill the same string, and merge_vcf and merge_txt set the same mergeText to
    // opposite values. Defaults quoted in the help text are plain literals, so changing one in
    // Param means editing it here too.
    options.text("dbsnp", dbsnpPath, "dbSNP file")
        .letter('d')
        .namesFile()
        .text("normal_sample", normalSample, "Normal sample name")
        .text("tumor_sample", tumorSample, "Tumor sample name")
        .repeated("cosmic", cosmicPaths, "Cosmic file")
        .namesFile()
        .repeated("pon", ponPaths, "Panel-of-normal file")
        .namesFile()
        .text("call_stats_out", outputNames[CALL_STATS], "Call stats output file")
        .namesFile()
        .text("stdcov_out", outputNames[STDCOV], "Standard coverage output file")
        .namesFile()
        .text("q20cov_out", outputNames[Q20COV], "Q20 coverage output file")
        .namesFile()
        .text("power_out", outputNames[POWER], "Power output file")
        .namesFile()
        .text("tumor_depth_out", outputNames[TUMOR_DEPTH], "Tumor read depth output file")
        .namesFile()
        .text("normal_depth_out", outputNames[NORMAL_DEPTH], "Normal read depth output file")
        .namesFile()
        .flag("detect_pon", param.detect_pon, "Turn on PON VCF generation mode")
        .text("pon_sample", tumorSample)
        .flag("out_only_pass", param.out_only_pass)
        .real("min_init_tumor_lod", param.min_init_tumor_lod,
              "Minimum tumor LOD for candidate selection (default: 4.0)")
        .real("min_tumor_lod", param.min_tumor_lod, "Minimum tumor LOD (default: 6.3)")
        .real("contamination_frac", param.contamination_frac, "Estimated contamination fraction (default: 0.02)")
        .real("min_cell_mutation_frac", param.min_cell_mutation_frac, "Minimum fraction of mutated cells (default: 0)")
        .real("min_normal_lod", param.min_normal_lod, "Minimum normal LOD (default: 2.2)")
        .real("min_strand_bias_lod", param.min_strand_bias_lod, "Minimum strand bias LOD (default: 2.0)")
        .real("min_strand_bias_power", param.min_strand_bias_power, "Minimum strand bias power (default: 0.9)")
        .real("min_dbsnp_normal_lod", param.min_dbsnp_normal_lod, "Minimum normal LOD at dbSNP locus (default: 5.5)")
        .real("min_normal_allele_frac", param.min_normal_allele_frac, "Minimum normal allele fraction (default: 0)")
        .real("min_tumor_allele_frac", param.min_tumor_allele_frac, "Minimum tumor allele frac (default: 0.005)")
        .integer("min_base_qual", param.min_base_qual, "Minimum base quality to consider (default: 5)")
        .integer("max_indel", param.max_indel, "Maximum number of reads with nearby indel (default: 3)")
        .real("max_read_clip_frac", param.max_read_clip_frac, "Maximum ratio of softclip reads (default: 0.3)")
        .real("max_mapq0_frac", param.max_mapq0_frac, "Maximum ratio of mapqual 0 reads (default: 0.5)")
        .real("min_pir_median", param.min_pir_median, "Minimum median of in-read-offset (default: 10.)")
        .real("min_pir_mad", param.min_pir_mad, "Minimum MAD of in-read-offset (default: 3.)")
        .integer("max_alt_mapq", param.max_alt_mapq, "Minimum tumor max mapqual of alt allele reads\n(default: 20)")
        .integer("max_normal_alt_cnt", param.max_normal_alt_cnt,
                 "Maximum number of normal alt allele reads (default: 2)")
        .integer("max_normal_alt_qsum", param.max_normal_alt_qsum,
                 "Maximum normal alt allele qual score sum (default: 20)")
        .real("max_normal_alt_frac", param.max_normal_alt_frac, "Maximum normal alt allele fraction (default: 0.03)")
        .real("power_allele_frac", param.power_allele_frac, "Allele frac used in power calc (default: 0.3)")
        .flag("out_all_locus", param.out_all_locus)
        .flag("out_all_allele", param.out_all_allele)
        .flag("verbose_wiggle_file", param.verbose_wiggle_file)
        .custom("more_info_in_vcf", 0, nullptr, [](const char*) { setMoreInfoInVcf(true); })
        .mergeFlag(merge)
        .custom("merge_vcf", 0, nullptr, [this](const char*) { mergeText = false; })
        .boundTo(mergeText)
        .custom("merge_txt", 0, nullptr, [this](const char*) { mergeText = true; })
        .boundTo(mergeText)
        .readFlagMask(param.read_flag_mask, 0x40204u)
        .unknownOptionText(": unknown option ")
        .usage(kReadCallerUsage);
    if (!options.parse(*this, argc, argv)) return;

    const std::vector<std::string>& args = options.args();
    // The first positional argument is the output in both modes. When merging, the rest are
    // inputs: "out a b" joins a and b, in that order, into out.
    outputNames[VCF] = args.front();
    if (merge) {
        checkMergeArgs(*this, args);
        // The whole merge happens inside the constructor. Returning here leaves the models unbuilt
        // and both sample indexes at -1.
        mergePartials(std::vector<std::string>(args.begin() + 1, args.end()));
        return;
    }
    checkInputs(true, true);
    // Added only on the calling path; a merge or an early return from parsing leaves before this
    // point.
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
    for (int i = 0; i < OUTPUT_COUNT; ++i)
        if (i != VCF && !outputNames[i].empty()) outputPaths.push_back(outputNames[i]);
    // Must precede models.build(), which reads it. With the defaults, max(0, 0.02) gives 0.02; a
    // min_cell_mutation_frac of 0.1 would raise it to 0.1. The explicit double widens both floats
    // before they are compared.
    param.effective_contamination = std::max<double>(param.min_cell_mutation_frac, param.contamination_frac);

    models.build(param);
    debugLocations.load(getenv("dbgloc"));

    const BamInputSet* inputs = ctx->cache->getInputSet();
    // A null input set is passed on as an empty read group list, so the resolver handles that case
    // too.
    const TumorNormalSamples samples = resolveTumorNormalSamples(
        name, inputs ? inputs->readGroups : std::vector<ReadGroup>(), tumorSample, normalSample, param.detect_pon);
    tumorIndex = samples.tumorIndex;
    normalIndex = samples.normalIndex;
}

// After a complete close() every slot is already null and the loop does nothing. If close() threw
// partway, the slots it had not reached are closed here.
Somapile::~Somapile() {
    // A run that failed before close leaves its outputs to be closed here.
    for (FILE*& f : outputs)
        if (f) fclose(std::exchange(f, nullptr));
}

void Somapile::Models::build(const Param& p) {
    OLVEX_PROFILE_SCOPE("algo_cache_init");
    // The returned value is dropped; the call is made only for its effect.
    somaticTables();
    setPassBaseQual(p.min_base_qual);
    tumorPower.init(p.max_power_depth, p.error_rate, p.effective_contamination, p.min_tumor_lod, p.power_allele_frac,
                    true);
    strandPower.init(p.max_power_depth, p.error_rate, 0, p.min_strand_bias_lod, 1);
    // The two normal tables differ only in threshold. By default a locus known to dbSNP is held to
    // 5.5 instead of 2.2, since a variant there is more likely to be inherited.
    normalPower.init(p.max_power_depth, p.error_rate, p.min_normal_lod);
    dbsnpNormalPower.init(p.max_power_depth, p.error_rate, p.min_dbsnp_normal_lod);
    // The genotype models differ only in allele fraction: 0.5, as expected of a heterozygous site,
    // and the effective contamination, 0.02 by default.
    normalGenotypes.init(0.5, 0);
    contaminantGenotypes.init(p.effective_contamination, 0);
}

// ---------------------------------------------------------------------------
// Outputs

void Somapile::open() {
    // Merge mode did its work at construction.
    if (ctx->mode == NON_TRAVERSAL_MODE || ctx->mode == HELP_MODE) return;
    Algo::open();

    // The known-site files come before the outputs, so an exception from them leaves before
    // openOutputs() truncates anything.
    if (!dbsnpPath.empty()) dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str(), GenomeIndex::Param());
    for (const std::string& path : cosmicPaths)
        cosmic.push_back(std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param()));
    for (const std::string& path : ponPaths)
        pon.push_back(std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param()));
    openOutputs();
}

// Works in three passes: open every named output, write the VCF header, then write the track
// lines. A failure in any pass throws and leaves the files opened so far to the destructors.
void Somapile::openOutputs() {
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        const std::string& path = outputNames[i];
        if (path.empty()) continue;
        if (i == VCF) {
            GenomeIndex::Param param;
            param.kind = "vcf";
            // Depends on the traversal mode, so ctx->mode must be settled before open() runs.
            param.uncompacted = ctx->mode == SHARDED_TRAVERSAL_MODE;
            writer = std::make_unique<VCFWriter>(name, param);
            writer->open(path.c_str());
            continue;
        }
        outputs[i] = fopen(path.c_str(), "w");
        if (!outputs[i]) {
            // The exception text carries no reason, so perror prints it, straight after fopen
            // while errno still holds it.
            perror(path.c_str());
            throw std::runtime_error(name + ": failed to open output file");
        }
    }
    if (writer) {
        addReferenceLines(header, *ctx->reference);
        // The tumor is added before the normal, and a run without a normal sample adds just the
        // one.
        header.addSample(tumorSample);
        if (!normalSample.empty()) header.addSample(normalSample);
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx->reference->getContigs(&contigs, &byName);
        writer->index->setContigs(contigs);
        writer->writeHeader(header);
    }
    // Relies on the wiggle outputs being contiguous in the enum, 2 to 6. The call statistics table
    // at 0 gets no track line, while an output inserted within the range would get one.
    for (int i = STDCOV; i <= NORMAL_DEPTH; ++i)
        if (outputs[i] && fputs(kTrackLine, outputs[i]) == EOF) {
            const int err = errno;
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                  outputNames[i].c_str(), strerror(err)));
        }
}

void Somapile::close() {
    if (writer) {
        // Moving the writer into a local empties the member first, so it is null even if closing
        // throws.
        std::unique_ptr<VCFWriter> w = std::move(writer);
        w->close();
    }
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        if (!outputs[i]) continue;
        // The slot is cleared before the result is checked, so a throw cannot make the destructor
        // close the same stream twice. Closing flushes buffered data, so a full disk may only show
        // up here.
        const int err = closeWritten(std::exchange(outputs[i], nullptr));
        if (err)
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), outputNames[i].c_str(), strerror(err)));
    }
}

// Takes ownership of the result. The downcast is valid because the results come from
// Engine::stop(), which creates this type. A null result, or one from an engine without a writer,
// has nothing to merge.
void Somapile::accumulate(const Shard*, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r || r->vcfPart.empty()) return;
    // The result is passed along with the path because endContig() filled its writer half when the
    // shard ended. The part may be removed only after this call has read it.
    writer->mergeTempFile(r.get(), r->vcfPart.path().c_str());
    r->vcfPart.remove();
}

Algo::Engine* Somapile::newEngine(AlgoContext* engineCtx, int) { return new Engine(engineCtx, this); }

void Somapile::report(std::map<std::string, std::vector<std::string>>& stats) {
    if (outputNames[VCF].empty()) return;
    // The size is taken from the file itself, so it is complete only once close() has flushed the
    // writer.
    stats["output file size"].push_back(std::to_string(fileSize(outputNames[VCF].c_str())));
}

// ---------------------------------------------------------------------------
// Merge mode

void Somapile::mergePartials(const std::vector<std::string>& partials) {
    const std::string& output = outputNames[VCF];
    try {
        // A text merge also finds its output path in the VCF slot, since that slot holds the first
        // positional argument whatever its format.
        if (mergeText) {
            mergeTextPartials(partials);
            return;
        }
        // Being local to the try block, the writer is destroyed before the handler runs, so the
        // file is no longer held by it when unlinked.
        VCFWriter w(name, GenomeIndex::Param{"vcf", false, false, false});
        w.open(output.c_str());
        for (const std::string& p : partials) w.merge(p.c_str());
        w.close();
    } catch (...) {
        // A join that stopped halfway must not leave an output that looks
        // finished.
        unlink(output.c_str());
        // Rethrown unchanged, so the caller sees the original error and not one from the cleanup.
        throw;
    }
}

void Somapile::mergeTextPartials(const std::vector<std::string>& partials) {
    const std::string& output = outputNames[VCF];
    std::unique_ptr<FILE, FileCloser> out(fopen(output.c_str(), "w"));
    // Builds the exception but leaves throwing to the call site. errno is passed as an argument,
    // so it is read before the string building can disturb it.
    auto fail = [&](const char* what, const std::string& file, int err) {
        return std::runtime_error(name + what + file + ", " + strerror(err));
    };
    if (!out) throw fail(": Failed to open file ", output, errno);
    LineBuffer line;
    for (size_t k = 0; k < partials.size(); ++k) {
        std::unique_ptr<FILE, FileCloser> in(fopen(partials[k].c_str(), "r"));
        if (!in) throw fail(": Failed to open file ", partials[k], errno);
        // From the second part on, its "##zelkoin" line and column names
        // are the first part's again.
        for (long n = 0;; ++n) {
            // Cleared so that a stale value from an earlier call is not reported; if a read error
            // sets none, EIO stands in.
            errno = 0;
            const ssize_t got = getline(&line.text, &line.capacity, in.get());
            // getline returns -1 both at end of file and on error, and ferror tells them apart.
            if (got < 0) {
                if (ferror(in.get())) throw fail(": Failed to read file ", partials[k], errno ? errno : EIO);
                break;
            }
            // Two parts of 10 lines each give 10 + 8 = 18 lines. A later part of two lines or
            // fewer adds nothing.
            if (k > 0 && n < 2) continue;
            // Writing by the count from getline copies a line whole even if it contains a NUL
            // byte.
            if (fwrite(line.text, 1, size_t(got), out.get()) != size_t(got))
                throw fail(": Failed to write to file ", output, errno);
        }
    }
    // release() gives up ownership so the stream is not closed a second time; on the throwing
    // paths above, the deleter closes it instead.
    const int err = closeWritten(out.release());
    if (err) throw fail(": Failed to close file ", output, err);
}

// ---------------------------------------------------------------------------
// Engine

Somapile::Engine::Engine(AlgoContext* engineCtx, Somapile* algo) : Algo::Engine(engineCtx, algo), owner_(algo) {
    // Each engine gets its own writer, so shards do not share one stream. Without an algo writer
    // this stays null, and stop() returns a result with an empty part.
    if (algo->writer) writer_.reset(algo->writer->clone());
}

Somapile::Engine::~Engine() = default;

void Somapile::Engine::start() {
    Algo::Engine::start();
    // Runs after the base start() so that it trims the value left there: on a contig of length
    // 1000, a needTo of 1200 becomes 1000. Without a contig there is no limit to apply.
    if (ctx->contig && needTo > uint32_t(ctx->contig->length)) needTo = uint32_t(ctx->contig->length);
    if (writer_) {
        vcfPart_ = ShardPart(*this, owner_->outputNames[VCF], 0);
        writer_->open(vcfPart_.path().c_str());
        writer_->beginContig(ctx->shard.contig);
    }
}

// Moves the lower bound of needed positions up to the end of the step: after a step from 100 to
// 200, needFrom is 200.
void Somapile::Engine::step(uint32_t, uint32_t to) { needFrom = to; }

Algo::Result* Somapile::Engine::stop() {
    auto result = std::make_unique<Result>();
    if (writer_) {
        // Mirrors start(): the contig is ended before the writer is closed. The part is handed
        // over only after closing, so accumulate() reads a finished file.
        writer_->endContig(result.get());
        writer_->close();
        result->vcfPart = std::move(vcfPart_);
    }
    // Ownership passes to the caller through a raw pointer; accumulate() takes it back into a
    // unique_ptr.
    return result.release();
}

// A file-scope object whose constructor runs during static initialisation, so nothing in this file
// needs to call it.
static TemplateAlgoBuilder<Somapile> builder("Somapile", "Somapile");

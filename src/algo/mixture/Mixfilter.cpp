/*
 * Applies one or more recalibration models to the records of an input VCF and writes them out
 * again under a merged header. The constructor turns options into models, or into a list of
 * partial files for a merge run. open() loads the cache and models and writes the header, so it
 * must come before any engine, which clones the writer, cache and models. An engine writes its
 * shard window by window into a part of its own; stop() hands that part to accumulate(), which
 * joins it to the output, and close() finishes the file. A merge run does all its work in open().
 */
#include "algo/mixture/Mixfilter.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/mixture/VariantRecords.h"
#include "algo/partial/PartialOrder.h"
#include "algo/partial/PartialRecord.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

const char kMixfilterUsage[] =
    "Usage for %s:\n  olvex -r reference.fasta [olvex_options] \\\n"
    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
    "         --recal recal.vcf --sensitivity 99 \\\n"
    "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n";

// compare() limits the count to the length of the text, so a text shorter than the prefix compares
// unequal instead of being read past its end.
bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// The ID of a structured header line: the value of the first "ID=" field
// between "=<" and the closing '>', fields split at commas outside double
// quotes (a quote after a backslash does not count). Empty when none.
std::string headerLineId(const std::string& line) {
    const size_t open = line.find("=<");
    // A header line without a structured value, such as "##key=value", ends here. Lines that yield
    // an empty ID share one key in the maps of mergeHeader, so the first of them stays there.
    if (open == std::string::npos) return "";
    std::string body = line.substr(open + 2);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (!body.empty() && body.back() == '>') body.pop_back();
    bool quoted = false;
    size_t fieldStart = 0;
    // The index runs one past the last character, so that the last field, which no comma ends, is
    // tested like the others.
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size()) {
            // The test for the start of a field comes first because there is no body[i - 1] at
            // index 0. Commas inside quotes are skipped, so a Description such as "depth, ID=x"
            // cannot pass for an ID field.
            if (body[i] == '"' && (i == fieldStart || body[i - 1] != '\\')) quoted = !quoted;
            if (quoted || body[i] != ',') continue;
        }
        // For the body "ID=DP,Number=1" the first comma is at 5 and fieldStart is 0, so the value
        // starts at 3 and has 5 - 0 - 3 = 2 characters: "DP".
        if (body.compare(fieldStart, 3, "ID=") == 0) return body.substr(fieldStart + 3, i - fieldStart - 3);
        fieldStart = i + 1;
    }
    return "";
}

// The lines of a text, each with its line break.
std::vector<std::string> headerLines(const std::string& text) {
    std::vector<std::string> lines;
    // A last line without a line break is returned without one, and an empty text gives no lines.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// The format must take exactly one double. The result is cut at 127 characters.
std::string formatted(const char* format, double value) {
    char buffer[128];
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

// ---- the algo ----

Mixfilter::Mixfilter(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), ignored_(std::make_unique<std::set<std::string>>()) {
    modeMask = modeBit(TRAVERSAL_MODE);

    // Collects the options that describe a single model. The handlers below hold this map and the
    // ignored set by reference, so they may run only while the constructor does.
    std::map<std::string, std::string> plain;
    std::set<std::string> ignored;
    // The inner lambda copies key, which is a parameter of the outer one and gone once that
    // returns; plain lives on in the constructor and is held by reference.
    auto plainOption = [&plain](const char* key) { return [&plain, key](const char* arg) { plain[key] = arg; }; };
    // Checked where it is given, as the model's key of the same name, then
    // kept for the model like the others.
    auto keyOption = [this, &plain](const char* key) {
        return [this, &plain, key](const char* arg) {
            VqsrModel::paramKeys().named(name).read({{key, arg}});
            plain[key] = arg;
        };
    };
    // Each --vqsr_model carries a whole model as comma-separated key=value pairs and is checked
    // against the models given before it.
    auto addBundle = [&](const char* arg) {
        auto model = std::make_unique<VqsrModel>();
        std::map<std::string, std::string> pairs;
        splitKeyValueMap(arg, ",", "=", pairs);
        if (!model->setParams(pairs))
            throw std::invalid_argument(errorMessage("%s: Failed to parse recal model \"%s\"\n", name.c_str(), arg));
        const std::string& varType = model->params["var_type"];
        model->name = "vqsl_model_" + varType;
        // varType is a set of bits that step() tests against 1 and 2. Equal sets are reported as
        // duplicates and overlapping ones as a conflict: 3 against 1 gives 3 & 1 = 1 and is
        // refused. This keeps the models disjoint, so at most one of them is applied to a record.
        for (const auto& earlier : models_) {
            if (earlier->varType == model->varType)
                throw std::invalid_argument(
                    errorMessage("%s: Duplicated vqsr model for var_type %s\n", name.c_str(), varType.c_str()));
            if (earlier->varType & model->varType)
                throw std::invalid_argument(errorMessage(
                    "%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                    name.c_str(), varType.c_str(), earlier->params["var_type"].c_str()));
        }
        models_.push_back(std::move(model));
    };

    AlgoOptions options;
    options
        .custom("vcf", 1, "VCF file",
                [&](const char* arg) {
                    // Checked while the options are read, so a VCF that does not fit the reference
                    // is refused before the output is opened.
                    if (!checkVcfContigs(this->ctx->reference, arg, true))
                        throw std::invalid_argument(name + ": Contigs in vcf " + arg +
                                                    " are not compatible with reference");
                    inputPath_ = arg;
                })
        .letter('v')
        .readsFile()
        .custom("var_type", 1, "Variant type: SNP, INDEL, or BOTH (default: SNP)", keyOption("var_type"))
        .words(VqsrModel::paramKeys().find("var_type")->words, AlgoOptions::WordCase::ANY)
        .custom("recal", 1, "Recalibration file, output from algo Mixscore ", plainOption("recal"))
        .readsFile()
        .custom("vqsr_model", 1, nullptr, addBundle)
        .repeats()
        .keys(VqsrModel::paramKeys())
        .custom("ignore_input_filters", 1, nullptr,
                [&](const char* arg) {
                    // Names add up over repeated options. "." stands for a missing FILTER in VCF
                    // and is dropped: "q10,.,s50" adds q10 and s50.
                    std::vector<std::string> pieces;
                    splitString(arg, ",", pieces);
                    for (std::string& piece : pieces)
                        if (piece != ".") ignored.insert(std::move(piece));
                })
        .repeats()
        .custom("tranches_file", 1, "Tranches file, output from algo Mixscore", plainOption("tranches_file"))
        .readsFile()
        .custom("sensitivity", 1, "Truth sensitivity level", keyOption("sensitivity"))
        .kind(NumberKind::percent())
        .custom("vqslod_cutoff", 1, nullptr, keyOption("vqslod_cutoff"))
        .kind(NumberKind::logOdds())
        .mergeFlag(merge_)
        .usage(kMixfilterUsage);
    // Kept for the command-line line that writeHeader adds to the output header.
    commandLine_ = segmentCommandLine(argc, argv);
    // When parsing returns false the checks below are skipped, and the object is left without a
    // writer_ or a default model.
    if (!options.parse(*this, argc, argv)) return;
    if (merge_) {
        const std::vector<std::string>& args = options.args();
        if (ctx->mode != NON_TRAVERSAL_MODE)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        // The first argument is the output and the rest are the partials, so two arguments are the
        // minimum: "out.vcf p1.vcf" joins a single partial.
        if (args.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
        outputPath_ = args.front();
        outputPaths.assign(1, outputPath_);
        mergeInputs_ = orderVcfPartials(name, "--merge", outputPath_,
                                        std::vector<std::string>(args.begin() + 1, args.end()), PartialJoin::APPEND);
        // Running without a traversal is allowed for a merge alone, so the bit is added once the
        // options have shown that this is one.
        modeMask |= modeBit(NON_TRAVERSAL_MODE);
        return;
    }

    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    if (inputPath_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
    if (models_.empty()) {
        auto model = std::make_unique<VqsrModel>();
        model->name = name;
        // emplace leaves a var_type given on the command line as it is; SNP goes in only when
        // there is none.
        plain.emplace("var_type", "SNP");
        if (!model->setParams(plain))
            throw std::invalid_argument(errorMessage("%s: Failed to parse recal model\n", name.c_str()));
        models_.push_back(std::move(model));
    } else if (!plain.empty()) {
        // The default var_type is added in the other branch only, so a non-empty map here means
        // that the user gave one of these options beside --vqsr_model.
        throw std::invalid_argument(errorMessage(
            "%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] are "
            "exclusive\n",
            name.c_str()));
    }
    outputPath_ = options.args().front();
    // The files a --vqsr_model names inside its text.
    for (const auto& model : models_) inputPaths.insert(inputPaths.end(), {model->recalPath, model->tranchesPath});

    std::map<std::string, int> contigIndex;
    ctx->reference->getContigs(&contigs_, &contigIndex);
    *ignored_ = std::move(ignored);
    GenomeIndex::Param param;
    param.kind = "vcf";
    param.uncompacted = ctx->mode == SHARDED_TRAVERSAL_MODE;
    // Only constructed here; writeHeader opens it once all headers have been read.
    writer_ = std::make_unique<VCFWriter>(name, param);
}

Mixfilter::~Mixfilter() = default;

// Returns the header up to and including its "#CHROM" line, with a line break at the end even if
// the file has none there. Reading stops at that line, so the records are not touched. Throws when
// the file cannot be opened or read, or ends before that line.
std::string Mixfilter::readHeaderText(const std::string& path) const {
    std::unique_ptr<IOHandle> in(openToReadOrErrno(path, ReadRole(readkind::kVcfStream, name + ": --vcf")));
    if (!in) {
        // Saved at once, because building the message may change errno.
        const int err = errno;
        throw std::runtime_error(name + ": Failed to open file " + path + ", " + strerror(err));
    }
    std::string text;
    std::vector<char> buffer(4096);
    bool atLineStart = true;
    for (;;) {
        const ssize_t got = in->read_until(buffer.data(), buffer.size(), '\n');
        if (got < 0) throw std::runtime_error(name + ": Failed to read from file " + path + ", " + in->strerror());
        // A header that ends before its "#CHROM" line is a cut file.
        if (got == 0)
            throw std::runtime_error(name + ": Failed to read from file " + path + ", the header has no #CHROM line");
        // A line longer than the buffer arrives in several pieces. A piece that happens to begin
        // with "#CHROM" in the middle of such a line must not end the header, hence the test for a
        // line start.
        const bool chromLine = atLineStart && got >= 6 && memcmp(buffer.data(), "#CHROM", 6) == 0;
        text.append(buffer.data(), got);
        atLineStart = buffer[got - 1] == '\n';
        if (chromLine) {
            // The rest of a long "#CHROM" line.
            while (!atLineStart) {
                const ssize_t more = in->read_until(buffer.data(), buffer.size(), '\n');
                // End of file and a failed read both leave the loop; the error() check after it
                // tells them apart.
                if (more <= 0) break;
                text.append(buffer.data(), more);
                atLineStart = buffer[more - 1] == '\n';
            }
            // A header-only input may end without a line break; the records written after this
            // text need to start on a new line.
            if (!atLineStart) text += '\n';
            break;
        }
    }
    if (in->error()) throw std::runtime_error(name + ": " + in->strerror());
    return text;
}

// Builds the output header from the input's, with recalHeaders[m] belonging to models_[m]. INFO
// and FILTER lines are gathered by ID and written together just before the "#CHROM" line, filters
// first; the input's other lines keep their order.
std::string Mixfilter::mergeHeader(const std::string& inputHeader, const std::vector<std::string>& recalHeaders,
                                   const std::string& commandLineLine) const {
    // By ID in byte order; the first line of an ID stays, so the models'
    // lines, collected first, win over the input's.
    std::map<std::string, std::string> infos, filters;
    std::string commandLines;
    for (size_t m = 0; m < models_.size(); ++m) {
        const VqsrModel& model = *models_[m];
        if (m < recalHeaders.size()) {
            // A model's recal header contributes its INFO and command-line lines; its other lines
            // are left out. The header is empty for a model without a recal path and then adds
            // nothing.
            for (const std::string& line : headerLines(recalHeaders[m])) {
                if (startsWith(line, "#CHROM")) break;
                if (startsWith(line, "##INFO"))
                    infos.emplace(headerLineId(line), line);
                else if (startsWith(line, "##ZelkorinCommandLine"))
                    commandLines += line;
            }
        }
        auto addFilter = [&filters](const std::string& line) { filters.emplace(headerLineId(line), line); };
        // A sensitivity of 0 or more describes the model's filters by tranche; a negative one
        // means that the plain VQSLOD cutoff is used.
        if (model.sensitivity >= 0) {
            const auto& t = model.tranches;
            char line[1024];
            // Each line covers the range from one tranche's minVQSLod up to the next one's, so the
            // tranches must be in rising order. With minima -5, 0.5 and 3.2 the lines say "-5 <= x
            // < 0.5" and "0.5 <= x < 3.2"; the top tranche gets no line. Writing i + 1 < size()
            // keeps an empty list from wrapping the unsigned size.
            for (size_t i = 0; i + 1 < t.size(); ++i) {
                snprintf(line, sizeof line,
                         "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f "
                         "<= x < %f\">\n",
                         t[i]->filterName.c_str(), modelName(t[i]->model), t[i]->minVQSLod, t[i + 1]->minVQSLod);
                addFilter(line);
            }
            // Scores below the lowest tranche get a filter of their own, named after that tranche
            // with a "+": in the example above, x < -5.
            if (!t.empty()) {
                snprintf(line, sizeof line,
                         "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < "
                         "%f\">\n",
                         t[0]->filterName.c_str(), modelName(t[0]->model), t[0]->minVQSLod);
                addFilter(line);
            }
        } else {
            // "%f" prints six decimals, so a cutoff of 2.5 reads "VQSLOD < 2.500000".
            addFilter("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < " + formatted("%f", model.vqslodCutoff) +
                      "\">\n");
        }
        // Added for each model, but the map keeps one line per ID, so PASS appears once.
        addFilter("##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }

    std::string out;
    bool inBlock = false, commandLinesWritten = false;
    // Writes the models' command lines and then this run's. The flag makes sure this happens once:
    // after the input's first block of command lines, or right before "#CHROM" when the input has
    // none.
    auto writeCommandLines = [&] {
        out += commandLines;
        out += commandLineLine;
        commandLinesWritten = true;
    };
    for (const std::string& line : headerLines(inputHeader)) {
        const bool commandLine = line.find("CommandLine.") != std::string::npos;
        // Ours follow the input's own command-line lines.
        if (inBlock && !commandLine && !commandLinesWritten) writeCommandLines();
        // The held-back lines are written here, so a header without this line would lose them;
        // readHeaderText refuses such a file.
        if (startsWith(line, "#CHROM")) {
            for (const auto& entry : filters) out += entry.second;
            for (const auto& entry : infos) out += entry.second;
            if (!commandLinesWritten) writeCommandLines();
            out += line;
            break;
        }
        if (commandLine) inBlock = true;
        // The input's own record of a run (a partial given as the input) is
        // no part of this output's.
        if (startsWith(line, "##ZelkorinPartial=")) continue;
        if (startsWith(line, "##INFO"))
            infos.emplace(headerLineId(line), line);
        else if (startsWith(line, "##FILTER"))
            filters.emplace(headerLineId(line), line);
        else
            out += line;
    }
    return out;
}

void Mixfilter::writeHeader() {
    // Every header is read before the output exists, so an unreadable input
    // leaves no output behind.
    const std::string inputHeader = readHeaderText(inputPath_);
    // One entry per model, empty for a model without a recal path, so that the indexes stay in
    // step with models_.
    std::vector<std::string> recalHeaders;
    for (const auto& model : models_)
        recalHeaders.push_back(model->recalPath.empty() ? "" : readHeaderText(model->recalPath));
    std::string text = mergeHeader(inputHeader, recalHeaders, commandLineDefinitionLine(name, commandLine_));
    // A shard's output is a partial file: it records its run before its
    // column line.
    if (ctx->mode == SHARDED_TRAVERSAL_MODE)
        text.insert(text.rfind("#CHROM"),
                    "##" + std::string(kPartialRecordKey) + "=" + partialRecordText(partialRecordOf(*this)) + "\n");

    // The first step that touches the output; errors in the headers have been thrown by now.
    writer_->open(outputPath_.c_str());
    writer_->index->setContigs(contigs_);
    IOHandle* out = writer_->out.get();
    // A short write counts as a failure too, and the unfinished output is removed before the error
    // is thrown.
    if (out->write(text.data(), text.size()) != static_cast<ssize_t>(text.size()) || out->error()) {
        // Copied first, because the reset below destroys the handle that out points to.
        const std::string reason = out->strerror();
        writer_->out.reset();
        removeCreatedFile(outputPath_);
        throw std::runtime_error(errorMessage("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                              outputPath_.c_str(), reason.c_str()));
    }
}

// The models are loaded before writeHeader, so a model that fails to load stops the run while
// there is no output yet.
void Mixfilter::open() {
    if (ctx->mode == HELP_MODE) return;
    if (merge_) {
        // A merge uses a writer of its own and leaves input_ and writer_ empty, which close()
        // allows for.
        VCFWriter(name, GenomeIndex::Param{"vcf", false, false, false}).joinPartials(outputPath_, mergeInputs_);
        return;
    }
    input_ = std::make_unique<VCFCache>(inputPath_.c_str());
    for (const auto& model : models_)
        if (!model->load())
            throw std::invalid_argument(errorMessage("%s: Failed to load vqsr model\n", model->name.c_str()));
    writeHeader();
}

void Mixfilter::close() {
    input_.reset();
    // Calibration may leave records alone, but not without a word.
    for (const auto& model : models_)
        if (const uint64_t n = *model->unmatched)
            printMessage(
                "Warning: %s: %lu %s records of %s have no record in the recal file %s and keep their FILTER\n",
                name.c_str(), (unsigned long)n, model->params["var_type"].c_str(), displayName(inputPath_).c_str(),
                displayName(model->recalPath).c_str());
    models_.clear();
    if (writer_) {
        // Moved into a local first, so that writer_ is already empty if close() throws and a
        // second call does not close it again. Merge runs have no writer_.
        std::unique_ptr<VCFWriter> w = std::move(writer_);
        w->close();
    }
}

// The engine's constructor dereferences writer_ and input_, so open() must have completed in a
// mode that sets both.
Algo::Engine* Mixfilter::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Takes ownership of the result, which must come from this algo's Engine::stop() for the cast to
// hold. The part file is deleted only after its records have been merged.
void Mixfilter::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    writer_->mergeTempFile(result.get(), result->part.path().c_str());
    result->part.remove();
}

void Mixfilter::report(std::map<std::string, std::vector<std::string>>& stats) {
    stats["output file size"].push_back(std::to_string(fileSize(outputPath_.c_str())));
}

static TemplateAlgoBuilder<Mixfilter> mixfilterBuilder("Mixfilter", "Mixscore");

// ---- the engine ----

Mixfilter::Engine::Engine(AlgoContext* ctx, Mixfilter* algo)
    : Algo::Engine(ctx, algo),
      owner_(algo),
      outputPath_(algo->outputPath_),
      writer_(algo->writer_->clone()),
      input_(std::make_unique<VCFCache>(*algo->input_, ctx->reference)) {
    // With its own clones an engine can move its window without disturbing the others.
    for (const auto& model : algo->models_) models_.push_back(model->clone(ctx->reference));
}

Mixfilter::Engine::~Engine() = default;

// Output goes to a part file of this shard, not to the final path. The part must be open before
// the writer begins the contig.
void Mixfilter::Engine::start() {
    Algo::Engine::start();
    part_ = ShardPart(*this, outputPath_, 0);
    writer_->open(part_.path().c_str());
    writer_->beginContig(ctx->shard.contig);
    input_->setContig(ctx->shard.contig);
}

// Handles the window [from, to): brings the models and the input to it, then calibrates where
// allowed and writes the records that begin in it.
void Mixfilter::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed.
    needFrom = to;
    static ProfileCounters* const timer = ProfileTimer::lookup("fetch_db");
    ProfileTimer t(timer);
    const char* contig = ctx->shard.contig;
    for (const auto& model : models_) model->loadWindow(contig, from, to);
    events_.clear();
    input_->advance(from, to);
    input_->query(from, to, events_);
    const std::set<std::string>& ignored = *owner_->ignored_;
    // The query may also return records that only reach into the window. With a window of 1000 to
    // 2000, a record starting at 990 is skipped here, one at 1000 is written, and one at 2000 is
    // left to the window that starts there.
    for (const VCFCache::Event* event : events_) {
        // A record is written once, by the window it begins in.
        if (event->start < 0 || uint32_t(event->start) < from || uint32_t(event->start) >= to) continue;
        record_.parse(event);
        // A record without a variant allele is written as it is: dropping it
        // would lose a line of the input without a word.
        bool calibrate = record_.typeMask != 0;
        // One filter that is neither a pass nor ignored is enough to leave the record as it is:
        // with q10 ignored, "q10;s50" is not calibrated because of s50. A record without filters
        // is calibrated.
        for (std::string_view f : record_.filters)
            if (calibrate && !isPassFilter(f) && !ignored.count(std::string(f))) calibrate = false;
        if (calibrate) {
            // A record with both an indel and another kind of variant allele counts as an indel,
            // class 2; one without an indel is class 1.
            const int cls = (record_.typeMask & kVariantIndel) ? 2 : 1;
            for (const auto& model : models_)
                if (model->varType & cls) model->apply(record_, *input_);
        }
        writeRecord();
    }
}

void Mixfilter::Engine::writeRecord() {
    const VCFCache::Event* event = record_.event;
    // An END before POS still gives the record a place in the index.
    const uint32_t begin = uint32_t(event->start);
    // The index interval is at least one base long. A start of 99 with an end of 120 gives 99 to
    // 120, and with an end of 50 it gives 99 to 100. A negative end is raised to 0 before the
    // cast, which would otherwise turn -1 into 4294967295.
    const uint32_t end = std::max<uint32_t>(begin + 1, uint32_t(std::max(event->end, 0)));
    // Named so that it lives until the method returns and so spans the write; an unnamed temporary
    // would be gone before it.
    VCFWriter::IndexEntryGuard guard(writer_.get(), begin, end);
    if (!record_.write(writer_->out.get()))
        throw std::runtime_error(errorMessage("%s: Failed to write to file %s, %s\n", algo->name.c_str(),
                                              part_.path().c_str(), writer_->out->strerror()));
}

// The writer ends the contig into the result and is closed before the part is handed over, so
// accumulate() reads a finished file. The caller receives ownership of the result.
Algo::Result* Mixfilter::Engine::stop() {
    auto result = std::make_unique<Result>();
    writer_->endContig(result.get());
    writer_->close();
    result->part = std::move(part_);
    return result.release();
}

/*
 * Supplies the common base of the variant callers: option declarations, sample and annotation
 * selection, the output header and writer, merging of partial outputs, and option words taken from
 * a model file. Control runs in a fixed order: the constructor fills the defaults, a model's words
 * are spliced into the argument list before parsing, the declared options are parsed, and
 * takeOutput and applySelections turn their values into state. open() then either merges partial
 * files or completes the header and creates the writer, accumulate() feeds each shard's temporary
 * file to that writer, and close() finishes it. The sample tables, annotation sets, GQ bounds and
 * header are shared members that have to be settled before open() writes the header.
 */
#include "algo/vcbase/VariantCallAlgo.h"

#include <strings.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/DataReader.h"
#include "algo/ModelFile.h"
#include "algo/ReferenceVcf.h"
#include "algo/annotator/Annotator.h"
#include "algo/partial/PartialOrder.h"
#include "algo/partial/PartialRecord.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/index/IndexNames.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/Allele.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFSplitWriter.h"

namespace {

// Parsed by initHeader when gvcf mode is on and no bands were given. It expands to 1 to 59 in
// steps of one, then 60, 70, 80 and 90, then 99, and parseGQBands closes the list with INT_MAX,
// which makes 65 bounds.
const char* const kDefaultGQBands = "1-60,60-99/10,99";

// Options a model file may not set: they name files, or change what the
// positional words mean.
const char* const kModelRefusedOptions[] = {"dbsnp", "given", "split_by_sample", "model", "merge"};

// The plain header line of one GQ band [lo, hi).
void addBandLine(VCFHeader& header, int lo, int hi) {
    // Both buffers hold the widest case: two ten-digit numbers make a key of 30 characters and a
    // value of 55.
    char key[64], value[96];
    snprintf(key, sizeof(key), "GVCFBlock%d-%d", lo, hi);
    snprintf(value, sizeof(value), "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, hi);
    header.addMeta(key, value);
}

}  // namespace

// The position of a word is the model's number: pcrIndelModelOf returns it and
// declarePcrIndelModel prints by it, so reordering the words changes what a stored number means.
const char* const kPcrIndelModels[4] = {"none", "hostile", "aggressive", "conservative"};

// Without a leading '+' the sizes already in the list are replaced, with it they are kept: on {10,
// 25} the text "+35" gives {10, 25, 35} and "35" gives {35}. The list is changed while the text is
// being read, so it must not be used after a throw.
void applyKmerSizes(std::vector<int>& sizes, const char* arg, const std::string& algoName, bool quoteWhole) {
    const char* text = arg;
    if (*text == '+')
        ++text;
    else
        sizes.clear();
    // quoteWhole decides whether the message quotes the argument as typed or without its '+'.
    auto bad = [&] {
        return std::invalid_argument(algoName + ": kmer size list " + (quoteWhole ? arg : text) + "\n" + algoName +
                                     ": --kmer_sizes takes whole numbers from 1 up separated by ',', after a '+' "
                                     "to add them to the default sizes");
    };
    // An empty text would leave no size, and the assemblers need the
    // smallest one.
    if (!*text) throw bad();
    std::vector<std::string> items;
    splitString(text, ",", items);
    // splitString drops an empty last item, which is no size either.
    if (text[strlen(text) - 1] == ',') throw bad();
    for (const std::string& item : items) {
        // Read as long long and range-checked first, so that the narrowing to int below cannot
        // change the value.
        long long v = 0;
        if (readDecimalInteger(item.c_str(), v) != 0 || v < 1 || v > INT_MAX) throw bad();
        sizes.push_back(static_cast<int>(v));
    }
}

const char* const kReadCallerUsage =
    "Usage for %s:\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n         --algo %s [algo_options] "
    "output.vcf[.gz]\n\n";

// The list is built at the first call, so it is ready whenever a caller is constructed, whatever
// the order in which static objects are initialised.
const std::vector<const char*>& defaultInfoAnnotations() {
    static const std::vector<const char*> keys = {
        "AC",
        "AF",
        "AN",
        "DP",
        "MLEAC",
        "MLEAF",
        "MQ",
        "MQ0",
        "QD",
        "FS",
        "SOR",
        "BaseQRankSum",
        "ClippingRankSum",
        "MQRankSum",
        "ReadPosRankSum",
        "InbreedingCoeff",
        "ExcessHet",
    };
    return keys;
}

// Reference and read cache may both be absent, as in a merge; then there are no contig lines or no
// samples. sampleIds maps an output column to its input sample and sampleIndex maps an input
// sample to its output column. Both start as the identity and selectSamples rewrites them
// together.
VariantCallAlgo::VariantCallAlgo(AlgoContext* ctx, const std::string& name) : Algo(ctx, name) {
    modeMask = modeBit(TRAVERSAL_MODE);
    if (ctx->reference) addReferenceLines(header, *ctx->reference);
    if (ctx->cache && ctx->cache->getInputSet()) {
        // A null name becomes an empty one, because a std::string cannot be built from a null
        // pointer.
        for (const char* s : ctx->cache->getInputSet()->samples) sampleNames.push_back(s ? s : "");
        for (size_t i = 0; i < sampleNames.size(); ++i) {
            sampleIds.push_back(static_cast<int>(i));
            sampleIndex.push_back(static_cast<int>(i));
        }
    }
    // Inside the base constructor this object is no caller class yet, so
    // only generic builders make a default name applicable.
    for (const char* a : defaultInfoAnnotations()) addInfoAnnotation(a);
}

VariantCallAlgo::~VariantCallAlgo() = default;

// ---------------------------------------------------------------------------
// The options callers share

namespace {

const char* const kEmitModeNames[] = {"variant", "confident", "all", "gvcf"};  // by EmitMode

}  // namespace

AlgoOptions& VariantCallAlgo::declareAnnotation(AlgoOptions& options) {
    return options.list("annotation", annotationArgs, "Annotations to include, or exclude using '!' prefix");
}

AlgoOptions& VariantCallAlgo::declareDbsnp(AlgoOptions& options) {
    return options.text("dbsnp", dbsnpPath, "dbSNP file").letter('d').readsFile();
}

AlgoOptions& VariantCallAlgo::declareCallConf(AlgoOptions& options) {
    // A phred-scaled confidence.
    return options.real("call_conf", callConf, "Call confidence level (default: 30)")
        .kind(NumberKind::phredConfidence());
}

AlgoOptions& VariantCallAlgo::declareEmitConf(AlgoOptions& options) {
    // The emit confidence is the lower of the two thresholds: one given above
    // the call confidence is refused. Its default may lie above a call
    // confidence given alone, which lowers what is called, not what an
    // allele needs to be written.
    return options.real("emit_conf", emitConf, "Emit confidence level (default: 30)")
        .kind(NumberKind::phredConfidence())
        .notAbove("emit_conf", emitConf, "call_conf", callConf)
        .whenLowerGiven();
}

// The names are in the order of EmitMode with gvcf last, so cutting the range at `last` is enough
// to leave gvcf out of both the accepted words and the list shown for callers that do not offer
// it.
AlgoOptions& VariantCallAlgo::declareEmitMode(AlgoOptions& options, bool gvcf) {
    const char* help = gvcf ? "Emit mode: variant, confident, all or gvcf\n(default: variant)"
                            : "Emit mode: variant, confident or all (default: variant)";
    const int last = gvcf ? EMIT_GVCF : EMIT_ALL;
    return options
        .checked("emit_mode", help,
                 [this, last](const char* arg) {
                     for (int m = EMIT_VARIANT; m <= last; ++m)
                         if (strcasecmp(arg, kEmitModeNames[m]) == 0) {
                             emitMode = m;
                             return true;
                         }
                     return false;
                 })
        .invalidText(": unknown emit mode ")
        .words({std::begin(kEmitModeNames), std::begin(kEmitModeNames) + last + 1}, AlgoOptions::WordCase::ANY)
        .shownAs([this] { return std::string(kEmitModeNames[emitMode]); });
}

AlgoOptions& VariantCallAlgo::declareGiven(AlgoOptions& options) {
    return options.text("given", givenPath, "Call only the variants given in a vcf file").readsFile();
}

// An invalid text is reported through the false return and the common message, but too many bounds
// throws here, so that the user is told the limit and not that the syntax is wrong.
AlgoOptions& VariantCallAlgo::declareGQBands(AlgoOptions& options) {
    return options
        .checked("gq_bands", "GQ band thresholds (default: 1-60,60-99/10,99)",
                 [this](const char* arg) {
                     bool tooMany = false;
                     if (parseGQBands(gqBands, arg, &tooMany)) return true;
                     if (tooMany)
                         throw std::invalid_argument(name + ": too many GQ bands in " + arg + " (at most " +
                                                     std::to_string(kMaxGQBounds) + ")");
                     return false;
                 })
        .invalidText(": invalid GQ bands ")
        .shownAs([this] {
            // The default is not parsed until initHeader, so an empty list at this point means
            // that the option was not given.
            if (gqBands.empty()) return std::string(kDefaultGQBands);
            // Each bound alone is a band of its own up to the next bound.
            std::string text;
            for (int b : gqBands) {
                // INT_MAX is the closing bound that parseGQBands adds and not something the user
                // wrote. For "1-3" the list is 1, 2, INT_MAX and the text shown is "1,2", which
                // parses back to the same list.
                if (b == INT_MAX) continue;
                if (!text.empty()) text += ',';
                text += std::to_string(b);
            }
            return text;
        });
}

AlgoOptions& VariantCallAlgo::declareMerge(AlgoOptions& options) { return options.mergeFlag(mergeMode); }

AlgoOptions& VariantCallAlgo::declareSample(AlgoOptions& options) { return options.list("sample", sampleArgs); }

AlgoOptions& VariantCallAlgo::declareIndelHeterozygosity(AlgoOptions& options) {
    // A prior of no variation would call nothing.
    return options.real("indel_heterozygosity", priors.indelHeterozygosity).kind(NumberKind::positiveFraction());
}

AlgoOptions& VariantCallAlgo::declareSnpHeterozygosity(AlgoOptions& options) {
    return options.real("snp_heterozygosity", priors.snpHeterozygosity).kind(NumberKind::positiveFraction());
}

AlgoOptions& VariantCallAlgo::declarePloidy(AlgoOptions& options, int& ploidy, int max) {
    return options.integer("ploidy", ploidy, "Sample ploidy (default: 2)").kind(NumberKind::ploidy().most(max));
}

// Compares without regard to case and returns the index in kPcrIndelModels, or -1 for an unknown
// word.
int pcrIndelModelOf(const char* text) {
    for (int m = 0; m < 4; ++m)
        if (strcasecmp(text, kPcrIndelModels[m]) == 0) return m;
    return -1;
}

// The lambdas keep a pointer to the caller's variable, so that variable has to live as long as the
// options are used. It is written only when a word matches; a refused word leaves the earlier
// value in place.
AlgoOptions& VariantCallAlgo::declarePcrIndelModel(AlgoOptions& options, int& model, const char* help) {
    int* slot = &model;
    return options
        .checked("pcr_indel_model", help,
                 [slot](const char* arg) {
                     const int m = pcrIndelModelOf(arg);
                     if (m < 0) return false;
                     *slot = m;
                     return true;
                 })
        .invalidText(": invalid PCR indel model ")
        .words({std::begin(kPcrIndelModels), std::end(kPcrIndelModels)}, AlgoOptions::WordCase::ANY)
        .shownAs([slot] { return std::string(kPcrIndelModels[*slot]); });
}

// Needs at least one positional word, and the split groups must be loaded before it is called. The
// result tells the caller whether to go on with its setup for calling: false means merge mode,
// where the remaining words were taken as partial files.
bool VariantCallAlgo::takeOutput(const AlgoOptions& options) {
    const std::vector<std::string>& args = options.args();
    outputPath = args.front();
    // Partial files and other positional words are inputs, not outputs.
    outputPaths.assign(1, outputPath);
    for (const auto& group : splitGroups) outputPaths.push_back(group.first);
    // --model was taken out of the words before they were parsed.
    if (!modelPath.empty()) inputPaths.push_back(modelPath);
    if (!mergeMode) return true;
    mergeFromArgs(args);
    return false;
}

// Runs after parsing, since it depends on the final emit mode and on the collected option values.
// Each part is skipped when its option was not given, which leaves the constructor's samples and
// annotations as they are.
void VariantCallAlgo::applySelections() {
    if (!givenPath.empty()) {
        if (emitMode == EMIT_GVCF) throw std::invalid_argument(name + ": cannot specify a given vcf in gvcf emit mode");
        openGivenAlleles(givenPath);
    }
    if (!sampleArgs.empty()) selectSamples(sampleArgs);
    if (!annotationArgs.empty()) setAnnotations(annotationArgs);
}

void VariantCallAlgo::setCommandLine(int argc, char** argv) {
    // segmentCommandLine takes the credentials of URLs out of the run's
    // command line and of the segment's own words alike.
    addCommandLineDefinition(header, name, segmentCommandLine(argc, argv));
}

// Dispatches on the mode: a run without traversal does at most the merge and returns, help returns
// with no output made, and the traversal modes go on to create the writer.
void VariantCallAlgo::open() {
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE) | modeBit(NON_TRAVERSAL_MODE);
    Algo::open();
    // A merge writes its output only now, once the run has checked it
    // against every partial file and index.
    if (ctx->mode == NON_TRAVERSAL_MODE && mergeMode) mergePartials(mergeInputs);
    if (ctx->mode == NON_TRAVERSAL_MODE || ctx->mode == HELP_MODE) return;

    // The header must be complete before it is written at the end. initHeader adds the samples and
    // fixed lines, initAnnotators the lines of the chosen annotations, and createWriter may still
    // add RECID for a split output, which is why writeHeader comes last.
    initHeader();
    initAnnotators();
    addPartialRecordLine(header, *this);

    GenomeIndex::Param param;
    param.kind = "vcf";
    // A shard's partial output is left uncompacted. createWriter also reads this flag and then
    // ignores the split groups, so a partial is one file holding every sample and the split
    // happens in the merge.
    param.uncompacted = ctx->mode == SHARDED_TRAVERSAL_MODE;
    param.wideBins = emitMode == EMIT_GVCF;
    writer = createWriter(name, outputPath, splitGroups, header, param);
    auto contigs = header.getContigs();
    // Guarded because begin() of an empty contig map must not be dereferenced, as when the run has
    // no reference.
    if (!contigs.empty()) writer->index->setContigs(contigs.begin()->second);
    writer->writeHeader(header);
}

void VariantCallAlgo::initHeader() {
    // Samples enter in output column order, that is, after selectSamples has reordered or dropped
    // some.
    for (const std::string& s : sampleNames) header.addSample(s);
    // Engines only read the tables; they are grown here, before the traversal.
    growLog10Tables(2 * static_cast<int>(sampleNames.size()) + 1);

    // LowQual is declared where the two thresholds leave a gap, such as call 30 with emit 10, and
    // also in mode all or with given alleles, which do not depend on that gap.
    if (callConf > emitConf || emitMode == EMIT_ALL || given)
        header.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
    if (varTypes & VARTYPE_BND) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        const GenomeIndex::Param indexParam;
        dbsnp = openOptionVcf(name, "dbsnp", dbsnpPath, &indexParam);
        // With no reference there is nothing to compare the contigs with, so the check is left out
        // and the file is used as opened.
        if (ctx->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> byName;
            ctx->reference->getContigs(&contigs, &byName);
            if (!dbsnp->checkContigs(contigs, byName, false))
                throw std::invalid_argument(errorMessage("%s: contigs in vcf %s are not compatible with the reference",
                                                         name.c_str(), dbsnpPath.c_str()));
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(id);

    if (emitMode == EMIT_GVCF) {
        // Counted after the sample selection, so an input with several samples can still be used
        // in gvcf mode when one of them is selected. An input without samples is refused too.
        if (sampleNames.size() != 1)
            throw std::invalid_argument(
                errorMessage("%s: Only a single sample is allowed in GVCF emit mode", name.c_str()));
        header.addDefinition("ALT", "NON_REF", "Description",
                             "\"Represents any possible alternative allele at this location\"", nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
        // Each bound closes one band and opens the next, starting from 0. The bounds 1, 20,
        // INT_MAX give the bands [0, 1), [1, 20) and [20, INT_MAX), so the bands cover the whole
        // range with no hole.
        int lo = 0;
        for (int b : gqBands) {
            addBandLine(header, lo, b);
            lo = b;
        }
    }
}

void VariantCallAlgo::close() {
    // There is no writer after a merge, in help mode or once closed, so a repeated call does
    // nothing.
    if (!writer) return;
    // The member is emptied before the writer is closed. If closing throws, the local still
    // destroys the writer and a later call does not close it a second time.
    std::unique_ptr<GVCFWriter> w = std::move(writer);
    w->close();
}

// Takes ownership of the result, which is freed on return and also when merging throws. A null
// result is ignored.
void VariantCallAlgo::accumulate(const Shard*, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    // The temporary file has to exist until the writer has taken it in, so it is removed only
    // after this call.
    writer->mergeTempFile(static_cast<GVCFWriter::Result*>(r.get()), r->part.path().c_str());
    r->part.remove();
}

// partialFiles is filled by mergePartials alone, so after a traversal the input entry is present
// but gets no sizes from here.
void VariantCallAlgo::report(std::map<std::string, std::vector<std::string>>& stats) {
    auto& inputs = stats["input file size"];
    for (const std::string& p : partialFiles) inputs.push_back(std::to_string(fileSize(p.c_str())));
    stats["output file size"].push_back(std::to_string(fileSize(outputPath.c_str())));
}

// ---------------------------------------------------------------------------
// Output writer, split groups and merge mode

std::unique_ptr<GVCFWriter> VariantCallAlgo::createWriter(const std::string& algoName, const std::string& path,
                                                          const std::map<std::string, std::vector<std::string>>& groups,
                                                          VCFHeader& hdr, const GenomeIndex::Param& param) {
    // One plain writer serves an unsplit output and also a shard's partial. The group
    // configuration is therefore not checked in a sharded run but when the partials are merged.
    if (groups.empty() || param.uncompacted) {
        auto w = std::make_unique<GVCFWriter>(algoName, param);
        w->open(path.c_str());
        return w;
    }
    // Added to the caller's own header, so the caller has to write the header after this call for
    // the records' RECID to be declared.
    hdr.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::unordered_map<std::string, int> column;
    // The column number is the map's size before the insertion, so samples S1, S2 and S3 get 0, 1
    // and 2.
    for (const std::string& s : hdr.samples) column.emplace(s, static_cast<int>(column.size()));

    // Problems are counted and printed as they are found and end the call only after all checks,
    // so one run reports everything that is wrong with the configuration.
    int errors = 0;
    std::map<std::string, std::vector<int>> columns;      // group -> sample columns
    std::unordered_map<std::string, std::string> placed;  // sample -> its group
    for (const auto& [group, samples] : groups) {
        if (samples.empty()) {
            printMessage(errorFormat("%s: empty split group '%s'\n"), algoName.c_str(), group.c_str());
            ++errors;
        }
        for (const std::string& s : samples) {
            auto c = column.find(s);
            if (c == column.end()) {
                printMessage(errorFormat("%s: unknown sample name '%s' in split group '%s'\n"), algoName.c_str(),
                             s.c_str(), group.c_str());
                ++errors;
                continue;
            }
            // The first group that names a sample keeps it. A second mention is an error even
            // inside the same group, so no sample gets two columns in the split output.
            auto [at, fresh] = placed.emplace(s, group);
            if (!fresh) {
                printMessage(errorFormat("%s: sample name '%s' in both split group '%s' and '%s'\n"), algoName.c_str(),
                             s.c_str(), group.c_str(), at->second.c_str());
                ++errors;
                continue;
            }
            columns[group].push_back(c->second);
        }
    }
    // The reverse check: a sample in no group would be lost from the output. Together with the
    // checks above, every sample must be in exactly one group.
    for (const std::string& s : hdr.samples) {
        if (placed.count(s)) continue;
        printMessage(errorFormat("%s: sample name '%s' not in any split group\n"), algoName.c_str(), s.c_str());
        ++errors;
    }
    if (errors) throw std::invalid_argument(errorMessage("%s: split group configuration error", algoName.c_str()));
    auto w = std::make_unique<VCFSplitWriter>(algoName, param);
    w->open(path.c_str(), columns);
    return w;
}

// A line holds a group name, which is also an output path, followed by tab-separated samples. A
// line that starts with a tab continues the group before it: "a.vcf", tab, "S1" and then a line of
// tab, "S2" put both samples in a.vcf. Lines that start with '#', are empty or hold only tabs are
// skipped.
void VariantCallAlgo::loadSplitConfig(const std::string& path) {
    // Plain, gzipped or bgzipped, with LF or CRLF line ends.
    DataLines lines(path, readkind::kSampleGroups, name + ": --split_by_sample");
    if (!lines.opened())
        throw std::invalid_argument(errorMessage("%s: failed to open split config file %s, %s", name.c_str(),
                                                 path.c_str(), strerror(lines.openError())));
    auto failed = [&] {
        return std::invalid_argument(
            errorMessage("%s: failed to load split config file %s", name.c_str(), path.c_str()));
    };
    std::string group;  // the group the current line adds to
    for (;;) {
        try {
            if (!lines.next()) break;
        } catch (const std::runtime_error& e) {
            // A read error must not pass for the end of the file.
            printMessageText(redactUrlCredentials(e.what()).c_str());
            throw failed();
        }
        const long lineNo = lines.number();
        std::string& line = lines.line();
        if (!line.empty() && line[0] == '#') continue;
        while (!line.empty() && line.back() == '\t') line.pop_back();
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        std::string first = line.substr(0, tab);
        if (!first.empty()) {
            group = first;
            // Has to be tested before splitGroups[group] below creates the entry, so that a group
            // spread over several lines is listed once as an output.
            if (!splitGroups.count(group)) outputPaths.push_back(group);
        } else if (group.empty()) {
            printMessage(errorFormat("%s: Missing split group name at line %d in file %s\n"), name.c_str(), int(lineNo),
                         displayName(path).c_str());
            throw failed();
        }
        // Creates the entry even if the line names no sample. Later lines may fill it; if none
        // does, createWriter reports an empty split group.
        std::vector<std::string>& samples = splitGroups[group];
        // Walks from tab to tab. Two tabs in a row give an empty field, which is passed over and
        // not taken as a sample name.
        while (tab != std::string::npos) {
            size_t next = line.find('\t', tab + 1);
            std::string field = line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
            if (!field.empty()) samples.push_back(field);
            tab = next;
        }
    }
}

// The output columns follow the order of `names`, not that of the input. With input samples A, B,
// C and the names C, A the result is sampleNames {C, A}, sampleIds {2, 0} and sampleIndex {1, -1,
// 0}.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names) {
    const std::vector<std::string> oldNames = sampleNames;
    const std::vector<int> oldIds = sampleIds;
    sampleNames.clear();
    sampleIds.clear();
    // The table keeps one entry per input sample; -1 marks those that have no output column.
    std::fill(sampleIndex.begin(), sampleIndex.end(), -1);
    int errors = 0;
    for (const std::string& s : names) {
        // A repeated name is refused because sampleIndex can hold only one output column for an
        // input sample.
        if (std::find(sampleNames.begin(), sampleNames.end(), s) != sampleNames.end()) {
            printMessage("%s: sample name %s is already specified\n", name.c_str(), s.c_str());
            ++errors;
            continue;
        }
        const auto old = std::find(oldNames.begin(), oldNames.end(), s);
        if (old == oldNames.end()) {
            printMessage("%s: sample name %s is not in input\n", name.c_str(), s.c_str());
            ++errors;
            continue;
        }
        // Goes through the earlier ids and not the position in oldNames, so the result still
        // refers to input samples if a selection was made before.
        const int input = oldIds[static_cast<size_t>(old - oldNames.begin())];
        sampleIndex[static_cast<size_t>(input)] = static_cast<int>(sampleNames.size());
        sampleNames.push_back(s);
        sampleIds.push_back(input);
    }
    if (errors) throw std::invalid_argument(name + ": invalid sample list");
}

// `given` is set only once the contigs have passed the check. After a throw it is null, and code
// that tests it, such as initHeader, sees no given file.
void VariantCallAlgo::openGivenAlleles(const std::string& path) {
    given.reset();
    const GenomeIndex::Param indexParam;
    auto cache = openOptionVcf(name, "given", path, &indexParam);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    if (ctx->reference) ctx->reference->getContigs(&contigs, &byName);
    if (!cache->checkContigs(contigs, byName, false))
        throw std::invalid_argument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    given = std::move(cache);
}

// The first word is the output, so a merge needs at least two words: the output and one partial
// file.
void checkMergeArgs(const Algo& algo, const std::vector<std::string>& args) {
    if (algo.ctx->mode != NON_TRAVERSAL_MODE)
        throw std::invalid_argument(algo.name + ": --merge must not have input reference or bam files");
    if (args.size() < 2) throw std::invalid_argument(algo.name + ": no partial files for merge");
}

// Only checks and orders the partial files. The join waits for open(), so nothing is written while
// the options are still being handled.
void VariantCallAlgo::mergeFromArgs(const std::vector<std::string>& args) {
    checkMergeArgs(*this, args);
    mergeInputs = orderVcfPartials(name, "--merge", args.front(),
                                   std::vector<std::string>(args.begin() + 1, args.end()), PartialJoin::APPEND);
}

void VariantCallAlgo::mergePartials(const std::vector<std::string>& partials) {
    // Only a split output needs the header here. A merge has no read input to name the samples,
    // and createWriter needs those names to assign columns to groups, so they are taken from the
    // first partial in merge order.
    if (!splitGroups.empty() && !partials.empty()) {
        std::unique_ptr<IOHandle> in(
            openToReadOrErrno(partials.front(), ReadRole(readkind::kVcfStream, name + ": --merge")));
        if (!in) {
            // errno is saved at once, because building the message may call functions that change
            // it.
            int err = errno;
            throw std::runtime_error(errorMessage("%s: Failed to open file %s, %s\n", name.c_str(),
                                                  partials.front().c_str(), strerror(err)));
        }
        header.read(in.get());
        if (in->error())
            throw std::runtime_error(errorMessage("%s: Failed to read from file %s, %s\n", name.c_str(),
                                                  partials.front().c_str(), in->strerror()));
        // The output is no partial file.
        header.removeMeta(kPartialRecordKey);
    }
    std::unique_ptr<GVCFWriter> w;
    try {
        w = createWriter(name, outputPath, splitGroups, header, GenomeIndex::Param());
        if (!splitGroups.empty()) w->writeHeader(header);
        for (const std::string& p : partials) {
            w->merge(p.c_str());
            // Recorded after the join of each file, so that report() gives the sizes of files that
            // were really merged.
            partialFiles.push_back(p);
        }
        w->close();
    } catch (...) {
        // A join that stopped halfway must not leave an output that looks
        // finished.
        w.reset();
        if (!outputPath.empty()) removeCreatedWithIndexes(outputPath);
        for (const auto& g : splitGroups) removeCreatedWithIndexes(g.first);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Annotation selection

AnnotatorBuilder* VariantCallAlgo::applicableBuilder(bool info, const std::string& key) const {
    return selectAnnotatorBuilder(info ? infoAnnotatorRegistry() : formatAnnotatorRegistry(), key, this);
}

bool VariantCallAlgo::addInfoAnnotation(const std::string& key) {
    if (!applicableBuilder(true, key)) return false;
    infoAnnotations.insert(key);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& key) {
    if (!applicableBuilder(false, key)) return false;
    formatAnnotations.insert(key);
    return true;
}

// The result tells whether the name is known, not whether it was selected: excluding a known
// annotation that is not in the set succeeds and changes nothing.
bool VariantCallAlgo::removeInfoAnnotation(const std::string& key) {
    if (!applicableBuilder(true, key)) return false;
    infoAnnotations.erase(key);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& key) {
    if (!applicableBuilder(false, key)) return false;
    formatAnnotations.erase(key);
    return true;
}

// Items act from left to right on the current sets, so their order matters: "none" followed by
// "DP" leaves only DP, while "DP" followed by "none" leaves nothing. Unknown names are all printed
// before the throw.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& names) {
    int unknown = 0;
    for (const std::string& item : names) {
        if (item.empty()) continue;
        if (item == "none") {
            infoAnnotations.clear();
            formatAnnotations.clear();
            continue;
        }
        bool known;
        std::string key;
        if (item[0] == '!') {
            key = item.substr(1);
            known = removeInfoAnnotation(key) || removeFormatAnnotation(key);
        } else {
            key = item;
            // The second lookup runs only if the first fails, so a name known as an INFO
            // annotation changes the INFO set alone, even if a FORMAT annotation shares it. The
            // exclusion above works the same way.
            known = addInfoAnnotation(key) || addFormatAnnotation(key);
        }
        if (!known) {
            printMessage(errorFormat("%s: unknown annotation %s\n"), name.c_str(), key.c_str());
            ++unknown;
        }
    }
    if (unknown) throw std::invalid_argument(errorMessage("%s: unknown annotations", name.c_str()));
}

// Several names can come from one builder, which then gets a single annotator carrying all of
// them. The names are collected first and setupHeader runs in a second pass, so each annotator
// knows its full set of names when it adds header lines.
void VariantCallAlgo::initAnnotators() {
    const bool gvcf = emitMode == EMIT_GVCF;
    std::vector<std::pair<AnnotatorBuilder*, std::unique_ptr<Annotator>>> made;  // in order of first use
    auto annotatorOf = [&](AnnotatorBuilder* builder) -> Annotator* {
        if (!builder) {
            // Names enter the sets only through the add operations, which
            // check for a builder.
            printMessage("%s: assertion failed: builder != nullptr\n", name.c_str());
            abort();
        }
        for (auto& [b, a] : made)
            if (b == builder) return a.get();
        made.emplace_back(builder, std::unique_ptr<Annotator>(builder->newAnnotator(gvcf)));
        // The pointer stays valid when the vector grows, because growth moves the unique_ptr and
        // not the annotator it owns.
        return made.back().second.get();
    };
    for (const std::string& key : infoAnnotations) annotatorOf(applicableBuilder(true, key))->infoNames.insert(key);
    for (const std::string& key : formatAnnotations)
        annotatorOf(applicableBuilder(false, key))->formatNames.insert(key);
    for (auto& [b, a] : made) {
        a->setupHeader(header);
        annotators.push_back(std::move(a));
    }
}

// ---------------------------------------------------------------------------
// Model parameters

namespace {

// Two tests apply: an option declared as naming a file is refused by that property, and the listed
// names are refused whatever their declaration says.
bool refusedInModel(const AlgoOptionInfo& o) {
    if (o.file != AlgoOptionInfo::NO_FILE) return true;
    for (const char* r : kModelRefusedOptions)
        if (o.name == r) return true;
    return false;
}

// Whether the model's words are option words of `options` only, with every
// value inside the model: no positional word (an empty one included), no
// "--" and no option that names a file. Long names match as getopt_long
// matches them: exactly, else by prefix.
bool modelWordsAcceptable(const std::vector<std::string>& words, const std::vector<AlgoOptionInfo>& options) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Refuses the empty word, a lone "-" and any word that would be read as positional.
        if (w.size() < 2 || w[0] != '-') return false;
        if (w[1] == '-') {
            size_t eq = w.find('=');
            std::string optName = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            // Covers both the bare "--", which would end the options, and a form such as "--=x".
            if (optName.empty()) return false;
            std::vector<const AlgoOptionInfo*> matches;
            // An exact name wins and leaves one match; prefixes are tried only without one.
            for (const AlgoOptionInfo& o : options)
                if (o.name == optName) matches.assign(1, &o);
            if (matches.empty())
                for (const AlgoOptionInfo& o : options)
                    if (o.name.compare(0, optName.size(), optName) == 0) matches.push_back(&o);
            if (matches.empty()) return false;
            // A short prefix may fit several options, and one refused option among them is enough
            // to refuse the word. Where snp_heterozygosity and split_by_sample are both declared,
            // "--s" is refused although the first alone would be allowed.
            for (const AlgoOptionInfo* m : matches)
                if (refusedInModel(*m)) return false;
            // A required value that is not joined by '=' is the next word. The increment steps
            // over it, so a value such as "-5" is not examined as an option, and a missing value
            // refuses the model instead of letting it take a word from the user's command line.
            if (eq == std::string::npos && matches.front()->hasArg == 1 && ++i >= words.size()) return false;
            continue;
        }
        // A word with one dash may bundle letters. Those without a value are checked one after
        // another; the first that can take a value ends the walk, since the rest of the word is
        // its value, or the next word if a required value has no rest.
        for (size_t j = 1; j < w.size(); ++j) {
            const AlgoOptionInfo* match = nullptr;
            for (const AlgoOptionInfo& o : options)
                if (o.letter == w[j]) match = &o;
            if (!match || refusedInModel(*match)) return false;
            if (match->hasArg == 0) continue;
            if (match->hasArg == 1 && j + 1 == w.size() && ++i >= words.size()) return false;
            break;
        }
    }
    return true;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// Has to run before the options are parsed, as it changes the very words the parser sees. Without
// --model the arguments stay untouched. With it, argc and argv are replaced by a list in which the
// model's option words stand where --model stood.
void VariantCallAlgo::loadModel(int& argc, char**& argv, AlgoOptions& options) {
    std::string file;
    bool found = false;
    for (int i = 1; i < argc && !found; ++i) {
        if (strcmp(argv[i], "--model") == 0) {
            if (i + 1 >= argc) throw std::invalid_argument(errorMessage("%s: Missing model file name", name.c_str()));
            file = argv[i + 1];
            found = true;
        } else if (strncmp(argv[i], "--model=", 8) == 0) {
            file = argv[i] + 8;
            found = true;
        }
    }
    if (!found) return;

    std::string modelHeader, payload;
    if (!readModelFile(file, modelHeader, payload))
        throw std::invalid_argument(errorMessage("%s: Failed to load from model file %s", name.c_str(), file.c_str()));
    // Kept for takeOutput, which lists the model file among the inputs; the word itself is gone
    // from the arguments by then.
    modelPath = file;
    auto incompatible = [&] {
        return std::invalid_argument(errorMessage("%s: Incompatible model file %s", name.c_str(), file.c_str()));
    };

    // Invalid JSON throws the library's parse error, which ends the creation.
    const nlohmann::json model = nlohmann::json::parse(payload);
    if (!model.is_object()) throw incompatible();
    // The key may be missing, but if present it has to be a string equal to this caller's name, so
    // that one caller's options are not applied to another.
    if (auto it = model.find("algo_name"); it != model.end())
        if (!it->is_string() || it->get<std::string>() != name) throw incompatible();
    if (auto it = model.find("model_ID"); it != model.end()) {
        // A line break would start another header line.
        if (!it->is_string() || hasLineBreak(it->get<std::string>())) throw incompatible();
        modelId = it->get<std::string>();
        if (!modelId.empty()) header.addMeta("ZelkorinModelID", modelId);
    }
    modelParams.clear();
    if (auto it = model.find("algo_param"); it != model.end()) {
        if (!it->is_string()) throw incompatible();
        const std::string text = it->get<std::string>();
        size_t start = 0;
        // Splits at each single blank. Two blanks in a row, or an algo_param that is an empty
        // string, produce an empty word, which the check below refuses unless it stands as the
        // value of an option.
        for (;;) {
            size_t blank = text.find(' ', start);
            modelParams.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
            if (blank == std::string::npos) break;
            start = blank + 1;
        }
    }
    // The model is outside input: it may set options, never name files or
    // outputs.
    if (!modelWordsAcceptable(modelParams, options.describe())) throw incompatible();
    if (!modelParams.empty()) {
        std::string words;
        for (const std::string& w : modelParams) words += " " + w;
        printMessage("%s: options from model file %s:%s\n", name.c_str(), displayName(file).c_str(), words.c_str());
    }

    // The new list points into the strings of modelParams, so that vector must not change while
    // argv is in use. The user's words keep their order, and those written after --model also come
    // after the model's words.
    std::vector<char*> spliced;
    spliced.reserve(argc + modelParams.size() + 1);
    for (int i = 0; i < argc; ++i) {
        bool separate = i > 0 && strcmp(argv[i], "--model") == 0;
        bool joined = i > 0 && strncmp(argv[i], "--model=", 8) == 0;
        if (!separate && !joined) {
            spliced.push_back(argv[i]);
            continue;
        }
        for (std::string& w : modelParams) spliced.push_back(w.data());
        // Steps over the file name that follows a separate --model; in the joined form the name is
        // part of the same word.
        if (separate) ++i;
    }
    // Counted before the terminating null is added, so argv[argc] is null as in the arguments of
    // main.
    argc = static_cast<int>(spliced.size());
    spliced.push_back(nullptr);
    // The member owns the pointer array, because the caller goes on using argv after this function
    // has returned.
    argvStore = std::move(spliced);
    argv = argvStore.data();
    options.modelWords(modelParams);
}

// ---------------------------------------------------------------------------
// Free helpers

bool parseGQBands(std::vector<int>& bands, const char* text, bool* tooMany) {
    if (tooMany) *tooMany = false;
    // The list is cleared and then filled item by item, so after a false return it may hold bounds
    // from the items before the bad one. A null text gives the single bound INT_MAX, which is one
    // band from 0 up.
    bands.clear();
    if (text) {
        // Each bound is read as every option's number is (readDecimalInteger),
        // up to the '-' or '/' after it: "7x", "1-60x" and "1e2" are no band.
        auto number = [](const char*& at, const char* end, int& out) {
            // Reads up to the next '-', '/' or the end of the item and leaves `at` there, so the
            // caller can tell from that position which form the item has.
            const char* stop = at;
            while (stop < end && *stop != '-' && *stop != '/') ++stop;
            long long v = 0;
            if (readDecimalInteger(std::string(at, stop).c_str(), v) != 0 || v < 0 || v > INT_MAX) return false;
            out = static_cast<int>(v);
            at = stop;
            return true;
        };
        const char* p = text;
        for (;;) {
            const char* comma = strchr(p, ',');
            const char* end = comma ? comma : p + strlen(p);
            // An item is "lo", "lo-hi" or "lo-hi/step", with hi exclusive and step 1 unless given.
            // After each number the item must either end or go on with the expected separator;
            // anything left over makes the text invalid.
            int lo = 0, hi = 0, step = 1;
            const char* at = p;
            if (!number(at, end, lo)) return false;
            if (at == end) {
                // A single number is treated as the range [lo, lo + 1), and lo + 1 would overflow
                // for INT_MAX.
                if (lo == INT_MAX) return false;
                hi = lo + 1;
            } else if (*at++ != '-' || !number(at, end, hi) ||
                       (at != end && (*at++ != '/' || !number(at, end, step) || at != end))) {
                return false;
            }
            // Starting from 0 rules out 0 as a bound, since the first band begins there anyway.
            // Later items must lie above the last bound stored, which keeps the list strictly
            // ascending: "1-60,60" is accepted because the range ends at 59.
            int last = bands.empty() ? 0 : bands.back();
            if (lo <= last || lo >= hi || step <= 0) return false;
            // Rounded up, as the range includes lo: 60-99/10 gives (39 + 9) / 10 = 4 bounds. The
            // count is tested before anything is stored, so a range such as 1-2000000000 is
            // refused without filling memory. The arithmetic is in long long because the sum can
            // exceed an int.
            const long long count = (static_cast<long long>(hi) - lo + step - 1) / step;
            if (static_cast<long long>(bands.size()) + count > static_cast<long long>(kMaxGQBounds)) {
                if (tooMany) *tooMany = true;
                return false;
            }
            // The counter is wider than int, so the last step past a high hi cannot overflow.
            for (long long b = lo; b < hi; b += step) bands.push_back(static_cast<int>(b));
            if (!comma) break;
            p = comma + 1;
        }
    }
    // Closes the last band upwards. This bound is added after the limit check and does not count
    // towards kMaxGQBounds.
    if (bands.empty() || bands.back() != INT_MAX) bands.push_back(INT_MAX);
    return true;
}

// Searches the whole path, directories included and with case respected, and the first entry of
// the table that occurs wins. A path ending in "human_g1k_v37.fasta" gives b37, and one that
// contains both hg19 and b37 gives hg19.
std::string guessAssembly(const std::string& referencePath) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"hg18", "hg18"}, {"hg19", "hg19"}, {"b36", "b36"},  {"b37", "b37"},
        {"v37", "b37"},   {"hg38", "hg38"}, {"h38", "hg38"},
    };
    for (const auto& [needle, assembly] : kNames)
        if (referencePath.find(needle) != std::string::npos) return assembly;
    return "unknown";
}

void addReferenceLines(VCFHeader& header, const FastaReference& reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference.getContigs(&contigs, &byName);
    // The guess is made once from the path, so all contig lines carry the same assembly.
    const std::string assembly = guessAssembly(reference.path);
    for (const Contig& c : contigs)
        header.addDefinition(std::string("contig"), c.name,
                             {{"length", std::to_string(c.length)}, {"assembly", assembly}});
    // Built as a string: a long reference path is kept whole.
    header.addMeta("reference", "file://" + displayName(reference.path));
}

// Returns the union of the types of all alternatives: for ref "A" with alternatives "G" and "AT"
// both the SNP and the indel bit are set. The result is 0 when there is no alternative, or when
// each is empty or equal to the reference.
int classifyAlleles(const Allele& ref, const std::vector<Allele>& alts) {
    int types = 0;
    for (const Allele& a : alts) {
        // Has to come first, because the tests below read the first and the last base.
        if (a.length == 0) continue;
        if (a.length == ref.length && memcmp(a.bases, ref.bases, a.length) == 0) continue;
        // Tested before the lengths, as an allele such as "A." also differs in length from a
        // one-base reference and would otherwise count as an indel.
        if (a.bases[0] == '.' || a.bases[a.length - 1] == '.')
            types |= VARTYPE_BND;
        else if (a.length != ref.length)
            types |= VARTYPE_INDEL;
        else if (a.length == 1)
            types |= VARTYPE_SNP;
        else
            types |= VARTYPE_MNP;
    }
    return types;
}

// The germline local-assembly callers Assemcall and Germscan: options and
// construction, the reference-match table, the assembly metrics, merging of
// shard results and the metrics report.
#include "algo/vcall/Assemcall.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/assembler/FeatureGraphOptions.h"
#include "algo/partial/PartialInputs.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/PairHMMModel.h"
#include "base/OptionKeys.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadCache.h"

namespace {

// Reads are assumed this long when the multi-k-mer assembler's depth
// threshold is derived from the smallest k-mer size.
constexpr double kAssumedReadLength = 80;

// Genotype counts above this make a site too costly to genotype.
constexpr uint64_t kMaxGenotypes = 1000000;

}  // namespace

// ---------------------------------------------------------------------------
// Reference-match table

RefMatchTable::RefMatchTable(int ploidy) : ploidy_(ploidy), activityPloidy_(std::max(ploidy, 2)) {
    // Each row has entries 0 to its ploidy, and values_ holds the rows back to back. Ploidy 1
    // needs separate activity rows for a ploidy of 2, giving 257 * 2 + 256 * 3 = 1282 values;
    // diploid shares its rows and takes 257 * 3 = 771.
    const size_t n = static_cast<size_t>(ploidy_) + 1;
    const bool ownActivityRows = activityPloidy_ != ploidy_;
    const size_t m = static_cast<size_t>(activityPloidy_) + 1;
    // Sized once, before rows_ takes pointers into it; a later resize could move the storage and
    // leave them dangling.
    values_.resize(257 * n + (ownActivityRows ? 256 * m : 0));
    // Entry j averages over p copies: p - j of them weigh 1 - e, the other j weigh e * errorShare.
    // At p = 2, q = 20 and a share of 1/3, entry 0 is log10(0.99), entry 1 about -0.304 and entry
    // 2 about -2.477.
    auto fill = [](double* row, int p, double e, double errorShare) {
        for (int j = 0; j <= p; ++j) row[j] = std::log10(((p - j) * (1 - e) + j * e * errorShare) / p);
    };
    double* at = values_.data();
    // At q = 0 the error is 1, so entry 0 is log10(0), minus infinity; code that adds up these
    // rows must allow for it.
    for (int q = 0; q < 256; ++q, at += n) {
        fill(at, ploidy_, std::pow(10.0, -q / 10.0), 1.0 / 3);
        rows_[q] = at;
    }
    // This row has one fixed error of 10^-4.5 whatever the base quality, and the whole error
    // counts instead of a third.
    fill(at, ploidy_, std::pow(10.0, -4.5), 1.0);
    // The formula reaches -4.5 only up to rounding in pow and log10, so the exact value is stored.
    at[ploidy_] = -4.5;
    rows_[kFixedErrorRow] = at;
    at += n;
    for (int q = 0; q < 256; ++q) {
        if (!ownActivityRows) {
            rows_[kActivityRow + q] = rows_[q];
            continue;
        }
        fill(at, activityPloidy_, std::pow(10.0, -q / 10.0), 1.0 / 3);
        rows_[kActivityRow + q] = at;
        at += m;
    }
}

// ---------------------------------------------------------------------------
// Assembly metrics

AssemblyMetrics& AssemblyMetrics::operator+=(const AssemblyMetrics& other) {
    auto add = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) {
        // Histograms may differ in length; a shorter total grows with zeros, so no incoming bin is
        // dropped.
        if (to.size() < from.size()) to.resize(from.size());
        for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
    };
    add(hist_org_hcnt, other.hist_org_hcnt);
    add(hist_unmatched_read_ratio, other.hist_unmatched_read_ratio);
    add(hist_hcnt, other.hist_hcnt);
    add(hist_poor_read_ratio, other.hist_poor_read_ratio);
    return *this;
}

void AssemblyMetrics::print(FILE* out) const {
    auto bins = [out](const std::vector<int64_t>& h) {
        int64_t total = 0;
        for (int64_t v : h) {
            fprintf(out, "%" PRId64 "\t", v);
            total += v;
        }
        return total;
    };
    fprintf(out, "hist_org_hcnt : \n");
    int64_t total = bins(hist_org_hcnt);
    fprintf(out, "\ntot_cnt=%" PRId64 "\nhist_unmatched_read_ratio : \n", total);
    total = bins(hist_unmatched_read_ratio);
    fprintf(out, "\ntot_cnt=%" PRId64 "\n", total);
    fprintf(out, "hist_hcnt : \n");
    total = bins(hist_hcnt);
    fprintf(out, "\ntot_cnt=%" PRId64 "\nhist_poor_read_ratio : \n", total);
    total = bins(hist_poor_read_ratio);
    fprintf(out, "\ntot_cnt=%" PRId64 "\n", total);
    // Buffered output may fail only when flushed, so the flush comes first; ferror also catches a
    // failure from an earlier write.
    if (fflush(out) != 0 || ferror(out))
        throw std::runtime_error(std::string("Failed to write the assembly metrics: ") + strerror(errno));
}

// ---------------------------------------------------------------------------
// The algo

DebugLocations& AssemblyCaller::debugLocations(AssemblyCallerKind kind) {
    static DebugLocations assemcall, germscan;
    return kind == AssemblyCallerKind::Germscan ? germscan : assemcall;
}

// Finds the largest n for which ploidy P and n alternate alleles give at most kMaxGenotypes
// genotypes. For P = 2 the count runs 3, 6, 10 up to 998991 at n = 1412, and n = 1413 gives
// 1000405, so the result is 1412. The ploidy must be at least 1: at 0 the count stays 1 and the
// loop never ends.
int AssemblyCaller::defaultMaxAltAlleles(int ploidy) {
    // C(P + n, n) from C(P + n - 1, n - 1): the division is exact, and the
    // product stays below 2^63 while the count has not passed the limit.
    const uint64_t p = static_cast<uint64_t>(ploidy);
    uint64_t count = p + 1;  // n = 1
    int n = 1;
    while (count <= kMaxGenotypes) {
        ++n;
        count = count * (p + static_cast<uint64_t>(n)) / static_cast<uint64_t>(n);
    }
    // The loop stops at the first n that is too large, so the answer is one less; the floor of 1
    // covers a ploidy whose first count already exceeds the limit.
    return std::max(n - 1, 1);
}

// The order matters: caller defaults, option declarations, model, parse, then the values derived
// from parsed ones. Deriving any of them earlier would miss what the command line sets.
AssemblyCaller::AssemblyCaller(AlgoContext* ctx, int argc, char** argv, AssemblyCallerKind kind)
    : VariantCallAlgo(ctx, argv[0]), kind(kind) {
    const bool germscan = kind == AssemblyCallerKind::Germscan;
    if (germscan) {
        param.genotype_read_mask = 0;
        param.trim_flags = 0;
        param.assemble_mode = 8;
        param.min_base_qual_asm = 6;
    }
    // The realigned reads' @PG line records the segment as typed (URL
    // credentials taken out), before a model's words are spliced in.
    programCommandLine = segmentCommandLine(argc, argv);
    setCommandLine(argc, argv);

    // These locals take raw option values whose final form differs, such as a flag bit, a bool or
    // a joined text; they are folded into param after the parse.
    std::vector<std::string> phmmParams;
    bool trimSoftClip = false, trimAdaptor = false;
    int filterChimericReads = -1, extendSoftclip = 1, cleanNocallBase = 0, coalignHap = 0;
    FeatureGraphParam& fg = param.featureGraphParam;

    AlgoOptions options;
    declareAnnotation(options);
    declareDbsnp(options);
    if (germscan)
        options
            .custom("var_type", 1,
                    "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)",
                    [this](const char* arg) {
                        // A given list replaces the default instead of adding to it; within the
                        // list the words add up.
                        varTypes = 0;
                        std::string list = arg;
                        // The <= lets an empty item after a trailing comma be seen and refused: in
                        // "snp," the second pass starts at 4, the size, and finds no word. For
                        // "snp,bnd" from goes 0, 4, 8 and the loop ends.
                        for (size_t from = 0; from <= list.size();) {
                            size_t comma = list.find(',', from);
                            if (comma == std::string::npos) comma = list.size();
                            const std::string item = list.substr(from, comma - from);
                            if (strcasecmp(item.c_str(), "snp") == 0)
                                varTypes |= VARTYPE_SNP;
                            else if (strcasecmp(item.c_str(), "indel") == 0)
                                varTypes |= VARTYPE_INDEL;
                            else if (strcasecmp(item.c_str(), "bnd") == 0)
                                varTypes |= VARTYPE_BND;
                            else if (strcasecmp(item.c_str(), "all") == 0)
                                varTypes = VARTYPE_SNP | VARTYPE_INDEL | VARTYPE_BND;
                            else
                                throw std::invalid_argument(name + ": unknown variant type " + item);
                            from = comma + 1;
                        }
                    })
            .words({"snp", "indel", "bnd", "all"}, AlgoOptions::WordCase::ANY, ",")
            .shownAs([this] {
                std::string text;
                for (auto [bit, word] :
                     {std::pair{VARTYPE_SNP, "snp"}, {VARTYPE_INDEL, "indel"}, {VARTYPE_BND, "bnd"}}) {
                    if (!(varTypes & bit)) continue;
                    if (!text.empty()) text += ',';
                    text += word;
                }
                return text;
            });
    declareCallConf(options);
    declareEmitConf(options);
    declareEmitMode(options, true);
    if (germscan)
        // -1: filter unless breakends are called; else off (0) or on (1).
        options.integer("filter_chimeric_reads", filterChimericReads, "Filter out chimeric reads during genotyping")
            .range(OptionRange::between(-1, 1));
    declareGiven(options);
    declareGQBands(options);
    declareIndelHeterozygosity(options);
    options
        .custom("kmer_sizes", 1, nullptr,
                [this](const char* arg) { applyKmerSizes(param.kmer_sizes, arg, name, false); })
        .real("kmer_missing_rate", param.kmer_missing_rate)
        .range(OptionRange::fraction());
    declareMerge(options);
    options.integer("max_alt_alleles", param.max_alt_alleles, 0, INT_MAX)
        .integer("min_base_qual", param.min_base_qual, 0, 255, "Minimum base quality to consider (default: 10)")
        .integer("min_map_qual", param.min_map_qual, 0, 255);
    declarePcrIndelModel(options, param.pcr_indel_model)
        .integer("phasing", param.phasing,
                 germscan ? "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"
                          : "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)")
        .range(OptionRange::between(0, 1))
        .integer("phmm_chunk_size", param.phmm_chunk_size)
        .range(OptionRange::count())
        // The occurrences make one text, read again as each is given so that
        // a refusal names the text the model would take.
        .custom("phmm_param", 1, nullptr,
                [this, &phmmParams](const char* arg) {
                    // Added before the check, so the joined text includes this occurrence: after
                    // a=1, a second b=2 is checked as a=1,b=2.
                    phmmParams.emplace_back(arg);
                    checkPhmmParams(joinedPhmmParams(phmmParams));
                })
        .boundTo(phmmParams)
        .keys(HaploModel::paramKeys());
    // A site with one alternate allele has ploidy + 1 genotypes, which must
    // stay within what a site may cost; the reference-match table grows
    // with the ploidy too, and past this bound it no longer fits in memory.
    declarePloidy(options, param.ploidy, static_cast<int>(kMaxGenotypes - 1));
    options.integer("prune_factor", param.prune_factor, "Pruning factor in the kmer graph (default: 2)")
        .range(OptionRange::count())
        .integer("refconf_margin", param.refconf_margin)
        .range(OptionRange::count());
    declareSnpHeterozygosity(options);
    declareSample(options);
    if (germscan) options.flag("trim_adaptor", trimAdaptor, "Trim off adaptor bases");
    options.flag("trim_soft_clip", trimSoftClip, "Trim off soft-clipped bases");
    // A level: 0 off, 1 trims, 2 also at genotyping.
    if (germscan) options.integer("trim_str_errors", param.trim_str_errors).range(OptionRange::between(0, 2));
    // The assemblers 0 to 4, plus 8 for the multi-k-mer one.
    options.integer("assemble_mode", param.assemble_mode)
        .range(OptionRange::between(0, 12))
        // -1: twice the workers.
        .integer("assemble_qlen", param.assemble_qlen)
        .range(OptionRange::atLeast(-1))
        .integer("resample_depth", param.resample_depth)
        .range(OptionRange::count())
        // A window of no bases would divide the depth sum by zero.
        .integer("resample_read_len", param.resample_read_len, 1, INT_MAX);
    declareFeatureGraphOptions(options, fg, extendSoftclip)
        .text("bam_output", hapBamPath)
        .writesFile()
        // An empty region would never advance the region cutter.
        .integer("max_region_size", param.max_region_size, 1, INT_MAX)
        // A depth of no reads would assemble nothing.
        .integer("expect_dcov_MK", param.expect_dcov_MK)
        .range(OptionRange::atLeast(1))
        .flag("output_assemble_metric", param.output_assemble_metric)
        .integer("clean_nocall_base", cleanNocallBase)
        .range(OptionRange::finite());
    if (germscan) options.integer("min_base_qual_asm", param.min_base_qual_asm, 0, 255);
    options.readFlagMask(param.read_flag_mask, param.read_flag_fixed)
        .integer("coalign_hap", coalignHap)
        .range(OptionRange::finite())
        .usage(kReadCallerUsage);

    loadModel(argc, argv, options);
    // A false return ends construction early, before the input checks and before hmm and
    // refMatchTable are built.
    if (!options.parse(*this, argc, argv)) return;

    // Merge mode stops here too; the emptied path keeps open() from making a realigned-read
    // writer.
    if (!takeOutput(options)) {
        // Merge mode writes no realigned reads.
        hapBamPath.clear();
        return;
    }
    if (!hapBamPath.empty()) outputPaths.push_back(hapBamPath);
    checkInputs(true, true);

    if (trimSoftClip) param.trim_flags |= 1;
    if (trimAdaptor) param.trim_flags |= 2;
    if (!germscan) param.min_base_qual_asm = param.min_base_qual;
    // Only the value 1 turns extension on, while the two settings below count any nonzero value as
    // on.
    fg.fg_extend_softclip = extendSoftclip == 1;
    param.clean_nocall_base = cleanNocallBase != 0;
    param.coalign_hap = coalignHap != 0;

    // MQ0 is no default of the assembly callers; a user's list may add it.
    removeInfoAnnotation("MQ0");
    applySelections();
    // Gvcf output also describes sites without a confident variant, so both thresholds drop to 0,
    // replacing whatever they held.
    if (emitMode == EMIT_GVCF) {
        callConf = 0;
        emitConf = 0;
        for (const char* key : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(key);
    }

    // Assemcall phases only gvcf output; Germscan in every emit mode.
    bool phase = false;
    // The option accepts 0 or 1, so a negative value can only be a preset one. It phases diploid
    // samples and quietly gives way at other ploidies, where an explicit 1 throws. Assemcall
    // outside gvcf mode skips the test and ends with phasing 0.
    if (germscan || emitMode == EMIT_GVCF) {
        if (param.phasing != 0 && param.ploidy == 2)
            phase = true;
        else if (param.phasing > 0)
            throw std::invalid_argument(name + ": phasing is only support for diploid samples");
    }
    if (phase) {
        addFormatAnnotation("PID");
        addFormatAnnotation("PGT");
    } else {
        param.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }

    param.phmm_param = joinedPhmmParams(phmmParams);
    // The model must exist before parsePhmmParams, which sets the values of the joined text on it.
    hmm = std::make_unique<PairHMM>(PairHMM::haplotype(param.pcr_indel_model));
    parsePhmmParams();

    // A limit of 0 asks for one derived from the final ploidy, 1412 for diploid.
    if (param.max_alt_alleles == 0) param.max_alt_alleles = defaultMaxAltAlleles(param.ploidy);
    refMatchTable = std::make_unique<RefMatchTable>(param.ploidy);

    if (germscan) {
        // An explicit 0 or 1 wins. At -1 the default snp,indel filters chimeric reads, while
        // adding bnd keeps them, since such reads are evidence for breakends.
        const bool filter = filterChimericReads < 0 ? !(varTypes & VARTYPE_BND) : filterChimericReads != 0;
        if (filter) param.genotype_read_mask |= 0x10000;
    }

    try {
        // kmer_sizes must hold at least one value, because min_element on an empty list returns
        // the end, which may not be dereferenced.
        const int smallest = *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
        MultiKmerParam::configure(smallest, param.prune_factor, param.multiKmerParam, 0.5 / param.ploidy,
                                  param.kmer_missing_rate, kAssumedReadLength);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(name + ": " + e.what());
    }

    // getenv gives null when dbgloc is not set. Callers of one kind share the list that is loaded
    // here.
    debugLocations(kind).load(getenv("dbgloc"));
}

AssemblyCaller::~AssemblyCaller() = default;

// Puts commas between the texts but none at the ends; an empty list gives an empty text, which
// parsePhmmParams takes as nothing to set.
std::string AssemblyCaller::joinedPhmmParams(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "," : "") + texts[i];
    return joined;
}

// Has the key set read the whole text and returns its refusals ready to append to an error
// message: empty when there are none, else starting with a newline and with one trailing newline
// removed.
std::string AssemblyCaller::phmmKeyRefusals(const std::string& text) const {
    OptionKeySet::Wording wording = HaploModel::paramKeys().messageWording();
    wording.plain = true;  // lines of the caller's message
    wording.numbersAsWords = true;
    std::vector<std::string> refusals;
    HaploModel::paramKeys().named(name + ": --phmm_param").withWording(wording).read(text.c_str(), refusals);
    std::string lines = joinedRefusals(refusals);
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    return lines.empty() ? lines : "\n" + lines;
}

// Splits text such as a=1,b=2.5 into keys and values without judging the keys. A repeated key
// keeps its last value, so a later option overrides an earlier one. An empty text throws, since
// the loop still runs once and finds no equals sign.
std::map<std::string, double> AssemblyCaller::readPhmmParams(const std::string& text) const {
    std::map<std::string, double> values;
    for (size_t from = 0; from <= text.size();) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(from, comma - from);
        const size_t eq = item.find('=');
        double v = 0;
        if (eq == std::string::npos || eq + 1 >= item.size() || readDecimalReal(item.c_str() + eq + 1, v) != 0)
            throw std::invalid_argument(name + ": invalid phmm_param format " + text + phmmKeyRefusals(text));
        values[item.substr(0, eq)] = v;
        from = comma + 1;
    }
    return values;
}

// Runs while the options are parsed, before hmm exists, so the values are tried on a throwaway
// model. The text is refused if the model rejects a value or the key set rejects a key.
void AssemblyCaller::checkPhmmParams(const std::string& text) const {
    const std::map<std::string, double> values = readPhmmParams(text);
    // The model notes each value it refuses; the key set names the keys it
    // does not know, which the model would pass over.
    HaploModel probe(0);
    const bool taken = probe.setParams(values);
    const std::string refusals = phmmKeyRefusals(text);
    if (!taken || !refusals.empty())
        throw std::invalid_argument(name + ": invalid phmm_param settings " + text + refusals);
}

// Applies the joined text to the real model, so hmm must already be made. The early return is
// needed because readPhmmParams throws on an empty text.
void AssemblyCaller::parsePhmmParams() {
    const std::string& text = param.phmm_param;
    if (text.empty()) return;
    if (!hmm->setParams(readPhmmParams(text)))
        throw std::invalid_argument(name + ": invalid phmm_param settings " + text);
}

void AssemblyCaller::open() {
    VariantCallAlgo::open();
    // Made here, once the run's record is known: a partial BAM records it.
    if (!hapBamPath.empty() && ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE) {
        BamHeader header(ctx->cache->getInputSet());
        header.addProgram("zelkorin-" + name, programCommandLine, "");
        hapBamWriter =
            std::make_unique<HapBamWriter>(makeOutputBamHeader(header, *this), std::map<std::string, std::string>());
        hapBamWriter->open(hapBamPath.c_str());
    }
}

void AssemblyCaller::close() {
    VariantCallAlgo::close();
    // hapBamWriter is null when no realigned reads were asked for or open() passed over the mode.
    if (hapBamWriter && hapBamWriter->writer) hapBamWriter->close();
    if (param.output_assemble_metric) asmMetrics.print(outputFile());
}

// Folds one shard's result into the run's totals; a null result adds nothing. The position handed
// to the writer is the shard's end less kSpanPadding, held at 0 so that a shard ending within the
// padding gives no negative bound.
void AssemblyCaller::accumulate(const Shard* shard, Algo::Result* result) {
    if (!result) return;
    auto* r = static_cast<Result*>(result);
    // Both parts are moved out first, because the base class deletes the result and r dangles
    // afterwards.
    ShardPart part = std::move(r->hapBamPart);
    const AssemblyMetrics metrics = std::move(r->metrics);
    VariantCallAlgo::accumulate(shard, result);  // deletes the result
    // The next shard's regions start at this one's end, their spans a
    // padding before.
    if (hapBamWriter) hapBamWriter->merge(part, shard->end > kSpanPadding ? int(shard->end - kSpanPadding) : 0);
    if (param.output_assemble_metric) asmMetrics += metrics;
}

Algo::Engine* AssemblyCaller::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// ---------------------------------------------------------------------------
// The two callers

Logger Assemcall::log("Assemcall");
Logger Germscan::log("Germscan");

// Both callers run the same code; the kind passed here selects their defaults, options and debug
// list.
Assemcall::Assemcall(AlgoContext* ctx, int argc, char** argv)
    : AssemblyCaller(ctx, argc, argv, AssemblyCallerKind::Assemcall) {}

Germscan::Germscan(AlgoContext* ctx, int argc, char** argv)
    : AssemblyCaller(ctx, argc, argv, AssemblyCallerKind::Germscan) {}

namespace {
// These objects matter for their constructors, which run during static initialization; nothing
// below refers to them again.
TemplateAlgoBuilder<Assemcall> assemcallBuilder("Assemcall", "Assemcall");
TemplateAlgoBuilder<Germscan> germscanBuilder("Germscan", "Germscan");
}  // namespace

/*
 * Runs a small-variant caller (SomassemNovo) and a structural-variant caller (Somrearr) as one
 * algo over a single pass of the reads, then merges their two VCFs into one output. The
 * constructor parses the options, settles the kind of run and builds the two sub-algos; each
 * thread's Engine drives one sub-engine per active caller and packs both partial results into one
 * Result, which accumulate() splits again. close() finishes the callers, resolves the structural
 * variants from the evidence files and merges, passing file names along in smallVcf, svData,
 * svMate and svVcf. A sharded run stops after the evidence is written, a solver run starts from
 * such files and calls nothing itself, and a merge run does all its work in open().
 */
#include "algo/onco/somscan/Somscan.h"

#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/ReferenceVcf.h"
#include "algo/SampleRoles.h"
#include "algo/TumorNormalOptions.h"
#include "algo/onco/pair/SomnovoAnnotators.h"
#include "algo/onco/somscan/SomscanMerge.h"
#include "algo/partial/PartialInputs.h"
#include "algo/partial/PartialOrder.h"
#include "algo/partial/PartialRecord.h"
#include "algo/sv/SvResolve.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/ErrorMessage.h"
#include "base/OptionNumbers.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/FlagFilter.h"
#include "readdata/index/IndexNames.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

TemplateAlgoBuilder<Somscan> somscanBuilder("Somscan", "Somscan");
// The novo engine's AD, QSS, orientation, tandem-repeat and rank-sum keys:
// Somassem's annotator classes, bound to the novo algo.
somnovo::AnnotatorBuilders<SomassemNovoBase> novoAnnotatorBuilders;

// Options whose texts the parse keeps and that are applied after it, in
// the order they are declared: syn mode sets its defaults between the parse
// and the application, so that explicit options still override them, and
// the first option in that order that fails ends the construction with its
// message. Each option is bound to its field at declaration; numbers go
// through the shared parsers and their messages (OptionNumbers.h), reals
// in [0, largest double] unless range() narrows them.
class KeptOptions {
public:
    using Apply = std::function<void(const char* text)>;

    // Both arguments are held by reference and must outlive this object. The Somscan constructor
    // passes a local AlgoOptions declared earlier and the algo's own name.
    KeptOptions(AlgoOptions& options, const std::string& algo) : options_(options), algo_(algo) {}

    // --name TEXT: `field` = TEXT.
    KeptOptions& text(const char* name, std::string& field, const char* help = nullptr) {
        // The field is captured by reference and written only in apply(), so until then, or when
        // the option is not given, it keeps its default.
        return custom(name, 1, help, [&field](const char* t) { field = t; });
    }
    // --name N: a whole number of the kind declared next (kind()); a bool
    // field is set when N is not 0.
    template <class T>
    KeptOptions& integer(const char* name, T& field, const char* help = nullptr) {
        Kept& k = add(name, 1, help);
        // The closure holds the Kept entry itself, not a copy of its kind, because kind() is
        // chained after this call and fills k.kind later. The kind is dereferenced unchecked when
        // the option is applied, so each integer() or real() must be followed by kind().
        k.apply = [&field, &k, this](const char* t) {
            const int v = static_cast<int>(readIntegerOption(algo_, k.name.c_str(), t, *k.kind));
            if constexpr (std::is_same_v<T, bool>)
                field = v != 0;
            else
                field = static_cast<T>(v);
        };
        if (help) options_.boundTo(field);
        return *this;
    }
    // --name X: a number of the kind declared next (kind()), stored in a
    // float field as a float.
    template <class T>
    KeptOptions& real(const char* name, T& field, const char* help = nullptr) {
        Kept& k = add(name, 1, help);
        k.apply = [&field, &k, this](const char* t) {
            field = static_cast<T>(readRealOption(algo_, k.name.c_str(), t, *k.kind));
            // A value its field cannot hold (a float past 3.4e38) is out of
            // the range as much as one past the bounds.
            if (!std::isfinite(static_cast<double>(field)))
                throw OptionError(OptionError::INVALID_VALUE,
                                  numberOutOfRangeMessage(algo_, k.name.c_str(), t, k.kind->range().doubleReason()));
        };
        if (help) options_.boundTo(field);
        return *this;
    }
    // Anything else: `apply` receives the kept text ("" for an option
    // without an argument) and throws its own messages.
    KeptOptions& custom(const char* name, int hasArg, const char* help, Apply apply) {
        // The entry exists before its apply function is set, which is harmless because nothing is
        // applied until the parse has ended.
        add(name, hasArg, help).apply = std::move(apply);
        return *this;
    }
    // What the number of the option declared last means (AlgoOptions::kind):
    // an integer's or real's reading, or a custom number's, checked once its
    // reader has taken the text.
    KeptOptions& kind(const NumberKind& kind) {
        // The kind goes to the entry added last, so this must be chained before the next option is
        // declared; otherwise the number would be read under another option's bounds.
        kept_.back().kind = kind;
        options_.kind(kind);
        return *this;
    }
    KeptOptions& letter(char c) {
        options_.letter(c);
        return *this;
    }
    KeptOptions& shownAs(AlgoOptions::Show show) {
        options_.shownAs(std::move(show));
        return *this;
    }
    KeptOptions& invalidText(const char* text) {
        options_.invalidText(text);
        return *this;
    }
    KeptOptions& words(std::vector<std::string> list, AlgoOptions::WordCase compare) {
        options_.words(std::move(list), compare);
        return *this;
    }

    // Tells whether the option appeared in the parse, even with an empty text. It works before
    // apply() has run, since it looks only at what the parse recorded.
    bool given(const char* name) const {
        for (const Kept& k : kept_)
            if (k.given && k.name == name) return true;
        return false;
    }
    // Applies every option given, in declaration order.
    void apply() const {
        // An exception from one option leaves the fields of the options before it already changed
        // and those after it untouched. Because the order is that of declaration, an option
        // declared later wins when two of them write the same field.
        for (const Kept& k : kept_)
            if (k.given) k.apply(k.text.c_str());
    }

private:
    // One declared option: what the parse saw of it, and how its text is turned into a value
    // afterwards.
    struct Kept {
        std::string name;
        bool given = false;
        std::string text;  // the last occurrence's
        Apply apply;
        // Empty for options that are not numbers, and for a number until kind() has been called on
        // it.
        std::optional<NumberKind> kind;  // a number's
    };
    Kept& add(const char* name, int hasArg, const char* help) {
        // References to deque elements survive later emplace_back calls, and both the parse
        // callback below and the apply closures of integer() and real() hold one. In a vector they
        // would dangle as soon as it grew; for the same reason a KeptOptions must not be copied or
        // moved once options are declared.
        Kept& k = kept_.emplace_back();  // a deque: the address stays
        k.name = name;
        // The callback only records. A repeated option overwrites the earlier text, so just the
        // last one is ever read and checked: "--phasing x --phasing 1" passes.
        options_.custom(name, hasArg, help, [&k](const char* arg) {
            k.given = true;
            k.text = arg ? arg : "";
        });
        return k;
    }

    AlgoOptions& options_;
    const std::string& algo_;
    std::deque<Kept> kept_;
};

// The structural-variant VCF's name, the output's with this appended, and
// the aligner's scratch name, the former's with the latter appended (each in
// the temporary directory, made unique, when the run has one).
constexpr char kSvVcfSuffix[] = "_sv.vcf.gz";
constexpr char kMapTmpSuffix[] = "_map_tmp";

// False for a merge run, which must be in NON_TRAVERSAL_MODE; open() then ends after joining the
// partial files and close() does nothing.
bool runTraverses(const AlgoContext* ctx) { return ctx->mode == TRAVERSAL_MODE || ctx->mode == SHARDED_TRAVERSAL_MODE; }

// Keeps the first position of a path and drops empty and repeated ones. It is meant for inputs,
// where several roles may well read the same file.
void addOnce(std::vector<std::string>& list, const std::string& path) {
    if (!path.empty() && std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

// The steps depend on their order: parse, syn-mode defaults, explicit options, run kind, and only
// then the sub-algos, which receive the finished parameter blocks and file names.
Somscan::Somscan(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    const std::string commandLine = segmentCommandLine(argc, argv);

    const std::vector<std::string> kDetectors = {"snv_indel", "sv"};
    // Builds the parser callback shared by --disable_detector (off true) and --enable_detector
    // (off false). Both act during the parse, so the later of the two wins for a detector named in
    // both.
    auto detectors = [this](bool off) {
        return [this, off](const char* arg) {
            std::string list = arg;
            // Walks the comma-separated list. For "snv_indel,sv" the comma is found at 9, the item
            // is characters 0 to 8, and the next search starts at 10, where no comma is left and
            // the rest is the last item. An empty item, as in "sv," or an empty list, is refused
            // as an unknown detector.
            for (size_t at = 0;;) {
                const size_t comma = list.find(',', at);
                const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (strcasecmp(item.c_str(), "snv_indel") == 0)
                    snvOff = off;
                else if (strcasecmp(item.c_str(), "sv") == 0)
                    svOff = off;
                else
                    throw std::invalid_argument(errorMessage("%s: Unknown detector %s\n", name.c_str(), item.c_str()));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        };
    };
    // maskGiven separates an explicit --sv_mask_ext from the field's default, which is reset to 0
    // further down unless syn mode is at its full level.
    bool maskGiven = false, synModeGiven = false;
    std::string cosmicPath, ponPath;

    // The novo block starts at its own defaults, which are the combined
    // caller's; the options below are applied after the parse (KeptOptions).
    SomassemNovo::Param& p = novoParam;
    // Both p and fg are aliases into the member novoParam, so the closures below write straight
    // into the block that SomassemNovo is later built with.
    FeatureGraphParam& fg = p.featureGraph;
    AlgoOptions options;
    KeptOptions kept(options, name);
    declareNormalSample(kept, novoInputs.normalSample, "Normal sample name");
    declareTumorSample(kept, novoInputs.tumorSample, "Tumor sample name")
        .custom("min_map_qual", 1, nullptr,
                [&](const char* t) {
                    // One value feeds three small-variant thresholds and the structural-variant
                    // one. As min_maq_sv is declared further down and so applied later,
                    // "--min_maq_sv 30 --min_map_qual 20" leaves svParam.min_maq_sv at 30 and the
                    // other three at 20, whatever the order on the command line.
                    const int v =
                        static_cast<int>(readIntegerOption(name, "min_map_qual", t, NumberKind::mappingQuality()));
                    fg.minMappingQuality = p.min_map_qual = p.locus_min_map_qual = v;
                    svParam.min_maq_sv = v;
                    svParam.min_map_qual_given = true;
                })
        .kind(NumberKind::mappingQuality())
        .custom("MaxSVSize", 1, nullptr,
                [&](const char* t) {
                    // The _given flag lets an explicit size be told from the default even when
                    // both have the same value.
                    svParam.MaxSVSize = static_cast<int>(readIntegerOption(name, "MaxSVSize", t, NumberKind::length()));
                    svParam.MaxSVSize_given = true;
                })
        .kind(NumberKind::length())
        .custom("MinSVSize", 1, nullptr,
                [&](const char* t) {
                    svParam.MinSVSize = static_cast<int>(readIntegerOption(name, "MinSVSize", t, NumberKind::length()));
                    svParam.MinSVSize_given = true;
                })
        .kind(NumberKind::length())
        .custom("ann_entropy", 0, nullptr, [&p](const char*) { p.ann_entropy = true; })
        .integer("min_base_qual", p.min_base_qual, "Minimal base quality to consider in calling\n(default: 10)")
        .kind(NumberKind::baseQuality())
        .integer("min_base_qual_asm", p.min_base_qual_asm)
        .kind(NumberKind::baseQuality())
        .custom("pcr_indel_model", 1,
                "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
                [this, &p](const char* t) {
                    // The result indexes kPcrIndelModels, as the shownAs() below does, so a
                    // negative one, meaning an unknown word, must not stay in use.
                    p.pcr_indel_model = pcrIndelModelOf(t);
                    if (p.pcr_indel_model < 0) throw std::invalid_argument(name + ": invalid PCR indel model " + t);
                })
        .invalidText(": invalid PCR indel model ")
        .words({std::begin(kPcrIndelModels), std::end(kPcrIndelModels)}, AlgoOptions::WordCase::ANY)
        .shownAs([&p] { return std::string(kPcrIndelModels[p.pcr_indel_model]); })
        .integer("phasing", p.phasing, "Disable/enable phasing: 0 or 1 (default: 1)")
        .kind(NumberKind::onOff())
        .shownAs([&p] { return std::string(p.phasing ? "1" : "0"); })
        .integer("phmm_chunk_size", p.phmm_chunk_size)
        .kind(NumberKind::count().most(1000000))
        .integer("prune_factor", p.prune_factor, "Pruning factor in the kmer graph (default: 2)")
        .kind(NumberKind::count())
        .integer("assemble_mode", p.assemble_mode)
        .kind(NumberKind::own("a set of assembly-mode bits", 0, INT_MAX))
        .integer("resample_depth", p.resample_depth)
        .kind(NumberKind::count())
        .integer("resample_read_len", p.resample_read_len)
        .kind(NumberKind::positiveLength())
        .integer("fg_min_base_qual", fg.fg_min_base_qual)
        .kind(NumberKind::baseQuality())
        .integer("fg_min_depth", fg.fg_min_depth)
        .kind(NumberKind::count())
        .integer("fg_min_indel_support", fg.fg_min_indel_support)
        .kind(NumberKind::count())
        .real("fg_min_indel_ratio", fg.fg_min_indel_ratio)
        .kind(NumberKind::fraction())
        .integer("fg_min_snp_support", fg.fg_min_snp_support)
        .kind(NumberKind::count())
        .real("fg_min_snp_ratio", fg.fg_min_snp_ratio)
        .kind(NumberKind::fraction())
        .integer("fg_min_scaffold_support", fg.fg_min_scaffold_support)
        .kind(NumberKind::count())
        .integer("fg_max_haplotype", fg.fg_max_haplotype)
        .kind(NumberKind::count().most(65536))
        .integer("fg_extend_softclip", fg.fg_extend_softclip)
        .kind(NumberKind::onOff())
        .integer("fg_extend_softclip_thresh", fg.fg_extend_softclip_thresh)
        .kind(NumberKind::alignmentScore());
    // Runs when the kept options are applied, before any sub-algo exists, so a VCF made for
    // another reference ends the construction early. An empty path skips the contig check.
    declareDbsnp(kept, "dbSNP file", [this](const char* t) {
        novoInputs.dbsnp = t;
        if (!novoInputs.dbsnp.empty() && !checkVcfContigs(this->ctx->reference, t, false))
            throw std::invalid_argument(name + ": Contigs in vcf " + t + " are not compatible with reference");
    });
    // One path each.
    declareCosmic(kept, cosmicPath, "Cosmic file");
    declarePon(kept, ponPath, "Panel-of-normal file");
    declareMinInitTumorLod(kept, p.min_init_tumor_lod, "Minimum tumorLOD for candidate selection (default: 4.0)")
        .kind(NumberKind::lodScore());
    declareMinInitNormalLod(kept, p.min_init_normal_lod, "Minimum normalLOD for candidate selection (default: 0.5)")
        .kind(NumberKind::lodScore());
    declareMinTumorLod(kept, p.min_tumor_lod, "Minimum tumorLOD (default: 6.3)").kind(NumberKind::lodScore());
    declareMinNormalLod(kept, p.min_normal_lod, "Minimum normalLOD (default: 2.2)").kind(NumberKind::lodScore());
    declareMinDbsnpNormalLod(kept, p.min_dbsnp_normal_lod, "Minimum normalLOD at dbSNP site (default: 5.5)")
        .kind(NumberKind::lodScore())
        .integer("max_normal_alt_cnt", p.max_normal_alt_cnt)
        .kind(NumberKind::count())
        .integer("max_normal_alt_qsum", p.max_normal_alt_qsum)
        .kind(NumberKind::count())
        .real("max_normal_alt_frac", p.max_normal_alt_frac)
        .kind(NumberKind::fraction())
        .real("min_tumor_allele_frac", p.min_tumor_allele_frac)
        .kind(NumberKind::fraction());
    declareTumorContaminationFrac(kept, p.tumor_contamination_frac,
                                  "Estimated tumor contamination fraction (default: 0.)")
        .kind(NumberKind::fraction());
    declareNormalContaminationFrac(kept, p.normal_contamination_frac,
                                   "Estimated normal contamination fraction (default: 0.)")
        .kind(NumberKind::fraction())
        .integer("contamination_downsample_mode", p.contamination_downsample_mode)
        .kind(NumberKind::own("a downsampling mode", 0, INT_MAX))
        .custom("kmer_sizes", 1, nullptr, [this, &p](const char* t) { applyKmerSizes(p.kmer_sizes, t, name, false); })
        .integer("no_mapq_cap", p.no_mapq_cap)
        .kind(NumberKind::onOff())
        .integer("ignore_normal_lod_loc", p.ignore_normal_lod_loc)
        .kind(NumberKind::onOff())
        .integer("filter_str_contraction", p.filter_str_contraction)
        .kind(NumberKind::onOff())
        .real("max_error_per_read", p.max_error_per_read)
        .kind(NumberKind::realCount())
        .integer("clip_by_minbq", p.clip_by_minbq)
        .kind(NumberKind::onOff())
        .real("filter_t_alt_frac", p.filter_t_alt_frac)
        .kind(NumberKind::fraction())
        .real("min_noramlLOD_active", p.min_noramlLOD_active)
        .kind(NumberKind::lodScore())
        .integer("max_normalAlt_active", p.max_normalAlt_active)
        .kind(NumberKind::count())
        .real("max_fisher_pv_active", p.max_fisher_pv_active)
        .kind(NumberKind::probability())
        .text("area_info", novoInputs.areaInfo)
        .text("bam_output", novoInputs.hapBam)
        .integer("max_locus_gap", svParam.max_locus_gap)
        .kind(NumberKind::length())
        .integer("min_read_support", svParam.min_read_support)
        .kind(NumberKind::count())
        .integer("max_seq_padding", svParam.max_seq_padding)
        .kind(NumberKind::length())
        .integer("min_mut_len", svParam.min_mut_len)
        .kind(NumberKind::length())
        .integer("init_min_read_support", svParam.init_min_read_support)
        .kind(NumberKind::count())
        .integer("max_isize", svParam.max_isize)
        .kind(NumberKind::length())
        .integer("min_isize", svParam.min_isize)
        .kind(NumberKind::length())
        .integer("min_maq_sv", svParam.min_maq_sv)
        .kind(NumberKind::mappingQuality())
        .custom("given", 1, "Call only the variants given in a vcf file",
                [this](const char* t) { novoInputs.givenAlleles = t; });
    // Only registers the pair. The comparison has to wait for checkOrder(), because these two
    // fields are still at their defaults while the parse runs.
    options.notAbove("min_isize", svParam.min_isize, "max_isize", svParam.max_isize);
    // Accepted, read by nothing.
    for (const char* unused : {"MinMutLen", "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit",
                               "svtype", "MinSVMatchedLen", "isize_margin", "MinReadPairSupport"})
        options.custom(unused, 1, nullptr, [](const char*) {});
    // From here the options are declared on the parser itself, not on `kept`, so they take effect
    // during the parse. The syn-mode step and chooseRunKind() can therefore rely on them.
    options.flag("syn_mode", synModeGiven)
        .custom("sv_mask_ext", 1, "Mask range for detected sv (default: 1000)",
                [&](const char* arg) {
                    sv_mask_ext = static_cast<int>(readIntegerOption(name, "sv_mask_ext", arg, NumberKind::length()));
                    maskGiven = true;
                })
        .kind(NumberKind::length())
        .text("sv_map_cmd", sv_map_cmd,
              "Command to re-align low mapping qual reads: a program\nand its arguments (split at blanks, no shell) "
              "that\nreads FASTQ on standard input, takes the reference\npath as its last argument and writes SAM "
              "on\nstandard output, e.g. a script of two lines:\n#!/bin/sh\nexec bwa mem \"$1\" /dev/stdin")
        .flag("output_sv_pileup", output_sv_pileup)
        .flag("sv_debug", sv_debug)
        .custom("read_flag_mask", 1, nullptr,
                [this](const char* arg) {
                    // Read by both engines later; refused here, before anything starts.
                    parse_read_flag_mask(0, arg, 0);
                    svParam.read_flag_mask_text = novoParam.read_flag_mask = arg;
                })
        .keys(FlagFilter::ruleKeys())
        .custom("disable_detector", 1, nullptr, detectors(true))
        .words(kDetectors, AlgoOptions::WordCase::ANY, ",")
        .custom("enable_detector", 1, nullptr, detectors(false))
        .words(kDetectors, AlgoOptions::WordCase::ANY, ",")
        .custom("merge", 0, nullptr, [this](const char*) { mergeMode = 1; })
        .custom("merge_sv_data", 0, nullptr, [this](const char*) { mergeMode = 2; })
        .custom("merge_sv_mate", 0, nullptr, [this](const char*) { mergeMode = 3; })
        .flag("sv_solver", sv_solver)
        .flag("keep_tmp_output", keep_tmp_output)
        .text("pre_output", pre_output)
        .text("sv_data_tmp_output", sv_data_tmp_output)
        .text("sv_mate_tmp_output", sv_mate_tmp_output);
    // The syn-mode thresholds, kept only in syn mode.
    KeptOptions synThresholds(options, name);
    // These go into a second KeptOptions on the same parser so that they can be applied on their
    // own, ahead of the others, and undone when syn mode is off.
    for (int row :
         {SynThresholdTable::SNV, SynThresholdTable::SNV_CHRX, SynThresholdTable::INDEL, SynThresholdTable::INDEL_CHRX})
        for (int t = 0; t < SynThresholdTable::kThresholds; ++t) {
            // The row constant picks the option's prefix and also the table row its value lands
            // in, so kPrefixes and values must keep the same row order.
            const std::string key = std::string(SynThresholdTable::kPrefixes[row]) + SynThresholdTable::kNames[t];
            synThresholds.real(key.c_str(), p.synThresholds.values[row][t])
                .kind(NumberKind::ownReal("a syn-mode threshold", 0, DBL_MAX));
        }
    // The options are declared in the order they are applied; abbreviations
    // match the help's options and max_error_per_read first: "--mi", "--min"
    // and "--min_" mean min_base_qual, "--ma", "--max" and "--max_"
    // max_error_per_read.
    options.abbreviationOrder({"min_base_qual", "max_error_per_read"})
        .usage(kReadCallerUsage)
        .unknownOptionText(": unknown option ")
        .outputs(0, -1);
    // When the parse returns false, construction ends here with no sub-algos, no output name and
    // none of the kept options applied.
    if (!options.parse(*this, argc, argv)) return;

    // Compares only what the two detector options left behind; --given switches the sv detector
    // off after this check.
    if (svOff && snvOff) throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (svOff && sv_solver) throw std::invalid_argument(name + ": --sv_solver needs the sv detector");
    // Calling given alleles turns the sv detector off, even after an explicit --enable_detector
    // sv. The parse's record is asked because novoInputs.givenAlleles is not filled until
    // kept.apply().
    if (kept.given("given")) svOff = true;

    // The flag means level 4, but the environment variable replaces that whenever it is set:
    // syndbgmode=0 turns syn mode off despite --syn_mode, and syndbgmode=2 turns it on at level 2
    // without the flag.
    int synLevel = synModeGiven ? 4 : 0;
    if (const char* env = getenv("syndbgmode"))
        synLevel = static_cast<int>(
            readIntegerOption(name, "syndbgmode", env, NumberKind::own("a syn-mode debug level", 0, 4)));
    p.syn_mode = synLevel;
    // The structural-variant side knows only on and off, so levels 1 to 4 all become 1 here, while
    // novoParam keeps the level itself.
    svParam.syn_mode = synLevel != 0 ? 1 : 0;
    if (synLevel != 0) {
        // These are defaults for syn mode and must be set before kept.apply(). With "--syn_mode
        // --min_map_qual 20" the three mapping-quality fields are first set to 6 and then to 20;
        // applied the other way round, the user's 20 would be lost.
        p.no_mapq_cap = true;
        p.ignore_normal_lod_loc = true;
        p.pcr_indel_model = 0;
        fg.minMappingQuality = 6;
        p.min_map_qual = 6;
        p.locus_min_map_qual = 6;
        p.max_error_per_read = 3.0;
        p.assemble_mode = 4;
    }
    // Kept in syn mode only, but checked in every mode: a threshold that is
    // no number is refused whether or not it would be used.
    const SynThresholdTable synDefaults = p.synThresholds;
    synThresholds.apply();
    // Puts back the copy taken before the thresholds were applied, so outside syn mode a valid
    // threshold option is accepted but has no effect.
    if (synLevel == 0) p.synThresholds = synDefaults;
    kept.apply();
    // Has to follow kept.apply(), since only now do min_isize and max_isize hold their final
    // values, whether given or default.
    options.checkOrder();
    // The sample names are kept options too, so they can be copied to the structural-variant side
    // only after they have been applied.
    svNames.normalSample = novoInputs.normalSample;
    svNames.tumorSample = novoInputs.tumorSample;
    // The list is replaced only when the option was given; otherwise novoInputs keeps what it
    // started with.
    if (kept.given("cosmic")) novoInputs.cosmic = {cosmicPath};
    if (kept.given("pon")) novoInputs.pon = {ponPath};
    // Must be taken before chooseRunKind(), which sets pre_output to the output name in some runs.
    // mergeOutputs() needs to know whether the user named this file, as it removes it otherwise.
    preOutputGiven = !pre_output.empty();
    // The field's default survives only at level 4. A run without syn mode, or with syndbgmode=3,
    // masks with an extension of 0 unless --sv_mask_ext is given.
    if (!maskGiven && synLevel != 4) sv_mask_ext = 0;
    chooseRunKind(options.args());
    // A merge run needs neither sample names nor sub-algos: its inputs and their order are
    // settled, and open() does the rest.
    if (mergeMode != 0) return;
    checkTumorNormalNames(name, svNames.tumorSample, svNames.normalSample);

    // Base of the evidence file names used when the user gives none. For the output "out.vcf.gz"
    // it is "out.vcf.gz_sv.data".
    svNames.outputBase = output + "_sv.data";
    novoInputs.outputVcf = pre_output;
    // Still empty here only when one unsharded run calls with the sv detector on and no
    // --pre_output was given. The small-variant calls then go to an intermediate file, such as
    // "out.vcf.gz_pre.vcf.gz", which is merged and removed at the end.
    if (pre_output.empty()) novoInputs.tempOutputVcf = output + "_pre.vcf.gz";
    novoInputs.commandLine = commandLine;
    // A solver run leaves both pointers null, and the later methods test them before use.
    if (!sv_solver) {
        // Built even when the snv_indel detector is off. The Engine constructor then gives it no
        // engine, but it is still opened and closed and still supplies the small-variant VCF that
        // the final merge reads.
        novo = std::make_unique<SomassemNovo>(ctx, name, novoParam, novoInputs);
        novo->modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
        if (!svOff)
            sv = std::make_unique<Somrearr>(ctx, name, svParam, svNames.normalSample, svNames.tumorSample,
                                            svNames.outputBase, svNames.dataOutput, svNames.mateOutput);
    }
    // Has to come after the sub-algos are built, because it collects the paths they list for
    // themselves.
    noteFiles();
    // The partial files they write record this run's segment.
    const std::vector<std::string> recorded = recordedOptionsOf(*this);
    // Either pointer may be null: both are in a solver run, and sv is when its detector is off.
    // The casts give the list one element type.
    for (Algo* part : {static_cast<Algo*>(novo.get()), static_cast<Algo*>(sv.get())})
        if (part) {
            part->recordedOptions = recorded;
            part->recordedKeys = recordedKeys;
        }
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

Somscan::~Somscan() = default;

// Sorts the run into merge, solver, sharded or plain, refuses options that do not fit it, and
// fills in the file names that kind already knows. In a plain run with the sv detector on,
// smallVcf, svData and svMate stay empty until close() learns them from the sub-algos.
void Somscan::chooseRunKind(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument(name + ": missing output file");
    // Only a merge takes more than one argument: the first is its output and the rest are its
    // partial files.
    if (args.size() > 1 && mergeMode == 0) throw std::invalid_argument(name + ": extra argument after output");
    output = args.front();
    svNames.dataOutput = sv_data_tmp_output;
    svNames.mateOutput = sv_mate_tmp_output;
    if (mergeMode != 0) {
        // Merging reads just the partial files, so a run that was set up to traverse a reference
        // or reads is refused.
        if (ctx->mode != NON_TRAVERSAL_MODE)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (args.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
        const std::vector<std::string> partials(args.begin() + 1, args.end());
        // The partial files are read, not written; open joins them once the
        // run has checked its files. The evidence merges interleave records.
        outputPaths = {output};
        inputPaths.insert(inputPaths.end(), partials.begin(), partials.end());
        // Indexed by mergeMode. Entry 0 is a placeholder, as this branch runs only for modes 1 to
        // 3.
        static const char* const kMergeOptions[] = {"", "--merge", "--merge_sv_data", "--merge_sv_mate"};
        // Call partials (mode 1) are joined end to end in the order found here. The two evidence
        // kinds need their records interleaved instead.
        mergeInputs = orderVcfPartials(name, kMergeOptions[mergeMode], output, partials,
                                       mergeMode == 1 ? PartialJoin::APPEND : PartialJoin::INTERLEAVE);
        return;
    }
    if (sv_solver) {
        if (ctx->mode == SHARDED_TRAVERSAL_MODE)
            throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
        // In a solver run these three options name inputs, the files left by earlier runs, so none
        // of them can be defaulted.
        if (pre_output.empty() || sv_data_tmp_output.empty() || sv_mate_tmp_output.empty())
            throw std::invalid_argument(
                name + ": --sv_solver needs --pre_output, --sv_data_tmp_output and --sv_mate_tmp_output");
        smallVcf = pre_output;
        svData = sv_data_tmp_output;
        svMate = sv_mate_tmp_output;
    } else if (ctx->mode == SHARDED_TRAVERSAL_MODE) {
        // Must be tested before pre_output is overwritten below, or every sharded run would look
        // as if the option had been given.
        if (!pre_output.empty()) throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output\n");
        if (!svOff && (sv_data_tmp_output.empty() || sv_mate_tmp_output.empty()))
            throw std::invalid_argument(name + ": sharded mode needs --sv_data_tmp_output and --sv_mate_tmp_output");
        // A shard's small-variant calls are its main output. The final merge with structural
        // variants is left to a later run, which is why the evidence files must have names chosen
        // by the user.
        pre_output = output;
        smallVcf = pre_output;
        svData = sv_data_tmp_output;
        svMate = sv_mate_tmp_output;
    } else if (svOff) {
        // Without structural variants there is nothing to merge, so the small-variant caller
        // writes the final output directly.
        pre_output = output;
        smallVcf = output;
    }
}

// The run's file check sees every file the run kind writes, each role
// once, so that two roles named alike are refused before anything is
// written: the output, the small-variant VCF when it is a file of its own,
// the evidence files, what the sub-algos write besides, and the names made
// from the output's that a run without a temporary directory writes beside
// it and removes again. A solver run reads the files of the earlier runs.
void Somscan::noteFiles() {
    std::vector<std::string> outs = outputPaths, ins = inputPaths;
    // Repeated names are kept on purpose, unlike for the inputs: the file check can notice a clash
    // only if both roles are listed.
    auto add = [&outs](const std::string& path) {
        if (!path.empty()) outs.push_back(path);
    };
    if (novo) {
        // Its VCF is the small-variant VCF, listed below.
        for (const std::string& p : novo->outputPaths)
            if (p != novo->outputPath) add(p);
        for (const std::string& p : novo->inputPaths) addOnce(ins, p);
    }
    if (sv) {
        for (const std::string& p : sv->outputPaths) add(p);
        for (const std::string& p : sv->inputPaths) addOnce(ins, p);
    }
    // A run that both calls and merges, as opposed to a shard or a solver run.
    const bool single = ctx->mode == TRAVERSAL_MODE && !sv_solver;
    if (sv_solver) {
        // The solver run only reads these files, so listing them as outputs would wrongly make
        // them files to be written.
        for (const std::string* p : {&pre_output, &sv_data_tmp_output, &sv_mate_tmp_output}) addOnce(ins, *p);
    } else if (!svOff) {
        // In sharded runs and without the sv detector the small-variant VCF
        // is the output itself.
        if (single) add(pre_output);
        add(sv_data_tmp_output);
        add(sv_mate_tmp_output);
    }
    // Lists the intermediate names used when there is no temporary directory. For the output
    // "out.vcf" they are "out.vcf_sv.vcf.gz" and "out.vcf_sv.vcf.gz_map_tmp", plus, in a run that
    // calls for itself, "out.vcf_pre.vcf.gz" and the two evidence files when the user did not name
    // them. They must stay in step with the names built in the constructor and in
    // resolveStructuralVariants().
    if (ctx->tempDir.empty() && (sv_solver || (single && !svOff))) {
        if (!sv_solver && pre_output.empty()) add(novoInputs.tempOutputVcf);
        add(output + kSvVcfSuffix);
        add(output + kSvVcfSuffix + kMapTmpSuffix);
        if (!sv_solver && sv_data_tmp_output.empty()) add(svNames.outputBase + Somrearr::kDataSuffix);
        if (!sv_solver && sv_mate_tmp_output.empty()) add(svNames.outputBase + Somrearr::kMateSuffix);
    }
    outputPaths = std::move(outs);
    inputPaths = std::move(ins);
}

void Somscan::open() {
    // Mode 1 joins call files, and modes 2 and 3 join evidence files. mergeInputs was already put
    // in order by chooseRunKind().
    if (ctx->mode == NON_TRAVERSAL_MODE && mergeMode == 1) mergePartialCalls(name, output, mergeInputs);
    if (ctx->mode == NON_TRAVERSAL_MODE && mergeMode > 1) mergePartialEvidence(name, output, mergeInputs);
    if (!runTraverses(ctx)) return;
    // The first stage's evidence is read along the reference's contigs:
    // evidence of another reference would be left out without a word.
    if (sv_solver && !svOff)
        for (const auto& [option, path] : {std::pair{"sv_data_tmp_output", &sv_data_tmp_output},
                                           std::pair{"sv_mate_tmp_output", &sv_mate_tmp_output}})
            (void)openReferenceVcf(*this, option, *path, true);
    // The first stage's calls are joined with the resolved variants read
    // whole, with no index: one range's calls would pass for all of them.
    if (sv_solver) refuseVcfPart(name + ": --pre_output", pre_output);
    // The aligner runs after the whole traversal: a command that cannot do
    // its part is found now.
    if (!svOff && !sv_map_cmd.empty() && ctx->reference && (sv_solver || ctx->mode != SHARDED_TRAVERSAL_MODE)) {
        // The aligner is tried with the run's temporary directory or, without one, the directory
        // of the output. Sharded runs do not get here, since they end before the resolution that
        // uses the aligner.
        std::string dir = ctx->tempDir;
        if (dir.empty()) {
            const size_t slash = output.rfind('/');
            // "out.vcf" gives ".", "/out.vcf" gives "/" and "/data/out.vcf" gives "/data". The
            // root needs its own case because cutting before the slash would leave an empty name.
            dir = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
        }
        checkAlignerCommand(name, sv_map_cmd, ctx->reference->path, dir);
    }
    if (novo) novo->open();
    if (sv) sv->open();
}

// Takes ownership of the result, which must come from this algo's Engine::stop() because the cast
// is unchecked. Each part present is released to its own sub-algo, which owns it from then on; a
// null result or a missing part is skipped.
void Somscan::accumulate(const Shard* shard, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (sv_solver || !r) return;
    if (novo && r->novoPart) novo->accumulate(shard, r->novoPart.release());
    if (sv && r->svPart) sv->accumulate(shard, r->svPart.release());
}

Algo::Engine* Somscan::newEngine(AlgoContext* threadCtx, int index) { return new Engine(threadCtx, this, index); }

// Reads without coordinates may be skipped only if every sub-algo present agrees. An absent one
// does not object, so a solver run always answers true.
bool Somscan::skipNoCoor() { return (!novo || novo->skipNoCoor()) && (!sv || sv->skipNoCoor()); }

// Finishes the callers before anything reads their files: each is closed, asked for its final file
// names and then destroyed, and only after that are the variants resolved and the outputs merged.
void Somscan::close() {
    if (!runTraverses(ctx)) return;
    bool svPass = false;
    firstStageParam = Somrearr::OncoSVAlgoParam();
    firstStageTumor = -1;
    if (sv) {
        // The parameters and the tumor index live in the sub-algo, so they are copied out before
        // sv.reset() destroys it.
        firstStageParam = sv->param;
        firstStageTumor = sv->tumorIndex;
        sv->close();
        // The names actually used, which replace the possibly empty ones from the options; the
        // resolution reads the evidence from these paths.
        svData = sv->dataOutput;
        svMate = sv->mateOutput;
        sv.reset();
        svPass = true;
    } else if (sv_solver) {
        // Opened only to learn the samples and the computed read mask; its
        // sinks are discarded unfinished, so the given files stay as they
        // are.
        Somrearr probe(ctx, name, svParam, svNames.normalSample, svNames.tumorSample, svNames.outputBase,
                       svNames.dataOutput, svNames.mateOutput);
        probe.open();
        firstStageParam = probe.param;
        firstStageTumor = probe.tumorIndex;
        svPass = true;
    }
    if (novo) {
        novo->close();
        // Replaces whatever chooseRunKind() set. In a solver run novo is null, and smallVcf stays
        // the given --pre_output.
        smallVcf = novo->outputPath;
        novo.reset();
    }
    // A shard leaves its call file and evidence files in place for later merge and solver runs.
    if (ctx->mode == SHARDED_TRAVERSAL_MODE) return;
    if (svPass) resolveStructuralVariants();
    mergeOutputs();
}

void Somscan::resolveStructuralVariants() {
    if (svOff) return;
    std::vector<std::string> pileupPrefixes;
    // Normal comes before tumor, the same order as in the sample list passed below.
    if (output_sv_pileup) pileupPrefixes = {"sv_normal_pileup", "sv_tumor_pileup"};
    // Kept in a member because mergeOutputs() reads this file and then removes it. The aligner's
    // scratch name is derived from the resulting path, not from the output's.
    svVcf = Algo::tempfile(ctx->tempDir, output + kSvVcfSuffix, 7);
    const std::string mapTmp = Algo::tempfile(ctx->tempDir, svVcf + kMapTmpSuffix, 0);
    if (!ctx->cache || !ctx->reference)
        throw std::invalid_argument(name + ": the structural-variant resolution needs the reference and the reads");
    // Only the contig list is used; the name map is there because getContigs() fills both.
    std::vector<Contig> regions;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&regions, &byName);
    // Two parameter blocks go in: svParam as the options left it, and firstStageParam as it stood
    // in a Somrearr that had been opened, either the one that called or the solver run's probe.
    ResolveStructuralVariants(
        name, ctx->coop, svData, svMate, svVcf, svParam, {svNames.normalSample, svNames.tumorSample},
        sv_map_cmd.empty() ? nullptr : sv_map_cmd.c_str(), ctx->reference->path, mapTmp, pileupPrefixes,
        std::move(regions), sv_debug, ctx->reference, *ctx->cache, firstStageTumor, firstStageParam, ctx->tempDir);
}

void Somscan::mergeOutputs() {
    // With the sv detector off the small-variant VCF already is the output, so there is nothing to
    // merge or remove.
    if (svOff) return;
    SomaticCallMerge m;
    m.name = name;
    m.smallVcf = smallVcf;
    m.svVcf = svVcf;
    m.output = output;
    m.maskExtension = sv_mask_ext;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    if (ctx->reference) ctx->reference->getContigs(&contigs, &byName);
    // Hands over the contig names in the reference's order; the list is empty when there is no
    // reference.
    for (const Contig& c : contigs) m.contigs.push_back(c.name);
    // Comes before any removal, so if the merge throws, the intermediate files are still there.
    mergeSomaticCalls(m);
    if (keep_tmp_output) return;
    // Files the user named are kept, and those this run named for itself are removed with their
    // indexes. In a solver run all three inputs were named by the user, so only the resolved
    // structural-variant VCF goes.
    if (!preOutputGiven && !smallVcf.empty()) removeCreatedWithIndexes(smallVcf);
    removeCreatedWithIndexes(svVcf);
    if (sv_data_tmp_output.empty() && !svData.empty()) removeCreatedWithIndexes(svData);
    if (sv_mate_tmp_output.empty() && !svMate.empty()) removeCreatedWithIndexes(svMate);
}

void Somscan::report(std::map<std::string, std::vector<std::string>>& stats) {
    // Large enough for any 64-bit value, which takes at most 20 characters and the terminator.
    char text[32];
    snprintf(text, sizeof text, "%ld", fileSize(output.c_str()));
    stats["output file size"] = {text};
}

size_t Somscan::Result::memoryUsage() const {
    // Counts the two parts only; a part that was never made, or was already released, adds 0.
    return (novoPart ? novoPart->memoryUsage() : 0) + (svPart ? svPart->memoryUsage() : 0);
}

Somscan::Engine::Engine(AlgoContext* ctx, Somscan* algo, int index) : Algo::Engine(ctx, algo), solver(algo->sv_solver) {
    if (solver) return;
    // No engine is made for a small-variant caller that is switched off, though the caller itself
    // exists; start(), step() and stop() skip the null pointer.
    if (algo->novo && !algo->snvOff) novoEngine.reset(algo->novo->newEngine(ctx, index));
    if (algo->sv) svEngine.reset(algo->sv->newEngine(ctx, index));
}

Somscan::Engine::~Engine() = default;

void Somscan::Engine::start() {
    if (solver) {
        Algo::Engine::start();
        return;
    }
    // Starting values for the minimum and maximum taken below, so that the window covers what both
    // engines ask for: windows of 100 to 500 and 300 to 900 give 100 to 900.
    needFrom = UINT32_MAX;
    needTo = 0;
    for (Algo::Engine* e : {novoEngine.get(), svEngine.get()}) {
        if (!e) continue;
        e->start();
        needFrom = std::min(needFrom, e->needFrom);
        needTo = std::max(needTo, e->needTo);
    }
}

// Both engines get the same range. Afterwards needFrom is the lowest position either still needs,
// and at most `to`: after step(1000, 2000), engines needing 1900 and 1400 give 1400. Taking a
// higher value would let go of data the slower engine has yet to use.
void Somscan::Engine::step(uint32_t from, uint32_t to) {
    if (solver) {
        needFrom = from;
        return;
    }
    needFrom = to;
    for (Algo::Engine* e : {novoEngine.get(), svEngine.get()}) {
        if (!e) continue;
        e->step(from, to);
        needFrom = std::min(needFrom, e->needFrom);
    }
}

// The caller owns the returned result. A solver engine returns an empty one, which accumulate()
// discards.
Algo::Result* Somscan::Engine::stop() {
    auto result = std::make_unique<Somscan::Result>();
    if (solver) return result.release();
    if (novoEngine) {
        std::unique_ptr<Algo::Result> part(novoEngine->stop());
        // Only a result of the type the sub-algo produces is passed on. Anything else, null
        // included, stays in `part` and is freed at the end of the block, leaving novoPart empty
        // for accumulate() to skip.
        if (dynamic_cast<SomassemNovoBase::Result*>(part.get())) result->novoPart = std::move(part);
    }
    if (svEngine) {
        std::unique_ptr<Algo::Result> part(svEngine->stop());
        if (dynamic_cast<Somrearr::Result*>(part.get())) result->svPart = std::move(part);
    }
    return result.release();
}

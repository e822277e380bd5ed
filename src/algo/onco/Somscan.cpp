/*
 * Runs a small-variant caller and a structural-variant caller over the same reads and joins their
 * calls into one output. The constructor parses the options, lays them over the combined defaults
 * and picks the kind of run: full traversal, shard, solver on earlier evidence, or merge of
 * partial files. Each worker's Engine drives both sub-engines and packs their results as a pair,
 * which accumulate splits again between the sub-algos. close has to finish the sub-algos first,
 * because the resolution and the final merge read the files they leave.
 */
#include "algo/onco/Somscan.h"

#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/OptionNumbers.h"
#include "algo/onco/SomnovoAnnotators.h"
#include "algo/onco/SomscanMerge.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/ErrorMessage.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

TemplateAlgoBuilder<Somscan> somscanBuilder("Somscan", "Somscan");
// The novo engine's AD, QSS, orientation, tandem-repeat and rank-sum keys:
// Somassem's annotator classes, bound to the novo algo.
somnovo::AnnotatorBuilders<SomassemNovoBase> novoAnnotatorBuilders;

// Options kept by name and applied after the parse, with the help the
// option list prints; the listed ones first, in the order the help shows.
struct KeptOption {
    const char* name;
    const char* help;
    int hasArg;
};

// Each name must equal the key that applyOptions or the constructor looks up later. A name that
// matches no lookup would still parse, and its value would then be ignored.
const KeptOption kListed[] = {
    {"normal_sample", "Normal sample name", 1},
    {"tumor_sample", "Tumor sample name", 1},
    {"min_base_qual", "Minimal base quality to consider in calling\n(default: 10)", 1},
    {"pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
     1},
    {"phasing", "Disable/enable phasing: 0 or 1 (default: 1)", 1},
    {"prune_factor", "Pruning factor in the kmer graph (default: 2)", 1},
    {"dbsnp", "dbSNP file", 1},
    {"cosmic", "Cosmic file", 1},
    {"pon", "Panel-of-normal file", 1},
    {"min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)", 1},
    {"min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)", 1},
    {"min_tumor_lod", "Minimum tumorLOD (default: 6.3)", 1},
    {"min_normal_lod", "Minimum normalLOD (default: 2.2)", 1},
    {"min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)", 1},
    {"tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)", 1},
    {"normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)", 1},
    {"given", "Call only the variants given in a vcf file", 1},
};

// Accepted without help; the last group is read by nothing.
const char* const kUnlisted[] = {"area_info",
                                 "bam_output",
                                 "min_map_qual",
                                 "min_base_qual_asm",
                                 "phmm_chunk_size",
                                 "assemble_mode",
                                 "resample_depth",
                                 "resample_read_len",
                                 "fg_min_base_qual",
                                 "fg_min_depth",
                                 "fg_min_indel_support",
                                 "fg_min_indel_ratio",
                                 "fg_min_snp_support",
                                 "fg_min_snp_ratio",
                                 "fg_min_scaffold_support",
                                 "fg_max_haplotype",
                                 "fg_extend_softclip",
                                 "fg_extend_softclip_thresh",
                                 "kmer_sizes",
                                 "no_mapq_cap",
                                 "max_error_per_read",
                                 "clip_by_minbq",
                                 "max_normal_alt_cnt",
                                 "max_normal_alt_qsum",
                                 "max_normal_alt_frac",
                                 "min_tumor_allele_frac",
                                 "contamination_downsample_mode",
                                 "ignore_normal_lod_loc",
                                 "filter_str_contraction",
                                 "filter_t_alt_frac",
                                 "min_noramlLOD_active",
                                 "max_normalAlt_active",
                                 "max_fisher_pv_active",
                                 "MaxSVSize",
                                 "MinSVSize",
                                 "max_locus_gap",
                                 "min_read_support",
                                 "max_seq_padding",
                                 "min_mut_len",
                                 "init_min_read_support",
                                 "max_isize",
                                 "min_isize",
                                 "min_maq_sv",
                                 "MinMutLen",
                                 "MinReadSupport",
                                 "InitMinMutLen",
                                 "InitMinReadSupport",
                                 "gaptolinit",
                                 "svtype",
                                 "MinSVMatchedLen",
                                 "isize_margin",
                                 "MinReadPairSupport"};

// open and close ask this first, so a merge run, whose work is finished inside the constructor,
// passes through both without doing anything.
bool traversal(const AlgoContext* ctx) { return ctx->mode == TRAVERSAL_MODE || ctx->mode == SHARDED_TRAVERSAL_MODE; }

// Ignores empty paths and keeps the order of first appearance, so a file known both here and to a
// sub-algo is listed once.
void addOnce(std::vector<std::string>& list, const std::string& path) {
    if (!path.empty() && std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

// Works in layers: the parse only stores most values as text, then the combined caller's defaults
// are set, then applyOptions writes the stored values over them. Writing those fields during the
// parse would let the defaults erase what the user gave.
Somscan::Somscan(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    const std::string commandLine = segmentCommandLine(argc, argv);

    std::map<std::string, std::string> kept;
    // The returned callback holds a reference to the local map and the bare key pointer, so it
    // must not run after the constructor and the key must outlive the parse; the names in the two
    // tables are literals. A repeated option overwrites the earlier value. A null argument is
    // stored as empty text, so the option still counts as present.
    auto keep = [&kept](const char* key) { return [&kept, key](const char* arg) { kept[key] = arg ? arg : ""; }; };
    // Handles a comma list without regard to case, for example "SNV_INDEL,sv" sets both flags.
    // Items are applied as they are read, so a later option overrides an earlier one. An empty
    // item, as after the comma in "sv,", is an unknown detector and throws.
    auto detectors = [this](bool off) {
        return [this, off](const char* arg) {
            std::string list = arg;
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
    // Tells an explicit --sv_mask_ext from the default, even when both have the same value; the
    // default is dropped to 0 further down unless synLevel is 4.
    bool maskGiven = false;

    AlgoOptions options;
    // The fields whose defaults the help states, as the parse leaves them.
    const SomassemNovo::Param& p = novoParam;
    // Each lambda reads its field when it is called, not when the map is built, so it reports the
    // value the field has at that moment.
    const std::map<std::string, AlgoOptions::Show> shown = {
        {"min_base_qual", [&p] { return std::to_string(p.min_base_qual); }},
        {"pcr_indel_model", [&p] { return std::string(kPcrIndelModels[p.pcr_indel_model]); }},
        {"phasing", [&p] { return std::string(p.phasing ? "1" : "0"); }},
        {"prune_factor", [&p] { return std::to_string(p.prune_factor); }},
    };
    // Two maps are needed because some thresholds are stored as float and others as double, and a
    // pointer has to match its field: min_init_tumor_lod is a float, min_init_normal_lod a double.
    const std::map<std::string, const float*> floats = {{"min_init_tumor_lod", &p.min_init_tumor_lod},
                                                        {"min_tumor_lod", &p.min_tumor_lod},
                                                        {"min_dbsnp_normal_lod", &p.min_dbsnp_normal_lod}};
    const std::map<std::string, const double*> doubles = {{"min_init_normal_lod", &p.min_init_normal_lod},
                                                          {"min_normal_lod", &p.min_normal_lod},
                                                          {"tumor_contamination_frac", &p.tumor_contamination_frac},
                                                          {"normal_contamination_frac", &p.normal_contamination_frac}};
    // An option found in none of the three maps gets its help text and nothing more. All of them
    // end up in kept, whichever map they are in.
    for (const KeptOption& o : kListed) {
        options.custom(o.name, o.hasArg, o.help, keep(o.name));
        if (strcmp(o.name, "dbsnp") == 0) options.letter('d');
        if (const auto it = shown.find(o.name); it != shown.end()) options.shownAs(it->second);
        if (const auto it = floats.find(o.name); it != floats.end()) options.boundTo(*it->second);
        if (const auto it = doubles.find(o.name); it != doubles.end()) options.boundTo(*it->second);
    }
    options
        .custom("sv_mask_ext", 1, "Mask range for detected sv (default: 1000)",
                [&](const char* arg) {
                    sv_mask_ext = parseIntOption(name, "sv_mask_ext", arg, 0, INT_MAX);
                    maskGiven = true;
                })
        .text("sv_map_cmd", sv_map_cmd, "Command to re-align low mapping qual reads");
    for (const char* key : kUnlisted) options.custom(key, 1, nullptr, keep(key));
    // syn_mode and ann_entropy take no value, so their mere presence in kept switches them on.
    // read_flag_mask is stored for both callers at once. The three merge switches share mergeMode,
    // so the last one given decides.
    options.custom("syn_mode", 0, nullptr, keep("syn_mode"))
        .custom("ann_entropy", 0, nullptr, keep("ann_entropy"))
        .flag("output_sv_pileup", output_sv_pileup)
        .flag("sv_debug", sv_debug)
        .custom("read_flag_mask", 1, nullptr,
                [this](const char* arg) { svParam.read_flag_mask_text = novoParam.read_flag_mask = arg; })
        .custom("disable_detector", 1, nullptr, detectors(true))
        .custom("enable_detector", 1, nullptr, detectors(false))
        .custom("merge", 0, nullptr, [this](const char*) { mergeMode = 1; })
        .custom("merge_sv_data", 0, nullptr, [this](const char*) { mergeMode = 2; })
        .custom("merge_sv_mate", 0, nullptr, [this](const char*) { mergeMode = 3; })
        .flag("sv_solver", sv_solver)
        .flag("keep_tmp_output", keep_tmp_output)
        .text("pre_output", pre_output)
        .text("sv_data_tmp_output", sv_data_tmp_output)
        .text("sv_mate_tmp_output", sv_mate_tmp_output);
    for (int row :
         {SynThresholdTable::SNV, SynThresholdTable::SNV_CHRX, SynThresholdTable::INDEL, SynThresholdTable::INDEL_CHRX})
        for (const char* threshold : SynThresholdTable::kNames) {
            // The key is built here and dies with the loop pass, so the callback captures it by
            // value; keep would hold on to a dangling pointer.
            const std::string key = std::string(SynThresholdTable::kPrefixes[row]) + threshold;
            options.custom(key.c_str(), 1, nullptr, [&kept, key](const char* arg) { kept[key] = arg; });
        }
    options.usage(kReadCallerUsage).unknownOptionText(": unknown option ").outputs(0, -1);
    // When the parse returns false nothing below runs: novo and sv stay null and the kept values
    // are not applied.
    if (!options.parse(*this, argc, argv)) return;

    // Checked after the parse because the flags are final only then: disabling sv and enabling it
    // again later on the command line is accepted.
    if (svOff && snvOff) throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (svOff && sv_solver) throw std::invalid_argument(name + ": --sv_solver needs the sv detector");
    // Calling from a given list turns the structural-variant side off, even if --enable_detector
    // asked for it.
    if (kept.count("given")) {
        svOff = true;
        novoInputs.givenAlleles = kept["given"];
    }

    // The novo block: its own defaults, then the combined caller's.
    novoParam.filter_str_contraction = false;
    novoParam.rank_sum_per_sample = true;
    novoParam.pcr_indel_model = 3;
    novoParam.filter_t_alt_frac = 0.015;
    novoParam.ann_entropy = false;
    novoParam.max_normalAlt_active = 4;
    novoParam.max_fisher_pv_active = 0;

    int synLevel = kept.count("syn_mode") ? 4 : 0;
    // The environment variable outranks the switch in both directions: 0 turns the mode off
    // despite --syn_mode, and 1 to 3 select levels that the switch alone cannot reach.
    if (const char* env = getenv("syndbgmode")) synLevel = parseIntOption(name, "syndbgmode", env, 0, 4);
    novoParam.syn_mode = synLevel;
    // The structural-variant side knows only off and on, so levels 1 to 4 all become 1.
    svParam.syn_mode = synLevel != 0 ? 1 : 0;
    if (synLevel != 0) {
        novoParam.no_mapq_cap = true;
        novoParam.ignore_normal_lod_loc = true;
        novoParam.pcr_indel_model = 0;
        // The same three mapping-quality floors that --min_map_qual sets later; they are kept
        // equal here as well.
        novoParam.featureGraph.minMappingQuality = 6;
        novoParam.min_map_qual = 6;
        novoParam.locus_min_map_qual = 6;
        novoParam.max_error_per_read = 3.0;
        novoParam.assemble_mode = 4;
        // The threshold options are looked up only in this block, so they have no effect while
        // synLevel is 0. A threshold that was not given keeps its value from the table.
        for (int row : {SynThresholdTable::SNV, SynThresholdTable::SNV_CHRX, SynThresholdTable::INDEL,
                        SynThresholdTable::INDEL_CHRX})
            for (int t = 0; t < SynThresholdTable::kThresholds; ++t) {
                const std::string key = std::string(SynThresholdTable::kPrefixes[row]) + SynThresholdTable::kNames[t];
                const auto it = kept.find(key);
                if (it != kept.end())
                    novoParam.synThresholds.values[row][t] =
                        parseDoubleOption(name, key.c_str(), it->second.c_str(), 0, DBL_MAX);
            }
    }
    // Has to follow all the defaults above, since it writes only the fields whose option was
    // given.
    applyOptions(kept);
    // Recorded before chooseRunKind, which may put the output path into pre_output. mergeOutputs
    // relies on it to tell the user's file from a temporary one.
    preOutputGiven = !pre_output.empty();
    if (!maskGiven && synLevel != 4) sv_mask_ext = 0;
    // A merge run does all its work in this call, so the constructor leaves right after it and
    // creates no sub-algos.
    chooseRunKind(options.args());
    if (mergeMode != 0) return;

    svNames.outputBase = output + "_sv.data";
    // pre_output is still empty here just for a full run without --pre_output or a solver run's
    // unused inputs; an empty value makes the small-variant calls go to a temporary name built
    // from the output, such as "out_pre.vcf.gz" for "out".
    novoInputs.outputVcf = pre_output;
    if (pre_output.empty()) novoInputs.tempOutputVcf = output + "_pre.vcf.gz";
    novoInputs.commandLine = commandLine;
    // A solver run creates neither sub-algo, because it starts from the files of earlier runs.
    // Otherwise novo is created even with snv_indel disabled: the workers then get no novo engine,
    // but close still finishes novo and takes its output path.
    if (!sv_solver) {
        novo = std::make_unique<SomassemNovo>(ctx, name, novoParam, novoInputs);
        novo->modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
        if (!svOff)
            sv = std::make_unique<Somrearr>(ctx, name, svParam, svNames.normalSample, svNames.tumorSample,
                                            svNames.outputBase, svNames.dataOutput, svNames.mateOutput);
    }
    // Comes after the sub-algos are built, because it collects their path lists.
    noteFiles();
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

Somscan::~Somscan() = default;

// Moves the kept texts into the parameter fields, each parsed within its range. An option that was
// not given leaves its field alone, so the defaults set before the call survive. The order matters
// where two options write the same field.
void Somscan::applyOptions(const std::map<std::string, std::string>& kept) {
    // Null means the option was not given, while empty text means it was given without content.
    // The pointer refers into kept and is valid as long as that map is unchanged.
    auto text = [&kept](const char* key) -> const char* {
        const auto it = kept.find(key);
        return it == kept.end() ? nullptr : it->second.c_str();
    };
    auto integer = [&](const char* key, int min, int max, auto set) {
        if (const char* t = text(key)) set(parseIntOption(name, key, t, min, max));
    };
    auto real = [&](const char* key, double min, double max, auto set) {
        if (const char* t = text(key)) set(parseDoubleOption(name, key, t, min, max));
    };
    // The setters keep a reference to the field and are used up within the same statement. They
    // are generic so that one helper serves fields of different types.
    auto setInt = [](auto& field) { return [&field](int v) { field = v; }; };
    auto setBool = [](bool& field) { return [&field](int v) { field = v != 0; }; };
    // Parsing yields a double, and the cast narrows it to the field's own type, since some of
    // these fields are floats.
    auto setReal = [](auto& field) {
        return [&field](double v) { field = static_cast<std::decay_t<decltype(field)>>(v); };
    };
    SomassemNovo::Param& p = novoParam;
    FeatureGraphParam& fg = p.featureGraph;
    auto setMapQual = [&p](int v) { p.featureGraph.minMappingQuality = p.min_map_qual = p.locus_min_map_qual = v; };

    if (const char* t = text("normal_sample")) novoInputs.normalSample = svNames.normalSample = t;
    if (const char* t = text("tumor_sample")) novoInputs.tumorSample = svNames.tumorSample = t;
    // Reaches both callers: three small-variant floors and the structural-variant one. The flag
    // records that the value came from the user, which the number alone cannot show.
    integer("min_map_qual", 0, 255, [&](int v) {
        setMapQual(v);
        svParam.min_maq_sv = v;
        svParam.min_map_qual_given = true;
    });
    // As with the mapping quality, the _given flag keeps a user's value apart from an equal
    // default.
    integer("MaxSVSize", 0, INT_MAX, [&](int v) {
        svParam.MaxSVSize = v;
        svParam.MaxSVSize_given = true;
    });
    integer("MinSVSize", 0, INT_MAX, [&](int v) {
        svParam.MinSVSize = v;
        svParam.MinSVSize_given = true;
    });
    if (text("ann_entropy")) p.ann_entropy = true;
    integer("min_base_qual", 0, 255, setInt(p.min_base_qual));
    integer("min_base_qual_asm", 0, 255, setInt(p.min_base_qual_asm));
    if (const char* t = text("pcr_indel_model")) {
        // A negative result marks a name that is not a known model, and the run stops before that
        // number can be used as an index.
        p.pcr_indel_model = pcrIndelModelOf(t);
        if (p.pcr_indel_model < 0) throw std::invalid_argument(name + ": invalid PCR indel model " + t);
    }
    integer("phasing", 0, 1, setBool(p.phasing));
    integer("phmm_chunk_size", 0, INT_MAX, setInt(p.phmm_chunk_size));
    integer("prune_factor", 0, INT_MAX, setInt(p.prune_factor));
    integer("assemble_mode", 0, INT_MAX, setInt(p.assemble_mode));
    integer("resample_depth", 0, INT_MAX, setInt(p.resample_depth));
    integer("resample_read_len", 0, INT_MAX, setInt(p.resample_read_len));
    integer("fg_min_base_qual", 0, 255, setInt(fg.fg_min_base_qual));
    integer("fg_min_depth", 0, INT_MAX, setInt(fg.fg_min_depth));
    integer("fg_min_indel_support", 0, INT_MAX, setInt(fg.fg_min_indel_support));
    real("fg_min_indel_ratio", 0, 1, setReal(fg.fg_min_indel_ratio));
    integer("fg_min_snp_support", 0, INT_MAX, setInt(fg.fg_min_snp_support));
    real("fg_min_snp_ratio", 0, 1, setReal(fg.fg_min_snp_ratio));
    integer("fg_min_scaffold_support", 0, INT_MAX, setInt(fg.fg_min_scaffold_support));
    integer("fg_max_haplotype", 0, INT_MAX, setInt(fg.fg_max_haplotype));
    integer("fg_extend_softclip", 0, 1, setBool(fg.fg_extend_softclip));
    integer("fg_extend_softclip_thresh", 0, INT_MAX, setInt(fg.fg_extend_softclip_thresh));
    if (const char* t = text("dbsnp")) {
        novoInputs.dbsnp = t;
        // The contigs are compared with the reference at startup, so a mismatched file fails
        // before any reads are processed. An empty path skips the check.
        if (!novoInputs.dbsnp.empty() && !checkVcfContigs(ctx->reference, t, false))
            throw std::invalid_argument(name + ": Contigs in vcf " + t + " are not compatible with reference");
    }
    if (const char* t = text("cosmic")) novoInputs.cosmic = {t};
    if (const char* t = text("pon")) novoInputs.pon = {t};
    real("min_init_tumor_lod", 0, DBL_MAX, setReal(p.min_init_tumor_lod));
    real("min_init_normal_lod", 0, DBL_MAX, setReal(p.min_init_normal_lod));
    real("min_tumor_lod", 0, DBL_MAX, setReal(p.min_tumor_lod));
    real("min_normal_lod", 0, DBL_MAX, setReal(p.min_normal_lod));
    real("min_dbsnp_normal_lod", 0, DBL_MAX, setReal(p.min_dbsnp_normal_lod));
    integer("max_normal_alt_cnt", 0, INT_MAX, setInt(p.max_normal_alt_cnt));
    integer("max_normal_alt_qsum", 0, INT_MAX, setInt(p.max_normal_alt_qsum));
    real("max_normal_alt_frac", 0, 1, setReal(p.max_normal_alt_frac));
    real("min_tumor_allele_frac", 0, 1, setReal(p.min_tumor_allele_frac));
    real("tumor_contamination_frac", 0, 1, setReal(p.tumor_contamination_frac));
    real("normal_contamination_frac", 0, 1, setReal(p.normal_contamination_frac));
    integer("contamination_downsample_mode", 0, INT_MAX, setInt(p.contamination_downsample_mode));
    if (const char* t = text("kmer_sizes")) applyKmerSizes(p.kmer_sizes, t, name, false);
    integer("min_map_qual", 0, 255, setMapQual);
    integer("no_mapq_cap", 0, 1, setBool(p.no_mapq_cap));
    integer("ignore_normal_lod_loc", 0, 1, setBool(p.ignore_normal_lod_loc));
    integer("filter_str_contraction", 0, 1, setBool(p.filter_str_contraction));
    real("max_error_per_read", 0, DBL_MAX, setReal(p.max_error_per_read));
    integer("clip_by_minbq", 0, 1, setBool(p.clip_by_minbq));
    real("filter_t_alt_frac", 0, 1, setReal(p.filter_t_alt_frac));
    real("min_noramlLOD_active", 0, DBL_MAX, setReal(p.min_noramlLOD_active));
    integer("max_normalAlt_active", 0, INT_MAX, setInt(p.max_normalAlt_active));
    real("max_fisher_pv_active", 0, 1, setReal(p.max_fisher_pv_active));
    if (const char* t = text("area_info")) novoInputs.areaInfo = t;
    if (const char* t = text("bam_output")) novoInputs.hapBam = t;
    integer("max_locus_gap", 0, INT_MAX, setInt(svParam.max_locus_gap));
    integer("min_read_support", 0, INT_MAX, setInt(svParam.min_read_support));
    integer("max_seq_padding", 0, INT_MAX, setInt(svParam.max_seq_padding));
    integer("min_mut_len", 0, INT_MAX, setInt(svParam.min_mut_len));
    integer("init_min_read_support", 0, INT_MAX, setInt(svParam.init_min_read_support));
    integer("max_isize", 0, INT_MAX, setInt(svParam.max_isize));
    integer("min_isize", 0, INT_MAX, setInt(svParam.min_isize));
    // Must stay after min_map_qual, which writes the same field: with --min_map_qual 20 and
    // --min_maq_sv 30 the structural-variant side uses 30 and the small-variant side 20.
    integer("min_maq_sv", 0, 255, setInt(svParam.min_maq_sv));
}

// Takes the output from the first argument and sets the paths that the later stages use. A full
// run with both detectors matches none of the branches; its smallVcf, svData and svMate are filled
// in by close, once the sub-algos know their files.
void Somscan::chooseRunKind(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument(name + ": missing output file");
    // Only a merge run takes more arguments, which are its partial files.
    if (args.size() > 1 && mergeMode == 0) throw std::invalid_argument(name + ": extra argument after output");
    output = args.front();
    // Copied before the branches, so that Somrearr receives the user's paths, or empty ones when
    // none were given.
    svNames.dataOutput = sv_data_tmp_output;
    svNames.mateOutput = sv_mate_tmp_output;
    if (mergeMode != 0) {
        // The merge happens here, during construction, and reads nothing but the partial files, so
        // a mode with reference or reads is refused.
        if (ctx->mode != NON_TRAVERSAL_MODE)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (args.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
        const std::vector<std::string> partials(args.begin() + 1, args.end());
        // The partial files are read, not written.
        outputPaths = {output};
        inputPaths.insert(inputPaths.end(), partials.begin(), partials.end());
        // Mode 1 joins partial calls; modes 2 and 3 join partial evidence and are handled alike.
        if (mergeMode == 1)
            mergePartialCalls(name, output, partials);
        else
            mergePartialEvidence(name, output, partials);
        return;
    }
    if (sv_solver) {
        if (ctx->mode == SHARDED_TRAVERSAL_MODE)
            throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
        // All three files are inputs in this case, so a missing one cannot be replaced by a
        // temporary name.
        if (pre_output.empty() || sv_data_tmp_output.empty() || sv_mate_tmp_output.empty())
            throw std::invalid_argument(
                name + ": --sv_solver needs --pre_output, --sv_data_tmp_output and --sv_mate_tmp_output");
        // No sub-algo exists to supply these paths at close, so they are set directly.
        smallVcf = pre_output;
        svData = sv_data_tmp_output;
        svMate = sv_mate_tmp_output;
    } else if (ctx->mode == SHARDED_TRAVERSAL_MODE) {
        if (!pre_output.empty()) throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output\n");
        if (!svOff && (sv_data_tmp_output.empty() || sv_mate_tmp_output.empty()))
            throw std::invalid_argument(name + ": sharded mode needs --sv_data_tmp_output and --sv_mate_tmp_output");
        // A shard's output is its partial small-variant file, so novo writes straight to the
        // output path. That is also why --pre_output is refused above.
        pre_output = output;
        smallVcf = pre_output;
        svData = sv_data_tmp_output;
        svMate = sv_mate_tmp_output;
    } else if (svOff) {
        // Without structural variants there is nothing to merge, so novo writes the final output
        // itself and no temporary file is involved.
        pre_output = output;
        smallVcf = output;
    }
}

// The run's file check sees what the sub-algos write and read; a solver
// run reads the files of the earlier runs.
void Somscan::noteFiles() {
    std::vector<std::string> outs = outputPaths, ins = inputPaths;
    // Either pointer may be null: sv when its detector is off, both in a solver run.
    for (const Algo* a : {static_cast<const Algo*>(novo.get()), static_cast<const Algo*>(sv.get())}) {
        if (!a) continue;
        for (const std::string& p : a->outputPaths) addOnce(outs, p);
        for (const std::string& p : a->inputPaths) addOnce(ins, p);
    }
    if (sv_solver) {
        for (const std::string* p : {&pre_output, &sv_data_tmp_output, &sv_mate_tmp_output}) addOnce(ins, *p);
    } else {
        addOnce(outs, pre_output);
        if (!svOff)
            for (const std::string* p : {&sv_data_tmp_output, &sv_mate_tmp_output}) addOnce(outs, *p);
    }
    // The lists are built in copies and moved back at the end, so the members change in one go.
    outputPaths = std::move(outs);
    inputPaths = std::move(ins);
}

// Opens the sub-algos that exist. A solver run has none and does its opening in close.
void Somscan::open() {
    if (!traversal(ctx)) return;
    if (novo) novo->open();
    if (sv) sv->open();
}

// Takes ownership of result, which must come from this class's Engine::stop, since the cast is
// unchecked. Each part is released to its sub-algo, which takes it over; parts left behind are
// freed with r. A null result is ignored, and a solver run drops the empty results its engines
// return.
void Somscan::accumulate(const Shard* shard, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (sv_solver || !r) return;
    if (novo && r->novoPart) novo->accumulate(shard, r->novoPart.release());
    if (sv && r->svPart) sv->accumulate(shard, r->svPart.release());
}

Algo::Engine* Somscan::newEngine(AlgoContext* threadCtx, int index) { return new Engine(threadCtx, this, index); }

// Reads without coordinates can be skipped only if no existing sub-algo wants them. A missing
// sub-algo does not object, so a solver run returns true.
bool Somscan::skipNoCoor() { return (!novo || novo->skipNoCoor()) && (!sv || sv->skipNoCoor()); }

// Finishes the sub-algos, then resolves the structural variants, then merges. Each step reads
// files or values left by the one before, so the order is fixed.
void Somscan::close() {
    if (!traversal(ctx)) return;
    bool svPass = false;
    firstStageParam = Somrearr::OncoSVAlgoParam();
    firstStageTumor = -1;
    if (sv) {
        // The parameters and the tumor index are copied out while sv still exists; the resolution
        // needs them after sv.reset().
        firstStageParam = sv->param;
        firstStageTumor = sv->tumorIndex;
        sv->close();
        // Taken from sv rather than from the options, because the user may have named no evidence
        // files.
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
        // Read before the reset destroys novo. It replaces whatever chooseRunKind had set, so the
        // merge uses the path novo really wrote.
        smallVcf = novo->outputPath;
        novo.reset();
    }
    // A shard ends here: its partial files are the result, and a later merge run joins them.
    if (ctx->mode == SHARDED_TRAVERSAL_MODE) return;
    if (svPass) resolveStructuralVariants();
    mergeOutputs();
}

void Somscan::resolveStructuralVariants() {
    if (svOff) return;
    std::vector<std::string> pileupPrefixes;
    // The prefixes stay empty unless the pileup output was asked for; the order is normal, then
    // tumor.
    if (output_sv_pileup) pileupPrefixes = {"sv_normal_pileup", "sv_tumor_pileup"};
    svVcf = Algo::tempfile(ctx->tempDir, output + "_sv.vcf.gz", 7);
    // Built from svVcf, so svVcf has to be named first.
    const std::string mapTmp = Algo::tempfile(ctx->tempDir, svVcf + "_map_tmp", 0);
    if (!ctx->cache || !ctx->reference)
        throw std::invalid_argument(name + ": the structural-variant resolution needs the reference and the reads");
    std::vector<Contig> regions;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&regions, &byName);
    // Gets two parameter sets: svParam as the options left it, and firstStageParam as the first
    // stage held it. An empty sv_map_cmd is passed as null to say that no command was given.
    // regions is moved from and must not be used afterwards.
    ResolveStructuralVariants(
        name, ctx->coop, svData, svMate, svVcf, svParam, {svNames.normalSample, svNames.tumorSample},
        sv_map_cmd.empty() ? nullptr : sv_map_cmd.c_str(), ctx->reference->path, mapTmp, pileupPrefixes,
        std::move(regions), sv_debug, ctx->reference, *ctx->cache, firstStageTumor, firstStageParam, ctx->tempDir);
}

// Joins the small-variant and structural-variant calls into the output and then removes the
// temporary files. With sv off it returns at once, because novo has already written the output.
void Somscan::mergeOutputs() {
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
    // The contig names are passed in the order getContigs lists them; without a reference the list
    // stays empty.
    for (const Contig& c : contigs) m.contigs.push_back(c.name);
    mergeSomaticCalls(m);
    // Reached only after the merge has returned, so if it throws, the intermediate files are still
    // there.
    if (keep_tmp_output) return;
    // Files the user named are kept, others go. With only --sv_data_tmp_output given, the data
    // file stays while the small-variant and mate files are removed. svVcf has a temporary name in
    // each case and is removed unconditionally. In a solver run the three inputs were all named by
    // the user, so they stay.
    if (!preOutputGiven && !smallVcf.empty()) removeWithIndexes(smallVcf);
    removeWithIndexes(svVcf);
    if (sv_data_tmp_output.empty() && !svData.empty()) removeWithIndexes(svData);
    if (sv_mate_tmp_output.empty() && !svMate.empty()) removeWithIndexes(svMate);
}

void Somscan::report(std::map<std::string, std::vector<std::string>>& stats) {
    char text[32];
    // A 64-bit number takes at most 20 characters with its sign, so 32 bytes are enough.
    snprintf(text, sizeof text, "%ld", fileSize(output.c_str()));
    stats["output file size"] = {text};
}

// A missing part counts as 0, for example the novo part when snv_indel is disabled.
size_t Somscan::Result::memoryUsage() const {
    return (novoPart ? novoPart->memoryUsage() : 0) + (svPart ? svPart->memoryUsage() : 0);
}

// Creates one sub-engine per active detector for this worker. With snv_indel disabled there is no
// novo engine, although algo->novo exists. A solver engine has none at all, and the flag is copied
// so that the other methods can return early.
Somscan::Engine::Engine(AlgoContext* ctx, Somscan* algo, int index) : Algo::Engine(ctx, algo), solver(algo->sv_solver) {
    if (solver) return;
    if (algo->novo && !algo->snvOff) novoEngine.reset(algo->novo->newEngine(ctx, index));
    if (algo->sv) svEngine.reset(algo->sv->newEngine(ctx, index));
}

Somscan::Engine::~Engine() = default;

// Asks for the union of what the sub-engines need: with 900 to 1200 and 700 to 1100 the result is
// 700 to 1200. The starting values are the neutral ones for min and max. Each sub-engine must
// start before its range is read.
void Somscan::Engine::start() {
    if (solver) {
        Algo::Engine::start();
        return;
    }
    needFrom = UINT32_MAX;
    needTo = 0;
    for (Algo::Engine* e : {novoEngine.get(), svEngine.get()}) {
        if (!e) continue;
        e->start();
        needFrom = std::min(needFrom, e->needFrom);
        needTo = std::max(needTo, e->needTo);
    }
}

void Somscan::Engine::step(uint32_t from, uint32_t to) {
    if (solver) {
        needFrom = from;
        return;
    }
    // to is the furthest this position can advance; a sub-engine that still needs earlier data
    // pulls it back. With to = 5000 and sub-engines at 4700 and 4200, needFrom becomes 4200, so
    // neither loses data it still needs. needTo stays as start set it.
    needFrom = to;
    for (Algo::Engine* e : {novoEngine.get(), svEngine.get()}) {
        if (!e) continue;
        e->step(from, to);
        needFrom = std::min(needFrom, e->needFrom);
    }
}

// Returns a result owned by the caller, with both parts empty for a solver engine. Until the
// release it is held by a unique_ptr, so an exception from a sub-engine does not leak it.
Algo::Result* Somscan::Engine::stop() {
    auto result = std::make_unique<Somscan::Result>();
    if (solver) return result.release();
    if (novoEngine) {
        std::unique_ptr<Algo::Result> part(novoEngine->stop());
        // The cast also filters: a null or differently typed part is not moved, is freed at the
        // end of the block, and accumulate then finds no part to pass on.
        if (dynamic_cast<SomassemNovoBase::Result*>(part.get())) result->novoPart = std::move(part);
    }
    if (svEngine) {
        std::unique_ptr<Algo::Result> part(svEngine->stop());
        if (dynamic_cast<Somrearr::Result*>(part.get())) result->svPart = std::move(part);
    }
    return result.release();
}

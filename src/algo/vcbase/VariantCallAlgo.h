#pragma once
// VariantCallAlgo: the base of every algo that writes variant calls. It owns
// what all callers share: the output header and its standard lines, the
// selected annotations and their annotators, the output writer (plain, GVCF
// or split by sample groups), the dbSNP and given-alleles caches, the
// genotype priors, the GVCF quality bands, the merge mode that joins partial
// outputs of earlier runs, and the run statistics.
//
// A caller's constructor:
//     VariantCallAlgo(ctx, argv[0]);            // defaults, contig and reference lines, samples, annotations
//     setCommandLine(argc, argv);               // the ZelkorinCommandLine.<algo> header line
//     declare its AlgoOptions (marking the options that name files with namesFile())
//     loadModel(argc, argv, options);           // --model FILE: the model's option words spliced in
//     options.parse(...) into the settings below (setAnnotations, loadSplitConfig, parseGQBands ...)
//     in merge mode: mergePartials(partials)    // the whole job; open then does nothing
// then open (header written), engines per thread, accumulate per shard,
// close and report.
//
// Threads: construction, open, close and report run on one thread at a time;
// accumulate runs on the merging thread. Engines read the settings, header,
// annotators and bands after open without locks; nothing changes them during
// the traversal.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFHeader.h"

class AlgoOptions;
class Annotator;
class AnnotatorBuilder;
class VCFCache;
struct Allele;

// The emit mode of a caller, chosen by its "emit_mode" option.
enum EmitMode : int {
    EMIT_VARIANT = 0,    // "variant": only confident variant sites
    EMIT_CONFIDENT = 1,  // "confident": also sites confidently without a variant
    EMIT_ALL = 2,        // "all": every genotyped site
    EMIT_GVCF = 3,       // "gvcf": variant sites and reference-confidence blocks, one sample only
};

// Variant type bits of varTypes and of classifyAlleles.
enum : int {
    VARTYPE_SNP = 1,
    VARTYPE_INDEL = 2,  // length change
    VARTYPE_MNP = 4,
    VARTYPE_BND = 8,  // breakend
};

class VariantCallAlgo : public Algo {
public:
    // Heterozygosities and the per-ploidy prior caches (ordered map from total
    // ploidy N to N + 1 log10 priors), filled by the engines.
    struct Priors {
        double snpHeterozygosity = 0.001;
        double indelHeterozygosity = 0.000125;
        std::map<int, std::vector<double>> snpCache;
        std::map<int, std::vector<double>> indelCache;
    };

    // One shard's temporary VCF part with its contig index and edge blocks.
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        std::string path;  // the part file
    };

    VariantCallAlgo(AlgoContext* ctx, const std::string& name);
    // Deletes dbsnp, given and the annotators; the writer is gone after close
    // (one left by a failed run is deleted here too).
    ~VariantCallAlgo() override;

    // The command-line text of the algo segment (credentials of URLs taken
    // out), quoted, into the header line ZelkorinCommandLine.<algo>.
    void setCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& quotedCommandLine);

    // Replaces `argc`/`argv` when the words hold "--model FILE" or
    // "--model=FILE": the model's option words stand where the model was
    // named. The model may carry option words of `options` only; positional
    // words, "--model", "--merge" and options that name files are refused.
    // Throws std::invalid_argument with the algo name.
    void loadModel(int& argc, char**& argv, const AlgoOptions& options);

    // Reads a split-by-sample file: "group<TAB>sample<TAB>sample..." lines, a
    // line beginning with a tab continuing the group named before, "#" lines
    // skipped. Group names are the groups' output paths.
    void loadSplitConfig(const std::string& path);
    // Merge mode: joins the partial files, in order, into outputPath.
    void mergePartials(const std::vector<std::string>& partials);
    // The output writer, opened on `path`: a GVCFWriter, or a VCFSplitWriter
    // when groups are given outside sharded traversal (adds the RECID row to
    // the header; every configuration problem is printed before the one
    // exception).
    GVCFWriter* createWriter(const std::string& algoName, const std::string& path,
                             const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& hdr,
                             const GenomeIndex::Param& param);

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    // Annotation selection. add: false when no builder of the name applies
    // to this algo; remove: the same, and nothing happens for a name not
    // selected.
    bool addInfoAnnotation(const std::string& name);
    bool addFormatAnnotation(const std::string& name);
    bool removeInfoAnnotation(const std::string& name);
    bool removeFormatAnnotation(const std::string& name);
    // Applies the items of a user's list in order: "none" clears, "!NAME"
    // removes, NAME adds (INFO first, FORMAT when INFO does not know it),
    // empty items are skipped. Every unknown name is printed before the one
    // std::invalid_argument.
    void setAnnotations(const std::vector<std::string>& names);
    // One annotator per chosen builder, holding every selected name it
    // serves; each adds its header rows.
    void initAnnotators();

    VCFHeader header;
    std::vector<Annotator*> annotators;  // owned
    std::set<std::string> infoAnnotations;
    std::set<std::string> formatAnnotations;
    std::vector<std::string> sampleNames;  // output columns
    std::vector<int> sampleIds;            // per output sample: the sample id its reads carry
    std::vector<int> sampleIndex;          // per read sample id: output column, -1 for none
    double callConf = 30;
    double emitConf = 30;
    int emitMode = EMIT_VARIANT;
    int varTypes = VARTYPE_SNP | VARTYPE_INDEL;
    GVCFWriter* writer = nullptr;  // owned; a VCFSplitWriter for split output
    std::vector<int> gqBands;      // ascending bounds ending with INT_MAX; empty until set
    std::vector<std::string> partialFiles;
    std::string outputPath;
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    VCFCache* dbsnp = nullptr;  // owned
    VCFCache* given = nullptr;  // owned
    Priors priors;
    std::string modelPath;
    std::string modelId;
    std::vector<std::string> modelParams;
    std::vector<char*> argvStore;

private:
    AnnotatorBuilder* applicableBuilder(bool info, const std::string& name) const;
};

// The GQ band bounds of "lo-hi/step,..." items ("n" alone is n-(n+1)); a
// null text gives only INT_MAX. False for a bad item (bands then keeps what
// was added before it).
bool parseGQBands(std::vector<int>& bands, const char* text);
// The assembly a reference path names: "hg18", "hg19", "b36", "b37",
// "hg38" or "unknown".
std::string guessAssembly(const std::string& referencePath);
// The VARTYPE_ bits of a site's alternate alleles against its reference.
int classifyAlleles(const Allele& ref, const std::vector<Allele>& alts);

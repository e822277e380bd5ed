// Joint genotyping: options and input list, the header merge of the inputs
// on the task pool, the report, and the engine's shard lifecycle.
#include "algo/vcall/Jointcall.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <unordered_map>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// More inputs than this load their index parts per contig on demand and
// report the header merge's progress.
constexpr size_t kManyInputs = 100;

// The input paths listed on standard input, one a line, line breaks (LF
// and CR) taken off the end. A line is a path whatever its length; empty
// lines are skipped.
void readInputList(FILE* in, std::vector<std::string>& out, const std::string& algoName) {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&line, &cap, in)) >= 0) {
        std::string path(line, static_cast<size_t>(got));
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        // An empty line (a list's empty last line) names no input.
        if (!path.empty()) out.push_back(std::move(path));
    }
    free(line);
    // A read error must not pass for the end of the list: the run would
    // genotype fewer samples and look finished.
    if (ferror(in)) throw std::invalid_argument(algoName + ": failed to read the input list from standard input");
}

// Every engine holds one handle per input: a thousand inputs on eight
// threads need far more descriptors than the usual soft limit of 1024. The
// soft limit goes up to the hard one; an open that still fails is reported
// by the cache that makes it.
void raiseDescriptorLimit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

Jointcall::Jointcall(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    std::vector<std::string> vcfInputs;
    AlgoOptions options;
    declareAnnotation(options);
    declareDbsnp(options);
    options.repeated("vcf", vcfInputs, "Input gVCF file").letter('v').readsFile();
    declareCallConf(options);
    declareEmitConf(options);
    declareEmitMode(options, false);
    declareIndelHeterozygosity(options);
    options.integer("max_alt_alleles", param.max_alt_alleles, "Maximum number of alternate alleles (default: 100)")
        .kind(NumberKind::count().most(1000));
    declareMerge(options);
    declareSnpHeterozygosity(options);
    options.custom("split_by_sample", 1, nullptr, [this](const char* arg) { loadSplitConfig(arg); })
        .readsFile()
        .flag("uniquify_samples", param.uniquify_samples)
        .outputs(1, -1)
        .usage(
            "Usage for %s:\n  olvex -r reference.fasta [olvex_options] \\\n         --algo %s -v input.g.vcf[.gz] "
            "[algo_options] output.vcf[.gz]\nOr,\n  olvex -r reference.fasta [olvex_options] \\\n         --algo %s "
            "[algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n");
    if (!options.parse(*this, argc, argv)) return;
    // The further words are inputs or partial files.
    if (!takeOutput(options)) return;

    const std::vector<std::string>& args = options.args();
    inputs = std::move(vcfInputs);
    inputs.insert(inputs.end(), args.begin() + 1, args.end());
    if (!inputs.empty() && inputs.back() == "-") {
        inputs.pop_back();
        const size_t given = inputs.size();
        readInputList(stdin, inputs, name);
        recordListedInputs("-", std::vector<std::string>(inputs.begin() + std::ptrdiff_t(given), inputs.end()));
    }
    if (inputs.empty()) throw std::invalid_argument(name + ": missing input vcf files");

    std::vector<const std::string*> sorted;
    for (const std::string& p : inputs) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (*sorted[i] == *sorted[i - 1] && (i == 1 || *sorted[i - 2] != *sorted[i]))
            printMessage("Warning: %s: input file %s specified more than once\n", name.c_str(),
                         displayName(*sorted[i]).c_str());

    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));

    // The further words, and a list read from standard input, are inputs
    // the run compares with every output before anything is written.
    inputPaths = inputs;
}

Jointcall::~Jointcall() = default;

void Jointcall::open() {
    if (ctx->mode != NON_TRAVERSAL_MODE && ctx->mode != HELP_MODE) {
        raiseDescriptorLimit();
        mergeVCFHeaders();
    }
    VariantCallAlgo::open();
}

Algo::Engine* Jointcall::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void Jointcall::report(std::map<std::string, std::vector<std::string>>& stats) {
    auto& sizes = stats["input file size"];
    for (const std::string& p : inputs) sizes.push_back(std::to_string(fileSize(p.c_str())));
    VariantCallAlgo::report(stats);
}

// ---------------------------------------------------------------------------
// Header merge

void Jointcall::loadInputHeaders(const std::vector<std::string>& inputs, size_t first, size_t last,
                                 const GenomeIndex::Param& indexParam, std::vector<std::unique_ptr<VCFCache>>& caches,
                                 VCFHeader& header, std::vector<std::vector<int>>& sampleMaps,
                                 std::vector<int>& ploidies, const std::vector<Contig>& contigs,
                                 const std::map<std::string, int>& contigIndex) {
    VCFHeader inputHeader;
    std::vector<char> buffer;
    for (size_t i = first; i < last; ++i) {
        const std::string& path = inputs[i];
        caches[i] = std::make_unique<VCFCache>(path.c_str(), indexParam);
        VCFCache& cache = *caches[i];
        // Genotypes of other bases than the reference's would be merged as
        // if they were of the same alleles.
        cache.refuseRefMismatch();
        const VCFCache::Event* firstRecord = cache.readFirstRecord(inputHeader, buffer);
        if (!cache.checkHeaderContigs(inputHeader, contigs, contigIndex, false))
            throw std::runtime_error("contigs in vcf " + path + " are not compatible with the reference");

        int cursor = 0;
        bool gvcf = inputHeader.findDefinition("ALT", "NON_REF", cursor) != nullptr;
        cursor = 0;
        gvcf = gvcf && inputHeader.findDefinition("INFO", "END", cursor) != nullptr;
        gvcf = gvcf && std::any_of(inputHeader.lines.begin(), inputHeader.lines.end(),
                                   [](const std::string& l) { return startsWith(l, "GVCFBlock"); });
        if (!gvcf) throw std::runtime_error("Input file " + path + " is not a gvcf file");
        // Its records genotype nobody: the input leaves the call set, which
        // must not happen without a word.
        if (cache.sampleCount() == 0 && firstRecord)
            printMessage("Warning: Jointcall: input file %s has no sample column; its records are not genotyped\n",
                         displayName(path).c_str());

        std::vector<int>& map = sampleMaps[i];
        if (!header.merge(inputHeader, map)) throw std::runtime_error("Incompatible input file " + path);
        if (map.empty()) continue;
        const int top = *std::max_element(map.begin(), map.end());
        if (static_cast<int>(ploidies.size()) <= top) ploidies.resize(static_cast<size_t>(top) + 1, 2);
        if (!firstRecord) continue;

        // Each sample's ploidy: the number of alleles its GT in the first
        // record gives, read by the shared GT reader (a record without GT
        // leaves the default).
        const DataPlace at(cache, *firstRecord);
        VcfGenotype genotype;
        size_t k = 0;
        forEachVcfSampleColumn(*firstRecord, [&](std::string_view column) {
            if (k < map.size() && readVcfSampleGenotype(at, *firstRecord, column, genotype))
                ploidies[static_cast<size_t>(map[k])] = static_cast<int>(genotype.alleles.size());
            ++k;
        });
    }
}

void Jointcall::mergeVCFHeaders() {
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    ctx->reference->getContigs(&contigs, &contigIndex);

    const size_t n = inputs.size();
    sampleMaps.assign(n, {});
    caches.clear();
    caches.resize(n);
    GenomeIndex::Param indexParam;
    indexParam.wideBins = true;
    indexParam.lazyLoad = n > kManyInputs;
    const bool progress = n > kManyInputs;
    if (progress) printMessage("Preparing input files\n");

    // The first failure in input order is reported, whatever the number of
    // pool threads.
    auto fail = [this](const std::exception& e) {
        // The message is whole already (its own "Error: " and line end): it
        // follows the algo's name as it stands.
        std::string text = e.what();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        printMessage("%s: %s\n", name.c_str(), text.c_str());
        return std::runtime_error(name + ": Failed to open some input vcf files");
    };
    thread_coop* pool = ctx->coop;
    if (!pool) {
        try {
            loadInputHeaders(inputs, 0, n, indexParam, caches, header, sampleMaps, ploidies, contigs, contigIndex);
        } catch (const std::exception& e) {
            throw fail(e);
        }
    } else {
        const size_t t = std::max<size_t>(1, pool->threads.size());
        const size_t k = (n + t - 1) / t;
        // The first n - t(k - 1) chunks take k inputs, the others k - 1.
        const size_t longChunks = n - t * (k - 1);
        std::vector<size_t> begins(t + 1, 0);
        for (size_t c = 0; c < t; ++c) begins[c + 1] = begins[c] + (c < longChunks ? k : k - 1);
        std::vector<VCFHeader> chunkHeaders(t, header);
        std::vector<std::vector<int>> chunkPloidies(t);
        std::vector<std::future<void>> tasks;
        tasks.reserve(t);
        for (size_t c = 0; c < t; ++c)
            tasks.push_back(pool->submit([&, c] {
                loadInputHeaders(inputs, begins[c], begins[c + 1], indexParam, caches, chunkHeaders[c], sampleMaps,
                                 chunkPloidies[c], contigs, contigIndex);
            }));
        // Every task must be done before the locals they use go.
        for (std::future<void>& f : tasks) {
            pool->run(0);
            f.wait();
        }
        for (std::future<void>& f : tasks) {
            try {
                f.get();
            } catch (const std::exception& e) {
                throw fail(e);
            }
        }

        if (progress) printMessage("Merging input headers\n");
        std::vector<int> chunkMap;
        for (size_t c = 0; c < t; ++c) {
            if (!header.merge(chunkHeaders[c], chunkMap))
                throw std::invalid_argument(name + ": Incompatible input file " + inputs[begins[c]]);
            int top = -1;
            for (size_t i = begins[c]; i < begins[c + 1]; ++i)
                for (int& s : sampleMaps[i]) {
                    s = chunkMap[static_cast<size_t>(s)];
                    top = std::max(top, s);
                }
            if (static_cast<int>(ploidies.size()) <= top) ploidies.resize(static_cast<size_t>(top) + 1, 2);
            for (size_t s = 0; s < chunkPloidies[c].size() && s < chunkMap.size(); ++s)
                ploidies[static_cast<size_t>(chunkMap[s])] = chunkPloidies[c][s];
        }
    }
    // Samples that no input's first record spoke for keep the default.
    ploidies.resize(header.samples.size(), 2);
    if (header.samples.empty())
        throw std::invalid_argument(name + ": no input file has a sample column: the call set would be empty");

    std::unordered_map<std::string, int> counts;
    for (const std::string& s : header.samples) ++counts[s];
    const bool repeated = std::any_of(counts.begin(), counts.end(), [](const auto& e) { return e.second > 1; });
    if (repeated) {
        if (!param.uniquify_samples) {
            for (size_t i = 0; i < n; ++i)
                for (int s : sampleMaps[i]) {
                    const std::string& sample = header.samples[static_cast<size_t>(s)];
                    if (counts[sample] > 1)
                        printMessage(errorFormat("%s: sample name %s in %s is a duplicate\n"), name.c_str(),
                                     sample.c_str(), displayName(inputs[i]).c_str());
                }
            throw std::invalid_argument(name + ": Duplicate sample names");
        }
        header.makeSamplesUnique();
    }

    sampleNames = header.samples;
    header.samples.clear();
    sampleIds.assign(sampleNames.size(), -1);

    header.lines.erase(std::remove_if(header.lines.begin(), header.lines.end(),
                                      [](const std::string& l) { return startsWith(l, "GVCFBlock"); }),
                       header.lines.end());
    header.removeDefinition("ALT", "NON_REF");
    header.removeDefinition("FILTER", "LowQual");
    header.removeDefinition("INFO", "END");

    infoAnnotations.clear();
    formatAnnotations.clear();
    for (const char* id : {"AC", "AF", "AN"}) addInfoAnnotation(id);
    for (const char* kind : {"INFO", "FORMAT"}) {
        auto defs = header.definitions.find(kind);
        if (defs == header.definitions.end()) continue;
        for (const VCFHeader::Definition& d : defs->second) {
            if (kind[0] == 'I')
                addInfoAnnotation(d.id);
            else
                addFormatAnnotation(d.id);
        }
    }
    if (!annotationArgs.empty()) setAnnotations(annotationArgs);
    if (progress) printMessage("Input files ready\n");
}

namespace {
TemplateAlgoBuilder<Jointcall> jointcallBuilder("Jointcall", "Jointcall");
}  // namespace

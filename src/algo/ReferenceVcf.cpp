/*
 * Opens a VCF named by an option and, when the run has a reference, checks the file's contigs
 * against it. openReferenceVcf opens through openOptionVcf, so both report a file that cannot be
 * opened in the same way. The cache is handed to the caller only after the checks have passed.
 */
#include "algo/ReferenceVcf.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "algo/Algo.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"

std::unique_ptr<VCFCache> openOptionVcf(const std::string& algoName, const char* option, const std::string& path,
                                        const GenomeIndex::Param* indexParam, VCFCache::Parts parts) {
    try {
        return indexParam ? std::make_unique<VCFCache>(path.c_str(), *indexParam, parts)
                          : std::make_unique<VCFCache>(path.c_str(), parts);
    } catch (const std::runtime_error& e) {
        // Only a file that cannot be opened at all gets the reason: any
        // other failure already says what is wrong in the file.
        errno = 0;
        // errno is cleared first so that an older error is not taken for this one. If the probe
        // opens, the file is reachable and the cache's own exception goes on unchanged.
        std::unique_ptr<IOHandle> probe(openIOHandle(path.c_str(), "q"));
        if (probe) throw;
        // Saved before the string work below can change errno; ENOENT stands in when the failed
        // probe set nothing.
        const int err = errno ? errno : ENOENT;
        std::string text = e.what();
        if (!text.empty() && text.back() != '\n') text += '\n';
        throw std::runtime_error(text + algoName + ": --" + option + " " + path + ": " + strerror(err));
    }
}

std::unique_ptr<VCFCache> openReferenceVcf(const Algo& algo, const char* option, const std::string& path,
                                           bool missingContigIsError) {
    auto cache = openOptionVcf(algo.name, option, path);
    if (const FastaReference* reference = algo.ctx->reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        reference->getContigs(&contigs, &byName);
        if (!cache->checkContigs(contigs, byName, missingContigIsError))
            throw std::invalid_argument(algo.name + ": Contigs in vcf " + path + " are not compatible with reference");
    }
    return cache;
}

#include "algo/ReferenceVcf.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "algo/Algo.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"

std::unique_ptr<VCFCache> openReferenceVcf(const Algo& algo, const std::string& path, bool missingContigIsError) {
    auto cache = std::make_unique<VCFCache>(path.c_str());
    if (const FastaReference* reference = algo.ctx->reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        reference->getContigs(&contigs, &byName);
        if (!cache->checkContigs(contigs, byName, missingContigIsError))
            throw std::invalid_argument(algo.name + ": Contigs in vcf " + path + " are not compatible with reference");
    }
    return cache;
}

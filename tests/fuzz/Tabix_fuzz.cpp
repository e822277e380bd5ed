// .tbi files: the input is the index of a block-compressed VCF; every
// contig it loads is borrowed and queried, in both loading modes.
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "readdata/index/Tabix.h"

// Loads the same bytes twice, first with lazyLoad and wideBins both off, then both on; an
// exception ends only its own pass, since the try sits inside the loop.
OLVEX_FUZZ_TARGET(tbi) {
    auto& scratch = olvex::fuzz::Scratch::get();
    scratch.put("in.vcf.gz.tbi", data, size);
    // Only the name is made: the harness writes no VCF, just the .tbi beside it.
    const std::string vcf = scratch.path("in.vcf.gz");
    for (bool lazy : {false, true}) {
        try {
            GenomeIndex::Param param;
            param.lazyLoad = lazy;
            param.wideBins = lazy;
            Tabix index(param);
            if (!index.load(vcf.c_str())) continue;
            // Names are copied out first, so no walk over indices is under way while contigs are
            // borrowed and released.
            std::vector<std::string> names;
            for (const auto& [name, ci] : index.indices) names.push_back(name);
            std::vector<Chunk> chunks;
            for (const std::string& name : names) {
                GenomeIndex::ContigIndex* ci = index.getContigIndex(name.c_str());
                if (!ci) continue;
                GenomeIndex::ContigIndexRelease release{&index, ci};
                // 16384 is 1 << 14, where the second window of a tabix linear index starts.
                for (uint32_t beg : {0u, 16384u, 1000000u, Tabix::kMaxPosition - 2}) {
                    chunks.clear();
                    ci->query(beg, beg + 1, &chunks);
                }
            }
        } catch (const std::exception&) {
        }
    }
    return 0;
}

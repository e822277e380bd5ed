/*
 * Keeps one index per contig in a map by name, beside a contig list whose names point into the
 * map's keys. Listing contigs creates entries without an index; inserting an index fills such an
 * entry or adds a new contig. The rest merges chunk lists, shifts offsets by the block they lie
 * in, and picks the index format for a data file.
 */
#include "readdata/index/GenomeIndex.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Printer.h"
#include "readdata/index/BinIndex.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"

void genomeIndexAssertFailed(const char* expr, const char* file, int line) {
    printMessage("%s:%d: Assertion `%s' failed.\n", file, line, expr);
    abort();
}

void normalizeChunks(std::vector<Chunk>& chunks, unsigned shift) { bin_index::sortAndMergeChunks(chunks, 0, shift); }

BlockRelocator::BlockRelocator(const BlockMap& map, int64_t appendShift, int64_t sourceEnd)
    : map_(map), sourceEnd_(sourceEnd) {
    if (map_.empty()) {
        lo_ = INT64_MIN;
        hi_ = INT64_MAX;
        delta_ = appendShift;
    }
}

// Remembers the span of the last block found, so that nearby offsets skip the search. With a map
// of 0 to 100 and 50 to 180, offset 20 gives 120 and offset 60 gives 190.
int64_t BlockRelocator::operator()(int64_t offset) {
    if (offset >= lo_ && offset < hi_) return offset + delta_;
    auto next = map_.upper_bound(offset);
    // The part's writer maps every offset it hands over; one before the map
    // would land at an unknown place in the output.
    GENOME_INDEX_ASSERT(next != map_.begin());
    auto entry = std::prev(next);
    lo_ = entry->first;
    // The last block's span includes sourceEnd_ itself, and at least the offset asked for.
    hi_ = next != map_.end() ? next->first : std::max(sourceEnd_ + 1, offset + 1);
    delta_ = entry->second - entry->first;
    return offset + delta_;
}

void GenomeIndex::ContigIndex::init(int64_t offset) { startOffset = endOffset = offset; }

void GenomeIndex::ContigIndex::finish() {}

GenomeIndex::GenomeIndex(const Param& param)
    : kind(param.kind), uncompacted(param.uncompacted), wideBins(param.wideBins), lazyLoad(param.lazyLoad) {}

GenomeIndex::~GenomeIndex() = default;

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
    auto it = indices.find(name);
    // Null means either an unknown name or a contig listed without an index.
    return it == indices.end() ? nullptr : it->second.get();
}

void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs = list;
    for (Contig& c : contigs) {
        auto it = indices.emplace(c.name ? c.name : "", nullptr).first;
        // The name now points at the map's key, no longer at the caller's text, so the entry must
        // outlive it.
        c.name = it->first.c_str();
    }
}

GenomeIndex::ContigIndex* GenomeIndex::insertContigIndex(std::unique_ptr<ContigIndex> ci) {
    auto pib = indices.emplace(ci->name, nullptr);
    // The contig already has an index; the new one is destroyed on return.
    if (pib.first->second) return nullptr;
    if (pib.second) contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
    total += ci->count;
    pib.first->second = std::move(ci);
    return pib.first->second.get();
}

int GenomeIndex::addContigIndex(ContigIndex* ci) {
    std::unique_ptr<ContigIndex> owned(ci);
    // Read first, because the insertion takes the index over and may destroy it.
    int count = ci->count;
    bool inserted = insertContigIndex(std::move(owned)) != nullptr;
    GENOME_INDEX_ASSERT(inserted && "!pib.first->second");
    return count;
}

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// An existing .idx wins over a .tbi, and both win over the data file's extension. The caller owns
// the result.
GenomeIndex* openGenomeIndex(const char* dataPath, const GenomeIndex::Param& param) {
    std::string path(dataPath);
    if (exists(path + ".idx")) return new LinearIndex(param);
    if (exists(path + ".tbi")) return new Tabix(param);
    // Only the file name counts, so a folder called x.gz does not select Tabix.
    const char* base = strrchr(dataPath, '/');
    base = base ? base + 1 : dataPath;
    const char* dot = strrchr(base, '.');
    if (dot && strcmp(dot + 1, "gz") == 0) return new Tabix(param);
    return new LinearIndex(param);
}

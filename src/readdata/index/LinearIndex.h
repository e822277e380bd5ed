#pragma once
// The Tribble feature index, version 3, stored as the data path + ".idx":
// little-endian, magic "TIDX", in one of two kinds: type 1, fixed-width
// linear bins per contig, or type 2, an interval tree per contig. The kind of
// a new index comes from VCF_INDEX_TYPE (read once per process: "2" gives
// interval trees, anything else linear bins); a loaded index takes its file's.
//
// The file is always plain, also for a BGZF data file (whose offsets are then
// virtual offsets).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x58444954;  // "TIDX"
    static constexpr int32_t kLinear = 1;
    static constexpr int32_t kIntervalTree = 2;
    // Stored for the size and time of a data file that could not be opened.
    static constexpr int64_t kUnknown = 4294967295LL;

    struct Header {
        int32_t magic = kMagic;
        int32_t type = kLinear;
        int32_t version = 3;
        std::string path;  // the data path given to save
        int64_t fileSize = 0;
        int64_t timestamp = 0;  // data file modification time in milliseconds
        std::string md5;        // written empty
        int32_t flags = 0;
        // In file order; the contig list is kept as "DICT:" + name entries.
        std::vector<std::pair<std::string, std::string>> properties;
    };

    explicit LinearIndex(const Param& param);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* dataPath) override;
    bool save(const char* dataPath) override;

    // The index type of new indexes, from VCF_INDEX_TYPE at first use.
    static int32_t processIndexType();

    Header header;
    int32_t binWidth;          // of new linear contig indexes
    double optimizeThreshold;  // 0: bins are never merged at save
};

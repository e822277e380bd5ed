#pragma once
// The read filter that selects reads by name, against in-memory name sets
// (StringHashSet) and LMDB name sets (StringMdbSet) its owner attaches.
// Not registered: the algos that take read-name lists build it.
//
// With include sets, only reads named in one of them pass; reads named in an
// exclude set are dropped (or marked) first.
#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/ReadNameFilter/StringSet.h"

class ReadNameFilter : public ReadFilter {
public:
    ReadNameFilter() : ReadFilter("ReadNameFilter") {}
    ~ReadNameFilter() override;

    Read* filter(Read* read) override;

    std::vector<std::unique_ptr<StringSetBase>> includeSets;
    std::vector<std::unique_ptr<StringSetBase>> excludeSets;
    uint32_t markFlags = 0;  // 0, or 0x400: excluded reads are kept with that flag
};

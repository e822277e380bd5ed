#pragma once
// The read filter that selects reads by name, against in-memory name sets
// (explicit names, text files of names) and LMDB name sets (".db" files).
// Not registered: the algos that take read-name lists build it.
//
// Option text: groups separated by ';', each a ','-separated list of
//   read_name=N1|N2...       names
//   read_name_file=F1|F2...  text files of names, or LMDB sets ending in ".db"
//   exclude=true/false, include=true/false  which list the group's sets join
//   mark_dup=ANY             excluded reads are kept with flag 0x400 instead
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

    // Adds the sets the text names (they are attached even when some item is
    // bad); false when any item was bad. Null changes nothing. An LMDB set
    // that fails to open throws.
    bool parseOptions(const char* options) override;
    Read* filter(Read* read) override;

    std::vector<std::unique_ptr<StringSetBase>> includeSets;
    std::vector<std::unique_ptr<StringSetBase>> excludeSets;
    uint32_t markFlags = 0;  // 0 or 0x400
};

#pragma once
// Drops reads whose mapping quality is below a threshold. Registered as
// "MapQualFilter"; option min_map_qual=INT (default 10).
#include "readdata/ReadFilter.h"

class MapQualFilter : public ReadFilter {
public:
    MapQualFilter() : ReadFilter("MapQualFilter") {}

    // min_map_qual is read as a decimal with strtol and not checked: a text
    // that is no number reads as 0, which keeps every read.
    bool parseOptions(const char* options) override;
    Read* filter(Read* read) override;
    void usage() override;

    int min_map_qual = 10;
};

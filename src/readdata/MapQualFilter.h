#pragma once
// Drops reads whose mapping quality is below a threshold. Registered as
// "MapQualFilter"; option min_map_qual=INT (default 10).
#include "readdata/ReadFilter.h"

class MapQualFilter : public ReadFilter {
public:
    MapQualFilter() : ReadFilter("MapQualFilter") {}

    // min_map_qual is a whole decimal number from 0 to 255; anything else
    // is printed and refused (false).
    bool parseOptions(const char* options) override;
    Read* filter(Read* read) override;
    void usage() override;
    static const OptionKeySet& optionKeys();
    const OptionKeySet* keys() const override { return &optionKeys(); }

    int min_map_qual = 10;
};

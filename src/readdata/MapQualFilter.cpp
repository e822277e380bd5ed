#include "readdata/MapQualFilter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"

static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");

bool MapQualFilter::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> items;
    splitKeyValueMap(options, ",", "=", items);
    bool ok = true;
    for (const auto& [key, value] : items) {
        if (key == "min_map_qual") {
            min_map_qual = static_cast<int>(strtol(value.c_str(), nullptr, 10));
        } else {
            fprintf(stderr, errorFormat("%s: Unknown option %s\n"), name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

Read* MapQualFilter::filter(Read* read) { return static_cast<int>(read->mapq) < min_map_qual ? nullptr : read; }

void MapQualFilter::usage() {
    fprintf(stderr, "%s option:\n", name.c_str());
    fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT\n", name.c_str());
    fprintf(stderr, "\n");
}

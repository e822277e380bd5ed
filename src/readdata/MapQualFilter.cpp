#include "readdata/MapQualFilter.h"

#include <cerrno>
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
            // Read whole, as every option's number: "abc", "" or "20x" is
            // refused rather than taken as a threshold that keeps every read.
            const char* text = value.c_str();
            long long v = 0;
            const int rc = readDecimalInteger(text, v);
            if (rc == EINVAL) {
                fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), name.c_str(), key.c_str(), text);
                ok = false;
            } else if (rc != 0 || v < 0 || v > 255) {
                fprintf(stderr, errorFormat("%s: %s val %s is out of range [%s, %s]\n"), name.c_str(), key.c_str(),
                        text, "0", "255");
                ok = false;
            } else {
                min_map_qual = static_cast<int>(v);
            }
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

/*
 * Registers a read filter that drops reads mapped with too little quality. Its option text is
 * parsed into the one threshold that the per-read check then uses.
 */
#include "readdata/MapQualFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"

static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");

const OptionKeySet& MapQualFilter::optionKeys() {
    static const OptionKeySet keys =
        OptionKeySet("MapQualFilter").integer("min_map_qual", OptionRange::quality()).wording(filterWording());
    return keys;
}

bool MapQualFilter::parseOptions(const char* options) {
    // Null options succeed and leave the threshold as it was.
    if (!options) return true;
    OptionKeyValues values;
    const bool ok = readKeys(options, values);
    if (const OptionKeyValue* v = values.find("min_map_qual")) min_map_qual = static_cast<int>(v->integer());
    return ok;
}

// The threshold itself passes: at 10, a read with mapq 9 gives null and one with 10 is returned.
Read* MapQualFilter::filter(Read* read) { return static_cast<int>(read->mapq) < min_map_qual ? nullptr : read; }

void MapQualFilter::usage() {
    printMessage("%s option:\n", name.c_str());
    printMessage("\n  --read_filter %s,min_map_qual=INT\n", name.c_str());
    printMessage("\n");
}

/*
 * Registers a read filter that drops reads with a short aligned part when their clipping matches
 * the chosen rule. Parsing sets the length limit and the rule, and the per-read check tests the
 * length first, so the clipping pattern matters only for short reads.
 */
#include "readdata/OverclippingFilter.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"

static TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter");

const OptionKeySet& OverclippingFilter::optionKeys() {
    // A negative length has a message of its own.
    static const OptionKeySet keys =
        OptionKeySet("OverclippingFilter").integer("min_align_len").boolean("count_both_ends").wording(filterWording());
    return keys;
}

bool OverclippingFilter::parseOptions(const char* options) {
    if (!options) return true;
    OptionKeyValues values;
    // The extra check returns an empty string for a value it accepts and a message for a negative
    // length.
    const bool ok = readKeys(options, values, [this](const OptionKey& key, const OptionKeyValue& v) {
        if (key.name != "min_align_len" || v.integer() >= 0) return std::string();
        return std::string(errorMessage("%s: min_align_len need be non-negative\n", name.c_str()));
    });
    if (const OptionKeyValue* v = values.find("count_both_ends")) count_both_ends = v->boolean();
    if (const OptionKeyValue* v = values.find("min_align_len")) min_align_len = static_cast<int>(v->integer());
    return ok;
}

Read* OverclippingFilter::filter(Read* read) {
    int lead, trail;
    // Threshold 0 counts every clipped base.
    read->countClippedHighQual(lead, trail, 0);
    if (read->len - lead - trail >= min_align_len) return read;
    // With a limit of 30, a 100-base read clipped by 80 at one end keeps 20 bases: it stays when
    // both ends must be clipped and is dropped otherwise.
    bool drop = count_both_ends ? (lead > 0 && trail > 0) : (lead > 0 || trail > 0);
    return drop ? nullptr : read;
}

void OverclippingFilter::usage() {
    printMessage("%s option:\n", name.c_str());
    printMessage("\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name.c_str());
    printMessage("\n");
}

#include "readdata/OverclippingFilter.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"

static TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter");

bool OverclippingFilter::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> items;
    splitKeyValueMap(options, ",", "=", items);
    bool ok = true;
    for (const auto& [key, value] : items) {
        if (key == "min_align_len") {
            long long v = 0;
            const int rc = readDecimalInteger(value.c_str(), v);
            if (rc == EINVAL) {
                fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), name.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else if (rc != 0 || v > INT_MAX) {
                fprintf(stderr, errorFormat("%s: %s val %s is out of range\n"), name.c_str(), key.c_str(),
                        value.c_str());
                ok = false;
            } else if (v < 0) {
                fprintf(stderr, errorFormat("%s: min_align_len need be non-negative\n"), name.c_str());
                ok = false;
            } else {
                min_align_len = static_cast<int>(v);
            }
        } else if (key == "count_both_ends") {
            if (strcasecmp(value.c_str(), "true") == 0) {
                count_both_ends = true;
            } else if (strcasecmp(value.c_str(), "false") == 0) {
                count_both_ends = false;
            } else {
                fprintf(stderr, errorFormat("%s: Unknown count_both_ends val %s\n"), name.c_str(), value.c_str());
                ok = false;
            }
        } else {
            fprintf(stderr, errorFormat("%s: Unknown option %s\n"), name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

Read* OverclippingFilter::filter(Read* read) {
    int lead, trail;
    // Threshold 0 counts every clipped base.
    read->countClippedHighQual(lead, trail, 0);
    if (read->len - lead - trail >= min_align_len) return read;
    bool drop = count_both_ends ? (lead > 0 && trail > 0) : (lead > 0 || trail > 0);
    return drop ? nullptr : read;
}

void OverclippingFilter::usage() {
    fprintf(stderr, "%s option:\n", name.c_str());
    fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name.c_str());
    fprintf(stderr, "\n");
}

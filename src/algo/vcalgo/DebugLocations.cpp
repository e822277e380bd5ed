/*
 * Turns a comma-separated region text into a list and answers whether a queried region touches it.
 * Loading stores each item's text beside its parsed entry, whose contig pointer refers into that
 * text, so the two containers have to change together. One level is shared by all entries.
 */
#include "algo/vcalgo/DebugLocations.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/IntervalList.h"

int debugLevelForInterval(const std::vector<DebugRegion>& list, int level, const DebugRegion& interval) {
    for (const DebugRegion& e : list) {
        if (!e.contig) continue;
        if (std::strcmp(e.contig, "*") == 0) return level;
        // Both spans are half-open: an entry 100-200 and a query 200-300 do not match, since 200 <
        // 200 is false.
        if (interval.contig && std::strcmp(e.contig, interval.contig) == 0 && e.begin < interval.end &&
            interval.begin < e.end)
            return level;
    }
    return 0;
}

void DebugLocations::load(const char* text) {
    if (!text) return;
    std::string list = text;
    level = 1;
    const size_t hash = list.find('#');
    if (hash != std::string::npos) {
        long long v = 0;
        if (readDecimalInteger(list.c_str() + hash + 1, v) != 0 || v < 0 || v > INT_MAX)
            throw std::invalid_argument(errorMessage("Invalid environment variable %s=%s: %s expected", "dbgloc",
                                                     escapeControlChars(text).c_str(),
                                                     "a level from 0 to 2147483647 after '#'"));
        level = static_cast<int>(v);
        list.resize(hash);
    }
    regions.clear();
    texts.clear();
    for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        // A deque leaves its elements in place when it grows at the end, so contig pointers into
        // earlier texts stay valid.
        std::string& item = texts.emplace_back(list, from, comma - from);
        Interval iv;
        if (!item.empty() && parseIntervalString(iv, item.data())) {
            // Coordinates are unsigned here but int in DebugRegion; a larger value becomes INT_MAX
            // rather than negative.
            auto clamp = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, INT_MAX)); };
            regions.push_back(DebugRegion{iv.contig, clamp(iv.start), clamp(iv.end)});
        } else {
            texts.pop_back();
        }
        from = comma + 1;
    }
}

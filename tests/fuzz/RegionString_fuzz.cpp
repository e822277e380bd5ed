// Region strings: the input is the text of --interval or --shard.
#include <stdexcept>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "readdata/IntervalList.h"

// Gives one text to parseIntervalList and then to parseString, carrying what each accepts on
// through the later steps; an exception from the first skips the second.
OLVEX_FUZZ_TARGET(region_string) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    try {
        IntervalMap map;
        // parseIntervalList takes a mutable buffer, so it gets its own copy and parseString still
        // sees the text unchanged.
        std::string copy = text;
        if (parseIntervalList(copy.data(), map)) {
            map.normalize();
            IntervalMap again(map);
            for (const auto& [name, ivs] : again)
                for (const Interval& iv : ivs) intervalToString(iv);
        }
        IntervalList list;
        if (list.parseString(text.c_str())) {
            list.pad(7);
            list.merge();
            IntervalMap m;
            list.toMap(m);
        }
    } catch (const std::exception&) {
    }
    return 0;
}

// Interval files: the input is a file given to --interval (region strings,
// BED or a Picard list); what loads is padded, merged, split and mapped as
// a run would.
#include <stdexcept>

#include "fuzz/FuzzTarget.h"
#include "readdata/IntervalList.h"

OLVEX_FUZZ_TARGET(interval_file) {
    const std::string path = olvex::fuzz::Scratch::get().put("in.bed", data, size);
    try {
        IntervalList list;
        if (!list.load(path.c_str())) return 0;
        list.pad(size % 2 ? 50 : -3);
        list.merge();
        list.splitOverlaps();
        IntervalMap map;
        list.toMap(map);
        map.normalize();
        std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
        list.checkContigs(contigs, false);
        if (list.format != IntervalList::kRegionStrings) list.targets();
    } catch (const std::exception&) {
    }
    return 0;
}

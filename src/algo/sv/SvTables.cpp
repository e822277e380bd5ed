#include "algo/sv/SvTables.h"
#include "base/Printer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

const std::map<uint32_t, unsigned>* WrittenBreakends::positions(char side, const std::string& contig) const {
    const auto& table = tables_[side == 'L' ? 0 : 1];
    auto it = table.find(contig);
    return it == table.end() ? nullptr : &it->second;
}

void ReadPairRanges::add(unsigned row, unsigned column, uint32_t contigId, uint32_t LoBound1, const RPRangeStruct& r) {
    // The read-pair stage walks windows from their start up to UpBound1; an
    // inverted window would make it skip or wrap.
    if (r.UpBound1 < LoBound1 || r.UpBound2 < r.LoBound2) {
        printMessage("Assertion \"%s\" failed\n", "UpBound>=LoBound");
        abort();
    }
    cells_[row][column][contigId][LoBound1].push_back(r);
    span_ = std::max(span_, r.UpBound1 - LoBound1);
    if (row == kInsertionRow) span_ = std::max(span_, r.UpBound2 - r.LoBound2);
}

void ReadPairRanges::clear() {
    for (auto& row : cells_)
        for (Cell& c : row) c.clear();
    span_ = 0;
}

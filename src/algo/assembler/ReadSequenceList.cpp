/*
 * Splits a read range into maximal runs of usable bases and appends each run of at least minLength
 * as its own entry, updating the total length, entry count and longest run that describe the list.
 */
#include "algo/assembler/ReadSequenceList.h"

#include <algorithm>

#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"

namespace GRAPH {

const char* const kUnnamedSample = "XXX_UNNAMED_XXX";

const char* readSampleName(const Read& read) { return read.readGroup ? read.readGroup->sample : nullptr; }

void ReadSequenceList::appendEntry(const char* name, const char* sample, const uint8_t* bases, int32_t start,
                                   int32_t stop, int32_t count, bool isRef) {
    sequences.push_back(ReadSequence{sample, name, bases, start, stop, count, isRef});
}

void ReadSequenceList::addRead(const Read& read, int32_t from, int32_t to, const uint8_t* quals) {
    const char* seq = read.getSeq();
    const char* sample = readSampleName(read);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(seq) + from;
    // Positions count from the start of the read for both bases and qualities. A quality byte
    // above 127 becomes negative in the comparison.
    auto usable = [&](int32_t p) { return seq[p] != 'N' && int8_t(quals[p]) >= minBaseQuality; };
    for (int32_t p = from; p < to;) {
        if (!usable(p)) {
            ++p;
            continue;
        }
        int32_t runStart = p;
        while (p < to && usable(p)) ++p;
        const int32_t length = p - runStart;
        if (length < minLength) continue;
        // Offsets are relative to `from`, where base points: with from = 5, a run over positions 8
        // to 19 is stored as 3 to 15, the stop being exclusive.
        appendEntry(read.name, sample, base, runStart - from, p - from, 1, false);
        totalLength += length;
        ++readSequenceCount;
        maxLength = std::max(maxLength, length);
    }
}

}  // namespace GRAPH

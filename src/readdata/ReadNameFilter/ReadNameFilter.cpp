#include "readdata/ReadNameFilter/ReadNameFilter.h"

#include <memory>

#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

ReadNameFilter::~ReadNameFilter() = default;

Read* ReadNameFilter::filter(Read* read) {
    for (const auto& set : excludeSets) {
        if (!set->contains(read->name)) continue;
        if (markFlags == 0) return nullptr;
        // The read is rebuilt with the mark from a scratch copy of its record
        // (the new read copies it).
        thread_local BamRecordPtr scratch = makeBamRecord();
        read->toBam(scratch.get());
        scratch->core.flag |= markFlags;
        return new BAMRead(scratch.get(), read->readGroup, false, read->inputIndex);
    }
    if (includeSets.empty()) return read;
    for (const auto& set : includeSets) {
        if (set->contains(read->name)) return read;
    }
    return nullptr;
}

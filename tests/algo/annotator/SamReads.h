#pragma once
// The reads of a SAM text for the annotator tests, through a BAM that
// samtools writes, each with its read group from the BAM's header.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace olvex::test {

struct SamReads {
    TempDir dir;
    std::unique_ptr<BAMHandle> handle;
    BamInputSet set;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::map<std::string, const Read*> byName;  // name, with "/2" for a second read
    std::string bam;

    explicit SamReads(const std::string& sam) {
        const std::string samPath = dir.file("in.sam");
        bam = dir.file("in.bam");
        writeFile(samPath, sam);
        runOk({"samtools", "view", "--no-PG", "-b", "-o", bam, samPath});
        handle.reset(BAMHandle::open(bam.c_str(), nullptr, false));
        set.merge({handle.get()}, nullptr);
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        while (handle->readRecord(rec) > 0) {
            ReadGroup* group = nullptr;
            if (const uint8_t* rg = bam_aux_find(rec, "RG")) {
                auto it = set.readGroupIndex.find(bam_aux_string(rg));
                if (it != set.readGroupIndex.end()) group = &set.readGroups[size_t(it->second)];
            }
            reads.push_back(std::make_unique<BAMRead>(rec, group, false, 0));
            byName[reads.back()->name + std::string(reads.back()->flag & 0x80 ? "/2" : "")] = reads.back().get();
        }
    }
};

}  // namespace olvex::test

#pragma once
// What a read writer hands over when it closes a part file: the data the
// sharded writer needs to join the part into the whole output.
#include <cstdint>
#include <deque>
#include <memory>

class BamIndexHelper;

// Per-file writer data; each writer kind has its own.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() = default;
};

// The index data of a BAM file or part: entries with final virtual offsets
// that no builder has taken yet, and the part's own builder.
struct BamIndexData : public WriterDataImpl {
    struct Entry {
        int32_t tid;
        int32_t beg;      // 0-based start
        int32_t end;      // exclusive end
        int32_t flag;     // the record's 16-bit BAM flag
        int64_t voffset;  // block address << 16 | offset in block; negative while provisional
    };

    BamIndexData() = default;
    BamIndexData(const BamIndexData&) = delete;
    BamIndexData& operator=(const BamIndexData&) = delete;
    ~BamIndexData() override;

    std::deque<Entry> entries;
    std::unique_ptr<BamIndexHelper> partialIndex;
};

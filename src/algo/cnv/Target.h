#pragma once
// One capture target of the copy-number code. Matrices, panels and outputs
// share the records by pointer and never free them; whoever created a record
// keeps it alive (an interval list, a coverage reader's `TargetRecords`, a
// loaded panel).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Target {
    std::string contig;
    uint32_t start = 0;  // 0-based position of the first base
    uint32_t stop = 0;   // one past the last base
    std::string name;
};

// The records and sample names a reader created for a matrix that points to
// them; they live as long as this object, however the matrix moves.
struct TargetRecords {
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<std::unique_ptr<char[]>> names;

    const Target* addTarget(Target target);
    const char* addName(const char* text, size_t length);
};

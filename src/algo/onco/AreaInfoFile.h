#pragma once
// The area-information table of the tumor/normal assembly callers: one
// header line, then per genotyped region how well its haplotypes model the
// reads. Shards write their rows into parts that accumulate appends in
// shard order.
#include <cstdio>
#include <string>

// "#chr\tstart\tend\t...\tphase_span\n", 121 bytes.
extern const char kAreaInfoHeader[];

// Creates `path` and writes the header line. Throws std::runtime_error
// "ALGO: failed to create area info file." when it cannot be created, or
// "ALGO: Failed to write to file PATH: REASON\n" when the line is not written.
FILE* createAreaInfoFile(const std::string& algo, const std::string& path);

#pragma once
// Deterministic text for the BGZF tests: tab-separated lines that compress
// like real genomic text files.
#include <cstdint>
#include <string>

namespace olvex::test {

inline std::string genomicText(size_t bytes, uint32_t seed = 1) {
    std::string out;
    out.reserve(bytes + 200);
    uint32_t x = seed;
    auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    static const char bases[] = "ACGT";
    uint64_t pos = 10000;
    while (out.size() < bytes) {
        pos += next() % 300;
        out += "chr" + std::to_string(1 + next() % 22) + "\t" + std::to_string(pos) + "\t.\t";
        for (int i = 0, n = 1 + next() % 6; i < n; ++i) out += bases[next() % 4];
        out += "\t";
        out += bases[next() % 4];
        out += "\t" + std::to_string(next() % 5000) + "\tPASS\tDP=" + std::to_string(next() % 90) + "\n";
    }
    out.resize(bytes);
    return out;
}

}  // namespace olvex::test

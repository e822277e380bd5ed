#pragma once
// The resume values of the incremental aligner for the padded haplotypes of
// a sorted region, as the tests and the benchmark give them: what each one
// shares with the previous one (limited to the rows the previous call left
// valid) and the suffix it shares with the next one.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace olvex::test {

struct Resume {
    int32_t b, c, d, e;
};

inline int32_t commonPrefix(const std::string& a, const std::string& b) {
    int32_t n = 0;
    while (size_t(n) < a.size() && size_t(n) < b.size() && a[size_t(n)] == b[size_t(n)]) ++n;
    return n;
}

inline int32_t commonSuffix(const std::string& a, const std::string& b) {
    int32_t n = 0;
    while (size_t(n) < a.size() && size_t(n) < b.size() && a[a.size() - 1 - size_t(n)] == b[b.size() - 1 - size_t(n)])
        ++n;
    return n;
}

inline std::vector<Resume> resumeValues(const std::vector<std::string>& texts) {
    std::vector<Resume> out;
    int32_t forwardValid = 0, backwardValid = 0;
    for (size_t k = 0; k < texts.size(); ++k) {
        const std::string& t = texts[k];
        const int32_t Q = int32_t(t.size());
        Resume r{0, Q, 1, 0};
        if (k > 0) {
            r.b = std::min(commonPrefix(texts[k - 1], t), forwardValid);
            r.d = std::min(commonSuffix(texts[k - 1], t), backwardValid) + 1;
        }
        if (k + 1 < texts.size()) r.e = std::min(commonSuffix(t, texts[k + 1]), Q - 1);
        if (r.e >= 3)
            r.c = Q - r.e;
        else
            r.e = 0;
        forwardValid = std::max(r.b, r.c);
        backwardValid = r.e > 2 ? std::max(r.d - 1, r.e - 1) : r.d - 1;
        out.push_back(r);
    }
    return out;
}

}  // namespace olvex::test

#include "readdata/cram/codec/huffman.h"

#include <algorithm>
#include <vector>

namespace {

// Each candidate's depth in the merge tree into `lengths`; the deepest.
int32_t treeDepths(const std::vector<int64_t>& counts, int32_t* lengths) {
    const int n = int(counts.size());
    // Nodes 0..n-1 are the candidates, later ones the merges. Quadratic in
    // the number of distinct symbols, which a container keeps small.
    std::vector<int64_t> count(counts);
    std::vector<int> parent(size_t(n), -1);
    std::vector<char> merged(size_t(n), 0);
    count.reserve(size_t(2 * n));
    for (;;) {
        int low = -1, second = -1;
        for (int i = 0; i < int(count.size()); ++i) {
            if (merged[size_t(i)]) continue;
            if (low < 0 || count[size_t(i)] < count[size_t(low)]) {
                second = low;
                low = i;
            } else if (second < 0 || count[size_t(i)] < count[size_t(second)]) {
                second = i;
            }
        }
        if (second < 0) break;
        const int node = int(count.size());
        count.push_back(count[size_t(low)] + count[size_t(second)]);
        parent.push_back(-1);
        merged.push_back(0);
        parent[size_t(low)] = parent[size_t(second)] = node;
        merged[size_t(low)] = merged[size_t(second)] = 1;
    }
    int32_t deepest = 0;
    for (int i = 0; i < n; ++i) {
        int32_t depth = 0;
        for (int p = parent[size_t(i)]; p >= 0; p = parent[size_t(p)]) ++depth;
        lengths[i] = depth;
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

}  // namespace

int huffman_lengths(const int32_t* counts, int n, int32_t* lengths) {
    if (n < 1 || int64_t(n) > (int64_t(1) << kHuffmanMaxLength)) return -1;
    for (int i = 0; i < n; ++i)
        if (counts[i] < 1) return -1;
    std::vector<int64_t> count(counts, counts + n);
    // Halving ends at all counts 1, a balanced tree no deeper than the
    // limit for n up to 2^limit.
    while (treeDepths(count, lengths) > kHuffmanMaxLength)
        for (int64_t& k : count) k = (k >> 1) | 1;
    return 0;
}

void huffman_canonical(huffman_code* codes, int n) {
    std::sort(codes, codes + n, [](const huffman_code& a, const huffman_code& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    uint32_t code = 0;
    int32_t len = 0;
    int firstOfLen = 0;
    for (int i = 0; i < n; ++i) {
        if (i > 0) ++code;
        if (codes[i].len != len || i == 0) firstOfLen = i;
        if (codes[i].len > len) {
            const int shift = codes[i].len - len;
            code = shift >= 32 ? 0 : code << shift;
            len = codes[i].len;
        }
        codes[i].code = code;
        codes[i].base = int32_t(codes[firstOfLen].code) - firstOfLen;
    }
}

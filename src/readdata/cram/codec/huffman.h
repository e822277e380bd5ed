#pragma once
// Canonical Huffman codes as CRAM stores them: a code is known by its
// symbols and their code lengths alone. Entries are sorted by length, then by
// symbol; the first code is 0 and each next code is the previous one plus 1,
// shifted left once for each unit by which its length exceeds the previous
// length.
#include <cstdint>

struct huffman_code {
    int32_t symbol;
    int32_t len;
    uint32_t code;
    int32_t base;  // code of the first entry of this length minus that entry's index
};

// The longest code the encoder makes. Codes are read and written through
// 32-bit values; a distribution skewed like the Fibonacci numbers would
// otherwise need one bit more per distinct value.
constexpr int32_t kHuffmanMaxLength = 24;

// Code lengths from positive counts, in candidate order: the two nodes of
// smallest count (the lower index first among equals) merge until one
// remains; a candidate's length is its depth. One candidate gets length 0.
// When a code would be longer than kHuffmanMaxLength, the tree is built
// again from counts halved (each kept at 1 or more) until none is: skewed
// counts are flattened, and every other distribution keeps its optimal
// code. 0, or -1 for n < 1, n above 2^kHuffmanMaxLength, a count below 1
// or no memory.
int huffman_lengths(const int32_t* counts, int n, int32_t* lengths);

// Sorts the entries (symbol and len set) by length, then symbol, and fills
// code and base.
void huffman_canonical(huffman_code* codes, int n);

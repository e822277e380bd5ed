#pragma once
// Cigar: an alignment as BAM-coded elements, `length << 4 | op` with the
// operator codes of "MIDNSHP=XB" (M 0, I 1, D 2, N 3, S 4, H 5, P 6, = 7,
// X 8, B 9). Haplotype cigars are always built through appendCigarElement,
// so neighbouring elements never share an operator.
#include <cstdint>
#include <string>
#include <vector>

// Operator codes, in the order of "MIDNSHP=XB".
enum CigarOp : uint32_t {
    kCigarMatch = 0,
    kCigarIns = 1,
    kCigarDel = 2,
    kCigarSkip = 3,
    kCigarSoftClip = 4,
    kCigarHardClip = 5,
    kCigarPad = 6,
    kCigarEqual = 7,
    kCigarDiff = 8,
    kCigarBack = 9,
};

// Per operator code: consumes the reference (M, D, N, =, X) / the query
// (M, I, S, =, X). Every cigar walk of the assembly code uses these.
extern const bool kCigarConsumesReference[10];
extern const bool kCigarConsumesQuery[10];

inline bool cigarConsumesReference(uint32_t op) { return op < 10 && kCigarConsumesReference[op]; }
inline bool cigarConsumesQuery(uint32_t op) { return op < 10 && kCigarConsumesQuery[op]; }
// M, = or X: a base of the query aligned to a base of the reference.
inline bool isMatchOp(uint32_t op) { return op == kCigarMatch || op == kCigarEqual || op == kCigarDiff; }

class Cigar : public std::vector<uint32_t> {
public:
    using std::vector<uint32_t>::vector;

    static uint32_t op(uint32_t element) { return element & 0xf; }
    static uint32_t length(uint32_t element) { return element >> 4; }

    int numCigarElements() const { return int(size()); }
    // Sum of the lengths of query-consuming elements.
    int getReadLength() const;
    // Sum of the lengths of reference-consuming elements (P excluded).
    int getReferenceLength() const;
    // "10M2I5M"; "" for an empty cigar.
    std::string toString() const;
};

// Adds `length` to the last element when it has operator `op`, else appends
// a new element.
void appendCigarElement(Cigar& cigar, uint32_t length, uint32_t op);

#pragma once
// AssemblyResultSet: the distinct haplotypes an assembler returns. Two
// haplotypes with the same length and bases are one element, whatever their
// loci, cigars or scores; the first added is kept. The set owns a copy of
// every haplotype added.
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "algo/assembler/Haplotype.h"

// Shorter first, then the bases byte-wise over the length (strncmp).
struct HaplotypeLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const {
        if (a == b) return false;
        if (a->len != b->len) return a->len < b->len;
        return strncmp(a->bases, b->bases, a->len) < 0;
    }
};

// The order of haplotypes wherever they are sorted: the reference first,
// then the higher score at a resolution of 1e-6 (score x 1,000,000
// truncated to 64 bits), then the shorter, then the smaller bases
// (strncmp over a's length). Neither HaplotypeLess (the result set's
// length-then-bases order) nor haplotypeSequenceLess.
bool haplotypeLess(const Haplotype* a, const Haplotype* b);

// The order of haplotypes sorted by sequence: bytes over the shorter length,
// then the shorter first.
inline bool haplotypeSequenceLess(const Haplotype* a, const Haplotype* b) {
    uint64_t n = a->len < b->len ? a->len : b->len;
    int c = n ? memcmp(a->bases, b->bases, n) : 0;
    if (c != 0) return c < 0;
    return a->len < b->len;
}

class AssemblyResultSet {
public:
    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet() = default;

    // Adds a copy (owning its bases) unless an equal haplotype is present;
    // true when added. Throws the const char* "input haplotype == NULL" for
    // null. The caller keeps `h`.
    bool add(const Haplotype* h);
    int getHaplotypeCount() const { return int(haplotypeList.size()); }
    // "Ref haplotype coords <locus>" and "Haplotype count <n>" lines.
    void print(std::ostream& out) const;

    std::set<Haplotype*, HaplotypeLess> haplotypes;         // the elements of haplotypeList
    std::vector<std::unique_ptr<Haplotype>> haplotypeList;  // in the order added
    Haplotype* refHaplotype = nullptr;                      // the first reference-flagged one added
};

/*
 * Stores one owned copy of each distinct haplotype and defines the order used when haplotypes are
 * sorted. Adding looks the input up by length and bases first, so a duplicate costs no copy.
 */
#include "algo/assembler/AssemblyResultSet.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

bool AssemblyResultSet::add(const Haplotype* h) {
    if (!h) throw "input haplotype == NULL";
    if (haplotypes.count(const_cast<Haplotype*>(h))) return false;
    auto copy = std::make_unique<Haplotype>(*h);
    // Room is made before the set learns the raw pointer: if the allocation threw after the
    // insert, the copy would be freed while the set still pointed to it.
    haplotypeList.reserve(haplotypeList.size() + 1);
    haplotypes.insert(copy.get());
    Haplotype* added = copy.get();
    haplotypeList.push_back(std::move(copy));
    if (added->isRef && !refHaplotype) refHaplotype = added;
    return true;
}

void AssemblyResultSet::print(std::ostream& out) const {
    if (haplotypeList.empty()) return;
    out << "Ref haplotype coords " << haplotypeList.front()->genomeLoc.toString() << "\n" << std::flush;
    out << "Haplotype count " << getHaplotypeCount() << "\n" << std::flush;
}

namespace {

// Score x 1,000,000 truncated: the resolution at which haplotype scores
// compare. Values beyond the 64-bit range saturate.
int64_t scoreKey(double score) {
    const double v = score * 1e6;
    // Converting NaN to an integer is undefined, so it ranks like a score of 0.
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

}  // namespace

bool haplotypeLess(const Haplotype* a, const Haplotype* b) {
    if (a == b) return false;
    if (a->isRef) return true;
    if (b->isRef) return false;
    const int64_t sa = scoreKey(a->score), sb = scoreKey(b->score);
    if (sa != sb) return sa > sb;
    if (a->len != b->len) return a->len < b->len;
    if (a->bases == b->bases) return false;
    return strncmp(a->bases, b->bases, a->len) < 0;
}

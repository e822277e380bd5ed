/*
 * Measures, prints and builds cigars; the two operator tables decide which elements count towards
 * the read and the reference length.
 */
#include "algo/assembler/Cigar.h"

//                                       M     I      D      N      S      H      P      =     X     B
const bool kCigarConsumesReference[10] = {true, false, true, true, false, false, false, true, true, false};
const bool kCigarConsumesQuery[10] = {true, true, false, false, true, false, false, true, true, false};

int Cigar::getReadLength() const {
    int n = 0;
    for (uint32_t e : *this)
        if (cigarConsumesQuery(op(e))) n += int(length(e));
    return n;
}

int Cigar::getReferenceLength() const {
    int n = 0;
    for (uint32_t e : *this)
        if (cigarConsumesReference(op(e))) n += int(length(e));
    return n;
}

std::string Cigar::toString() const {
    static const char kOps[] = "MIDNSHP=XB";
    std::string s;
    for (uint32_t e : *this) {
        s += std::to_string(length(e));
        // The four-bit mask lets codes up to 15 through, but there are only ten letters.
        s += op(e) < 10 ? kOps[op(e)] : '?';
    }
    return s;
}

void appendCigarElement(Cigar& cigar, uint32_t length, uint32_t op) {
    // The length sits above the four operator bits, so adding it shifted keeps the operator: 10M
    // plus 5 is 160 + 80 = 240, which is 15M.
    if (!cigar.empty() && Cigar::op(cigar.back()) == op)
        cigar.back() += length << 4;
    else
        cigar.push_back(length << 4 | op);
}

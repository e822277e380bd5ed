/*
 * Folds later realignment targets into an earlier one by widening its event span and reach, and
 * sorts the ALT alleles of known sites into types from their text and length alone.
 */
#include "algo/preprocess/RealignTarget.h"

#include <algorithm>

void RealignTarget::merge(const RealignTarget& n) {
    known = known || n.known;
    if (n.kind & TARGET_INDEL) {
        if (eventStart == -1) eventStart = n.eventStart;
        eventStop = n.eventStop;
        farthestPos = n.farthestPos;
    }
    if (n.kind & TARGET_POINT) {
        const int32_t a = int32_t(n.start);
        // A point at most 9 bases after the previous one makes an event of the two: points 100 and
        // 109 give the span 100 to 109, while 110 after 100 is just recorded.
        if (!pointPositions.empty() && a - pointPositions.back() <= 9) {
            const int32_t b = pointPositions.back();
            farthestPos = n.farthestPos;
            eventStop = std::max(eventStop, a);
            if (eventStart == -1 || eventStart >= b) eventStart = b;
        }
        pointPositions.push_back(a);
    }
}

int knownAlleleType(std::string_view allele, size_t refLen) {
    const size_t n = allele.size();
    // The symbolic forms must be tested before the lengths, or "*" against a one-base REF would
    // pass for a SNP.
    if (n > 2 && allele.front() == '<' && allele.back() == '>') return KNOWN_SYMBOLIC;
    if (n == 1 && allele[0] == '*') return KNOWN_SYMBOLIC;
    if (n > 0 && (allele.front() == '.' || allele.back() == '.')) return KNOWN_SYMBOLIC;
    if (allele.find_first_of("[]") != std::string_view::npos) return KNOWN_SYMBOLIC;
    if (n != refLen) return KNOWN_INDEL;
    return refLen == 1 ? KNOWN_SNP : KNOWN_MNP;
}

int knownEventType(std::string_view alt, size_t refLen) {
    int type = 0;
    size_t at = 0;
    for (bool first = true;; first = false) {
        size_t comma = alt.find(',', at);
        std::string_view allele = alt.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        int t = knownAlleleType(allele, refLen);
        // KNOWN_MIXED sticks, as no single allele yields it.
        if (first)
            type = t;
        else if (t != type)
            type = KNOWN_MIXED;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return type;
}

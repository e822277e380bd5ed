// The prefix aligner: exact common parts as M runs, a gapped alignment of
// the middle only.
#include <algorithm>
#include <cstring>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {

namespace {

// Merging into a leading M keeps two M elements from standing side by side. The length sits above
// the low four bits, so adding a << 4 changes it without touching the op: 5M with a = 3 becomes
// 8M.
void prependMatch(Cigar& cigar, int32_t a) {
    if (a <= 0) return;
    if (!cigar.empty() && Cigar::op(cigar.front()) == kCigarMatch)
        cigar.front() += uint32_t(a) << 4;
    else
        cigar.insert(cigar.begin(), uint32_t(a) << 4 | kCigarMatch);
}

// Clears the cigar in place, so a second alignment starts empty and no mark of the first attempt
// survives.
void resetResult(AlignResult* result) {
    result->cigar->clear();
    result->offset = -1;
    result->score = 0;
    result->endRef = -1;
    result->endQuery = -1;
    result->reservedFlag = false;
    result->secondaryMark = false;
    result->alternativePath = false;
    result->edgeIndelTest = false;
}

}  // namespace

// Expects a cigar that describes the texts from position a on. The result tells whether the last
// prefix base equals the last base of a leading indel, in which case the indel could also sit one
// base further left.
bool prependPrefixMatch(Cigar& cigar, int32_t a, const char* reference, const char* query) {
    bool test = false;
    if (!cigar.empty() && a > 0) {
        const uint32_t op = Cigar::op(cigar.front());
        const int32_t L = int32_t(Cigar::length(cigar.front()));
        if (op == kCigarIns)
            test = reference[a - 1] == query[a - 1 + L];
        else if (op == kCigarDel)
            test = query[a - 1] == reference[a - 1 + L];
    }
    // Has to follow the test, which reads the indel while it is still the front element.
    prependMatch(cigar, a);
    return test;
}

bool appendSuffixMatch(Cigar& cigar, int32_t a, const char* reference, int32_t R, const char* query, int32_t Q) {
    if (a <= 0) return false;
    bool test = false;
    if (!cigar.empty()) {
        const uint32_t op = Cigar::op(cigar.back());
        const int32_t L = int32_t(Cigar::length(cigar.back()));
        // With no exact prefix before the indel, the base before it lies
        // before the start of a text: nothing to compare.
        if (op == kCigarIns) {
            // Counted from the ends: r skips the a suffix bases, q also the L inserted ones, so
            // both land just before the insertion.
            const int32_t r = R - a - 1, q = Q - a - L - 1;
            test = r >= 0 && q >= 0 && reference[r] == query[q];
        } else if (op == kCigarDel) {
            const int32_t q = Q - a - 1, r = R - a - L - 1;
            test = q >= 0 && r >= 0 && query[q] == reference[r];
        }
    }
    appendCigarElement(cigar, uint32_t(a), kCigarMatch);
    return test;
}

SWPairwiseAlignmentPrefix::SWPairwiseAlignmentPrefix(OverhandStrategy strategy, bool alterPath1, bool alterPath2,
                                                     bool alterPath3, bool fallbackOnFlag, bool shortenPrefix)
    : overhand_strategy(strategy),
      alterPath1(alterPath1),
      alterPath2(alterPath2),
      alterPath3(alterPath3),
      fallbackOnFlag(fallbackOnFlag),
      shortenPrefix(shortenPrefix) {}

void SWPairwiseAlignmentPrefix::align(AlignResult* result, const char* reference, int32_t R, const char* query,
                                      int32_t Q, const AlignScores* scores, const char* alphabet,
                                      int32_t alphabetLength) {
    alignParts(result, reference, R, query, Q, scores, alphabet, alphabetLength);
    // The marks may come from the aligner that ran or, for edgeIndelTest, from the joins in
    // alignParts. The second result is final and is not tested again.
    if (fallbackOnFlag && (result->secondaryMark || result->alternativePath || result->edgeIndelTest)) {
        resetResult(result);
        alignWhole(result, reference, R, query, Q, scores, alphabet, alphabetLength);
    }
}

void SWPairwiseAlignmentPrefix::alignWhole(AlignResult* result, const char* reference, int32_t R, const char* query,
                                           int32_t Q, const AlignScores* scores, const char* alphabet,
                                           int32_t alphabetLength) const {
    SWPairwiseAlignment aligner(overhand_strategy == LOCAL, overhand_strategy);
    aligner.align(result, reference, R, query, Q, scores, alphabet, alphabetLength);
}

// The strategy is the caller's choice for this middle, not the member overhand_strategy.
void SWPairwiseAlignmentPrefix::alignMiddle(AlignResult* result, OverhandStrategy strategy, const char* reference,
                                            int32_t R, const char* query, int32_t Q, const AlignScores* scores,
                                            const char* alphabet, int32_t alphabetLength) const {
    if (alterPath1 || alterPath2 || alterPath3) {
        SWPairwiseAlignmentWithAlterPath aligner(false, strategy);
        aligner.align(result, reference, R, query, Q, scores, alphabet, alphabetLength);
    } else {
        // A temporary aligner: its scratch block is sized to this middle.
        SWPairwiseAlignment aligner(false, strategy);
        aligner.align(result, reference, R, query, Q, scores, alphabet, alphabetLength);
    }
}

// The early exits append to the cigar without clearing it, so it must arrive empty.
void SWPairwiseAlignmentPrefix::alignParts(AlignResult* result, const char* reference, int32_t R, const char* query,
                                           int32_t Q, const AlignScores* scores, const char* alphabet,
                                           int32_t alphabetLength) {
    Cigar& cigar = *result->cigar;
    const OverhandStrategy strategy = overhand_strategy;
    bool withSuffix = true;
    if (strategy == LASTCOLUMN) {
        withSuffix = false;
    } else if (strategy != CORNER) {
        // Only a padded reference has the common ends this aligner skips.
        const size_t pad = ALIGN_PADDING.size();
        // The length test comes first so that memcmp never reads past a short reference.
        if (R < int32_t(pad) || std::memcmp(reference, ALIGN_PADDING.data(), pad) != 0) {
            alignWhole(result, reference, R, query, Q, scores, alphabet, alphabetLength);
            return;
        }
    }

    const int32_t shorter = std::min(R, Q);
    int32_t P = 0;
    while (P < shorter && reference[P] == query[P]) ++P;

    // Tested before P == R, so equal texts end here as a single M run. Reference bases left over
    // after the query get no element.
    if (P == Q) {  // the query is a prefix of the reference
        if (Q > 0) appendCigarElement(cigar, uint32_t(Q), kCigarMatch);
        result->offset = 0;
        return;
    }
    if (P == R) {  // the reference is a prefix of the query
        if (Q > P) appendCigarElement(cigar, uint32_t(Q - P), kCigarIns);
        // The insertion must already be in the cigar for this test. For AC against ACGC it is 2I;
        // C at reference 1 equals C at query 3, so the mark is set and the cigar becomes 2M2I.
        if (P > 0) result->edgeIndelTest = prependPrefixMatch(cigar, P, reference, query);
        result->offset = 0;
        return;
    }
    if (shortenPrefix) {
        // The middle must be able to hold the whole length difference.
        const int32_t d = R > Q ? R - Q : Q - R;
        // With R = 10, Q = 7 and P = 5, d is 3 and the prefix shrinks to 2, leaving middles of 8
        // and 5. Past this block P is at least 1.
        if (d >= P) {
            alignWhole(result, reference, R, query, Q, scores, alphabet, alphabetLength);
            return;
        }
        P -= d;
    } else if (P == 0) {
        alignWhole(result, reference, R, query, Q, scores, alphabet, alphabetLength);
        return;
    }

    if (!withSuffix || reference[R - 1] != query[Q - 1]) {
        // Both middles are non-empty, since P == Q and P == R have already returned.
        alignMiddle(result, LASTCOLUMN, reference + P, R - P, query + P, Q - P, scores, alphabet, alphabetLength);
        result->offset = 0;
        result->edgeIndelTest = prependPrefixMatch(cigar, P, reference, query);
        // The middle's score lacks the prefix, whose bases are all matches.
        result->score += P * scores->match;
        return;
    }

    int32_t S = 0;
    while (S < shorter && reference[R - 1 - S] == query[Q - 1 - S]) ++S;
    // The two exact parts never overlap in the shorter text.
    const int32_t prefix = std::min(P, shorter - S);
    // For CAAAG against CAAG, P and S are both 3 but the shorter text has 4 bases, so prefix drops
    // to 1. That leaves refMid 1 and queryMid 0, giving 1M1D3M.
    const int32_t refMid = R - prefix - S, queryMid = Q - prefix - S;

    // Only one of the two can be zero: with equal lengths the first mismatch stays inside both
    // middles.
    if (refMid == 0 || queryMid == 0) {
        if (refMid == 0) {
            if (queryMid > 0) appendCigarElement(cigar, uint32_t(queryMid), kCigarIns);
        } else
            appendCigarElement(cigar, uint32_t(refMid), kCigarDel);
        bool test = false;
        if (prefix > 0) test = prependPrefixMatch(cigar, prefix, reference, query);
        // The append stands left of || on purpose: with test first, a true value would
        // short-circuit and the suffix would be missing from the cigar.
        result->edgeIndelTest = appendSuffixMatch(cigar, S, reference, R, query, Q) || test;
        result->offset = 0;
        return;
    }

    // Exact parts enclose the middle on both sides, so it is aligned corner to corner.
    alignMiddle(result, CORNER, reference + prefix, refMid, query + prefix, queryMid, scores, alphabet, alphabetLength);
    const bool t1 = prefix > 0 && prependPrefixMatch(cigar, prefix, reference, query);
    // Kept as its own statement so the suffix is appended whatever t1 is.
    const bool t2 = appendSuffixMatch(cigar, S, reference, R, query, Q);
    result->edgeIndelTest = t1 || t2;
    result->offset = 0;
    result->score += (prefix + S) * scores->match;
}

}  // namespace SMITHWATERMAN

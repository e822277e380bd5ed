/*
 * Sweeps the boundaries of two segmentations in genomic order, cuts the genome into joint pieces
 * and then joins weak pieces into a neighbour. addEvents turns each segmentation into boundary
 * events, mergeCnvAndSnpSegments walks them and absorbs pieces without sites, and
 * mergeSmallSegments later does the same for pieces with few targets. Both passes run over a Chain
 * and ask AllelicFraction::mergeWeights for a pair of weights, which chooseLeft turns into a side.
 * Ties consume a draw of the shared generator, so the order in which pieces are visited is part of
 * the result.
 */
#include "algo/cnv/SegmentJoin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/CnvDebug.h"
#include "base/Printer.h"

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end) {
    return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

namespace {

// memcpy reads the bits without breaking the aliasing rules. As a signed integer -0.0 is the
// smallest value there is, so it sorts before 0.0.
int64_t bitsOf(double x) {
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// The index of key in the sorted list, or -(insertion point) - 1. Values
// that compare neither below nor above (0.0 against -0.0, NaN) are ordered
// by their bit patterns, so the search is total.
int binarySearch(const std::vector<double>& sorted, double key) {
    int low = 0;
    int high = static_cast<int>(sorted.size()) - 1;
    while (low <= high) {
        const int middle = static_cast<int>(static_cast<unsigned>(low + high) >> 1);
        const double probe = sorted[middle];
        if (probe < key) {
            low = middle + 1;
        } else if (probe > key) {
            high = middle - 1;
        } else {
            const int64_t probeBits = bitsOf(probe), keyBits = bitsOf(key);
            if (probeBits == keyBits) return middle;
            if (probeBits < keyBits)
                low = middle + 1;
            else
                high = middle - 1;
        }
    }
    // For the list {1, 3} and the key 2 the loop ends with low = 1 and returns -2; the caller gets
    // the insertion point back as -(-2) - 1 = 1.
    return -(low + 1);
}

// The largest gap between the two cumulative shares, looked at from the values of `from`. `d` is
// the bound found so far, which lets ksStatistic chain both directions through one maximum.
double oneSidedDistance(const std::vector<double>& from, const std::vector<double>& other, double d) {
    const double n = static_cast<double>(from.size()), m = static_cast<double>(other.size());
    for (size_t i = 0; i < from.size(); ++i) {
        const double fa = static_cast<double>(i + 1) / n;
        const int k = binarySearch(other, from[i]);
        // A missing value has as share the part of `other` below it: insertion point 1 in a list
        // of two gives 0.5. A value found at index k counts itself, hence k + 1.
        const double fb = k >= 0 ? (k + 1) / m : (-k - 1) / m;
        d = std::max(d, std::abs(fa - fb));
    }
    return d;
}

// Which neighbour takes the middle: the left one when its weight is larger,
// and on a tie when the shared generator says so.
bool chooseLeft(std::pair<double, double> weights) {
    if (weights.first > weights.second) return true;
    if (weights.second > weights.first) return false;
    return copyNumberRandom.nextBoolean();
}

void printSegments(const char* title, const std::vector<JointSegment>& segments) {
    printMessage("%s\n", title);
    unsigned i = 0;
    for (const JointSegment& s : segments) printMessage("%u: %s %u -> %u\n", ++i, s.contig.c_str(), s.start, s.end);
}

// A segment boundary in the sweep. contig and segment point into the Segments it was made from,
// which must stay alive and unchanged while the events are in use.
struct Event {
    const std::string* contig;
    uint32_t position;
    int kind;  // 0 CNV, 1 SNP
    bool opens;
    const Segment* segment;  // the one that begins here
};

constexpr int kCnv = 0;
constexpr int kSnp = 1;

// The two events of each segment; a segment that begins where the one before
// on its contig ended reuses that event. Positions come from the segment's
// first and last target.
void addEvents(const Segments& owner, int kind, std::vector<Event>& events, std::unordered_set<std::string>* keys) {
    const std::string* previousContig = nullptr;
    for (const auto& segment : owner.segments) {
        // An empty segment has no first or last target to take positions from.
        if (segment->end <= segment->start) continue;
        const uint32_t s = owner.targets[segment->start]->start;
        const uint32_t e = owner.targets[segment->end - 1]->stop;
        // Segments 100-200 and 200-300 of one contig give three events, not four: the one at 200
        // both ends the first and opens the second. Since it carries the second segment, the sweep
        // switches over without a gap.
        if (previousContig && *previousContig == segment->contig && !events.empty() && events.back().position == s &&
            events.back().kind == kind) {
            events.back().opens = true;
            events.back().segment = segment.get();
        } else {
            events.push_back({&segment->contig, s, kind, true, segment.get()});
        }
        events.push_back({&segment->contig, e, kind, false, nullptr});
        if (keys) keys->insert(segmentKey(segment->contig, s, e));
        previousContig = &segment->contig;
    }
}

// A segment list with links, so that joining a segment into a neighbour
// removes it in O(1) instead of moving every segment behind it.
struct Chain {
    std::vector<JointSegment>& items;
    std::vector<int> prev, next;
    std::vector<char> live;
    const int end;

    explicit Chain(std::vector<JointSegment>& list)
        : items(list), prev(list.size()), next(list.size()), live(list.size(), 1), end(static_cast<int>(list.size())) {
        for (int i = 0; i < end; ++i) {
            prev[i] = i - 1;
            next[i] = i + 1;
        }
    }
    // The links of the removed element itself stay as they were; just its neighbours are joined to
    // each other. Going on from a neighbour is therefore the way to see the updated list.
    void remove(int i) {
        if (prev[i] >= 0) next[prev[i]] = next[i];
        if (next[i] < end) prev[next[i]] = prev[i];
        live[i] = 0;
    }
    // Accepts the ends of the links, -1 and `end`, as having no contig in common with i, so
    // callers need no check of their own.
    bool sameContig(int i, int j) const { return j >= 0 && j < end && items[i].contig == items[j].contig; }
    // Moves the strings and ranges out of the list, so the chain is finished after this call.
    std::vector<JointSegment> survivors() {
        std::vector<JointSegment> out;
        for (int i = 0; i < end; ++i)
            if (live[i]) out.push_back(std::move(items[i]));
        return out;
    }
};

}  // namespace

double ksStatistic(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> x(a), y(b);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return oneSidedDistance(y, x, oneSidedDistance(x, y, 0.0));
}

double hodgesLehmannShift(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    d.reserve(a.size() * b.size());
    for (double x : a)
        for (double y : b) d.push_back(x - y);
    if (d.empty()) throw std::invalid_argument("Cannot get the median of an empty list.");
    const size_t half = d.size() / 2;
    // This leaves nothing larger than d[half] in front of it, so the lower middle of an even count
    // is the maximum of the front part. For {4, 1, 3, 2} upper is 3, lower is 2 and the median
    // 2.5.
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(half), d.end());
    const double upper = d[half];
    if (d.size() % 2) return upper;
    const double lower = *std::max_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2;
}

// Each side's weight is the other side's share of the total shift: shifts of 1 to a and 3 to c
// give a 0.75 and c 0.25.
std::pair<double, double> shiftWeights(const std::vector<double>& a, const std::vector<double>& b,
                                       const std::vector<double>& c) {
    const double s1 = hodgesLehmannShift(a, b), s2 = hodgesLehmannShift(b, c);
    if (s1 == 0 && s2 == 0) return {0.5, 0.5};
    if (s1 * s2 >= 0) return {std::abs(s2 / (s1 + s2)), std::abs(s1 / (s1 + s2))};
    // With opposite signs b lies above or below both neighbours and the sum of the shifts could
    // cancel to nearly 0, so the nearer side takes the whole weight. Shifts of equal size go to c.
    return std::abs(s2) > std::abs(s1) ? std::pair<double, double>{1, 0} : std::pair<double, double>{0, 1};
}

std::pair<double, double> AllelicFraction::alleleFractionWeights(const JointSegment& left, const JointSegment& middle,
                                                                 const JointSegment& right) const {
    // Negative weights mean that there is nothing to compare. They stay below the 0.55 that
    // mergeWeights asks for, so it goes on to the next criterion.
    if (left.snpCount == 0 || middle.snpCount == 0 || right.snpCount == 0) return {-1, -1};
    std::vector<double> fractions[3], inverseSignal[3];
    const JointSegment* three[3] = {&left, &middle, &right};
    for (int s = 0; s < 3; ++s) {
        for (int j = three[s]->snpBegin; j < three[s]->snpEnd; ++j) {
            const double r = hets[j].refCount, a = hets[j].altCount;
            if (r + a == 0) throw std::runtime_error("Failed to estimate Alt allele fraction.");
            fractions[s].push_back(a / (a + r));
            inverseSignal[s].push_back(1 / signalCache[j]);
        }
    }
    if (left.snpCount >= 2 && middle.snpCount >= 2 && right.snpCount >= 2) {
        const double d1 = ksStatistic(fractions[0], fractions[1]);
        const double d2 = ksStatistic(fractions[1], fractions[2]);
        // Equal weights here are no decision either: 0.5 does not pass 0.55, and the copy ratios
        // are asked next.
        if (std::abs(d1) < 1e-8 && std::abs(d2) < 1e-8) return {0.5, 0.5};
        // The distances decide just when they differ clearly and are not both close to their
        // maximum of 1, where they no longer rank the neighbours. Otherwise the shifts of the
        // inverse signal below decide.
        if (std::abs(d1 - d2) > 0.05 && (d1 < 0.95 || d2 < 0.95)) {
            const double nL = left.snpCount, nM = middle.snpCount, nR = right.snpCount;
            // Distances of small samples are large by chance, so each is scaled by its sample
            // sizes. With 8 sites in each segment both factors are 2; d1 = 0.2 and d2 = 0.6 then
            // give weights 1.2 / 1.6 = 0.75 for the left and 0.25 for the right.
            const double s1 = std::sqrt(nL * nM / (nL + nM)), s2 = std::sqrt(nM * nR / (nM + nR));
            const double sum = d1 * s1 + d2 * s2;
            return {d2 * s2 / sum, d1 * s1 / sum};
        }
    }
    return shiftWeights(inverseSignal[0], inverseSignal[1], inverseSignal[2]);
}

std::pair<double, double> AllelicFraction::copyRatioWeights(const JointSegment& left, const JointSegment& middle,
                                                            const JointSegment& right) const {
    // This also keeps the loop below from following cnvSegments, which is null for a piece made
    // without a CNV segment.
    if (left.cnvCount == 0 || middle.cnvCount == 0 || right.cnvCount == 0) return {-1, -1};
    std::vector<double> values[3];
    const JointSegment* three[3] = {&left, &middle, &right};
    for (int s = 0; s < 3; ++s)
        for (int i = three[s]->cnvBegin; i < three[s]->cnvEnd; ++i)
            values[s].push_back(copyRatioValue(*three[s]->cnvSegments, i));
    return shiftWeights(values[0], values[1], values[2]);
}

// Asks the criteria in turn and takes the first that favours a side by more than 0.55. The last
// one, distance, is returned whatever it says, and chooseLeft settles a tie.
std::pair<double, double> AllelicFraction::mergeWeights(const JointSegment& left, const JointSegment& middle,
                                                        const JointSegment& right) const {
    auto weights = alleleFractionWeights(left, middle, right);
    if (std::max(weights.first, weights.second) > 0.55) return weights;
    weights = copyRatioWeights(left, middle, right);
    if (std::max(weights.first, weights.second) > 0.55) return weights;
    // Unsigned on purpose: overlapping neighbours wrap to huge gaps rather
    // than negative ones.
    const uint32_t gapLeft = middle.start + 1 - left.end;
    const uint32_t gapRight = right.start + 1 - middle.end;
    const double sum = static_cast<double>(gapLeft) + static_cast<double>(gapRight);
    // The weights are crossed so that the nearer neighbour gets the larger one: gaps of 101 on the
    // left and 300 on the right give the left 300 / 401.
    return {gapRight / sum, gapLeft / sum};
}

std::vector<JointSegment> mergeCnvAndSnpSegments(const AllelicFraction& af, const Segments& cnv) {
    std::vector<Event> events;
    std::unordered_set<std::string> cnvKeys;
    addEvents(cnv, kCnv, events, &cnvKeys);
    if (af.snpSegments) addEvents(*af.snpSegments, kSnp, events, nullptr);
    // Stable: at one place CNV events come before SNP events.
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
        const int byContig = x.contig->compare(*y.contig);
        if (byContig != 0) return byContig < 0;
        return x.position < y.position;
    });

    std::vector<JointSegment> out;
    const Segment* current[2] = {nullptr, nullptr};
    const size_t n = events.size();
    // Each step looks at the stretch between two neighbouring events, with `current` holding the
    // segment of each kind that covers it, or null.
    for (size_t i = 0; n > 1 && i + 1 < n; ++i) {
        const Event& ei = events[i];
        const Event& ej = events[i + 1];
        if (*ei.contig != *ej.contig) {
            current[kCnv] = current[kSnp] = nullptr;
            continue;
        }
        // A closing event carries a null segment, so this one assignment both opens and closes.
        current[ei.kind] = ei.segment;
        if (ei.position == ej.position) {
            current[ej.kind] = ej.segment;
            continue;
        }
        if (!current[kCnv] && !current[kSnp]) continue;
        JointSegment piece(*ei.contig, ei.position, ej.position, current[kCnv], current[kSnp]);
        // A stretch that holds neither a target nor a site is dropped from the result.
        if (piece.cnvCount == 0 && piece.snpCount == 0) continue;
        if (current[kCnv] && !current[kSnp]) {
            // The tail of a CNV segment behind the end of a SNP segment has no sites of its own;
            // it goes to the piece before it instead of standing alone.
            if (ei.kind == kSnp && ej.kind == kCnv && !ej.opens && !out.empty() && out.back().contig == piece.contig) {
                out.back() = JointSegment::merge(out.back(), piece);
                continue;
            }
            // The head of a CNV segment in front of the first SNP segment is joined to the stretch
            // after it. With a CNV segment 100-500 and a SNP segment 200-500, the pieces 100-200
            // and 200-500 come out as one piece 100-500.
            if (ei.kind == kCnv && ej.kind == kSnp && i + 2 < n && *events[i + 2].contig == *ej.contig &&
                events[i + 2].position != ej.position) {
                const Event& ek = events[i + 2];
                JointSegment next(*ej.contig, ej.position, ek.position, current[kCnv], ej.segment);
                current[kSnp] = ej.segment;
                piece = JointSegment::merge(piece, next);
                ++i;  // event j is consumed; the walk goes on from k
            }
        }
        out.push_back(std::move(piece));
    }
    if (cnvDebugLevel != 0) printSegments("Merged segments:", out);

    Chain chain(out);
    // A middle needs a neighbour on both sides, so the walk starts at the second piece and ends
    // before the last.
    for (int q = 1; q < chain.end && chain.next[q] < chain.end;) {
        const int left = chain.prev[q], right = chain.next[q];
        JointSegment& middle = out[q];
        // Left alone are pieces at the edge of a contig, pieces with sites, and pieces that span
        // exactly one segment of the CNV input, which no SNP boundary has cut.
        if (!chain.sameContig(q, left) || !chain.sameContig(q, right) || middle.snpCount != 0 ||
            cnvKeys.count(segmentKey(middle.contig, middle.start, middle.end))) {
            q = right;
            continue;
        }
        if (chooseLeft(af.mergeWeights(out[left], middle, out[right]))) {
            out[left] = JointSegment::merge(out[left], middle);
            chain.remove(q);
            // Back to the joined segment, but never to the first one.
            q = chain.prev[left] >= 0 ? left : chain.next[left];
        } else {
            out[right] = JointSegment::merge(middle, out[right]);
            chain.remove(q);
            // The joined piece is the next candidate; having taken over the middle, it is tested
            // afresh.
            q = right;
        }
    }
    out = chain.survivors();
    if (cnvDebugLevel != 0) printSegments("Merged segments after removing spurious middles:", out);
    return out;
}

std::vector<JointSegment> mergeSmallSegments(const AllelicFraction& af, std::vector<JointSegment> segments,
                                             int minWidth) {
    Chain chain(segments);
    // Each round either removes a segment or moves forward, so the loop ends. A neighbour that
    // absorbs d on the two-sided path is looked at again, since it may still be too narrow.
    for (int d = 0; d < chain.end;) {
        JointSegment& middle = segments[d];
        if (middle.cnvCount >= minWidth) {
            d = chain.next[d];
            continue;
        }
        const int left = chain.prev[d], right = chain.next[d];
        const bool hasLeft = chain.sameContig(d, left), hasRight = chain.sameContig(d, right);
        if (hasLeft && hasRight) {
            if (chooseLeft(af.mergeWeights(segments[left], middle, segments[right]))) {
                segments[left] = JointSegment::merge(segments[left], middle);
                chain.remove(d);
                d = left;
            } else {
                segments[right] = JointSegment::merge(middle, segments[right]);
                chain.remove(d);
                d = right;
            }
        } else if (hasLeft) {
            // At the right edge of a contig the left neighbour is the one choice, and no weights
            // are computed and no random draw is spent.
            segments[left] = JointSegment::merge(segments[left], middle);
            chain.remove(d);
            d = right;
        } else if (hasRight) {
            segments[right] = JointSegment::merge(middle, segments[right]);
            chain.remove(d);
            d = right;
        } else {
            // The sole segment of its contig stays, however few targets it has.
            d = right;
        }
    }
    segments = chain.survivors();
    if (cnvDebugLevel != 0) printSegments("After merging small segments:", segments);
    return segments;
}

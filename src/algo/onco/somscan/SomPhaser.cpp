/*
 * Picks the haplotypes that enough reads support, describes each call by which of them carry it,
 * and gives calls with equal or nested patterns a common PID. The marks must be final before the
 * first add, which reads them for the anchor and the pattern. Each add numbers its call by the
 * current size of the records, so it has to follow the append at once, and phase relies on the
 * records still standing in that order.
 */
#include "algo/onco/somscan/SomPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

void selectSupportedHaplotypes(int R, int H, const double* likelihoods, std::vector<int>& marks, int minSupport) {
    std::vector<std::vector<int>> bestSets(static_cast<size_t>(R));
    std::vector<std::vector<int>> hapReads(static_cast<size_t>(H));
    std::vector<int> hapCount(size_t(H), 0), uniqueCount(size_t(H), 0);
    for (int r = 0; r < R; ++r) {
        const double* row = likelihoods + size_t(r) * size_t(H);
        // The H test comes first, because an empty row has no cell to read. A rejected read keeps
        // an empty best set and supports nothing.
        if (H == 0 || std::isnan(row[0])) continue;
        const double m = *std::max_element(row, row + H);
        std::vector<int>& best = bestSets[size_t(r)];
        // Haplotypes within 1e-6 of the best count as ties: a row of -3, -3, -8 adds to hapCount
        // of haplotypes 0 and 1 and to uniqueCount of neither.
        for (int h = 0; h < H; ++h)
            if (row[h] > m - 1e-6) best.push_back(h);
        for (int h : best) {
            hapReads[size_t(h)].push_back(r);
            ++hapCount[size_t(h)];
        }
        if (best.size() == 1) ++uniqueCount[size_t(best[0])];
    }
    std::vector<bool> claimed(size_t(R), false);
    // A read counts only once towards the haplotypes still unmarked: once one
    // of its best haplotypes is marked, the others lose it.
    const auto mark = [&](int h) {
        // Set before the loop, so that only the counts of the other, still unmarked haplotypes go
        // down.
        marks[size_t(h)] = 1;
        for (int r : hapReads[size_t(h)]) {
            if (claimed[size_t(r)]) continue;
            for (int b : bestSets[size_t(r)])
                if (marks[size_t(b)] == 0) --hapCount[size_t(b)];
            claimed[size_t(r)] = true;
        }
    };
    for (int h = 0; h < H; ++h)
        if (uniqueCount[size_t(h)] >= minSupport) mark(h);
    for (;;) {
        int best = -1;
        // The strict comparison gives a tie to the lowest index. Each round marks one more
        // haplotype or stops, so the loop ends.
        for (int h = 0; h < H; ++h)
            if (marks[size_t(h)] == 0 && (best < 0 || hapCount[size_t(h)] > hapCount[size_t(best)])) best = h;
        if (best < 0 || hapCount[size_t(best)] < minSupport) break;
        mark(best);
    }
}

BuggySomPhaser::BuggySomPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records,
                               const std::vector<int>& marks)
    : haplotypes_(haplotypes), records_(records), marks_(marks), scratch_(haplotypes.size()) {}

void BuggySomPhaser::add(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& hapLists,
                         bool germline) {
    const int H = int(haplotypes_.size());
    const auto called =
        std::count_if(siteAlleles.begin(), siteAlleles.end(), [](const Allele& a) { return a.length != 0; });
    if (called != 1 && germline) return;
    // The anchor is the first marked haplotype other than the excluded one. With none it stays H,
    // which is no haplotype's index, and the pattern is then the plain carriers.
    int anchor = H;
    for (int j = 0; j < H; ++j)
        if (j != anchorExclusion_ && marks_[size_t(j)] != 0) {
            anchor = j;
            break;
        }
    const auto first =
        std::find_if(siteAlleles.begin(), siteAlleles.end(), [](const Allele& a) { return a.length != 0; });
    if (first == siteAlleles.end()) return;
    const std::vector<int>& carriers = hapLists[size_t(first - siteAlleles.begin()) + 1];
    const bool found = std::find(carriers.begin(), carriers.end(), anchor) != carriers.end();
    // The carriers among the supported haplotypes, or their complement, so
    // that the anchor's bit is always clear: calls on opposite copies get the
    // same pattern with opposite signs.
    scratch_.assign(size_t(H), found);
    // With four marked haplotypes and anchor 1, carriers {1, 2} become the pattern {0, 3} with a
    // positive number; a call carried by {0, 3} gets the same pattern with a negative one.
    for (int h : carriers) scratch_[size_t(h)] = !found;
    // Comes last, because the complement has also set the bits of unsupported haplotypes.
    for (int h = 0; h < H; ++h)
        if (marks_[size_t(h)] == 0) scratch_[size_t(h)] = false;
    patterns_.push_back(scratch_);
    const int number = int(records_.size());
    recordNumbers_.push_back(found ? number : -number);
    germline_.push_back(germline);
}

void BuggySomPhaser::phase(const char* sample) {
    // A call gets the zero pattern when no supported haplotype carries it, or when all of them do
    // and the complement is empty; neither tells one copy from the other.
    const Pattern zero(haplotypes_.size(), false);
    std::map<Pattern, std::vector<int>> germlineGroups, somaticGroups;
    for (size_t c = 0; c < patterns_.size(); ++c)
        if (patterns_[c] != zero)
            (germline_[c] ? germlineGroups : somaticGroups)[patterns_[c]].push_back(recordNumbers_[c]);
    std::map<Pattern, std::vector<int>> groups = germlineGroups;

    const auto within = [](const Pattern& a, const Pattern& b) {
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] && !b[i]) return false;
        return true;
    };
    struct Pair {
        const Pattern* germline;
        const Pattern* somatic;
        size_t distance;
    };
    std::vector<Pair> pairs;
    for (const auto& [p2, list2] : somaticGroups)
        for (const auto& [p1, list1] : germlineGroups) {
            // Only nested patterns may join: 0110 lies within 0111 at distance 1, while 0110 and
            // 0011 are passed over.
            if (!within(p2, p1) && !within(p1, p2)) continue;
            size_t d = 0;
            for (size_t i = 0; i < p1.size(); ++i) d += p1[i] != p2[i];
            pairs.push_back({&p1, &p2, d});
        }
    // The closest patterns are joined first, equal ones at distance 0, and the stable sort keeps
    // the maps' order among ties, so the result is repeatable.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
    // A germline group takes one somatic list; a somatic list may join
    // every germline group still free.
    std::map<Pattern, bool> used;
    for (const Pair& pair : pairs) {
        if (used[*pair.germline]) continue;
        const std::vector<int>& list = somaticGroups[*pair.somatic];
        std::vector<int>& group = groups[*pair.germline];
        group.insert(group.end(), list.begin(), list.end());
        used[*pair.germline] = true;
        used[*pair.somatic] = true;
    }
    // Somatic patterns that joined nothing form their own group. An equal germline pattern would
    // have been taken at distance 0, so groups[p2] is new here.
    for (const auto& [p2, list2] : somaticGroups)
        if (!used[p2]) {
            std::vector<int>& group = groups[p2];
            group.insert(group.end(), list2.begin(), list2.end());
        }

    for (const auto& [pattern, list] : groups) {
        if (list.size() < 2) continue;
        const VCFRecord& head = records_[size_t(std::abs(list.front())) - 1];
        char position[16];
        snprintf(position, sizeof position, "%u_", head.pos + 1);
        const std::string pid = position + alleleToString(head.ref) + "_" +
                                (head.alts.empty() ? std::string() : alleleToString(head.alts[0]));
        for (int number : list) {
            VCFRecord& rec = records_[size_t(std::abs(number)) - 1];
            // The sign is compared with the group's first call: the list 3, -5, 7 gives 0|1 to
            // records 2 and 6 and 1|0 to record 4.
            rec.setFormatString(sample, "PID", pid);
            rec.setFormatString(sample, "PGT", (number > 0) == (list.front() > 0) ? "0|1" : "1|0");
        }
        span_ += int(records_[size_t(std::abs(list.back())) - 1].pos) - int(head.pos);
    }
}

/*
 * Thins each sample's informative reads at a site by a given fraction and marks the clips that
 * stay. apply runs the normal side and then the tumor side, and a side with no positive fraction
 * keeps all its participating clips. downsample assigns clips to their best alleles, searches for
 * the allele or pair whose reduction gives the lowest score, and turns the result into a removal
 * quota per allele. A last pass over the clips spends those quotas. Retention bits are set but not
 * cleared here, so status words must arrive without CLIP_PASS_DOWNSAMPLE.
 */
#include "algo/onco/pair/ContaminationDownsample.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/pair/BestTwoAlleles.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "base/Printer.h"
#include "readdata/read/Read.h"

namespace {

constexpr int kTakesPart = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_OVERLAPS_LOCUS;

void traceClip(int index, const ReadClip& clip) {
    const Read& read = *clip.read;
    printMessage("R%d %s\t%u\t%d\t%s\n", index, read.name ? read.name : "", unsigned(clip.sloc + 1),
                 clip.eoff - clip.soff, read.cigarString().c_str());
}

// The generator's arithmetic wraps modulo 2^32, which signed int may not do
// in C++: compute unsigned, read back as signed.
int32_t wrapMulAdd(int32_t a, int32_t b, int32_t c) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b) + static_cast<uint32_t>(c));
}

}  // namespace

// Takes its own copy because it sorts, and needs at least two counts. For counts 10, 6 and 1 with
// total 17 the score is min(17 - 10, 17 - 12) = 5.
int downsampleTargetScore(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const int largest = counts[counts.size() - 1], second = counts[counts.size() - 2];
    return std::min(total - largest, total - 2 * second);
}

void ContaminationDownsampler::apply(const std::vector<ReadClip>& clips,
                                     const std::vector<std::pair<std::string, int>>& alleles,
                                     const double* readLikelihoods, int debugLevel, std::vector<int>& status) const {
    const bool debug = (debugLevel & 0x100) != 0;
    for (const bool tumor : {false, true}) {
        const double fraction = tumor ? tumorFraction : normalFraction;
        if (fraction > 0) {
            downsample(clips, status, kTakesPart, tumor, fraction, debug, alleles, readLikelihoods);
            continue;
        }
        for (size_t i = 0; i < status.size(); ++i)
            if ((status[i] & kTakesPart) == kTakesPart && isTumorClip(clips[i], samples) == tumor)
                status[i] |= CLIP_PASS_DOWNSAMPLE;
    }
    if (!debug) return;
    printMessageText("read filtered by contamination downsample\n");
    for (size_t i = 0; i < status.size(); ++i) {
        // A participating clip still lacking the bit after both passes is one that was dropped.
        if ((status[i] & kTakesPart) != kTakesPart || (status[i] & CLIP_PASS_DOWNSAMPLE)) continue;
        const ReadClip& c = clips[i];
        printMessage("R%d %s\t%u\t%d\t%s\t%c\n", int(i), c.read->name ? c.read->name : "", unsigned(c.sloc + 1),
                     c.eoff - c.soff, c.read->cigarString().c_str(),
                     readSampleId(*c.read) == samples.normalIndex && samples.normalIndex >= 0 ? 'N' : 'T');
    }
}

void ContaminationDownsampler::downsample(const std::vector<ReadClip>& clips, std::vector<int>& status, int statusMask,
                                          bool tumor, double fraction, bool debug,
                                          const std::vector<std::pair<std::string, int>>& alleles,
                                          const double* readLikelihoods) const {
    const size_t nRead = status.size();
    const int nAllele = int(alleles.size());
    // Uses the same tumor test as apply, so the two passes split the participating clips without
    // overlap.
    auto ofSample = [&](size_t j) {
        return (status[j] & statusMask) == statusMask && isTumorClip(clips[j], samples) == tumor;
    };

    // An allele of -1 marks a clip as uninformative; it stays outside the counts and is retained
    // in both modes.
    std::vector<int> bestAllele(nRead, -1), counts(size_t(nAllele), 0);
    int total = 0;
    for (size_t j = 0; j < nRead; ++j) {
        if (!ofSample(j)) continue;
        const double* v = readLikelihoods + j * size_t(nAllele);
        int best, second;
        bestTwoIndices(v, nAllele, tolerance, best, second);
        // A site without an alternate has no second allele: nothing is
        // informative there.
        if (second >= 0 && v[best] - v[second] > kInformativeMargin) {
            bestAllele[j] = best;
            ++counts[size_t(best)];
            ++total;
        }
    }
    // Rounds down, and over informative clips only: 19 of them at fraction 0.1 give 1, and 9 give
    // 0, which skips the search. A positive result implies at least two alleles, as the score
    // function requires.
    const int numReadsToRemove = int(total * fraction);

    if (debug) {
        printMessage("contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                     tumor ? tumorName : normalName, fraction, nAllele);
        for (const auto& [text, column] : alleles) {
            printMessage("reads for allele %s%s", text.c_str(), column == 0 ? "*\n" : "\n");
            for (size_t j = 0; j < nRead; ++j)
                if (bestAllele[j] == column) traceClip(int(j), clips[j]);
        }
        printMessage("totalValidRead %d numReadsToRemove %d\n", total, numReadsToRemove);
    }

    std::vector<int> target = counts;
    if (numReadsToRemove > 0) {
        int bestScore = downsampleTargetScore(counts, total);
        // An odd number loses its remainder when split over a pair: 5 becomes 2 from each allele.
        const int half = numReadsToRemove / 2;
        std::vector<int> candidate;
        // Tries single alleles (a equal to b) and pairs. With counts 10 and 4 and 4 reads to
        // remove, the starting score is 4; taking all from the first gives 2, splitting gives 2,
        // and taking all from the second gives 0, so the target is 10 and 0.
        for (const auto& a : alleles)
            for (const auto& b : alleles) {
                const size_t ia = size_t(a.second), ib = size_t(b.second);
                candidate = counts;
                int candidateTotal = total;
                auto take = [&](size_t column, int n) {
                    // An allele cannot fall below zero, and the total drops only by what was
                    // really taken: asking 5 from an allele of 3 removes 3.
                    candidate[column] = std::max(0, counts[column] - n);
                    candidateTotal -= counts[column] - candidate[column];
                };
                if (ia == ib) {
                    take(ia, numReadsToRemove);
                } else {
                    take(ia, half);
                    take(ib, half);
                }
                const int score = downsampleTargetScore(candidate, candidateTotal);
                // Strictly lower, so the earliest of equal candidates wins, and if none improves
                // on the untouched counts the target stays equal to them and nothing is removed.
                if (score < bestScore) {
                    bestScore = score;
                    target = candidate;
                }
            }
        if (debug) {
            printMessageText("Allele:");
            for (const auto& [text, column] : alleles) printMessage("\t%s%s", text.c_str(), column == 0 ? "*" : "");
            printMessageText("\ncounts:");
            for (const auto& entry : alleles) printMessage("\t%d", counts[size_t(entry.second)]);
            printMessageText("\ntarget:");
            for (const auto& entry : alleles) printMessage("\t%d", target[size_t(entry.second)]);
            printMessageText("\n");
        }
    }

    std::vector<int> remove(static_cast<size_t>(nAllele));
    for (size_t a = 0; a < remove.size(); ++a) remove[a] = counts[a] - target[a];

    // Drops clips in index order until the allele's quota is used up, then keeps the rest.
    if (mode == 0) {
        std::vector<int> removed(size_t(nAllele), 0);
        for (size_t j = 0; j < nRead; ++j) {
            if (!ofSample(j)) continue;
            const int b = bestAllele[j];
            if (b >= 0 && removed[size_t(b)] < remove[size_t(b)]) {
                ++removed[size_t(b)];
                continue;
            }
            status[j] |= CLIP_PASS_DOWNSAMPLE;
        }
        return;
    }
    // Seeds come only from the counts and quotas, so equal input gives the same choice on each
    // run. `remaining` holds the allele's clips not yet visited, the current one included, so the
    // divisor below is at least 1.
    std::vector<int32_t> seed(static_cast<size_t>(nAllele)), remaining(counts);
    for (size_t a = 0; a < seed.size(); ++a) seed[a] = wrapMulAdd(counts[a], 32719, remove[a]);
    for (size_t j = 0; j < nRead; ++j) {
        if (!ofSample(j)) continue;
        const int b = bestAllele[j];
        if (b >= 0) {
            const size_t k = size_t(b);
            if (remove[k] <= 0) {
                --remaining[k];
            } else {
                const int32_t x = wrapMulAdd(seed[k], 32719, 32722);
                const int32_t r = (x % 32749) % remaining[k];
                seed[k] = r;
                --remaining[k];
                // Since r is below `remaining`, a clip is certain to go once the quota equals the
                // clips left, so the quota is always met in full. With 4 clips left and a quota of
                // 1, an r of 2 keeps the clip.
                if (r < remove[k]) {
                    --remove[k];
                    continue;
                }
            }
        }
        status[j] |= CLIP_PASS_DOWNSAMPLE;
    }
}

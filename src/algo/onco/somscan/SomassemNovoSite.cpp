// The novo engine at one candidate site: its alleles and read-allele
// likelihoods, the evidence reads (contamination downsampling, overlapping
// mates), the tumor/normal statistics and the known-site lookups. The site
// machinery is the tumor/normal assembly callers' (TumorNormalRegion.h,
// ContaminationDownsample.h, KnownSiteLookups.h) on Somassem's side; the
// statistics are the engine's own.
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/pair/BestTwoAlleles.h"
#include "algo/onco/pair/ContaminationDownsample.h"
#include "algo/onco/pair/KnownSiteLookups.h"
#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "readdata/read/Read.h"

namespace {

// The likelihood gap that makes a read informative for the statistics.
constexpr double kStatisticsGap = 0.1;
constexpr int kEligible = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_OVERLAPS_LOCUS;

// The row holds REF in column 0 and the alternative alleles after it; the start is printed
// 1-based.
void printLikelihoodLine(const char* prefix, const ReadClip& clip, char sample, const double* row, size_t columns) {
    const Read& read = *clip.read;
    printMessage("%s %s\t%u\t%d\t%s\t%c\n", prefix, read.name ? read.name : "", unsigned(clip.sloc + 1),
                 clip.eoff - clip.soff, read.cigarString().c_str(), sample);
    for (size_t c = 0; c < columns; ++c) printMessage("\t%f", row[c]);
    printMessageText("\n");
}

void printList(const char* title, const double* values, size_t n) {
    printMessageText(title);
    for (size_t i = 0; i < n; ++i) printMessage("\t%.6f", values[i]);
    printMessageText("\n");
}

}  // namespace

// Fills site, the allele list and the read-by-allele likelihoods that the downsampling, overlap
// and statistics methods below work on, so it has to succeed before any of them runs for this
// position.
bool SomassemNovoBase::Engine::buildSiteAlleles(int pos, const std::vector<ReadClip>& clips,
                                                const std::vector<Allele>& haplotypes,
                                                std::vector<VarMapEntry>& entries, int debugMask, char*& cursor,
                                                const std::vector<double>& likelihoods, std::vector<int>& clipStatus) {
    const char* givenRef = nullptr;
    if (given) {
        // The longest REF decides how much of the window is needed. With a window from 1000 to
        // 1500 and a site at 1490, a REF of 10 bases just fits, while one of 11 throws.
        int longest = 0;
        for (const VarMapEntry& e : entries) longest = std::max(longest, e.refLen);
        // Padding reads the window past the longest REF's start.
        if (pos < 0 || uint32_t(pos) < refStart || uint64_t(pos) + uint64_t(longest) > refEnd)
            throw std::logic_error("given allele outside the reference window");
        // Points into refBases, so it is valid until the next reference fetch refills that buffer.
        givenRef = refBases.data() + (uint32_t(pos) - refStart);
    }
    return calcLocusAlleles(regionRules(), pos, clips, haplotypes, entries, debugMask, cursor, likelihoods, clipStatus,
                            TumorNormalSamples{tumorSampleId, normalSampleId}, site, givenRef);
}

namespace {

// Collects the engine's settings for one use. The sample names are borrowed as C strings from the
// algo object, which must outlive the downsampler.
ContaminationDownsampler siteDownsampler(const SomassemNovoBase::Engine& e) {
    ContaminationDownsampler d;
    d.tumorFraction = e.tumor_contamination_frac;
    d.normalFraction = e.normal_contamination_frac;
    d.mode = e.contamination_downsample_mode;
    d.tolerance = kSiteAlleleTolerance;
    d.samples = TumorNormalSamples{e.tumorSampleId, e.normalSampleId};
    d.tumorName = e.algo->tumorSample.c_str();
    d.normalName = e.algo->normalSample.c_str();
    return d;
}

}  // namespace

void SomassemNovoBase::Engine::applyContaminationDownsampling(const std::vector<ReadClip>& clips, int debugMask,
                                                              std::vector<int>& clipStatus) {
    // One column for REF plus one per alternative allele. The size is checked here because apply()
    // receives the matrix as a bare pointer and cannot tell its length.
    const size_t columns = site.alts.size() + 1;
    if (site.readAlleles.size() != clips.size() * columns)
        throw std::logic_error("(int)readLikelihoods.size() == nRead * nAllele");
    siteDownsampler(*this).apply(clips, site.texts, site.readAlleles.data(), debugMask, clipStatus);
}

// Passes the width of the likelihood matrix along with it, REF included. The :: picks the shared
// function, which this member's name would otherwise hide.
void SomassemNovoBase::Engine::call_region_removeOverlap(int pos, const std::vector<ReadClip>& clips, int debugMask,
                                                         std::vector<int>& mateIndex, std::vector<int>& clipStatus) {
    ::call_region_removeOverlap(regionRules(), pos, clips, debugMask, mateIndex, clipStatus, site.readAlleles,
                                site.alts.size() + 1, TumorNormalSamples{tumorSampleId, normalSampleId});
}

// Works in passes that build on each other: the normal's best genotype, the tumor's REF adjusted
// to it, read counts and allele fractions, then the summed likelihoods that use those fractions.
// The counts and sums are added to out, so it must arrive zeroed and sized for the site's alleles.
// In syn modes 1 to 4 site.readAlleles itself may be changed, and later readers see the adjusted
// values.
void SomassemNovoBase::Engine::calcSomInfo(const std::vector<ReadClip>& clips, const std::vector<int>& clipStatus,
                                           int mask, SomInfo& out, int debugMask) {
    const TumorNormalSamples samples{tumorSampleId, normalSampleId};
    const size_t A = site.alts.size(), columns = A + 1;
    double* L = site.readAlleles.data();
    // All bits of the mask must be set, not just one; a mask of 0 takes each clip.
    auto takes = [&](size_t r) { return (clipStatus[r] & mask) == mask; };

    // A square table of which the half with j <= k is used. Per read, a genotype scores the
    // average of its two allele likelihoods, hence log10(2) subtracted from both before adding.
    // For j equal to k, this comes back to about row[j].
    normalGenotypes.assign(columns * columns, 0.0);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takes(r) || isTumorClip(clips[r], samples)) continue;
        const double* row = L + r * columns;
        for (size_t j = 0; j < columns; ++j)
            for (size_t k = j; k < columns; ++k)
                normalGenotypes[j * columns + k] += log10AddApprox(row[j] - kLog10Two, row[k] - kLog10Two);
    }
    // Starts at 0/0 and moves on a strictly better score, so ties keep the earlier genotype. With
    // no normal reads the table is all zeros and the result is homozygous REF.
    size_t bj = 0, bk = 0;
    for (size_t j = 0; j < columns; ++j)
        for (size_t k = j; k < columns; ++k)
            if (normalGenotypes[j * columns + k] > normalGenotypes[bj * columns + bk]) {
                bj = j;
                bk = k;
            }
    out.bestNormal1 = int(bj);
    out.bestNormal2 = int(bk);
    if (debugMask & 0x100)
        printMessage("besti=%d bestj=%d bestL=%f\n", int(bj), int(bk), normalGenotypes[bj * columns + bk]);

    // A normal that carries an allele turns the tumor's REF into that
    // genotype: what the normal has is not somatic.
    if (synMode >= 1 && synMode <= 4 && (bj != 0 || bk != 0))
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!takes(r) || !isTumorClip(clips[r], samples)) continue;
            double* row = L + r * columns;
            // With a normal of 0/1 and a tumor read at -5 for REF and -1 for ALT, REF becomes
            // about -1.3. The read's lead for ALT falls from 4 to 0.3, so an allele shared with
            // the normal gains little support.
            row[0] = bj == bk ? row[bj] : log10AddApprox(row[bj] - kLog10Two, row[bk] - kLog10Two);
        }

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takes(r) || !isTumorClip(clips[r], samples)) continue;
        const double* row = L + r * columns;
        for (size_t i = 0; i < A; ++i) {
            // Written as a negated comparison so that a NaN difference is skipped as well. A gap
            // of 0.05 favours neither allele clearly enough and is not counted.
            if (!(std::fabs(row[0] - row[i + 1]) >= kStatisticsGap)) continue;
            if (row[0] > row[i + 1])
                ++out.refCount[i];
            else
                ++out.altCount[i];
        }
    }
    for (size_t i = 0; i < A; ++i) {
        const int n = out.altCount[i] + out.refCount[i];
        // 3 ALT and 9 REF reads give 0.25. Without an informative read the fraction keeps the
        // value it came in with, which avoids dividing by zero.
        if (n > 0) out.alleleFraction[i] = double(out.altCount[i]) / n;
    }

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takes(r)) continue;
        const double* row = L + r * columns;
        if (isTumorClip(clips[r], samples)) {
            out.tumorGL[0] += row[0];
            for (size_t i = 0; i < A; ++i) {
                // Each tumor read is modelled as a mix of REF and ALT at the observed fraction.
                // The floor takes over for low fractions, since at f = 0 the logarithm would be
                // minus infinity and the ALT part would vanish.
                const double f = std::max(out.alleleFraction[i], tumorAfFloor);
                out.tumorGL[i + 1] += log10AddApprox(row[0] + std::log10(1 - f), row[i + 1] + std::log10(f));
            }
            continue;
        }
        // The two normal sums differ twice. normalGLF takes reads of mapping quality 0 as well and
        // mixes the alleles at the tumor's fraction, raised to normalAfFloor; normalGL leaves
        // those reads out and assumes an even mix, as in a heterozygous site.
        const bool mapped = clips[r].read->mapq != 0;
        out.normalGLF[0] += row[0];
        if (mapped) out.normalGL[0] += row[0];
        for (size_t i = 0; i < A; ++i) {
            const double f = std::max(out.alleleFraction[i], normalAfFloor);
            out.normalGLF[i + 1] += log10AddApprox(row[0] + std::log10(1 - f), row[i + 1] + std::log10(f));
            if (mapped) out.normalGL[i + 1] += log10AddApprox(row[0], row[i + 1]) - kLog10Two;
        }
    }
    if (debugMask & 0x100) {
        printList("Calculated allelic fraction :", out.alleleFraction.data(), A);
        printList("Calculated tumorGLs :", out.tumorGL.data(), columns);
        printList("Calculated normalGLs :", out.normalGL.data(), columns);
        printList("Calculated normalGLFs :", out.normalGLF.data(), columns);
    }
}

// Counts reads for one alternative allele, in the order tumor ALT, tumor REF, normal ALT, normal
// REF, then high-confidence normal ALT and REF. altIndex counts from 0 without REF, so its column
// is one higher. clipStatus and mask apply to the normal counts; the tumor loops do not consult
// them.
void SomassemNovoBase::Engine::calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& clipStatus,
                                             int mask, int altIndex, std::vector<int>& out, int debugMask) {
    const TumorNormalSamples samples{tumorSampleId, normalSampleId};
    const size_t columns = site.alts.size() + 1, a = size_t(altIndex) + 1;
    const double* L = site.readAlleles.data();
    const bool debug = (debugMask & 0x100) != 0;
    out.assign(6, 0);
    // The names below are references into out, so it must not be resized after this point.
    int& tumorAlt = out[0];
    int& tumorRef = out[1];
    int& normalAlt = out[2];
    int& normalRef = out[3];
    int& normalHcAlt = out[4];
    int& normalHcRef = out[5];

    int leaning = 0;
    double gapSum = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!isTumorClip(clips[r], samples)) continue;
        const double g = L[r * columns + a] - L[r * columns];
        if (g >= kStatisticsGap) {
            ++leaning;
            gapSum += g;
        }
    }
    // The bar for high confidence scales with how clearly the tumor reads favour ALT. A mean gap
    // of 4 and a factor of 0.5 give 2; with no such reads the mean is 0 and the bar stays at
    // kStatisticsGap, its lowest value.
    const double mean = leaning > 0 ? gapSum / leaning : 0.0;
    const double thresh = std::max(mean * hcGapFactor, kStatisticsGap);

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!isTumorClip(clips[r], samples)) continue;
        const double* row = L + r * columns;
        if (!(std::fabs(row[a] - row[0]) >= thresh)) continue;
        if (row[a] > row[0])
            ++tumorAlt;
        else
            ++tumorRef;
    }
    if (debug) {
        printMessage("call_alt_idx = %d sig_thresh = %f\n", altIndex, thresh);
        for (size_t r = 0; r < clips.size(); ++r) {
            const double* row = L + r * columns;
            if (isTumorClip(clips[r], samples) && row[a] - row[0] >= kStatisticsGap)
                printLikelihoodLine("tumorAlt", clips[r], 'T', row, columns);
        }
        printMessage("high confidence tumor alt cnt = %d, depth = %d\n", tumorAlt, tumorAlt + tumorRef);
    }

    // Without a normal sample the four normal entries remain 0 from the assign above.
    if (normalSampleId < 0) return;
    for (size_t r = 0; r < clips.size(); ++r) {
        if ((clipStatus[r] & mask) != mask || isTumorClip(clips[r], samples)) continue;
        const double* row = L + r * columns;
        const double gap = std::fabs(row[0] - row[a]);
        if (!(gap >= kStatisticsGap)) continue;
        if (row[0] > row[a]) {
            ++normalRef;
        } else {
            ++normalAlt;
            if (debug)
                printLikelihoodLine("normalAlt", clips[r], readSampleId(*clips[r].read) == normalSampleId ? 'N' : 'T',
                                    row, columns);
        }
        // High-confidence reads are a subset of those counted above, because thresh is at least
        // kStatisticsGap. With a thresh of 2, an ALT gap of 1.5 adds to normalAlt alone, while 2.5
        // adds to normalHcAlt too.
        if (gap >= thresh) {
            if (row[0] < row[a])
                ++normalHcAlt;
            else
                ++normalHcRef;
        }
    }
    if (debug)
        printMessage("high confidence normal alt cnt = %d, depth = %d\n", normalHcAlt, normalHcAlt + normalHcRef);
}

// Consults dbsnp and cosmic but not pon. It depends on calcRegion() having advanced these caches
// to the region that holds pos.
bool SomassemNovoBase::Engine::isGermlineAtRisk(int pos, int debugMask) {
    return knownGermlineRisk(dbsnp.get(), cosmic.data(), cosmic.size(), uint32_t(pos), debugMask, knownSiteEvents);
}

// Uses the same knownSiteEvents member as isGermlineAtRisk(), so do not rely on its contents
// across the two calls.
void SomassemNovoBase::Engine::annotateDbsnp(int pos, VCFRecord& record, const Allele& siteRef, const Allele& alt) {
    annotateDbsnpId(dbsnp.get(), uint32_t(pos), record, siteRef, alt, knownSiteEvents);
}

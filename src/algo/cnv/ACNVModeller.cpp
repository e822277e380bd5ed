/*
 * Turns the two models' posteriors into a shorter segment list and then into three text tables. A
 * fit brings the data's SNP segments in line with the joint segments and then replaces both
 * summary lists, one entry per segment in the same order; merging depends on that pairing and
 * shortens the three lists together. Merging leaves the models' draws alone, so the tables can be
 * written only once a fit has followed the last join. The round driver at the end sees none of
 * this state: it works through two callbacks and decides only when each is called.
 */
#include "algo/cnv/ACNVModeller.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/cnv/AllelicFraction.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"

bool segmentsSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double t) {
    // A segment whose center is NaN gives no evidence against a join, so the other model's
    // summaries decide alone.
    if (std::isnan(a.center) || std::isnan(b.center)) return true;
    const double distance = std::fabs(a.center - b.center);
    // One wide interval is enough. With t = 1, centers 1.00 and 1.08 and widths 0.05 and 0.10, the
    // first test fails (0.08 against 0.05) but the second holds, so the two are similar.
    return distance < t * (a.upper - a.lower) || distance < t * (b.upper - b.lower);
}

PosteriorSummary combinePosteriorSummaries(const PosteriorSummary& a, const PosteriorSummary& b) {
    const bool aNaN = std::isnan(a.center), bNaN = std::isnan(b.center);
    if (aNaN && !bNaN) return b;
    // By now a NaN in a means that both are NaN, so a is the answer in either case left.
    if (aNaN || bNaN) return a;
    constexpr double kMinSigma = 1e-10;
    // Half the interval width stands in for the standard deviation.
    const double sigmaA = std::max((a.upper - a.lower) / 2, kMinSigma);
    const double sigmaB = std::max((b.upper - b.lower) / 2, kMinSigma);
    const double varA = sigmaA * sigmaA, varB = sigmaB * sigmaB;
    // Example: 1.0 with bounds 0.9 to 1.1 and 1.3 with bounds 1.1 to 1.5 have variances 0.01 and
    // 0.04, so w = 1 / (100 + 25) = 0.008. The center becomes (100 + 32.5) * 0.008 = 1.06, nearer
    // the narrower input, and the bounds lie 0.089 to each side.
    const double w = 1 / (1 / varA + 1 / varB);
    PosteriorSummary merged = a;
    merged.center = (a.center / varA + b.center / varB) * w;
    merged.lower = merged.center - std::sqrt(w);
    merged.upper = merged.center + std::sqrt(w);
    return merged;
}

// Nothing is fitted here: both summary lists start empty, so mergeSimilarSegments throws until
// fitModel has run.
ACNVModeller::ACNVModeller(std::vector<JointSegment> list, AllelicFraction* fraction, int samplesCR, int burnCR,
                           int samplesAF, int burnAF)
    : segments(std::move(list)),
      data(fraction),
      // Seed = multiplier gives state 0; every fit reseeds before drawing.
      generator(static_cast<int64_t>(0x5DEECE66DLL)),
      numSamplesCR(samplesCR),
      burnInCR(burnCR),
      numSamplesAF(samplesAF),
      burnInAF(burnAF) {}

void ACNVModeller::fitModel() {
    // Must come before the allele-fraction model is initialised from the data: after a merge the
    // SNP segments would still describe the longer list. The data's snpSegments must already be
    // set.
    data->snpSegments->rebuildFromJointSegments(segments);
    generator.setSeed(42);
    copyRatioModeller.initialize(segments);
    alleleFractionModeller.initialize(segments, data);
    copyRatioModeller.fitMCMC(generator, numSamplesCR, burnInCR);
    // Seeding again makes the allele-fraction fit's random stream independent of how many numbers
    // the copy-ratio fit drew, so other copy-ratio sample counts do not shift it.
    generator.setSeed(42);
    alleleFractionModeller.fitMCMC(generator, numSamplesAF, burnInAF);
    // writeModeledSegments passes the same 0.05, so the written intervals are computed like the
    // ones merging compares.
    copyRatioSummaries = copyRatioModeller.segmentSummaries(0.05);
    alleleFractionSummaries = alleleFractionModeller.segmentSummaries(0.05);
}

void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold) {
    if (segments.empty()) throw std::logic_error("Segment merging needs at least one segment.");
    if (copyRatioSummaries.size() != segments.size() || alleleFractionSummaries.size() != segments.size())
        throw std::logic_error("Segment merging needs one fitted summary per segment.");
    std::vector<JointSegment> mergedSegments{segments[0]};
    std::vector<PosteriorSummary> mergedCR{copyRatioSummaries[0]}, mergedAF{alleleFractionSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        // Fetched anew in each round, because push_back below may move the elements and leave an
        // older reference dangling.
        JointSegment& last = mergedSegments.back();
        // The comparison is with the running merged summary, not with the direct neighbour: once A
        // and B are joined, C is tested against their combination. Segments on different contigs
        // stay apart whatever their summaries.
        if (last.contig == segments[i].contig &&
            segmentsSimilar(mergedCR.back(), copyRatioSummaries[i], copyRatioThreshold) &&
            segmentsSimilar(mergedAF.back(), alleleFractionSummaries[i], alleleFractionThreshold)) {
            last = JointSegment::merge(last, segments[i]);
            mergedCR.back() = combinePosteriorSummaries(mergedCR.back(), copyRatioSummaries[i]);
            mergedAF.back() = combinePosteriorSummaries(mergedAF.back(), alleleFractionSummaries[i]);
        } else {
            mergedSegments.push_back(segments[i]);
            mergedCR.push_back(copyRatioSummaries[i]);
            mergedAF.push_back(alleleFractionSummaries[i]);
        }
    }
    // The three lists are replaced together, so index k still names one segment in each of them
    // and a further pass can follow without a fit.
    segments = std::move(mergedSegments);
    copyRatioSummaries = std::move(mergedCR);
    alleleFractionSummaries = std::move(mergedAF);
}

namespace {

void writeNumbers(FILE* out, const PosteriorSummary& s) {
    // Twelve numbers in all, with no tab after the last, so the caller chooses between a separator
    // and a line end.
    fprintf(out, "%.8f\t%.8f\t%.8f\t", s.center, s.lower, s.upper);
    for (int i = 0; i < 9; ++i) fprintf(out, i < 8 ? "%.8f\t" : "%.8f", s.deciles[i]);
}

void writeParameterHeader(FILE* out) {
    fputs("Parameter\tPost_Mode\tPost_Lo Post_Hi\t", out);
    for (int i = 1; i <= 9; ++i) fprintf(out, i < 9 ? "Post_%d\t" : "Post_%d\n", 10 * i);
}

void writeParameter(FILE* out, const char* name, const PosteriorSummary& s) {
    fprintf(out, "%s\t", name);
    writeNumbers(out, s);
    fputc('\n', out);
}

// Closes `out`; a write or close that failed takes the file back and ends
// the run.
void finish(FILE* out, const std::string& path) {
    if (const int err = closeWritten(out)) {
        removeCreatedFile(path);
        throw std::runtime_error(errorMessage("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
    }
}

}  // namespace

void ACNVModeller::writeModeledSegments(const std::string& outputName, const std::string& sampleName) {
    const PosteriorSummary meanBias = summarizePosterior(alleleFractionModeller.meanBiasDraws, 0.05);
    const PosteriorSummary biasVariance = summarizePosterior(alleleFractionModeller.biasVarianceDraws, 0.05);
    const PosteriorSummary afOutliers = summarizePosterior(alleleFractionModeller.outlierProbabilityDraws, 0.05);
    const PosteriorSummary variance = summarizePosterior(copyRatioModeller.varianceDraws, 0.05);
    const PosteriorSummary crOutliers = summarizePosterior(copyRatioModeller.outlierProbabilityDraws, 0.05);
    const std::vector<PosteriorSummary> cr = copyRatioModeller.segmentSummaries(0.05);
    const std::vector<PosteriorSummary> af = alleleFractionModeller.segmentSummaries(0.05);
    // Merged segments are only written after a refit; stale draws would pair
    // each row with another segment's posterior.
    if (cr.size() != segments.size() || af.size() != segments.size())
        throw std::logic_error("Modelled segments written without a fit of the current segments.");

    const std::string paths[3] = {outputName + ".seg", outputName + ".af.param", outputName + ".cr.param"};
    // Files still open when a failure ends the writing are closed unchecked;
    // the run's file list takes them back.
    struct Open {
        FILE* files[3] = {nullptr, nullptr, nullptr};
        ~Open() {
            for (FILE* f : files)
                if (f) fclose(f);
        }
    } open;
    FILE** files = open.files;
    // errno is kept per file, since a later open in the same loop may overwrite it before the
    // message is built.
    int errs[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        if (!(files[i] = fopenCreated(paths[i]))) errs[i] = errno;
    for (int i = 0; i < 3; ++i)
        if (!files[i]) throw std::runtime_error("Failed to open file " + paths[i] + ", " + strerror(errs[i]));

    FILE* seg = files[0];
    fputs(
        "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
        "Segment_Mean_Post_Hi\t",
        seg);
    for (int i = 1; i <= 9; ++i) fprintf(seg, "Segment_Mean_Post_%d\t", 10 * i);
    fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", seg);
    for (int i = 1; i <= 9; ++i) fprintf(seg, i < 9 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", 10 * i);
    for (size_t k = 0; k < segments.size(); ++k) {
        const JointSegment& s = segments[k];
        fprintf(seg, "%s\t%s\t%u\t%u\t%d\t%d\t", sampleName.c_str(), s.contig.c_str(), s.start, s.end, s.cnvCount,
                s.snpCount);
        writeNumbers(seg, cr[k]);
        fputc('\t', seg);
        writeNumbers(seg, af[k]);
        fputc('\n', seg);
    }
    // The slot is cleared before finish closes the file: if finish throws, the destructor of open
    // must not close the same FILE a second time. The two parameter files follow the same order.
    files[0] = nullptr;
    finish(seg, paths[0]);

    writeParameterHeader(files[1]);
    writeParameter(files[1], "MEAN_BIAS", meanBias);
    writeParameter(files[1], "BIAS_VARIANCE", biasVariance);
    writeParameter(files[1], "OUTLIER_PROBABILITY", afOutliers);
    FILE* afParam = files[1];
    files[1] = nullptr;
    finish(afParam, paths[1]);

    writeParameterHeader(files[2]);
    writeParameter(files[2], "VARIANCE", variance);
    writeParameter(files[2], "OUTLIER_PROBABILITY", crOutliers);
    FILE* crParam = files[2];
    files[2] = nullptr;
    finish(crParam, paths[2]);
}

// With 5 iterations, resampleAfter 2 and a change in each pass, fits follow passes 2, 4 and 5.
// With iterations at 0 or below, neither callback is called.
void runMergingRounds(int iterations, int resampleAfter, FILE* log,
                      const std::function<std::pair<size_t, size_t>()>& merge, const std::function<void()>& fit) {
    for (int i = 1; i <= iterations; ++i) {
        const auto [before, after] = merge();
        if (log)
            fprintf(log, "Iteration %d: before merging: %u segments, after merging: %u segments.\n", i,
                    static_cast<unsigned>(before), static_cast<unsigned>(after));
        // The fit is needed even though this pass joined nothing: earlier passes may have joined
        // segments since the last fit.
        if (after == before) {
            if (log) fputs("Number of segments have converged. \nPerforming final model fitting.\n", log);
            fit();
            return;
        }
        // Tested before the periodic fit, so a last pass that is also a multiple of resampleAfter
        // is fitted once, not twice.
        if (i == iterations) {
            if (log) fputs("Performing final model fitting.\n", log);
            // The test for 0 comes first because i % 0 is undefined.
            fit();
        } else if (resampleAfter != 0 && i % resampleAfter == 0) {
            fit();
        }
    }
}

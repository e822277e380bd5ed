#pragma once
// The tumor's heterozygous sites as data of the allele-fraction model: the
// reader of a het file, the per-site minor-allele fraction signal and its
// segmentation, alternated with a fit of the model's bias parameters until
// the breakpoints repeat, and the model's log-likelihoods.
//
// The model: a site's reference reads are weighted by a bias λ drawn from a
// gamma distribution (mean `meanBias`, variance `biasVariance`); with
// probability `outlierProbability` the counts follow a uniform allele
// fraction, otherwise the alternate allele is the segment's minor or major
// allele with equal probability.
//
// Everything here runs under copyNumberLock(): the shared optimiser and
// generator below are process-wide and unsynchronised. The pool gets only
// work that draws nothing and leaves the optimiser's settings alone: the
// per-site signal searches and outlier terms, the segments' starting and
// fitted fractions, logLikelihood's segment sums and the segmentation's own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/BrentOptimizer.h"
#include "algo/cnv/HetPileup.h"
#include "algo/cnv/TableLine.h"
#include "algo/cnv/Target.h"
#include "base/JavaUtilRandom.h"

class Segments;
struct JointSegment;
class thread_coop;

// The copy-number code's shared optimiser (1000 iterations, both thresholds
// 0.001) and generator (state 0 until a fit seeds it with 42).
extern BrentOptimizer copyNumberOptimizer;
extern JavaUtil::Random copyNumberRandom;

// Reads a het file ("CONTIG" header lines and '#' lines skipped; contig,
// 1-based position, reference count, alternate count). Throws
// std::invalid_argument "Failed to open tumor pileup file." when it cannot be
// opened; std::runtime_error naming the file and the line (TableLine.h) for
// a line of fewer than four fields ("Ill-formed tumor pileup file."), a
// position or count that is not decimal digits alone (a position from 1, a
// count within 32 bits), or a site whose two counts are both 0 (its signal
// would be undefined), and with `lengths` a site off the reference's contigs
// (TableLine::onContig); std::runtime_error "PATH: the tumor pileup file has
// no site" for a file without one. Blank lines are skipped.
std::vector<HetPileup> readHetPileups(const std::string& path, const ContigLengths* lengths = nullptr);

// ln of f^a ((1 - f) λ)^r / ((1 - f) λ + f)^(a + r) integrated over λ ~
// Gamma(shape alpha, rate beta), by a gamma density matched at the
// integrand's mode.
double hetLogLikelihood(int a, int r, double alpha, double beta, double f);
// ln of the same term at a fixed bias λ, summed over the two assignments of
// the minor allele; symmetric under f <-> 1 - f.
double hetTwoHypothesisLogLikelihood(int a, int r, double lambda, double f);

// The marker of one site for `Segments`: [position, position + 1), named
// contig_position.
using SiteTarget = Target;

class AllelicFraction {
public:
    AllelicFraction();
    virtual ~AllelicFraction();

    // hets = input grouped by contig in byte order of the names, each
    // contig's records in input order (all of them, also when a contig
    // comes in several runs); contigsInOrder lists one name per run.
    void groupByContig();
    // Once per object: the markers, the signal at bias 1, the shared
    // optimiser's settings and the generator seeded with 42.
    void initSites();
    // One signal value per site: the minor-allele fraction in (0, 0.5] that
    // maximises hetTwoHypothesisLogLikelihood at `bias`, never below 1e-6 so
    // that the log transform of the segmentation keeps every site.
    std::vector<double> siteSignal(double bias);
    // Segments the signal at meanBias into snpSegments.
    void segmentSignal();
    // Alternates segmentSignal and fitParameters until the breakpoints
    // repeat (then one more segmentation) or maxIter segmentations ran.
    void segment(int maxIter);
    // Fits meanBias, biasVariance, outlierProbability and minorFractions from
    // their initial values; passes until the log-likelihood moves by less
    // than 0.5 (never after the first, at most 50). Returns the last move.
    double fitParameters();
    // Groups each SNP segment's sites by their (alternate, reference)
    // counts, so segmentLogLikelihood computes each distinct pair's term
    // once. fitParameters calls it; a segment whose sites changed since is
    // summed site by site until the next call.
    void indexSegments();
    void initMinorFractions();
    double fitMeanBias() const;
    double fitBiasVariance() const;
    double fitOutlierProbability() const;
    void fitMinorFractions();

    // Site index range [first, end) of SNP segment i (empty for a segment
    // without sites).
    std::pair<int, int> segmentSites(size_t i) const;
    size_t segmentCount() const;
    // Needs initSites (it holds each site's constant terms).
    double segmentLogLikelihood(size_t i, double meanBias, double biasVariance, double outlierProbability,
                                double minorFraction) const;
    double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;

    // The weights (left, right) of joining `middle` to `left` or to `right`:
    // the allele fractions when they decide (a weight above 0.55), else the
    // copy ratios when they do, else the nearer neighbour. Throws
    // std::runtime_error "Failed to estimate Alt allele fraction." for a
    // compared site whose two counts are 0.
    std::pair<double, double> mergeWeights(const JointSegment& left, const JointSegment& middle,
                                           const JointSegment& right) const;
    // (-1, -1) when one of the three has no sites.
    std::pair<double, double> alleleFractionWeights(const JointSegment& left, const JointSegment& middle,
                                                    const JointSegment& right) const;
    // (-1, -1) when one of the three has no targets.
    std::pair<double, double> copyRatioWeights(const JointSegment& left, const JointSegment& middle,
                                               const JointSegment& right) const;

    std::vector<HetPileup> hets;
    std::vector<HetPileup> input;
    std::vector<std::string> contigsInOrder;
    std::vector<std::string> contigsSorted;
    std::vector<std::unique_ptr<SiteTarget>> siteTargets;
    std::unique_ptr<Segments> snpSegments;
    std::vector<double> minorFractions;
    std::vector<double> signalCache;
    double cacheBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;

    // The run's task pool, or null: logLikelihood then sums its segments on
    // the calling thread alone. Its result is the same bit for bit either
    // way, whatever the number of threads.
    thread_coop* coop = nullptr;
    // The sites of one pool task of logLikelihood (whole segments, so a task
    // may hold more), taken by indexSegments: well above the cost of
    // queueing a task, and small enough that a genome's sites keep the pool
    // busy.
    size_t chunkSites = 16384;

    // What the last segment and fitParameters did.
    int segmentations = 0;
    int fitPasses = 0;
    // The directory of the debug dumps, made on the first one.
    std::string debugDir;

private:
    // The sites of one pool task of the per-site steps (the signal's
    // searches, the outlier terms).
    static constexpr size_t kSitePiece = 8192;
    // Runs fn(first, end) over [0, n) in pieces of `piece` on the pool, or
    // over all of it on the calling thread without one; fn must write only
    // what belongs to its own range.
    void forPieces(size_t n, size_t piece, const std::function<void(size_t, size_t)>& fn) const;

    void writeSignalDump(const std::vector<double>& values);
    void writeSegmentDump();
    std::string debugFile(const char* base);

    // Per site, the lnΓ(a + 1), lnΓ(r + 1) and lnΓ(a + r + 2) of its outlier
    // term, which the fits would otherwise recompute at every evaluation.
    struct OutlierTerms {
        double altTerm, refTerm, depthTerm;
    };
    std::vector<OutlierTerms> outlierTerms_;

    // One distinct count pair of a segment, with a site that has it.
    struct CountPair {
        int alt, ref, site;
    };
    // Segment i's sites [first, end), its pairs pairs_[pairBegin, pairEnd)
    // and, per site in order, its pair's slot in pairSlots_[slotBegin, ...).
    struct SegmentIndex {
        int first = 0, end = 0;
        size_t pairBegin = 0, pairEnd = 0, slotBegin = 0;
    };
    std::vector<SegmentIndex> segmentIndex_;
    std::vector<CountPair> pairs_;
    std::vector<uint32_t> pairSlots_;
    // The pairs' terms of the last evaluation, each segment in its own
    // range: a scratch area, so that evaluations of distinct segments may
    // run at once.
    mutable std::vector<double> pairTerms_;
    // Segments [chunkStarts_[j], chunkStarts_[j + 1]) make one pool task of
    // logLikelihood; each segment's sum goes to segmentSums_ and the total
    // adds them in segment order, as the serial loop does.
    std::vector<size_t> chunkStarts_;
    mutable std::vector<double> segmentSums_;
};

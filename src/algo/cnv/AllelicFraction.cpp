/*
 * Splits heterozygous sites into segments of like allele balance and fits a reference-bias model
 * with one minor fraction per segment. Pileup records are grouped by contig, given per-site tables
 * and a signal, and then segmented and refitted in turn, since the signal depends on the fitted
 * mean bias. Grouping must precede the site setup, and the index of count pairs must be rebuilt
 * when the segments change. Work on the pool writes to separate slots and sums are added in a
 * fixed order, so the number of threads does not change the results.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "algo/Algo.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/Somdosage.h"
#include "algo/cnv/TableLine.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/coop/thread_coop.h"

BrentOptimizer copyNumberOptimizer(1000, 0.001, 0.001);
// State 0: the seed whose XOR with the multiplier is 0.
JavaUtil::Random copyNumberRandom(0x5DEECE66DLL);

namespace {

// lgamma writes the global signgam; lgamma_r does not.
double logGamma(double x) {
    // Pool threads call this at the same time, so a shared signgam would be a data race; the sign
    // goes to a local and is dropped.
    int sign = 0;
    return lgamma_r(x, &sign);
}

// The lower bound of every site's signal: the log transform of the
// segmentation drops values that are not positive, and the SNP segments'
// site indices must keep pointing at the same sites.
constexpr double kLeastSignal = 1e-6;

// A fraction with its two logarithms, which the sums over a segment's sites
// take once.
struct Fraction {
    // Members are initialised in the order declared and both logarithms read f, so f has to stay
    // first.
    double f, logF, logOneMinusF;
    explicit Fraction(double fraction) : f(fraction), logF(std::log(f)), logOneMinusF(std::log(1 - f)) {}
};

// The mode-matched approximation with α ln β - lnΓ(α) given, so the sums
// over sites compute it once.
double hetLogLikelihoodWith(int a, int r, double alpha, double beta, double gammaTerm, const Fraction& fraction) {
    // The site's bias has a gamma prior (alpha, beta) and is integrated out. lambda0 is the
    // positive root of the quadratic that puts the integrand at its mode. With alpha = beta = 10,
    // a = r = 10 and f = 0.5, g is 5.5 and lambda0 = (sqrt(190 + 30.25) - 5.5) / 10, about 0.934.
    const double f = fraction.f;
    const double g = (a - alpha + 1) * (1 - f) + beta * f;
    const double lambda0 = (std::sqrt(4 * beta * f * (1 - f) * (alpha + r - 1) + g * g) - g) / (2 * beta * (1 - f));
    const double s = (1 - f) / ((1 - f) * lambda0 + f);
    // kappa is the second derivative of the log integrand at lambda0. A gamma density with shape
    // rho and rate -kappa * lambda0 has the same mode and curvature, and its integral is known in
    // closed form. In the example above kappa is about -16.4 and rho about 15.3.
    const double kappa = s * (a + r) * s - (alpha + r - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    return (-kappa * lambda0 - beta) * lambda0 +
           (gammaTerm + a * fraction.logF + r * fraction.logOneMinusF + std::log(lambda0) * (alpha + r - rho)) -
           (a + r) * std::log((1 - f) * lambda0 + f) + logGamma(rho) - rho * std::log(-kappa * lambda0);
}

// ln(e^x + e^y + e^z) by the largest term.
double logSumExp3(double o, double t1, double t2) {
    // Taking the largest term out keeps the sum from vanishing: three terms of -800 would each
    // give exp = 0 and a logarithm of minus infinity, whereas shifted they give -800 + ln 3.
    const double m = std::max(o, std::max(t1, t2));
    return m + std::log((std::exp(o - m) + std::exp(t1 - m)) + std::exp(t2 - m));
}

}  // namespace

std::vector<HetPileup> readHetPileups(const std::string& path, const ContigLengths* lengths) {
    // A pileup table may come gzipped, whatever its name.
    DataLines lines(path, readkind::kPileupTable);
    if (!lines.opened())
        throw std::invalid_argument("Failed to open tumor pileup file. " + path + ": " + strerror(lines.openError()));
    std::vector<HetPileup> list;
    std::vector<std::string_view> fields;
    for (;;) {
        try {
            if (!lines.next()) break;
        } catch (const std::runtime_error& e) {
            // The reason beneath the table's own message.
            throw std::runtime_error(std::string("Ill-formed tumor pileup file.\n") + e.what());
        }
        const long lineNo = lines.number();
        const std::string& text = lines.line();
        // Comment lines and the column header are skipped before any field is parsed.
        if (text[0] == '#' || text.compare(0, 6, "CONTIG") == 0) continue;
        const std::string_view line = tableLineText(text.data(), text.size());
        if (line.empty()) continue;
        splitTableFields(line, fields);
        const TableLine at{path.c_str(), lineNo};
        if (fields.size() < 4) at.fail("Ill-formed tumor pileup file.");
        // 0 would wrap to the largest position.
        const uint32_t position = at.position("POSITION", fields[1], 1);
        const int32_t refCount = at.count("REF_COUNT", fields[2]);
        const int32_t altCount = at.count("ALT_COUNT", fields[3]);
        // The site's signal would be undefined.
        if (refCount == 0 && altCount == 0) at.fail("reference and alternate counts are both 0.");
        if (lengths) at.onContig(*lengths, fields[0], position);
        // The table counts positions from 1, the list from 0: POSITION 1 is stored as 0. The
        // fields are views, so the contig is copied into a string of its own.
        list.push_back({std::string(fields[0]), position - 1, refCount, altCount});
    }
    // Without a site every allele fraction of the model would be NaN.
    if (list.empty()) throw std::runtime_error(errorMessage("%s: the tumor pileup file has no site\n", path.c_str()));
    return list;
}

double hetLogLikelihood(int a, int r, double alpha, double beta, double f) {
    return hetLogLikelihoodWith(a, r, alpha, beta, alpha * std::log(beta) - logGamma(alpha), Fraction(f));
}

double hetTwoHypothesisLogLikelihood(int a, int r, double lambda, double f) {
    // t1 takes the reference allele as the one with fraction f, t2 the alternate allele; lambda
    // scales the reference side in both.
    const double t1 =
        (std::log(f) + std::log(lambda)) * r + std::log(1 - f) * a - (a + r) * std::log(1 - f + f * lambda);
    const double t2 =
        (std::log(1 - f) + std::log(lambda)) * r + std::log(f) * a - (a + r) * std::log((1 - f) * lambda + f);
    const double hi = std::max(t1, t2);
    // The sum of both likelihoods with the larger taken out, so equal terms give t1 + ln 2. No
    // prior of one half is applied; as a constant it would not move the maximum over f.
    return hi + std::log(std::exp(std::min(t1, t2) - hi) + 1);
}

AllelicFraction::AllelicFraction() = default;
AllelicFraction::~AllelicFraction() = default;

void AllelicFraction::groupByContig() {
    contigsInOrder.clear();
    // One entry per run of equal names, so a contig that comes back after another one is listed
    // again.
    for (size_t i = 0; i < input.size(); ++i)
        if (i == 0 || input[i].contig != input[i - 1].contig) contigsInOrder.push_back(input[i].contig);
    // Names compare as text, so chr10 sorts before chr2. The sort of the sites below uses the same
    // comparison, and within a contig they keep their input order rather than being sorted by
    // position.
    contigsSorted = contigsInOrder;
    std::sort(contigsSorted.begin(), contigsSorted.end());
    // A stable sort by name: a contig whose records come in several runs
    // keeps all of them, in input order, rather than its first run once per
    // listing.
    hets = input;
    std::stable_sort(hets.begin(), hets.end(),
                     [](const HetPileup& x, const HetPileup& y) { return x.contig < y.contig; });
}

void AllelicFraction::forPieces(size_t n, size_t piece, const std::function<void(size_t, size_t)>& fn) const {
    // Rounds up: 10 items in pieces of 4 make 3 pieces, 0-4, 4-8 and 8-10. A piece size of 0, a
    // single piece or no pool gives one call over the whole range on the calling thread, and n = 0
    // gives no call. fn may write only what belongs to its own range.
    const size_t pieces = piece == 0 ? 0 : (n + piece - 1) / piece;
    if (!coop || coop->threads.empty() || pieces < 2) {
        if (n > 0) fn(0, n);
        return;
    }
    // The tasks hold fn, n and piece by reference, so the wait below must finish before this call
    // returns.
    std::vector<std::future<void>> tasks =
        coop->submit_all(pieces, [&](size_t j) { fn(j * piece, std::min(n, (j + 1) * piece)); });
    coop->wait_all(tasks.data(), tasks.data() + tasks.size());
}

void AllelicFraction::initSites() {
    // Targets are appended in the order of hets, which makes a site's index the same in both. Run
    // this once, after groupByContig has filled hets.
    for (const HetPileup& h : hets)
        siteTargets.push_back(std::make_unique<SiteTarget>(
            SiteTarget{h.contig, h.position, h.position + 1, h.contig + "_" + std::to_string(h.position)}));
    outlierTerms_.assign(hets.size(), {});
    forPieces(hets.size(), kSitePiece, [this](size_t first, size_t end) {
        for (size_t k = first; k < end; ++k) {
            const HetPileup& h = hets[k];
            // Together, the first two less the third, these are ln B(a + 1, r + 1): the likelihood
            // of the counts averaged over a uniform allele fraction. Counts of 1 and 1 give -ln 6.
            // They depend on the counts alone, so no fit has to recompute them.
            outlierTerms_[k] = {logGamma(h.altCount + 1.0), logGamma(h.refCount + 1.0),
                                logGamma(h.altCount + h.refCount + 2.0)};
        }
    });
    // The optimiser is shared by the whole process, so its limits are set here rather than taken
    // over from earlier work.
    copyNumberOptimizer.maxIterations = 1000;
    copyNumberOptimizer.relativeThreshold = 0.001;
    copyNumberOptimizer.absoluteThreshold = 0.001;
    std::vector<double> signal = siteSignal(cacheBias);
    signalCache.insert(signalCache.end(), signal.begin(), signal.end());
    copyNumberRandom.setSeed(42);
}

std::vector<double> AllelicFraction::siteSignal(double bias) {
    // A miss computes the values without storing them, so the cache keeps belonging to cacheBias.
    if (!signalCache.empty() && std::abs(bias - cacheBias) < 1e-8) return signalCache;
    // Each site's search is its own; the optimiser keeps no state between
    // searches, so the sites go to the pool in pieces.
    std::vector<double> values(hets.size());
    forPieces(hets.size(), kSitePiece, [&](size_t first, size_t end) {
        for (size_t k = first; k < end; ++k) {
            const int a = hets[k].altCount, r = hets[k].refCount;
            // The alternate fraction folded to at most one half starts the search: 30 of 40 reads
            // give 0.75 and a start of 0.25. Sites with both counts 0 must not get here;
            // readHetPileups rejects them.
            const double c = static_cast<double>(a) / (a + r);
            double start = c < 0.5 ? c : 1 - c;
            // At 0 the likelihood is not finite: no search may start there.
            if (start < kLeastSignal) start = kLeastSignal;
            const double best = copyNumberOptimizer
                                    .optimize([&](double f) { return hetTwoHypothesisLogLikelihood(a, r, bias, f); },
                                              BrentOptimizer::kMaximize, 0, 0.5, start)
                                    .first;
            // Written so that a NaN result also fails the comparison and becomes the lower bound.
            values[k] = best > kLeastSignal ? best : kLeastSignal;
        }
    });
    return values;
}

std::string AllelicFraction::debugFile(const char* base) {
    // The directory is made at the first dump and remembered, so the later dumps of this object go
    // to the same place.
    if (debugDir.empty()) {
        // A directory of the run's own (mode 0700) rather than a fixed name
        // another user could have made first; kept for the reader after a
        // run that succeeds.
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/olvex_snp_segments_XXXXXX";
        if (!makeUniqueDir(pattern))
            throw std::runtime_error(
                errorMessage("Failed to create temporary directory %s: %s\n", pattern.c_str(), std::strerror(errno)));
        debugDir = pattern;
    }
    std::string path = Algo::tempfile(debugDir, base, 0);
    printMessage("Writing %s\n", displayName(path).c_str());
    return path;
}

namespace {

FILE* openDump(const std::string& path) {
    FILE* out = fopenCreated(path);
    if (!out)
        throw std::runtime_error(errorMessage("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
    return out;
}

void closeDump(FILE* out, const std::string& path) {
    if (const int err = closeWritten(out))
        throw std::runtime_error(errorMessage("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
}

}  // namespace

void AllelicFraction::writeSignalDump(const std::vector<double>& values) {
    const std::string path = debugFile("segmentation_signal");
    FILE* out = openDump(path);
    for (size_t i = 0; i < hets.size(); ++i)
        fprintf(out, "%s\t%u\t%g\n", hets[i].contig.c_str(), hets[i].position, values[i]);
    closeDump(out, path);
}

void AllelicFraction::writeSegmentDump() {
    const std::string path = debugFile("segments");
    FILE* out = openDump(path);
    for (size_t i = 0; i < segmentCount(); ++i) {
        auto [first, end] = segmentSites(i);
        if (first >= end) continue;
        // Both positions are those of sites in the segment, the last one included: sites at 100
        // and 200 give 100, 200 and a count of 2.
        fprintf(out, "%s\t%u\t%u\t%d\n", hets[first].contig.c_str(), hets[first].position, hets[end - 1].position,
                end - first);
    }
    closeDump(out, path);
}

void AllelicFraction::segmentSignal() {
    std::vector<double> values = siteSignal(meanBias);
    if (somdosageDebugLevel != 0) writeSignalDump(values);
    snpSegments.reset();
    std::vector<const Target*> markers;
    markers.reserve(siteTargets.size());
    // Only borrowed pointers are handed on; siteTargets keeps ownership and has to outlive the
    // segments. As markers and values follow the order of hets, a segment's start and end index
    // hets directly.
    for (const auto& t : siteTargets) markers.push_back(t.get());
    auto segments = std::make_unique<Segments>(std::move(markers), nullptr);
    segments->coop = coop;
    segments->values = std::move(values);
    segments->prepare(true, true);
    segments->segment();
    // Stored only once segmentation has finished: if it throws, snpSegments stays null and
    // segmentCount gives 0.
    snpSegments = std::move(segments);
    if (somdosageDebugLevel != 0) writeSegmentDump();
}

void AllelicFraction::segment(int maxIter) {
    std::vector<std::vector<int>> history;
    segmentations = 0;
    for (int k = 0;;) {
        segmentSignal();
        ++segmentations;
        std::vector<int> breaks;
        // A segmentation is known by its inner boundaries: segments 0-40, 40-90 and 90-120 give 40
        // and 90.
        for (size_t i = 0; i + 1 < segmentCount(); ++i) breaks.push_back(segmentSites(i).second);
        // The whole history is searched, not just the last entry, so a cycle such as A, B, A ends
        // the loop as well as a repeat of A.
        if (std::find(history.begin(), history.end(), breaks) != history.end()) {
            segmentSignal();
            ++segmentations;
            break;
        }
        history.push_back(std::move(breaks));
        // With maxIter 3 there are at most three different segmentations and two fits between
        // them; 0 sets no limit, as k is at least 1 here. Neither way out fits the final segments,
        // so fitParameters has to follow before the likelihoods are used.
        if (++k == maxIter) break;
        fitParameters();
    }
    if (somdosageDebugLevel != 0) {
        printMessageText("SNP segmentation result:\n");
        for (size_t i = 0; i < segmentCount(); ++i) {
            auto [first, end] = segmentSites(i);
            if (first >= end) continue;
            printMessage("%u: %s %u -> %u\n", static_cast<unsigned>(i), hets[first].contig.c_str(),
                         hets[first].position, hets[end - 1].position + 1);
        }
    }
}

double AllelicFraction::fitParameters() {
    // Each fit starts from the same fixed values, so its outcome depends on the segments and not
    // on what an earlier fit left behind.
    meanBias = 1.0;
    cacheBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    initMinorFractions();
    // Has to come after a new segmentation and before the first likelihood, which reads the index
    // and its scratch space.
    indexSegments();
    double previous = 0, change = 0;
    for (int t = 1;; ++t) {
        // The three searches all see the previous pass's values; the results are assigned only
        // afterwards. Assigning each at once would make the outcome depend on their order. The
        // minor fractions are then fitted under the new values.
        const double m = fitMeanBias();
        const double v = fitBiasVariance();
        const double o = fitOutlierProbability();
        meanBias = m;
        biasVariance = v;
        outlierProbability = o;
        fitMinorFractions();
        double total = 0;
        for (size_t i = 0; i < segmentCount(); ++i)
            total += segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, minorFractions[i]);
        change = std::abs(total - previous);
        previous = total;
        // The first pass is compared with 0, not with a real total, so it cannot count as
        // converged. A returned change of 0.5 or more, or NaN, means that the limit of 50 passes
        // ended the fit.
        if ((t >= 2 && change < 0.5) || t == 50) {
            fitPasses = t;
            return change;
        }
    }
}

void AllelicFraction::initMinorFractions() {
    minorFractions.assign(segmentCount(), 0.5);
    // Segment by segment, each sum in site order: the same for any pieces.
    forPieces(segmentCount(), 1, [this](size_t firstSegment, size_t endSegment) {
        for (size_t i = firstSegment; i < endSegment; ++i) {
            auto [first, end] = segmentSites(i);
            if (first >= end) continue;
            double s = 0, d = 0;
            for (int k = first; k < end; ++k) {
                const double a = hets[k].altCount, r = hets[k].refCount;
                // p is the posterior probability, under a uniform prior, that the alternate
                // fraction is below one half. The site adds its expected minor count: for 10
                // alternate and 30 reference reads p is close to 1, so s grows by about 10 and the
                // segment alone would start at 11 / 42, about 0.26. A segment without sites keeps
                // 0.5.
                const double p = boost::math::ibeta(a + 1, r + 1, 0.5);
                s += (1 - p) * r + p * a;
                d += r + a;
            }
            minorFractions[i] = (1 + s) / (d + 2);
        }
    });
}

// The three searches for global parameters run one after another, and only the likelihood inside
// them uses the pool. They cannot overlap, because logLikelihood writes shared scratch.
double AllelicFraction::fitMeanBias() const {
    return copyNumberOptimizer
        .optimize([this](double x) { return logLikelihood(x, biasVariance, outlierProbability); },
                  BrentOptimizer::kMaximize, 0, 5, meanBias)
        .first;
}

double AllelicFraction::fitBiasVariance() const {
    return copyNumberOptimizer
        .optimize([this](double x) { return logLikelihood(meanBias, x, outlierProbability); },
                  BrentOptimizer::kMaximize, 0, 1, biasVariance)
        .first;
}

double AllelicFraction::fitOutlierProbability() const {
    return copyNumberOptimizer
        .optimize([this](double x) { return logLikelihood(meanBias, biasVariance, x); }, BrentOptimizer::kMaximize, 0,
                  0.1, outlierProbability)
        .first;
}

void AllelicFraction::fitMinorFractions() {
    // Each segment's search is its own and its likelihood writes only its
    // own scratch range: the segments go to the pool.
    std::vector<double> fitted(segmentCount());
    // Pieces of one segment let threads take new work as they finish, since segments differ in
    // their number of sites. The old fractions serve as starting points until all searches are
    // done.
    forPieces(segmentCount(), 1, [&](size_t firstSegment, size_t endSegment) {
        for (size_t i = firstSegment; i < endSegment; ++i)
            fitted[i] = copyNumberOptimizer
                            .optimize(
                                [&](double x) {
                                    return segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, x);
                                },
                                BrentOptimizer::kMaximize, 0, 0.5, minorFractions[i])
                            .first;
    });
    minorFractions = std::move(fitted);
}

size_t AllelicFraction::segmentCount() const { return snpSegments ? snpSegments->segments.size() : 0; }

std::pair<int, int> AllelicFraction::segmentSites(size_t i) const {
    const Segment& s = *snpSegments->segments[i];
    // An unset or empty range becomes 0, 0, so callers need only test first >= end. Otherwise the
    // range is half-open, and i must be below segmentCount.
    if (s.start < 0 || s.end <= s.start) return {0, 0};
    return {s.start, s.end};
}

void AllelicFraction::indexSegments() {
    segmentIndex_.clear();
    pairs_.clear();
    pairSlots_.clear();
    std::unordered_map<uint64_t, uint32_t> slotOf;
    for (size_t i = 0; i < segmentCount(); ++i) {
        auto [first, end] = segmentSites(i);
        SegmentIndex index{first, end, pairs_.size(), pairs_.size(), pairSlots_.size()};
        slotOf.clear();
        for (int k = first; k < end; ++k) {
            const HetPileup& h = hets[k];
            // Both counts packed into one key, alternate in the upper half. The cast to unsigned
            // keeps a sign from spreading into the other half.
            const uint64_t key =
                static_cast<uint64_t>(static_cast<uint32_t>(h.altCount)) << 32 | static_cast<uint32_t>(h.refCount);
            // Slots count from the segment's own first pair. Sites with counts 5/7, 6/6 and 5/7
            // give two pairs and the slots 0, 1, 0. The site kept with a pair is the first that
            // has it; any other would do, as the outlier terms depend only on the counts.
            auto [at, added] = slotOf.emplace(key, static_cast<uint32_t>(pairs_.size() - index.pairBegin));
            if (added) pairs_.push_back({h.altCount, h.refCount, k});
            pairSlots_.push_back(at->second);
        }
        index.pairEnd = pairs_.size();
        segmentIndex_.push_back(index);
    }
    pairTerms_.assign(pairs_.size(), 0);
    chunkStarts_.assign(1, 0);
    size_t sites = 0;
    for (size_t i = 0; i < segmentIndex_.size(); ++i) {
        sites += segmentIndex_[i].end - segmentIndex_[i].first;
        // Groups whole segments into pool tasks of at least chunkSites sites, except perhaps the
        // last. If chunkSites were 100, segments of 60, 50 and 30 sites would give the starts 0, 2
        // and 3, the final entry being the end of the last chunk.
        if (sites >= chunkSites && i + 1 < segmentIndex_.size()) {
            chunkStarts_.push_back(i + 1);
            sites = 0;
        }
    }
    chunkStarts_.push_back(segmentIndex_.size());
    segmentSums_.assign(segmentIndex_.size(), 0);
}

double AllelicFraction::segmentLogLikelihood(size_t i, double meanBias, double biasVariance, double outlierProbability,
                                             double minorFraction) const {
    // Turns mean and variance into the gamma's shape and rate: 1.0 and 0.1 give alpha = beta = 10.
    // The parameters hide the members of the same names, so a search can try values without
    // storing them.
    const double alpha = meanBias * meanBias / biasVariance;
    const double beta = meanBias / biasVariance;
    const double gammaTerm = alpha * std::log(beta) - logGamma(alpha);
    const double logOutlier = std::log(outlierProbability);
    // An inlier site is equally likely to have either allele as the minor one, so an outlier
    // probability of 0.01 leaves 0.495 for each case.
    const double logHalfInlier = std::log((1 - outlierProbability) / 2);
    auto [first, end] = segmentSites(i);
    if (first >= end) return 0;
    const Fraction minor(minorFraction), major(1 - minorFraction);
    auto siteTerm = [&](int a, int r, int k) {
        const OutlierTerms& c = outlierTerms_[k];
        const double o = logOutlier + c.altTerm + c.refTerm - c.depthTerm;
        const double t1 = logHalfInlier + hetLogLikelihoodWith(a, r, alpha, beta, gammaTerm, minor);
        const double t2 = logHalfInlier + hetLogLikelihoodWith(a, r, alpha, beta, gammaTerm, major);
        return logSumExp3(o, t1, t2);
    };
    double sum = 0;
    // The index is used only while its range matches the current segment; after a new segmentation
    // without indexSegments, a changed range falls through to the plain loop.
    if (i < segmentIndex_.size() && segmentIndex_[i].first == first && segmentIndex_[i].end == end) {
        // The terms of equal count pairs are equal, bit for bit: summing
        // them in site order gives the site-by-site sum exactly.
        const SegmentIndex& index = segmentIndex_[i];
        // Scratch shared through a const method: each segment has its own range, so different
        // segments may run in parallel but the same one may not.
        double* terms = pairTerms_.data() + index.pairBegin;
        for (size_t p = index.pairBegin; p < index.pairEnd; ++p)
            terms[p - index.pairBegin] = siteTerm(pairs_[p].alt, pairs_[p].ref, pairs_[p].site);
        const uint32_t* slot = pairSlots_.data() + index.slotBegin;
        for (int k = first; k < end; ++k) sum += terms[slot[k - first]];
        return sum;
    }
    for (int k = first; k < end; ++k) sum += siteTerm(hets[k].altCount, hets[k].refCount, k);
    return sum;
}

double AllelicFraction::logLikelihood(double meanBias, double biasVariance, double outlierProbability) const {
    const size_t chunks = chunkStarts_.empty() ? 0 : chunkStarts_.size() - 1;
    // The size test keeps the tasks from using chunks made for another segmentation; in that case
    // the serial loop below does the work.
    if (coop && !coop->threads.empty() && chunks > 1 && segmentSums_.size() == segmentCount()) {
        std::vector<std::future<void>> tasks =
            coop->submit_all(chunks, [this, meanBias, biasVariance, outlierProbability](size_t j) {
                for (size_t i = chunkStarts_[j]; i < chunkStarts_[j + 1]; ++i)
                    segmentSums_[i] =
                        segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, minorFractions[i]);
            });
        coop->wait_all(tasks.data(), tasks.data() + tasks.size());
        double sum = 0;
        // Added in segment order after all tasks are done, which gives the serial loop's sum to
        // the last bit. Sums per chunk would round differently and could move the optimiser's
        // path.
        for (double s : segmentSums_) sum += s;
        return sum;
    }
    double sum = 0;
    for (size_t i = 0; i < segmentCount(); ++i)
        sum += segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, minorFractions[i]);
    return sum;
}

/*
 * Assembles a region by building one k-mer graph at the smallest size and then growing its path
 * graph one base at a time, so the reads are threaded only once. configure works out depth and
 * significance limits, and setParam hands them to the assembler before runLocalAssembly. That call
 * may raise the smallest k-mer size and the pruning limit, then runs assemble and, if its status
 * is 2, findHaplotype. Growth goes on while the graph has a cycle or a long indel, and otherwise
 * up to the largest size or until no further change of topology is expected.
 */
#include "algo/assembler/MultiKmerAssembler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphDot.h"
#include "algo/assembler/GraphPruning.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeCigars.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/KmerPathGraphBuild.h"
#include "algo/assembler/ReadThreading.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/Logger.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"

std::unique_ptr<GRAPH::ReadSequenceList> MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                      const Haplotype* ref,
                                                                      const std::vector<const Haplotype*>& given,
                                                                      FILE* debugFile, int minLength,
                                                                      const std::vector<double>& activity) {
    // The mask lives on this stack frame and points at the caller's `activity`, so the returned
    // list must not keep a reference to either.
    const MismatchMask mask{&activity, activityThreshold, maskInactiveMismatches};
    return buildReadSequenceList(clips, ref, given, debugFile, minLength, &mask);
}

// Fills `record` for k-mer size k and reads of length L: the first depth tried at which seeing a
// k-mer in fewer than p reads is less likely than m, and a matching z-score. The checks come
// before the first write, so a throw leaves `record` unchanged.
void MultiKmerParam::configure(int k, int p, MultiKmerParam& record, double f, double m, double L) {
    // Each search below ends only when its target can be reached: a k-mer
    // that reads can cover, a missing rate above 0 and below 1.
    if (!(f > 0 && f <= 1))
        throw std::invalid_argument(errorMessage("MultiKmerParam: allele fraction %g is not in (0, 1]", f));
    // Like the other checks, this is written as a negated comparison so that NaN is refused as
    // well.
    if (!(m > 0 && m < 1))
        throw std::invalid_argument(errorMessage("MultiKmerParam: k-mer missing rate %g is not in (0, 1)", m));
    // Chance that a read carries the allele and covers the whole k-mer. With f = 0.5, L = 150 and
    // k = 25 it is 0.5 * 125 / 150, about 0.417.
    const double cover = f * (L - k) / L;
    if (!(cover > 0))
        throw std::invalid_argument(
            errorMessage("MultiKmerParam: reads of length %g cannot cover a k-mer of size %d", L, k));

    record.alleleFraction = f;
    record.missingRate = m;
    record.log10MissingRate = std::log10(m);
    const double q = std::log10(cover);
    // Depths go 10, 15, 20 and so on. With a cover of 0.417, p = 2 and m = 0.01, depth 10 gives a
    // chance of about 0.037 and is too low; depth 15 gives about 0.004, so the threshold is 15.
    int32_t d = 10;
    while (!(record.log10MissingRate > log10FewerCovering(d, q, p))) d += 5;
    record.depthThreshold = d;

    // Past about z = 8.3 the distribution function is 1 in doubles, so for a
    // missing rate below the rounding of 1 - m the first z that reaches 1 is
    // taken.
    double z = 3.0;
    // phi is the standard normal distribution function at z. For m = 0.01 the start value 3.0
    // already passes (0.99865 > 0.99); for m = 0.001 it does not, and 3.2 is taken (0.99931 >
    // 0.999).
    for (;;) {
        const double phi = 0.5 * std::erfc(-z / 1.4142135623730951);
        if (phi > 1 - m || phi >= 1) break;
        z += 0.2;
    }
    record.zScore = z;
}

// Log10 of the binomial chance that fewer than `count` of `depth` reads cover a k-mer, summed over
// 0 to count - 1 covering reads. Working in logs keeps very small chances from vanishing. The
// result 0.0 stands for certainty, and a NaN cover, the logarithm of a negative number, gets it
// too.
double log10FewerCovering(int depth, double log10Cover, int count) {
    // Fewer than `count` of fewer than `count` reads is certain, and so is
    // missing a k-mer that no read can cover.
    if (count > depth || !(log10Cover > -std::numeric_limits<double>::infinity())) return 0.0;
    double sum = log10BinomialProb(depth, 0, log10Cover);
    for (int i = 1; i < count; ++i) sum = log10AddApprox(sum, log10BinomialProb(depth, i, log10Cover));
    return sum;
}

// The number of covering reads that a true k-mer should reach except with a chance of about
// `missingRate`. A large mean uses the normal approximation: depth 400 and cover 0.25 give a mean
// of 100, and with z = 3 the answer is 100 - 3 * sqrt(75), cut to 74.
int32_t expectedCoverCount(double depth, double cover, double missingRate, double zScore) {
    const double lambda = depth * cover;
    if (lambda >= 100) return int32_t(lambda - zScore * std::sqrt((1 - cover) * lambda));
    // Small means use the Poisson distribution. Dividing the target by exp(-lambda) once lets the
    // loop add plain lambda^g / g! terms. For lambda = 10 and a rate of 0.01 the target is about
    // 220; the sums 1, 11, 61 and 227.7 reach it at g = 3.
    const double wanted = missingRate / std::exp(-lambda);
    double sum = 1, term = 1;
    int32_t g = 0;
    while (sum < wanted) {
        ++g;
        term *= lambda / g;
        // A sum that no longer grows cannot reach the target (a missing rate
        // of 1 or more); the count reached is the answer.
        if (sum + term == sum) break;
        sum += term;
    }
    return g;
}

void MultiKmerAssembler::setParam(const MultiKmerParam& record, int depth) {
    param = record;
    minDepth = depth;
}

// Raises minKmerSize in steps of 5 while it is below 60% of the read length and the depth still
// supports the larger k-mer; with reads of 150 the growth from 25 can reach 90. Both values
// changed here are members and are never lowered, so a later run on the same object starts from
// them.
void MultiKmerAssembler::estimateParameter(int averageReadLength) {
    const double n = averageReadLength;
    double c = minKmerSize;
    while (0.6 * n > c) {
        // For very short reads n - (c + 5) can be zero or negative. The logarithm is then minus
        // infinity or NaN, log10FewerCovering answers 0.0, and the next line ends the growth.
        const double q = std::log10((n - (c + 5)) * param.alleleFraction / n);
        // Leaving here keeps the last size that passed and skips the pruneFactor update below,
        // which is meant for growth stopped by read length and not by depth.
        if (log10FewerCovering(minDepth, q, pruneFactor) > param.log10MissingRate) return;
        minKmerSize = int32_t(c) + 5;
        c = minKmerSize;
    }
    const double e = (n - c) * param.alleleFraction / n;
    const int32_t g = expectedCoverCount(minDepth, e, param.missingRate, param.zScore);
    // The cap applies to the new estimate only; a pruneFactor that is already above maxPruneFactor
    // stays as it is.
    pruneFactor = std::max(pruneFactor, std::min(g, maxPruneFactor));
}

void MultiKmerAssembler::runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                                          AssemblyResultSet& result) {
    // The raised limit is kept in the object. It also decides in assemble whether the region is
    // tried at all, since a reference shorter than maxKmerSize is turned down there.
    maxKmerSize = std::max(maxKmerSize, list.maxLength);
    int averageReadLength = 0;
    {
        OLVEX_PROFILE_SCOPE("\"estimateParameter\"");
        // Without reads the average stays 0, and estimateParameter then takes no growth step.
        if (list.readSequenceCount > 0) averageReadLength = int(list.totalLength / list.readSequenceCount);
        if (minDepth >= param.depthThreshold) estimateParameter(averageReadLength);
    }
    if (debugFlags & 4)
        printMessage(
            "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d "
            "maxKmerSize=%d pruneFactor=%d\n",
            minDepth, param.alleleFraction, averageReadLength, minKmerSize, maxKmerSize, pruneFactor);
    // Comes before assembly, so the region keeps its reference haplotype on each of the exits
    // below.
    result.add(ref);
    std::unique_ptr<AssembleResult> assembled;
    try {
        OLVEX_PROFILE_SCOPE("\"assemble\"");
        assembled = assemble(list, *ref);
    } catch (const std::exception& e) {
        if (debugFlags != 0) {
            Logger& log = assemblerLogger();
            log.engine->log(kLogError, e.what(), log.tag);
        }
        return;
    }
    // The early exits of assemble return a result whose status was not set to 2, so they end here
    // without haplotypes.
    if (assembled->status == 2) {
        OLVEX_PROFILE_SCOPE("\"findHaplotype\"");
        findHaplotype(*assembled, *ref, result, list);
    }
}

std::unique_ptr<AssembleResult> MultiKmerAssembler::assemble(const GRAPH::ReadSequenceList& list,
                                                             const Haplotype& ref) {
    auto out = std::make_unique<AssembleResult>();
    if (int64_t(ref.len) < int64_t(maxKmerSize) || maxKmerSize < minKmerSize) return out;
    const bool graphDebug = debug || (debugFlags & 4) != 0;
    const bool stderrDebug = (debugFlags & 4) != 0;
    // Two buffers that swap roles: each growth step reads one and writes the other. The conversion
    // fills `b` first, which is why `cur` starts there.
    auto a = std::make_unique<GRAPH::KmerPathGraph>();
    auto b = std::make_unique<GRAPH::KmerPathGraph>();
    {
        // The graph's vertices point into the factory: it goes first.
        KMerFactory factory;
        int32_t counter = 0;
        GRAPH::ReadSequenceKmerGraphBuilder builder(minKmerSize, &factory, &list, false, 1, true, debug,
                                                    minBaseQuality);
        std::unique_ptr<GRAPH::SeqKmerGraph> graph;
        {
            OLVEX_PROFILE_SCOPE("\"assemble_buildGraph\"");
            // With one vertex per k-mer, a repeat shows up as a cycle: at size 3, ACACA runs ACA,
            // CAC and back to ACA. That is no reason to reject here, since the growth below
            // lengthens the k-mers until the cycle is gone.
            graph = builder.buildGraphAllUnique(&counter, debugFlags);
        }
        const std::string locus = graphDebug ? ref.genomeLoc.toString() : std::string();
        if (graphDebug)
            printKmerGraph(*graph, GRAPH::graphFileName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot",
                                                        locus.c_str(), minKmerSize));
        // Counts the vertices that the conversion would turn into k-mers of the path graph, the
        // reference ends included. It is taken after pruning, which removes branches, and before
        // the conversion, so an oversized graph is dropped without paying for that step.
        int64_t branching = 0;
        {
            OLVEX_PROFILE_SCOPE("\"assemble_kg_op1\"");
            GRAPH::pruneLowWeightChains(pruneFactor, *graph);
            for (auto [it, end] = boost::vertices(*graph); it != end; ++it) {
                const int32_t id = graph->vertexData(*it).kmerId;
                branching += boost::in_degree(*it, *graph) != 1 || boost::out_degree(*it, *graph) != 1 ||
                             id == graph->refSourceKmer || id == graph->refSinkKmer;
            }
        }
        if (graphDebug)
            printKmerGraph(*graph, GRAPH::graphFileName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot",
                                                        locus.c_str(), minKmerSize, pruneFactor, int(branching)));
        if (branching > maxNonPathVertices) {
            Logger& log = assemblerLogger();
            log.print(kLogWarn, "failed to assemble %s due to big non_path_vertex_num %d\n",
                      ref.genomeLoc.toString().c_str(), int(branching));
            return out;
        }
        {
            OLVEX_PROFILE_SCOPE("\"assemble_convert_kmergarph\"");
            GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, *b, builder);
        }
        if (graphDebug) {
            printMessageText("Converted ");
            b->print(messageFile());
        }
    }

    auto isolated = std::make_unique<std::vector<HaplotypeInfo>>();
    GRAPH::KmerPathGraph* cur = b.get();
    GRAPH::KmerPathGraph* next = a.get();
    int32_t k = minKmerSize;
    // Starting with checkLoop on makes the first pass look for a cycle. Once none is found the
    // flag stays off and later graphs are not tested again; longIndel is first set in that same
    // pass.
    bool checkLoop = true, longIndel = false;
    int32_t topChange = 0;
    bool stoppedEarly = false;
    // In the body `cur` has size k - 1 and `next` is built at size k. Either flag carries growth
    // past maxKmerSize, where only the reference length bounds it.
    while (++k <= maxKmerSize || checkLoop || longIndel) {
        // The reference must keep two k-mers, a source and a sink, or the
        // next graph has no reference path. Growth forced that far by a
        // cycle (a region that is all tandem repeat) leaves a graph whose
        // haplotypes cannot be enumerated: the region gets none.
        if (k >= int32_t(ref.len)) {
            if (checkLoop && cur->hasLoop()) {
                if (stderrDebug) printMessageText("Graph has loop at the reference length\n");
                return out;
            }
            break;
        }
        bool forced;
        {
            OLVEX_PROFILE_SCOPE("\"assemble_kp_fixup\"");
            // A cycle or long indel sets `connect` off and `forced` on, so paths are joined only
            // where a read or the reference shows the junction. Otherwise a lone in-path or
            // out-path is enough for a join, and growth may stop early.
            bool connect;
            bool indelDecision = false;
            if (checkLoop) {
                checkLoop = cur->hasLoop();
                if (checkLoop) {
                    connect = false;
                    forced = true;
                    if (stderrDebug) printMessageText("Graph has loop\n");
                } else {
                    longIndel = cur->hasLongIndel(maxIndelDifference);
                    indelDecision = true;
                }
            } else if (longIndel) {
                longIndel = cur->hasLongIndel(maxIndelDifference);
                indelDecision = true;
            } else {
                connect = true;
                forced = false;
            }
            if (indelDecision) {
                if (longIndel) {
                    connect = false;
                    forced = true;
                    if (stderrDebug) printMessageText("Graph has long indel\n");
                } else {
                    // indelDecision is set only where checkLoop is false, so these two lines give
                    // connect = true and forced = false.
                    connect = !checkLoop;
                    forced = checkLoop;
                }
            }
            // Isolated k-mers are collected once k reaches a third of maxKmerSize, in whole
            // numbers: for 150, from k = 50 on. Shorter ones are dropped.
            GRAPH::fixupKmerPathGraph(*cur, *next, *isolated, maxKmerSize / 3 <= k, graphDebug, connect);
        }
        if (!forced) {
            checkLoop = false;
            // The last answer holds until k passes it. If the next change was put at 45, the graph
            // is not asked again before k = 46.
            if (topChange < k) {
                OLVEX_PROFILE_SCOPE("\"assemble_kp_check\"");
                topChange = next->nextTopologyChange(maxKmerSize);
                if (stderrDebug) printMessage("next_kmersize_top_change is %d\n", topChange);
                // No change is expected before the largest size, so further growth would not alter
                // the topology. This break comes before the swap, which leaves the newest graph in
                // `next`.
                if (topChange >= maxKmerSize) {
                    stoppedEarly = true;
                    break;
                }
            }
            longIndel = false;
        }
        // The old graph becomes the buffer for the next step; its paths' bases have moved out, and
        // fixupKmerPathGraph clears it before writing.
        std::swap(cur, next);
    }
    GRAPH::KmerPathGraph* final = stoppedEarly ? next : cur;
    out->status = 2;
    // `final` is a raw pointer, so the address tells which of the two owners has to give up its
    // graph; the other graph is freed on return.
    out->graph = final == a.get() ? std::move(a) : std::move(b);
    out->isolatedHaplotypes = std::move(isolated);
    return out;
}

// Defined here, where KmerPathGraph is a complete type, because destroying the owned graph needs
// its full definition.
AssembleResult::AssembleResult() = default;
AssembleResult::~AssembleResult() = default;

void MultiKmerAssembler::findHaplotype(AssembleResult& assembled, const Haplotype& ref, AssemblyResultSet& result,
                                       const GRAPH::ReadSequenceList& list) {
    Logger& log = assemblerLogger();
    if (uint32_t(ref.len) == 0) {
        log.print(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> haplotypes;
    if (assembled.graph) assembled.graph->enumerateHaplotypes(haplotypes, debugFlags & 4);
    // Appended behind the graph's own haplotypes, so both kinds compete in the ranking and a
    // hapIndex counts through the joined list.
    if (assembled.isolatedHaplotypes)
        haplotypes.insert(haplotypes.end(), assembled.isolatedHaplotypes->begin(), assembled.isolatedHaplotypes->end());
    try {
        const size_t n = haplotypes.size();
        // The clamp matters because a negative limit turned into size_t would become huge and
        // switch the selection off.
        if (n > size_t(std::max(maxHaplotypes, 0))) {
            const size_t m = list.sequences.size();
            // Ranking cost grows with haplotypes times sequences. At 20000 by 5000 the product
            // reaches 1e8, the ranking is skipped and all haplotypes go on to the cigar step. The
            // product is taken in double so that it cannot wrap.
            if (double(n) * double(m) >= 1e8) {
                log.print(kLogWarn, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                          ref.genomeLoc.toString().c_str(), (unsigned long)m, (unsigned long)n);
            } else {
                OLVEX_PROFILE_SCOPE("\"selectHaplotype\"");
                std::vector<const char*> texts;
                texts.reserve(n);
                // These pointers refer to the strings in `haplotypes`, which must not change
                // before evaluateHaps returns.
                for (const HaplotypeInfo& h : haplotypes) texts.push_back(h.bases.c_str());
                std::vector<HapCoverInfo> ranking;
                evaluateHaps(list, texts, ranking);
                std::vector<HaplotypeInfo> kept;
                // Keeps the first maxHaplotypes entries in ranking order. Each one is moved out of
                // the old list, so a hapIndex must not occur twice in the ranking.
                for (size_t j = 0; j < ranking.size() && j < size_t(maxHaplotypes); ++j)
                    kept.push_back(std::move(haplotypes[size_t(ranking[j].hapIndex)]));
                haplotypes = std::move(kept);
            }
        }
        OLVEX_PROFILE_SCOPE("\"assemble_computecigar\"");
        if (coalignHaplotypes)
            computeCigarIterative(haplotypes, result, ref.genomeLoc, ref, log, debugFlags);
        else
            computeCigar(haplotypes, result, ref.genomeLoc, ref.bases, int(ref.len), ref, batchAlignThreshold,
                         alignWorkspace, minKmerSize, log, trimDanglingClips, debugFlags);
    } catch (const std::exception& e) {
        // The message goes through "%s" so that a percent sign in it is not read as a format. The
        // exception ends this step alone, and `result` keeps what was added before it.
        if (debugFlags != 0) log.print(kLogError, "%s", e.what());
    }
}

#include "algo/assembler/MultiKmerAssembler.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/HaplotypeCigars.h"
#include "algo/assembler/KmerPathGraph.h"
#include "base/Logger.h"
#include "base/ProfileTimer.h"

std::unique_ptr<GRAPH::ReadSequenceList> MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                      const Haplotype* ref,
                                                                      const std::vector<const Haplotype*>& given,
                                                                      FILE* debugFile, int minLength,
                                                                      const std::vector<double>& activity) {
    const MismatchMask mask{&activity, activityThreshold, maskInactiveMismatches};
    return buildReadSequenceList(clips, ref, given, debugFile, minLength, &mask);
}

void MultiKmerAssembler::runLocalAssembly(const GRAPH::ReadSequenceList&, const Haplotype*, AssemblyResultSet&) {
    // The k-mer path graph steps are not part of this build yet; a caller
    // must not take an empty result for an assembled region.
    throw std::runtime_error("MultiKmerAssembler: multi-k-mer assembly is not available");
}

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
    if (assembled.isolatedHaplotypes)
        haplotypes.insert(haplotypes.end(), assembled.isolatedHaplotypes->begin(), assembled.isolatedHaplotypes->end());
    try {
        const size_t n = haplotypes.size();
        if (n > size_t(std::max(maxHaplotypes, 0))) {
            const size_t m = list.sequences.size();
            if (double(n) * double(m) >= 1e8) {
                log.print(kLogWarn, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                          ref.genomeLoc.toString().c_str(), (unsigned long)m, (unsigned long)n);
            } else {
                OLVEX_PROFILE_SCOPE("\"selectHaplotype\"");
                std::vector<const char*> texts;
                texts.reserve(n);
                for (const HaplotypeInfo& h : haplotypes) texts.push_back(h.bases.c_str());
                std::vector<HapCoverInfo> ranking;
                evaluateHaps(list, texts, ranking);
                std::vector<HaplotypeInfo> kept;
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
        if (debugFlags != 0) log.print(kLogError, "%s", e.what());
    }
}

// The novo engine's calling stage: per site of a region the evidence reads,
// the statistics and one record per passing ALT with its annotations,
// FILTERs and QUAL; then the region's statistics and the writes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algo/annotator/Annotator.h"
#include "algo/onco/pair/SomnovoAnnotators.h"
#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/somscan/SomCallStats.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/onco/somscan/SynModeFilter.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The clip line of the debug output: index, read name, reference begin + 1,
// clipped length, cigar and the sample's letter.
void printClip(size_t r, const ReadClip& clip, bool tumor) {
    const Read& read = *clip.read;
    printMessage("R%d %s\t%u\t%d\t%s\t%c\n", int(r), read.name ? read.name : "", unsigned(clip.sloc + 1),
                 clip.eoff - clip.soff, read.cigarString().c_str(), tumor ? 'T' : 'N');
}

// `cache` has a record starting at `pos`; the window's records are added to
// `events`, which is not cleared first.
bool hasRecordStartingAtAppending(VCFCache& cache, uint32_t pos, std::vector<const VCFCache::Event*>& events) {
    // The window [pos, pos + 1) can match a record that begins earlier and spans pos, so the loop
    // below compares start positions before it reports a hit.
    cache.query(Locus(pos), Locus(pos + 1), events);
    for (const VCFCache::Event* ev : events)
        if (ev->start == int32_t(pos)) return true;
    return false;
}

}  // namespace

// Builds the site context, runs the annotators on one ALT and copies the repeat and normal-quality
// results from the context, a local, into `out`. The read-allele cells and site alleles come in by
// mutable reference, and callAllele saves and restores what changes in them.
void SomassemNovoBase::Engine::annotateSite(uint32_t pos, const Allele& recordRef, const std::vector<ReadClip>& clips,
                                            std::vector<double>& readAlleles, std::vector<Allele>& siteAlleles,
                                            const std::vector<int>& clipStatus, int altIndex, VCFRecord& rec,
                                            SomCallStats& out) {
    somnovo::AnnotationContextSomnovo site;
    fillSiteContext(site, pos, recordRef, siteAlleles, refBases, refStart, refEnd);
    // One entry per sample name, or none when no names are set. The context keeps a pointer to
    // this local vector, so it has to outlive the annotateSiteAllele call.
    std::vector<GenotypeLikelihoods> genotypes(sampleNames ? sampleNames->size() : 0);
    site.likelihoods = &genotypes;
    site.normalSampleId = normalSampleId;
    site.tumorSampleId = tumorSampleId;
    site.refAllele = recordRef;
    somnovo::annotateSiteAllele(site, *annotators, rec, clips, readAlleles, siteAlleles, clipStatus, CLIP_OVERLAPS_CALL,
                                altIndex);

    out.repeatUnitLength = site.repeatUnitLength;
    out.repeatUnit = site.repeatUnit;
    out.refRepeats = site.refRepeats;
    out.altRepeats = site.altRepeats;
    out.normalQss = site.normalAltQualSum;
}

// Handles each site in two passes over its ALTs: the first sets the length of failing ALTs to 0
// and counts the rest, the second calls callAllele on the survivors. Records and statistics pile
// up in regionRecords and regionStats until finishRegion, because phasing and the region
// statistics need the whole set. `phaseSpan` is written only when phasing is on.
void SomassemNovoBase::Engine::call_region(const Interval& callable, const Haplotype& /*refHaplotype*/,
                                           const ReadList& /*reads*/, std::vector<ReadClip>& clips,
                                           const std::vector<Allele>& haplotypes, const AreaInfo& tumorInfo,
                                           const AreaInfo& normalInfo, int debugMask, std::vector<int>& mateIndex,
                                           const std::vector<double>& likelihoods, VarMap& varMap,
                                           std::vector<int>& clipStatus, int* phaseSpan) {
    static ProfileCounters* const timer = ProfileTimer::lookup("call_region");
    ProfileTimer timing(timer);
    const bool withNormal = normalSampleId >= 0;
    const bool givenMode = given != nullptr;
    const bool debug = debugMask & 0x100;
    const TumorNormalSamples samples{tumorSampleId, normalSampleId};

    // Sized for the whole region before the loop, because `cursor` points into this buffer and a
    // later resize could move the storage under it. The minimum of one byte gives `cursor` real
    // storage even when the count is 0.
    paddedAlleles.resize(std::max<size_t>(countPaddedAlleleBytes(callable, varMap), 1));
    char* cursor = paddedAlleles.data();
    regionRecords.clear();
    regionStats.clear();
    // One mark per haplotype, filled before the phaser is built because its constructor is handed
    // the marks.
    hapMarks.assign(haplotypes.size(), 0);
    if (!haplotypes.empty())
        selectSupportedHaplotypes(int(clips.size()), int(haplotypes.size()), likelihoods.data(), hapMarks,
                                  prune_factor);
    phaser.reset();
    if (phasing) phaser = std::make_unique<BuggySomPhaser>(haplotypes, regionRecords, hapMarks);

    for (auto& [p, entries] : varMap) {
        // The interval is half-open: for [100, 200), sites 100 and 199 are handled and 200 is
        // skipped.
        if (uint32_t(p) < callable.start || uint32_t(p) >= callable.end) continue;
        // In given mode a false result does not skip the site; the check for zero ALTs below still
        // does.
        if (!buildSiteAlleles(p, clips, haplotypes, entries, debugMask, cursor, likelihoods, clipStatus) && !givenMode)
            continue;
        // The site's debug lines turn the annotators' read traces on for
        // the rest of the run.
        if (debug)
            for (std::atomic<bool>* on : {&somnovo::traceDepth, &somnovo::traceQuals})
                on->store(true, std::memory_order_relaxed);
        const size_t A = site.alts.size();
        if (A == 0) continue;
        // Runs before either evidence step, since markSynEvidence selects reads by their
        // CLIP_PASS_DOWNSAMPLE bit.
        applyContaminationDownsampling(clips, debugMask, clipStatus);
        // Modes 1 to 4 mark evidence from the downsampling bit and mapping quality alone; the
        // other modes go through the overlap step, which also takes the mate index.
        if (synMode >= 1 && synMode <= 4)
            markSynEvidence(clips, clipStatus);
        else
            call_region_removeOverlap(p, clips, debugMask, mateIndex, clipStatus);

        SomInfo S{int(A)}, low{int(A)};
        if (debug) printMessageText("Calculat SomInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
        calcSomInfo(clips, clipStatus, CLIP_PASS_OVERLAP, S, debugMask);
        if (debug) printMessageText("Calculat SomInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
        // Computed in every mode, but callAllele reports these values only in modes 1 to 4.
        calcSomInfo(clips, clipStatus, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, low, debugMask);

        // Holds pointers to the loop locals `S` and `low`, so it must not be kept beyond this
        // iteration.
        SiteCall call;
        call.pos = uint32_t(p);
        call.S = &S;
        call.low = &low;
        // Without a normal the threshold stays at the lowest double, so the NLOD margin is hugely
        // positive: an NLOD of 0 gives about 1.8e308.
        call.normalThreshold = -std::numeric_limits<double>::max();
        if (withNormal) {
            call.atRisk = isGermlineAtRisk(p, debugMask);
            call.normalThreshold = call.atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
        }
        if (debug) printMessage("NORMAL_LOD_THRESHOLD %.6f\n", call.normalThreshold);

        // A NaN LOD fails every comparison.
        int last = -1;
        for (size_t i = 0; i < A; ++i) {
            // Given alleles pass whatever their LODs. Otherwise the tumor LOD must reach its
            // minimum, and the normal LOD too when there is a normal sample; a value equal to the
            // minimum passes.
            const bool passes = givenMode || (S.tlod(i) >= double(min_init_tumor_lod) &&
                                              (!withNormal || S.nlod(i) >= min_init_normal_lod));
            if (!passes) {
                // Length 0 marks the ALT as not called. The entry stays in place so that index i
                // still matches the statistics and haplotype lists.
                site.alts[i].length = 0;
                continue;
            }
            ++call.numPass;
            last = int(i);
        }
        if (debug) {
            printMessage("numPass %d call_alt_idx %d\n", call.numPass, last);
            if (call.numPass > 0) {
                printMessageText("recover filtered reads\n");
                for (size_t r = 0; r < clips.size(); ++r)
                    if ((clipStatus[r] & CLIP_OVERLAPS_LOCUS) && !(clipStatus[r] & CLIP_PASS_BASE_FILTER))
                        printClip(r, clips[r], isTumorClip(clips[r], samples));
                printMessageText("annotation read likelihoods per allele\n");
            }
        }
        // A separate loop because the allele filters take numPass, which must be final before the
        // first ALT is called.
        for (size_t i = 0; i < A; ++i)
            if (site.alts[i].length != 0) callAllele(call, int(i), clips, clipStatus, tumorInfo, normalInfo, debugMask);
    }
    finishRegion(phaseSpan);
}

// Sets the low-quality evidence bit on each read that passed downsampling and adds the normal
// evidence bit when its mapping quality suffices, so the first set includes the second. With
// min_map_qual at 20, a read of quality 10 gets one bit and a read of quality 20 gets both.
void SomassemNovoBase::Engine::markSynEvidence(const std::vector<ReadClip>& clips, std::vector<int>& clipStatus) const {
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(clipStatus[r] & CLIP_PASS_DOWNSAMPLE)) continue;
        clipStatus[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        if (clips[r].read->mapq >= min_map_qual) clipStatus[r] |= CLIP_PASS_OVERLAP;
    }
}

// Appends one record and one statistics entry for ALT `i`, fills both, then puts the shared site
// state back for the next ALT. FILTER names are gathered in the statistics entry and reach the
// record in finishRegion.
void SomassemNovoBase::Engine::callAllele(const SiteCall& call, int i, const std::vector<ReadClip>& clips,
                                          std::vector<int>& clipStatus, const AreaInfo& tumorInfo,
                                          const AreaInfo& normalInfo, int debugMask) {
    const bool withNormal = normalSampleId >= 0;
    const bool lowMq = synMode >= 1 && synMode <= 4;
    const bool debug = debugMask & 0x100;
    const SomInfo& S = *call.S;
    // These are references to the member vectors, so they show the counts that calcAltRefCnt
    // writes further down.
    const std::vector<int>& counts = altRefCounts;
    const std::vector<int>& countsLow = altRefCountsLow;
    const SomInfo& low = *call.low;
    const size_t k = size_t(i);
    const std::string& tumorColumn = algo->tumorSample;
    const std::string& normalColumn = algo->normalSample;

    if (debug) printMessageText("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
    // As read below, slots 0 and 1 give the tumor's ALTHC and DPHC, 2 and 3 the normal's ALT and
    // REF counts for AF, and 4 and 5 the normal's ALTHC and DPHC.
    calcAltRefCnt(clips, clipStatus, CLIP_PASS_OVERLAP, i, altRefCounts, debugMask);
    if (lowMq) {
        if (debug) printMessageText("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
        calcAltRefCnt(clips, clipStatus, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, i, altRefCountsLow, debugMask);
    }
    // Leaves before anything is appended or saved, so the records and statistics stay paired and
    // nothing needs restoring. Given mode goes on and reports a depth of 0.
    if (S.altCount[k] + S.refCount[k] == 0 && !given) return;

    // Each ALT is annotated from the site as it stood before the first
    // ALT's annotation: the lengths and REF cells annotateSite changes are
    // put back once this ALT's record is done.
    const size_t columns = site.alts.size() + 1;
    savedLengths.clear();
    for (const Allele& a : site.alts) savedLengths.push_back(a.length);
    savedRefCells.resize(clips.size());
    for (size_t r = 0; r < clips.size(); ++r) savedRefCells[r] = site.readAlleles[r * columns];

    const Allele& padded = site.alts[k];
    // The number of bases cut from the tail of both alleles for the record. With a REF of 5 bases,
    // an ALT of 3 and P = 2, the record gets a REF of 3 and an ALT of 1.
    const int P = padded.mark;
    // Both vectors grow together: finishRegion matches a record to its statistics by index.
    regionRecords.emplace_back();
    regionStats.emplace_back();
    VCFRecord& rec = regionRecords.back();
    SomCallStats& s = regionStats.back();
    rec.chrom = ctx->shard.contig;
    rec.pos = call.pos;
    rec.ref = Allele{site.refBases, site.refLen - P, 0};
    // The end is exclusive, one past the last REF base, which the overlap test below and the
    // end-base lookup in finishRegion rely on.
    rec.end = call.pos + uint32_t(rec.ref.length);
    rec.alts.push_back(Allele{padded.bases, padded.length - P, 0});
    if (ann_entropy) {
        rec.setFormat(tumorColumn, "HENTROPY", "%0.3f", tumorInfo.entropy);
        if (withNormal) rec.setFormat(normalColumn, "HENTROPY", "%0.3f", normalInfo.entropy);
    }

    s.tlod = S.tlod(k);
    // Margins are distances above the thresholds and feed the QUAL below. A TLOD of 8.0 against a
    // minimum of 6.5 gives 1.5, and a negative margin means the threshold was missed.
    s.tlodMargin = s.tlod - double(min_tumor_lod);
    s.nlod = S.nlod(k);
    s.nlodMargin = s.nlod - call.normalThreshold;
    s.nlodf = S.nlodf(k);
    rec.setFormatString(tumorColumn, "GT", "0/1");
    // Haplotype list 0 belongs to REF, so ALT k uses list k + 1.
    rec.addInfoInt("HCNT", int(site.hapLists[k + 1].size()));
    rec.addInfoDouble("NLOD", s.nlod);
    rec.addInfoDouble("NLODF", s.nlodf);
    rec.addInfoDouble("TLOD", s.tlod);
    if (lowMq) {
        s.tlodLowMq = low.tlod(k);
        s.nlodLowMq = low.nlod(k);
        s.nlodfLowMq = low.nlodf(k);
        rec.addInfoDouble("TLODLOWMQ", s.tlodLowMq);
        rec.addInfoDouble("NLODLOWMQ", s.nlodLowMq);
        rec.addInfoDouble("NLODFLOWMQ", s.nlodfLowMq);
    }

    s.tumorAfdp = S.altCount[k] + S.refCount[k];
    // The tumor fraction comes from calcSomInfo, whereas the normal's is worked out below from the
    // plain counts.
    s.tumorAf = S.alleleFraction[k];
    s.tumorAlthc = counts[0];
    rec.setFormat(tumorColumn, "AF", "%0.3f", s.tumorAf);
    rec.setFormat(tumorColumn, "AFDP", "%d", s.tumorAfdp);
    rec.setFormat(tumorColumn, "ALTHC", "%d", s.tumorAlthc);
    rec.setFormat(tumorColumn, "DPHC", "%d", counts[0] + counts[1]);
    if (lowMq) {
        s.tumorAfLowMq = low.alleleFraction[k];
        s.tumorAfdpLowMq = low.altCount[k] + low.refCount[k];
        s.tumorAlthcLowMq = countsLow[0];
        rec.setFormat(tumorColumn, "AFLOWMQ", "%0.3f", s.tumorAfLowMq);
        rec.setFormat(tumorColumn, "AFDPLOWMQ", "%d", s.tumorAfdpLowMq);
        rec.setFormat(tumorColumn, "ALTHCLOWMQ", "%d", s.tumorAlthcLowMq);
        rec.setFormat(tumorColumn, "DPHCLOWMQ", "%d", countsLow[0] + countsLow[1]);
    }

    for (size_t r = 0; r < clips.size(); ++r) {
        int& st = clipStatus[r];
        // The bit is cleared and worked out again for each ALT, because the record's end depends
        // on that ALT's trimming.
        st &= ~CLIP_OVERLAPS_CALL;
        // Skips reads off the locus and those that passed the base filter without being well
        // modeled. A read on the locus that failed the base filter still goes on to the overlap
        // test.
        if (!(st & CLIP_OVERLAPS_LOCUS) || ((st & CLIP_PASS_BASE_FILTER) && !(st & CLIP_WELL_MODELED))) continue;
        const Read& read = *clips[r].read;
        // Half-open overlap: for a record over [100, 103), a read over [90, 101) counts and one
        // starting at 103 does not.
        if (read.pos < int32_t(rec.end) && read.end > int32_t(call.pos)) st |= CLIP_OVERLAPS_CALL;
    }

    // Zero depth gives 0.0 instead of a division by zero; 3 ALT and 9 REF reads give 0.25.
    const auto fraction = [](int alt, int ref) { return alt + ref > 0 ? double(alt) / (alt + ref) : 0.0; };
    s.normalAf = fraction(counts[2], counts[3]);
    if (withNormal) {
        s.germlineAtRisk = call.atRisk;
        s.normalAfdp = counts[2] + counts[3];
        s.normalAlthc = counts[4];
        rec.setFormatString(normalColumn, "GT", "0/0");
        rec.setFormat(normalColumn, "AF", "%0.3f", s.normalAf);
        rec.setFormat(normalColumn, "AFDP", "%d", s.normalAfdp);
        rec.setFormat(normalColumn, "ALTHC", "%d", s.normalAlthc);
        rec.setFormat(normalColumn, "DPHC", "%d", counts[4] + counts[5]);
        if (lowMq) {
            s.normalAfLowMq = fraction(countsLow[2], countsLow[3]);
            s.normalAfdpLowMq = countsLow[2] + countsLow[3];
            s.normalAlthcLowMq = countsLow[4];
            rec.setFormat(normalColumn, "AFLOWMQ", "%0.3f", s.normalAfLowMq);
            rec.setFormat(normalColumn, "AFDPLOWMQ", "%d", s.normalAfdpLowMq);
            rec.setFormat(normalColumn, "ALTHCLOWMQ", "%d", s.normalAlthcLowMq);
            rec.setFormat(normalColumn, "DPHCLOWMQ", "%d", countsLow[4] + countsLow[5]);
        }
    }

    // Must follow the loop that sets CLIP_OVERLAPS_CALL, since the annotators select reads by that
    // bit.
    annotateSite(call.pos, rec.ref, clips, site.readAlleles, site.alts, clipStatus, i, rec, s);

    bool ponHit = false;
    for (const std::unique_ptr<VCFCache>& cache : pon)
        if (!ponHit) ponHit = hasRecordStartingAtAppending(*cache, call.pos, knownSiteEvents);
    // Takes the LOD margins, the number of passing ALTs and the normal's ALT count, so those must
    // be set by now. The phaser step below looks for germline_risk among the resulting filters.
    addAlleleFilters(*this, {withNormal, call.normalThreshold, call.numPass, ponHit, counts[2]}, s);
    // The dbSNP lookup gets the untrimmed alleles, not the shortened ones stored in the record.
    annotateDbsnp(int(call.pos), rec, Allele{site.refBases, site.refLen, 0}, Allele{padded.bases, padded.length, 0});
    rec.qual = somaticQual(s.tlodMargin, s.nlodMargin, withNormal);
    // Added while the annotation step leaves only this ALT called.
    if (phaser) phaser->add(site.alts, site.hapLists, s.filters.count("germline_risk") != 0);

    // Done after the phaser has read the ALT lengths; restoring earlier would show it the other
    // ALTs as called too.
    for (size_t a = 0; a < site.alts.size(); ++a) site.alts[a].length = savedLengths[a];
    for (size_t r = 0; r < clips.size(); ++r) site.readAlleles[r * columns] = savedRefCells[r];
}

// Closes the region in a fixed order: phasing, region-wide filters and statistics, then the
// writes. Filters must be in regionStats before the final loop, which copies them into the
// records.
void SomassemNovoBase::Engine::finishRegion(int* phaseSpan) {
    const bool withNormal = normalSampleId >= 0;
    if (phaser) {
        // With no records there is nothing to phase, yet the span is still reported.
        if (!regionRecords.empty()) {
            if (tumorSampleId != -1) phaser->phase(algo->tumorSample.c_str());
            if (withNormal) phaser->phase(algo->normalSample.c_str());
        }
        *phaseSpan = phaser->span();
        phaser.reset();
    }
    // Mode 1 is left out here although it reports the low-quality fields in callAllele.
    const bool synFilter = synMode >= 2 && synMode <= 4;
    if (synFilter) synPostFilter(regionRecords, regionStats, withNormal, given != nullptr, synMode);
    // When the post filter has run, the statistics step is told there is no normal, even if the
    // region has one.
    addRegionStatistics(regionRecords, regionStats, withNormal && !synFilter);
    // Mode 4 dereferences synThresholds, so it must be set before this mode is used.
    if (synMode == 4) addSynThresholdFilters(*synThresholds, regionRecords, regionStats, withNormal);
    for (size_t k = 0; k < regionRecords.size(); ++k) {
        VCFRecord& rec = regionRecords[k];
        rec.filters = regionStats[k].filters;
        if (rec.filters.empty()) rec.filters.insert("PASS");
        // The base just after the record, or '.' when it lies outside the loaded reference. With a
        // reference over [1000, 2000), an end of 1500 reads index 500 and an end of 2000 gives
        // '.'.
        const char endBase = rec.end >= refStart && rec.end < refEnd ? refBases[rec.end - refStart] : '.';
        writeBetweenBlocks(rec, endBase);
    }
    regionRecords.clear();
    regionStats.clear();
}

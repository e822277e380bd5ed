// Somassem's per-region calling: per site the alleles, contamination
// downsampling and mate-overlap removal, tumor allele fractions, tumor and
// normal log-likelihood sums, the allele selection, strand statistics, the
// annotators and the FILTER rules; then phasing, event counts and distances
// and the region's records written in order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/Phaser.h"
#include "algo/onco/pair/ContaminationDownsample.h"
#include "algo/onco/pair/KnownSiteLookups.h"
#include "algo/onco/pair/SomnovoAnnotators.h"
#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/somassem/Somassem.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The cells are log10 likelihoods, so a lead of 0.2 is a factor of about 1.58. A row of -1.0 and
// -1.5 supports its first allele, while -1.0 and -1.1 supports none and the read stays out of the
// allele counts.
constexpr double kSupportMargin = 0.2;

// The allele a row supports: its best cell when that beats the second by
// more than the margin, else -1.
int supportedAllele(const double* row, int columns) {
    int best = 0, second = 0;
    Somassem::Engine::bestTwoIndices(row, columns, best, second);
    return row[best] - row[second] > kSupportMargin ? best : -1;
}
}  // namespace

// Slot 0 of knownSites holds the dbSNP cache just when the owner has one, because the constructor
// pushes it first. Without the dbsnpCache test, a cosmic cache in slot 0 would be read as dbSNP.
// The slots after it are passed as a separate list, which is empty when no cosmic cache was given.
bool Somassem::Engine::isGermlineAtRisk(uint32_t pos, int debug) {
    if (!owner->dbsnpCache || knownSites.empty()) return false;
    return knownGermlineRisk(knownSites[0].get(), knownSites.data() + 1, knownSites.size() - 1, pos, debug, siteEvents);
}

// Relies on the same slot order as isGermlineAtRisk. Without a dbSNP cache the record is left as
// it was.
void Somassem::Engine::annotateDbsnp(uint32_t pos, VCFRecord& rec, const Allele& ref, const Allele& alt) {
    if (!owner->dbsnpCache || knownSites.empty()) return;
    annotateDbsnpId(knownSites[0].get(), pos, rec, ref, alt, siteEvents);
}

// Fills a temporary context, lets the annotators work on it and on rec, then copies the results
// that the filter rules need into out. altIndex counts from 0 within alts, one less than the
// allele's column in readAlleles, where column 0 is the reference.
void Somassem::Engine::annotateSite(VCFRecord& rec, uint32_t pos, const Allele& siteRef, std::vector<Allele>& alts,
                                    const std::vector<ReadClip>& clips, const std::vector<int>& status,
                                    std::vector<double>& readAlleles, int altIndex, SiteRecord& out) {
    somnovo::AnnotationContextSomnovo site;
    // The context keeps a pointer to this local vector, so it has to live until annotateSiteAllele
    // returns.
    std::vector<GenotypeLikelihoods> genotypes(2);
    fillSiteContext(site, pos, siteRef, alts, refBases, refStart, refEnd);
    site.likelihoods = &genotypes;
    site.normalSampleId = owner->normalSampleId;
    site.tumorSampleId = owner->tumorSampleId;
    site.refAllele = siteRef;
    somnovo::annotateSiteAllele(site, *annotators, rec, clips, readAlleles, alts, status, CLIP_COUNTED, altIndex);

    // The context ends with this method. callSomaticSites and finishRegionRecords read these
    // values from the SiteRecord when they choose filters, so a new rule that needs another
    // annotation result has to copy it here as well.
    out.normalAltQualSum = site.normalAltQualSum;
    out.normalAltCount = site.normalAltCount;
    out.leftMedian = site.leftMedian;
    out.rightMedian = site.rightMedian;
    out.leftMad = site.leftMad;
    out.rightMad = site.rightMad;
    out.repeatUnitLength = site.repeatUnitLength;
    out.repeatUnit = site.repeatUnit;
    out.refRepeats = site.refRepeats;
    out.altRepeats = site.altRepeats;
}

// Writing waits until the whole region is called, because phasing and the event counts and
// distances change records that were added earlier.
void Somassem::Engine::callRegion(const Interval& callable, const Haplotype& /*ref*/, const ReadList& /*reads*/,
                                  std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles, int debug,
                                  std::vector<int>& mateIndex, const std::vector<double>& likelihoods, VarMap& varMap,
                                  std::vector<int>& status, int* phased) {
    callSomaticSites(callable, clips, hapAlleles, debug, mateIndex, likelihoods, varMap, status, phased);
    writeRegionRecords();
}

// Each site passes through fixed stages: build the read-by-allele matrix, thin the reads, count,
// sum likelihoods, choose one alternate, then add a record with its filters. A site that fails a
// stage leaves by continue before its record is added, so regionRecords and siteRecords stay
// paired by index. status is changed along the way and carries the decisions about the reads from
// stage to stage.
void Somassem::Engine::callSomaticSites(const Interval& callable, std::vector<ReadClip>& clips,
                                        const std::vector<Allele>& hapAlleles, int debug, std::vector<int>& mateIndex,
                                        const std::vector<double>& likelihoods, VarMap& varMap,
                                        std::vector<int>& status, int* phased) {
    const TumorNormalSamples samples{owner->tumorSampleId, owner->normalSampleId};
    const bool withNormal = owner->normalSampleId >= 0;
    const std::string& tumorColumn = owner->tumorSample;
    const std::string& normalColumn = owner->normalSample;
    const ContaminationDownsampler downsampler = siteDownsampler(samples);

    // The buffer gets its full size before the loop, since writePos points into it and growing it
    // later could move the storage from under that pointer. The minimum of one byte keeps it
    // non-empty when the region needs no allele text.
    alleleText.resize(std::max<size_t>(countPaddedAlleleBytes(callable, varMap), 1));
    char* writePos = alleleText.data();
    regionRecords.clear();
    siteRecords.clear();
    std::unique_ptr<BuggyPhaser> phaser;
    // The phaser is given the address of the vector, not of its elements, so records may still be
    // added while it exists.
    if (phasing) phaser = std::make_unique<BuggyPhaser>(hapAlleles, &regionRecords);

    for (auto& [p, entries] : varMap) {
        // The region is half-open: a site at callable.start is called, one at callable.end is not.
        if (p < int64_t(callable.start) || p >= int64_t(callable.end)) continue;
        calcLocusAlleles(rules(), p, clips, hapAlleles, entries, debug, writePos, likelihoods, status, samples, locus);
        // A debugged locus turns the annotators' read traces on for the
        // rest of the run.
        if (debug & 0x100)
            for (std::atomic<bool>* on : {&somnovo::traceDepth, &somnovo::traceQuals, &somnovo::tracePositions})
                on->store(true, std::memory_order_relaxed);
        // readAlleles is stored row by row, one row for each clip and m + 1 columns. Column 0 is
        // the reference and column k is alts[k - 1]. With two alternates, clip 5 and alternate 2
        // meet at index 5 * 3 + 2 = 17.
        const size_t m = locus.alts.size();
        const size_t columns = m + 1;
        if (m == 0) continue;
        std::vector<double>& L = locus.readAlleles;
        // Both this step and the overlap removal take status, and the tallies below accept a read
        // by its CLIP_PASS_OVERLAP bit. They therefore have to finish before the first count, or
        // the fractions and sums would rest on different reads.
        downsampler.apply(clips, locus.texts, L.data(), debug, status);
        call_region_removeOverlap(rules(), p, clips, debug, mateIndex, status, L, columns, samples);
        auto counts = [&](size_t r) { return (status[r] & CLIP_PASS_OVERLAP) != 0; };
        const double* rows = L.data();

        // Counts the tumor reads that clearly support one allele. Reads with mapping quality 0 and
        // reads without a clear best allele are left out, so these counts can be smaller than the
        // depth.
        tumorAlleleCounts.assign(columns, 0);
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!counts(r) || !isTumorClip(clips[r], samples) || clips[r].read->mapq == 0) continue;
            const int a = supportedAllele(rows + r * columns, int(columns));
            if (a >= 0) ++tumorAlleleCounts[size_t(a)];
        }
        fractions.assign(columns, 0.0);
        for (size_t k = 1; k <= m; ++k) {
            // The fraction sets one alternate against the reference and ignores the other
            // alternates. With counts 30, 10 and 5 the results are 10/40 = 0.25 and 5/35 = 0.143.
            // An alternate without usable reads gets 0, which avoids a division by zero.
            const int total = tumorAlleleCounts[0] + tumorAlleleCounts[k];
            fractions[k] = total >= 1 ? double(tumorAlleleCounts[k]) / total : 0.0;
        }

        // Column 0 sums the reads as pure reference, and column k sums them under a model that
        // contains alternate k. The LODs further down are differences between these columns, so a
        // read has to enter the reference sum and the alternate sums together.
        tumorSums.assign(columns, 0.0);
        normalSums.assign(columns, 0.0);
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!counts(r)) continue;
            const double* row = rows + r * columns;
            if (isTumorClip(clips[r], samples)) {
                tumorSums[0] += row[0];
                // The tumor model mixes the two alleles at the measured fraction f: log10(f * alt
                // + (1 - f) * ref). With f = 0.25, row[k] = -1 and row[0] = -4 this is about
                // -1.60, so the read adds about 2.4 to the tumor LOD.
                for (size_t k = 1; k <= m; ++k)
                    tumorSums[k] +=
                        log10AddApprox(std::log10(fractions[k]) + row[k], row[0] + std::log10(1 - fractions[k]));
                continue;
            }
            int mapq = clips[r].read->mapq;
            const int mate = mateIndex[r];
            // When the mate comes later in the list and passes the base filter, its mapping
            // quality decides whether this read counts. A negative mate index fails the first
            // test, so it is not used as an index.
            if (mate > int(r) && (status[size_t(mate)] & CLIP_PASS_BASE_FILTER)) mapq = clips[size_t(mate)].read->mapq;
            if (mapq <= 0) continue;
            normalSums[0] += row[0];
            // The normal is tested against a heterozygous germline variant, a mixture with both
            // fractions at one half, hence the log10 of 2 taken off. A read with row[0] = -1 and
            // row[k] = -5 gives -1.301, which adds 0.301 to the normal LOD, so ten such reads give
            // about 3.
            for (size_t k = 1; k <= m; ++k) normalSums[k] += log10AddApprox(row[k], row[0]) - kLog10Two;
        }
        if (debug & 0x100) {
            printMessageText("Calculated allelic fraction :");
            for (size_t k = 1; k <= m; ++k) printMessage("\t%.6f", fractions[k]);
            printMessageText("\nCalculated tumorGLs :");
            for (double v : tumorSums) printMessage("\t%.6f", v);
            printMessageText("\nCalculated normalGLs :");
            for (double v : normalSums) printMessage("\t%.6f", v);
            printMessageText("\n");
        }

        const uint32_t pos = uint32_t(p);
        // A site found at risk by the known-site lookup gets its own normal threshold. The lowest
        // double stays in place without a normal, where the germline_risk test below is skipped
        // too.
        double normalThreshold = -std::numeric_limits<double>::max();
        if (withNormal) normalThreshold = isGermlineAtRisk(pos, debug) ? double(min_dbsnp_normal_lod) : min_normal_lod;
        if (withNormal && (debug & 0x100)) printMessage("NORMAL_LOD_THRESHOLD %.6f\n", normalThreshold);

        // Counts the alternates that pass the initial limits and picks the one with the highest
        // tumor LOD. On a tie the earlier one stays. If two pass with LODs 8 and 12, numPass is 2
        // and one record is made, for the second, with the filter triallelic_site.
        int numPass = 0, called = -1;
        for (size_t k = 1; k <= m; ++k) {
            const double tlodK = tumorSums[k] - tumorSums[0];
            const double nlodK = normalSums[0] - normalSums[k];
            // Written as a negated comparison so that a NaN LOD is rejected too, since a
            // comparison with NaN is false.
            if (!(tlodK >= double(min_init_tumor_lod)) || (withNormal && !(nlodK >= min_init_normal_lod))) continue;
            ++numPass;
            if (called < 0 || tlodK > tumorSums[size_t(called)] - tumorSums[0]) called = int(k);
        }
        if (debug & 0x100) printMessage("numPass %d call_alt_idx %d\n", numPass, called < 0 ? -1 : called - 1);
        if (numPass == 0) continue;
        const size_t c = size_t(called);
        const double tlod = tumorSums[c] - tumorSums[0];
        const double nlod = normalSums[0] - normalSums[c];
        const double fc = fractions[c];

        const Allele& calledAllele = locus.alts[c - 1];
        const int siteRefLength = locus.refLen;
        // mark is the number of trailing bases to drop from both alleles, which are padded to the
        // site's shared reference length. With a reference length of 4, an alternate length of 4
        // and a mark of 3, REF and ALT are written with one base.
        const int trim = calledAllele.mark;
        // The reference pointer below is formed by subtracting refStart from an unsigned position,
        // so a site outside the window would read beyond refBases.
        if (pos < refStart || pos + uint32_t(siteRefLength) > refEnd)
            throw std::logic_error("Somassem: a called site lies outside the reference window");
        // These two alleles keep the padded length. The annotators and the dbSNP lookup work with
        // them, while the record holds the trimmed forms.
        const Allele siteRef{refBases.data() + (pos - refStart), siteRefLength, 0};
        const Allele paddedAlt{calledAllele.bases, calledAllele.length, 0};

        // The two vectors grow together, because finishRegionRecords pairs a record with its
        // SiteRecord by index. The references taken here hold until the next emplace_back.
        regionRecords.emplace_back();
        siteRecords.emplace_back();
        VCFRecord& rec = regionRecords.back();
        SiteRecord& site = siteRecords.back();
        rec.chrom = ctx->shard.contig;
        rec.pos = pos;
        rec.ref = Allele{siteRef.bases, siteRefLength - trim, 0};
        rec.end = pos + uint32_t(rec.ref.length);
        rec.alts.push_back(Allele{calledAllele.bases, calledAllele.length - trim, 0});

        if (withNormal && normalThreshold > nlod) site.filters.insert("germline_risk");
        if (numPass != 1) site.filters.insert("triallelic_site");
        rec.addInfoInt("HCNT", int(locus.hapLists[c].size()));
        if (withNormal) rec.addInfoDouble("NLOD", nlod);
        rec.addInfoDouble("TLOD", tlod);

        // Strand statistics are skipped at a site with several passing alternates, so those
        // records lack the strand fields and the strand_artifact filter.
        if (filter_strand_bias && numPass == 1)
            strandStatistics(clips, status, samples, rows, columns, c, fc, debug, rec, site);

        // Marks the clips that annotateSite may use, so it has to run before that call. A clip
        // that passed the base filter must also be well modeled, while one that failed it is still
        // admitted. The read must also reach into the padded reference span: at pos 100 with
        // length 1, a read whose end is 100 is left out and one whose end is 101 is taken.
        for (size_t r = 0; r < clips.size(); ++r) {
            const int s = status[r];
            if (!(s & CLIP_OVERLAPS_LOCUS) || ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_WELL_MODELED))) continue;
            const Read& read = *clips[r].read;
            if (read.pos < int32_t(pos) + siteRefLength && read.end > int32_t(pos)) status[r] |= CLIP_COUNTED;
        }
        if (debug & 0x100) {
            printMessageText("annotation read likelihoods per allele\n");
            for (int tumor = 1; tumor >= 0; --tumor)
                for (size_t r = 0; r < clips.size(); ++r) {
                    if (!(status[r] & CLIP_COUNTED) || isTumorClip(clips[r], samples) != bool(tumor)) continue;
                    printMessageText("ANN ");
                    printClipLine(messageFile(), rules(), int(r), clips[r], samples, rows + r * columns, columns);
                }
        }

        rec.setFormatString(tumorColumn, "GT", "0/1");
        rec.setFormat(tumorColumn, "AF", "%0.3f", fc);
        site.tumorFraction = fc;

        if (withNormal) {
            // Counts the normal's clear reference reads and those for the called alternate. Unlike
            // the tumor counts, these have no mapping quality test. If both stay zero, AF is not
            // written and normalFraction keeps its initial value.
            int normalRef = 0, normalAlt = 0;
            for (size_t r = 0; r < clips.size(); ++r) {
                if (!counts(r) || isTumorClip(clips[r], samples)) continue;
                const int a = supportedAllele(rows + r * columns, int(columns));
                if (a == 0) ++normalRef;
                if (a != int(c)) continue;
                ++normalAlt;
                if (debug & 0x100) {
                    printMessageText("normalAlt ");
                    printClipLine(messageFile(), rules(), int(r), clips[r], samples, rows + r * columns, columns);
                }
            }
            rec.setFormatString(normalColumn, "GT", "0/0");
            if (normalRef + normalAlt >= 1) {
                site.normalFraction = double(normalAlt) / (normalRef + normalAlt);
                rec.setFormat(normalColumn, "AF", "%0.3f", site.normalFraction);
            }
            if (debug & 0x100)
                printMessage("normalRefCnt=%d normalAltCnt=%d normalF=%f\n", normalRef, normalAlt, site.normalFraction);
        }

        annotateSite(rec, pos, siteRef, locus.alts, clips, status, L, int(c) - 1, site);

        // The initial limits decided whether a record exists. From here on a failed limit adds a
        // filter name, so the site is still written.
        if (double(min_tumor_lod) > tlod) site.filters.insert("t_lod_fstar");
        if (filter_t_alt_frac > fc) site.filters.insert("low_t_alt_frac");
        // With detect_pon set, the rules in this block are skipped, and finishRegionRecords skips
        // its own under the same switch.
        if (!detect_pon) {
            for (const std::unique_ptr<VCFCache>& cache : pon)
                if (hasRecordStartingAt(*cache, pos, siteEvents)) {
                    site.filters.insert("panel_of_normals");
                    break;
                }
            // The normal must exceed the quality sum limit and also either the count or the
            // fraction limit. Many weak alternate bases alone do not set this filter, and neither
            // does a high fraction alone.
            if ((site.normalAltCount > max_normal_alt_cnt || site.normalFraction > max_normal_alt_frac) &&
                site.normalAltQualSum > max_normal_alt_qsum)
                site.filters.insert("alt_allele_in_normal");
            // Matches the loss of exactly one unit in a repeat whose unit is longer than one base,
            // such as CACACACA to CACACA with 4 and 3 units. Single-base runs are left out by the
            // length test.
            if (filter_str_contraction && site.repeatUnitLength > 1 && site.refRepeats - site.altRepeats == 1)
                site.filters.insert("str_contraction");
            if (filter_clustered_read_position && clusteredReadPosition(site))
                site.filters.insert("clustered_read_position");
        }
        annotateDbsnp(pos, rec, siteRef, paddedAlt);
        // Added once for each record and after the last continue, so the phaser's entries line up
        // with regionRecords.
        if (phaser) phaser->add(locus.alts, locus.hapLists);
    }

    if (regionRecords.empty()) return;
    // Phasing needs the full list of records, so it follows the loop and runs once for each sample
    // column. The span is added to *phased, which the caller must have set beforehand.
    if (phaser) {
        phaser->phase(owner->tumorSample.c_str());
        if (withNormal) phaser->phase(owner->normalSample.c_str());
        *phased += phaser->phaseSpan;
    }
    finishRegionRecords();
}

// Works in two passes over the tumor clips: the first gives depth and allele fraction for each
// strand, the second uses those fractions to sum a LOD for each strand. Index 0 is forward and
// index 1 is reverse.
void Somassem::Engine::strandStatistics(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                                        const TumorNormalSamples& samples, const double* rows, size_t columns,
                                        size_t called, double fraction, int debug, VCFRecord& rec, SiteRecord& site) {
    int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & CLIP_PASS_OVERLAP) || !isTumorClip(clips[r], samples) || clips[r].read->mapq == 0) continue;
        // Bit 0x10 of the SAM flag marks a read aligned to the reverse strand.
        const int strand = (clips[r].read->flag & 0x10) ? 1 : 0;
        // Depth includes reads that support no allele clearly, because it is counted before that
        // test. It feeds the power calculation, not the fraction.
        ++depth[strand];
        const int a = supportedAllele(rows + r * columns, int(columns));
        if (a == 0) ++refCount[strand];
        if (a == int(called)) ++altCount[strand];
    }
    double af[2];
    for (int s = 0; s < 2; ++s)
        af[s] = refCount[s] + altCount[s] > 0 ? double(altCount[s]) / (refCount[s] + altCount[s]) : 0.0;
    if (debug) {
        printMessage("tumorLOD_FWD depth=%d\n", depth[0]);
        printMessage("ref_cnt=%d alt_cnt=%d af=%f\n", refCount[0], altCount[0], af[0]);
        printMessage("tumorLOD_REV depth=%d\n", depth[1]);
        printMessage("ref_cnt=%d alt_cnt=%d af=%f\n", refCount[1], altCount[1], af[1]);
    }
    double lod[2] = {0, 0};
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & CLIP_PASS_OVERLAP) || !isTumorClip(clips[r], samples)) continue;
        const int s = (clips[r].read->flag & 0x10) ? 1 : 0;
        const double* row = rows + r * columns;
        // The same mixture as in the tumor sums, but with the strand's own fraction, and with the
        // reference term subtracted read by read. Reads with mapping quality 0 take part here
        // although the counts above left them out.
        lod[s] += log10AddApprox(std::log10(af[s]) + row[called], row[0] + std::log10(1 - af[s])) - row[0];
    }
    // Power combines the strand's own depth with the fraction measured over both strands, so it
    // judges the strand by what the whole site shows.
    const double powerFwd = owner->strandPower.power(uint64_t(depth[0]), fraction);
    const double powerRev = owner->strandPower.power(uint64_t(depth[1]), fraction);
    if (debug) printMessage("AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", fraction, powerFwd, powerRev);
    rec.addInfo("TLOD_FWD", "%.2f", lod[0]);
    rec.addInfo("TLOD_REV", "%.2f", lod[1]);
    rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", powerFwd);
    rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", powerRev);
    // A low LOD on one strand sets the filter only if the power there is above its limit. A strand
    // with too little power to show the allele cannot fail the site.
    if ((powerFwd > double(min_strand_bias_power) && lod[0] < double(min_strand_bias_lod)) ||
        (powerRev > double(min_strand_bias_power) && lod[1] < double(min_strand_bias_lod)))
        site.filters.insert("strand_artifact");
}

// One side is enough, but on that side the median and the MAD must both lie between 0 and their
// limits. A negative value makes the side fail, so it cannot set the filter.
bool Somassem::Engine::clusteredReadPosition(const SiteRecord& site) const {
    auto near = [this](double median, double mad) {
        return median >= 0 && median <= min_pir_median && mad >= 0 && mad <= min_pir_mad;
    };
    return near(site.leftMedian, site.leftMad) || near(site.rightMedian, site.rightMad);
}

// Needs the complete region, since the event count and distances are the same for all its records
// and some filters depend on them.
void Somassem::Engine::finishRegionRecords() {
    const size_t n = regionRecords.size();
    int minEd = 0, maxEd = 0;
    // Distances run from the first record to each later one, not between neighbours. Positions
    // 100, 103 and 110 give a minimum of 3 and a maximum of 10. The second record sets both
    // values, as starting from 0 would hold the minimum at 0.
    for (size_t i = 1; i < n; ++i) {
        const int d = int(regionRecords[i].pos) - int(regionRecords[0].pos);
        minEd = i == 1 ? d : std::min(minEd, d);
        maxEd = i == 1 ? d : std::max(maxEd, d);
    }
    for (size_t i = 0; i < n; ++i) {
        VCFRecord& rec = regionRecords[i];
        SiteRecord& site = siteRecords[i];
        rec.addInfoInt("ECNT", int(n));
        if (n == 1) {
            rec.addInfo("MIN_ED", ".");
            rec.addInfo("MAX_ED", ".");
        } else {
            rec.addInfoInt("MIN_ED", minEd);
            rec.addInfoInt("MAX_ED", maxEd);
        }
        if (!detect_pon) {
            // With several events, normal support for the alternate gives the multi-event filter,
            // and three or more events without such support give homologous_mapping_event. Two
            // events without it get neither.
            if (!site.filters.count("alt_allele_in_normal") && n != 1) {
                if (site.normalAltCount > 0)
                    site.filters.insert("multi_event_alt_allele_in_normal");
                else if (n != 2)
                    site.filters.insert("homologous_mapping_event");
            }
            // Records at 100 and 103 set this filter, records at 100 and 102 do not.
            if (n > 1 && maxEd > 2) site.filters.insert("clustered_events");
        }
        // Copied last so that rules from both methods are included. PASS goes into the record
        // alone and stands just when no filter was set.
        rec.filters = site.filters;
        if (rec.filters.empty()) rec.filters.insert("PASS");
    }
}

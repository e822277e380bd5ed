// Somassem2's per-region calling: per position of the callable span the
// site's alleles, contamination downsampling, mate-overlap removal, the
// somatic LODs and allele fractions, panel-of-normals and germline fields,
// the annotators; then phasing and the region's records written in order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/annotator/Phaser.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/pair/ContaminationDownsample.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/onco/somassem/SomaticLikelihoodModel.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The rows of the clips `take` selects, columns `columns` of each.
template <class Take>
int gatherRows(const std::vector<double>& matrix, size_t stride, size_t clipCount, Take take,
               std::vector<double>& rows) {
    rows.clear();
    int n = 0;
    for (size_t r = 0; r < clipCount; ++r) {
        if (!take(r)) continue;
        rows.insert(rows.end(), matrix.begin() + std::ptrdiff_t(r * stride),
                    matrix.begin() + std::ptrdiff_t((r + 1) * stride));
        ++n;
    }
    return n;
}

// The allele a germline or panel text names: a symbolic text as its code.
Allele germlineAllele(const char* text, size_t length) {
    // A symbolic text with a known code becomes that code with length 1, so it can equal a called
    // symbolic allele. An unknown one falls through and is compared as plain text. Either way the
    // result points at existing characters and owns nothing.
    if (length > 0 && text[0] == '<') {
        const char* code = lookupSymbolicAllele(text, int(length));
        if (*code) return Allele{code, 1, 0};
    }
    return Allele{text, int32_t(length), 0};
}

bool sameBases(const Allele& a, const Allele& b) {
    // The length test comes first because std::equal takes no end for the second range and would
    // read past a shorter b.
    return a.length == b.length && std::equal(a.bases, a.bases + a.length, b.bases);
}

void printLods(const char* title, const std::vector<double>& lods) {
    printMessageText(title);
    for (double v : lods) printMessage("\t%.2f", v);
    printMessageText("\n");
}

}  // namespace

// Each alternate starts at default_af and is overwritten when a germline event has the same
// reference and alternate bases; if several match, the last one read wins. pop keeps the indexing
// of alts, dropped ones included, so it lines up with tlod and nlod.
void Somassem2::Engine::populationFrequencies(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                              std::vector<double>& pop) {
    pop.assign(alts.size(), default_af);
    if (!germline) return;
    siteEvents.clear();
    germline->query(Locus(pos), Locus(pos + 1), siteEvents);
    for (const VCFCache::Event* ev : siteEvents) {
        // The event has to cover pos itself, so a neighbour returned by the query is passed over.
        if (ev->start > int32_t(pos) || ev->end <= int32_t(pos)) continue;
        const char* refText = ev->column(VCFCache::Event::REF);
        if (!sameBases(germlineAllele(refText, strlen(refText)), ref)) continue;
        const char* alt = ev->column(VCFCache::Event::ALT);
        const char* af = nullptr;
        for (VCFCache::FieldIterator it(ev, -1); it.index >= 0; it.next())
            if (it.keyLength == 2 && strncmp(it.key, "AF", 2) == 0 && it.value) {
                af = it.value;
                break;
            }
        if (!af) continue;
        const char* afEnd = af + strcspn(af, ";\t");
        // ALT and AF are walked in step, one comma-separated item each, and the walk stops at the
        // end of the shorter list. With ALT "A,G" and AF "0.01,." the A gets 0.01, while the "."
        // leaves G at the value it had.
        while (*alt && af < afEnd) {
            const size_t altLength = strcspn(alt, ",");
            const size_t afLength = size_t(std::find(af, afEnd, ',') - af);
            if (!(afLength == 1 && *af == '.')) {
                const double value = germlineAfValue(DataPlace(*germline, *ev), af, afLength);
                const Allele known = germlineAllele(alt, altLength);
                for (size_t k = 0; k < alts.size(); ++k)
                    if (sameBases(alts[k], known)) pop[k] = value;
            }
            alt += altLength + (alt[altLength] == ',' ? 1 : 0);
            af += afLength + (af + afLength < afEnd ? 1 : 0);
        }
    }
}

void Somassem2::Engine::callRegion(const Interval& callable, const Haplotype& /*ref*/, const ReadList& /*reads*/,
                                   std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles, int debug,
                                   std::vector<int>& mateIndex, const std::vector<double>& likelihoods, VarMap& varMap,
                                   std::vector<int>& status, int* phased) {
    // Writing waits until the whole region is called, because phasing and ECNT still work on the
    // records after the last site.
    callSites(callable, clips, hapAlleles, debug, mateIndex, likelihoods, varMap, status, phased);
    writeRegionRecords();
}

void Somassem2::Engine::writeRegionRecords() {
    for (const VCFRecord& rec : regionRecords) {
        // rec.end is exclusive, so this is the base just after the reference allele: a record at
        // 100 with one reference base ends at 101 and takes the base at 101. Outside the loaded
        // window it is '.'.
        const char endBase = rec.end >= refStart && rec.end < refEnd ? refBases[rec.end - refStart] : '.';
        writeBetweenBlocks(rec, endBase);
    }
    regionRecords.clear();
}

// These settings do not depend on the site, so callSites builds one downsampler and passes the
// site's allele texts and likelihoods to apply().
ContaminationDownsampler Somassem2::Engine::siteDownsampler(const TumorNormalSamples& samples) const {
    ContaminationDownsampler downsampler;
    downsampler.tumorFraction = tumor_contamination_frac;
    downsampler.normalFraction = normal_contamination_frac;
    downsampler.mode = contamination_downsample_mode;
    downsampler.tolerance = 1e-4;
    downsampler.samples = samples;
    downsampler.tumorName = algo->tumorSample.c_str();
    downsampler.normalName = algo->normalSample.c_str();
    return downsampler;
}

// Each site passes through a chain in which status and locus carry the state: alleles and
// likelihoods, downsampling, overlap removal, LODs, filtering, then one record that is filled and
// annotated. Sites without a kept allele leave no record. The finished records stay in
// regionRecords for the caller to write.
void Somassem2::Engine::callSites(const Interval& callable, std::vector<ReadClip>& clips,
                                  const std::vector<Allele>& hapAlleles, int debug, std::vector<int>& mateIndex,
                                  const std::vector<double>& likelihoods, VarMap& varMap, std::vector<int>& status,
                                  int* phased) {
    namespace Model = SomaticLikelihoodModel;
    const TumorNormalSamples samples{algo->tumorSampleId, algo->normalSampleId};
    const bool withNormal = algo->normalSampleId >= 0;
    const std::string& tumorColumn = algo->tumorSample;
    // The normal column needs a name even without a normal sample, since its GT of 0/0 is written
    // for every record.
    const std::string normalColumn = algo->normalSample.empty() ? std::string("NORMAL") : algo->normalSample;
    const ContaminationDownsampler downsampler = siteDownsampler(samples);

    // The buffer is sized once for the whole region because writePos points into it, and growing
    // it inside the loop would leave that pointer dangling. The minimum of one byte keeps data()
    // usable when there is nothing to store.
    alleleText.resize(std::max<size_t>(countPaddedAlleleBytes(callable, varMap), 1));
    char* writePos = alleleText.data();
    regionRecords.clear();
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) phaser = std::make_unique<BuggyPhaser>(hapAlleles, &regionRecords);

    const bool countRounds = (debug & Somassem2::kDebugEvidenceRounds) != 0;
    uint64_t sites = 0, rounds = 0, maxRounds = 0;
    for (auto& [p, entries] : varMap) {
        if (p < int64_t(callable.start) || p >= int64_t(callable.end)) continue;
        calcLocusAlleles(rules(), p, clips, hapAlleles, entries, debug, writePos, likelihoods, status, samples, locus);
        const size_t n = locus.alts.size();
        if (n == 0) continue;
        // Column 0 is the reference, so alternate k sits in column k + 1 of every row.
        const size_t columns = n + 1;
        const std::vector<double>& L = locus.readAlleles;
        downsampler.apply(clips, locus.texts, L.data(), debug, status);
        call_region_removeOverlap(rules(), p, clips, debug, mateIndex, status, L, columns, samples);

        // This reads status as downsampling and overlap removal have just left it, so it must not
        // be used before those two calls.
        auto passes = [&](size_t r) { return (status[r] & CLIP_PASS_OVERLAP) != 0; };
        const int tumorReads = gatherRows(
            L, columns, clips.size(), [&](size_t r) { return passes(r) && isTumorClip(clips[r], samples); }, siteRows);
        int siteRounds = Model::perAlleleLods(tumorReads, int(columns), siteRows, tlod, modelWork);
        // Without a normal sample the values stay 0, which makes the nlod term of P_GERMLINE below
        // vanish.
        nlod.assign(n, 0.0);
        // siteRows is reused here, so the tumor LODs have to be computed before this call replaces
        // the tumor rows.
        const int normalReads = gatherRows(
            L, columns, clips.size(), [&](size_t r) { return passes(r) && !isTumorClip(clips[r], samples); }, siteRows);
        if (withNormal)
            for (int r = 0; r < normalReads; ++r) {
                const double* row = siteRows.data() + size_t(r) * columns;
                // Each normal read adds log10 of its reference likelihood over the even mix of
                // reference and alternate. With log10 values 0 for the reference and -4 for the
                // alternate it adds about 0.30; swapped, it adds about -3.70; equal values add 0.
                for (size_t k = 1; k <= n; ++k) nlod[k - 1] += row[0] - (log10AddApprox(row[k], row[0]) - kLog10Two);
            }
        siteRounds += Model::perAlleleLods(normalReads, int(columns), siteRows, nartlod, modelWork);
        if (countRounds) {
            ++sites;
            rounds += uint64_t(siteRounds);
            maxRounds = std::max(maxRounds, uint64_t(siteRounds));
        }
        if (debug & 0x100) {
            printLods("Calculated tumor LOD :", tlod);
            printLods("Calculated normal LOD :", nlod);
            printLods("Calculated normal artifact LOD :", nartlod);
        }

        keptAlleles.clear();
        for (size_t k = 0; k < n; ++k) {
            // N_ART_LOD is reported but does not filter. A failing alternate gets length 0 instead
            // of being erased, so the indices into the likelihood columns, the LODs and pop stay
            // valid; later code recognises it by that length.
            if (tlod[k] >= double(min_tumor_lod) && (!withNormal || nlod[k] >= min_normal_lod))
                keptAlleles.push_back(k);
            else
                locus.alts[k].length = 0;
        }
        if (keptAlleles.empty()) continue;

        const int m = locus.refLen;
        // Trailing bases are cut by one common amount, bounded by the smallest mark of the kept
        // alternates, and at least one reference base remains. With refLen 4 and marks 3 and 2,
        // trim is 2 and the reference keeps 2 bases. The non-ref symbol is a code, not sequence,
        // so it neither limits the cut nor is shortened.
        int trim = m - 1;
        for (const Allele& a : locus.alts)
            if (a.length > 0 && !(isSymbolicCode(a) && a.bases[0] == SYMBOLIC_NON_REF)) trim = std::min(trim, a.mark);
        for (Allele& a : locus.alts)
            if (a.length > 0 && !(isSymbolicCode(a) && a.bases[0] == SYMBOLIC_NON_REF)) {
                a.length -= trim;
                a.mark = 0;
            }
        const uint32_t pos = uint32_t(p);
        // Checked before the pointer is formed, since pos - refStart is unsigned and would wrap
        // for a site ahead of the window.
        if (pos < refStart || pos + uint32_t(m) > refEnd)
            throw std::logic_error("Somassem2: a called site lies outside the reference window");
        const Allele refAllele{refBases.data() + (pos - refStart), m - trim, 0};

        regionRecords.emplace_back();
        VCFRecord& rec = regionRecords.back();
        rec.chrom = ctx->shard.contig;
        rec.pos = pos;
        rec.end = pos + uint32_t(refAllele.length);
        rec.ref = refAllele;
        for (const Allele& a : locus.alts)
            if (a.length > 0) rec.alts.push_back(a);
        // keptAlleles is ascending, so per-allele values come out in the same order as rec.alts.
        for (size_t k : keptAlleles) rec.addInfo("TLOD", "%.2f", tlod[k]);
        if (withNormal) {
            for (size_t k : keptAlleles) rec.addInfo("NLOD", "%.2f", nlod[k]);
            for (size_t k : keptAlleles) rec.addInfo("N_ART_LOD", "%.4f", nartlod[k]);
        }
        std::string gt = "0";
        // The tumor genotype lists the reference and every kept alternate: two kept ones give
        // 0/1/2.
        for (size_t i = 1; i <= keptAlleles.size(); ++i) gt += "/" + std::to_string(i);
        rec.setFormatString(tumorColumn, "GT", gt);
        rec.setFormatString(normalColumn, "GT", "0/0");

        tumorSums.assign(keptAlleles.size() + 1, 0.0);
        normalSums.assign(keptAlleles.size() + 1, 0.0);
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!passes(r)) continue;
            const double* row = L.data() + r * columns;
            // The read's weight is shared among the reference and kept alternates, so dropped
            // alleles take no part in AF. Two reads with shares 0.9/0.1 and 0.2/0.8 sum to
            // 1.1/0.9, an AF of 0.45.
            fractions.assign(1, row[0]);
            for (size_t k : keptAlleles) fractions.push_back(row[k + 1]);
            normalizeLog10(fractions);
            std::vector<double>& sums = isTumorClip(clips[r], samples) ? tumorSums : normalSums;
            for (size_t i = 0; i < fractions.size(); ++i) sums[i] += fractions[i];
        }
        auto setFractions = [&](const std::string& column, const std::vector<double>& sums) {
            double total = 0;
            for (double v : sums) total += v;
            // With no passing read in the column, AF is left out instead of dividing by zero.
            if (!(total > 0)) return;
            for (size_t i = 1; i < sums.size(); ++i) rec.setFormat(column, "AF", "%.3f", sums[i] / total);
        };
        setFractions(tumorColumn, tumorSums);
        if (withNormal) setFractions(normalColumn, normalSums);

        for (const std::unique_ptr<VCFCache>& c : pon) {
            siteEvents.clear();
            c->query(Locus(pos), Locus(pos + 1), siteEvents);
            // Only the start position is compared, not the alleles; an event that began earlier
            // and merely spans pos does not count.
            const bool starts = std::any_of(siteEvents.begin(), siteEvents.end(),
                                            [pos](const VCFCache::Event* ev) { return ev->start == int32_t(pos); });
            if (starts) {
                rec.setInfoFlag("IN_PON", true);
                break;
            }
        }

        populationFrequencies(pos, refAllele, locus.alts, pop);
        const double somatic = log10_somatic_prior;
        const double notSomatic = std::log10(1 - std::pow(10.0, somatic));
        for (size_t k : keptAlleles) rec.addInfo("POP_AF", "%.3f", pop[k]);
        for (size_t k : keptAlleles) {
            const double f = pop[k];
            // g weighs a germline carrier, h a non-carrier, either somatic or not. The population
            // terms are Hardy-Weinberg shares: f = 0.1 gives 0.18 + 0.01 = 0.19 for carriers and
            // 0.81 for the rest. The value written is log10 of g's share of both.
            const double g = std::log10(2 * f * (1 - f) + f * f) - nlod[k] + tlod[k] + notSomatic;
            const double h =
                log10AddApprox(tlod[k] + 2 * std::log10(1 - f) + somatic, 2 * std::log10(1 - f) + notSomatic);
            rec.addInfo("P_GERMLINE", "%.3f", g - log10AddApprox(g, h));
        }

        for (size_t r = 0; r < clips.size(); ++r) {
            if ((status[r] & (CLIP_OVERLAPS_LOCUS | CLIP_PASS_OVERLAP)) == (CLIP_OVERLAPS_LOCUS | CLIP_PASS_OVERLAP))
                status[r] |= CLIP_COUNTED;
            else
                locus.readAlleles[r * columns] = std::nan("");
        }
        // Runs after TLOD is added, because the strand artifact annotator picks its target allele
        // from that field.
        annotateSite(pos, refAllele, clips, locus.alts, locus.readAlleles.data(), rec);
        // Reached once per record, as skipped sites continue earlier, so the phaser's entries stay
        // in step with regionRecords.
        if (phaser) phaser->add(locus.alts, locus.hapLists);
    }
    if (countRounds) algo->addEvidenceRounds(sites, rounds, maxRounds);

    if (regionRecords.empty()) return;
    // The span is added to the caller's count, so phased must be non-null when phasing is on and
    // the region has records.
    if (phaser) {
        if (algo->tumorSampleId >= 0) phaser->phase(algo->tumorSample.c_str());
        if (withNormal) phaser->phase(algo->normalSample.c_str());
        *phased += phaser->phaseSpan;
    }
    // The count is known only after the last site; three records in a region each get ECNT 3.
    for (VCFRecord& rec : regionRecords) rec.addInfoInt("ECNT", int(regionRecords.size()));
}

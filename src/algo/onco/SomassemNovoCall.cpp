// The novo engine's calling stage: the annotation of a record.
#include <cmath>
#include <memory>

#include "algo/annotator/Annotator.h"
#include "algo/onco/SomCallStats.h"
#include "algo/onco/SomassemNovo.h"
#include "algo/onco/SomnovoAnnotators.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

// Narrows the site to one alternate, fills a context with pointers into the caller's data and runs
// the annotators on it in list order. Both readAlleles and siteAlleles stay modified after the
// return.
void SomassemNovoBase::Engine::annotateSite(uint32_t pos, const Allele& recordRef, const std::vector<ReadClip>& clips,
                                            std::vector<double>& readAlleles, std::vector<Allele>& siteAlleles,
                                            const std::vector<int>& clipStatus, int altIndex, VCFRecord& rec,
                                            SomCallStats& out) {
    // A row holds the reference cell and then one cell per alternate, so with two alternates the
    // row of read 3 starts at index 9.
    const size_t columns = siteAlleles.size() + 1;
    for (size_t r = 0; r < clips.size(); ++r)
        if (!(clipStatus[r] & CLIP_OVERLAPS_CALL)) readAlleles[r * columns] = std::nan("");
    // The other alternates are emptied rather than erased, so altIndex still points at its allele
    // and altIndex + 1 at its likelihood cell.
    for (size_t k = 0; k < siteAlleles.size(); ++k)
        if (int(k) != altIndex) siteAlleles[k].length = 0;

    somnovo::AnnotationContextSomnovo site;
    fillSiteContext(site, pos, recordRef, siteAlleles);
    // The window the region machinery fetched, not the base engine's.
    annotationWindow = refBases.data();
    site.refBases = &annotationWindow;
    site.refStart = int32_t(refStart);
    site.refEnd = int32_t(refEnd);
    std::vector<GenotypeLikelihoods> genotypes(sampleNames ? sampleNames->size() : 0);
    site.likelihoods = &genotypes;
    // Without reads, clips and readLikelihoods stay as fillSiteContext left them.
    if (!clips.empty()) {
        site.clips = &clips;
        site.readLikelihoods = readAlleles.data();
    }
    site.normalSampleId = normalSampleId;
    site.tumorSampleId = tumorSampleId;
    site.refAllele = recordRef;
    site.locusAlleles = &siteAlleles;
    site.readStatus = &clipStatus;
    site.statusMask = CLIP_OVERLAPS_CALL;
    site.altIndex = altIndex;
    for (const std::unique_ptr<Annotator>& a : *annotators) a->annotate(rec, site);

    // The side results are copied once all annotators have run, because site ends with this call.
    out.repeatUnitLength = site.repeatUnitLength;
    out.repeatUnit = site.repeatUnit;
    out.refRepeats = site.refRepeats;
    out.altRepeats = site.altRepeats;
    out.normalQss = site.normalAltQualSum;
}

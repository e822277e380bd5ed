#pragma once
// ActiveRegionTrimmer: narrows an assembled active region to what its
// variant events need. From the events of the given alleles and of the
// haplotypes (against the region's reference haplotype) it derives the
// trimmed active region (the call interval) and the padded region around it
// (the clip interval), and cuts every haplotype to the padded region.
//
// The settings are applied exactly as set; trimming never changes them, so
// one trimmer may be read by many threads at once. Coordinates are 0-based
// with exclusive ends.
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/Haplotype.h"

struct ActiveRegionTrimmer {
    int indelPadding = 150;   // padding when an insertion, deletion or soft clip overlaps the region
    int snpPadding = 20;      // padding when only SNPs overlap it
    int maxSpanPadding = 25;  // how far beyond the region the padded span may reach
    // Move the ends of the padded region off insertions, deletions and soft
    // clips (and the positions next to them).
    bool protectIndelEdges = false;
    // Widen the haplotype cut by the largest deleted length one haplotype
    // carries inside the padded region.
    bool widenByDeletions = false;

    // `refHaplotype` (not null) is the region's reference haplotype, the one
    // the haplotypes' cigars are against. When neither `givenEvents` nor the
    // haplotypes hold an event, nothing is written. Otherwise `activeRegion`
    // and `paddedRegion` are set (on the region's contig) and the cut
    // haplotypes, each owning its bases, distinct by bases and shortest
    // first, are appended to `trimmedHaplotypes`. A haplotype whose cut would
    // begin or end with an indel is left out; one whose events or cut throw
    // is left out too, its message logged on "Trimmer" when `debug` is given.
    // With `debug` and at least two entries in `trimmedHaplotypes`, the spans
    // and the haplotypes are reported on `debug`.
    void trimActiveRegion(const GenomeLoc& region, int maxPadding, const Haplotype* refHaplotype,
                          const std::vector<const Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                          GenomeLoc& activeRegion, GenomeLoc& paddedRegion,
                          std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes, bool callableOnly,
                          FILE* debug) const;

    // trimActiveRegion with no given events.
    void trimActiveRegionSimple(const GenomeLoc& region, int maxPadding, const Haplotype* refHaplotype,
                                const std::vector<const Haplotype*>& haplotypes, GenomeLoc& activeRegion,
                                GenomeLoc& paddedRegion, std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes,
                                bool callableOnly, FILE* debug) const;
};

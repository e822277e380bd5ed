/*
 * Runs the read-pair stage: it indexes the clip points, walks the contigs in chunks to gather
 * evidence and new candidates, then resolves all candidates into records. The chunks fill two
 * local tables that are resolved last, after the caller's own pairs and insertions. The groups,
 * the counts and the writer pass through every resolving step, so the order of the steps shapes
 * the output. The breakend and insertion switches each turn off their three steps independently.
 */
#include "algo/sv/ClusterPairs.h"

#include <algorithm>
#include <cstdio>

#include "algo/sv/ClipOnlyOutput.h"
#include "algo/sv/PairResolution.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/FastaReference.h"

std::vector<ReadPairChunkSpan> readPairChunkSpans(const std::vector<LoadRegion>& contigs, uint32_t chunkLength) {
    std::vector<ReadPairChunkSpan> spans;
    // A zero length would never advance the loop below.
    if (chunkLength == 0) return spans;
    // The id is the position in the list, so a region with end at or before begin yields no chunk
    // but still uses up its id, and later contigs keep theirs.
    for (uint32_t id = 0; id < contigs.size(); ++id) {
        const LoadRegion& r = contigs[id];
        // Counted in 64 bits so that the last step near the top of the 32-bit range cannot wrap
        // and restart the contig.
        for (uint64_t start = r.begin; start < r.end; start += chunkLength) {
            // Capped at the 32-bit limit, not at the region's end: 2500000 bases in chunks of
            // 1000000 give a last chunk of 2000000 to 3000000, with 2500000 passed beside it as
            // the region's end.
            const uint64_t end = std::min<uint64_t>(start + chunkLength, UINT32_MAX);
            spans.push_back({r.contig, id, uint32_t(start), uint32_t(end), r.end});
        }
    }
    return spans;
}

// The settings are const, but the objects they point to are modified. The contigs, point table,
// contig ids, reads, groups, scores, counts, writer and param are dereferenced whatever the
// switches; pairs and insertions only when their switch is on.
ClusterPairsStats ClusterPairs(const ClusterPairsSettings& s) {
    static ProfileCounters* const chunkTimer = ProfileTimer::lookup("BAMTrav");
    static ProfileCounters* const breakendTimer = ProfileTimer::lookup("BRNResolve");
    static ProfileCounters* const insertionTimer = ProfileTimer::lookup("INSResolve");
    static ProfileCounters* const clipBreakendTimer = ProfileTimer::lookup("DCBNDTrav");
    static ProfileCounters* const clipInsertionTimer = ProfileTimer::lookup("DCINSTrav");
    static ProfileCounters* const breakendTimer2 = ProfileTimer::lookup("BRNResolve2ndRnd");
    static ProfileCounters* const insertionTimer2 = ProfileTimer::lookup("INSResolve2ndRnd");

    ClusterPairsStats stats;
    const std::vector<LoadRegion>& contigs = *s.contigs;
    std::vector<std::string> names;
    names.reserve(contigs.size());
    // Kept in contig order so that a contig id indexes its name.
    for (const LoadRegion& r : contigs) names.push_back(r.contig);

    // One length serves both the position index and the chunks' k-mers; the two must agree for
    // lookups to match.
    const unsigned seedLength = readPairSeedLength(s.seedHalf, s.minMatchLen);
    stats.seedLength = seedLength;
    std::vector<PointMtStruct*> points;
    PointPositionIndex positions;
    const double indexStart = s.debug ? wallClockSeconds() : 0;
    indexPointPositions(*s.pointTable, *s.contigIds, s.indexSupport, seedLength, points, positions);
    stats.indexedPoints = points.size();
    if (s.debug) {
        printMessage("Set seed 32 takes %g\n", wallClockSeconds() - indexStart);
        printMessage("Before ClusterPairs2: Current mem: %ld; peak mem: %ld\n", residentMemoryBytes() >> 20,
                     peakMemoryBytes() >> 20);
    }

    // Declared outside the chunk block because the last two steps resolve what the chunks put
    // here.
    BndPairsMap breakendTable;
    InsertionTable insertionTable;
    {
        ProfileTimer timer(chunkTimer);
        const std::vector<ReadPairChunkSpan> chunks = readPairChunkSpans(contigs, s.chunkLength);
        stats.chunks = chunks.size();
        uint64_t totalBases = 0;
        // A region whose end lies before its begin counts as 0 instead of wrapping to a huge
        // number; it gets no chunks either.
        for (const LoadRegion& r : contigs) totalBases += r.end > r.begin ? r.end - r.begin : 0;
        uint64_t doneBases = 0;
        // Chunk tasks only read the filter; nothing marks reads in this pass.
        const FilteredReads filtered;
        ReadPairThreadCaches caches(*s.reads, s.reference);
        ReadPairChunkInputs in;
        in.mateRecords = s.mateRecords;
        in.readCaches = &caches;
        in.windowLength = s.windowLength;
        in.filteredReads = &filtered;
        in.breakendSwitch = s.breakendSwitch;
        in.insertionSwitch = s.insertionSwitch;
        in.reach[0] = 520;
        // A negative extra counts as 0, so the second reach is never below the first; the default
        // of 100 gives 520 and 620.
        in.reach[1] = 520 + uint32_t(std::max(s.reachExtra, 0));
        // The larger of the two, so that one look-back covers both the reach and the range span.
        in.lookBack = std::max(in.reach[1], s.rangeSpan);
        // The default distance of 10 gives 490. Clamping before the cast keeps a negative sum from
        // turning into a huge unsigned length.
        in.lookAhead = uint32_t(std::max(s.pairingDistance + 480, 0));
        in.groups = s.groups;
        in.minRun = s.seedHalf;
        in.minDistance = s.MinSVSize;
        in.maxDistance = s.maxSize;
        in.minLength = s.minMatchLen;
        in.shiftRange = s.matchLimit;
        in.pairingDistance = s.pairingDistance;
        in.pairingSupport = s.minReadPairSupport;
        in.contigIds = s.contigIds;
        in.breakendTable = &breakendTable;
        in.insertionTable = &insertionTable;
        in.ranges = s.rpRanges;
        in.rangeLookBack = s.rangeSpan;
        in.positions = &positions;
        in.markedSample = s.markedSample;
        in.readFlagMask = s.param->read_flag_mask;
        in.minMapq = s.param->min_maq_sv;
        in.points = &points;
        in.kmerLength = seedLength;
        in.totalBases = totalBases;
        in.doneBases = &doneBases;
        in.startTime = wallClockSeconds();
        // The inputs hold pointers to locals of this block, such as the caches and the base
        // counter, so all chunks must be finished when this returns.
        stats.chunkWork = runReadPairChunks(s.pool, in, chunks);
    }

    std::vector<PMUGroup>& groups = *s.groups;
    const QualScore& scores = *s.scores;
    WrittenBreakends& counts = *s.counts;
    SvRecordWriter& out = *s.out;
    if (s.breakendSwitch) {
        ProfileTimer timer(breakendTimer);
        ResolveBreakendPairs(*s.pairs, groups, s.min_isize, s.max_isize, s.isize_margin, s.fullWeight, s.minScore,
                             s.passScore, scores, counts, out, s.reference, true, names);
    }
    if (s.insertionSwitch) {
        ProfileTimer timer(insertionTimer);
        ResolveInsertionPairs(*s.insertions, out, groups, counts, scores, s.passScore, s.minScore, s.minReadPairSupport,
                              s.reference, true, names);
    }
    // Runs after both read-pair steps because it works from the counts they were given.
    if (s.breakendSwitch) {
        ProfileTimer timer(clipBreakendTimer);
        writeClipOnlyBreakends(*s.pairs, counts, out, s.nearDistance, groups, scores, s.passScore, s.fullWeight,
                               s.reference, names);
        // The chunk walk reads ranges that point into these pairs, so this may only happen once
        // the chunks are done. Without the breakend switch the pairs stay untouched.
        s.pairs->clear();
    }
    if (s.insertionSwitch) {
        ProfileTimer timer(clipInsertionTimer);
        writeClipOnlyInsertions(*s.insertions, counts, out, s.nearDistance, groups, scores, s.passScore,
                                s.minReadPairSupport, s.reference, names);
    }
    if (s.breakendSwitch) {
        ProfileTimer timer(breakendTimer2);
        ResolveBreakendPairs(breakendTable, groups, s.min_isize, s.max_isize, s.isize_margin, s.fullWeight, s.minScore,
                             s.passScore, scores, counts, out, s.reference, false, names);
        // Frees the breakend candidates before the last insertion step instead of holding them
        // until the return.
        breakendTable.clear();
    }
    if (s.insertionSwitch) {
        ProfileTimer timer(insertionTimer2);
        ResolveInsertionPairs(insertionTable, out, groups, counts, scores, s.passScore, s.minScore,
                              s.minReadPairSupport, s.reference, false, names);
    }
    return stats;
}

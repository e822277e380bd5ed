#pragma once
// The third stage of the structural-variant resolution: the clip points
// that read pairs can reach are indexed by the end of their search window,
// the genome is walked in chunk tasks on the pool that count the read pairs
// behind each candidate and find new candidates from discordant pairs and
// unmapped mates, and then, on the calling thread, six steps resolve the
// candidates into record lines in a fixed order: breakend pairs and
// insertions with read pairs, clip-only breakend pairs and insertions next
// to what those wrote, and last the candidates the chunks found.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/PointPositionIndex.h"
#include "algo/sv/QualScore.h"
#include "algo/sv/ReadPairChunk.h"
#include "algo/sv/Somrearr.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"

class FastaReference;
class ReadCache;
class VCFCache;
class thread_coop;

// Everything ClusterPairs reads and writes; the defaults are the values the
// resolution pass passes.
struct ClusterPairsSettings {
    thread_coop* pool = nullptr;  // null: the chunks run inline, in order
    const VCFCache* mateRecords = nullptr;
    ReadCache* reads = nullptr;
    uint32_t windowLength = 1000;
    // The pass's contig list: the regions of the contigs that have points,
    // in name order, so that a region's index is its contig id (the ids of
    // contigIds and of every BNDIndex); each chunked from begin to end.
    const std::vector<LoadRegion>* contigs = nullptr;
    PointTable* pointTable = nullptr;
    int reachExtra = 100;
    bool breakendSwitch = false;  // FUS selected
    bool insertionSwitch = true;
    uint32_t chunkLength = 1000000;
    std::vector<PMUGroup>* groups = nullptr;
    unsigned seedHalf = 10;
    int isize_margin = 500;
    unsigned MinSVSize = 150;
    unsigned maxSize = 2147483647;
    unsigned minMatchLen = 40;
    int matchLimit = 60;
    unsigned indexSupport = 2;  // 5 under heavy load
    int pairingDistance = 10;
    int min_isize = -500, max_isize = 1000;
    bool fullWeight = false;
    const QualScore* scores = nullptr;
    double minScore = 30.0;
    WrittenBreakends* counts = nullptr;
    SvRecordWriter* out = nullptr;
    double passScore = 30.0;
    const std::map<std::string, uint32_t>* contigIds = nullptr;
    FastaReference* reference = nullptr;  // may be null
    // Released by the clip-only breakend step (FUS selected), after which
    // the read-pair ranges that point into it must not be read.
    BndPairsMap* pairs = nullptr;
    InsertionTable* insertions = nullptr;
    const ReadPairRanges* rpRanges = nullptr;
    uint32_t rangeSpan = 0;
    unsigned nearDistance = 300;
    unsigned minReadPairSupport = 10;
    int markedSample = 0;
    const Somrearr::OncoSVAlgoParam* param = nullptr;
    bool debug = false;
};

// The chunks of `chunkLength` bases of every region in order, the last of
// each reaching past the region's end (its progress counts only up to it).
std::vector<ReadPairChunkSpan> readPairChunkSpans(const std::vector<LoadRegion>& contigs, uint32_t chunkLength);

// What one call did, for its callers' checks.
struct ClusterPairsStats {
    size_t indexedPoints = 0;
    size_t chunks = 0;
    unsigned seedLength = 0;
    ReadPairChunkStats chunkWork;
};

// Indexes, runs the chunks (on the pool, awaited in submission order; the
// first exception of a chunk is rethrown once every chunk has finished) and
// resolves, each step under its own named timer.
ClusterPairsStats ClusterPairs(const ClusterPairsSettings& s);

#include "algo/sv/ClipPointMatch.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "algo/sv/PairMatch.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/ThreadLocalObject.h"
#include "base/coop/thread_coop.h"

namespace {

std::mutex outputLock;
std::mutex progressLock;

constexpr int kMaxDistance = 2147483647;
constexpr int kLimitA = 10, kLimitB = 60;

constexpr unsigned kFilterBits = 4096;

// A type of its own, so that no other per-thread PackedWords user shares
// the buffer with a task that runs nested inside its wait.
struct Scratch {
    PackedWords words;
};

}  // namespace

void advanceSvProgress(const char* stage, uint64_t added, uint64_t total, uint64_t& done, double startTime) {
    std::lock_guard<std::mutex> lock(progressLock);
    const uint64_t old = done;
    done += added;
    if (total == 0) return;
    const int pct = static_cast<int>(done * 100 / total);
    if (pct / 5 <= static_cast<int>(old * 100 / total) / 5) return;
    const double elapsed = wallClockSeconds() - startTime;
    printMessage("Somrearr %s: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n", stage,
                 pct, elapsed, elapsed / pct * (100 - pct), static_cast<int>(residentMemoryBytes() >> 20),
                 static_cast<int>(peakMemoryBytes() >> 20));
}

size_t clipMatchScratchWords() {
    const Scratch* scratch = ThreadLocalObject<Scratch>::existing();
    return scratch ? scratch->words.capacity() : 0;
}

void MatchClipPoint(ClipPointMap::const_iterator entry, size_t index, const std::vector<PMUGroup>& groups,
                    int32_t min_read_support, unsigned minMatchLen, unsigned k, const ClipPointMap& clipPoints,
                    unsigned MinSVSize, unsigned maxDistance, int limitA, int limitB, BndPairsMap& pairs,
                    const std::map<std::string, uint32_t>& contigIds, uint64_t totalPairs, uint64_t& donePairs,
                    double startTime, uint64_t maxWords) {
    PointMtStruct* P = entry->second[index];
    if (!pointActive(*P, groups) || int64_t(min_read_support) >= int64_t(P->support)) return;
    const auto idP = contigIds.find(entry->first);
    if (idP == contigIds.end()) return;
    const unsigned L = P->length();
    if (L < minMatchLen) return;

    // A thread that is already exiting gets no buffer of its own.
    Scratch* perThread = ThreadLocalObject<Scratch>::get();
    std::unique_ptr<Scratch> own;
    if (!perThread) perThread = (own = std::make_unique<Scratch>()).get();
    PackedWords* scratch = &perThread->words;
    if (scratch->capacity() < maxWords) scratch->reserve(maxWords);
    const unsigned filler = reverseComplementPacked(*P, *scratch);
    const BASE_BIN_TYPE* reverse = scratch->data();

    KmerIndex kmers(1);
    kmers.max_load_factor(1.0f);
    // Most candidates share no k-mer with P, and the matcher declines them
    // at its index lookup with nothing else changed: a flag per filter bit
    // of P's k-mers answers that for most of them at a fraction of the
    // lookup's cost.
    uint8_t present[kFilterBits];
    memset(present, 0, sizeof present);
    for (long long j = static_cast<long long>(L) - k; j >= 0; --j) {
        const uint64_t v = packedKmer(reverse, filler + size_t(j), k);
        kmers[v].push_back(static_cast<uint32_t>(j));
        present[seedFilterBit(v)] = 1;
    }

    const unsigned minLength = std::max<unsigned>(P->clipLen, minMatchLen);
    std::unique_ptr<BNDIndex> found;
    // Every candidate scanned counts as one compared pair, whether the
    // filter or the matcher declines it.
    uint64_t compared = 0;
    for (auto it = entry; it != clipPoints.end() && !found; ++it) {
        const auto idQ = contigIds.find(it->first);
        if (idQ == contigIds.end()) continue;
        const ClipPointList& list = it->second;
        const uint16_t* bits = list.seedBits.data();
        const size_t first = it == entry ? index + 1 : 0, n = list.size();
        size_t j = first;
        for (; j < n; ++j) {
            if (present[bits[j]] &&
                matchClipPointPair(kmers, P, reverse, L, list[j], idP->second, idQ->second, P->side == 'L',
                                   int(MinSVSize), int(maxDistance), minLength, limitA, k, limitB, P->anchorLen, found))
                break;
        }
        // Once the partner is found, the pairs the scan no longer looks at
        // count as done too.
        compared += n - first;
        if (j < n)
            for (auto rest = std::next(it); rest != clipPoints.end(); ++rest) compared += rest->second.size();
    }

    if (found) {
        std::lock_guard<std::mutex> lock(outputLock);
        auto& slot = pairs[entry->first][static_cast<unsigned>(index)];
        slot.clear();
        slot.push_back(std::move(found));
    }
    advanceSvProgress("2nd stage", compared, totalPairs, donePairs, startTime);
}

size_t matchClipPoints(thread_coop* pool, const ClipPointTable& table, const std::vector<PMUGroup>& groups,
                       int32_t minReadSupport, unsigned minMatchLen, unsigned MinSVSize,
                       const std::map<std::string, uint32_t>& contigIds, BndPairsMap& pairs) {
    static ProfileCounters* const counters = ProfileTimer::lookup("BRNTrav");
    ProfileTimer timer(counters);
    const double startTime = wallClockSeconds();
    uint64_t donePairs = 0;
    const ClipPointMap& points = table.entries;
    auto task = [&](ClipPointMap::const_iterator entry, size_t i) {
        MatchClipPoint(entry, i, groups, minReadSupport, minMatchLen, table.k, points, MinSVSize, kMaxDistance, kLimitA,
                       kLimitB, pairs, contigIds, table.totalPairs, donePairs, startTime, table.maxWords);
    };
    if (!pool) {
        size_t tasks = 0;
        for (auto entry = points.begin(); entry != points.end(); ++entry)
            for (size_t i = 0; i < entry->second.size(); ++i, ++tasks) task(entry, i);
        return tasks;
    }
    std::vector<std::future<void>> futures;
    try {
        for (auto entry = points.begin(); entry != points.end(); ++entry)
            for (size_t i = 0; i < entry->second.size(); ++i)
                futures.push_back(pool->submit([&task, entry, i] { task(entry, i); }));
    } catch (...) {
        // The queued tasks refer to this frame: they must finish before it
        // goes.
        for (std::future<void>& f : futures) pool->serve_until_ready(f);
        throw;
    }
    timer.stop();
    pool->wait_all(futures.data(), futures.data() + futures.size());
    return futures.size();
}

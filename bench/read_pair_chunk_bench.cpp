// The third-stage read-pair chunks over a kit's tumor/normal pair and its
// evidence files, on THREADS threads (1: inline), with the clip points that
// the read-pair stage indexes and no read-pair windows.
//   read_pair_chunk_bench KIT_DIR EVIDENCE_DIR THREADS
// Prints one line of "key=value" fields: wall and CPU seconds of the chunk
// phase, Mb/s of reference covered, the resident megabytes before the phase
// and at the process's peak, the stats of the chunks, a digest of what they
// published (equal for every THREADS), and the wall seconds of a control of
// the same task shape (one task per chunk spinning in proportion to its
// length, no memory) through a pool of the same size. At 1 thread also the
// speed-up that 8 threads could reach given each chunk's CPU time.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/PointGroups.h"
#include "algo/sv/PointPositionIndex.h"
#include "algo/sv/ReadPairChunk.h"
#include "algo/sv/ReadPairPass.h"
#include "algo/sv/Somrearr.h"
#include "base/coop/thread_coop.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace read_pair_chunk_bench {

namespace {

double seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double residentMb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    double kb = 0;
    while (in >> key)
        if (key == "VmRSS:") {
            in >> kb;
            break;
        }
    return kb / 1024;
}

double peakMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024;
}

// FNV-1a of the published pairs and insertions.
uint64_t digest(const BndPairsMap& pairs, const InsertionTable& insertions) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : olvex::test::publishedText(pairs, insertions)) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

}  // namespace read_pair_chunk_bench

int main(int argc, char** argv) {
    using namespace read_pair_chunk_bench;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KIT_DIR EVIDENCE_DIR THREADS\n", argv[0]);
        return 2;
    }
    const std::string kit = argv[1], evidence = argv[2];
    const int threads = std::stoi(argv[3]);
    const Somrearr::OncoSVAlgoParam param;

    std::vector<LoadRegion> regions;
    {
        std::ifstream fai(kit + "/ref.fa.fai");
        std::string line;
        while (std::getline(fai, line)) {
            std::istringstream f(line);
            LoadRegion r;
            f >> r.contig >> r.end;
            regions.push_back(r);
        }
    }
    std::vector<std::string> names;
    for (const LoadRegion& r : regions) names.push_back(r.contig);

    SeqPool pool;
    PointTable table;
    {
        VCFCache data((evidence + "/d.vcf.gz").c_str());
        loadClipPoints(data, regions, 6.0f, false, table, pool);
    }
    const ContigIds ids = contigIds(names, table);
    const unsigned seed = readPairSeedLength(10, unsigned(param.minMatchLen));
    std::vector<PointMtStruct*> points;
    PointPositionIndex positions;
    indexPointPositions(table, ids.ids, 2, seed, points, positions);

    FastaReference reference;
    reference.open((kit + "/ref.fa").c_str());
    std::unique_ptr<BAMHandle> tumor(BAMHandle::open((kit + "/tumor.bam").c_str(), nullptr, true));
    std::unique_ptr<BAMHandle> normal(BAMHandle::open((kit + "/normal.bam").c_str(), nullptr, true));
    ReadCache reads({tumor.get(), normal.get()}, nullptr);
    const VCFCache mates((evidence + "/m.vcf.gz").c_str());
    const FilteredReads filtered;
    const std::vector<PMUGroup> groups;
    const ReadPairRanges ranges;
    BndPairsMap breakendTable;
    InsertionTable insertionTable;

    std::vector<ReadPairChunkSpan> chunks;
    uint64_t total = 0;
    for (uint32_t id = 0; id < regions.size(); ++id) {
        const LoadRegion& r = regions[id];
        total += uint64_t(r.end - r.begin);
        for (Locus s = r.begin; s < r.end; s += 1000000)
            chunks.push_back({r.contig, id, uint32_t(s), uint32_t(s + 1000000), uint32_t(r.end)});
    }

    thread_coop coop;
    for (int i = 1; i < threads; ++i) coop.startWorker([] {});
    const double before = residentMb();
    double wall = 0, cpu = 0;
    ReadPairChunkStats stats;
    std::vector<double> chunkCpu;
    {
        ReadPairThreadCaches caches(reads, reference);
        uint64_t done = 0;
        ReadPairChunkInputs in;
        in.mateRecords = &mates;
        in.readCaches = &caches;
        in.filteredReads = &filtered;
        in.groups = &groups;
        in.contigIds = &ids.ids;
        in.breakendTable = &breakendTable;
        in.insertionTable = &insertionTable;
        in.ranges = &ranges;
        in.positions = &positions;
        olvex::test::setPassLimits(in, param, seed, 0);
        in.markedSample = reads.getInputSet()->sampleIndex.at("T");
        in.points = &points;
        in.totalBases = total;
        in.doneBases = &done;
        const double w0 = seconds(), c0 = cpuSeconds();
        if (threads > 1) {
            stats = runReadPairChunks(&coop, in, chunks);
        } else {
            // Inline, as the runner does without a pool, timing each chunk.
            for (const ReadPairChunkSpan& chunk : chunks) {
                const double t0 = threadCpuSeconds();
                const ReadPairChunkStats s = ProcessReadPairChunk(in, chunk);
                chunkCpu.push_back(threadCpuSeconds() - t0);
                stats.windows += s.windows;
                stats.matcherCalls += s.matcherCalls;
                stats.countedReads += s.countedReads;
            }
        }
        wall = seconds() - w0;
        cpu = cpuSeconds() - c0;
    }
    // The speed-up that 8 threads could reach with these chunk costs: the
    // longest first, each to the least loaded thread.
    double lpt8 = 0;
    if (!chunkCpu.empty()) {
        std::vector<double> sorted = chunkCpu, load(8, 0.0);
        std::sort(sorted.rbegin(), sorted.rend());
        double sum = 0;
        for (double c : sorted) {
            *std::min_element(load.begin(), load.end()) += c;
            sum += c;
        }
        lpt8 = sum / *std::max_element(load.begin(), load.end());
    }
    const double peak = peakMb();

    // The control: the chunks' shape, 1 s of spinning per 1 Mb on one core.
    double control = 0;
    {
        std::vector<uint64_t> sinks(chunks.size());
        const double w0 = seconds();
        std::vector<std::future<void>> futures;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const uint64_t steps =
                uint64_t(std::min<uint64_t>(chunks[i].chunkEnd, chunks[i].intervalEnd) - chunks[i].chunkStart) * 400;
            auto spin = [&sinks, i, steps] {
                uint64_t x = i;
                for (uint64_t j = 0; j < steps; ++j) x = x * 6364136223846793005ull + 1442695040888963407ull;
                sinks[i] = x;
            };
            if (threads > 1)
                futures.push_back(coop.submit(spin));
            else
                spin();
        }
        if (!futures.empty()) coop.wait_all(futures.data(), futures.data() + futures.size());
        control = seconds() - w0;
        if (sinks.empty()) return 1;
        std::fprintf(stderr, "control sink %llu\n", (unsigned long long)sinks[0]);
    }
    coop.stopWorkers();

    std::printf(
        "threads=%d wall=%.3f cpu=%.3f mbps=%.3f base_mb=%.0f peak_mb=%.0f points=%zu chunks=%zu windows=%llu "
        "matcher=%llu counted=%llu digest=%016llx control=%.3f lpt8=%.2f\n",
        threads, wall, cpu, double(total) / 1e6 / wall, before, peak, points.size(), chunks.size(),
        (unsigned long long)stats.windows, (unsigned long long)stats.matcherCalls,
        (unsigned long long)stats.countedReads, (unsigned long long)digest(breakendTable, insertionTable), control,
        lpt8);
    return 0;
}

#pragma once
// The base-quality calibration algo "Phredmend": counts how often the
// reported base qualities are wrong, per read group and covariate, and
// writes the calibration table that --phred_mend applies.
//
//     olvex -r ref.fa -i in.bam --algo Phredmend [-k known.vcf.gz]... out.table
//     olvex --algo Phredmend --merge out.table part1 part2 ...
//     olvex --algo Phredmend --plot [--before t1] [--after t2] plot.csv
//
// Calibration: every engine counts into its own empty copy of the model
// (no locks); releaseEngine adds the copy into the algo's model under the
// algo's mutex, and close writes the text table, or in a --shard run the
// binary partial file that a --merge run sums. The results handed through
// the merger carry nothing. Counts are integers, so the table does not
// depend on the thread count or the shard layout.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/VCFCache.h"

class AlignQualBase;
class Read;

class Phredmend : public Algo {
public:
    class Engine;
    class Result;

    // Parses the segment, fixes the job (calibration, merge or plot) and
    // checks it; calibration registers the read groups and opens the known
    // sites, merge reads and sums the partial files, which must be those of
    // one run's shards by their records (checkPartialRecords of
    // PartialRecord.h). Throws std::invalid_argument with the option and
    // mode messages.
    Phredmend(AlgoContext* ctx, int argc, char** argv);
    ~Phredmend() override;

    // Writes the table, the partial file or the plot file.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // Adds the engine's counts into the model, then deletes the engine.
    void releaseEngine(Algo::Engine* engine) override;

    std::mutex mergeMutex;
    std::unique_ptr<AlignQualBase> model;
    std::vector<std::string> knownSites;
    std::string output;
    std::vector<std::pair<std::string, std::string>> plotList;  // (table, label)
    std::vector<std::unique_ptr<VCFCache>> knownSiteCaches;
    // Tested against status << 16 | flag: unmapped, secondary, QC-failed,
    // duplicate reads and reads of mapping quality 0 or 255.
    uint32_t readFlagMask = 0xC0704;
    static constexpr uint32_t kFixedReadFlagMask = 0xC0204;

private:
    void writePlot() const;
};

class Phredmend::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Phredmend* algo);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    std::unique_ptr<AlignQualBase> model;
    std::vector<int> rgSlots;                             // read-group index of the input set -> slot, -1 not counted
    std::vector<std::pair<int32_t, int32_t>> knownSpans;  // this window's, relative to its lowest read start
    std::vector<std::unique_ptr<VCFCache>> caches;

private:
    Phredmend* owner_;
    ReadList reads_;  // the window's reads, owned by the read cache
    std::vector<char> ref_;
    std::vector<const VCFCache::Event*> events_;
};

class Phredmend::Result : public Algo::Result {};

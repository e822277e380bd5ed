#pragma once
// Running test algos through the real traversal: a reference of N bases for
// made-up contigs (the Walkers need a reference or reads), and one call that
// builds the work list and runs the Sharder, the Walkers and the Merger on a
// task pool with `threads` workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "base/coop/thread_coop.h"
#include "main/RunOptions.h"
#include "main/Walker.h"
#include "main/WorkList.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"

namespace olvex::test {

// Writes `path` as a FASTA of N bases with the given contigs, and its .fai.
inline void writeNReference(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& contigs) {
    std::string text;
    for (const auto& [name, length] : contigs) {
        text += ">" + name + "\n";
        for (uint32_t done = 0; done < length; done += 60)
            text += std::string(std::min<uint32_t>(60, length - done), 'N') + "\n";
    }
    writeFile(path, text);
    CommandResult r = run({"samtools", "faidx", path});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Traverses the contigs of the reference at `referencePath` (only the
// `shardRegions` of them when given) with shards of `shardSize` and
// `options` (thread count, policies) on a fresh pool; `runCtx` is the
// run-wide context the Walkers copy.
inline void traverseReference(const std::string& referencePath, RunOptions& options, AlgoContext& runCtx,
                              const std::vector<Algo*>& algos, IntervalMap* shardRegions = nullptr) {
    FastaReference reference;
    reference.open(referencePath.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    reference.getContigs(&contigs, &contigIndex);
    WorkList work;
    std::ostringstream report;
    ASSERT_TRUE(buildWorkList(contigs, contigIndex, true, nullptr, shardRegions, work, report));
    options.reference = &reference;
    progressLevel = 0;
    thread_coop pool;
    runCtx.coop = &pool;
    runCtx.reference = &reference;
    for (int i = 0; i < options.threadCount; ++i) pool.startWorker([] {});
    runTraversal(work, options, contigs, contigIndex, runCtx, algos, &pool);
    pool.stopWorkers();
    options.reference = nullptr;
    runCtx.coop = nullptr;
    runCtx.reference = nullptr;
}

}  // namespace olvex::test

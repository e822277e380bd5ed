// The likelihood matrix cut into pool tasks: the task sizes, the same matrix
// whatever the cut and the thread count, a failing task reported only once
// every task has ended; and the realigned reads' mapping qualities.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/vcalgo/LikelihoodTasks.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/ReadMarks.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace {

using olvex::test::WorkerPool;

class TestRead : public Read {
public:
    TestRead(std::string n, std::string bases) : nameStore(std::move(n)), seqStore(std::move(bases)) {
        qualStore.assign(seqStore.size(), 30);
        name = nameStore.c_str();
        seq = seqStore.data();
        qual = qualStore.data();
        len = int32_t(seqStore.size());
        mapq = 60;
    }
    std::string nameStore, seqStore;
    std::vector<uint8_t> qualStore;
};

// The ranges the task body was called on, in the order the calls ran.
std::mutex rangesMutex;
std::vector<std::pair<unsigned, unsigned>> ranges;
void recordRange(const PairHMM*, const std::vector<ReadClip>&, const std::vector<Allele>&, double*, unsigned first,
                 unsigned last, int) {
    std::lock_guard<std::mutex> lock(rangesMutex);
    ranges.emplace_back(first, last);
}

}  // namespace

TEST(LikelihoodTasks, TaskSizes) {
    struct Case {
        const char* what;
        int chunk;
        size_t clips, haplotypes;
        size_t perTask;
        std::vector<std::pair<unsigned, unsigned>> tasks;  // empty: inline over every clip
    } cases[] = {
        {"default, 4 haplotypes", 12800, 7000, 4, 3200, {{0, 3200}, {3200, 6400}, {6400, 7000}}},
        {"default, 3 haplotypes", 12800, 5000, 3, 4267, {{0, 4267}, {4267, 5000}}},
        {"exactly 12800 cells", 12800, 3200, 4, 0, {}},
        {"3 clips, 2 per task", 2, 3, 1, 2, {{0, 2}, {2, 3}}},
        {"no haplotype", 12800, 50, 0, 0, {}},
        {"chunking off", 0, 50, 4, 0, {}},
        {"negative chunk size", -5, 50, 4, 0, {}},
        {"one cell per task: whole rows", 1, 3, 4, 1, {{0, 1}, {1, 2}, {2, 3}}},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(likelihoodTaskClips(c.chunk, c.clips, c.haplotypes), c.perTask);
        std::vector<ReadClip> clips(c.clips);
        std::vector<Allele> alleles(c.haplotypes);
        std::vector<double> matrix(c.clips * c.haplotypes);
        ranges.clear();
        EXPECT_EQ(computeReadLikelihoods(nullptr, clips, alleles, matrix, c.chunk, &pool.coop, 0, recordRange),
                  c.tasks.size());
        // Parts of tasks, each within one task, together every clip once.
        std::sort(ranges.begin(), ranges.end());
        const std::vector<std::pair<unsigned, unsigned>> whole = {{0u, unsigned(c.clips)}};
        const auto& tasks = c.tasks.empty() ? whole : c.tasks;
        unsigned next = 0;
        for (const auto& [first, last] : ranges) {
            EXPECT_EQ(first, next);
            EXPECT_LT(first, last);
            EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(),
                                    [&](const auto& t) { return t.first <= first && last <= t.second; }))
                << first << "-" << last;
            next = last;
        }
        EXPECT_EQ(next, unsigned(c.clips));
        // Without a pool nothing is cut.
        ranges.clear();
        EXPECT_EQ(computeReadLikelihoods(nullptr, clips, alleles, matrix, c.chunk, nullptr, 0, recordRange), 0u);
        EXPECT_EQ(ranges.size(), 1u);
    }
    // Beyond 2^31 cells the count stays right (a 32-bit count would wrap).
    EXPECT_EQ(likelihoodTaskClips(12800, size_t(1) << 30, 4), 3200u);
}

// Reads drawn from three haplotypes, one rejected by the read filter: the
// matrix is bit-identical inline, in tasks of one row, in tasks of 1000
// cells and uncut, with 1 and 7 workers.
TEST(LikelihoodTasks, SameMatrixWhateverTheCut) {
    const std::string ref = olvex::test::randomBases(300, 17);
    std::string snp = ref, ins = ref.substr(0, 150) + "GATT" + ref.substr(150);
    snp[120] = snp[120] == 'A' ? 'C' : 'A';
    const std::string haps[] = {ref, snp, ins};
    std::vector<Allele> alleles;
    for (const std::string& h : haps) alleles.push_back(Allele{h.data(), int32_t(h.size()), &h == &haps[0]});
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    uint32_t seed = 3;
    for (int i = 0; i < 1200; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::string& h = haps[(seed >> 16) % 3];
        const size_t at = (seed >> 4) % (h.size() - 80);
        reads.push_back(std::make_unique<TestRead>("r" + std::to_string(i), h.substr(at, 80)));
        ReadClip c;
        c.read = reads.back().get();
        c.eoff = 80;
        c.sloc = Locus(at);
        c.eloc = Locus(at + 80);
        clips.push_back(c);
    }
    const PairHMM hmm = PairHMM::haplotype(3);
    auto compute = [&](int chunk, thread_coop* pool, size_t tasks) {
        std::vector<double> m(clips.size() * 3, 0.0);
        m[7 * 3] = excludedMark();
        EXPECT_EQ(computeReadLikelihoods(&hmm, clips, alleles, m, chunk, pool, 0), tasks) << chunk;
        return m;
    };
    const std::vector<double> inline0 = compute(0, nullptr, 0);
    EXPECT_TRUE(isExcludedMark(inline0[7 * 3]));
    for (size_t i = 0; i < clips.size(); ++i) EXPECT_EQ(i == 7, !(inline0[i * 3] < 0)) << i;
    for (int workers : {1, 7}) {
        WorkerPool pool(workers);
        struct Case {
            int chunk;
            size_t tasks;
        } cases[] = {{0, 0}, {1, 1200}, {1000, 4}, {3600, 0}, {12800, 0}};
        for (const Case& c : cases) {
            const std::vector<double> m = compute(c.chunk, &pool.coop, c.tasks);
            EXPECT_EQ(memcmp(m.data(), inline0.data(), m.size() * sizeof(double)), 0)
                << c.chunk << " at " << workers << " workers";
        }
    }
}

// A call from a task at the deepest nesting level may not queue: it fails
// before any row is computed and leaves nothing queued that points at the
// call's state; the next call on the same thread is whole.
TEST(LikelihoodTasks, RefusedQueueComputesNothingAndLeavesNothingQueued) {
    WorkerPool pool(2);
    std::vector<ReadClip> clips(6);
    std::vector<Allele> alleles(2);
    std::vector<double> matrix(12);
    ranges.clear();
    thread_coop::nested = 8;
    EXPECT_THROW(computeReadLikelihoods(nullptr, clips, alleles, matrix, 4, &pool.coop, 0, recordRange),
                 std::logic_error);
    thread_coop::nested = 0;
    EXPECT_TRUE(ranges.empty());
    {
        std::lock_guard<std::mutex> lock(pool.coop.mutex);
        for (const auto& q : pool.coop.taskq) EXPECT_TRUE(q.empty());
    }
    EXPECT_EQ(computeReadLikelihoods(nullptr, clips, alleles, matrix, 4, &pool.coop, 0, recordRange), 3u);
    std::sort(ranges.begin(), ranges.end());
    unsigned next = 0;
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next);
        next = last;
    }
    EXPECT_EQ(next, 6u);
}

namespace {

std::atomic<int> finished{0};
// The first clip of the task that fails, and the first clip of those that
// take a while. Tasks of two clips; only clips outside the failing task are
// counted when done.
unsigned failingFirst = 0, slowFrom = 0;
void failOne(const PairHMM*, const std::vector<ReadClip>&, const std::vector<Allele>&, double*, unsigned first,
             unsigned last, int) {
    for (unsigned clip = first; clip < last; ++clip) {
        if (clip == failingFirst) throw std::runtime_error("failed task");
        if (clip >= slowFrom) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (clip / 2 != failingFirst / 2) finished.fetch_add(1);
    }
}

}  // namespace

// Tasks of two clips; one fails at once while every later one takes a
// while: the failure comes out only after they have ended.
TEST(LikelihoodTasks, FailureAfterEveryTask) {
    struct Case {
        const char* what;
        size_t clips;
        unsigned failing, slow;
    } cases[] = {
        {"third of five", 10, 4, 6},
        {"second of three", 6, 2, 4},
    };
    for (const Case& c : cases)
        for (int workers : {0, 2, 7}) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(workers) + " workers");
            WorkerPool pool(workers);
            std::vector<ReadClip> clips(c.clips);
            std::vector<Allele> alleles(2);
            std::vector<double> matrix(c.clips * 2);
            finished = 0;
            failingFirst = c.failing;
            slowFrom = c.slow;
            try {
                computeReadLikelihoods(nullptr, clips, alleles, matrix, 4, &pool.coop, 0, failOne);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "failed task");
                EXPECT_EQ(finished.load(), int(c.clips) - 2);
            }
        }
}

namespace {

// Clip 0 stalls its task until clips 2 to 15 of that task are done (clip 1
// comes in the same claim, after clip 0): only threads that take over the
// stalled task's rows can end the wait.
std::atomic<int> othersOfFirstTask{0};
std::atomic<bool> stalledTaskFreed{false};
void stallFirstClip(const PairHMM*, const std::vector<ReadClip>&, const std::vector<Allele>&, double*, unsigned first,
                    unsigned last, int) {
    for (unsigned clip = first; clip < last; ++clip) {
        if (clip == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (othersOfFirstTask.load() < 14 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stalledTaskFreed = othersOfFirstTask.load() == 14;
        } else if (clip >= 2 && clip < 16) {
            othersOfFirstTask.fetch_add(1);
        }
    }
}

}  // namespace

// Two tasks of 16 clips, claimed two at a time, the first claim stalling
// until the rest of its task is done: the thread that ends the other task
// takes over the stalled task's remaining rows.
TEST(LikelihoodTasks, IdleThreadsTakeOverRowsOfABusyTask) {
    for (int workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkerPool pool(workers);
        std::vector<ReadClip> clips(32);
        std::vector<Allele> alleles(1);
        std::vector<double> matrix(32);
        othersOfFirstTask = 0;
        stalledTaskFreed = false;
        EXPECT_EQ(computeReadLikelihoods(nullptr, clips, alleles, matrix, 16, &pool.coop, 0, stallFirstClip), 2u);
        EXPECT_TRUE(stalledTaskFreed.load());
    }
}

TEST(LikelihoodTasks, RealignedMappingQuality) {
    const double nan = std::nan(""), excluded = excludedMark();
    struct Case {
        const char* what;
        std::vector<double> row;
        int germline, tumorNormal;
    } cases[] = {
        {"gap 3.2", {-5.2, -2.0, -9}, 32, 32},
        {"tie", {-2, -5, -2}, 0, 0},
        {"gap 30 clamped", {-31, -1}, 254, 254},
        {"second best minus infinity", {-INFINITY, -1}, 254, 254},
        {"every cell minus infinity", {-INFINITY, -INFINITY}, 0, 0},
        {"one haplotype", {-1}, 254, 0},
        {"poorly modelled", {nan, -1}, 0, 0},
        {"filtered keeps its own", {excluded, 0}, 37, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(realignedMapq(c.row.data(), c.row.size(), 37, false), c.germline);
        EXPECT_EQ(realignedMapq(c.row.data(), c.row.size(), 37, true), c.tumorNormal);
    }
}

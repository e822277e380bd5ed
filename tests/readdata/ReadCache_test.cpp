// The read cache against samtools: contig sweeps over one and three inputs
// hand out exactly the reads of `samtools merge` + `samtools view contig`,
// in merge order; the fill rules (backwards, short and long forward steps),
// the batches of reads without coordinates, mate contigs renumbered by name,
// filters and record modifiers, and clones reading on several threads.
#include "readdata/ReadCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "readdata/BamInputSet.h"
#include "readdata/ReadCacheTestUtil.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadCache_test {

using namespace olvex::test;

namespace {

const std::string kSimBam = dataPath("sim/sim.bam");
const std::vector<std::pair<std::string, Locus>> kContigs = {{"chr1", 220000}, {"chr2", 150000}, {"chr3", 60000}};

// The primary cache with the handles it reads (which the caller owns).
struct Inputs {
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::unique_ptr<ReadCache> cache;

    explicit Inputs(const std::vector<std::string>& paths) {
        std::vector<BAMHandle*> raw;
        for (const std::string& p : paths) {
            handles.push_back(openBam(p));
            raw.push_back(handles.back().get());
        }
        cache = std::make_unique<ReadCache>(raw, nullptr);
    }
    ~Inputs() { cache.reset(); }
    uint64_t counter(int input, BAMHandle::Counter c) const { return handles[size_t(input)]->recordCounters[c]; }
};

// One read as the sweep saw it: its key, input and a copy of its record.
struct Seen {
    std::string key;
    int input;
    BamRecordPtr record;
};

// Sweeps a contig in windows of `step` bases; every read is taken once, in
// the window where it starts. Also checks that every read handed out
// overlaps its window.
std::vector<Seen> sweep(ReadCache& cache, const std::string& contig, Locus len, Locus step) {
    std::vector<Seen> seen;
    const Contig* c = cache.setContig(contig.c_str());
    EXPECT_NE(c, nullptr);
    if (!c) return seen;
    EXPECT_EQ(std::string(c->name), contig);
    EXPECT_EQ(Locus(c->length), len);
    ReadList out;
    for (Locus w = 0; w < len; w += step) {
        cache.fill(w, w + step);
        out.clear();
        long n = cache.getReads(w, w + step, 0, out);
        EXPECT_EQ(n, long(out.size()));
        for (Read* r : out) {
            Locus rend = r->end == r->pos ? Locus(r->pos) + 1 : Locus(r->end);
            EXPECT_TRUE(Locus(r->pos) < w + step && rend > w) << r->name;
            EXPECT_EQ(r->tid, cache.curContig);
            if (Locus(r->pos) < w && w != 0) continue;
            auto* b = dynamic_cast<BAMRead*>(r);
            EXPECT_NE(b, nullptr);
            seen.push_back({readKey(*r), r->inputIndex, BamRecordPtr(bam_dup_record(&b->record))});
        }
    }
    return seen;
}

std::vector<std::string> keysOf(const std::vector<Seen>& seen) {
    std::vector<std::string> k;
    for (const Seen& s : seen) k.push_back(s.key);
    return k;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Consecutive reads from different inputs come in the comparator's order,
// equal records from the lower input first (what a merge of cursors
// guarantees whatever the order inside each input).
void expectMergeOrder(const std::vector<Seen>& seen) {
    for (size_t i = 1; i < seen.size(); ++i) {
        const Seen &a = seen[i - 1], &b = seen[i];
        EXPECT_LE(a.record->core.pos, b.record->core.pos) << b.key;
        if (a.input == b.input) continue;
        int c = bam_record_compare(a.record.get(), b.record.get(), true, 0);
        EXPECT_TRUE(c < 0 || (c == 0 && a.input < b.input)) << a.key << "\n" << b.key;
    }
}

}  // namespace

TEST(ReadCache, SweepOfOneInputIsSamtoolsViewInFileOrder) {
    Inputs in({kSimBam});
    EXPECT_EQ(in.cache->indexedReadCount(), std::stol(runOk({"samtools", "view", "-c", kSimBam})));
    for (const auto& [contig, len] : kContigs) {
        int64_t before = in.cache->recordCount;
        std::vector<Seen> seen = sweep(*in.cache, contig, len, 1000);
        std::vector<std::string> want = samtoolsKeys({kSimBam, contig});
        ASSERT_GT(want.size(), 1000u);
        EXPECT_EQ(keysOf(seen), want) << contig;
        EXPECT_EQ(in.cache->recordCount - before, int64_t(want.size()));
    }
}

TEST(ReadCache, SweepOfThreeInputsIsSamtoolsMerge) {
    const SimInputs& sim = threeSimInputs();
    Inputs in(sim.paths);
    const BamInputSet* set = in.cache->getInputSet();
    ASSERT_EQ(set->contigs.size(), 3u);
    for (const auto& [contig, len] : kContigs) {
        int64_t before = in.cache->recordCount;
        std::vector<Seen> seen = sweep(*in.cache, contig, len, 1000);
        std::vector<std::string> want = samtoolsKeys({sim.merged, contig});
        EXPECT_EQ(sorted(keysOf(seen)), sorted(want)) << contig;
        EXPECT_EQ(in.cache->recordCount - before, std::stol(runOk({"samtools", "view", "-c", sim.merged, contig})));
        expectMergeOrder(seen);
        // Each input's reads keep their file order.
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> mine;
            for (const Seen& s : seen)
                if (s.input == k) mine.push_back(s.key);
            EXPECT_EQ(mine, samtoolsKeys({sim.paths[size_t(k)], contig})) << contig << " input " << k;
        }
        if (contig == "chr1") {
            // The moved mates, renumbered from each input's own ids (the third
            // input calls chr2 its contig 2, the merged list 1).
            int moved = 0, thirdMoved = 0, duplicatesOrdered = 0;
            for (size_t i = 0; i < seen.size(); ++i) {
                const bam1_t* r = seen[i].record.get();
                if (r->core.mtid != r->core.tid && r->core.mtid >= 0) {
                    ++moved;
                    thirdMoved += seen[i].input == 2;
                    EXPECT_NE(seen[i].key.find("\tchr2\t"), std::string::npos) << seen[i].key;
                }
                if (i && seen[i].key == seen[i - 1].key) {
                    EXPECT_LT(seen[i - 1].input, seen[i].input);
                    ++duplicatesOrdered;
                }
            }
            EXPECT_GT(thirdMoved, 10);
            EXPECT_GT(moved, 3 * thirdMoved / 2);
            EXPECT_GT(duplicatesOrdered, 5);
        }
    }
}

TEST(ReadCache, ContigsPutIntoReferenceOrderAfterConstruction) {
    // `main` orders the merged contigs by the reference after building the
    // cache: mate contigs must follow the final order.
    const SimInputs& sim = threeSimInputs();
    Inputs in(sim.paths);
    BamInputSet* set = in.cache->getInputSet();
    std::vector<Contig> reference = {{"chr2", 0, 150000}, {"chr3", 0, 60000}, {"chr1", 0, 220000}};
    ASSERT_EQ(set->checkReference(reference, true), 0);
    ASSERT_STREQ(set->contigs[0].name, "chr2");
    std::vector<Seen> seen = sweep(*in.cache, "chr1", 220000, 20000);
    EXPECT_EQ(in.cache->curContig, 2);
    EXPECT_EQ(sorted(keysOf(seen)), sorted(samtoolsKeys({sim.merged, "chr1"})));
}

TEST(ReadCache, UnknownContigAndNoCoorBatchesServeEveryUnplacedRead) {
    const SimInputs& sim = threeSimInputs();
    Inputs in(sim.paths);
    EXPECT_EQ(in.cache->setContig(nullptr), nullptr);
    EXPECT_EQ(in.cache->setContig("chrX"), nullptr);
    in.cache->fill(0, 1000);
    ReadList out;
    EXPECT_EQ(in.cache->getReads(0, 1000, 0, out), 0);

    // Some reads of chr3 first, so the cursors leave a contig for the batches.
    in.cache->setContig("chr3");
    in.cache->fill(59000, 60000);
    EXPECT_GT(in.cache->getReads(59000, 60000, 0, out), 0);
    EXPECT_EQ(in.cache->setContig("NO_COOR"), nullptr);
    EXPECT_EQ(in.cache->curContig, -1);
    out.clear();
    EXPECT_EQ(in.cache->getAllReads(0, out), 0);
    EXPECT_EQ(in.cache->fillUnmapped(0), 0);

    std::vector<std::string> keys;
    std::vector<Seen> seen;
    int batches = 0;
    for (int n; (n = in.cache->fillUnmapped(100)) > 0; ++batches) {
        out.clear();
        EXPECT_EQ(in.cache->getAllReads(0, out), n);
        for (Read* r : out) {
            EXPECT_EQ(r->tid, -1);
            auto* b = dynamic_cast<BAMRead*>(r);
            seen.push_back({readKey(*r), r->inputIndex, BamRecordPtr(bam_dup_record(&b->record))});
        }
        if (n < 100) {
            EXPECT_EQ(in.cache->fillUnmapped(100), 0);
        }
    }
    std::vector<std::string> want = samtoolsKeys({sim.merged, "*"});
    ASSERT_GT(want.size(), 500u);
    EXPECT_EQ(batches, int((want.size() + 99) / 100));
    EXPECT_EQ(sorted(keysOf(seen)), sorted(want));
    expectMergeOrder(seen);
    // The unmapped reads also pass the mask.
    EXPECT_EQ(in.cache->fillUnmapped(100), 0);
}

namespace {

// Reference end of a SAM line's cigar (pos + 1 without one), 0-based.
long samEnd(const std::string& key) {
    std::vector<std::string> f;
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        size_t tab = key.find('\t', at);
        f.push_back(key.substr(at, tab - at));
        at = tab + 1;
    }
    long pos = std::stol(f[3]) - 1, len = 0, n = 0;
    if (f[5] == "*") return pos + 1;
    for (char c : f[5]) {
        if (isdigit(uint8_t(c))) {
            n = n * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') len += n;
        n = 0;
    }
    return pos + len;
}

long samPos(const std::string& key) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) at = key.find('\t', at) + 1;
    return std::stol(key.substr(at, key.find('\t', at) - at)) - 1;
}

std::vector<std::string> cachedKeys(ReadCache& cache) {
    ReadList out;
    cache.getAllReads(0, out);
    std::vector<std::string> k;
    for (Read* r : out) k.push_back(readKey(*r));
    return k;
}

std::string region(const std::string& contig, Locus beg, Locus end) {
    return contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
}

}  // namespace

TEST(ReadCache, FillRules) {
    if (ReadCache::minFillSize() != 0 || ReadCache::minSkipDist() != 8192) GTEST_SKIP() << "tuned by environment";
    Inputs in({kSimBam});
    ReadCache& c = *in.cache;
    c.setContig("chr1");
    c.fill(1000, 2000);
    EXPECT_EQ(c.windowStart, 1000u);
    EXPECT_EQ(c.windowEnd, 2000u);
    EXPECT_EQ(cachedKeys(c), samtoolsKeys({kSimBam, region("chr1", 1000, 2000)}));

    // Backwards: the cache is emptied and the index queried again.
    uint64_t fills = in.counter(0, BAMHandle::kFills);
    c.fill(100, 200);
    EXPECT_EQ(c.windowStart, 100u);
    EXPECT_EQ(c.windowEnd, 200u);
    EXPECT_EQ(in.counter(0, BAMHandle::kFills), fills + 1);
    EXPECT_EQ(cachedKeys(c), samtoolsKeys({kSimBam, region("chr1", 100, 200)}));

    // A fill that ends inside the filled range only moves the start, and
    // drops the reads that end at or before it, so the cache stays bounded
    // by the window even when nobody asks for reads.
    c.fill(150, 180);
    EXPECT_EQ(c.windowStart, 150u);
    EXPECT_EQ(c.windowEnd, 200u);
    EXPECT_EQ(cachedKeys(c), samtoolsKeys({kSimBam, region("chr1", 150, 200)}));

    // A range wholly before the window start: nothing, the list untouched.
    ReadList out = {nullptr};
    EXPECT_EQ(c.getReads(0, 150, 0, out), 0);
    EXPECT_EQ(out.size(), 1u);

    // A short step forward reads on from the filled end and passes over the
    // records that end at or before the new start.
    c.fill(1000, 2000);
    uint64_t skipped = in.counter(0, BAMHandle::kSkipped), dropped = in.counter(0, BAMHandle::kDropped);
    c.fill(9000, 10000);
    EXPECT_EQ(c.windowEnd, 10000u);
    long passedOver = 0;
    for (const std::string& k : samtoolsKeys({kSimBam, region("chr1", 2000, 9000)}))
        passedOver += samPos(k) >= 2000 && samEnd(k) <= 9000;
    ASSERT_GT(passedOver, 100);
    // The cursor reads one record past each window (counted dropped) and
    // takes it up again when the next query continues (and uncounts it):
    // over a continuing fill the two cancel out.
    EXPECT_EQ(long(in.counter(0, BAMHandle::kSkipped) - skipped + in.counter(0, BAMHandle::kDropped) - dropped),
              passedOver);
    out.clear();
    c.getReads(9000, 10000, 0, out);
    std::vector<std::string> got;
    for (Read* r : out) got.push_back(readKey(*r));
    EXPECT_EQ(got, samtoolsKeys({kSimBam, region("chr1", 9000, 10000)}));
    // The reads of [1000, 2000) were pruned by that call.
    EXPECT_EQ(cachedKeys(c), got);

    // A longer step queries the index at the new start.
    c.fill(20000, 21000);
    skipped = in.counter(0, BAMHandle::kSkipped);
    c.fill(31000, 32000);
    EXPECT_EQ(c.windowEnd, 32000u);
    out.clear();
    c.getReads(31000, 32000, 0, out);
    got.clear();
    for (Read* r : out) got.push_back(readKey(*r));
    EXPECT_EQ(got, samtoolsKeys({kSimBam, region("chr1", 31000, 32000)}));

    // Emptying the cache counts the reads nobody saw: those without
    // coordinates left by a batch lie past any filled end.
    c.setContig("NO_COOR");
    ASSERT_EQ(c.fillUnmapped(10), 10);
    dropped = in.counter(0, BAMHandle::kDropped);
    c.setContig("chr2");
    EXPECT_EQ(in.counter(0, BAMHandle::kDropped) - dropped, 10u);
    EXPECT_TRUE(c.reads.empty());
}

// The tuning values are read before main: checked in a child process.
TEST(ReadCache, FillRulesWithTuningFromEnvironment) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    CommandResult r = run({"env", "MIN_FILL_SIZE=5000", "MIN_SKIP_DIST=100", self, "--gtest_filter=ReadCacheTuned.*",
                           "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(ReadCacheTuned, DISABLED_BackwardFillReachesMinFillSize) {
    ASSERT_EQ(ReadCache::minFillSize(), 5000u);
    ASSERT_EQ(ReadCache::minSkipDist(), 100u);
    Inputs in({kSimBam});
    ReadCache& c = *in.cache;
    c.setContig("chr2");
    c.fill(1000, 2000);
    EXPECT_EQ(c.windowEnd, 5000u);
    EXPECT_EQ(cachedKeys(c), samtoolsKeys({kSimBam, region("chr2", 1000, 5000)}));
    // Backwards: to max(end, MIN_FILL_SIZE).
    c.fill(100, 200);
    EXPECT_EQ(c.windowEnd, 5000u);
    EXPECT_EQ(cachedKeys(c), samtoolsKeys({kSimBam, region("chr2", 100, 5000)}));
    c.fill(300, 0);
    EXPECT_EQ(c.windowEnd, 5000u);
    // Forward: at least MIN_FILL_SIZE past the filled end, read on; reads
    // ending at or before the new start are gone.
    c.fill(3000, 6000);
    EXPECT_EQ(c.windowEnd, 10000u);
    EXPECT_EQ(cachedKeys(c), samtoolsKeys({kSimBam, region("chr2", 3000, 10000)}));
    // More than MIN_SKIP_DIST past it: a new query.
    c.fill(10200, 10300);
    EXPECT_EQ(c.windowEnd, 15000u);
    ReadList out;
    c.getReads(10200, 15000, 0, out);
    std::vector<std::string> got;
    for (Read* r : out) got.push_back(readKey(*r));
    EXPECT_EQ(got, samtoolsKeys({kSimBam, region("chr2", 10200, 15000)}));
    // Backwards with an end of 0: emptied, nothing read.
    c.fill(50, 0);
    EXPECT_EQ(c.windowStart, 50u);
    EXPECT_EQ(c.windowEnd, 0u);
    EXPECT_TRUE(c.reads.empty());
}

TEST(ReadCache, MaskExcludesByFlagAndStatus) {
    Inputs in({kSimBam});
    ReadCache& c = *in.cache;
    c.setContig("chr1");
    c.fill(0, 220000);
    ReadList all, fwd;
    long n = c.getReads(0, 220000, 0, all);
    c.getReads(0, 220000, BAM_FREVERSE | 0x80000, fwd);
    long want = std::stol(runOk({"samtools", "view", "-c", "-F", "0x10", "-e", "mapq != 0", kSimBam, "chr1"}));
    EXPECT_EQ(long(fwd.size()), want);
    EXPECT_LT(long(fwd.size()), n);
    for (Read* r : fwd) EXPECT_FALSE(r->maskWord() & (BAM_FREVERSE | 0x80000));
}

TEST(ReadCache, ReadsWithoutReferenceLengthCoverOneBase) {
    // An unmapped read placed at its mate (no cigar: end pos + 1) and a
    // read whose cigar has no reference length (end == pos).
    TempDir dir;
    std::string bam = samToBam(dir.path(), "short",
                               "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n"
                               "m\t0\tc1\t50\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n"
                               "u\t4\tc1\t100\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n"
                               "i\t0\tc1\t200\t60\t4I\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n",
                               true);
    Inputs in({bam});
    ReadCache& c = *in.cache;
    c.setContig("c1");
    c.fill(0, 1000);
    auto names = [&](Locus beg, Locus end) {
        ReadList out;
        c.getReads(beg, end, 0, out);
        std::string s;
        for (Read* r : out) s += r->name;
        return s;
    };
    EXPECT_EQ(names(99, 100), "u");
    EXPECT_EQ(names(100, 101), "");
    EXPECT_EQ(names(199, 200), "i");
    EXPECT_EQ(names(200, 300), "");
    EXPECT_EQ(names(0, 1000), "mui");
    // The unmapped one is excluded by its flag.
    ReadList out;
    c.getReads(0, 1000, BAM_FUNMAP, out);
    EXPECT_EQ(out.size(), 2u);
}

namespace {

// Drops reads at odd positions, replaces reads whose name ends in '0' by a
// plain copy, and wants indel qualities for every read group.
class TestFilter : public ReadFilter {
public:
    TestFilter() : ReadFilter("TestFilter") {}
    Read* filter(Read* r) override {
        if (r->pos % 2) return nullptr;
        size_t n = strlen(r->name);
        if (n && r->name[n - 1] == '0') {
            replaced.fetch_add(1);
            return new ReplacedRead(*r);
        }
        return r;
    }
    bool needIndelQuals(const ReadGroup*) override { return true; }
    // A plain Read over its own copy of the record.
    struct ReplacedRead : Read {
        explicit ReplacedRead(const Read& r) : Read(r), keep(bam_dup_record(&dynamic_cast<const BAMRead&>(r).record)) {
            fromBam(keep.get());
            bases.assign(r.getSeq(), size_t(r.len));
            seq = bases.data();
        }
        BamRecordPtr keep;
        std::string bases;
    };
    std::atomic<int> replaced{0};
};

// Drops records whose name ends in '1' (before they become reads).
class DroppingModifier : public ReadGroupModifier {
public:
    DroppingModifier() : ReadGroupModifier(0) {}
    bam1_t* modifyRecord(bam1_t* b, int input) override {
        size_t n = strlen(bam_qname(b));
        return n && bam_qname(b)[n - 1] == '1' ? nullptr : b;
    }
};

}  // namespace

TEST(ReadCache, FiltersAndRecordModifiers) {
    Inputs in({kSimBam});
    TestFilter filter;
    DroppingModifier modifier;
    in.cache->addFilters({&modifier, &filter});
    ASSERT_EQ(in.cache->modifiers.size(), 1u);
    ASSERT_EQ(in.cache->filters.size(), 1u);
    ReadCache& c = *in.cache;
    c.setContig("chr3");
    c.fill(0, 60000);
    ReadList out;
    c.getReads(0, 60000, 0, out);
    long modDropped = 0, kept = 0, total = 0;
    for (const std::string& k : samtoolsKeys({kSimBam, "chr3"})) {
        ++total;
        std::string name = k.substr(0, k.find('\t'));
        if (name.back() == '1')
            ++modDropped;
        else if (samPos(k) % 2 == 0)
            ++kept;
    }
    EXPECT_EQ(c.recordCount, total - modDropped);
    EXPECT_EQ(long(out.size()), kept);
    EXPECT_GT(filter.replaced.load(), 0);
    for (Read* r : out) {
        EXPECT_EQ(r->pos % 2, 0);
        if (dynamic_cast<TestFilter::ReplacedRead*>(r)) continue;
        // Indel qualities were asked for: BI and BD are in the record.
        auto* b = dynamic_cast<BAMRead*>(r);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(bam_aux_find(&b->record, "BI"), nullptr);
        EXPECT_NE(bam_aux_find(&b->record, "BD"), nullptr);
    }
}

namespace {

// A one-contig-pair BAM written by our writer, with mate ids samtools cannot
// express: -2, and one past the last contig.
std::string writeOddMates(const TempDir& dir, int badMate) {
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n@RG\tID:g\tSM:s\n"
        "r1\t1\tc1\t11\t60\t4M\t=\t21\t0\tACGT\tIIII\tRG:Z:g\n"
        "r2\t1\tc1\t21\t60\t4M\tc2\t31\t0\tACGT\tIIII\tRG:Z:g\n"
        "r3\t1\tc1\t31\t60\t4M\t=\t41\t0\tACGT\tIIII\tRG:Z:g\n";
    std::string src = samToBam(dir.path(), "src", sam, false);
    auto in = openBam(src, false);
    in->readHeader();
    auto recs = readAllRecords(in.get());
    // samtools does not index a record with mate id -2; the twin written
    // the same way with a valid mate id has the same offsets.
    auto write = [&](const std::string& path) {
        BAMImpl w(path.c_str());
        w.openFile("w6");
        w.setHeader(in->header);
        w.writeHeader();
        for (auto& r : recs) w.writeRecord(r.get());
        w.close();
        w.setHeader(nullptr);
    };
    std::string twin = dir.file("twin.bam"), out = dir.file("odd" + std::to_string(badMate) + ".bam");
    write(twin);
    runOk({"samtools", "index", twin});
    writeFile(out + ".bai", readFile(twin + ".bai"));
    recs[2]->core.mtid = badMate;
    write(out);
    return out;
}

}  // namespace

TEST(ReadCache, MateIdsBelowMinusOneAndOutOfBounds) {
    TempDir dir;
    {
        Inputs in({writeOddMates(dir, -2)});
        in.cache->setContig("c1");
        in.cache->fill(0, 1000);
        std::vector<Read*> r(in.cache->reads.begin(), in.cache->reads.end());
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0]->mtid, 0);
        EXPECT_STREQ(r[1]->mateContigName(), "c2");
        EXPECT_EQ(r[2]->mtid, -1);
        EXPECT_EQ(r[2]->flag, BAM_FPAIRED | BAM_FMUNMAP);
    }
    std::string bad = writeOddMates(dir, 2);
    Inputs in({bad});
    in.cache->setContig("c1");
    try {
        in.cache->fill(0, 1000);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Corrupt bam: read r3 at c1:31 has out of bound mate tid 2 in bam file " + bad + "\n");
    }
}

namespace {

// Name, flag, position, mate and input of every read of a sweep of each
// contig and of the reads without coordinates, as one thread sees them.
std::vector<std::string> sweepAll(ReadCache& c, int first, Locus step, int batch) {
    std::vector<std::string> got;
    auto note = [&](const Read* r) {
        got.push_back(std::string(r->name) + ' ' + std::to_string(r->flag) + ' ' + std::to_string(r->tid) + ':' +
                      std::to_string(r->pos) + ' ' + std::to_string(r->mtid) + ':' + std::to_string(r->mpos) + ' ' +
                      std::to_string(r->inputIndex));
    };
    ReadList out;
    for (int k = 0; k < 3; ++k) {
        const auto& [contig, len] = kContigs[size_t((first + k) % 3)];
        c.setContig(contig.c_str());
        for (Locus w = 0; w < len; w += step) {
            c.fill(w, w + step);
            out.clear();
            c.getReads(w, w + step, 0, out);
            for (const Read* r : out)
                if (Locus(r->pos) >= w || w == 0) note(r);
        }
    }
    c.setContig("NO_COOR");
    while (c.fillUnmapped(batch) > 0) {
        out.clear();
        c.getAllReads(0, out);
        for (const Read* r : out) note(r);
    }
    std::sort(got.begin(), got.end());
    return got;
}

}  // namespace

// Run by the sanitizer builds (ThreadSanitizer sees shared state).
TEST(ReadCache, ClonesReadInParallelWithoutSharedState) {
    const SimInputs& sim = threeSimInputs();
    Inputs in(sim.paths);
    const std::vector<std::string> want = sweepAll(*in.cache, 0, 1000, 100);
    ASSERT_EQ(want.size(), size_t(std::stol(runOk({"samtools", "view", "-c", sim.merged}))));

    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<ReadCache>> clones;
    for (int t = 0; t < kThreads; ++t) clones.emplace_back(in.cache->clone(nullptr));
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t] { got[size_t(t)] = sweepAll(*clones[size_t(t)], t, Locus(500 + 250 * t), 50 + t); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(got[size_t(t)] == want) << "thread " << t;
        EXPECT_TRUE(clones[size_t(t)]->isClone);
        EXPECT_EQ(clones[size_t(t)]->getInputSet(), in.cache->getInputSet());
        EXPECT_EQ(clones[size_t(t)]->recordCount, int64_t(want.size()));
    }
    // The clones counted on their own handles.
    uint64_t fetchedByPrimary = in.counter(0, BAMHandle::kFetched);
    EXPECT_EQ(in.cache->indexedReadCount(), clones[0]->indexedReadCount());
    EXPECT_EQ(clones[0]->fetchStates[0]->handle, clones[0]->ownHandles[0].get());
    EXPECT_NE(clones[0]->ownHandles[0].get(), in.handles[0].get());
    clones.clear();
    EXPECT_EQ(in.counter(0, BAMHandle::kFetched), fetchedByPrimary);
}

// Every read carries the group its RG tag names, also when many groups
// interleave record by record, their ids differ only in one byte (first,
// middle or last) at lengths below, at and past eight bytes, many share one
// length, and the same id comes from two inputs.
TEST(ReadCache, ReadGroupsOfInterleavedLookalikeIds) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Pairs alike but for a byte or two.
    const char* const kLookalikes[][2] = {{"a", "b"},
                                          {"ab", "ba"},
                                          {"abcdefg", "abcdefh"},
                                          {"rg1-7E5A", "rg1-7E5B"},
                                          {"rg1-7E5AC59", "rg1-7E5AC5A"},
                                          {"Xrg1-7E5AC5", "Yrg1-7E5AC5"},
                                          {"s.lane1.lib7.x", "s.lane2.lib7.x"},
                                          {"0123456789abcdef", "0123456789abcdeF"},
                                          {"abcdefgh", "abcdefgi"},
                                          {"abcdefghXijklmnop", "abcdefghYijklmnop"},
                                          {"abcdefgh12345678ijklmnop", "abcdefgh12345679ijklmnop"},
                                          {"abcdefghijklmnopq", "abcdefghijklmnopr"}};
    std::vector<std::string> ids;
    for (const auto& pair : kLookalikes) ids.insert(ids.end(), pair, pair + 2);
    // Many more of one length, as merged copies of a sample name them.
    for (int k = 0; k < 48; ++k) {
        char id[16];
        std::snprintf(id, sizeof id, "rg1-%08X", unsigned(0x7E5AC596u + 977u * unsigned(k)));
        ids.push_back(id);
    }
    TempDir dir;
    // Records of chr3 and those without coordinates dealt to two inputs by
    // turns, in runs of four: two records of one id (a group named again
    // right after itself), then two of its lookalike (a near miss right
    // after a hit). Each run takes the next-but-six pair of the table (its
    // size is prime to 7, so every id is dealt).
    ASSERT_NE(ids.size() % 7, 0u);
    ASSERT_EQ(ids.size() % 2, 0u);
    std::string header, body[2];
    size_t n = 0;
    for (const std::string& line : splitLines(samtoolsView({"-h", kSimBam, "chr3", "*"}))) {
        if (line.rfind("@RG", 0) == 0) continue;
        if (line[0] == '@') {
            header += line + "\n";
            continue;
        }
        size_t rg = line.find("\tRG:Z:");
        ASSERT_NE(rg, std::string::npos) << line;
        size_t end = line.find('\t', rg + 1);
        std::string rest = end == std::string::npos ? "" : line.substr(end);
        body[n % 2] += line.substr(0, rg) + "\tRG:Z:" + ids[(7 * (n / 4)) % ids.size() ^ (n / 2 % 2)] + rest + "\n";
        ++n;
    }
    for (const std::string& id : ids) header += "@RG\tID:" + id + "\tSM:s\n";
    std::vector<std::string> paths;
    for (int k = 0; k < 2; ++k) {
        std::string sam = dir.file("in" + std::to_string(k) + ".sam");
        paths.push_back(dir.file("in" + std::to_string(k) + ".bam"));
        writeFile(sam, header + body[k]);
        runOk({"samtools", "view", "--no-PG", "-b", "-o", paths.back(), sam});
        runOk({"samtools", "index", paths.back()});
    }

    Inputs in(paths);
    std::map<std::string, int> perId;
    auto check = [&](const Read* r) {
        const auto* b = dynamic_cast<const BAMRead*>(r);
        ASSERT_NE(b, nullptr);
        const uint8_t* tag = bam_aux_find(&b->record, "RG");
        ASSERT_NE(tag, nullptr);
        const char* id = reinterpret_cast<const char*>(tag + 1);
        ASSERT_NE(r->readGroup, nullptr) << r->name;
        EXPECT_STREQ(r->readGroup->id, id) << r->name;
        ++perId[id];
    };
    ReadList out;
    in.cache->setContig("chr3");
    for (Locus w = 0; w < 60000; w += 1000) {
        in.cache->fill(w, w + 1000);
        out.clear();
        in.cache->getReads(w, w + 1000, 0, out);
        for (const Read* r : out)
            if (Locus(r->pos) >= w) check(r);
    }
    in.cache->setContig("NO_COOR");
    while (in.cache->fillUnmapped(500) > 0) {
        out.clear();
        in.cache->getAllReads(0, out);
        for (const Read* r : out) check(r);
    }
    long total = 0;
    for (const std::string& id : ids) {
        EXPECT_GT(perId[id], 30) << id;
        total += perId[id];
    }
    EXPECT_EQ(total, std::stol(runOk({"samtools", "view", "-c", kSimBam, "chr3", "*"})));
}

}  // namespace ReadCache_test

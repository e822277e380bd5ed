/*
 * Checks the BAM handle's reading and writing against independent readers: samtools and Python
 * helper scripts, run as separate processes, supply the expected records, regions, ends and
 * counts. The region tests share one path: open a handle, read its header, take a FetchState from
 * it, then let window() seek and drain that cursor into a list of keys to compare. A cursor
 * carries its position from one query to the next, so several tests depend on the order in which
 * windows are asked for and on prevEnd, the point where the preceding window stopped. Tests that
 * need a damaged file or index build it from a copy in a temporary directory, which leaves the
 * shared fixture unchanged for the others.
 */
#include "readdata/bamimpl/BAMHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/SamText.h"
#include "readdata/cram/CramDetect.h"
#include "support/TestSupport.h"

namespace BAMHandle_test {

using namespace olvex::test;

namespace {

const std::string kSimBam = dataPath("sim/sim.bam");

// Must give the same text as recordKey does for the same record, since the two are compared as
// strings. The position stays 1-based as SAM prints it, so a line starting "a 0 c1 1500" becomes
// "a 0 1500". The contig is parsed just to get past it; keys from different contigs can therefore
// be equal.
std::string keyOfSamLine(const std::string& line) {
    std::istringstream in(line);
    std::string name, flag, rname, pos;
    in >> name >> flag >> rname >> pos;
    return name + " " + flag + " " + pos;
}

// Every record the cursor delivers for one window, in order.
std::vector<std::string> window(BAMHandle::FetchState* fs, int tid, int beg, int end, int prevEnd) {
    std::vector<std::string> keys;
    // seek already places the first record of the window in fs->record, so the loop tests before
    // it advances. A null record means the window is exhausted, or was empty from the start.
    fs->seek(tid, beg, end, prevEnd);
    while (fs->record) {
        // The key is a string of its own, because advance may replace the record it was made from.
        keys.push_back(recordKey(fs->record.get()));
        fs->advance();
    }
    return keys;
}

// Reads the file from front to back, which needs no index, hence the false given to openBam. A
// failed ASSERT leaves this helper but not the test that called it, so a caller goes on to its
// next file.
void expectSameAsSamtoolsView(const std::string& bam) {
    auto h = openBam(bam, false);
    h->readHeader();
    auto recs = readAllRecords(h.get());
    auto theirs = splitLines(runOk({"samtools", "view", bam}));
    ASSERT_EQ(recs.size(), theirs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        std::string ours = samLine(recs[i].get(), h->header);
        // Exact text is tried first. Lines that differ are passed to samLineDiff, and an empty
        // answer from it still counts as a match.
        if (ours != theirs[i]) {
            ASSERT_EQ(samLineDiff(ours, theirs[i]), "") << "record " << i;
        }
    }
}

void expectEndsMatchPysam(const std::string& bam) {
    auto h = openBam(bam, false);
    h->readHeader();
    auto recs = readAllRecords(h.get());
    auto ends = splitLines(runOk({python3(), OLVEX_TEST_SRC "/readdata/bamimpl/reference_ends.py", bam}));
    // Lines and records are paired by position, so the script has to print one line per record in
    // file order, including a line for records that have no end.
    ASSERT_EQ(recs.size(), ends.size());
    size_t compared = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        const bam1_t* b = recs[i].get();
        // Records for which the script prints -1, and those without a cigar, have no alignment end
        // to compare.
        if (ends[i] == "-1" || b->core.n_cigar == 0) continue;
        // For r1 of the special file the cigar uses 10M, 3D, 4N, 6M, 2= and 3X on the reference,
        // 28 bases in all; clips, insertions and padding use none. From the 0-based start 99 the
        // exclusive end is 127.
        EXPECT_EQ(std::to_string(bam_alignment_end(&b->core, bam_cigar(b))), ends[i]) << recordKey(b);
        ++compared;
    }
    // Without this the test would pass on a file in which every record was skipped.
    EXPECT_GT(compared, 0u);
}

// A small SAM file exercising every aux type, array subtypes and cigar
// operators, plus records without bases or qualities.
const char* kSpecialSam =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:c1\tLN:5000\n"
    "@SQ\tSN:c2\tLN:3000\n"
    "r1\t0\tc1\t100\t30\t5S10M2I3D4N6M1P2=3X2H\t*\t0\t0\tACGTNACGTACGTACGTACGTACGTACG\t"
    "IIIIIIIIIIIIIIIIIIIIIIIIIIII\tXA:A:q\tXc:i:-100\tXC:i:200\tXs:i:-30000\tXS:i:60000\tXi:i:-2000000000\t"
    "XI:i:4000000000\tXf:f:3.25\tXz:Z:hello world\tXh:H:1AE301\tB1:B:c,-1,2,-3\tB2:B:C,1,255\t"
    "B3:B:s,-300,300\tB4:B:S,1,65535\tB5:B:i,-70000,70000\tB6:B:I,1,4000000000\tB7:B:f,1.5,-2.25\n"
    "r2\t16\tc1\t200\t0\t20M\t=\t400\t220\t*\t*\tNM:i:0\n"
    "r3\t0\tc1\t300\t60\t4M\t*\t0\t0\tacgt\t*\n"
    "r4\t1\tc2\t10\t60\t3M\tc1\t100\t0\tNNN\t!!!\tRG:Z:x\n"
    "r5\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTA\t#########\n";

}  // namespace

TEST(BamRead, SequentialRecordsMatchSamtoolsView) {
    expectSameAsSamtoolsView(kSimBam);
    TempDir dir;
    // The last argument asks for no index, which a sequential read does without.
    expectSameAsSamtoolsView(samToBam(dir.path(), "special", kSpecialSam, false));
}

TEST(BamRead, AlignmentEndMatchesPysam) {
    expectEndsMatchPysam(kSimBam);
    TempDir dir;
    expectEndsMatchPysam(samToBam(dir.path(), "special", kSpecialSam, false));
}

TEST(BamRead, HeaderMatchesSamtools) {
    auto h = openBam(kSimBam);
    h->readHeader();
    ASSERT_EQ(h->header->n_targets, 3);
    EXPECT_STREQ(h->header->target_name[1], "chr2");
    EXPECT_EQ(h->header->target_len[1], 150000u);
    std::string text(h->header->text, h->header->l_text);
    // l_text has to count the text alone: a terminator or padding included in it, or a NUL inside
    // the text, would make the two lengths differ.
    EXPECT_EQ(text.size(), std::strlen(h->header->text));
    // samtools appends its own @PG line to what it prints.
    std::string theirs = runOk({"samtools", "view", "--no-PG", "-H", kSimBam});
    EXPECT_EQ(text, theirs);
}

TEST(BamRead, RewindRestartsAtFirstRecordAndKeepsHeader) {
    auto h = openBam(kSimBam);
    h->readHeader();
    // Kept to compare addresses later: rewind must leave the same header object in place, as other
    // code may hold a pointer to it, the way a clone does.
    bam_header_rec* hdr = h->header;
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    ASSERT_GT(h->readRecord(rec), 0);
    std::string first = recordKey(rec);
    // Moves well past the first record, so that the rewind has something to undo.
    for (int i = 0; i < 100; ++i) ASSERT_GT(h->readRecord(rec), 0);
    ASSERT_EQ(h->rewind(), 0);
    EXPECT_EQ(h->header, hdr);
    ASSERT_GT(h->readRecord(rec), 0);
    EXPECT_EQ(recordKey(rec), first);
}

TEST(BamRead, RandomRegionsMatchSamtoolsView) {
    auto h = openBam(kSimBam);
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // The fixed seed gives the same regions on each run, so a failure can be repeated.
    std::mt19937 rng(20261213);
    const int sizes[] = {1, 50, 101, 400, 1000, 5000, 20000};
    struct Region {
        int tid, beg, end;
    };
    std::vector<Region> regions;
    std::string list;
    for (int i = 0; i < 300; ++i) {
        int tid = int(rng() % 3);
        int len = int(h->header->target_len[tid]);
        int beg = int(rng() % uint32_t(len));
        // Clamped to the contig. On chr2, 150000 long, a start of 149990 with size 50 gives the
        // window 149990 to 150000.
        int end = std::min(len, beg + sizes[rng() % std::size(sizes)]);
        regions.push_back({tid, beg, end});
        // The script takes 0-based half-open regions on its standard input, one per line, in the
        // order of the regions vector; expected[i] relies on that order.
        list += std::string(h->header->target_name[tid]) + " " + std::to_string(beg) + " " + std::to_string(end) + "\n";
    }
    // samtools itself for a few regions, the same htslib iterator through
    // pysam (one process) for all of them.
    for (size_t i = 0; i < 25; ++i) {
        const Region& r = regions[i];
        // samtools regions are 1-based and inclusive, so the start moves by one and the end stays:
        // 99 to 200 becomes "100-200".
        std::string region =
            std::string(h->header->target_name[r.tid]) + ":" + std::to_string(r.beg + 1) + "-" + std::to_string(r.end);
        std::vector<std::string> theirs;
        for (const auto& l : splitLines(runOk({"samtools", "view", kSimBam, region})))
            theirs.push_back(keyOfSamLine(l));
        // With prevEnd 0 the cursor also delivers reads that begin before the window and reach
        // into it, as samtools does. One cursor serves these unordered regions, so it has to jump
        // both forwards and backwards.
        EXPECT_EQ(window(fs.get(), r.tid, r.beg, r.end, 0), theirs) << region;
    }
    CommandResult py = run({python3(), OLVEX_TEST_SRC "/readdata/bamimpl/region_reads.py", kSimBam}, list);
    ASSERT_EQ(py.status, 0) << py.err;
    std::vector<std::vector<std::string>> expected;
    // A "#" line opens the group of the next region. A region without reads still gets an empty
    // group, which keeps the indexes in step. The output has to begin with "#", since back() needs
    // a group to exist.
    for (const auto& l : splitLines(py.out)) {
        if (l == "#")
            expected.emplace_back();
        else
            expected.back().push_back(l);
    }
    ASSERT_EQ(expected.size(), regions.size());
    size_t nonEmpty = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        nonEmpty += !expected[i].empty();
        EXPECT_EQ(window(fs.get(), r.tid, r.beg, r.end, 0), expected[i]) << r.tid << ":" << r.beg << "-" << r.end;
    }
    // Guards against a run in which nearly all regions are empty and the comparisons prove little.
    EXPECT_GT(nonEmpty, regions.size() / 2);

    // The same regions in coordinate order: close queries reuse what the
    // cursor has already read.
    std::vector<size_t> order(regions.size());
    // Indexes are sorted rather than the regions themselves, so that each region still finds its
    // own entry in expected.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return std::tie(regions[x].tid, regions[x].beg, regions[x].end) <
               std::tie(regions[y].tid, regions[y].beg, regions[y].end);
    });
    // A new cursor, so that nothing left from the unordered queries affects the ordered pass.
    std::unique_ptr<BAMHandle::FetchState> sorted(h->newFetchState());
    for (size_t i : order) {
        const Region& r = regions[i];
        EXPECT_EQ(window(sorted.get(), r.tid, r.beg, r.end, 0), expected[i]) << r.tid << ":" << r.beg << "-" << r.end;
    }
}

TEST(BamRead, LongSplicedReadsAcrossSortedQueries) {
    // Reads spanning 20 kb with an N gap start long before the small windows
    // they overlap; queries in coordinate order must still find them.
    TempDir dir;
    std::mt19937 rng(99);
    std::string sam = "@SQ\tSN:c1\tLN:100000\n";
    for (int i = 0; i < 3000; ++i) {
        // Start positions end at 75000. A spliced read covers 50 + 20000 + 51 = 20101 bases, so
        // the last one ends at 95100, inside the contig of 100000.
        int pos = 1 + int(rng() % 75000);
        // About one read in eight is spliced; the others lie between a long read's start and the
        // windows its far end overlaps.
        bool spliced = rng() % 8 == 0;
        sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(pos) + "\t60\t" +
               (spliced ? "50M20000N51M" : "101M") + "\t*\t0\t0\t*\t*\n";
    }
    writeFile(dir.file("u.sam"), sam);
    std::string bam = dir.file("s.bam");
    // The positions were drawn at random, and indexing needs them in coordinate order.
    runOk({"samtools", "sort", "-o", bam, dir.file("u.sam")});
    runOk({"samtools", "index", bam});
    std::string list;
    std::vector<std::pair<int, int>> regions;
    // Starts move on by 150 to 849 bases while windows are 1 to 120 long, so windows never overlap
    // and at least 30 bases separate neighbours. The last window may reach beyond the end of the
    // contig.
    for (int beg = 0; beg < 100000; beg += 150 + int(rng() % 700)) {
        regions.push_back({beg, beg + 1 + int(rng() % 120)});
        list += "c1 " + std::to_string(regions.back().first) + " " + std::to_string(regions.back().second) + "\n";
    }
    CommandResult py = run({python3(), OLVEX_TEST_SRC "/readdata/bamimpl/region_reads.py", bam}, list);
    ASSERT_EQ(py.status, 0) << py.err;
    std::vector<std::vector<std::string>> expected;
    for (const auto& l : splitLines(py.out)) {
        if (l == "#")
            expected.emplace_back();
        else
            expected.back().push_back(l);
    }
    ASSERT_EQ(expected.size(), regions.size());
    auto h = openBam(bam);
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    for (size_t i = 0; i < regions.size(); ++i)
        EXPECT_EQ(window(fs.get(), 0, regions[i].first, regions[i].second, 0), expected[i]) << regions[i].first;
}

TEST(BamRead, ConsecutiveWindowsDeliverEachReadOnceThenUnmapped) {
    auto h = openBam(kSimBam);
    h->readHeader();
    auto all = readAllRecords(h.get());
    std::map<int, std::vector<std::string>> byContig;
    size_t unmapped = 0;
    for (const auto& r : all) {
        // A negative tid marks a read without coordinates. These are counted apart because no
        // contig window can deliver them.
        if (r->core.tid >= 0)
            byContig[r->core.tid].push_back(recordKey(r.get()));
        else
            ++unmapped;
    }
    // The newline is added because samtools ends its count with one.
    ASSERT_EQ(std::to_string(unmapped) + "\n", runOk({"samtools", "view", "-c", kSimBam, "*"}));

    for (int step : {1000, 3777, 100000}) {
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        // The counter belongs to the handle and keeps growing across the three step sizes, so each
        // pass measures the difference from its own start.
        uint64_t fillsBefore = h->recordCounters[BAMHandle::kFills];
        int windows = 0;
        for (int tid = 0; tid < 3; ++tid) {
            std::vector<std::string> got;
            int len = int(h->header->target_len[tid]);
            for (int beg = 0; beg < len; beg += step, ++windows) {
                // Passing beg as prevEnd states that the preceding window ended here, so reads it
                // already delivered are left out. Joined together, the windows must then give each
                // read of the contig once, in file order.
                auto w = window(fs.get(), tid, beg, std::min(len, beg + step), beg);
                got.insert(got.end(), w.begin(), w.end());
            }
            EXPECT_EQ(got, byContig[tid]) << "step " << step << " contig " << tid;
        }
        // Each seek counts as one fill, even for a window without reads. With step 100000, chr2
        // adds two: 0 to 100000 and 100000 to 150000.
        EXPECT_EQ(h->recordCounters[BAMHandle::kFills] - fillsBefore, uint64_t(windows));
        // The reads without coordinates follow the last contig window.
        auto rest = window(fs.get(), -1, 0, 0, 0);
        EXPECT_EQ(rest.size(), unmapped);
        // A second no-coordinate query continues where the first stopped.
        EXPECT_TRUE(window(fs.get(), -1, 0, 0, 0).empty());
    }
}

TEST(BamRead, ContinuingWindowDeliversStraddlingReadOnlyOnce) {
    // A read at 1990..2091 belongs to [1000, 2000) only; the next window
    // [2000, 3000) with prevEnd 2000 starts at the read after it.
    TempDir dir;
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n"
        "a\t0\tc1\t1500\t60\t10M\t*\t0\t0\t*\t*\n"
        "b\t0\tc1\t1991\t60\t101M\t*\t0\t0\t*\t*\n"
        "c\t0\tc1\t2500\t60\t10M\t*\t0\t0\t*\t*\n"
        "d\t0\tc1\t3500\t60\t10M\t*\t0\t0\t*\t*\n";
    auto h = openBam(samToBam(dir.path(), "w", sam, true));
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // Keys show 1-based positions: "b 0 1991" is the read that starts at 1990 in the cursor's
    // coordinates.
    EXPECT_EQ(window(fs.get(), 0, 1000, 2000, 1000), (std::vector<std::string>{"a 0 1500", "b 0 1991"}));
    EXPECT_EQ(window(fs.get(), 0, 2000, 3000, 2000), (std::vector<std::string>{"c 0 2500"}));
    // A window of no width delivers nothing and must not cost the cursor its place: the next line
    // still finds d.
    EXPECT_EQ(window(fs.get(), 0, 3000, 3000, 3000), (std::vector<std::string>{}));
    EXPECT_EQ(window(fs.get(), 0, 3000, 4000, 3000), (std::vector<std::string>{"d 0 3500"}));
    // Going back needs a fresh index query and finds the same reads again.
    EXPECT_EQ(window(fs.get(), 0, 0, 2000, 0), (std::vector<std::string>{"a 0 1500", "b 0 1991"}));
}

TEST(BamRead, CursorRecordsGivenTheirOwnCopyOutliveTheStream) {
    // A cursor's record may point into its stream's block; ownRecord gives
    // it its own copy, which stays intact while the stream reads on through
    // many blocks (and overwrites the buffers the record came from). Records
    // of windows at the start, middle and end of contigs, and the first one
    // without coordinates.
    auto h = openBam(kSimBam);
    h->readHeader();
    struct Window {
        int tid, beg, end;
    };
    for (const Window& w : {Window{0, 0, 1000}, Window{0, 100000, 101000}, Window{2, 59000, 60000}, Window{-1, 0, 0}}) {
        SCOPED_TRACE(std::to_string(w.tid) + ":" + std::to_string(w.beg));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        fs->seek(w.tid, w.beg, w.end, w.beg);
        ASSERT_TRUE(fs->record);
        // A separate copy, taken before ownRecord, serves as the reference for the bytes compared
        // below.
        BamRecordPtr before(bam_dup_record(fs->record.get()));
        // Has to come before the handle reads on, since the record's data may still lie in a
        // buffer that the next reads overwrite.
        fs->ownRecord();
        BamRecordPtr other = makeBamRecord();
        bam1_t* o = other.get();
        // Reads through the same handle that the cursor came from. For the window without
        // coordinates fewer than 874 records remain, so the loop stops at the end of the file
        // rather than at 3000.
        for (int i = 0; i < 3000 && h->readRecord(o) > 0; ++i) {
        }
        const bam1_t* kept = fs->record.get();
        // Checked first, so that memcmp does not run past the end of the shorter record.
        ASSERT_EQ(kept->data_len, before->data_len);
        EXPECT_EQ(std::memcmp(kept->data, before->data, size_t(kept->data_len)), 0);
        EXPECT_EQ(recordKey(kept), recordKey(before.get()));
    }
}

TEST(BamRead, IndexReadCountsMatchIdxstats) {
    auto h = openBam(kSimBam);
    h->readHeader();
    // The handle holds its index through a more general type; the per-contig counts need the
    // BamIndex behind it, and the cast gives null for an index of another type.
    auto* idx = dynamic_cast<BamIndex*>(h->index);
    ASSERT_NE(idx, nullptr);
    long total = 0;
    for (const auto& l : splitLines(runOk({"samtools", "idxstats", kSimBam}))) {
        std::istringstream in(l);
        std::string name;
        long len, mapped, unmapped;
        in >> name >> len >> mapped >> unmapped;
        // Added before the "*" row is skipped, because the total compared at the end includes the
        // reads without coordinates.
        total += mapped + unmapped;
        // The "*" row stands for no contig and has no tid to look up; its unmapped column holds
        // the reads without coordinates.
        if (name == "*") {
            EXPECT_EQ(idx->n_no_coor, uint64_t(unmapped));
            continue;
        }
        // The distance from the start of the name array is the contig's tid. A name that is not
        // found would give n_targets.
        int tid = int(std::find_if(h->header->target_name, h->header->target_name + h->header->n_targets,
                                   [&](const char* n) { return name == n; }) -
                      h->header->target_name);
        uint64_t m = 0, u = 0;
        ASSERT_TRUE(idx->contigReadCounts(tid, &m, &u)) << name;
        EXPECT_EQ(m, uint64_t(mapped)) << name;
        EXPECT_EQ(u, uint64_t(unmapped)) << name;
    }
    EXPECT_EQ(h->indexedReadCount(), total);
    EXPECT_TRUE(h->hasReadCounts());
}

TEST(BamRead, ReadsWithoutCoordinatesOnly) {
    // No contig has reads: the no-coordinate query rewinds to the first
    // record.
    TempDir dir;
    std::string bam = dir.file("unplaced.bam");
    // -f 4 keeps the unmapped reads alone, which leaves the contigs in the header but without
    // reads.
    runOk({"samtools", "view", "-b", "-f", "4", "-o", bam, kSimBam});
    runOk({"samtools", "index", bam});
    auto h = openBam(bam);
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // This query comes first, so the one without coordinates follows a contig query that found
    // nothing.
    EXPECT_TRUE(window(fs.get(), 1, 0, 150000, 0).empty());
    EXPECT_EQ(window(fs.get(), -1, 0, 0, 0).size(), 874u);
}

TEST(BamRead, NoCoordinateScanWithoutPseudoBins) {
    // An index without pseudo-bins only estimates where the reads without
    // coordinates begin; the handle scans forward from there.
    TempDir dir;
    std::string bam = dir.file("x.bam");
    writeFile(bam, readFile(kSimBam));
    BamIndex idx(kSimBam.c_str());
    idx.load(kSimBam.c_str());
    // The pseudo-bins must go from every contig, since one that remained could still tell where
    // placed reads end.
    for (auto& bins : idx.binIndex) bins.erase(BamIndex::kPseudoBin);
    idx.save((bam + ".bai").c_str());

    auto h = openBam(bam);
    h->readHeader();
    // False in the second member says that the offset is an estimate, which is what makes the
    // forward scan necessary.
    EXPECT_FALSE(dynamic_cast<BamIndex*>(h->index)->noCoorOffset().second);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    auto keys = window(fs.get(), -1, 0, 0, 0);
    // Asserted rather than expected, because front and back below need a list that is not empty.
    ASSERT_EQ(keys.size(), 874u);
    auto theirs = splitLines(runOk({"samtools", "view", kSimBam, "*"}));
    EXPECT_EQ(keys.front(), keyOfSamLine(theirs.front()));
    EXPECT_EQ(keys.back(), keyOfSamLine(theirs.back()));
}

TEST(BamRead, QueryFailures) {
    auto noIndex = openBam(kSimBam, false);
    noIndex->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(noIndex->newFetchState());
    // Written out instead of using EXPECT_THROW, since the exact message is compared, including
    // its final newline.
    try {
        fs->seek(0, 0, 100, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Index not loaded for BAM file " + kSimBam + "\n");
    }

    auto h = openBam(kSimBam);
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> cur(h->newFetchState());
    // The fixture has three contigs, tid 0 to 2, so 3 is the first value out of range.
    EXPECT_THROW(cur->seek(3, 0, 100, 0), std::out_of_range);
    EXPECT_THROW(cur->seek(1000, 0, 100, 0), std::out_of_range);
    // The cursor stays usable after a refused query.
    EXPECT_FALSE(window(cur.get(), 0, 1000, 2000, 0).empty());
    // Empty and reversed windows are valid queries that find nothing; they do not throw.
    EXPECT_TRUE(window(cur.get(), 0, 1000, 1000, 0).empty());
    EXPECT_TRUE(window(cur.get(), 0, 2000, 1000, 0).empty());
}

TEST(BamRead, IndexBesideBamWithoutBamSuffix) {
    TempDir dir;
    writeFile(dir.file("x.bam"), readFile(kSimBam));
    // The index is stored as x.bai, without a x.bam.bai beside it, so the first name has to fail
    // before the second is found.
    writeFile(dir.file("x.bai"), readFile(kSimBam + ".bai"));
    auto h = openBam(dir.file("x.bam"));
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    EXPECT_FALSE(window(fs.get(), 0, 0, 5000, 0).empty());

    // No index is written for this copy, and the error has to list both names in the order they
    // are tried.
    writeFile(dir.file("y.bam"), readFile(kSimBam));
    try {
        openBam(dir.file("y.bam"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to open the index of BAM file " + dir.file("y.bam") + " (" +
                                             dir.file("y.bam.bai") + " or " + dir.file("y.bai") +
                                             "): No such file or directory\n");
    }
}

TEST(BamRead, IndexOfAnotherFileIsRefused) {
    TempDir dir;
    std::string other =
        samToBam(dir.path(), "other", "@SQ\tSN:c1\tLN:1000\nr\t0\tc1\t1\t0\t4M\t*\t0\t0\tACGT\t*\n", true);
    writeFile(dir.file("x.bam"), readFile(kSimBam));
    // The index is well formed but describes a file with one contig, whereas the header beside it
    // has three; the contig count is what gives it away.
    writeFile(dir.file("x.bam.bai"), readFile(other + ".bai"));
    // The header is read as the input opens, and the index held to it.
    try {
        openBam(dir.file("x.bam"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the index lists 1 contigs, the file's header 3"), std::string::npos)
            << e.what();
    }
}

TEST(BamRead, ClonesReadTheSameWindowsAndShareTheIndex) {
    auto h = openBam(kSimBam);
    h->readHeader();
    // The clone reads through a position of its own, so the windows of the two cursors below do
    // not disturb each other.
    std::unique_ptr<BAMHandle> clone(h->reopen());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->index, h->index);
    // The clone borrows its parent's header to check its records.
    EXPECT_EQ(clone->header, h->header);
    EXPECT_FALSE(clone->ownedHeader);
    std::unique_ptr<BAMHandle::FetchState> a(h->newFetchState()), b(clone->newFetchState());
    EXPECT_EQ(window(a.get(), 1, 40000, 52000, 0), window(b.get(), 1, 40000, 52000, 0));
    EXPECT_EQ(window(a.get(), -1, 0, 0, 0), window(b.get(), -1, 0, 0, 0));
    // The cursor goes before the handle it reads from. In the other tests the order of declaration
    // does the same, as locals are destroyed in reverse.
    b.reset();
    clone.reset();  // must not free the shared index
    // A further query through the parent uses the shared index and would fail if the clone had
    // released it.
    EXPECT_FALSE(window(a.get(), 2, 0, 1000, 0).empty());
}

TEST(BamRead, CramInputsAreToldByContentAndNeedTheirReference) {
    TempDir dir;
    std::string cram = dir.file("x.cram");
    runOk({"samtools", "view", "-C", "-T", dataPath("sim/ref.fa"), "-o", cram, kSimBam});
    EXPECT_TRUE(isCramFile(cram.c_str()));
    EXPECT_FALSE(isCramFile(kSimBam.c_str()));
    writeFile(dir.file("short"), "CRAM\3\0");
    EXPECT_FALSE(isCramFile(dir.file("short").c_str()));
    EXPECT_FALSE(isCramFile(dir.file("missing").c_str()));
    // The whole 26-byte file definition must be there.
    const struct {
        const char* name;
        // Six is given as the length because a plain literal would end at its NUL byte. The sizes
        // add up as 6 + 19 = 25, 6 + 20 = 26 and 4 + 22 = 26, so the first two rows differ in
        // length alone.
        std::string bytes;
        bool cram;
    } defs[] = {
        {"25 bytes", std::string("CRAM\3\0", 6) + std::string(19, 'x'), false},
        {"26 bytes", std::string("CRAM\3\0", 6) + std::string(20, 'x'), true},
        {"26 bytes, lower case", "cram" + std::string(22, 'x'), false},
        {"empty", "", false},
    };
    for (const auto& d : defs) {
        writeFile(dir.file(d.name), d.bytes);
        EXPECT_EQ(isCramFile(dir.file(d.name).c_str()), d.cram) << d.name;
    }
    // Read by region, a CRAM input needs the reference its bases are
    // decoded against.
    EXPECT_EQ(failureOf([&] { openBam(cram); }), "Error: cram input needs reference");
}

TEST(BamWrite, RecordsWrittenReadBackBySamtools) {
    TempDir dir;
    auto in = openBam(kSimBam, false);
    in->readHeader();
    auto recs = readAllRecords(in.get());
    std::string out = dir.file("out.bam");
    {
        BAMImpl w(out.c_str());
        w.openFile("w6");
        // The header has to be set and written before any record, as a BAM file begins with it. It
        // still belongs to the reading handle.
        w.setHeader(in->header);
        w.writeHeader();
        for (size_t i = 0; i < recs.size(); ++i) {
            const bam1_t* r = recs[i].get();
            // Half through the data-block form the writers use for records
            // whose data lives apart from their core.
            int n = i % 2 ? w.writeRecord(r) : w.writeRecordParts(r, r->data_len, r->data);
            // A record takes its data plus 36 bytes: a 4-byte length and the 32 bytes of fixed
            // fields. One with 100 bytes of data returns 136, whichever of the two calls wrote it.
            ASSERT_EQ(n, r->data_len + 36);
        }
        // Closing completes the file before samtools opens it below.
        w.close();
        // The header is owned by the reading handle, so the writer lets go of it before it is
        // destroyed.
        w.setHeader(nullptr);
    }
    EXPECT_EQ(runOk({"samtools", "view", "--no-PG", "-H", out}), runOk({"samtools", "view", "--no-PG", "-H", kSimBam}));
    EXPECT_EQ(runOk({"samtools", "view", out}), runOk({"samtools", "view", kSimBam}));
    // quickcheck also looks for the end-of-file marker, which the comparisons of printed text
    // would not show to be absent.
    EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
}

TEST(BamReadDeathTest, DumpStatPrintsParentCountersWithClones) {
    // The variable is read once per process: the check runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The total of 3 fills is one window of the parent and two of the clone. The clone ends in its
    // inner block, before the parent is reset, so its counts can be part of the parent's line. The
    // anchors at both ends of the pattern leave no room for a second line from the handle that
    // served no query.
    EXPECT_EXIT(
        {
            setenv("BAMCACHE_DUMPSTAT", "1", 1);
            auto h = openBam(kSimBam);
            h->readHeader();
            std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
            window(fs.get(), 0, 1000, 2000, 0);
            {
                std::unique_ptr<BAMHandle> clone(h->reopen());
                std::unique_ptr<BAMHandle::FetchState> cs(clone->newFetchState());
                window(cs.get(), 1, 1000, 2000, 0);
                window(cs.get(), 1, 2000, 3000, 2000);
            }
            fs.reset();
            h.reset();
            // A handle that served no query prints nothing.
            openBam(kSimBam, false).reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^stat: total 3/[0-9]+/[0-9]+ fills/seeks/fseeks [0-9]+/[0-9]+/[0-9]+/0 records/skipped/dropped/fetched "
        ".*sim.bam\n$");
}

namespace {

// Start addresses of the BGZF blocks of a file's bytes.
std::vector<size_t> bgzfBlocks(const std::string& file) {
    std::vector<size_t> out;
    // Bytes 16 and 17 of a BGZF block hold its whole size minus one, low byte first. Values 27 and
    // 0 give 28, the size of the end-of-file block. The loop stops when fewer than the 18 bytes
    // needed to read a size are left.
    for (size_t at = 0; at + 18 <= file.size(); at += (uint8_t)file[at + 16] + ((uint8_t)file[at + 17] << 8) + 1)
        out.push_back(at);
    return out;
}

// Every window of every contig of the sim fixture, read through `h`; the
// reader's error text instead when one is thrown.
std::string readEveryContig(BAMHandle* h, size_t* count) {
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    *count = 0;
    // Each contig gets 22 windows. Those beyond a contig's end add nothing, so one bound can serve
    // contigs of different lengths. When a window throws, count holds the windows completed before
    // it.
    try {
        for (int tid = 0; tid < 3; ++tid)
            for (int beg = 0; beg < 220000; beg += 10000) *count += window(fs.get(), tid, beg, beg + 10000, beg).size();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(BamRead, TruncatedFilesWarnAndNeverEndAWindowEarly) {
    TempDir dir;
    std::string whole = readFile(kSimBam);
    std::vector<size_t> blocks = bgzfBlocks(whole);
    ASSERT_GT(blocks.size(), 10u);
    size_t intactCount = 0;
    {
        auto h = openBam(kSimBam);
        // Captured to show that an intact file gives no warning.
        testing::internal::CaptureStderr();
        h->readHeader();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(readEveryContig(h.get(), &intactCount), "");
        ASSERT_GT(intactCount, 1000u);
    }
    // The last block holding reads of chr3: windows read on from one to the
    // next there, without an index query, until the file ends.
    BamIndex index(kSimBam.c_str());
    index.load(kSimBam.c_str());
    // The upper bits of an index offset are the block's address in the file and the low 16 the
    // position inside its data, so the shift leaves the address.
    size_t chr3End = size_t(index.contigDataEnd(2) >> 16);
    // The last block that starts before chr3End. With blocks at 0, 18000 and 36000 and an end of
    // 36000, lower_bound finds 36000 and one step back gives 18000.
    size_t lastContigCut = *(std::lower_bound(blocks.begin(), blocks.end(), chr3End) - 1);
    // Makes sure the cut falls after a place where chr3 has reads, so that part of the contig can
    // still be read before the data ends.
    ASSERT_GT(lastContigCut, size_t(index.binIndex[2].begin()->second.front().first >> 16));
    struct Case {
        const char* name;
        // The third case drops the last 28 bytes, the empty block that marks the end of a BGZF
        // file. It holds no reads, so a warning is expected but the count stays whole.
        std::string bytes;
        const char* error;  // "" when every read is still there
    } cases[] = {
        {"cut at a block boundary, the whole file's index", whole.substr(0, blocks[blocks.size() / 2]),
         "its index points past the end of the data; the file is probably truncated"},
        {"cut inside the last contig's reads", whole.substr(0, lastContigCut),
         "its index points past the end of the data; the file is probably truncated"},
        {"only the end-of-file marker missing", whole.substr(0, whole.size() - 28), ""},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("cut.bam");
        writeFile(path, c.bytes);
        writeFile(path + ".bai", readFile(kSimBam + ".bai"));
        // Capture begins before the file is opened and ends after the rewind. The exact comparison
        // therefore also requires that the two steps together print the warning once.
        testing::internal::CaptureStderr();
        auto h = openBam(path);
        h->rewind();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Warning: " + path + " has no BGZF end-of-file marker; the file is probably truncated\n")
            << c.name;
        size_t count = 0;
        std::string err = readEveryContig(h.get(), &count);
        if (*c.error) {
            EXPECT_EQ(err, "Error: Failed to read " + path + ": " + c.error + "\n") << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
            EXPECT_EQ(count, intactCount) << c.name;
        }
    }
}

// An index whose offsets do not fit the file it sits beside: the reader
// that follows them names the index and the file and what it found there
// (no block, no record, a record of another contig, the data's end), never
// damage of the file.
TEST(BamRead, IndexThatDisagreesWithItsFileIsNamed) {
    TempDir dir;
    BamIndex sim(kSimBam.c_str());
    sim.load(kSimBam.c_str());
    const int beg = 40000, end = 42000;
    const struct {
        const char* name;
        int tid;  // the contig queried
        std::function<void(BamIndex&)> change;
        std::function<std::string(uint64_t first)> what;  // from the query's first chunk
    } cases[] = {
        {"chr2's chunks are chr1's", 1,
         [](BamIndex& i) {
             // Bins and linear index are replaced together, so that a query on chr2 is led
             // consistently to chr1's records.
             i.binIndex[1] = i.binIndex[0];
             i.linearIndex[1] = i.linearIndex[0];
         },
         [](uint64_t v) {
             // For v = 0x30005 the message names offset 3 and byte 5: the block address is above
             // the low 16 bits, the position in the block within them.
             return "the record at offset " + std::to_string(v >> 16) + " (byte " + std::to_string(v & 0xffff) +
                    " of its block) lies on contig chr1, not on contig chr2";
         }},
        {"block addresses moved", 0,
         [](BamIndex& i) {
             for (auto& [bin, chunks] : i.binIndex[0])
                 if (bin != BamIndex::kPseudoBin)
                     for (BamIndex::Chunk& c : chunks) {
                         // Adding 1 << 16 moves the block address by one byte and keeps the
                         // position inside the block, so the offset no longer meets the start of a
                         // block.
                         c.first += uint64_t(1) << 16;
                         c.second += uint64_t(1) << 16;
                     }
             // The linear index sets the lowest offset a query considers, so it is shifted along
             // with the chunks to keep the two in agreement.
             for (uint64_t& o : i.linearIndex[0]) o += uint64_t(1) << 16;
         },
         [](uint64_t v) { return "offset " + std::to_string(v >> 16) + " is not the start of a block"; }},
        {"offsets past their block's data", 0,
         [](BamIndex& i) {
             for (auto& [bin, chunks] : i.binIndex[0])
                 if (bin != BamIndex::kPseudoBin)
                     for (BamIndex::Chunk& c : chunks) {
                         // Sets the position inside the block to 65535, the highest that 16 bits
                         // can hold, and leaves the block address alone.
                         c.first |= 0xffff;
                         // Keeps the chunk from ending before it begins. A chunk from 0x50010 to
                         // 0x50200 now starts at 0x5ffff, so its end is raised to the same value.
                         c.second = std::max(c.second, c.first);
                     }
             for (uint64_t& o : i.linearIndex[0]) o |= 0xffff;
         },
         [](uint64_t v) {
             return "offset " + std::to_string(v >> 16) + " (byte 65535 of its block) lies past the data of its block";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the case's index, which gives each case its
        // own file: x0.bam, x1.bam and x2.bam.
        const std::string path = dir.file(std::string("x") + std::to_string(&c - cases) + ".bam");
        writeFile(path, readFile(kSimBam));
        BamIndex changed(kSimBam.c_str());
        changed.load(kSimBam.c_str());
        c.change(changed);
        changed.save((path + ".bai").c_str());
        std::vector<BamIndex::Chunk> chunks;
        // Asks the changed index the same question as the cursor will. The first chunk is where
        // the cursor begins to read, and so the offset that the message must name.
        changed.queryChunks(c.tid, beg, end, &chunks);
        ASSERT_FALSE(chunks.empty());
        auto h = openBam(path);
        h->readHeader();
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        try {
            window(fs.get(), c.tid, beg, end, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The whole message is compared: it has to name the index, the file and the mismatch
            // found, and advise a rebuild.
            EXPECT_EQ(std::string(e.what()), "Error: Index " + path + ".bai does not match " + path + ": " +
                                                 c.what(chunks.front().first) + " (is the index stale? rebuild it)\n");
        }
    }
}

}  // namespace BAMHandle_test

// The traversal's work list: contigs, intervals and shard regions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/WorkList.h"

namespace WorkList_test {

namespace {

// Results are kept as text and plain numbers because the contigs and the list are locals of
// build() and are gone once it returns.
struct Built {
    bool ok;
    std::vector<std::string> entries;  // "contig:start-end"
    std::vector<std::string> items;    // "contig:start-end#interval"
    int64_t total;
    std::string report;
    size_t contigCount;
};

// Runs buildWorkList over two fixed contigs, chr1 of 1000 bases and chr2 of 500, made afresh for
// each call so no test sees another's changes. A null `intervals` asks for whole contigs, and a
// null `shards` leaves the entries uncut.
Built build(bool skipNoCoor, const IntervalMap* intervals, IntervalMap* shards) {
    std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    std::map<std::string, int> index = {{"chr1", 0}, {"chr2", 1}};
    WorkList list;
    std::ostringstream report;
    Built b;
    b.ok = buildWorkList(contigs, index, skipNoCoor, intervals, shards, list, report);
    for (const Interval& e : list.entries)
        b.entries.push_back(std::string(e.contig) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end));
    for (const Shard& s : list.items) {
        b.items.push_back(std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "#" +
                          std::to_string(s.interval));
        // Compares addresses, not values: an item points into list.entries, so that vector must
        // not reallocate once the items are made. This has to be checked here, while the list is
        // alive.
        EXPECT_EQ(s.item, &list.entries[size_t(s.interval)]);
        EXPECT_EQ(s.seq, 0);
    }
    b.total = list.totalBases;
    b.report = report.str();
    // Read after the call, since buildWorkList may append NO_COOR to the contigs it is given: 2
    // becomes 3.
    b.contigCount = contigs.size();
    return b;
}

using Strings = std::vector<std::string>;

TEST(WorkList, WholeContigsAndTheUnmappedPass) {
    Built b = build(false, nullptr, nullptr);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.entries, (Strings{"chr1:0-1000", "chr2:0-500", "NO_COOR:0-0"}));
    EXPECT_EQ(b.items, (Strings{"chr1:0-1000#0", "chr2:0-500#1", "NO_COOR:0-0#2"}));
    EXPECT_EQ(b.total, 1500);
    // NO_COOR counts as an interval but adds no bases: 1000 + 500 + 0.
    EXPECT_EQ(b.report, "contig: 3 intervals 1500 bases\n");
    EXPECT_EQ(b.contigCount, 3u);

    Built skip = build(true, nullptr, nullptr);
    EXPECT_EQ(skip.entries, (Strings{"chr1:0-1000", "chr2:0-500"}));
    EXPECT_EQ(skip.contigCount, 2u);
}

TEST(WorkList, IntervalsInContigOrderClampedUnknownIgnored) {
    IntervalMap intervals;
    intervals.add("chr2", 100, 200);
    // The open end is cut to chr1's length, leaving 900-1000. With the 100 bases of chr2 that
    // makes 200, and chr1 comes first though it was added second.
    intervals.add("chr1", 900, kWholeContigEnd);
    intervals.add("chr9", 0, 10);
    testing::internal::CaptureStderr();
    Built b = build(false, &intervals, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chr9, ignored\n");
    EXPECT_TRUE(b.ok);
    // "NO_COOR" takes part only when the intervals name it.
    EXPECT_EQ(b.entries, (Strings{"chr1:900-1000", "chr2:100-200"}));
    EXPECT_EQ(b.total, 200);
    EXPECT_EQ(b.report, "contig: 2 intervals 200 bases\n");

    IntervalMap onlyUnmapped;
    onlyUnmapped.add("NO_COOR", 0, kWholeContigEnd);
    Built u = build(false, &onlyUnmapped, nullptr);
    // The unmapped pass alone is work enough for success, though it has no bases and leaves the
    // report empty.
    EXPECT_TRUE(u.ok);
    EXPECT_EQ(u.entries, (Strings{"NO_COOR:0-0"}));
    EXPECT_EQ(u.total, 0);
    EXPECT_EQ(u.report, "");
}

TEST(WorkList, NothingLeftIsEmpty) {
    IntervalMap unknown;
    unknown.add("chrZ", 0, 10);
    testing::internal::CaptureStderr();
    Built b = build(true, &unknown, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrZ, ignored\n");
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(b.entries.empty());
    EXPECT_EQ(b.report, "");
}

// An interval wholly past its contig's end is said and ignored, as an
// unknown contig is; a whole run left without a base to read is empty (a
// shard's run that meets no entry is an empty part of its run).
TEST(WorkList, IntervalsPastTheContigEnd) {
    IntervalMap mixed;
    mixed.add("chr2", 600, 700);
    mixed.add("chr2", 400, 900);
    mixed.add("chr1", 10, 20);
    testing::internal::CaptureStderr();
    Built b = build(true, &mixed, nullptr);
    // The message counts from 1 with an inclusive end, so the half-open 600-700 is printed as
    // 601-700.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Interval chr2:601-700 lies past the end of contig chr2, ignored\n");
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.entries, (Strings{"chr1:10-20", "chr2:400-500"}));

    IntervalMap past;
    // The boundary case: chr2's last base is 499, so a start of 500 is already past the end.
    past.add("chr2", 500, 510);
    testing::internal::CaptureStderr();
    Built p = build(true, &past, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Interval chr2:501-510 lies past the end of contig chr2, ignored\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.report, "");

    // Entries without a base: the whole run has nothing to read.
    IntervalMap empty;
    empty.add("chr1", 30, 30);
    EXPECT_FALSE(build(true, &empty, nullptr).ok);
    IntervalMap shards;
    // Meets neither chr1:10-20 nor chr2:400-500, so the run has no bases, yet it succeeds because
    // shards were given.
    shards.add("chr2", 0, 100);
    EXPECT_TRUE(build(true, &mixed, &shards).ok);
    IntervalMap elsewhere;
    elsewhere.add("chr1", 500, 600);
    testing::internal::CaptureStderr();
    Built s = build(true, &mixed, &elsewhere);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.total, 0);
}

TEST(WorkList, ShardRegionsIntersectTheEntries) {
    IntervalMap shards;
    // Added out of order and running past chr1's end; the items come out sorted, with this one cut
    // to 990-1000.
    shards.add("chr1", 990, 2000);
    shards.add("chr1", 0, 100);
    shards.add("chr1", 50, 120);  // overlaps: merged with the one before
    shards.add("chr1", 950, 960);
    shards.add("NO_COOR", 0, 0);
    Built b = build(false, nullptr, &shards);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.items, (Strings{"chr1:0-120#0", "chr1:950-960#0", "chr1:990-1000#0"}));
    // 120 + 10 + 10: without the merge, bases 50-100 would be counted twice.
    EXPECT_EQ(b.total, 140);
    EXPECT_EQ(b.report, "contig: 3 intervals 140 bases\n");

    IntervalMap withUnmapped;
    withUnmapped.add("chr2", 400, 450);
    withUnmapped.add("NO_COOR", 0, kWholeContigEnd);
    Built u = build(false, nullptr, &withUnmapped);
    // The number after # indexes the entries, not the items: chr1 keeps entry 0 though no shard
    // region touches it.
    EXPECT_EQ(u.items, (Strings{"chr2:400-450#1", "NO_COOR:0-0#2"}));
}

}  // namespace

}  // namespace WorkList_test

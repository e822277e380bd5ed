// The duplicate search and the mate-field repair of one processing range, on
// hand-made windows: pair ends in the window and through mate records, lone
// reads, ties, optical clusters of tile:x:y names, the write range, and the
// flags and insert sizes the repair computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/preprocess/TwinflagMark.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace TwinflagMark_test {

using namespace olvex::test;

namespace {

// Mate records by (name, whether the looking read is first of its pair).
class MateTable : public MateInfoBase {
public:
    // The bool belongs to the read that asks, while the record describes its mate: {"f", true} is
    // what first read f/1 finds, and it holds the fields of f/2. A second record stored under the
    // same key replaces the first.
    std::map<std::pair<std::string, bool>, MateRecord> records;
    const MateRecord* lookup(const Read& read) const override {
        auto it = records.find({read.name, (read.flag & 0x40) != 0});
        // Null stands for a mate without a record. The case with a missing mate record relies on
        // it: f/1 and g/1 stay unmarked, yet their shared end still makes the lone read u a
        // duplicate.
        return it == records.end() ? nullptr : &it->second;
    }
};

// One SAM record of 50 bases, all of quality `q` (score 50 * (q - 33) for
// q >= '0'); positions are 1-based as in SAM.
std::string rec(const std::string& name, int flag, const std::string& chr, int pos, const std::string& cigar,
                const std::string& mchr, int mpos, char q = '5', int isize = 0) {
    // The sequence is always 50 bases, so a CIGAR passed in must consume 50 of them, as 50M and
    // 5S45M do, or be "*". Quality '5' is 20 per base and scores 1000, 'I' is 40 and scores 2000,
    // '0' is 15 and scores 750; the expected survivors rest on these sums.
    return name + "\t" + std::to_string(flag) + "\t" + chr + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
           mchr + "\t" + std::to_string(mpos) + "\t" + std::to_string(isize) + "\t" + std::string(50, 'A') + "\t" +
           std::string(50, q) + "\tRG:Z:g\n";
}

// The reads of a SAM body on chr1, in coordinate order (records of one
// position in the order given), through the read cache as engines get them.
struct Window {
    // Declared first and so destroyed last: the folder with the BAM file and its index outlasts
    // the handle and the cache that read from it.
    TempDir dir;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    ReadList reads;

    // Takes the records through a real file: sort, write SAM, convert and index with samtools,
    // then load through the cache. Records must lie on chr1, since the sort looks at positions
    // alone; chr2 is in the header so that mate fields can name it.
    explicit Window(const std::vector<std::string>& records) {
        std::string sam =
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n"
            "@RG\tID:g\tSM:s\tLB:L\n";
        std::vector<std::string> sorted = records;
        // Skips three tabs to reach the fourth SAM column, the position; stoi stops at the tab
        // after it. A numeric comparison is needed because as text "9001" would sort after
        // "10001".
        auto position = [](const std::string& r) {
            size_t at = 0;
            for (int k = 0; k < 3; ++k) at = r.find('\t', at) + 1;
            return std::stoi(r.substr(at));
        };
        // Stability matters: reads at one position keep the order of the case, and equal scores
        // are settled by that order. With pair b listed before pair a, b comes first at both 1001
        // and 1301, so a is the duplicate.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](const std::string& a, const std::string& b) { return position(a) < position(b); });
        for (const std::string& r : sorted) sam += r;
        writeFile(dir.file("w.sam"), sam);
        const std::string bam = dir.file("w.bam");
        runOk({"samtools", "view", "--no-PG", "-b", "-o", bam, dir.file("w.sam")});
        // Indexing needs a coordinate-sorted BAM, which the sort above provides; the @HD line only
        // declares it.
        runOk({"samtools", "index", bam});
        input.reset(BAMHandle::open(bam.c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        cache->setContig("chr1");
        // The range is the whole declared length of chr1, so no record of a case can fall outside
        // the window. The contig has to be set before the fill, and the fill has to come before
        // the reads are fetched.
        cache->fill(0, 100000);
        cache->getReads(0, 100000, 0, reads);
    }
    // Empties the read list while the cache still exists, then drops the cache while the BAM
    // handle it was built over is still open. Keep this order if members are added or moved.
    ~Window() {
        reads.clear();
        cache.reset();
    }
};

// name/1 or name/2 by the first-of-pair bit; a bare name for unpaired reads.
std::string label(const Read* r) {
    // Both reads of a pair share one name, so without the suffix they would collapse into one
    // entry of the sets and maps compared below. A read with bit 0x1 gets a suffix even if its
    // mate is not in the window.
    if (!(r->flag & 0x1)) return r->name;
    return std::string(r->name) + ((r->flag & 0x40) ? "/1" : "/2");
}

// Pair "n": forward first read at p1, reverse second read at p2 (1-based).
std::vector<std::string> pair(const std::string& n, int p1, int p2, char q = '5') {
    // 99 is paired, proper, mate reverse and first (1+2+32+64); 147 is paired, proper, reverse and
    // second (1+2+16+128). Both reads get the same quality, so a pair of quality '5' scores 2000
    // and one of 'I' 4000.
    return {rec(n, 99, "chr1", p1, "50M", "=", p2, q), rec(n, 147, "chr1", p2, "50M", "=", p1, q)};
}

// Keeps the order of its parts, which together with the stable sort decides which pair comes first
// at a shared position.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The fields of a record as the score file has them, for a read that is not
// in the window: fivePrime, end, score, flags, order (0-based positions).
MateRecord mate(int fivePrime, int end, int score, int flags, int order = 1) {
    // For a reverse 50M read at 1-based 9001 the 0-based start is 9000, the end 9050 (exclusive)
    // and the 5' end its last base, 9049. For a forward read at 1001 the 5' end is the start,
    // 1000, and the end 1050.
    return MateRecord{fivePrime, end, score, flags, order};
}

TEST(TwinflagMark, DuplicateSetsOnHandMadeWindows) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        std::string what;
        // Reads meet by unclipped 5' end, not by position: a forward 5S45M read at 1006 begins at
        // 1006 - 5 = 1001 and so matches a 50M read at 1001. On the reverse strand, 45M5S and 50M
        // at 1301 both end at 1350.
        std::vector<std::string> sam;
        // Supplies mates that lie outside the window. With f/1 and g/1 each scoring 1000 and mate
        // scores of 1000 and 2000, the pairs total 2000 and 3000, so f/1 is the duplicate. Moving
        // g's mate from 9049 to 9050 puts the two in different groups and nothing is marked.
        std::vector<std::pair<std::pair<std::string, bool>, MateRecord>> mates;
        // Limits what is counted, not what is marked. With {1200, 1200, 5000} all four reads of
        // two pairs take part and a/1 and a/2 are both marked, but only the two reads at 1301 are
        // counted, so "reads" is 2.
        WriteRange range;
        // Points link up in chains: with x at 0, 100 and 200 and distance 100, the outer two are
        // 200 apart but join through the middle one. The cluster of three counts 2 optical
        // duplicates, one fewer than its members; at 99 no link holds and the count is 0.
        int distance;
        // Chooses the tie-break for equal scores. The same two pairs, b listed before a, lose a
        // when this is false (later in order) and lose b when it is true (larger name).
        bool byName;
        // The complete expected set, by label: an extra mark fails the case just as a missing one
        // does.
        std::set<std::string> duplicates;
        std::map<std::string, uint64_t> counters;  // a selection of library 0's counters
    } cases[] = {
        {"the pair with the lower score is the duplicate",
         join({pair("a", 1001, 1301, '5'), pair("b", 1001, 1301, 'I')}),
         {},
         {0, 0, 5000},
         -1,
         false,
         {"a/1", "a/2"},
         {{"reads", 4}, {"paired", 4}, {"optical_dup", 0}}},
        {"equal scores: the smaller order survives",
         join({pair("b", 1001, 1301), pair("a", 1001, 1301)}),
         {},
         {0, 0, 5000},
         -1,
         false,
         {"a/1", "a/2"},
         {}},
        {"equal scores with names: the smaller name survives",
         join({pair("b", 1001, 1301), pair("a", 1001, 1301)}),
         {},
         {0, 0, 5000},
         -1,
         true,
         {"b/1", "b/2"},
         {}},
        {"different 5' ends, strands or clips are no duplicates",
         join({pair("a", 1001, 1301),
               pair("b", 1001, 1302),
               pair("c", 1002, 1301),
               {rec("d", 67, "chr1", 1001, "50M", "=", 1301), rec("d", 131, "chr1", 1301, "50M", "=", 1001)}}),
         {},
         {0, 0, 5000},
         -1,
         false,
         {},
         {}},
        {"a soft clip moves the 5' end: clipped copies are duplicates",
         join({pair("a", 1001, 1301, 'I'),
               {rec("b", 99, "chr1", 1006, "5S45M", "=", 1301), rec("b", 147, "chr1", 1301, "45M5S", "=", 1006)}}),
         {},
         {0, 0, 5000},
         -1,
         false,
         {"b/1", "b/2"},
         {}},
        {"a lone read at a kept end is a duplicate even with the best score",
         join({pair("a", 1001, 1301), {rec("u", 0, "chr1", 1001, "50M", "*", 0, 'I')}}),
         {},
         {0, 0, 5000},
         -1,
         false,
         {"u"},
         {{"unpaired", 1}, {"paired", 2}}},
        {"lone reads: the higher score survives, else the smaller order",
         {rec("u1", 0, "chr1", 2001, "50M", "*", 0, '5'), rec("u2", 0, "chr1", 2001, "50M", "*", 0, 'I'),
          rec("v1", 16, "chr1", 3001, "50M", "*", 0), rec("v2", 16, "chr1", 3001, "50M", "*", 0)},
         {},
         {0, 0, 5000},
         -1,
         false,
         {"u1", "v2"},
         {{"unpaired", 4}}},
        {"a lone read with a mapped mate makes the others duplicates and survives",
         {rec("m", 65, "chr1", 2001, "50M", "=", 2201, '0'), rec("u", 0, "chr1", 2001, "50M", "*", 0, 'I')},
         {},
         {0, 0, 5000},
         -1,
         false,
         {"u"},
         {}},
        {"far mates from the score file: the lower pair score is the duplicate",
         {rec("f", 99, "chr1", 1001, "50M", "=", 9001), rec("g", 99, "chr1", 1001, "50M", "=", 9001)},
         {{{"f", true}, mate(9049, 9050, 1000, 147)}, {{"g", true}, mate(9049, 9050, 2000, 147)}},
         {0, 0, 5000},
         -1,
         false,
         {"f/1"},
         {}},
        {"the mate's 5' end from its record decides the group",
         {rec("f", 99, "chr1", 1001, "50M", "=", 9001), rec("g", 99, "chr1", 1001, "50M", "=", 9001)},
         {{{"f", true}, mate(9049, 9050, 1000, 147)}, {{"g", true}, mate(9050, 9051, 2000, 147)}},
         {0, 0, 5000},
         -1,
         false,
         {},
         {}},
        {"the higher end of a record pair: both windows agree",
         {rec("f", 147, "chr1", 9001, "50M", "=", 1001), rec("g", 147, "chr1", 9001, "50M", "=", 1001)},
         {{{"f", false}, mate(1000, 1050, 1000, 99, 3)}, {{"g", false}, mate(1000, 1050, 2000, 99, 4)}},
         {0, 8000, 10000},
         -1,
         false,
         {"f/2"},
         {}},
        {"a mate on another contig",
         {rec("f", 97, "chr1", 1001, "50M", "chr2", 501), rec("g", 97, "chr1", 1001, "50M", "chr2", 501, 'I')},
         {{{"f", true}, mate(549, 550, 1000, 145)}, {{"g", true}, mate(549, 550, 1000, 145)}},
         {0, 0, 5000},
         -1,
         false,
         {"f/1"},
         {{"chimeric_paired", 2}, {"paired", 2}}},
        {"a missing mate record marks nothing but keeps its end",
         {rec("f", 99, "chr1", 1001, "50M", "=", 9001), rec("g", 99, "chr1", 1001, "50M", "=", 9001),
          rec("u", 0, "chr1", 1001, "50M", "*", 0, 'I')},
         {},
         {0, 0, 5000},
         -1,
         false,
         {"u"},
         {}},
        {"reads outside the write range are grouped but not counted",
         join({pair("a", 1001, 1301), pair("b", 1001, 1301, 'I')}),
         {},
         {1200, 1200, 5000},
         -1,
         false,
         {"a/1", "a/2"},
         {{"reads", 2}, {"paired", 2}}},
        {"an empty range counts nothing, whatever its write start",
         join({pair("a", 1001, 1301), pair("b", 1001, 1301, 'I')}),
         {},
         {0, 5000, 5000},
         -1,
         false,
         {"a/1", "a/2"},
         {{"optical_dup", 0}}},
        {"secondary, supplementary and unmapped reads are counted, not marked",
         join({pair("a", 1001, 1301),
               pair("b", 1001, 1301, 'I'),
               {rec("s", 355, "chr1", 1001, "50M", "=", 1301), rec("t", 2147, "chr1", 1001, "50M", "=", 1301),
                rec("x", 69, "chr1", 1001, "*", "=", 1001)}}),
         {},
         {0, 0, 5000},
         -1,
         false,
         {"a/1", "a/2"},
         {{"reads", 7}, {"secondary_supplementary", 2}, {"unmapped", 1}, {"paired", 4}}},
        {"three tile points 100 apart at distance 100: one cluster, 2 optical",
         join({pair("M:1:F:1:1101:0:0", 1001, 1301, 'I'), pair("M:1:F:1:1101:100:0", 1001, 1301),
               pair("M:1:F:1:1101:200:0", 1001, 1301)}),
         {},
         {0, 0, 5000},
         100,
         false,
         {"M:1:F:1:1101:100:0/1", "M:1:F:1:1101:100:0/2", "M:1:F:1:1101:200:0/1", "M:1:F:1:1101:200:0/2"},
         {{"optical_dup", 2}}},
        {"at distance 99: none",
         join({pair("M:1:F:1:1101:0:0", 1001, 1301, 'I'), pair("M:1:F:1:1101:100:0", 1001, 1301),
               pair("M:1:F:1:1101:200:0", 1001, 1301)}),
         {},
         {0, 0, 5000},
         99,
         false,
         {"M:1:F:1:1101:100:0/1", "M:1:F:1:1101:100:0/2", "M:1:F:1:1101:200:0/1", "M:1:F:1:1101:200:0/2"},
         {{"optical_dup", 0}}},
        {"other tiles and names without coordinates are no optical duplicates",
         join({pair("M:1:F:1:1101:0:0", 1001, 1301, 'I'), pair("M:1:F:1:1102:10:0", 1001, 1301),
               pair("M:1:F:10:0", 1001, 1301), pair("plain", 1001, 1301)}),
         {},
         {0, 0, 5000},
         100,
         false,
         {"M:1:F:1:1102:10:0/1", "M:1:F:1:1102:10:0/2", "M:1:F:10:0/1", "M:1:F:10:0/2", "plain/1", "plain/2"},
         {{"optical_dup", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marked reads are pointers, so this window has to stay alive until their labels have
        // been taken.
        Window w(c.sam);
        MateTable mates;
        for (const auto& [key, record] : c.mates) mates.records[key] = record;
        Twinflag::Param param;
        param.output_dup_read_name = c.byName;
        // One table entry, 0, with one element each in the counters and histograms: everything is
        // tallied at index 0, where the checks below look.
        std::vector<int32_t> table = {0};
        std::vector<Twinflag::Counters> counters(1);
        std::vector<Histogram> histograms(1);
        // The context holds pointers to the locals above, which must outlive the markDup call.
        // They are made anew for each case, so no count carries over to the next.
        MarkDupContext ctx;
        ctx.param = &param;
        ctx.mates = &mates;
        ctx.libraryTable = &table;
        ctx.opticalDistance = c.distance;
        ctx.counters = &counters;
        ctx.histograms = &histograms;
        std::set<Read*> duplicates;
        markDup(ctx, c.range, w.reads, duplicates);
        std::set<std::string> got;
        for (const Read* r : duplicates) got.insert(label(r));
        EXPECT_EQ(got, c.duplicates);
        for (const auto& [key, value] : c.counters) {
            // Looks the counter up without inserting it: one that was never touched counts as 0,
            // which lets a case expect 0 for "optical_dup" whether or not the key was created.
            auto it = counters[0].find(key);
            EXPECT_EQ(it == counters[0].end() ? 0 : it->second, value) << key;
        }
        if (c.distance > 0) {
            // The histogram gets one entry per cluster, not per duplicate: three linked pairs give
            // "optical_dup" 2 but a total of 1. Deriving 1 from any positive count holds only
            // while a case forms at most one cluster, so a case with two would need its own
            // expected number.
            long long clusters = c.counters.count("optical_dup") && c.counters.at("optical_dup") > 0 ? 1 : 0;
            EXPECT_EQ(histograms[0].total(), clusters);
        }
    }
}

// Flags and insert sizes the repair computes: from the mate in the window,
// from the mate's record, and only for reads of the write range.
TEST(TwinflagMark, MateFixesOnHandMadeWindows) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        std::string what;
        std::vector<std::string> sam;
        std::vector<std::pair<std::pair<std::string, bool>, MateRecord>> mates;
        WriteRange range;
        // Lists only reads whose flag or insert size changes. The size runs between 5' ends, both
        // included: 0-based 100 and 299 give 299 - 100 + 1 = 200, negative for the read at the
        // higher end, and 1000 and 9049 give 8050. Equal 5' ends give 0 rather than 1; there c/2
        // already has 0 and so gets no entry.
        std::map<std::string, std::pair<int, int>> fixes;  // label -> flag, isize
    } cases[] = {
        {"a mapped read with an unmapped mate lacking 0x8, and the mate",
         {rec("a", 65 | 16, "chr1", 1001, "50M", "=", 1001), rec("a", 129 | 4 | 8, "chr1", 1001, "*", "=", 1001)},
         {},
         {0, 0, 5000},
         {{"a/1", {65 | 16 | 8, 0}}, {"a/2", {129 | 4 | 32, 0}}}},
        {"an FR pair gets +200 / -200",
         {rec("b", 65 | 32, "chr1", 101, "50M", "=", 251, '5', 7),
          rec("b", 129 | 16, "chr1", 251, "50M", "=", 101, '5', -7)},
         {},
         {0, 0, 5000},
         {{"b/1", {65 | 32, 200}}, {"b/2", {129 | 16, -200}}}},
        {"correct fields: no entry",
         {rec("b", 65 | 32, "chr1", 101, "50M", "=", 251, '5', 200),
          rec("b", 129 | 16, "chr1", 251, "50M", "=", 101, '5', -200)},
         {},
         {0, 0, 5000},
         {}},
        {"both 5' ends at one position: 0",
         {rec("c", 65 | 32, "chr1", 101, "50M", "=", 52, '5', 5), rec("c", 129 | 16, "chr1", 52, "50M", "=", 101)},
         {},
         {0, 0, 5000},
         {{"c/1", {65 | 32, 0}}}},
        {"a read outside the write range gets no entry",
         {rec("d", 65, "chr1", 101, "50M", "=", 251), rec("d", 129 | 16, "chr1", 251, "50M", "=", 101)},
         {},
         {200, 200, 5000},
         {{"d/2", {129 | 16, -200}}}},
        {"from the mate's record: its reverse bit and the insert size",
         {rec("e", 65, "chr1", 1001, "50M", "=", 9001)},
         {{{"e", true}, mate(9049, 9050, 1000, 129 | 16)}},
         {0, 0, 5000},
         {{"e/1", {65 | 32, 8050}}}},
        {"a record on another contig: insert size 0, unmapped mate bit",
         {rec("f", 65, "chr1", 1001, "50M", "chr2", 501, '5', 12)},
         {{{"f", true}, mate(550, 551, 1000, 129 | 4)}},
         {0, 0, 5000},
         {{"f/1", {65 | 8, 0}}}},
        {"a near mate is never looked up",
         {rec("g", 65, "chr1", 1001, "50M", "=", 1201)},
         {{{"g", true}, mate(1249, 1250, 1000, 129 | 16)}},
         {0, 0, 5000},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Window w(c.sam);
        MateTable mates;
        for (const auto& [key, record] : c.mates) mates.records[key] = record;
        Twinflag::Param param;
        MateFixes fixes;
        // 0x900 joins the SAM bits for secondary (0x100) and supplementary (0x800) alignments; no
        // read of these cases carries either.
        fixMate(param, mates, c.range, w.reads, 0x900, fixes);
        std::map<std::string, std::pair<int, int>> got;
        // Copies the fixes out by label, since the map is keyed by read and the expected values
        // are written by name.
        for (const auto& [read, fix] : fixes) got[label(read)] = {fix.flag, fix.isize};
        EXPECT_EQ(got, c.fixes);
    }
}

// The tile and point of a read name: read data, so a name whose last three
// fields are not wholly decimal ints is left out of the optical count (never
// read in part, never past 32 bits).
TEST(TwinflagMark, TilePointsOfReadNames) {
    const struct {
        const char* name;
        // Whether the name yields a point. A leading minus and leading zeros are accepted, and
        // "0101" is decimal 101; a plus sign, a space, a hex prefix or an empty field is refused.
        // 2147483648 is one past the largest 32-bit int. Three good numbers are not enough by
        // themselves: "a:1101:2000:3000", with four fields, is refused, while a name of six fields
        // whose first is empty is read.
        bool read;
        int tile, x, y;
    } cases[] = {
        {"M1:7:FC:1:1101:2000:3000", true, 1101, 2000, 3000},
        {"M1:7:FC:1:-5:20:30", true, -5, 20, 30},
        {"M1:7:FC:1:0101:020:030", true, 101, 20, 30},
        {":a:b:1101:2000:3000", true, 1101, 2000, 3000},
        {"a:1101:2000:3000", false, 0, 0, 0},
        {"M1:7:FC:1:1101:2000:3000/1", false, 0, 0, 0},
        {"M1:7:FC:1:1101:2000:3000x", false, 0, 0, 0},
        {"M1:7:FC:1:1101:2000:99999999999", false, 0, 0, 0},
        {"M1:7:FC:1:1101:2147483648:5", false, 0, 0, 0},
        {"M1:7:FC:1:+1101:2000:3000", false, 0, 0, 0},
        {"M1:7:FC:1: 1101:2000:3000", false, 0, 0, 0},
        {"M1:7:FC:1:0x10:2000:3000", false, 0, 0, 0},
        {"M1:7:FC:1:1101::3000", false, 0, 0, 0},
        {"M1:7:FC:1:1101:2e3:3000", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects -99, so a call that reports success but leaves one of the three unset is
        // caught.
        int tile = -99, x = -99, y = -99;
        ASSERT_EQ(parseTilePoint(c.name, tile, x, y), c.read);
        // For a refused name only the return value is checked; what the outputs hold then is left
        // open.
        if (!c.read) continue;
        EXPECT_EQ(tile, c.tile);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

}  // namespace

}  // namespace TwinflagMark_test

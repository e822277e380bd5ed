// The read-pair evidence of one read: which reads count and as what, which
// windows they count into, the window lookups and the insertion pairing.
#include "algo/sv/ReadPairEvidence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"

namespace ReadPairEvidence_test {

namespace {

// Mate lines as the first stage writes them, split in place into events.
class MateLines {
public:
    // Splits the line by turning tabs into terminators and noting where each column starts. The
    // event and the key of the group point into the stored string, so the string is stored before
    // anything refers to it.
    void add(const std::string& text) {
        std::string& line = lines_.emplace_back(text);
        VCFCache::Event& ev = events_.emplace_back();
        ev.line = line.data();
        unsigned column = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\t') continue;
            line[i] = '\0';
            // The first tab ends the contig, so the position follows it. It is counted from 1 in
            // the text and from 0 in the event.
            if (column == 0) ev.start = std::atoi(line.data() + i + 1) - 1;
            // The tab after the position starts the ID, which has offset 0; later tabs fill the
            // following offsets up to kColumns.
            if (column >= 1 && column - 1 < VCFCache::Event::kColumns) ev.offset[column - 1] = uint32_t(i + 1);
            ++column;
        }
        // Lines of one read name share a group, so a lookup by name can return lines of both ends,
        // or several for one end.
        grouped_[std::string_view(ev.column(VCFCache::Event::ID))].push_back(&ev);
    }
    const GroupedMates& grouped() const { return grouped_; }

private:
    // Deques leave existing elements in place when they grow. In a vector, a short string would
    // move together with its characters and leave the events and keys dangling.
    std::deque<std::string> lines_;
    std::deque<VCFCache::Event> events_;
    GroupedMates grouped_;
};

// The line a read at `writerPos` on `writerContig` (flag `writerFlag`)
// writes for its mate at `matePos` on `mateContig`.
std::string mateLine(const char* mateContig, int matePos, const char* name, int writerFlag, int kind, int marked,
                     const char* writerContig, int writerPos, const char* extra = ";aprmapq=60;aprend=") {
    std::string s = std::string(mateContig) + "\t" + std::to_string(matePos + 1) + "\t" + name + "\t*\t*\t" +
                    std::to_string(writerFlag) + "\t*\tAR=" + std::to_string(kind) + ";TN=" + std::to_string(marked) +
                    ";OR=1;aprrname=" + writerContig + ";aprpos=" + std::to_string(writerPos) + extra;
    // The default text ends in an open "aprend=", which is completed with the writer's start plus
    // 100. A text ending otherwise is left alone, which is how a line without aprend is made.
    if (s.back() == '=') s += std::to_string(writerPos + 100);
    return s;
}

}  // namespace

// Each case gives one read to the classifier together with the same set of mate lines. A read with
// a mapped mate needs exactly one line that agrees with it; a read with an unmapped mate is judged
// without one.
TEST(ReadPairEvidence, Classifier) {
    ReadGroup tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    MateLines lines;
    // chr1:100 (forward) with chr1:5000 (reverse): each end finds the line
    // the other wrote.
    lines.add(mateLine("chr1", 100, "far", 145, 0, 1, "chr1", 5000));
    // Flag 97 marks this writer as the forward first end. The second end at 5000 therefore has a
    // matching line as well, and is still refused, so that the pair counts once.
    lines.add(mateLine("chr1", 5000, "far", 97, 0, 1, "chr1", 100));
    // chr1:300 with chr2:700, both forward.
    lines.add(mateLine("chr1", 300, "trans", 129, 1, 1, "chr2", 700));
    // Flags 129 and 65 carry no strand bits, so both ends are forward, and the kind is 1 instead
    // of 0.
    lines.add(mateLine("chr2", 700, "trans", 65, 1, 1, "chr1", 300));
    // Two lines claim the same read.
    lines.add(mateLine("chr1", 400, "twice", 145, 0, 1, "chr1", 4000));
    // With two equal lines it is unclear which one belongs to the read, so the read is refused
    // rather than given the first.
    lines.add(mateLine("chr1", 400, "twice", 145, 0, 1, "chr1", 4000));
    // Lines that disagree with their read.
    lines.add(mateLine("chr1", 500, "kind", 145, 1, 1, "chr1", 5000));
    // The line says TN=1, but the case sends a read of the normal sample.
    lines.add(mateLine("chr1", 600, "sample", 145, 0, 1, "chr1", 5000));
    lines.add(mateLine("chr1", 700, "matepos", 145, 0, 1, "chr1", 5001));
    lines.add(mateLine("chr1", 800, "noend", 145, 0, 1, "chr1", 5000, ";aprmapq=60"));
    lines.add(mateLine("chr1", 900, "badmapq", 145, 0, 1, "chr1", 5000, ";aprmapq=-1;aprend="));
    // Name, flag and positions fit the read at chr1:1000, but the line lies on chr2.
    lines.add(mateLine("chr2", 1000, "contig", 145, 0, 1, "chr1", 5000));
    FilteredReads filtered{{"dropped", 1u}};

    struct Case {
        const char* what;
        const char* contig;
        const char* name;
        uint16_t flag;
        int32_t pos, mpos;
        uint8_t mapq;
        bool isTumor;
        bool accepted;
        unsigned row = 0, column = 0;
        bool marked = false;
        const char* mateContig = "";
    };
    // Row 0 stands for mates on opposite strands, row 1 for mates on the same strand and row 2 for
    // an unmapped mate; column 1 is a forward read and column 0 a reverse one. Mapping quality 255
    // is refused although it exceeds the minimum of 20, since SAM uses it for "not available".
    const Case cases[] = {
        {"mate unmapped", "chr1", "solo", 0x1 | 0x8, 100, 100, 60, true, true, 2, 1, true},
        {"reverse mate unmapped, other sample", "chr1", "solo", 0x1 | 0x8 | 0x10, 100, 100, 60, false, true, 2, 0},
        {"mapq 255", "chr1", "solo", 0x1 | 0x8, 100, 100, 255, true, false},
        {"mapq below the minimum", "chr1", "solo", 0x1 | 0x8, 100, 100, 19, true, false},
        {"not paired", "chr1", "solo", 0x8, 100, 100, 60, true, false},
        {"unmapped", "chr1", "solo", 0x1 | 0x4 | 0x8, 100, 100, 60, true, false},
        {"secondary", "chr1", "solo", 0x1 | 0x8 | 0x100, 100, 100, 60, true, false},
        {"supplementary", "chr1", "solo", 0x1 | 0x8 | 0x800, 100, 100, 60, true, false},
        {"before the window", "chr1", "solo", 0x1 | 0x8, 49, 49, 60, true, false},
        {"at the bound", "chr1", "solo", 0x1 | 0x8, 10000, 10000, 60, true, false},
        {"filtered", "chr1", "dropped", 0x1 | 0x8, 100, 100, 60, true, false},
        {"first end of a pair", "chr1", "far", 0x1 | 0x20 | 0x40, 100, 5000, 60, true, true, 0, 1, true, "chr1"},
        {"second end of a pair", "chr1", "far", 0x1 | 0x10 | 0x80, 5000, 100, 60, true, false},
        {"end on the earlier contig", "chr1", "trans", 0x1 | 0x40, 300, 700, 60, true, true, 1, 1, true, "chr2"},
        {"end on the later contig", "chr2", "trans", 0x1 | 0x80, 700, 300, 60, true, false},
        {"no mate line", "chr1", "none", 0x1 | 0x20, 100, 5000, 60, true, false},
        {"two matching mate lines", "chr1", "twice", 0x1 | 0x20, 400, 4000, 60, true, false},
        {"kind disagrees", "chr1", "kind", 0x1 | 0x20, 500, 5000, 60, true, false},
        {"sample disagrees", "chr1", "sample", 0x1 | 0x20, 600, 5000, 60, false, false},
        {"mate position disagrees", "chr1", "matepos", 0x1 | 0x20, 700, 5000, 60, true, false},
        {"no aprend", "chr1", "noend", 0x1 | 0x20, 800, 5000, 60, true, false},
        {"negative aprmapq", "chr1", "badmapq", 0x1 | 0x20, 900, 5000, 60, true, false},
        {"line on another contig", "chr1", "contig", 0x1 | 0x20, 1000, 5000, 60, true, false},
    };
    for (const Case& c : cases) {
        Read r;
        r.name = c.name;
        r.flag = c.flag;
        r.pos = c.pos;
        r.end = c.pos + 100;
        r.mpos = c.mpos;
        r.mapq = c.mapq;
        r.readGroup = c.isTumor ? &tumor : &normal;
        PairEvidence ev;
        // The window runs from 50 up to but not including 10000, so 49 and 10000 are both refused.
        // The marked sample is 0, the tumor's index, and the minimum mapping quality is 20.
        const char* got = classifyPairRead(r, 50, 10000, c.contig, filtered, lines.grouped(), 0, 20, ev);
        ASSERT_EQ(got != nullptr, c.accepted) << c.what;
        // A refused read has no result to compare, and the case leaves its expected fields at
        // their defaults.
        if (!c.accepted) continue;
        EXPECT_STREQ(got, c.name) << c.what;
        EXPECT_EQ(ev.row, c.row) << c.what;
        EXPECT_EQ(ev.column, c.column) << c.what;
        EXPECT_EQ(ev.marked, c.marked) << c.what;
        EXPECT_EQ(ev.pos, uint32_t(c.pos)) << c.what;
        EXPECT_EQ(ev.end, uint32_t(c.pos + 100)) << c.what;
        EXPECT_EQ(ev.mateContig, c.mateContig) << c.what;
        // Row 2 has no mate line, so there is no mate position or end to check.
        if (c.row != 2) {
            EXPECT_EQ(ev.matePos, uint32_t(c.mpos)) << c.what;
            // The mate's end is not part of the read record and comes from the line's aprend, the
            // writer's start plus 100.
            EXPECT_EQ(ev.mateEnd, c.mpos + 100) << c.what;
        }
    }
}

// Checks which windows a read counts into, and into which of the four counters, then repeats the
// counting from several threads at once.
TEST(ReadPairEvidence, RangeCounter) {
    // Two windows of one cell: A [100, 200) with partner 1:[1000, 1100), B
    // [150, 300) with partner 1:[5000, 5100).
    BNDIndex a, b;
    a.contigB = b.contigB = 1;
    // The map is keyed by window start; an entry holds the window end, the partner's start and
    // end, and the record to count into. The two windows overlap from 150 to 200, so one read can
    // lie in both.
    const RangeStarts cell = {{100, {{200, 1000, 1100, &a}}}, {150, {{300, 5000, 5100, &b}}}};
    struct Case {
        const char* what;
        unsigned row;
        bool marked;
        unsigned column;
        uint32_t pos, mateContig, matePos;
        uint32_t a[4], b[4];  // run1, run2, markedPairs, otherPairs
    };
    // With a mapped mate the partner window must match, and the sample chooses markedPairs or
    // otherPairs. In row 2 the mate's contig and position are ignored, even 7 and 99999; marked
    // reads go to run1 or run2 by strand, and reads of the other sample use markedPairs for
    // forward and otherPairs for reverse.
    const Case cases[] = {
        {"marked pair inside A", 0, true, 1, 160, 1, 1050, {0, 0, 1, 0}, {0, 0, 0, 0}},
        {"other pair inside B", 1, false, 0, 160, 1, 5000, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"mate at the partner's end", 0, true, 1, 160, 1, 1100, {}, {}},
        {"mate on another contig", 0, true, 1, 160, 2, 1050, {}, {}},
        {"read at A's end", 0, true, 1, 200, 1, 1050, {}, {}},
        {"marked, mate unmapped, forward", 2, true, 1, 160, 0, 0, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"marked, mate unmapped, reverse", 2, true, 0, 160, 7, 99999, {0, 1, 0, 0}, {0, 1, 0, 0}},
        {"other, mate unmapped, forward", 2, false, 1, 160, 0, 0, {0, 0, 1, 0}, {0, 0, 1, 0}},
        {"other, mate unmapped, reverse", 2, false, 0, 250, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"before every window", 2, true, 1, 99, 0, 0, {}, {}},
    };
    auto counters = [](const BNDIndex& x) {
        return std::vector<uint32_t>{x.run1, x.run2, x.markedPairs, x.otherPairs};
    };
    for (const Case& c : cases) {
        // Both records are shared by all cases, so the counters go back to 0 to keep one case out
        // of the next.
        a.run1 = a.run2 = a.markedPairs = a.otherPairs = 0;
        b.run1 = b.run2 = b.markedPairs = b.otherPairs = 0;
        countPairRanges(cell.begin(), cell.end(), c.mateContig, c.pos, c.row, c.marked, c.column, c.matePos);
        EXPECT_EQ(counters(a), std::vector<uint32_t>(c.a, c.a + 4)) << c.what;
        EXPECT_EQ(counters(b), std::vector<uint32_t>(c.b, c.b + 4)) << c.what;
    }

    // Tasks counting into one record at once lose no increment.
    a.run1 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Position 120 lies in window A alone, so all 4 * 10000 increments meet in one
            // counter.
            for (int i = 0; i < 10000; ++i) countPairRanges(cell.begin(), cell.end(), 0, 120, 2, true, 1, 0);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(a.run1, 40000u);
}

TEST(ReadPairEvidence, PositionsInWindow) {
    const std::map<uint32_t, int> index = {{100, 0}, {101, 0}, {105, 0}, {109, 0}, {110, 0}, {125, 0}};
    struct Case {
        uint32_t readPos, low, high, reach;
        std::vector<uint32_t> keys;
    };
    // A key must lie after the read, from `low` on, before `high`, and at most `reach` past the
    // read. With read 100 and reach 5, key 105 still counts; with `high` at 110, key 110 does not.
    // In the last row 0xFFFFFFF0 + 100 would wrap to 84 in 32 bits.
    const Case cases[] = {
        {100, 0, 110, 20, {101, 105, 109}},     {100, 105, 200, 20, {105, 109, 110}},
        {100, 0, 200, 5, {101, 105}},           {125, 0, 200, 20, {}},
        {0xFFFFFFF0u, 0, 0xFFFFFFFFu, 100, {}},
    };
    for (const Case& c : cases) {
        std::map<uint32_t, int>::const_iterator first, last;
        const bool any = positionsInWindow(index, first, last, c.readPos, c.low, c.high, c.reach);
        std::vector<uint32_t> keys;
        // The iterators are walked without looking at the return value, so they have to form a
        // valid empty range when nothing is found.
        for (auto it = first; it != last; ++it) keys.push_back(it->first);
        EXPECT_EQ(keys, c.keys) << c.readPos << " " << c.low << " " << c.high << " " << c.reach;
        EXPECT_EQ(any, !c.keys.empty());
    }
}

// The return value says whether the search for x is finished. It is true after a pairing, but also
// when y is too far away, while an unsuitable y within reach gives false and leaves room for the
// next one.
TEST(ReadPairEvidence, InsertionPairing) {
    struct Case {
        const char* what;
        uint32_t xPos, yPos;
        uint16_t xClip, yClip;
        uint32_t xRun1, yRun1, xOther, yOther;
        bool noEqual;
        bool done;
        bool paired = false;
        uint32_t posA = 0;
        bool yFirst = false;
    };
    // Distance 50 still pairs and 51 does not. One read of the other sample on each side refuses
    // the pair, while one on a single side passes. The start comes from x in either order: 200 - 1
    // = 199 normally, and 200 itself when noEqual makes y the first point.
    const Case cases[] = {
        {"y before x", 200, 150, 30, 30, 5, 5, 0, 0, false, false},
        {"equal positions", 200, 200, 30, 30, 5, 5, 0, 0, false, true, true, 199},
        {"equal positions, noEqual", 200, 200, 30, 30, 5, 5, 0, 0, true, false},
        {"too far", 200, 251, 30, 30, 5, 5, 0, 0, false, true},
        {"at the pairing distance", 200, 250, 30, 30, 5, 5, 0, 0, false, true, true, 199},
        {"short clip", 200, 210, 19, 30, 5, 5, 0, 0, false, false},
        {"other sample supports it", 200, 210, 30, 30, 5, 5, 1, 1, false, false},
        {"little marked support", 200, 210, 30, 30, 5, 2, 0, 1, false, false},
        {"noEqual takes y as A", 200, 210, 30, 30, 5, 4, 1, 0, true, true, true, 200, true},
    };
    for (const Case& c : cases) {
        PointMtStruct X, Y;
        X.pos = c.xPos;
        Y.pos = c.yPos;
        X.clipLen = c.xClip;
        Y.clipLen = c.yClip;
        BNDIndex x, y;
        x.pointA = &X;
        y.pointA = &Y;
        x.run1 = c.xRun1;
        y.run1 = c.yRun1;
        x.markedPairs = c.xOther;
        y.markedPairs = c.yOther;
        std::map<uint32_t, std::vector<BNDIndex>> out;
        // The call uses contig 4, a pairing distance of 50 and a minimum support of 3, so a run1
        // of 2 on one side is too little.
        EXPECT_EQ(pairInsertion(x, y, 4, 50, 3, out, c.noEqual), c.done) << c.what;
        ASSERT_EQ(out.size(), c.paired ? 1u : 0u) << c.what;
        if (!c.paired) continue;
        ASSERT_EQ(out.begin()->first, c.posA) << c.what;
        const BNDIndex& got = out.begin()->second.at(0);
        // With yFirst the roles change, so points and counters must be exchanged together; run1
        // and run2 would otherwise describe the wrong point.
        const BNDIndex& first = c.yFirst ? y : x;
        const BNDIndex& second = c.yFirst ? x : y;
        EXPECT_EQ(got.posA, c.posA) << c.what;
        EXPECT_EQ(got.contigA, 4u) << c.what;
        EXPECT_EQ(got.pointA, first.pointA) << c.what;
        EXPECT_EQ(got.pointB, second.pointA) << c.what;
        EXPECT_EQ(got.run1, first.run1) << c.what;
        EXPECT_EQ(got.run2, second.run1) << c.what;
        // The candidate's markedPairs and otherPairs take the two points' markedPairs, which in
        // this table hold the other sample's forward reads, so the result keeps one such count per
        // side.
        EXPECT_EQ(got.markedPairs, first.markedPairs) << c.what;
        EXPECT_EQ(got.otherPairs, second.markedPairs) << c.what;
        EXPECT_TRUE(got.insert1.empty() && got.insert2.empty()) << c.what;
    }
}

// Facing points from the two anchored tables pair once, whichever side
// comes first; the candidate starts at the right-side point.
TEST(ReadPairEvidence, AnchoredTablesPairOnce) {
    struct Case {
        uint32_t rightPos, leftPos;
        std::vector<uint32_t> starts;
    };
    // Equal positions could be found from either table, and the single start 99 shows that only
    // one of the two directions accepts them. With the left point first, 100 before 110, the start
    // is 100, and a gap of 51 gives nothing.
    const Case cases[] = {
        {100, 110, {99}},
        {110, 100, {100}},
        {100, 100, {99}},
        {100, 151, {}},
    };
    for (const Case& c : cases) {
        PointMtStruct right, left;
        right.side = 'R';
        left.side = 'L';
        right.pos = c.rightPos;
        left.pos = c.leftPos;
        right.clipLen = left.clipLen = 30;
        AnchoredTable rightSide, leftSide;
        // The tables are keyed by point index, and the two points have different ones, 0 and 1.
        rightSide[0].pointA = &right;
        leftSide[1].pointA = &left;
        // Three reads on each side is exactly the minimum support passed below, so the distance
        // alone decides these cases.
        rightSide[0].run1 = leftSide[1].run1 = 3;
        std::map<uint32_t, std::vector<BNDIndex>> out;
        pairAnchoredInsertions(rightSide, leftSide, 0, 50, 3, out);
        std::vector<uint32_t> starts;
        for (const auto& [pos, list] : out)
            for (const BNDIndex& b : list) {
                starts.push_back(pos);
                // The 'R' point stays pointA even when the 'L' point has the lower position.
                EXPECT_EQ(b.pointA, &right) << c.rightPos << " " << c.leftPos;
            }
        // Collecting one start per candidate makes a pair that was found twice show up as a second
        // element.
        EXPECT_EQ(starts, c.starts) << c.rightPos << " " << c.leftPos;
    }
}

}  // namespace ReadPairEvidence_test

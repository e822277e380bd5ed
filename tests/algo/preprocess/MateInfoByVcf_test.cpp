// The mate lookup over score lines: parsing of the INFO column, the
// first-of-pair bit of the key, duplicate lines, malformed columns, and the
// same map with and without a pool.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/MateInfoByVcf.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace MateInfoByVcf_test {

using olvex::test::failureOf;

namespace {

// Score lines split in place the way VCFCache leaves them: each column up to
// FORMAT NUL-terminated, with its offset.
class Events {
public:
    // Takes one tab-separated line, cuts a private copy of it into NUL-terminated columns and
    // fills in an Event that points into that copy. The line needs at least two columns, since the
    // position is read from the second; columns absent after that come out empty.
    void add(const std::string& line) {
        // The string sits behind its own pointer because the event keeps a raw pointer into its
        // characters. Held by value, a short string would move its characters whenever the vector
        // grew.
        texts_.push_back(std::make_unique<std::string>(line));
        std::string& text = *texts_.back();
        auto ev = std::make_unique<VCFCache::Event>();
        ev->line = text.data();
        // Offsets of the column starts. For "chr2", "1001", five stars and the INFO text they come
        // to 0, 5, 10, 12, 14, 16, 18 and 20.
        std::vector<uint32_t> starts = {0};
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\t') {
                // The NUL replaces the tab one for one, so no offset shifts and each column can be
                // read as a C string from its start.
                text[i] = '\0';
                starts.push_back(uint32_t(i + 1));
            }
        // The text holds a 1-based position, the event a 0-based half-open range: 1001 becomes
        // [1000, 1001).
        ev->start = std::stoi(text.c_str() + starts.at(1)) - 1;
        ev->end = ev->start + 1;
        // The offset table leaves out contig and position, so entry c belongs to text column c +
        // 2. A column the line lacks gets the offset of the string's final NUL and reads as an
        // empty string.
        for (int c = 0; c < VCFCache::Event::kColumns; ++c)
            ev->offset[c] = size_t(c) + 2 < starts.size() ? starts[size_t(c) + 2] : uint32_t(text.size());
        // The raw pointer is taken before the move. It stays good because moving a unique_ptr
        // leaves the event itself where it is.
        list.push_back(ev.get());
        events_.push_back(std::move(ev));
    }
    // Borrowed pointers in the order of the add calls, usable only while this object lives. Tests
    // rely on that order when they check which record is named as malformed.
    std::vector<const VCFCache::Event*> list;

private:
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<VCFCache::Event>> events_;
};

// `pos` is 1-based as in the file. The five stars put `info` in the eighth column.
std::string scoreLine(const std::string& contig, long pos, const std::string& info) {
    return contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + info;
}

// `pos` is 0-based here, so a line written at 1001 is looked up at 1000.
Read lookingRead(const char* name, int32_t pos, uint16_t flag) {
    Read r;
    r.name = name;
    r.pos = pos;
    r.flag = flag;
    return r;
}

constexpr char kFormatError[] = "Twinflag: score info fie is in incorrect format or corrupted";

// One or two lines per case, then one lookup.
TEST(MateInfoByVcf, LoadAndLookupCases) {
    // Ten characters more than one block holds, so the name cannot fit into a block of the normal
    // size.
    const std::string longName(MateInfoByVcf::kBlockSize + 10, 'n');
    struct Case {
        const char* label;
        std::vector<std::string> infos;  // at chr2:1001 each
        std::string name;                // looked up at 1000
        // 0x81 is a paired read that is second of its pair, 0x41 one that is first. A record with
        // flags 65 (0x41) is found by the former, one with 129 (0x81) by the latter.
        uint16_t flag;                   // of the looking read
        bool found;
        MateRecord expected;
        // Entries expected after the load, also when it fails: a good line ahead of a malformed
        // one still counts.
        size_t size;
        bool fails;
    } cases[] = {
        {"recorded read first of pair: found by a second-of-pair mate",
         {"-3;150;1200;65;7;r1"},
         "r1",
         0x81,
         true,
         {-3, 150, 1200, 65, 7},
         1,
         false},
        {"recorded read first of pair: not by a first-of-pair read",
         {"-3;150;1200;65;7;r1"},
         "r1",
         0x41,
         false,
         {},
         1,
         false},
        {"recorded read second of pair", {"10;20;30;129;4;r1"}, "r1", 0x41, true, {10, 20, 30, 129, 4}, 1, false},
        {"another name", {"-3;150;1200;65;7;r1"}, "r2", 0x81, false, {}, 1, false},
        {"an empty field is no number", {"5;;7;65;2;name"}, "name", 0x81, false, {}, 0, true},
        {"name keeps its semicolons", {"1;2;3;65;4;a;b;"}, "a;b;", 0x81, true, {1, 2, 3, 65, 4}, 1, false},
        {"a letter is no digit", {"1x;2;3;65;4;r"}, "r", 0x81, false, {}, 0, true},
        {"a negative count", {"1;2;-3;65;4;r"}, "r", 0x81, false, {}, 0, true},
        {"a negative 5' position", {"-1;2;3;65;4;r"}, "r", 0x81, true, {-1, 2, 3, 65, 4}, 1, false},
        {"int32 limits",
         {"-2147483648;2147483647;0;65;1;r"},
         "r",
         0x81,
         true,
         {INT32_MIN, INT32_MAX, 0, 65, 1},
         1,
         false},
        {"below int32 in the 5' position", {"-2147483649;1;1;65;1;r"}, "r", 0x81, false, {}, 0, true},
        {"identical lines give one entry",
         {"1;2;3;65;4;r", "1;2;3;65;4;r"},
         "r",
         0x81,
         true,
         {1, 2, 3, 65, 4},
         1,
         false},
        {"the first of two lines with one key wins",
         {"1;2;3;65;4;r", "9;9;9;65;9;r"},
         "r",
         0x81,
         true,
         {1, 2, 3, 65, 4},
         1,
         false},
        {"a name longer than an arena block",
         {"1;2;3;65;4;" + longName},
         longName,
         0x81,
         true,
         {1, 2, 3, 65, 4},
         1,
         false},
        {"too few fields", {"5;6;7;65"}, "r", 0x81, false, {}, 0, true},
        {"records before a malformed one stay", {"1;2;3;65;4;r", "5;6"}, "r", 0x81, true, {1, 2, 3, 65, 4}, 1, true},
        {"beyond int32", {"2147483648;1;1;65;1;r"}, "r", 0x81, false, {}, 0, true},
        {"far beyond int32", {"1;99999999999999999999;1;65;1;r"}, "r", 0x81, false, {}, 0, true},
        {"below int32", {"1;1;-2147483649;65;1;r"}, "r", 0x81, false, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Events events;
        for (const std::string& info : c.infos) events.add(scoreLine("chr2", 1001, info));
        MateInfoByVcf mates;
        // The failure is caught as text, so the map can be examined afterwards in failing cases
        // too.
        std::string failure = failureOf([&] { mates.load(events.list, nullptr); });
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The details after the prefix are checked in MalformedRecordsAreNamed.
        EXPECT_EQ(failure.rfind(c.fails ? kFormatError : "(no failure)", 0), 0u) << failure;
        EXPECT_EQ(mates.size(), c.size);
        Read r = lookingRead(c.name.c_str(), 1000, c.flag);
        const MateRecord* m = mates.lookup(r);
        ASSERT_EQ(m != nullptr, c.found);
        if (m) {
            EXPECT_EQ(m->fivePrime, c.expected.fivePrime);
            EXPECT_EQ(m->end, c.expected.end);
            EXPECT_EQ(m->score, c.expected.score);
            EXPECT_EQ(m->flags, c.expected.flags);
            EXPECT_EQ(m->order, c.expected.order);
        }
        // The position is part of the key.
        Read elsewhere = lookingRead(c.name.c_str(), 1001, c.flag);
        EXPECT_EQ(mates.lookup(elsewhere), nullptr);
    }
}

// What a refused record is: its place and the field, by name; the first
// malformed record of the load is the one named.
TEST(MateInfoByVcf, MalformedRecordsAreNamed) {
    // `why` is the tail of the message after the record's place. In "5;6;7;65" the 65 is present
    // but no semicolon closes it, so flags is the field reported.
    const struct {
        const char* info;
        std::string why;
    } cases[] = {
        {"5;;7;65;2;r", "end \"\" is not a count (a whole number from 0 up)"},
        {"1x;2;3;65;4;r", "fivePrime \"1x\" is not a whole number"},
        {"1;2;3;65;-4;r", "order \"-4\" is not a count (a whole number from 0 up)"},
        {"1;2;abc;65;4;r", "score \"abc\" is not a count (a whole number from 0 up)"},
        {"1;2;1e3;65;4;r", "score \"1e3\" is not a count (a whole number from 0 up)"},
        {"5;6;7;65", "the INFO column ends before its flags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        Events events;
        events.add(scoreLine("chr2", 1001, "1;2;3;65;4;fine"));
        events.add(scoreLine("chr2", 1002, c.info));
        // A second malformed record, after the one under test. It must not be the one reported.
        events.add(scoreLine("chr2", 1003, "1;2;x;65;4;later"));
        MateInfoByVcf mates;
        EXPECT_EQ(failureOf([&] { mates.load(events.list, nullptr); }),
                  std::string(kFormatError) + ": record at chr2:1002: " + c.why);
        // An index into the loaded list, counted from 0: the good record is 0, the refused one 1.
        EXPECT_EQ(mates.malformedEvent(), 1u);
    }
    MateInfoByVcf mates;
    Events fine;
    fine.add(scoreLine("chr2", 1001, "1;2;3;65;4;fine"));
    mates.load(fine.list, nullptr);
    // SIZE_MAX stands for no malformed record, as 0 would be a valid index.
    EXPECT_EQ(mates.malformedEvent(), SIZE_MAX);
}

// A load replaces everything; an empty load leaves nothing to find.
TEST(MateInfoByVcf, LoadReplacesThePreviousWindow) {
    Events first, empty;
    first.add(scoreLine("chr1", 11, "1;2;3;65;4;r"));
    MateInfoByVcf mates;
    mates.load(first.list, nullptr);
    Read r = lookingRead("r", 10, 0x81);
    // Shows that the read can be found at first; without this the null result after the empty load
    // would prove nothing.
    ASSERT_NE(mates.lookup(r), nullptr);
    mates.load(empty.list, nullptr);
    EXPECT_EQ(mates.size(), 0u);
    EXPECT_EQ(mates.lookup(r), nullptr);
}

TEST(MateInfoByVcf, NameKeyHashesSignedBytes) {
    // h = h * 131 + c; key = h * 2 | bit.
    EXPECT_EQ(mateNameKey("", 1), 1);
    EXPECT_EQ(mateNameKey("A", 0), 130);
    // h is 65 * 131 + 66 = 8581, so the key is 8581 * 2 + 1 = 17163.
    EXPECT_EQ(mateNameKey("AB", 1), int32_t(uint32_t(65 * 131 + 66) * 2 | 1));
    // The byte 0xff counts as -1 and gives -2; taken as unsigned it would give 510.
    EXPECT_EQ(mateNameKey("\xff", 0), -2);
}

// 50,000 records in three parsing tasks give one map whether the tasks run
// on a pool or one after the other; a malformed record in the last task
// fails the load either way.
TEST(MateInfoByVcf, PoolGivesTheSameMap) {
    Events events;
    std::vector<std::string> names;
    for (int i = 0; i < 50000; ++i) {
        // Three successive records share a position but differ in name. A name returns only after
        // 20011 records, thousands of positions later, so no two keys are equal and all 50,000
        // records stay.
        int pos = 1 + i / 3;
        std::string info = std::to_string(i - 7) + ";" + std::to_string(i % 997) + ";" + std::to_string(i * 3) + ";" +
                           std::to_string(i % 2 ? 65 : 129) + ";" + std::to_string(i % 50) + ";read" +
                           std::to_string(i % 20011);
        events.add(scoreLine("chr1", pos, info));
    }
    MateInfoByVcf serial, pooled;
    serial.load(events.list, nullptr);
    thread_coop coop;
    for (int i = 0; i < 3; ++i) coop.startWorker([] {});
    pooled.load(events.list, &coop);
    ASSERT_EQ(serial.size(), 50000u);
    // The loop below tests only the pooled iterator for its end, so equal sizes must be certain
    // before both advance together.
    ASSERT_EQ(pooled.size(), serial.size());
    auto a = serial.records().begin();
    for (auto b = pooled.records().begin(); b != pooled.records().end(); ++a, ++b) {
        ASSERT_EQ(a->first.position, b->first.position);
        ASSERT_EQ(a->first.nameKey, b->first.nameKey);
        // Compares the characters of the names, not their addresses, as the two maps were loaded
        // separately.
        ASSERT_STREQ(a->first.name, b->first.name);
        ASSERT_EQ(memcmp(&a->second, &b->second, sizeof(MateRecord)), 0);
    }

    // Added last, so it falls to the final parsing task. Its 2 has no closing semicolon, which is
    // why the message names the field `end`.
    events.add(scoreLine("chr1", 20000, "1;2"));
    EXPECT_EQ(failureOf([&] { pooled.load(events.list, &coop); }),
              std::string(kFormatError) + ": record at chr1:20000: the INFO column ends before its end");
    // The well-formed records ahead of the malformed one survive the failed load on the pool as
    // well.
    EXPECT_EQ(pooled.size(), 50000u);
    // Comes after the last load that is handed this pool.
    coop.stopWorkers();
}

}  // namespace

}  // namespace MateInfoByVcf_test

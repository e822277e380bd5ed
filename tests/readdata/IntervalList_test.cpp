/*
 * Checks how interval texts and files become 0-based, half-open intervals, and how lists are then
 * padded, merged, split and compared with contig lists. Most cases are table rows: a text goes
 * through the parser or a temporary file, and the resulting entries are dumped as strings and
 * compared together with the exact stderr text. Region strings and Picard lists count from 1 and
 * BED from 0, so the expected numbers differ by format. The last tests use picard-tools and
 * bedtools as independent references. Entries borrow their contig name from the container's keys,
 * and several checks compare those addresses.
 */
#include "readdata/IntervalList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/TestSupport.h"

namespace IntervalList_test {

using namespace olvex::test;

namespace {

// End value of an interval that runs to the end of its contig, 4294967295 in the dumps below.
constexpr uint32_t W = kWholeContigEnd;

// Every entry of a list as "contig:start-end/strand/name" (0-based), in
// contig position order then list order.
std::vector<std::string> dump(const IntervalList& list) {
    std::vector<std::string> out;
    // contigMap leads from name to position; this inverts it so that entries[k] can be matched
    // with its key.
    std::vector<const std::string*> names(list.contigMap.size());
    for (const auto& [name, pos] : list.contigMap) names[pos] = &name;
    for (size_t k = 0; k < list.entries.size(); ++k) {
        for (const auto& e : list.entries[k]) {
            // Both sides are const char pointers, so EXPECT_EQ compares addresses, not text. An
            // entry holding an equal string stored elsewhere fails here.
            EXPECT_EQ(e.interval.contig, names[k]->c_str()) << "entry contig must point at its contigMap key";
            // The strand prints as a number: 0 for plus or when none is given, 1 for minus.
            out.push_back(std::string(e.interval.contig) + ":" + std::to_string(e.interval.start) + "-" +
                          std::to_string(e.interval.end) + "/" + std::to_string(e.strand) + "/" + e.name);
        }
    }
    return out;
}

// Outcome of one load in plain strings, so it outlives the list and the temporary file.
struct LoadResult {
    bool ok;
    int format;
    std::vector<std::string> entries;
    std::string err;
};

// Loads the text through a temporary file. Pass keep to go on using the list afterwards; the file
// is gone by then, and list.path is just a name. Entries are dumped after a failure too, because
// the tables state what a failed load leaves behind.
LoadResult loadText(const std::string& text, IntervalList* keep = nullptr) {
    TempDir dir;
    std::string path = dir.file("in.txt");
    writeFile(path, text);
    IntervalList local;
    IntervalList& list = keep ? *keep : local;
    testing::internal::CaptureStderr();
    bool ok = list.load(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // The path is a temp name: replace it so expectations stay fixed.
    for (size_t p; (p = err.find(path)) != std::string::npos;) err.replace(p, path.size(), "FILE");
    // The total is checked against the entries for successful loads alone; a failed load may stop
    // partway.
    if (ok) {
        EXPECT_EQ(list.total, static_cast<int64_t>(dump(list).size()));
    }
    return {ok, list.format, dump(list), err};
}

}  // namespace

TEST(IntervalString, TableOfRegions) {
    struct Case {
        const char* text;
        bool ok;
        const char* contig;
        uint32_t start, end;
    };
    // Texts count from 1 with the end included, so 100-200 becomes [99, 200), and 100+50 takes 50
    // bases from 99 up to 149. The end may be one below the start, which gives an empty region
    // (5-4 becomes [4, 4)), but not further below. The last colon separates the contig from the
    // numbers, as the HLA name shows, and whatever follows NO_COOR is ignored. A sum may reach
    // 4294967295 but not pass it: 9 + 4294967286 fits, 9 + 4294967290 does not.
    const Case cases[] = {
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"chr1", true, "chr1", 0, W},
        {"chr1:", true, "chr1", 0, W},
        {"chr1:100-", true, "chr1", 99, W},
        {"chr1:100+", true, "chr1", 99, W},
        {"chr1:5-4", true, "chr1", 4, 4},  // empty region, accepted
        {"chr1:1-1", true, "chr1", 0, 1},
        {"chr1:0-5", false, nullptr, 0, 0},
        {"chr1:0", false, nullptr, 0, 0},
        {"chr1:100x200", false, nullptr, 0, 0},
        {"chr1:100x", false, nullptr, 0, 0},
        {"chr1:200-100", false, nullptr, 0, 0},
        {"chr1:abc", false, nullptr, 0, 0},
        {"HLA-A*01:01:01:01:10-20", true, "HLA-A*01:01:01:01", 9, 20},
        {"NO_COOR:1-2", true, "NO_COOR", 0, W},
        {"NO_COOR:junk", true, "NO_COOR", 0, W},
        {"NO:1-2", true, "NO", 0, 2},
        {"chr1:4294967295", true, "chr1", 4294967294u, 4294967295u},
        // Numbers are read whole: no exponent, sign, blank or trailing text,
        // nothing beyond 32 bits; such a text is no region at all.
        {"chr1:1-1e6", false, nullptr, 0, 0},
        {"chr1:1+-5", false, nullptr, 0, 0},
        {"chr1:-5", false, nullptr, 0, 0},
        {"chr1:+5", false, nullptr, 0, 0},
        {"chr1: 5", false, nullptr, 0, 0},
        {"chr1:5 ", false, nullptr, 0, 0},
        {"chr1:5-6 ", false, nullptr, 0, 0},
        {"chr1:5--6", false, nullptr, 0, 0},
        {"chr1:1-5000000000", false, nullptr, 0, 0},
        {"chr1:4294967296", false, nullptr, 0, 0},
        {"chr1:10+4294967290", false, nullptr, 0, 0},
        {"chr1:10+4294967286", true, "chr1", 9, 4294967295u},
        {"chr1:0x10", false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // The parser takes a writable char pointer and string literals must not be written to, so
        // it gets a copy with the closing NUL. The buffer has to outlive the checks, because
        // iv.contig is a bare pointer.
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        Interval iv;
        bool ok = parseIntervalString(iv, buf.data());
        EXPECT_EQ(ok, c.ok) << c.text;
        // A refused text has no interval to compare, and a wrong verdict was already reported
        // above.
        if (!ok || !c.ok) continue;
        EXPECT_STREQ(iv.contig, c.contig) << c.text;
        EXPECT_EQ(iv.start, c.start) << c.text;
        EXPECT_EQ(iv.end, c.end) << c.text;
    }
}

TEST(IntervalString, ListIntoMapAndText) {
    IntervalMap map;
    std::string text = "chr2:10-20,chr1:5,chr2:1-3";
    ASSERT_TRUE(parseIntervalList(text.data(), map));
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map["chr2"].size(), 2u);
    EXPECT_EQ(map["chr2"][0].start, 9u);
    EXPECT_EQ(map["chr2"][1].end, 3u);
    // The interval must point at the key stored in the map, not into the text that was parsed.
    EXPECT_EQ(map["chr2"][0].contig, map.find("chr2")->first.c_str());
    EXPECT_EQ(intervalToString(map["chr2"][0]), "chr2:10-20");
    // Printing turns the numbers back to counting from 1: the single position 5 is held as [4, 5)
    // and comes out as 5-5.
    EXPECT_EQ(intervalToString(map["chr1"][0]), "chr1:5-5");

    std::string bad = "chr1:1-2,chr1:0-3,chr3";
    IntervalMap m2;
    testing::internal::CaptureStderr();
    // Parsing stops at the first bad piece: chr1:1-2 is in the map, and chr3 after the bad one is
    // not reached.
    EXPECT_FALSE(parseIntervalList(bad.data(), m2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to parse interval string chr1:0-3\n");
    EXPECT_EQ(m2.size(), 1u) << "pieces before the bad one stay";

    IntervalList list;
    ASSERT_TRUE(list.parseString("chrB:1-10,chrA,chrB:20"));
    // Entries are grouped by contig in order of first appearance, so both chrB regions come before
    // chrA, although chrA was written between them.
    EXPECT_EQ(dump(list), (std::vector<std::string>{"chrB:0-10/0/", "chrB:19-20/0/", "chrA:0-4294967295/0/"}));
    EXPECT_EQ(list.format, IntervalList::kRegionStrings);
    // Lists made from region strings offer no targets; asking for them throws instead of returning
    // something empty.
    EXPECT_THROW(list.targets(), std::runtime_error);
}

// Intervals point at the keys of their own map, so a member-by-member copy would leave them
// pointing into the source. Construction and assignment are both covered, and the source is
// cleared first so that such pointers would no longer lead to live keys.
TEST(IntervalString, MapCopyPointsAtItsOwnKeys) {
    IntervalMap a;
    a.add("chr1", 1, 2);
    IntervalMap b(a);
    IntervalMap c;
    c = a;
    a.clear();
    EXPECT_EQ(b["chr1"][0].contig, b.find("chr1")->first.c_str());
    EXPECT_EQ(c["chr1"][0].contig, c.find("chr1")->first.c_str());
    EXPECT_STREQ(b["chr1"][0].contig, "chr1");
}

TEST(IntervalList, LoadTable) {
    const std::string longName(2000, 'x');
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        // 0 is region strings, 1 a Picard list and 2 BED. The format is told from the content and
        // is set even when the load then fails; an empty file stays at 0.
        int format;
        // What the list holds after the load, failed loads included. These are leftovers that a
        // caller must not take for a usable list.
        std::vector<std::string> entries;
        std::string err;
    };
    // The formats fail in different ways. Region strings stop at the first bad line. BED reads on
    // and reports each bad line, and may keep an entry from one: "chr1 x 5" is left as 0-5. The
    // Picard failures here leave no entries. A Picard list is ordered by its header, so chr1 comes
    // out first although chr2 is listed before it. In the long-line row "chr1", 1, 2 and their
    // tabs take 9 of the 1023 characters, which leaves 1014 for the name, and the rest of the line
    // must not be read as a line of its own.
    const std::vector<Case> cases = {
        {"region strings",
         "# comment\nchr1:100-200\n\nchr2\nchr1:5\n",
         true,
         0,
         {"chr1:99-200/0/", "chr1:4-5/0/", "chr2:0-4294967295/0/"},
         ""},
        {"bad region string",
         "chr1:1-2\nchr1:9-3\nchr2\n",
         false,
         0,
         {"chr1:0-2/0/"},
         "Error: Failed to parse string chr1:9-3 at line 2\nError: Failed to load intervals from file FILE\n"},
        {"empty file", "", false, 0, {}, "Error: Interval file FILE holds no interval\n"},
        {"BED with tabs and names",
         "track name=x\nbrowser position chr1\n#c\nchr1\t100\t200\tgeneA\tx\nchr2\t0\t5\n",
         true,
         2,
         {"chr1:100-200/0/geneA", "chr2:0-5/0/"},
         ""},
        {"BED with runs of spaces", "  chr1   100  200 \n", true, 2, {"chr1:100-200/0/"}, ""},
        {"BED start after end",
         "chr1 200 100\nchr1 1 2\n",
         false,
         2,
         {"chr1:200-100/0/", "chr1:1-2/0/"},
         "Error: BED: chromStart >= chromEnd for line \"chr1 200 100\" at line 1\n"
         "Error: Failed to load BED file FILE\n"},
        {"binary bytes are shown escaped, never raw",
         std::string("\x1e\x8b\x08\x04 \x01\xff\n", 8),
         false,
         2,
         {},
         "Error: BED: Invalid line \"\\x1e\\x8b\\x08\\x04 \\x01\\xff\" at line 1\n"
         "Error: Failed to load BED file FILE\n"},
        {"BED reports every bad line",
         "chr1\t10\nchr1\tx\t5\nchr2\t1\t2\n",
         false,
         2,
         {"chr1:0-5/0/", "chr2:1-2/0/"},
         "Error: BED: Invalid line \"chr1\t10\" at line 1\n"
         "Error: BED: Invalid locus value x\n"
         "Error: BED: Invalid line \"chr1\tx\t5\" at line 2\n"
         "Error: Failed to load BED file FILE\n"},
        {"Picard list",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@CO\tx\n"
         "chr2\t1\t10\t-\tt1\nchr1\t5\t1000\t+\tt2\n",
         true,
         1,
         {"chr1:4-1000/0/t2", "chr2:0-10/1/t1"},
         ""},
        // Its header gives each contig's length: an end past it is refused,
        // not kept for a reader to count over.
        {"Picard end past its contig",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t5\t1001\t+\tt\n",
         false,
         1,
         {},
         "End 1001 past the length 1000 of contig chr1 at line 3\n"
         "Error: Failed to load Picard style interval list FILE\n"},
        {"Picard header only",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n",
         false,
         1,
         {},
         "Error: Interval file FILE holds no interval\n"},
        {"Picard strand asterisk",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t*\tt\n",
         false,
         1,
         {},
         "Invalid strand flag * at line 3\nError: Failed to load Picard style interval list FILE\n"},
        {"Picard unknown contig",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr9\t1\t10\t+\tt\n",
         false,
         1,
         {},
         "Cannot find contig chr9 at line 3\nError: Failed to load Picard style interval list FILE\n"},
        {"Picard column count",
         "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t+\n",
         false,
         1,
         {},
         "5 tab separated columns expected, got 4 at line 3\nError: Failed to load Picard style interval list FILE\n"},
        {"Picard header problems all reported",
         "@HD\tVN:1.6\n@SQ\tLN:5\n@SQ\tSN:a\tLN:5\n@SQ\tSN:a\tLN:6\n@SQ\tSN:b\nchr1\t1\t2\t+\tx\n",
         false,
         1,
         {},
         "Missing SN in @SQ line at line 2\nDuplicated SN in @SQ line at line 4\nMissing LN in @SQ line at line 5\n"
         "Error: Failed to load Picard style interval list FILE\n"},
        {"long line is cut at 1023 characters",
         "chr1\t1\t2\t" + longName + "\nchr1\t3\t4\n",
         true,
         2,
         {"chr1:1-2/0/" + std::string(1023 - 9, 'x'), "chr1:3-4/0/"},
         ""},
    };
    for (const Case& c : cases) {
        LoadResult r = loadText(c.text);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.format, c.format) << c.what;
        // The whole of stderr is compared, so an extra message fails a row as much as a missing
        // one.
        EXPECT_EQ(r.err, c.err) << c.what;
        std::vector<std::string> got = r.entries;
        EXPECT_EQ(got, c.entries) << c.what;
    }
}

// Numbers in interval files are decimal and read whole: a text that is not
// wholly a number fails the load naming the line, never becoming another
// value (octal "0100", hexadecimal "0x64", the "100" of "100abc", the 0 of
// ""). A BED value past 4294967295 is the end of the contig; a negative one
// is refused.
TEST(IntervalList, NumbersAreDecimalAndWhole) {
    const std::string bedFail = "Error: Failed to load BED file FILE\n";
    const std::string picardFail = "Error: Failed to load Picard style interval list FILE\n";
    const std::string picardHeader = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n";
    // One line under test, set among lines known to be good by the loops below.
    struct Case {
        std::string line;  // the second line of a BED file, the fourth of a Picard list
        bool ok;
        std::string entry;  // with ok
        std::string err;    // without
    };
    // BED rows. Leading zeros and a plus sign are accepted, and 0100 is one hundred. A number too
    // large for 32 bits is brought down to 4294967295, however many digits it has, while a
    // negative number is refused at any size. If both fields are bad, each gets its own message
    // before the one for the line.
    std::vector<Case> cases = {
        {"chr1\t0100\t200", true, "chr1:100-200/0/", ""},
        {"chr1\t1\t0100", true, "chr1:1-100/0/", ""},
        {"chr1\t+100\t200", true, "chr1:100-200/0/", ""},
        {"chr1\t10\t4294967296", true, "chr1:10-4294967295/0/", ""},
        {"chr1\t10\t99999999999999999999999", true, "chr1:10-4294967295/0/", ""},
        {"chr1\t10\t4294967295", true, "chr1:10-4294967295/0/", ""},
        {"chr1\t-5\t10", false, "",
         "Error: BED: locus val -5 is out of range [0, UINT_MAX]\nError: BED: Invalid line \"chr1\t-5\t10\" at line "
         "2\n"},
        {"chr1\t10\t-5", false, "",
         "Error: BED: locus val -5 is out of range [0, UINT_MAX]\nError: BED: Invalid line \"chr1\t10\t-5\" at line "
         "2\n"},
        {"chr1\t10\t-99999999999999999999999", false, "",
         "Error: BED: locus val -99999999999999999999999 is out of range [0, UINT_MAX]\n"
         "Error: BED: Invalid line \"chr1\t10\t-99999999999999999999999\" at line 2\n"},
        {"chr1\t0x64\t0x64", false, "",
         "Error: BED: Invalid locus value 0x64\nError: BED: Invalid locus value 0x64\n"
         "Error: BED: Invalid line \"chr1\t0x64\t0x64\" at line 2\n"},
    };
    // Each text is tried once as the start and once as the end, since both fields must be read by
    // the same rules.
    for (const char* bad : {"0x64", "100abc", "1e2", "", "1.5", "1,000", "++5", "0b1"}) {
        // A name after the end keeps an empty end a field of its own.
        const std::string asStart = std::string("chr1\t") + bad + "\t200",
                          asEnd = std::string("chr1\t1\t") + bad + "\tname";
        cases.push_back({asStart, false, "",
                         "Error: BED: Invalid locus value " + std::string(bad) + "\nError: BED: Invalid line \"" +
                             asStart + "\" at line 2\n"});
        cases.push_back({asEnd, false, "",
                         "Error: BED: Invalid locus value " + std::string(bad) + "\nError: BED: Invalid line \"" +
                             asEnd + "\" at line 2\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("BED " + c.line);
        // The line under test sits between two good ones. That fixes its number at 2 and, for
        // accepted lines, shows that reading goes on correctly after it.
        const LoadResult r = loadText("chr1\t1\t2\n" + c.line + "\nchr2\t3\t4\n");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.err, c.ok ? "" : c.err + bedFail);
        if (c.ok) {
            EXPECT_EQ(r.entries, (std::vector<std::string>{"chr1:1-2/0/", c.entry, "chr2:3-4/0/"}));
        }
    }

    // Picard rows. Starts count from 1, so 100 becomes 99 and a start of 0 is refused. An end one
    // below the start is an empty interval: 5 to 4 gives [4, 4), and 1 to 0 gives [0, 0). An end
    // two below is an error. Numbers beyond 32 bits are refused, not brought down as in BED, and
    // an end that fits 32 bits must still lie within the contig's 1000 bases.
    cases = {
        {"chr1\t0100\t200\t+\tt", true, "chr1:99-200/0/t", ""},
        {"chr1\t1\t0100\t+\tt", true, "chr1:0-100/0/t", ""},
        {"chr1\t+100\t200\t+\tt", true, "chr1:99-200/0/t", ""},
        {"chr1\t5\t4\t+\tt", true, "chr1:4-4/0/t", ""},  // an empty interval
        {"chr1\t1\t0\t+\tt", true, "chr1:0-0/0/t", ""},
        {"chr1\t1000\t1000\t+\tt", true, "chr1:999-1000/0/t", ""},
        {"chr1\t4294967295\t4294967295\t+\tt", false, "",
         "End 4294967295 past the length 1000 of contig chr1 at line 4\n"},
        {"chr1\t5\t3\t+\tt", false, "", "End 3 before start 5 at line 4\n"},
        {"chr1\t0\t10\t+\tt", false, "", "Invalid start 0 at line 4\n"},
        {"chr1\t-5\t10\t+\tt", false, "", "Invalid start -5 at line 4\n"},
        {"chr1\t4294967296\t4294967296\t+\tt", false, "", "Invalid start 4294967296 at line 4\n"},
        {"chr1\t1\t-5\t+\tt", false, "", "Invalid end -5 at line 4\n"},
        {"chr1\t1\t4294967296\t+\tt", false, "", "Invalid end 4294967296 at line 4\n"},
    };
    // The last text has a leading blank, which must not be skipped as strtol would do.
    for (const char* bad : {"0x64", "100abc", "1e2", "", "1.5", " 5"}) {
        cases.push_back({std::string("chr1\t") + bad + "\t200\t+\tt", false, "",
                         "Invalid start " + std::string(bad) + " at line 4\n"});
        cases.push_back(
            {std::string("chr1\t1\t") + bad + "\t+\tt", false, "", "Invalid end " + std::string(bad) + " at line 4\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("Picard " + c.line);
        const LoadResult r = loadText(picardHeader + "chr1\t1\t2\t-\ta\n" + c.line + "\n");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.err, c.ok ? std::string("") : c.err + picardFail);
        if (c.ok) {
            EXPECT_EQ(r.entries, (std::vector<std::string>{"chr1:0-2/1/a", c.entry}));
        }
    }

    // The length of an @SQ line: a positive decimal number within 32 bits.
    IntervalList keep;
    // LN:0100 must give 100; read as octal it would give 64.
    LoadResult r = loadText("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:0100\nchr1\t1\t2\t+\tt\n", &keep);
    EXPECT_TRUE(r.ok) << r.err;
    ASSERT_EQ(keep.headerContigs.size(), 1u);
    EXPECT_EQ(keep.headerContigs[0].length, 100);
    // The last value is 2147483648, one more than a signed 32-bit length can hold.
    for (const char* bad : {"abc", "0", "-5", "0x64", "100abc", "1e3", "", "2147483648"}) {
        SCOPED_TRACE(std::string("LN:") + bad);
        // The second @SQ line is bad too, which shows that the header is read on after the first
        // bad length and both are reported.
        r = loadText("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:" + std::string(bad) + "\n@SQ\tSN:chr2\tLN:x\nchr1\t1\t2\t+\tt\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "Invalid LN " + std::string(bad) +
                             " in @SQ line at line 2\nInvalid LN x in @SQ line at line 3\n" + picardFail);
    }
}

// Interval files come compressed as often as plain: gzip and bgzip are
// read whatever the name says, from a file or a pipe, into the same list as
// the plain text; a cut gzip file fails instead of giving fewer intervals,
// and bzip2 or xz are refused by name.
TEST(IntervalList, CompressedFilesGiveThePlainList) {
    // The compressors are separate programs; the test stops here if one is missing, before any
    // file is written.
    for (const char* tool : {"gzip", "bgzip", "bzip2", "xz"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    // 3000 intervals spread over three contigs; i = 4 gives chr2, 40 to 45, named t4.
    std::string bed;
    for (int i = 0; i < 3000; ++i)
        bed += "chr" + std::to_string(1 + i % 3) + "\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 5) +
               "\tt" + std::to_string(i) + "\n";
    // One text per format, so that telling the format works on unpacked bytes in all three cases.
    const std::string texts[] = {
        "# region strings\nchr1:100-200\nchr2\n",
        "track name=x\n" + bed,
        "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t-\tt1\nchr1\t5\t900\t+\tt2\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        // The plain load is the yardstick: each compressed or piped load below must give the same
        // format and entries.
        const LoadResult plain = loadText(text);
        ASSERT_TRUE(plain.ok) << plain.err;
        writeFile(dir.file("in.txt"), text);
        // Taken from stdout with -c, so the bytes can be stored under whatever name the loop
        // chooses.
        const std::string gz = run({"gzip", "-c", dir.file("in.txt")}).out,
                          bgz = run({"bgzip", "-c", dir.file("in.txt")}).out;
        // Both gzip and bgzip bytes appear once with a .gz name and once without, so a reader that
        // went by the extension would fail.
        for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
                 {"in.bed.gz", gz}, {"in.bed", gz}, {"in.interval_list.gz", bgz}, {"in.list", bgz}}) {
            SCOPED_TRACE(name);
            writeFile(dir.file(name), bytes);
            IntervalList list;
            testing::internal::CaptureStderr();
            EXPECT_TRUE(list.load(dir.file(name).c_str()));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(list.format, plain.format);
            EXPECT_EQ(dump(list), plain.entries);
        }
        // From a pipe, which cannot go back to its start once the format is
        // told from its first lines.
        for (const std::string* bytes : {&text, &gz}) {
            const std::string fifo = dir.file("fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a
            // thread of its own while load reads on this one.
            std::thread writer([&] { writeFile(fifo, *bytes); });
            IntervalList list;
            // EXPECT and not ASSERT: returning from the test with the thread still unjoined would
            // call std::terminate.
            EXPECT_TRUE(list.load(fifo.c_str()));
            writer.join();
            // The name is used again in the next round, and mkfifo fails if it already exists.
            unlink(fifo.c_str());
            EXPECT_EQ(list.format, plain.format);
            EXPECT_EQ(dump(list), plain.entries);
        }
    }
    // A gzip file cut short: an error, not the intervals before the cut.
    writeFile(dir.file("in.txt"), "track name=x\n" + bed);
    const std::string gz = run({"gzip", "-c", dir.file("in.txt")}).out;
    // Half of the compressed bytes still unpack to many valid lines, so the load must notice the
    // missing end of the stream and not stop quietly at the last line it got.
    writeFile(dir.file("cut.bed.gz"), gz.substr(0, gz.size() / 2));
    IntervalList cut;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cut.load(dir.file("cut.bed.gz").c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    // The line number in the message depends on how much could be unpacked, so the fixed parts
    // before and after it are checked separately.
    EXPECT_NE(err.find(": gzip data cut short\nError: Failed to load BED file " + dir.file("cut.bed.gz") + "\n"),
              std::string::npos)
        << err;
    // rfind with position 0 looks at the very start of the string alone, which makes it a test for
    // a prefix.
    EXPECT_EQ(err.rfind("Error: Failed to read file at line ", 0), 0u) << err;
    // Other compressions are named.
    for (const auto& [tool, name] :
         std::vector<std::pair<std::string, std::string>>{{"bzip2", "bzip2"}, {"xz", "xz"}}) {
        const std::string path = dir.file("in." + tool);
        writeFile(path, run({tool, "-c", dir.file("in.txt")}).out);
        IntervalList list;
        // An unsupported compression ends the load with a message that names it, so the bytes are
        // not taken for interval text; the whole message is compared.
        EXPECT_EQ(failureOf([&] { list.load(path.c_str()); }),
                  "Error: interval list " + path + " is " + name +
                      "-compressed, which is not read: give it plain, gzipped or bgzipped\n");
    }
}

TEST(IntervalList, MissingFile) {
    IntervalList list;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load("/nonexistent/x.bed"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to open file /nonexistent/x.bed: No such file or directory\n");
    // The path is recorded although the open failed, so a caller can still name the file.
    EXPECT_EQ(list.path, "/nonexistent/x.bed");
}

// A file that holds no interval would select nothing while it passes for a
// list that was read: refused unless the caller allows it (the run's
// --interval, whose work list then says it is empty).
TEST(IntervalList, FileWithoutIntervals) {
    TempDir dir;
    // Three ways to hold nothing: no bytes at all, comments and blank lines, and BED header lines
    // without data.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"empty.bed", ""},
        {"comments.bed", "# nothing here\n\n"},
        {"browser.bed", "browser position chr1\ntrack name=x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeFile(path, c.text);
        IntervalList refused;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(refused.load(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Interval file " + path + " holds no interval\n");
        // A fresh list, so that nothing left from the refused load can affect the one that allows
        // empty files.
        IntervalList allowed;
        EXPECT_TRUE(allowed.load(path.c_str(), IntervalList::Empty::allowed));
        EXPECT_EQ(allowed.total, 0);
    }
}

TEST(IntervalList, EditsAsTable) {
    // Each row: region list loaded as a BED-like list, an edit, the result.
    struct Row {
        const char* what;
        // Start, end and name of the entries, all on one contig called c. The numbers are stored
        // as they stand, 0-based and half-open.
        std::vector<std::tuple<uint32_t, uint32_t, const char*>> in;
        std::function<void(IntervalList&)> edit;
        std::vector<std::string> out;
    };
    // Captures n by value, because the returned function is called long after padBy has returned.
    auto padBy = [](int n) { return [n](IntervalList& l) { l.pad(n); }; };
    auto merge = [](IntervalList& l) { l.merge(); };
    // Where neighbours overlap, both are cut at (end of the first + start of the second + 1) / 2:
    // with 21 and 14 that is 36 / 2 = 18. Entries that do not overlap keep their bounds.
    auto split = [](IntervalList& l) { l.splitOverlaps(); };
    // Padding moves both ends: [3, 8) by 5 starts at 0, not below, and ends at 13. An end of
    // 4294967295 stays, and one that would pass it stops there. Entries that are already empty are
    // left alone. A negative pad can cross the ends, [10, 12) becoming 15-7; such an entry stays
    // in the list until merge drops it. Merging joins names with a bar, and an empty name adds no
    // bar.
    const std::vector<Row> rows = {
        {"pad widens, start floors at 0", {{10, 20, ""}, {3, 8, ""}}, padBy(5), {"c:5-25/0/", "c:0-13/0/"}},
        {"pad leaves empty entries", {{10, 10, ""}}, padBy(5), {"c:10-10/0/"}},
        {"pad keeps the whole-contig sentinel",
         {{100, W, ""}, {0, W - 2, ""}},
         padBy(10),
         {"c:90-4294967295/0/", "c:0-4294967295/0/"}},
        {"negative pad narrows into an empty entry", {{10, 12, ""}}, padBy(-5), {"c:15-7/0/"}},
        {"negative pad floors the end at 0", {{1, 3, ""}}, padBy(-5), {"c:6-0/0/"}},
        {"pad by 0 changes nothing", {{10, 12, ""}}, padBy(0), {"c:10-12/0/"}},
        {"merge joins touching entries and names", {{20, 30, "b"}, {10, 20, "a"}}, merge, {"c:10-30/0/a|b"}},
        {"merge: empty name adds nothing, kept empty name takes the new one",
         {{10, 20, ""}, {15, 25, "x"}, {18, 22, ""}, {40, 50, "y"}},
         merge,
         {"c:10-25/0/x", "c:40-50/0/y"}},
        {"merge drops empty entries", {{15, 7, "a"}, {1, 2, "b"}}, merge, {"c:1-2/0/b"}},
        {"splitOverlaps meets at the rounded-up midpoint",
         {{10, 21, ""}, {14, 30, ""}, {40, 50, ""}},
         split,
         {"c:10-18/0/", "c:18-30/0/", "c:40-50/0/"}},
        // (0xffffffff + 100 + 1) / 2 in 32 bits: the sum wraps to 100, so m = 50.
        {"splitOverlaps midpoint is 32-bit", {{0, W, ""}, {100, 200, ""}}, split, {"c:0-50/0/", "c:50-200/0/"}},
    };
    for (const Row& row : rows) {
        IntervalList list;
        for (auto& [s, e, n] : row.in) {
            // Parsing a dummy region sets up the contig key and the pointer to it. The bounds are
            // overwritten afterwards, since a region string could not express rows such as 15-7,
            // nor give a name. Repeated calls add to the same list.
            std::string t = "c:1-2";
            ASSERT_TRUE(list.parseString(t.c_str()));
            auto& back = list.entries[0].back();
            back.interval.start = s;
            back.interval.end = e;
            back.name = n;
        }
        row.edit(list);
        EXPECT_EQ(dump(list), row.out) << row.what;
    }

    // pad -5 then merge: [10, 12) is gone.
    IntervalList l;
    ASSERT_TRUE(l.parseString("c:11-12,c:31-50"));
    // c:31-50 is [30, 50) and narrows to [35, 45); [10, 12) would not survive either, being
    // shorter than twice the pad.
    l.pad(-5);
    l.merge();
    EXPECT_EQ(dump(l), std::vector<std::string>{"c:35-45/0/"});
}

TEST(IntervalList, TargetsSortedAndRebuiltAfterEdits) {
    IntervalList list;
    LoadResult r = loadText("chr1\t50\t60\tb\nchr1\t10\t20\ta\nchr2\t5\t6\tc\nchr1\t10\t15\td\n", &list);
    ASSERT_TRUE(r.ok);
    const auto& t = list.targets();
    ASSERT_EQ(t.size(), 2u);
    const auto& c1 = t.at("chr1");
    ASSERT_EQ(c1.size(), 3u);
    // Targets are sorted by start and then by end, so d (10-15) comes before a (10-20), although a
    // stands first in the file.
    EXPECT_EQ(c1[0].name, "d");
    EXPECT_EQ(c1[1].name, "a");
    EXPECT_EQ(c1[2].name, "b");
    // An edit must discard what targets() built earlier. The references t and c1 are not used from
    // here on, and the targets are asked for again.
    list.merge();
    const auto& t2 = list.targets();
    ASSERT_EQ(t2.at("chr1").size(), 2u);
    EXPECT_EQ(t2.at("chr1")[0].name, "d|a") << "both start at 10: d ends first, is kept, and a joins it";
}

TEST(IntervalMap, Normalize) {
    IntervalMap map;
    map.add("chr1", 5, 10);
    map.add("chr1", 3, 3);
    map.add("chr1", 8, 12);
    map.add("chr2", 7, 7);
    // operator[] on a missing key creates the contig with no intervals, which normalize must drop
    // just like chr2, whose interval is empty.
    map["chr3"];
    map.add("chr4", 20, 30);
    map.add("chr4", 1, 2);
    map.add("chr4", 2, 4);
    // Counts the intervals left over all contigs: one on chr1, from 5-10 and 8-12, and two on
    // chr4, where 1-2 and 2-4 touch and become 1-4. The empty 3-3 is dropped and does not count.
    EXPECT_EQ(map.normalize(), 3);
    EXPECT_EQ(map.size(), 2u) << "contigs left without intervals are dropped";
    ASSERT_EQ(map["chr1"].size(), 1u);
    EXPECT_EQ(map["chr1"][0].start, 5u);
    EXPECT_EQ(map["chr1"][0].end, 12u);
    ASSERT_EQ(map["chr4"].size(), 2u);
    EXPECT_EQ(map["chr4"][0].end, 4u);
}

TEST(IntervalList, CheckContigs) {
    // Each contig is given as name, start and length; the lengths match the @SQ lines of the
    // Picard list further down.
    std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}};

    IntervalList strings;
    // chr9 is unknown and must be reported, while NO_COOR is no contig of the reference and must
    // pass without a message.
    ASSERT_TRUE(strings.parseString("chr1:1-5,chr9,NO_COOR"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(strings.checkContigs(ref, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Interval: Contig chr9 is not present in reference\n");
    EXPECT_TRUE(strings.checkContigs(ref, true)) << "region strings against the inputs always pass";
    // A list without entries has nothing to disagree with and passes.
    EXPECT_TRUE(IntervalList().checkContigs(ref, false));

    IntervalList bed;
    LoadResult r = loadText("chrX\t1\t2\n", &bed);
    ASSERT_TRUE(r.ok);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bed.checkContigs(ref, false));
    std::string err = testing::internal::GetCapturedStderr();
    // bed.path is the real temporary path. loadText replaces paths just in the messages it
    // returns, not in the list it fills.
    EXPECT_EQ(err, "Error: Interval: Contig chrX from file " + bed.path + " is not present in reference\n");

    struct Case {
        const char* what;
        std::vector<Contig> contigs;
        // Selects the rule. Against the reference, false, the header must match in number, names
        // and lengths. Against the inputs, true, their contigs may be a subset of the header, but
        // in header order and with equal lengths.
        bool fromInputs;
        bool ok;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"same as reference", ref, false, true, ""},
        {"fewer reference contigs",
         {{"chr1", 0, 1000}},
         false,
         false,
         "interval list header and ref contigs have different number of contigs, 2 vs 1\n"},
        {"other name",
         {{"chr1", 0, 1000}, {"chr3", 0, 500}},
         false,
         false,
         "interval list header and ref contigs have different contig name for contig 1, chr2 vs chr3\n"},
        {"other length",
         {{"chr1", 0, 999}, {"chr2", 0, 500}},
         false,
         false,
         "interval list header and ref contigs have different length for contig chr1, 1000 vs 999\n"},
        {"inputs: subset in order", {{"chr2", 0, 500}}, true, true, ""},
        {"inputs: none", {}, true, true, ""},
        {"inputs: unknown contig",
         {{"chr7", 0, 5}},
         true,
         false,
         "Contig chr7 in bam files is not in interval list file header\n"},
        {"inputs: out of order",
         {{"chr2", 0, 500}, {"chr1", 0, 1000}},
         true,
         false,
         "Contig chr1 in bam files is out of order compared to interval list file header\n"},
        {"inputs: other size",
         {{"chr1", 0, 1001}},
         true,
         false,
         "Contig chr1 in bam file has different size then in the interval list file header\n"},
    };
    // One list serves all the rows, so checkContigs must leave it unchanged. The single interval
    // is there because a list without any is refused on loading.
    IntervalList picard;
    ASSERT_TRUE(loadText("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\nchr1\t1\t10\t+\tt\n", &picard).ok);
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(picard.checkContigs(c.contigs, c.fromInputs), c.ok) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    }
}

// BED (0-based) and Picard (1-based) loads of the same regions agree, with
// picard's own BedToIntervalList doing the conversion.
TEST(IntervalList, BedAndPicardAgreeWithBedToIntervalList) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string dict = dir.file("ref.dict");
    // BedToIntervalList takes the contig names and lengths for its @SQ header from this
    // dictionary.
    CommandResult d = run({"samtools", "dict", "-o", dict, dataPath("sim/ref.fa")});
    ASSERT_EQ(d.status, 0) << d.err;
    std::string bed = dir.file("in.bed");
    // Covers the first base of a contig, the last base of chr3, and a chr2 entry that comes late
    // and starts earlier than the one before it.
    writeFile(bed,
              "track name=t\n"
              "chr1\t0\t1\tfirst\n"
              "chr1\t99\t200\tmid\n"
              "chr2\t1000\t1001\tsingle\n"
              "chr3\t59999\t60000\tlast\n"
              "chr2\t5\t900\tbig\n");
    std::string il = dir.file("out.interval_list");
    // Sorting and merging are switched off, so the output holds the same five intervals and
    // differs in format alone.
    CommandResult p = run(picardTools({"BedToIntervalList", "I=" + bed, "O=" + il, "SD=" + dict, "SORT=false",
                                       "UNIQUE=false", "QUIET=true", "VERBOSITY=ERROR"}));
    ASSERT_EQ(p.status, 0) << p.err;

    IntervalList fromBed, fromPicard;
    ASSERT_TRUE(fromBed.load(bed.c_str()));
    ASSERT_TRUE(fromPicard.load(il.c_str()));
    EXPECT_EQ(fromBed.format, IntervalList::kBed);
    EXPECT_EQ(fromPicard.format, IntervalList::kPicard);
    // Copies the contig name into a string, so that text and not addresses are compared, and
    // sorts, because the two lists may keep their contigs in different orders. The strand is left
    // out of the comparison.
    auto key = [](const IntervalList& l) {
        std::vector<std::tuple<std::string, uint32_t, uint32_t, std::string>> v;
        for (const auto& list : l.entries)
            for (const auto& e : list) v.emplace_back(e.interval.contig, e.interval.start, e.interval.end, e.name);
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(key(fromBed), key(fromPicard));
    EXPECT_EQ(fromPicard.headerContigs.size(), 3u);
    std::vector<Contig> ref = {{"chr1", 0, 220000}, {"chr2", 0, 150000}, {"chr3", 0, 60000}};
    // The header written by picard must agree with these contigs in number, names and lengths.
    EXPECT_TRUE(fromPicard.checkContigs(ref, false));
}

// Merging random interior intervals agrees with bedtools merge (which also
// joins book-ended intervals).
TEST(IntervalList, MergeAgreesWithBedtools) {
    ASSERT_TRUE(requireProgram("bedtools"));
    std::mt19937 rng(7);
    std::ostringstream bedText;
    for (int k = 0; k < 400; ++k) {
        const char* contig = k % 3 == 0 ? "chr1" : k % 3 == 1 ? "chr2" : "chr10";
        uint32_t s = rng() % 20000;
        // Lengths run from 1 to 300, so no interval is empty. With about 133 of them per contig
        // over some 20000 bases, many overlap.
        uint32_t len = 1 + rng() % 300;
        bedText << contig << '\t' << s << '\t' << s + len << '\n';
    }
    TempDir dir;
    std::string bed = dir.file("r.bed");
    writeFile(bed, bedText.str());
    // bedtools merge needs sorted input. Our own load below gets the unsorted file, so merge has
    // to do the ordering itself.
    CommandResult sorted = run({"bedtools", "sort", "-i", bed});
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    std::string sortedBed = dir.file("s.bed");
    writeFile(sortedBed, sorted.out);
    CommandResult merged = run({"bedtools", "merge", "-i", sortedBed});
    ASSERT_EQ(merged.status, 0) << merged.err;

    IntervalList list;
    ASSERT_TRUE(list.load(bed.c_str()));
    list.merge();
    std::vector<std::string> ours, theirs;
    for (const auto& l : list.entries)
        for (const auto& e : l)
            ours.push_back(std::string(e.interval.contig) + "\t" + std::to_string(e.interval.start) + "\t" +
                           std::to_string(e.interval.end));
    std::istringstream in(merged.out);
    for (std::string line; std::getline(in, line);) theirs.push_back(line);
    // Both sides are sorted as text, because the lists may order contigs differently; what counts
    // is the set of merged intervals.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);

    // The map form merges the same way.
    IntervalMap map;
    // Loaded again because list is merged already and would leave normalize nothing to do.
    IntervalList again;
    ASSERT_TRUE(again.load(bed.c_str()));
    again.toMap(map);
    // Compares the number of merged intervals over the three contigs; the bounds were compared
    // above through the list form.
    EXPECT_EQ(static_cast<size_t>(map.normalize()), theirs.size());
}

}  // namespace IntervalList_test

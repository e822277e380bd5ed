// The data reader: numbers of users' files read whole and held to the range
// their meaning gives, refused naming the file and the line or record; the
// lines of plain, gzipped and bgzipped tables alike.
#include "algo/DataReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace DataReader_test {

using namespace olvex::test;

// What a read gives: the value, or the text of what it throws.
struct Outcome {
    double value = 0;
    std::string error;
};

Outcome outcomeOf(const std::function<double()>& read) {
    Outcome o;
    try {
        o.value = read();
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

// Each kind of value with texts at and past its range's edges, on a line of
// a table: the message names the file, the line, the column and the text.
TEST(DataReader, ValuesReadWholeAndInRange) {
    const std::string path = "/data/t.tsv";
    const DataPlace at(path, 12);
    const struct {
        const char* label;
        std::function<double()> read;
        double value;
        const char* error;  // after "Error: /data/t.tsv line 12: "; null when read
    } cases[] = {
        {"count 0", [&] { return double(at.count("Count", "0")); }, 0, nullptr},
        {"count with leading zeros", [&] { return double(at.count("Count", "0012")); }, 12, nullptr},
        {"count -3", [&] { return double(at.count("Count", "-3")); }, 0,
         "Count \"-3\" is not a whole number from 0 up"},
        {"count -0", [&] { return double(at.count("Count", "-0")); }, 0,
         "Count \"-0\" is not a whole number from 0 up"},
        {"count 7x", [&] { return double(at.count("Count", "7x")); }, 0,
         "Count \"7x\" is not a whole number from 0 up"},
        {"count 1e3", [&] { return double(at.count("Count", "1e3")); }, 0,
         "Count \"1e3\" is not a whole number from 0 up"},
        {"count blank", [&] { return double(at.count("Count", " 5")); }, 0,
         "Count \" 5\" is not a whole number from 0 up"},
        {"count empty", [&] { return double(at.count("Count", "")); }, 0, "Count \"\" is not a whole number from 0 up"},
        {"count 0x10", [&] { return double(at.count("Count", "0x10")); }, 0,
         "Count \"0x10\" is not a whole number from 0 up"},
        {"count past its most", [&] { return double(at.count("Count", "2147483648", INT32_MAX)); }, 0,
         "Count \"2147483648\" is not a whole number from 0 to 2147483647"},
        {"count at its most", [&] { return double(at.count("Count", "2147483647", INT32_MAX)); }, 2147483647.0,
         nullptr},
        {"count past 64 bits", [&] { return double(at.count("Count", "99999999999999999999")); }, 0,
         "Count \"99999999999999999999\" is not a whole number from 0 up"},
        {"whole -128", [&] { return double(at.whole("Tail", "-128", -128, 127)); }, -128, nullptr},
        {"whole -129", [&] { return double(at.whole("Tail", "-129", -128, 127)); }, 0,
         "Tail \"-129\" is not a whole number from -128 to 127"},
        {"whole of any size", [&] { return double(at.whole("Score", "+5")); }, 0, "Score \"+5\" is not a whole number"},
        {"finite 1.5e2", [&] { return at.finite("Mean", "1.5e2"); }, 150, nullptr},
        {"finite -0.25", [&] { return at.finite("Mean", "-0.25"); }, -0.25, nullptr},
        {"finite inf", [&] { return at.finite("Mean", "inf"); }, 0, "Mean \"inf\" is not a finite decimal number"},
        {"finite nan", [&] { return at.finite("Mean", "nan"); }, 0, "Mean \"nan\" is not a finite decimal number"},
        {"finite 1e999", [&] { return at.finite("Mean", "1e999"); }, 0,
         "Mean \"1e999\" is not a finite decimal number"},
        {"finite 0x1p3", [&] { return at.finite("Mean", "0x1p3"); }, 0,
         "Mean \"0x1p3\" is not a finite decimal number"},
        {"finite 2.5x", [&] { return at.finite("Mean", "2.5x"); }, 0, "Mean \"2.5x\" is not a finite decimal number"},
        {"finite below its least", [&] { return at.finite("Ratio", "-1", 0); }, 0,
         "Ratio \"-1\" is not a finite decimal number from 0 up"},
        {"probability 1", [&] { return at.probability("AF", "1"); }, 1, nullptr},
        {"probability 1.01", [&] { return at.probability("AF", "1.01"); }, 0,
         "AF \"1.01\" is not a finite decimal number from 0 to 1"},
        {"probability -0.5", [&] { return at.probability("AF", "-0.5"); }, 0,
         "AF \"-0.5\" is not a finite decimal number from 0 to 1"},
        {"finite within a fractional range", [&] { return at.finite("Q", "0.75", 0.5, 2.5); }, 0.75, nullptr},
        {"finite past a fractional range", [&] { return at.finite("Q", "3", 0.5, 2.5); }, 0,
         "Q \"3\" is not a finite decimal number from 0.5 to 2.5"},
        {"a part equal to its whole",
         [&] {
             at.partOf("Errors", "5.0", 5, "Observations", "5", 5);
             return 1.0;
         },
         1, nullptr},
        {"a part above its whole",
         [&] {
             at.partOf("Errors", "5.5", 5.5, "Observations", "5", 5);
             return 1.0;
         },
         0, "Errors \"5.5\" is more than Observations \"5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = outcomeOf(c.read);
        if (c.error) {
            EXPECT_EQ(o.error, "Error: " + path + " line 12: " + c.error + "\n");
        } else {
            EXPECT_EQ(o.error, "");
            EXPECT_EQ(o.value, c.value);
        }
    }
}

// A refusal is a DataError on a line, the cache's record message on a VCF
// record, a DataValueError (the reason alone, for the caller to place)
// unplaced.
TEST(DataReader, PlacesOfARefusal) {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string vcf = writeIndexedVcf(dir, "calls",
                                            "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=1000>\n"
                                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                            "chr2\t77\t.\tA\tG\t50\tPASS\tDP=abc\n");
    VCFCache cache(vcf.c_str());
    cache.setContig("chr2");
    cache.advance(0, 1000);
    std::vector<const VCFCache::Event*> events;
    cache.query(0, 1000, events);
    ASSERT_EQ(events.size(), 1u);
    const DataPlace record(cache, *events[0]);
    EXPECT_EQ(record.where(), vcf + ": record at chr2:77");
    EXPECT_EQ(failureOf([&] { record.count("INFO DP", "abc"); }),
              "Error: Corrupt vcf file " + vcf +
                  ": record at chr2:77 has INFO DP \"abc\", which is not a whole number from 0 up\n");

    const DataPlace line("t.tsv", 3);
    EXPECT_EQ(line.where(), "t.tsv line 3");
    EXPECT_THROW(line.count("n", "x"), DataError);
    EXPECT_EQ(failureOf([&] { line.fail("3 fields where a row has 7"); }),
              "Error: t.tsv line 3: 3 fields where a row has 7\n");
    // A value's control characters are shown escaped: the carriage return
    // of a CRLF line would send the rest of the message over its start.
    EXPECT_EQ(failureOf([&] { line.count("n", "5\r"); }),
              "Error: t.tsv line 3: n \"5\\r\" is not a whole number from 0 up\n");
    EXPECT_EQ(failureOf([&] { record.finite("INFO DP", "1\x1b[2J"); }),
              "Error: Corrupt vcf file " + vcf +
                  ": record at chr2:77 has INFO DP \"1\\x1b[2J\", which is not a finite decimal number\n");

    const DataPlace unplaced;
    try {
        unplaced.finite("INFO MQ", "abc", 0);
        ADD_FAILURE() << "read";
    } catch (const DataValueError& e) {
        EXPECT_STREQ(e.what(), "INFO MQ \"abc\" is not a finite decimal number from 0 up");
        // Placed by whoever knows the line.
        EXPECT_EQ(failureOf([&] { line.refuse(e); }),
                  "Error: t.tsv line 3: INFO MQ \"abc\" is not a finite decimal number from 0 up\n");
    }
}

// The lines of a table as written, plain, gzipped or bgzipped whatever the
// name; a file compressed another way is refused naming the compression; a
// cut gzip stream is a read error, never a shorter table.
TEST(DataReader, LinesOfEveryCompression) {
    for (const char* tool : {"gzip", "bgzip", "bzip2"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string text = "# comment\r\na\t1\n\nb\t2";
    const std::vector<std::string> want = {"# comment", "a\t1", "", "b\t2"};
    writeFile(dir.file("plain.tsv"), text);
    writeFile(dir.file("g"), text);
    runOk({"gzip", "-k", dir.file("g")});
    writeFile(dir.file("b"), text);
    runOk({"bgzip", dir.file("b")});
    // Names that do not say how the bytes are packed.
    std::rename(dir.file("g.gz").c_str(), dir.file("gzipped.tsv").c_str());
    std::rename(dir.file("b.gz").c_str(), dir.file("bgzipped.txt").c_str());
    for (const char* name : {"plain.tsv", "gzipped.tsv", "bgzipped.txt"}) {
        SCOPED_TRACE(name);
        DataLines lines(dir.file(name), readkind::kCoverageTable);
        ASSERT_TRUE(lines.opened());
        std::vector<std::string> got;
        while (lines.next()) {
            got.push_back(lines.line());
            EXPECT_EQ(lines.number(), long(got.size()));
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(lines.place().where(), dir.file(name) + " line 4");
    }

    DataLines missing(dir.file("absent.tsv"), readkind::kCoverageTable);
    EXPECT_FALSE(missing.opened());
    EXPECT_EQ(missing.openError(), ENOENT);

    writeFile(dir.file("x"), text);
    runOk({"bzip2", dir.file("x")});
    EXPECT_NE(failureOf([&] { DataLines bz(dir.file("x.bz2"), readkind::kCoverageTable); }).find("bzip2"),
              std::string::npos);

    // A gzip stream cut in its middle.
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "row\t" + std::to_string(i * 7919) + "\n";
    writeFile(dir.file("big"), big);
    runOk({"gzip", dir.file("big")});
    const std::string whole = readFile(dir.file("big.gz"));
    writeFile(dir.file("cut.gz"), whole.substr(0, whole.size() / 2));
    DataLines cut(dir.file("cut.gz"), readkind::kCoverageTable);
    ASSERT_TRUE(cut.opened());
    const std::string failure = failureOf([&] {
        while (cut.next()) {
        }
    });
    EXPECT_EQ(failure.rfind("Error: Failed to read file " + dir.file("cut.gz") + ": ", 0), 0u) << failure;
    EXPECT_LT(cut.number(), 20000);
}

}  // namespace DataReader_test

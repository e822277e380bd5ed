/*
 * Writes coverage tables, matrices, target lists, value lists and panel dumps to temporary files,
 * and checks the text as well as what readCoverage makes of it. Most tests start from TwoTargets,
 * a two-row matrix whose targets and sample names come from a TargetRecords held beside it. Tables
 * go out through writeCoverage and come back through readCoverage, while hand-written tables probe
 * the reader's rules and its exact error text. The remaining tests cover joining two matrices by
 * sample, the plain text writers, the files of a panel, and writers that cannot open or finish
 * their output.
 */
#include "algo/cnv/CoverageTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "support/TestSupport.h"

namespace CoverageTable_test {

using namespace olvex::test;

namespace {

// chr1:100-200 "t1" and chr2:0-50 "t2" by samples s1, s2, s3.
struct TwoTargets {
    // Declared before matrix and so destroyed after it: the targets and names the matrix is given
    // come from here.
    TargetRecords records;
    std::unique_ptr<TargetWeightMatrix> matrix;

    // The list is row-major and must hold two values per sample name, because nothing checks its
    // length. With three names, row 1 starts at values[3].
    explicit TwoTargets(std::vector<double> values, std::vector<std::string> sampleNames = {"s1", "s2", "s3"}) {
        const int cols = static_cast<int>(sampleNames.size());
        std::vector<std::unique_ptr<double[]>> rows;
        for (int r = 0; r < 2; ++r) {
            rows.push_back(std::make_unique<double[]>(cols));
            for (int c = 0; c < cols; ++c) rows.back()[c] = values[r * cols + c];
        }
        matrix = std::make_unique<TargetWeightMatrix>(2, cols, std::move(rows));
        matrix->setTargets({records.addTarget({"chr1", 100, 200, "t1"}), records.addTarget({"chr2", 0, 50, "t2"})});
        std::vector<const char*> names;
        // The matrix gets the pointers addName returns, not those of the strings themselves, since
        // sampleNames is gone once the constructor returns.
        for (const std::string& n : sampleNames) names.push_back(records.addName(n.c_str(), n.size()));
        matrix->setColumnNames(std::move(names));
    }
};

// Copies the C strings into std::string so that comparisons go by text and not by pointer.
std::vector<std::string> namesOf(const TargetWeightMatrix& m) {
    return std::vector<std::string>(m.columnNames().begin(), m.columnNames().end());
}

}  // namespace

// The written table, byte for byte, and what the reader gives back from it:
// every value exactly, so a table read back gives the next panel the same
// counts.
TEST(CoverageTable, WriteAndReadBack) {
    TempDir dir;
    const std::string path = dir.file("table.tsv");
    // Values that a short number format would spoil: at six digits 1234567 turns into 1.23457e+06,
    // while 0.1 needs 17 digits to come back as the same double.
    TwoTargets t({1234567, 0.1, 0, 2.5, 1e-300, 7});
    t.matrix->writeCoverage(path.c_str());
    const std::string header =
        "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";
    EXPECT_EQ(header.size(), 85u);
    EXPECT_EQ(readFile(path), header +
                                  "\ts1\ts2\ts3\n"
                                  "chr1\t100\t200\tt1\t1234567\t0.10000000000000001\t0\n"
                                  "chr2\t0\t50\tt2\t2.5\t1e-300\t7\n");

    // Python's own parser reads the same doubles from the text.
    ASSERT_TRUE(requirePython("csv"));
    // The script drops the '#' lines, then the header row with rows[1:] and the four target fields
    // with r[4:], which leaves the values in row order.
    const std::string parsed =
        runOk({python3(), "-c",
               "import csv, sys\n"
               "rows = [r for r in csv.reader(open(sys.argv[1]), delimiter='\\t') if r[0][0] != '#']\n"
               "print(' '.join('%.17g' % float(v) for r in rows[1:] for v in r[4:]))",
               path});
    std::string want;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            // Room enough for any double: %.17g gives at most 24 characters, as in
            // -1.7976931348623157e+308, and a terminator.
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", t.matrix->get(r, c));
            // A space goes in front of every value but the first, matching the script's join.
            want += (want.empty() ? "" : " ") + std::string(text);
        }
    EXPECT_EQ(parsed, want + "\n");

    // The table was written with starts as stored, so it must be read as zero-based; with true
    // here, chr1's start of 100 would come back as 99.
    CoverageTable back = readCoverage(path.c_str(), false, true);
    ASSERT_EQ(back.matrix->rows(), 2);
    ASSERT_EQ(back.matrix->cols(), 3);
    EXPECT_EQ(namesOf(*back.matrix), (std::vector<std::string>{"s1", "s2", "s3"}));
    for (int r = 0; r < 2; ++r) {
        // The two matrices hold separate Target objects, so the fields are compared one by one.
        const Target& got = *back.matrix->targets()[r];
        const Target& want = *t.matrix->targets()[r];
        EXPECT_EQ(got.contig, want.contig);
        EXPECT_EQ(got.start, want.start);
        EXPECT_EQ(got.stop, want.stop);
        EXPECT_EQ(got.name, want.name);
        // Exact equality is meant here, with no tolerance: 17 significant digits are enough to
        // restore any double.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(back.matrix->get(r, c), t.matrix->get(r, c));
    }
    EXPECT_FALSE(back.matrix->rowMediansValid());
}

// The reader's rules on hand-written tables: every line read whole, or the
// read ends naming the file and the line.
TEST(CoverageTable, ReadCases) {
    struct Case {
        const char* what;
        const char* text;
        // When true, one is taken off the start and the stop stays: 11 to 20 in the file becomes
        // 10-20.
        bool oneBased;
        const char* error;                 // empty: read succeeds; {path} is the table's
        std::vector<std::string> targets;  // "contig:start-stop name"
        std::vector<double> values;        // row-major
    };
    const Case cases[] = {
        {"header without samples",
         "contig\tstart\tstop\tname\n",
         false,
         "Error: {path} line 1: Incomplete header in the input file.\n",
         {},
         {}},
        {"data before the header",
         "chr1\t1\t2\tt\t5\ncontig\tstart\tstop\tname\ts\n",
         false,
         "Error: {path} line 1: Ill-constructed input data file.\n",
         {},
         {}},
        {"comments only", "## one\n# two\n", false, "Error: {path}: Incorrect input target weights file.\n", {}, {}},
        {"empty file", "", false, "Error: {path}: Incorrect input target weights file.\n", {}, {}},
        {"names added after data",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t2\tt\t5\ncontig\tstart\tstop\tname\tb\n",
         false,
         "Error: {path} line 3: Ill-constructed input data file.\n",
         {},
         {}},
        {"blank lines skipped, extra fields ignored",
         "#c\ncontig\tstart\tstop\tname\ta\tb\n\nchr1\t30\t40\ty\t1\t2\t3\n  chr2\t5\t9\tz\t4\t5  \n\n \n",
         false,
         "",
         {"chr1:30-40 y", "chr2:5-9 z"},
         {1, 2, 4, 5}},
        {"a row short of a value",
         "#c\ncontig\tstart\tstop\tname\ta\tb\nchr1\t10\t20\tx\t1\n",
         false,
         "Error: {path} line 3: 5 fields, not the 6 of a target and 2 samples\n",
         {},
         {}},
        {"1-based starts", "contig\tstart\tstop\tname\ta\nchr1\t11\t20\tx\t0.5\n", true, "", {"chr1:10-20 x"}, {0.5}},
        {"leading zeros are decimal, values of any sign",
         "contig\tstart\tstop\tname\ta\tb\nchr1\t010\t0985\tx\t-3\t1e-3\n",
         false,
         "",
         {"chr1:10-985 x"},
         {-3, 0.001}},
        {"a 1-based start of 0",
         "contig\tstart\tstop\tname\ta\nchr1\t0\t20\tx\t1\n",
         true,
         "Error: {path} line 2: start \"0\" is not a whole number from 1 to 4294967295\n",
         {},
         {}},
        {"a negative start",
         "contig\tstart\tstop\tname\ta\nchr1\t-5\t20\tx\t1\n",
         false,
         "Error: {path} line 2: start \"-5\" is not a whole number from 0 to 4294967295\n",
         {},
         {}},
        {"a start past 32 bits",
         "contig\tstart\tstop\tname\ta\nchr1\t4294967296\t20\tx\t1\n",
         false,
         "Error: {path} line 2: start \"4294967296\" is not a whole number from 0 to 4294967295\n",
         {},
         {}},
        {"a hexadecimal stop",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t0x10\tx\t1\n",
         false,
         "Error: {path} line 2: stop \"0x10\" is not a whole number from 1 to 4294967295\n",
         {},
         {}},
        {"a signed stop",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t+9\tx\t1\n",
         false,
         "Error: {path} line 2: stop \"+9\" is not a whole number from 1 to 4294967295\n",
         {},
         {}},
        {"a stop not past the start",
         "contig\tstart\tstop\tname\ta\nchr1\t21\t20\tx\t1\n",
         true,
         "Error: {path} line 2: stop 20 is not past start 21\n",
         {},
         {}},
        {"a value NaN",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t20\tx\tnan\n",
         false,
         "Error: {path} line 2: a \"nan\" is not a finite decimal number\n",
         {},
         {}},
        {"an infinite value",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t20\tx\t-inf\n",
         false,
         "Error: {path} line 2: a \"-inf\" is not a finite decimal number\n",
         {},
         {}},
        {"a value with a letter behind",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t20\tx\t7x\n",
         false,
         "Error: {path} line 2: a \"7x\" is not a finite decimal number\n",
         {},
         {}},
        {"a value that is no number",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t20\tx\tNA\n",
         false,
         "Error: {path} line 2: a \"NA\" is not a finite decimal number\n",
         {},
         {}},
        {"a value past the doubles",
         "contig\tstart\tstop\tname\ta\nchr1\t1\t20\tx\t1e999\n",
         false,
         "Error: {path} line 2: a \"1e999\" is not a finite decimal number\n",
         {},
         {}},
        {"two header lines",
         "contig\tstart\tstop\tname\ta\ncontig\tstart\tstop\tname\tb\nc\t1\t2\tx\t7\t8\n",
         false,
         "",
         {"c:1-2 x"},
         {7, 8}},
    };
    TempDir dir;
    const std::string path = dir.file("in.tsv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.text);
        if (*c.error != '\0') {
            std::string want = c.error;
            // 6 is the length of "{path}". Each error text above must contain that mark, or find
            // returns npos and replace throws.
            want.replace(want.find("{path}"), 6, path);
            // The whole message is compared, so a change of wording in the reader shows up here.
            EXPECT_EQ(failureOf([&] { readCoverage(path.c_str(), c.oneBased, false); }), want);
            // A failed read leaves no table to compare.
            continue;
        }
        CoverageTable t = readCoverage(path.c_str(), c.oneBased, false);
        std::vector<std::string> targets;
        // Built from the stored target, so the start appears after the one-based shift.
        for (const Target* target : t.matrix->targets())
            targets.push_back(target->contig + ":" + std::to_string(target->start) + "-" +
                              std::to_string(target->stop) + " " + target->name);
        EXPECT_EQ(targets, c.targets);
        std::vector<double> values;
        for (int r = 0; r < t.matrix->rows(); ++r)
            for (int col = 0; col < t.matrix->cols(); ++col) values.push_back(t.matrix->get(r, col));
        EXPECT_EQ(values, c.values);
    }
    // Every failure is a std::runtime_error like every failure of a run, but
    // a file that cannot be opened or holds no row.
    writeFile(dir.file("h.tsv"), "contig\tstart\tstop\tname\n");
    EXPECT_THROW(readCoverage(dir.file("h.tsv").c_str(), false, true), std::runtime_error);
    // std::invalid_argument is a std::logic_error, not a std::runtime_error, so a handler for the
    // latter alone does not catch a missing file.
    EXPECT_THROW(readCoverage(dir.file("missing.tsv").c_str(), false, true), std::invalid_argument);
    EXPECT_EQ(failureOf([&] { readCoverage(dir.file("missing.tsv").c_str(), false, true); }),
              "Error: Failed to open file " + dir.file("missing.tsv") + ": No such file or directory\n");
}

// Samples are joined to the right of each row: row 0 holds 1, 2 and gains 5, 6, 7, and row 1 holds
// 3, 4 and gains 8, 9, 10. Both matrices must have the same two rows for this to make sense.
TEST(CoverageTable, AppendSamples) {
    TwoTargets a({1, 2, 3, 4}, {"a1", "a2"});
    TwoTargets b({5, 6, 7, 8, 9, 10}, {"b1", "b2", "b3"});
    // Done before the append, so that the flags checked below speak for the append and not for a
    // matrix whose medians were never computed.
    a.matrix->computeMedians("all");
    a.matrix->appendSamples(*b.matrix);
    EXPECT_EQ(a.matrix->cols(), 5);
    EXPECT_EQ(namesOf(*a.matrix), (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}));
    EXPECT_FALSE(a.matrix->rowMediansValid());
    EXPECT_FALSE(a.matrix->columnMediansValid());
    a.matrix->computeMedians("all");
    // One median per joined column, two from a and three from b.
    EXPECT_EQ(a.matrix->columnMedians().size(), 5u);
    std::vector<double> values;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 5; ++c) values.push_back(a.matrix->get(r, c));
    EXPECT_EQ(values, (std::vector<double>{1, 2, 5, 6, 7, 3, 4, 8, 9, 10}));
}

// The generic writers: matrices with and without a header and labels (an
// empty label leaves its line bare), target lists with 1-based starts, and
// value lists.
TEST(CoverageTable, TextWriters) {
    TempDir dir;
    // Stored column by column, so entry (r, c) is at 2 * c + r and row 0 reads 1, 2.5, 1234567.
    ColumnMajorMatrix m(2, 3, std::unique_ptr<double[]>(new double[6]{1, 4, 2.5, 5, 1234567, 1e-7}));
    struct Case {
        std::string header;
        std::vector<std::string> labels;
        const char* want;
    };
    // These writers keep six significant digits, unlike writeCoverage, so 1234567 loses its last
    // digits. An empty label drops its tab as well.
    const Case cases[] = {
        {"", {}, "1\t2.5\t1.23457e+06\n4\t5\t1e-07\n"},
        {"h1\th2", {"r1", "r2"}, "h1\th2\nr1\t1\t2.5\t1.23457e+06\nr2\t4\t5\t1e-07\n"},
        {"", {"", "r2"}, "1\t2.5\t1.23457e+06\nr2\t4\t5\t1e-07\n"},
    };
    for (const Case& c : cases) {
        // The same path serves every case, so each write must replace the earlier content.
        const std::string path = dir.file("m.txt");
        m.writeText(path.c_str(), c.header, c.labels);
        EXPECT_EQ(readFile(path), c.want);
    }
    TwoTargets t({0, 0, 0, 0, 0, 0});
    // Starts go out with one added and stops unchanged: 100-200 is written as 101 and 200.
    writeTargetList(dir.file("t.txt").c_str(), t.matrix->targets());
    EXPECT_EQ(readFile(dir.file("t.txt")), "chr1\t101\t200\tt1\nchr2\t1\t50\tt2\n");
    const double values[] = {0.5, 1234567, -2};
    writeValues(dir.file("v.txt").c_str(), values, 3);
    EXPECT_EQ(readFile(dir.file("v.txt")), "0.5\n1.23457e+06\n-2\n");
    // A count of -1 gives empty text and no error.
    writeValues(dir.file("none.txt").c_str(), values, -1);
    EXPECT_EQ(readFile(dir.file("none.txt")), "");
}

// A panel of 2 targets, 3 samples and 1 eigen-sample writes its nine files,
// also under a prefix longer than any fixed path buffer.
TEST(CoverageTable, PanelDump) {
    TwoTargets t({1, 2, 3, 4, 5, 7});
    auto panel = t.matrix->createPanelOfNormals(1);
    // Set by hand to numbers that print exactly, so both files can be compared as text.
    panel->targetVariances.reset(new double[2]{0.25, 0.5});
    panel->targetFactors = {10, 20};
    // The panel points at the matrix of t without owning it, so t has to outlive the dump.
    panel->fntControlMatrix = t.matrix.get();
    panel->logNormals = t.matrix.get();
    TargetRecords raw;
    // A target unlike those of t, so the raw list cannot be mistaken for either of the others.
    panel->rawTargets = {raw.addTarget({"chr3", 0, 9, "r"})};

    TempDir dir;
    // Linux limits a single file name to 255 bytes, so a path this long needs nested directories.
    const std::string deep = dir.file(std::string(120, 'a')) + "/" + std::string(120, 'b');
    runOk({"mkdir", "-p", deep});
    const std::string prefix = deep + "/p";
    // The code here fixes 243 characters, and the temporary directory has to supply the rest. If
    // it is too short, the test stops, as it would no longer show anything about long paths.
    ASSERT_GT(prefix.size(), 260u);
    panel->dump(prefix.c_str());
    auto lines = [&](const char* suffix) { return splitLines(readFile(prefix + suffix)).size(); };
    // One line per sample here, then one per target for the reduced counts and one per
    // eigen-sample for their inverse.
    EXPECT_EQ(lines("_inverse.txt"), 3u);
    EXPECT_EQ(lines("_reduced_counts.txt"), 2u);
    EXPECT_EQ(lines("_reduced_counts_inverse.txt"), 1u);
    EXPECT_EQ(lines("_singular.txt"), 2u);
    EXPECT_EQ(readFile(prefix + "_targetVar.txt"), "0.25\n0.5\n");
    EXPECT_EQ(readFile(prefix + "_targetFactor.txt"), "10\n20\n");
    const std::string targets = "chr1\t101\t200\tt1\nchr2\t1\t50\tt2\n";
    EXPECT_EQ(readFile(prefix + "_logNormTargetList.txt"), targets);
    EXPECT_EQ(readFile(prefix + "_rawTargetList.txt"), "chr3\t1\t9\tr\n");
    EXPECT_EQ(readFile(prefix + "_targetList.txt"), targets);
    // The directory was created for this dump, so the count also catches a file written in excess.
    EXPECT_EQ(splitLines(runOk({"ls", deep})).size(), 9u);
}

// Every writer fails with the path and the system's reason, whether the
// file cannot be created or its bytes cannot be written.
TEST(CoverageTable, WriteFailures) {
    TempDir dir;
    TwoTargets t({1, 2, 3, 4, 5, 6});
    const double values[] = {1};
    struct Writer {
        const char* what;
        // Takes only the path; the lambdas below hold t and values by reference, so both must
        // outlive the table.
        std::function<void(const char*)> write;
    };
    const Writer writers[] = {
        {"writeCoverage", [&](const char* p) { t.matrix->writeCoverage(p); }},
        {"writeText", [&](const char* p) { t.matrix->writeText(p, "", {}); }},
        {"writeTargetList", [&](const char* p) { writeTargetList(p, t.matrix->targets()); }},
        {"writeValues", [&](const char* p) { writeValues(p, values, 1); }},
    };
    // The parent directories do not exist, so opening already fails.
    const std::string unwritable = dir.file("no/such/dir.txt");
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(failureOf([&] { w.write(unwritable.c_str()); }),
                  "Error: CNV: Failed to open file " + unwritable + ": No such file or directory\n");
        // On Linux /dev/full opens normally but refuses every write. Output this small waits in
        // the buffer until the file is closed, which is why the error names the close. A writer
        // that ignored the result of closing would report success here.
        EXPECT_EQ(failureOf([&] { w.write("/dev/full"); }),
                  "Error: CNV: Failed to close file /dev/full: No space left on device\n");
    }
}

}  // namespace CoverageTable_test

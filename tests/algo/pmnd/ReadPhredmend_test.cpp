// Loading calibration tables into ReadPhredmend, building its lookup tables
// and rewriting qualities with them.
#include "algo/pmnd/ReadPhredmend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/pmnd/AlignQualBase.h"
#include "base/coop/thread_coop.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadPhredmend_test {

using namespace olvex::test;

namespace {

const std::string kGolden = dataPath("pmnd/golden_table.txt");

// Replaces the first match, so a pattern that occurs twice must carry enough context to hit the
// right one. A pattern that is absent records a test failure and hands the text back unedited, so
// the caller still runs but on an unchanged table.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The Arguments section of a table with the given maximum cycle, then an
// empty Quantized section of 0 rows.
std::string tableHead(int maxCycle = 500) {
    // The 17 on the count line must match the argument rows that follow, and the blank line closes
    // the section. The context sizes bind the rows given to table(): mismatch contexts have 2
    // letters, insertion contexts 3. The Quantized section has no rows, so tests that need some
    // raise its count and insert them after its header.
    std::string t =
        "#:ZELKORIN_PMND_TABLE.V1:5\n"
        "#:ZELKORIN_PMND_TABLE:2:17;\n"
        "#:ZELKORIN_PMND_TABLE:Arguments:Recalibration argument collection values used in this run\n"
        "Argument\tValue\n"
        "binary_tag_name\tnull\n"
        "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n"
        "default_platform\tnull\n"
        "deletions_default_quality\t45\n"
        "force_platform\tnull\n"
        "indels_context_size\t3\n"
        "insertions_default_quality\t45\n"
        "low_quality_tail\t2\n"
        "maximum_cycle_value\t" +
        std::to_string(maxCycle) +
        "\n"
        "mismatches_context_size\t2\n"
        "mismatches_default_quality\t-1\n"
        "no_standard_covs\tfalse\n"
        "quantizing_levels\t16\n"
        "recalibration_report\tnull\n"
        "run_without_dbsnp\tfalse\n"
        "solid_nocall_strategy\tTHROW_EXCEPTION\n"
        "solid_recal_mode\tSET_Q_ZERO\n"
        "\n"
        "#:ZELKORIN_PMND_TABLE:3:0\n"
        "#:ZELKORIN_PMND_TABLE:Quantized:Quality quantization map\n"
        "QualityScore\tCount\tQuantizedScore\n"
        "\n";
    return t;
}

// Formats one section as count line, name line, header, rows and a closing blank line. The row
// count comes from the vector and so agrees with the rows, while cols is plain text that must
// match the number of tab-separated names in header.
std::string section(const char* cols, const char* name, const char* header, const std::vector<std::string>& rows) {
    std::string t = std::string("#:ZELKORIN_PMND_TABLE:") + cols + ":" + std::to_string(rows.size()) +
                    "\n#:ZELKORIN_PMND_TABLE:" + name + ":\n" + header + "\n";
    for (const auto& r : rows) t += r + "\n";
    return t + "\n";
}

// A whole table from its three row sections.
std::string table(const std::vector<std::string>& rt0, const std::vector<std::string>& rt1,
                  const std::vector<std::string>& rt2, int maxCycle = 500) {
    // The loader checks section names by position, so the order here is fixed. RecalTable2 has two
    // more columns because context and cycle rows share it and are told apart by CovariateName.
    return tableHead(maxCycle) +
           section("6", "RecalTable0",
                   "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", rt0) +
           section("6", "RecalTable1", "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors",
                   rt1) +
           section("8", "RecalTable2",
                   "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
                   "Observations\tErrors",
                   rt2);
}

// Result of one load attempt. The model is kept even when init() threw, so failure has to be
// checked before the rows or tables are looked at.
struct Loaded {
    std::unique_ptr<ReadPhredmend> model;
    std::string err;      // standard error of the load
    std::string failure;  // what() of the load's exception, empty when it loaded
};

// Separates the constructor from init() so that configure can change args before init() reads the
// file and builds from them. With raw the rows stay and nothing is built; with delayed the
// building is left to a later delayed_init().
Loaded load(const std::string& path, bool raw, bool delayed = false, void (*configure)(ReadPhredmend&) = nullptr) {
    Loaded l;
    l.model = std::make_unique<ReadPhredmend>(path, raw);
    if (configure) configure(*l.model);
    // Capture must end on both paths, so the exception is caught here and the text fetched after
    // the catch. Messages go to standard error while the exception carries the general failure,
    // and the tests compare the two separately.
    testing::internal::CaptureStderr();
    try {
        l.model->init(delayed);
    } catch (const std::exception& e) {
        l.failure = e.what();
    }
    l.err = testing::internal::GetCapturedStderr();
    return l;
}

Loaded loadText(const TempDir& dir, const std::string& text, bool raw = false,
                void (*configure)(ReadPhredmend&) = nullptr) {
    // The fixed name means a second call with the same directory overwrites the first table.
    // AggregatesInTextualOrder relies on the name when it passes the file to its Python script.
    const std::string path = dir.file("t.table");
    writeFile(path, text);
    return load(path, raw, false, configure);
}

// A count of 0 leaves the pool without workers, which is how the serial build below uses it.
void startWorkers(thread_coop& pool, int count) {
    for (int i = 0; i < count; ++i) pool.startWorker([] {});
}

void stopWorkers(thread_coop& pool) { pool.stopWorkers(); }

// Tables lie in one flat array, three slots per read group: mismatch, insertion, deletion. Read
// group 2, insertion, is slot 3 * 2 + 1 = 7. The result is null when that event has no rows, and
// the model keeps ownership.
const uint8_t* lookup(const ReadPhredmend& m, int index, int event) { return m.lookupTables[3 * index + event].get(); }

}  // namespace

// ------------------------------------------------------------------ loading

TEST(ReadPhredmendLoad, WriterTableLoadsRowForRow) {
    // Raw mode, so the parsed rows can be compared with the file before building would release
    // them.
    Loaded l = load(kGolden, true);
    ASSERT_EQ(l.failure, "");
    EXPECT_EQ(l.err, "");
    const ReadPhredmend& m = *l.model;
    EXPECT_EQ(m.args.maximum_cycle_value, 5);
    EXPECT_EQ(m.args.default_platform, "ILLUMINA");
    EXPECT_TRUE(m.args.no_standard_covs);
    EXPECT_EQ(m.args.quantizing_levels, 4);
    EXPECT_EQ(m.args.covariate, (std::vector<std::string>{"ReadGroupCovariate", "QualityScoreCovariate",
                                                          "ContextCovariate", "CycleCovariate"}));
    // One entry for each quality 0 to 93, so a quality can index the map directly.
    ASSERT_EQ(m.quantizationMap.size(), 94u);
    EXPECT_EQ(m.quantizationMap[0], 14);
    EXPECT_EQ(m.quantizationMap[30], 28);
    EXPECT_EQ(m.quantizationCounts[20], 400);

    ASSERT_EQ(m.readGroupRows.size(), 3u);
    // The file's row is 23.0000, 23.3724, 1000, 10.00. EstimatedQReported becomes reportedQuality,
    // while the EmpiricalQuality of 23.0000 is not taken over: the field stays at -1. Errors are
    // fixed point with 24 fraction bits, hence 10 << 24.
    const PmndDataUnit& rgA = m.readGroupRows.at("rgA").at(ReadPhredmend::MISMATCH);
    EXPECT_DOUBLE_EQ(rgA.reportedQuality, 23.3724);
    EXPECT_EQ(rgA.observations, 1000u);
    EXPECT_EQ(rgA.errors, 10u << 24);
    EXPECT_EQ(rgA.empiricalQuality, -1.0);
    // Insertion rows are stored by tag character: QualityScore 45 is 78.
    EXPECT_EQ(m.qualityRows.at("rgB").at(ReadPhredmend::INSERTION).count(78), 1u);
    EXPECT_DOUBLE_EQ(m.qualityRows.at("rgB").at(ReadPhredmend::INSERTION).at(78).reportedQuality, 45.0);
    // Fractional error counts survive the load: with 24 fraction bits 2.25 is held as 37748736.
    EXPECT_EQ(m.qualityRows.at("pb").at(ReadPhredmend::MISMATCH).at(10).errors, pmndErrorsToFixed(2.25));
    // Insertion contexts have three letters here, as indels_context_size is 3, against two for
    // mismatches.
    EXPECT_EQ(m.contextRows.at("rgA").at(ReadPhredmend::INSERTION).at(78).count("ACG"), 1u);
    EXPECT_EQ(m.cycleRows.at("pb").at(ReadPhredmend::MISMATCH).at(10).size(), 2u);
    // The span of cycles found in the rows, not the configured maximum, sets the cycle width of
    // the built tables.
    EXPECT_EQ(m.minCycleSeen, -5);
    EXPECT_EQ(m.maxCycleSeen, 5);
    const auto& b = m.bounds.at("rgA");
    // Lowest and highest quality per event, in the order mismatch, insertion, deletion. Insertions
    // use tag characters, so 45 gives 45 + 33 = 78 at both ends. An event without quality rows
    // keeps the default bounds.
    EXPECT_EQ(b[0], (ReadPhredmend::DimensionIndex{20, 30}));
    EXPECT_EQ(b[1], (ReadPhredmend::DimensionIndex{78, 78}));
    EXPECT_EQ(b[2], (ReadPhredmend::DimensionIndex{}));
    // Raw: rows kept, no indexes, nothing built.
    EXPECT_TRUE(m.readGroupIndex.empty());
    EXPECT_TRUE(m.lookupTables.empty());
}

TEST(ReadPhredmendLoad, BuiltModelIndexesReadGroupsAndFreesRows) {
    Loaded l = load(kGolden, false);
    ASSERT_EQ(l.failure, "");
    ReadPhredmend& m = *l.model;
    ASSERT_EQ(m.readGroupIndex.size(), 3u);
    std::vector<int> indexes;
    // Which read group gets which index is left open. Sorting the values checks just that they are
    // 0, 1 and 2 without gaps or repeats, as needed to address lookupTables by 3 * index + event.
    for (const auto& [name, j] : m.readGroupIndex) indexes.push_back(j);
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
    // Three events for each of three read groups; slots without a table are still counted and hold
    // null.
    EXPECT_EQ(m.lookupTables.size(), 9u);
    EXPECT_TRUE(m.readGroupRows.empty());
    EXPECT_TRUE(m.qualityRows.empty());
    EXPECT_TRUE(m.bounds.empty());
    // A null platform is accepted for a known read group. An unknown name and an unknown platform
    // text both give -1, the index that recalibrate() refuses, so a caller can pass the result on
    // without testing it first.
    EXPECT_EQ(m.mapReadGroup("rgA", nullptr), m.readGroupIndex.at("rgA"));
    EXPECT_EQ(m.mapReadGroup("nope", nullptr), -1);
    EXPECT_EQ(m.mapReadGroup("pb", "PacBio-RS"), m.readGroupIndex.at("pb"));
    EXPECT_EQ(m.tablePlatform[m.readGroupIndex.at("pb")], 2);
    EXPECT_EQ(m.mapReadGroup("rgA", "ZZZ"), -1);
    // pb has mismatch rows only: no insertion or deletion table.
    const int pb = m.readGroupIndex.at("pb");
    EXPECT_NE(lookup(m, pb, 0), nullptr);
    EXPECT_EQ(lookup(m, pb, 1), nullptr);
    // The quality range 10..93, 17 contexts, cycles -5..5 plus the missing key.
    EXPECT_EQ(m.lookupSizes[3 * pb], size_t((93 - 10 + 2) * 17 * 12 + 1));
}

// One edit of the golden table with the complete standard error it must cause, compared as a
// whole, so an additional message fails the case too.
struct BadTable {
    const char* what;
    const char* from;  // text of the golden table to replace ("" = whole file)
    const char* to;
    const char* message;  // expected standard error; "@" stands for the path
};

TEST(ReadPhredmendLoad, MalformedTablesPrintTheirMessageAndFail) {
    const std::string golden = readFile(kGolden);
    // Each case makes a single edit, so the message can come from that edit alone. The bad flag
    // expects no message, just the exception. The case without the last blank line shows that the
    // line is part of the format. The "sixth table" case raises the count to 6 without adding a
    // section, so reading runs into the end of the file.
    const BadTable cases[] = {
        {"empty file", "", "", "Error: failed to read table file @\n"},
        {"first line without table count", "#:ZELKORIN_PMND_TABLE.V1:5\n", "#:ZELKORIN\n",
         "Error: wrong format for quality table\nError: @ line 1: the first line takes 3 or more pieces separated by "
         "':'\n"},
        {"count line with 3 pieces", "#:ZELKORIN_PMND_TABLE:3:94\n", "#:ZELKORIN_PMND_TABLE:3\n",
         "Error: wrong format for quality table\nError: @ line 23: a table's count line takes 4 or more pieces "
         "separated by ':'\n"},
        {"name line with 2 pieces", "#:ZELKORIN_PMND_TABLE:Quantized:Quality quantization map\n", "#:Quantized\n",
         "Error: wrong format for quality table\nError: @ line 24: a table's name line takes 3 or more pieces "
         "separated by ':'\n"},
        {"tables out of order", "#:ZELKORIN_PMND_TABLE:Quantized:", "#:ZELKORIN_PMND_TABLE:RecalTable0:",
         "Error: expecting 1-th table Quantized but got RecalTable0\n"},
        {"wrong column count", "#:ZELKORIN_PMND_TABLE:3:94\n", "#:ZELKORIN_PMND_TABLE:4:94\n",
         "Error: there should be 3 columns but got 4 in this table: Quantized\n"},
        {"too few tokens", "rgA\t30\tM\t30.00\t600\t1.50\n", "rgA\t30\tM\t30.00\t600\n",
         "Error: there should be 6 tokens in this line: rgA\t30\tM\t30.00\t600\n"},
        {"unknown event", "pb\tM\t11.0000", "pb\tX\t11.0000", "Error: invalid operation X\n"},
        {"context length", "rgA\t20\tCA\tContext", "rgA\t20\tACG\tContext",
         "Error: length of context ACG does not meet the requirement in this line: "
         "rgA\t20\tACG\tContext\tM\t20.00\t400\t8.50\n"},
        {"flag neither true nor false", "no_standard_covs\ttrue", "no_standard_covs\tyes", ""},
        {"rows missing at the end", "pb\t10\t5\tCycle\tM\t10.00\t25\t0.25\n\n", "",
         "Error: table file terminates prematurely: @\n"},
        {"no blank line after the last table", "pb\t10\t5\tCycle\tM\t10.00\t25\t0.25\n\n",
         "pb\t10\t5\tCycle\tM\t10.00\t25\t0.25\n", "Error: failed to read table file @\n"},
        {"sixth table", "#:ZELKORIN_PMND_TABLE.V1:5\n", "#:ZELKORIN_PMND_TABLE.V1:6\n",
         "Error: failed to read table file @\n"},
        {"negative row count", "#:ZELKORIN_PMND_TABLE:3:94\n", "#:ZELKORIN_PMND_TABLE:3:-1\n",
         "Error: wrong format for quality table\nError: @ line 23: row count \"-1\" is not a whole number from 0 to "
         "2147483647\n"},
        // Each argument that shapes the tables is refused on its own line.
        {"context length 0", "mismatches_context_size\t2", "mismatches_context_size\t0",
         "Error: wrong format for quality table\nError: @ line 14: mismatches_context_size \"0\" is not a whole "
         "number from 1 to 15\n"},
        {"context length 16", "indels_context_size\t3", "indels_context_size\t16",
         "Error: wrong format for quality table\nError: @ line 10: indels_context_size \"16\" is not a whole "
         "number from 1 to 15\n"},
        {"negative cycle bound", "maximum_cycle_value\t5", "maximum_cycle_value\t-5",
         "Error: wrong format for quality table\nError: @ line 13: maximum_cycle_value \"-5\" is not a whole "
         "number from 0 to 536870911\n"},
    };
    TempDir dir;
    const std::string path = dir.file("bad.table");
    for (const BadTable& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty from selects an empty file. It can't go through replaceOnce(), because find("")
        // matches at position 0 and the golden table would come back whole.
        writeFile(path, *c.from ? replaceOnce(golden, c.from, c.to) : std::string());
        Loaded l = load(path, false);
        std::string want = c.message;
        // The path depends on the temporary directory and is known at run time only, so it is
        // filled in here. One replacement is enough because a message holds at most one "@".
        if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
        EXPECT_EQ(l.err, want);
        // The exception text is the same for each of these faults; the cause is told apart by
        // standard error alone.
        EXPECT_EQ(l.failure, "Error: Phredmend failed to load table file " + path);
    }

    // A table beyond the fifth is refused by name.
    writeFile(path, replaceOnce(golden, "#:ZELKORIN_PMND_TABLE.V1:5\n", "#:ZELKORIN_PMND_TABLE.V1:6\n") +
                        "#:ZELKORIN_PMND_TABLE:2:0\n#:ZELKORIN_PMND_TABLE:Extra:\nA\tB\n\n");
    Loaded extra = load(path, false);
    EXPECT_EQ(extra.err, "Error: unsupported table Extra\n");
    EXPECT_NE(extra.failure, "");

    // A file that can't be opened adds the system's error text on standard error, but throws the
    // same general message as a malformed one.
    Loaded missing = load(dir.file("absent.table"), false);
    EXPECT_EQ(missing.err, "Error: Failed to open file " + dir.file("absent.table") + ": No such file or directory\n");
    EXPECT_EQ(missing.failure, "Error: Phredmend failed to load table file " + dir.file("absent.table"));
}

// Values a table cannot hold: no number, not finite, a negative count or
// outside its range. Each is refused naming the file, the line and the
// column, and the load fails: none is applied to every base quality.
TEST(ReadPhredmendLoad, ValuesOutOfTheirRangeNameFileAndLine) {
    const std::string golden = readFile(kGolden);
    struct BadValue {
        const char* what;
        const char* from;  // golden text replaced once
        const char* to;
        long line;
        const char* message;  // after "Error: PATH line N: "
    } cases[] = {
        {"reported quality inf", "rgA\tM\t23.0000\t23.3724\t", "rgA\tM\t23.0000\tinf\t", 124,
         "EstimatedQReported \"inf\" is not a finite decimal number from 0 to 93"},
        {"reported quality 1e308", "rgA\tM\t23.0000\t23.3724\t", "rgA\tM\t23.0000\t1e308\t", 124,
         "EstimatedQReported \"1e308\" is not a finite decimal number from 0 to 93"},
        {"reported quality -3", "pb\tM\t11.0000\t10.7918\t", "pb\tM\t11.0000\t-3\t", 128,
         "EstimatedQReported \"-3\" is not a finite decimal number from 0 to 93"},
        {"errors nan", "rgA\tM\t23.0000\t23.3724\t1000\t10.00", "rgA\tM\t23.0000\t23.3724\t1000\tnan", 124,
         "Errors \"nan\" is not a finite decimal number from 0 to 1099511627776"},
        {"errors 1e308", "rgA\t30\tM\t30.00\t600\t1.50", "rgA\t30\tM\t30.00\t600\t1e308", 135,
         "Errors \"1e308\" is not a finite decimal number from 0 to 1099511627776"},
        {"errors -3", "rgA\t30\tM\t30.00\t600\t1.50", "rgA\t30\tM\t30.00\t600\t-3", 135,
         "Errors \"-3\" is not a finite decimal number from 0 to 1099511627776"},
        {"observations -3", "rgA\t30\tM\t30.00\t600\t1.50", "rgA\t30\tM\t30.00\t-3\t1.50", 135,
         "Observations \"-3\" is not a whole number from 0 up"},
        {"observations 1e308", "rgA\t30\tGC\tContext\tM\t30.00\t600", "rgA\t30\tGC\tContext\tM\t30.00\t1e308", 147,
         "Observations \"1e308\" is not a whole number from 0 up"},
        {"observations abc", "pb\t10\t5\tCycle\tM\t10.00\t25\t", "pb\t10\t5\tCycle\tM\t10.00\tabc\t", 161,
         "Observations \"abc\" is not a whole number from 0 up"},
        {"empirical quality nan", "rgA\t20\tCA\tContext\tM\t20.00", "rgA\t20\tCA\tContext\tM\tnan", 145,
         "EmpiricalQuality \"nan\" is not a finite decimal number from 0 to 93"},
        {"quality score abc", "rgA\t20\tM\t20.00\t400", "rgA\tabc\tM\t20.00\t400", 133,
         "QualityScore \"abc\" is not a whole number"},
        {"cycle 1.5", "rgA\t20\t1\tCycle", "rgA\t20\t1.5\tCycle", 152, "CovariateValue \"1.5\" is not a whole number"},
        {"covariate name", "rgA\t20\t1\tCycle", "rgA\t20\t1\tCycles", 152,
         "CovariateName \"Cycles\" is neither Context nor Cycle"},
        {"errors above observations", "rgA\t30\tM\t30.00\t600\t1.50", "rgA\t30\tM\t30.00\t600\t600.5", 135,
         "Errors \"600.5\" is more than Observations \"600\""},
        {"errors above observations of a covariate row", "pb\t10\t5\tCycle\tM\t10.00\t25\t0.25",
         "pb\t10\t5\tCycle\tM\t10.00\t25\t26.00", 161, "Errors \"26.00\" is more than Observations \"25\""},
        {"errors above observations of a read-group row", "rgA\tM\t23.0000\t23.3724\t1000\t10.00",
         "rgA\tM\t23.0000\t23.3724\t1000\t1001", 124, "Errors \"1001\" is more than Observations \"1000\""},
        {"quantized count -3", "\n0\t10\t14\n", "\n0\t-3\t14\n", 26, "Count \"-3\" is not a whole number from 0 up"},
        {"quantized score 300", "\n10\t50\t14\n", "\n10\t50\t300\n", 36,
         "QuantizedScore \"300\" is not a whole number from 0 to 93"},
        {"argument abc", "deletions_default_quality\t45", "deletions_default_quality\tabc", 8,
         "deletions_default_quality \"abc\" is not a whole number from -128 to 127"},
        {"argument beyond its type", "low_quality_tail\t2", "low_quality_tail\t300", 12,
         "low_quality_tail \"300\" is not a whole number from -128 to 127"},
        {"table count", "#:ZELKORIN_PMND_TABLE.V1:5\n", "#:ZELKORIN_PMND_TABLE.V1:five\n", 1,
         "table count \"five\" is not a whole number from 0 to 2147483647"},
        {"row count", "#:ZELKORIN_PMND_TABLE:6:8\n", "#:ZELKORIN_PMND_TABLE:6:8x\n", 130,
         "row count \"8x\" is not a whole number from 0 to 2147483647"},
    };
    TempDir dir;
    const std::string path = dir.file("bad.table");
    for (const BadValue& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, replaceOnce(golden, c.from, c.to));
        Loaded l = load(path, false);
        // Compared in full: the load stops at the first refused value, with one message and no
        // follow-up such as the "wrong format" line of the other malformed tables.
        EXPECT_EQ(l.err, "Error: " + path + " line " + std::to_string(c.line) + ": " + c.message + "\n");
        EXPECT_EQ(l.failure, "Error: Phredmend failed to load table file " + path);
    }
    // The golden table itself loads without a word.
    Loaded good = load(kGolden, false);
    EXPECT_EQ(good.failure, "");
    EXPECT_EQ(good.err, "");
}

// Applied with -q through the executable: the run is refused before any
// read is written, naming the table and line; none of these tables changes
// a base quality.
TEST(ReadPhredmendLoad, BadTableValueFailsTheRunThatAppliesIt) {
    const struct {
        const char* label;
        const char* from;
        const char* to;
        const char* message;  // after "PATH line "
    } cases[] = {
        {"reported quality inf", "rgA\tM\t23.0000\t23.3724\t", "rgA\tM\t23.0000\tinf\t",
         "124: EstimatedQReported \"inf\" is not a finite decimal number from 0 to 93"},
        {"more errors than observations", "rgA\t30\tM\t30.00\t600\t1.50", "rgA\t30\tM\t30.00\t600\t601",
         "135: Errors \"601\" is more than Observations \"600\""},
        {"negative observations", "rgA\t30\tM\t30.00\t600\t1.50", "rgA\t30\tM\t30.00\t-600\t1.50",
         "135: Observations \"-600\" is not a whole number from 0 up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh directory for each case, so an out.bam left by one case can't affect the check
        // for the next.
        TempDir dir;
        // Hides the table() helper inside this loop, where tables come from the golden file.
        const std::string table = dir.file("bad.table");
        writeFile(table, replaceOnce(readFile(kGolden), c.from, c.to));
        const std::string out = dir.file("out.bam");
        const CommandResult r = run({olvexBin(), "-q", table, "-r", dataPath("pmnd/small/ref.fa"), "-i",
                                     dataPath("pmnd/small/small.bam"), "--algo", "Bamsink", out});
        EXPECT_NE(r.status, 0);
        // Searches instead of comparing the whole text, because the executable may print other
        // lines around the message.
        EXPECT_NE(r.err.find(table + " line " + c.message), std::string::npos) << r.err;
        // A nonzero status alone would still allow a partly written file. Its absence shows that
        // the table is refused before the output is created.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(ReadPhredmendLoad, SkippedRowsWarnAndTheLoadGoesOn) {
    TempDir dir;
    // Both limits are approached from each side. Mismatch quality 93 is the highest kept.
    // Insertion quality 61 becomes 61 + 33 = 94 and is skipped, while 45 becomes 78 and stays.
    // With maximum_cycle_value 500, cycle -501 is skipped and 500 is kept.
    const std::string text =
        table({"rg1\tM\t20.0000\t20.0000\t100\t1.00", "rg1\tI\t45.0000\t45.0000\t100\t0.00"},
              {"rg1\t93\tM\t30.00\t10\t0.00", "rg1\t61\tI\t30.00\t10\t0.00", "rg1\t45\tI\t45.00\t10\t0.00"},
              {"rg1\t20\t-501\tCycle\tM\t20.00\t10\t0.00", "rg1\t20\t500\tCycle\tM\t20.00\t10\t0.00"});
    Loaded l = loadText(dir, text, true);
    ASSERT_EQ(l.failure, "");
    EXPECT_EQ(l.err,
              "Warning: skip this large score 61 in this line: rg1\t61\tI\t30.00\t10\t0.00\n"
              "Warning: skip this large cycle -501 in this line: rg1\t20\t-501\tCycle\tM\t20.00\t10\t0.00\n");
    const ReadPhredmend& m = *l.model;
    EXPECT_EQ(m.qualityRows.at("rg1").at(ReadPhredmend::MISMATCH).count(93), 1u);
    // Just the entry at 78 remains; the row for 61 left nothing behind.
    EXPECT_EQ(m.qualityRows.at("rg1").at(ReadPhredmend::INSERTION).size(), 1u);
    // Both ends are 500, so the skipped cycle -501 did not widen the span. If it had, the built
    // tables would gain a thousand unused cycle columns.
    EXPECT_EQ(m.minCycleSeen, 500);
    EXPECT_EQ(m.maxCycleSeen, 500);
}

TEST(ReadPhredmendLoad, QuantizedRowsBeyondTheMapAreReported) {
    TempDir dir;
    // The count goes from 0 to 2 together with the two inserted rows. The map gets one entry per
    // declared row, so its valid scores are 0 and 1.
    std::string text = table({"rg1\tM\t20.0000\t20.0000\t100\t1.00"}, {}, {});
    text = replaceOnce(text, "#:ZELKORIN_PMND_TABLE:3:0\n", "#:ZELKORIN_PMND_TABLE:3:2\n");
    text = replaceOnce(text, "QualityScore\tCount\tQuantizedScore\n",
                       "QualityScore\tCount\tQuantizedScore\n1\t5\t7\n2\t9\t3\n");
    Loaded l = loadText(dir, text, true);
    ASSERT_EQ(l.failure, "");
    // Score 2 lies past the end of the two-entry map. The row is reported with "Error" and
    // dropped, yet the load succeeds, unlike the malformed tables above. Score 1 is stored at
    // index 1, and index 0, which has no row, stays 0.
    EXPECT_EQ(l.err, "Error: the quantization level 2 exceeds the maximum 2 in this line: 2\t9\t3\n");
    EXPECT_EQ(l.model->quantizationMap, (std::vector<uint8_t>{0, 7}));
    EXPECT_EQ(l.model->quantizationCounts, (std::vector<int64_t>{0, 5}));
}

TEST(ReadPhredmendLoad, ThreeTablesLoadReadGroupRowsOnly) {
    TempDir dir;
    std::string text = table({"rg1\tM\t20.0000\t20.0000\t100\t1.00"}, {"rg1\t20\tM\t20.00\t100\t1.00"}, {});
    // The count of 3 stands for Arguments, Quantized and RecalTable0, so the loader stops after
    // the read-group rows.
    text = replaceOnce(text, "#:ZELKORIN_PMND_TABLE.V1:5\n", "#:ZELKORIN_PMND_TABLE.V1:3\n");
    text = text.substr(0, text.find("#:ZELKORIN_PMND_TABLE:6:1\n#:ZELKORIN_PMND_TABLE:RecalTable1"));
    Loaded l = loadText(dir, text);
    ASSERT_EQ(l.failure, "");
    ReadPhredmend& m = *l.model;
    ASSERT_EQ(m.readGroupIndex.size(), 1u);
    // One-byte tables: min 255 > max 0.
    EXPECT_EQ(m.lookupSizes[0], 1u);
    EXPECT_EQ(m.tableBounds[0], (ReadPhredmend::DimensionIndex{}));
}

TEST(ReadPhredmendLoad, LineLengthLimit) {
    TempDir dir;
    const std::string golden = readFile(kGolden);
    // 4093 characters before the newline still load (an unknown argument key
    // is ignored); 4094 do not.
    for (int len : {4093, 4094}) {
        SCOPED_TRACE(len);
        // Two characters for "x" and the tab plus len - 2 letters make exactly len characters
        // before the newline.
        const std::string row = std::string("x\t") + std::string(size_t(len - 2), 'v') + "\n";
        // The additional argument row needs a count of 18; with 17 the load would fail for another
        // reason than the length.
        std::string text = replaceOnce(golden, "#:ZELKORIN_PMND_TABLE:2:17;\n", "#:ZELKORIN_PMND_TABLE:2:18;\n");
        text = replaceOnce(text, "Argument\tValue\n", "Argument\tValue\n" + row);
        Loaded l = loadText(dir, text);
        if (len == 4093) {
            EXPECT_EQ(l.failure, "");
        } else {
            // The length limit has its own exception text and does not end in the general "failed
            // to load table file" message.
            EXPECT_EQ(l.failure, "Error: Recal table line is too long\n");
        }
    }
}

// ----------------------------------------------------------------- building

TEST(ReadPhredmendBuild, PoolAndNoPoolBuildIdenticalTables) {
    // A model with many read groups, each with its own counts.
    TempDir dir;
    // Counting tables are filled by hand and saved with the model's own writer, giving a large
    // valid file without reads. The maximum cycle of 20 gives 2 * 20 + 1 = 41 cycles, matching the
    // next(41) below.
    AlignQualBase counts;
    counts.setMaxCycle(20);
    uint64_t seed = 12345;
    // A linear congruential generator with a fixed start, so each run builds the same tables. The
    // shift drops the low bits, which repeat with short periods in this kind of generator.
    const auto next = [&seed](uint64_t mod) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % mod;
    };
    for (int r = 0; r < 24; ++r) {
        const std::string name = "rg" + std::to_string(r);
        counts.getRGId(name.c_str(), nullptr, "ILLUMINA");
    }
    for (size_t slot = 0; slot < counts.slots.size(); ++slot) {
        // The counts object owns each new table; t is a borrowed pointer used to fill it.
        counts.tables[slot] = counts.newTable();
        PmndDataUnit* t = counts.tables[slot].get();
        for (int e = 0; e < 3; ++e) {
            const int offset = e ? 33 : 0;
            PmndDataUnit* block = t + counts.blockOffset(e);
            for (int n = 0; n < 40; ++n) {
                // Mismatch qualities are drawn from 5 to 44. Insertions and deletions are stored
                // as tag characters, so their offset of 33 moves the range to 38 to 77.
                const int s = offset + 5 + int(next(40));
                if (s > 93) continue;
                const uint64_t obs = 50 + next(5000);
                // At most a tenth of the observations, rounded down, are errors. This keeps Errors
                // at or below Observations, a relation the loader enforces row by row.
                const double err = double(next(obs / 10 + 1));
                // The same draw goes into the read-group, quality, context and cycle cells, as
                // real counting would do. The higher levels thus remain the sums of what was added
                // below them.
                const auto add = [&](PmndDataUnit& c) {
                    c.observations += obs;
                    c.errors += pmndErrorsToFixed(err);
                };
                add(block[0]);
                add(block[1 + s]);
                // Drawing from contextWidth(e) - 1 values leaves out the last column of the
                // context row.
                add(block[counts.contextCellsOffset() + s * counts.contextWidth(e) +
                          int(next(uint64_t(counts.contextWidth(e) - 1)))]);
                add(block[counts.cycleCellsOffset(e) + s * counts.cycleWidth() + int(next(41))]);
            }
        }
    }
    const std::string path = dir.file("many.table");
    counts.writeTable(path, false);

    // Loads the same file with building delayed, then lets delayed_init() build with a pool or,
    // for 0 workers, without one. The workers are stopped before the pool goes out of scope at the
    // end of the lambda.
    const auto build = [&](int workers) {
        Loaded l = load(path, false, true);
        EXPECT_EQ(l.failure, "");
        thread_coop pool;
        startWorkers(pool, workers);
        l.model->delayed_init(workers ? &pool : nullptr);
        stopWorkers(pool);
        EXPECT_FALSE(l.model->delayed);
        // The explicit move is needed: l.model is a member of a local, not a local itself, so a
        // plain return would try to copy the unique_ptr.
        return std::move(l.model);
    };
    auto serial = build(0);
    auto pooled = build(3);
    // These are ASSERTs because the comparison below trusts them: indexes must agree for slot i to
    // mean the same read group, and sizes must agree because memcmp uses the serial length for
    // both buffers.
    ASSERT_EQ(serial->readGroupIndex, pooled->readGroupIndex);
    ASSERT_EQ(serial->lookupSizes, pooled->lookupSizes);
    ASSERT_EQ(serial->tableBounds, pooled->tableBounds);
    EXPECT_EQ(serial->cycleLookup, pooled->cycleLookup);
    EXPECT_EQ(serial->quantizationMap, pooled->quantizationMap);
    size_t compared = 0;
    for (size_t i = 0; i < serial->lookupTables.size(); ++i) {
        // A slot must be null in both models or in neither; null pairs are skipped, as there is
        // nothing to compare.
        ASSERT_EQ(!serial->lookupTables[i], !pooled->lookupTables[i]);
        if (!serial->lookupTables[i]) continue;
        EXPECT_EQ(std::memcmp(serial->lookupTables[i].get(), pooled->lookupTables[i].get(), serial->lookupSizes[i]), 0)
            << "table " << i;
        compared += serial->lookupSizes[i];
    }
    // Makes sure that the loop really compared a substantial amount, so the test can't pass on
    // empty or missing tables.
    EXPECT_GT(compared, 100000u);
    // A second call builds nothing more.
    serial->delayed_init(nullptr);
    EXPECT_EQ(serial->lookupSizes, pooled->lookupSizes);
}

// The values a one-read-group table puts into its lookup tables, against
// the estimator applied level by level.
TEST(ReadPhredmendBuild, LevelsFoldIntoTheLookupTable) {
    TempDir dir;
    // Counts are chosen so that the levels differ clearly. The read group has 1% errors, quality
    // 20 has 80 / 5000 = 1.6%, quality 30 has 0.4%, context GC has 3%, cycle -2 has 10% and cycle
    // 3 none. EmpiricalQuality is 0 throughout, so a loader that used that column would give other
    // results.
    const std::string text =
        table({"rg1\tM\t0.0000\t25.0000\t10000\t100.00", "rg1\tI\t0.0000\t45.0000\t10000\t10.00"},
              {"rg1\t20\tM\t0.00\t5000\t80.00", "rg1\t30\tM\t0.00\t5000\t20.00", "rg1\t45\tI\t0.00\t10000\t10.00"},
              {"rg1\t30\tGC\tContext\tM\t0.00\t1000\t30.00", "rg1\t30\t-2\tCycle\tM\t0.00\t500\t50.00",
               "rg1\t30\t3\tCycle\tM\t0.00\t500\t0.00"});
    Loaded l = loadText(dir, text);
    ASSERT_EQ(l.failure, "");
    ReadPhredmend& m = *l.model;
    const auto eq = [&](uint64_t n, double prior, double errors) {
        return AlignQualBase::empiricalQuality(n, 93, prior, errors);
    };
    // Each level's estimate is the prior of the next: 25 leads to g, and g leads to q30 and q20.
    // Context and cycle both start from q30 and are kept as differences from it, so they can be
    // added independently of each other.
    const double g = eq(10000, 25, 100);  // read-group level, prior = EstimatedQReported
    const double q30 = eq(5000, g, 20);
    const double q20 = eq(5000, g, 80);
    const double ctxGC = eq(1000, q30, 30) - q30;
    const double cycM2 = eq(500, q30, 50) - q30;
    const double cyc3 = eq(500, q30, 0) - q30;
    // What a table byte can hold: the estimate rounded to a whole quality and limited to 1 to 93,
    // so 0 is not stored.
    const auto qz = [](double x) { return uint8_t(std::max(1.0, std::min(93.0, std::round(x)))); };

    const uint8_t* t = lookup(m, 0, 0);
    ASSERT_NE(t, nullptr);
    const ReadPhredmend::DimensionIndex b = m.tableBounds[0];
    EXPECT_EQ(b, (ReadPhredmend::DimensionIndex{20, 30}));
    const int nc = 17, y = 3 - (-2) + 2;  // cycles -2..3 and the missing key
    // 12 quality rows of 17 contexts and 7 cycles, plus entry 0: 12 * 17 * 7 + 1 = 1429 bytes.
    EXPECT_EQ(m.lookupSizes[0], size_t((30 - 20 + 2) * nc * y + 1));
    // The cycle varies fastest, then the context, then the quality. The cycle column is cycle + 2,
    // with 6 for the missing key. Quality 30, context 6, cycle -2 is 1 + 10 * 119 + 6 * 7 + 0 =
    // 1233.
    const auto at = [&](int s, int ctx, int cyc) { return t[1 + (s - 20) * nc * y + ctx * y + cyc]; };
    EXPECT_EQ(t[0], qz(g));
    EXPECT_EQ(at(25, 3, 1), qz(g));  // no quality row: the read-group level
    // Quality 20 has no context or cycle rows, so nothing is added and the cell holds the quality
    // level.
    EXPECT_EQ(at(20, 0, 0), qz(q20));
    EXPECT_EQ(at(30, 16, 6), qz(q30));                   // missing context and cycle keys
    EXPECT_EQ(at(30, 6, 6), qz(q30 + ctxGC));            // "GC": first letter lowest, 2 + 1 * 4
    // Both differences apply at once. The grouping follows the order of addition, because
    // floating-point sums depend on it and a value near a half could round the other way.
    EXPECT_EQ(at(30, 6, 0), qz((q30 + ctxGC) + cycM2));  // cycle -2, context GC
    EXPECT_EQ(at(30, 1, 0), qz(q30 + cycM2));            // cycle -2, another context
    EXPECT_EQ(at(30, 1, 5), qz(q30 + cyc3));
    // Insertions: tag characters, prior of their own read-group row.
    const uint8_t* ti = lookup(m, 0, 1);
    const double gi = eq(10000, 45, 10);
    // Insertion results are stored as tag characters as well, with 33 added after rounding. Entry
    // 1 is the first cell of quality 78, the single insertion quality, and without covariate rows
    // it holds the quality level.
    EXPECT_EQ(ti[0], qz(gi) + 33);
    EXPECT_EQ(ti[1], qz(eq(10000, gi, 10)) + 33);
    EXPECT_EQ(lookup(m, 0, 2), nullptr);
}

TEST(ReadPhredmendBuild, PriorReplacesTheMismatchReadGroupPriorOnly) {
    TempDir dir;
    const std::string text =
        table({"rg1\tM\t0.0000\t25.0000\t100\t0.00", "rg1\tI\t0.0000\t25.0000\t100\t0.00"}, {}, {});
    // The prior must be set through the hook, before init(), because the tables are built during
    // init().
    Loaded l = loadText(dir, text, false, [](ReadPhredmend& m) { m.args.prior = 30; });
    ASSERT_EQ(l.failure, "");
    // Both rows carry the same counts and EstimatedQReported 25. The mismatch table must follow
    // the prior of 30, and the insertion table must still follow 25.
    EXPECT_EQ(lookup(*l.model, 0, 0)[0], uint8_t(AlignQualBase::empiricalQuality(100, 93, 30, 0)));
    EXPECT_EQ(lookup(*l.model, 0, 1)[0], uint8_t(AlignQualBase::empiricalQuality(100, 93, 25, 0) + 33));
    // Shows that 30 and 25 really lead to different bytes once the offset of 33 is taken into
    // account. Without this the two checks above could pass even if the prior had no effect.
    EXPECT_NE(lookup(*l.model, 0, 0)[0] + 33, lookup(*l.model, 0, 1)[0]);
}

// Without rounding down, the expected values follow the nearest level in error probability, not in
// quality. Quality 13 is 0.0501, which is 0.0401 from level 20 (0.01) but 0.0499 from level 10
// (0.1), so it becomes 20. With rounding down, 29 falls to 20. Qualities up to 5 stay as they are,
// and with several levels 6 acts as a further level below the lowest.
TEST(ReadPhredmendBuild, StaticQuantization) {
    struct Case {
        std::vector<int> levels;
        bool roundDown;
        std::vector<std::pair<int, int>> expect;  // value -> translated
    };
    // The first case lists its levels out of order, so sorting can't be left to the caller. With a
    // single level all qualities from 6 up take it, and with no levels the map is unchanged.
    const Case cases[] = {
        {{30, 10, 20},
         false,
         {{0, 0}, {5, 5}, {6, 6}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {93, 30}}},
        {{10, 20, 30},
         true,
         {{5, 5}, {6, 6}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {27, 20}, {29, 20}, {30, 30}, {45, 30}}},
        {{20}, false, {{0, 0}, {5, 5}, {6, 20}, {40, 20}}},
        {{}, false, {{0, 0}, {6, 6}, {93, 93}}},
    };
    for (const Case& c : cases) {
        // init() is not called, so no file is needed. The map is set to the identity by hand, and
        // what is read back is the effect of the quantization alone.
        ReadPhredmend m("unused", false);
        m.quantizationMap.resize(94);
        for (int q = 0; q < 94; ++q) m.quantizationMap[q] = uint8_t(q);
        std::vector<int> levels = c.levels;
        m.applyStaticQuantization(levels, c.roundDown);
        for (auto [v, want] : c.expect) EXPECT_EQ(m.quantizationMap[v], want) << "value " << v;
    }
    ReadPhredmend m("unused", false);
    testing::internal::CaptureStderr();
    // An empty list is warned about but still counts as a choice: hasStaticLevels is set.
    m.setStaticQuantization({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: the static quantization level is 0!\n");
    EXPECT_TRUE(m.hasStaticLevels);
}

// -------------------------------------------------------------- recalibrate

namespace {

// A table of read group "rg1" with 10% mismatches at quality 30 and 1%
// insertions at 'N' (78); the bounds are 30..30 and 78..78.
std::unique_ptr<ReadPhredmend> simpleModel(const TempDir& dir, int minQual = 6, int maxCycle = 500) {
    // There are no context or cycle rows, so all cells of quality 30 share one value, and entry 1
    // of the table can stand for all of them in the tests.
    const std::string text = table({"rg1\tM\t0.0000\t30.0000\t1000\t100.00", "rg1\tI\t0.0000\t45.0000\t1000\t10.00"},
                                   {"rg1\t30\tM\t0.00\t1000\t100.00", "rg1\t45\tI\t0.00\t1000\t10.00"}, {}, maxCycle);
    const std::string path = dir.file("simple.table");
    writeFile(path, text);
    // init() finishes the tables before returning, so models from earlier calls keep working after
    // a later call overwrites simple.table.
    auto m = std::make_unique<ReadPhredmend>(path, false);
    m->args.min_qual = minQual;
    m->init(false);
    // The mapping must come before recalibrate(), which refuses an index whose platform is -1. The
    // check for 0 also lets the callers pass 0 as the read group.
    EXPECT_EQ(m->mapReadGroup("rg1", "ILLUMINA"), 0);
    return m;
}

}  // namespace

TEST(ReadPhredmendRecalibrate, BoundsMinQualAndEntryZero) {
    TempDir dir;
    auto m = simpleModel(dir);
    const uint8_t rgLevel = lookup(*m, 0, 0)[0];
    const uint8_t q30 = lookup(*m, 0, 0)[1];
    // At 10% errors the result must differ from the claimed 30; otherwise the comparison below
    // could not tell rewritten qualities from untouched ones.
    ASSERT_NE(q30, 30);
    // 4 is below min_qual: left; 40 is above the bounds: entry 0.
    std::vector<uint8_t> quals = {30, 4, 40, 30, 30, 30, 30, 30, 30, 30};
    std::string bi(10, 'N'), bd(10, 'N');
    const std::string bases = "ACGTACGTAC";
    // Qualities and both tag strings are rewritten in place. The tag strings may be null, as in
    // the calls further down, and are then left out.
    ASSERT_TRUE(m->recalibrate(bases.data(), 10, 0, quals.data(), bi.data(), bd.data(), 0));
    EXPECT_EQ(quals, (std::vector<uint8_t>{q30, 4, rgLevel, q30, q30, q30, q30, q30, q30, q30}));
    const char ins = char(lookup(*m, 0, 1)[1]);
    EXPECT_EQ(bi, std::string(10, ins));
    // The deletion event has no rows: BD is left alone.
    EXPECT_EQ(bd, std::string(10, 'N'));

    // With min_qual 0 the quality 4 is no longer exempt. It lies below the bounds 30..30, so it
    // gets entry 0, just as 40 does from above.
    auto all = simpleModel(dir, 0);
    std::vector<uint8_t> low = {4, 4};
    ASSERT_TRUE(all->recalibrate("AC", 2, 0, low.data(), nullptr, nullptr, 0));
    EXPECT_EQ(low[0], lookup(*all, 0, 0)[0]);

    // Unknown index or platform: nothing changes.
    std::vector<uint8_t> same = {30, 30};
    EXPECT_FALSE(m->recalibrate("AC", 2, 0, same.data(), nullptr, nullptr, 1));
    EXPECT_FALSE(m->recalibrate("AC", 2, 0, same.data(), nullptr, nullptr, -1));
    // The index is valid here, so the platform code alone causes the refusal.
    m->tablePlatform[0] = -1;
    EXPECT_FALSE(m->recalibrate("AC", 2, 0, same.data(), nullptr, nullptr, 0));
    EXPECT_EQ(same, (std::vector<uint8_t>{30, 30}));
}

TEST(ReadPhredmendRecalibrate, LongReadsUseHeapScratchAndCycleLimitThrows) {
    TempDir dir;
    // The cycle limit has to exceed the read length of 150000, or the call would throw as it does
    // in the second half of this test.
    auto m = simpleModel(dir, 6, 200000);
    const int len = 150000;  // far beyond any stack budget for the key arrays
    std::string bases(len, 'A');
    // Repeats A, T, G, C, so neighbouring bases differ and the context keys change along the read.
    for (int i = 0; i < len; ++i) bases[i] = "ACGT"[(i * 7) % 4];
    std::vector<uint8_t> quals(len, 30);
    ASSERT_TRUE(m->recalibrate(bases.data(), len, BAM_FREVERSE, quals.data(), nullptr, nullptr, 0));
    // The first and last base are both checked, since on a reverse read the cycles run from the
    // other end.
    EXPECT_EQ(quals[0], lookup(*m, 0, 0)[1]);
    EXPECT_EQ(quals[len - 1], lookup(*m, 0, 0)[1]);
    EXPECT_NE(quals[0], 30);

    // A limit of 99 against 100 bases is exceeded by one cycle, the smallest excess.
    auto small = simpleModel(dir, 6, 99);
    std::vector<uint8_t> q100(100, 30);
    try {
        small->recalibrate(bases.data(), 100, 0, q100.data(), nullptr, nullptr, 0);
        // Reached only if recalibrate() returned, so a missing exception counts as a failure.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: cycle 100 exceeding the maximum allowed: 99, please use the --cycle_val_max "
                  "argument to increase the maximum allowed value, which will increase the memory "
                  "consumption");
    }
    // The limit is checked before anything is written, so a caller that catches the exception
    // still has its original qualities.
    EXPECT_EQ(q100, std::vector<uint8_t>(100, 30));
}

// Reads simulated with about 2% errors, claimed to be Q30: counting their
// mismatches into a table and applying it brings the reported error rate to
// the observed one.
TEST(ReadPhredmendRecalibrate, SimulatedReadsMoveToTheirErrorRate) {
    std::unique_ptr<BAMHandle> h(BAMHandle::open(dataPath("sim/sim.bam").c_str(), nullptr, false));
    // The header has to be read before the records, and its target names are used again further
    // down, so h must stay open until then.
    h->readHeader();
    std::vector<BamRecordPtr> records;
    uint64_t bases = 0, mismatches = 0;
    for (;;) {
        // A new record each time round, because the accepted ones are kept in records for the
        // counting and the rewriting below.
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        if (h->readRecord(rec) <= 0) break;
        // Secondary, supplementary and unmapped records are left out of both the error rate and
        // the rewriting, so a read is not counted through its additional alignments.
        if (rec->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
        // Mismatches are the MD letters outside deletions; bases the M runs.
        const uint8_t* md = bam_aux_find(rec, "MD");
        ASSERT_NE(md, nullptr);
        bool deletion = false;
        // In "10A5^CT6" the A counts as a mismatch, while C and T follow "^" and are deleted
        // bases. The digit after them ends the deletion, so the total is 1.
        for (const char* p = bam_aux_string(md); *p; ++p) {
            if (*p == '^')
                deletion = true;
            else if (*p >= '0' && *p <= '9')
                deletion = false;
            else if (!deletion)
                ++mismatches;
        }
        for (int i = 0; i < rec->core.n_cigar; ++i) {
            const uint32_t c = bam_cigar_at(rec, i);
            if (bam_cigar_op(c) == BAM_CMATCH) bases += bam_cigar_oplen(c);
        }
        // Replaces the stored qualities with 30 for all bases, a claimed error rate of 0.001. With
        // at least 1% observed, the table has a clear gap to close.
        std::memset(bam_qual(rec), 30, size_t(rec->core.l_qseq));
        records.push_back(std::move(owned));
    }
    ASSERT_GT(records.size(), 20000u);
    const double observedRate = double(mismatches) / double(bases);
    ASSERT_GT(observedRate, 0.01);

    // The table counts the reads themselves, contig by contig.
    TempDir dir;
    AlignQualBase counts;
    // Registered before any counting; as the first read group it matches group.index 0 and
    // tables[0] below.
    counts.getRGId("rg1", nullptr, "ILLUMINA");
    ReadGroup group;
    group.id = "rg1";
    group.index = 0;
    FastaReference ref;
    ref.open(dataPath("sim/ref.fa").c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ref.getContigs(&contigs, &byName);
    const char* const* names = h->header->target_name;
    for (int tid = 0; tid < int(contigs.size()); ++tid) {
        // The list holds raw pointers, so owned must outlive its use. Both are created anew for
        // each contig.
        std::vector<std::unique_ptr<BAMRead>> owned;
        ReadList reads;
        int low = INT32_MAX;
        for (const BamRecordPtr& rec : records) {
            // Mapping quality 255 means "not available" in SAM, and 0 marks placements without
            // confidence. Neither goes into the counts, though these reads are still rewritten
            // later.
            if (rec->core.tid != tid || rec->core.mapq == 0 || rec->core.mapq == 255) continue;
            owned.push_back(std::make_unique<BAMRead>(rec.get(), &group, false, 0));
            reads.push_back(owned.back().get());
            low = std::min(low, owned.back()->pos);
        }
        if (reads.empty()) continue;
        const std::string name = names[tid];
        // The contig is looked up by name, because the order in the BAM header need not be that of
        // the reference index.
        const uint32_t length = uint32_t(contigs[size_t(byName.at(name))].length);
        // Hides the outer count of the same name inside this loop; here it is the contig's
        // sequence.
        std::string bases(length, '\0');
        ASSERT_EQ(ref.fetch(name.c_str(), 0, length, bases.data()), int(length));
        counts.countRead(low, length, low, bases.data(), nullptr, 0, reads, 64, length, {0});
    }
    ASSERT_NE(counts.tables[0], nullptr);
    // Every mismatch counted, spread or not, and no more (the table's
    // reads are those of the MD count less the mapping-quality-0 ones).
    const double counted = double(counts.tables[0][0].errors) / kPmndErrorScale;
    const double countedRate = counted / double(counts.tables[0][0].observations);
    EXPECT_NEAR(countedRate, observedRate, 0.05 * observedRate);
    const std::string path = dir.file("sim.table");
    counts.writeTable(path, false);

    ReadPhredmend m(path, false);
    m.init(false);
    const int index = m.mapReadGroup("rg1", "ILLUMINA");
    ASSERT_EQ(index, 0);
    double before = 0, after = 0;
    uint64_t n = 0;
    for (const BamRecordPtr& owned : records) {
        bam1_t* rec = owned.get();
        // Points into the record itself, so the second loop reads the qualities as recalibrate()
        // left them.
        const uint8_t* q = bam_qual(rec);
        // Error probabilities are summed, not qualities: a mean of qualities would not give the
        // mean error rate.
        for (int i = 0; i < rec->core.l_qseq; ++i) before += std::pow(10.0, -q[i] / 10.0);
        ASSERT_TRUE(m.recalibrate(rec, index, true));
        for (int i = 0; i < rec->core.l_qseq; ++i) after += std::pow(10.0, -q[i] / 10.0);
        n += uint64_t(rec->core.l_qseq);
    }
    before /= double(n);
    after /= double(n);
    EXPECT_NEAR(before, 0.001, 1e-9);
    // Integer qualities: within one quality step of the observed rate.
    EXPECT_LT(std::fabs(std::log10(after / observedRate)), 0.1) << "after " << after << " observed " << observedRate;
}

// ---------------------------------------------------------------- plot data

TEST(PmndPlotData, AggregatesInTextualOrder) {
    TempDir dir;
    // Names and values are picked so that text order differs from numeric order: rg1 and rg10,
    // qualities 2, 10 and 30, cycles -1, -10, 1 and 10. The rows are also given out of order, so
    // the writer has to sort them.
    const std::string text =
        table({"rgB\tM\t0.0000\t20.0000\t400\t4.00", "rg10\tM\t0.0000\t20.0000\t400\t4.00",
               "rg1\tI\t0.0000\t45.0000\t100\t0.00"},
              {"rgB\t2\tM\t0.00\t10\t5.00", "rgB\t10\tM\t0.00\t100\t10.00", "rgB\t30\tM\t0.00\t1000\t1.00",
               "rg1\t45\tI\t0.00\t100\t0.00"},
              {"rgB\t20\tAC\tContext\tM\t0.00\t100\t1.00", "rgB\t30\tAC\tContext\tM\t0.00\t100\t0.10",
               "rgB\t30\t-1\tCycle\tM\t0.00\t10\t0.00", "rgB\t30\t-10\tCycle\tM\t0.00\t10\t0.00",
               "rgB\t30\t1\tCycle\tM\t0.00\t10\t0.00", "rgB\t30\t10\tCycle\tM\t0.00\t10\t0.00",
               "rg10\t20\tTT\tContext\tM\t0.00\t50\t2.00", "rg1\t45\tCAT\tContext\tI\t0.00\t100\t0.00"});
    // Raw, because the plot data is made from the rows, which a built model no longer has.
    Loaded l = loadText(dir, text, true);
    ASSERT_EQ(l.failure, "");
    std::ostringstream out;
    AlignQualBase::writePlotData(*l.model, out, "Before");
    const std::string got = out.str();

    std::vector<std::string> keys;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) {
        size_t c = 0;
        // Stops at the fourth comma, leaving the read group, the covariate value, its name and the
        // event as the sort key.
        for (int i = 0; i < 4; ++i) c = line.find(',', c + 1);
        keys.push_back(line.substr(0, c));
    }
    // Within a read group the covariate name decides first, then the value as text, so -1 comes
    // before -10 and 10 before 2. The two AC rows of qualities 20 and 30 merge into one line, and
    // the insertion quality appears as 45, not as its tag character 78.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "rg1,CAT,Context,Base Insertion",
                        "rg1,45,QualityScore,Base Insertion",
                        "rg10,TT,Context,Base Substitution",
                        "rgB,AC,Context,Base Substitution",
                        "rgB,-1,Cycle,Base Substitution",
                        "rgB,-10,Cycle,Base Substitution",
                        "rgB,1,Cycle,Base Substitution",
                        "rgB,10,Cycle,Base Substitution",
                        "rgB,10,QualityScore,Base Substitution",
                        "rgB,2,QualityScore,Base Substitution",
                        "rgB,30,QualityScore,Base Substitution",
                    }));
    // Qualities 20 and 30 at 100 observations each: -10 log10((0.01*100 + 0.001*100) / 200).
    EXPECT_NE(got.find("rgB,AC,Context,Base Substitution,200,1.10,"), std::string::npos);
    // The average reported quality is taken over error probabilities: 1.1 / 200 = 0.0055, which is
    // 22.60, not the 25 a plain mean would give.
    const double avg = -10.0 * std::log10((0.01 * 100 + 0.001 * 100) / 200);
    char want[64];
    snprintf(want, sizeof want, "%.2f,", avg);
    EXPECT_NE(got.find(want), std::string::npos) << got;

    // Every line, byte for byte, against the independent aggregation.
    ASSERT_TRUE(requirePython("scipy"));
    // This is the file written by loadText() above. The script has to run before the next
    // loadText() call, which overwrites it.
    const std::string path = dir.file("t.table");
    const CommandResult oracle =
        run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/pmnd/plot_oracle.py", path, "Before"});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    EXPECT_EQ(got, oracle.out);

    // Read-group rows alone make no plot rows.
    Loaded bare = loadText(dir, table({"rg1\tM\t0.0000\t20.0000\t400\t4.00"}, {}, {}), true);
    std::ostringstream none;
    AlignQualBase::writePlotData(*bare.model, none, "After");
    EXPECT_EQ(none.str(), "");
}

}  // namespace ReadPhredmend_test

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/pmnd/AlignQualBase.h"
#include "support/TestSupport.h"

namespace PmndTableFiles_test {

using namespace olvex::test;

namespace {

uint64_t fixedErrors(double mass) { return pmndErrorsToFixed(mass); }

PmndDataUnit& cell(AlignQualBase& m, int slot, int event, int index) {
    return m.tables[slot][m.blockOffset(event) + index];
}
PmndDataUnit& qualityCell(AlignQualBase& m, int slot, int event, int stored) {
    return cell(m, slot, event, 1 + stored);
}
PmndDataUnit& contextCell(AlignQualBase& m, int slot, int event, int stored, int ctx) {
    return cell(m, slot, event, m.contextCellsOffset() + stored * m.contextWidth(event) + ctx);
}
PmndDataUnit& cycleCell(AlignQualBase& m, int slot, int event, int stored, int cycle) {
    return cell(m, slot, event, m.cycleCellsOffset(event) + stored * m.cycleWidth() + (cycle - m.minCycle));
}
void count(PmndDataUnit& c, uint64_t observations, double errors) {
    c.observations += observations;
    c.errors += fixedErrors(errors);
}

// A small model filled by hand: two read groups sharing a platform unit, a
// PACBIO read group keyed by its ID, and a registered slot never counted.
void fillGoldenModel(AlignQualBase& m, int maxCycle = 5) {
    m.setMaxCycle(maxCycle);
    m.args.default_platform = "ILLUMINA";
    m.args.covariate = {"ReadGroupCovariate", "QualityScoreCovariate"};  // not printed
    m.args.no_standard_covs = true;
    m.args.quantizing_levels = 4;
    m.getRGId("rgA", "FC1.L1", "ILLUMINA");
    m.getRGId("rgB", "FC1.L1", "ILLUMINA");
    m.getRGId("pb", "FC2", "PACBIO");
    m.getRGId("idle", nullptr, "ILLUMINA");
    m.tables[0] = m.newTable();
    m.tables[1] = m.newTable();

    // Slot 0, mismatches at qualities 20 and 30.
    count(cell(m, 0, 0, 0), 1000, 10.0);
    count(qualityCell(m, 0, 0, 30), 600, 1.5);
    count(qualityCell(m, 0, 0, 20), 400, 8.5);
    count(contextCell(m, 0, 0, 30, 6), 600, 1.5);  // "GC"
    count(contextCell(m, 0, 0, 20, 1), 400, 8.5);  // "CA"
    count(contextCell(m, 0, 0, 20, 16), 7, 0.0);   // spare cell: never printed
    count(cycleCell(m, 0, 0, 30, -2), 300, 1.0);
    count(cycleCell(m, 0, 0, 30, 3), 300, 0.5);
    count(cycleCell(m, 0, 0, 20, 1), 400, 8.5);
    count(cell(m, 0, 0, m.cycleCellsOffset(0) + 20 * m.cycleWidth() + m.cycleWidth() - 1), 9,
          0.0);  // spare cycle cell
    // Slot 0, insertions: every base carries the tag character 'N' (45 + 33).
    count(cell(m, 0, 1, 0), 1000, 0.0);
    count(qualityCell(m, 0, 1, 78), 1000, 0.0);
    count(contextCell(m, 0, 1, 78, 0x24), 1000, 0.0);  // "ACG"
    count(cycleCell(m, 0, 1, 78, 0), 1000, 0.0);
    // Slot 0, deletions: no observations, no rows.

    // Slot 1 (PACBIO): the cycle extremes and a quality-93 cell.
    count(cell(m, 1, 0, 0), 60, 2.25);
    count(qualityCell(m, 1, 0, 10), 50, 2.25);
    count(qualityCell(m, 1, 0, 93), 10, 0.0);
    count(contextCell(m, 1, 0, 10, 15), 50, 2.25);  // "TT"
    count(cycleCell(m, 1, 0, 10, -5), 25, 2.0);
    count(cycleCell(m, 1, 0, 10, 5), 25, 0.25);
}

std::string writeText(AlignQualBase& m, const std::string& path) {
    m.writeTable(path, false);
    return readFile(path);
}

// Every "#:ZELKORIN_PMND_TABLE:<cols>:<rows>" line announces exactly the rows
// that follow its two header lines, up to the blank line closing the table.
void expectRowCountsMatch(const std::string& text, std::vector<int>* counts = nullptr) {
    const auto ls = splitLines(text);
    ASSERT_GE(ls.size(), 2u);
    EXPECT_EQ(ls[0], "#:ZELKORIN_PMND_TABLE.V1:5");
    size_t i = 1;
    int tables = 0;
    while (i < ls.size()) {
        const std::string& head = ls[i];
        ASSERT_EQ(head.rfind("#:ZELKORIN_PMND_TABLE:", 0), 0u) << head;
        const auto colon = head.rfind(':');
        const int rows = std::atoi(head.c_str() + colon + 1);
        size_t j = i + 3;
        int seen = 0;
        while (j < ls.size() && !ls[j].empty()) {
            ++seen;
            ++j;
        }
        EXPECT_EQ(seen, rows) << "table at line " << i + 1;
        ASSERT_LT(j, ls.size()) << "table not closed by a blank line";
        if (counts) counts->push_back(rows);
        i = j + 1;
        ++tables;
    }
    EXPECT_EQ(tables, 5);
    EXPECT_EQ(text.back(), '\n');
}

// The golden file is held against check_pmnd_table.py, which recomputes its
// qualities and quantization with scipy, and the writer against the golden.
// On a difference the writer's text is left beside the test as
// pmnd_golden_table.actual.txt; scripts/regen_pmnd_golden.sh checks such a
// text and makes it the new golden.
TEST(PmndTableFiles, GoldenTextTable) {
    ASSERT_TRUE(requirePython("scipy"));
    const std::string golden = dataPath("pmnd/golden_table.txt");
    const CommandResult check =
        run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/pmnd/check_pmnd_table.py", golden, "--shared", "rgA,rgB"});
    EXPECT_EQ(check.status, 0) << "the golden table fails its independent check:\n" << check.out << check.err;

    TempDir dir;
    AlignQualBase m;
    fillGoldenModel(m);
    const std::string text = writeText(m, dir.file("recal.table"));
    const std::string want = readFile(golden);
    const std::string actual = "pmnd_golden_table.actual.txt";
    if (text != want) writeFile(actual, text);
    EXPECT_EQ(text, want) << "the writer's text is in " << std::filesystem::absolute(actual).string();
    std::vector<int> counts;
    expectRowCountsMatch(text, &counts);
    // Rows of the shared slot are printed once per read group of the unit.
    EXPECT_EQ(counts, (std::vector<int>{17, 94, 5, 8, 17}));

    // Printed cells carry their refreshed empirical quality (the posterior's
    // peak: 600 observations with 1.5 errors at reported quality 30 stay at
    // 30); counts unchanged.
    EXPECT_EQ(qualityCell(m, 0, 0, 30).empiricalQuality, 30.0);
    EXPECT_EQ(qualityCell(m, 0, 0, 30).observations, 600u);
    EXPECT_EQ(contextCell(m, 0, 0, 20, 16).empiricalQuality, -1.0);  // spare: not printed
}

TEST(PmndTableFiles, EmptyModelWritesEverySection) {
    TempDir dir;
    AlignQualBase m;
    m.getRGId("rg", nullptr, "ILLUMINA");  // registered but never counted
    const std::string text = writeText(m, dir.file("empty.table"));
    std::vector<int> counts;
    expectRowCountsMatch(text, &counts);
    EXPECT_EQ(counts, (std::vector<int>{17, 94, 0, 0, 0}));
    const auto ls = splitLines(text);
    // Quantized: every count 0; 16 levels merge the empty low bins first.
    EXPECT_EQ(ls[22], "#:ZELKORIN_PMND_TABLE:3:94");
    EXPECT_EQ(ls[25], "0\t0\t93");
    EXPECT_EQ(ls[25 + 78], "78\t0\t93");
    EXPECT_EQ(ls[25 + 79], "79\t0\t79");
    EXPECT_EQ(ls[25 + 93], "93\t0\t93");
    const std::vector<std::string> tail(ls.end() - 13, ls.end());
    EXPECT_EQ(
        tail,
        (std::vector<std::string>{
            "",
            "#:ZELKORIN_PMND_TABLE:6:0",
            "#:ZELKORIN_PMND_TABLE:RecalTable0:",
            "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors",
            "",
            "#:ZELKORIN_PMND_TABLE:6:0",
            "#:ZELKORIN_PMND_TABLE:RecalTable1:",
            "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors",
            "",
            "#:ZELKORIN_PMND_TABLE:8:0",
            "#:ZELKORIN_PMND_TABLE:RecalTable2:",
            "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors",
            "",
        }));
}

TEST(PmndTableFiles, Quantization) {
    struct Case {
        const char* what;
        std::vector<int64_t> histogram;
        int levels;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"enough levels: every quality is its own bin", {5, 0, 7, 1}, 4, {0, 1, 2, 3}},
        {"empty neighbours merge first, leftmost pair first",
         std::vector<int64_t>(10, 0),
         5,
         {9, 9, 9, 9, 9, 9, 6, 7, 8, 9}},
        {"one merge takes the leftmost zero-penalty pair",
         {0, 0, 0, 0, 0, 0, 0, 0, 100, 100},
         9,
         {9, 9, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Bins of qualities 0..6 merge at no cost; then [0..6]+[7] (penalty
        // 0.59) and [8]+[9] (0.96) beat [7]+[8] (about 100).
        {"low qualities add no penalty", {0, 0, 0, 0, 0, 0, 0, 1000, 1000, 0}, 2, {7, 7, 7, 7, 7, 7, 7, 7, 8, 8}},
        {"fewer than one level still leaves one bin", {0, 0, 0}, 0, {2, 2, 2}},
        {"a merged empty bin of a maximum of 0 gets 1", {0, 0}, 1, {1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AlignQualBase::quantizeQualities(c.histogram, c.levels, 6), c.expected) << c.what;
    }
}

TEST(PmndTableFiles, CLocaleWhateverTheUserLocale) {
    TempDir dir;
    // A comma-decimal locale, compiled privately so the test needs no system
    // locale set-up.
    const std::string locales = dir.file("locales");
    std::filesystem::create_directory(locales);
    ASSERT_TRUE(requireProgram("localedef"));
    const CommandResult def = run({"localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"});
    ASSERT_EQ(def.status, 0) << "localedef cannot compile de_DE.UTF-8: " << def.err;

    // The table is written by a child process that switches both the C and
    // the C++ global locale, so this process keeps its own.
    const std::string out = dir.file("de.table");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LOCPATH", locales.c_str(), 1);
        int status = 0;
        try {
            if (!setlocale(LC_ALL, "de_DE.UTF-8")) _exit(3);
            std::locale::global(std::locale("de_DE.UTF-8"));
            char probe[16];
            snprintf(probe, sizeof probe, "%.2f", 1.5);
            if (std::string(probe) != "1,50") _exit(4);  // the locale is really in force
            AlignQualBase m;
            fillGoldenModel(m);
            m.writeTable(out, false);
        } catch (...) {
            status = 5;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(out), readFile(dataPath("pmnd/golden_table.txt")));
}

TEST(PmndTableFiles, PartialFileRoundTrip) {
    TempDir dir;
    AlignQualBase m;
    fillGoldenModel(m);
    m.args.prior = 27.5;
    m.args.min_qual = 3;
    m.args.quantize_from_table = 1;
    m.args.context_tail_quality = 7;
    m.args.binary_tag_name = "BQ";
    const std::string first = dir.file("a.partial");
    const std::string run = "regions=ctgA:1-7777;options=--algo=Phredmend";
    m.writeTable(first, true, run);

    AlignQualBase back;
    std::optional<std::string> record;
    PmndDataUnit** tables = back.readPartialFile(first, "P: --merge", &record);
    ASSERT_NE(tables, nullptr);
    EXPECT_EQ(record, run);
    EXPECT_EQ(back.args, m.args);
    EXPECT_EQ(back.slotNames, m.slotNames);
    ASSERT_EQ(back.slots.size(), 3u);
    EXPECT_EQ(back.slots[0], std::make_pair(-1, std::string("PUFC1.L1")));
    EXPECT_EQ(back.slots[1], std::make_pair(-1, std::string("pb")));
    EXPECT_EQ(tables[2], nullptr);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(memcmp(tables[s], m.tables[s].get(), sizeof(PmndDataUnit) * m.tableSize), 0);
    back.mergeTables(tables, true);
    // The slot without a table is written without its key; restore it so the
    // second file can be compared byte for byte.
    back.slots[2] = m.slots[2];

    const std::string second = dir.file("b.partial");
    back.writeTable(second, true, *record);
    EXPECT_EQ(readFile(second), readFile(first));
    EXPECT_EQ(back.tableSize, m.tableSize);
    EXPECT_EQ(back.cycleWidth(), 12);
}

TEST(PmndTableFiles, MergingPartialFilesAddsCounts) {
    TempDir dir;
    AlignQualBase shard;
    fillGoldenModel(shard);
    const std::string part = dir.file("shard.partial");
    shard.writeTable(part, true);

    AlignQualBase merged;  // default maximum cycle: the first file's layout is taken over
    for (int i = 0; i < 3; ++i) {
        PmndDataUnit** t = merged.readPartialFile(part, "P: --merge");
        ASSERT_NE(t, nullptr);
        merged.mergeTables(t, true);
    }
    EXPECT_EQ(merged.args.maximum_cycle_value, 5);
    EXPECT_EQ(merged.tableSize, shard.tableSize);
    EXPECT_EQ(cycleCell(merged, 1, 0, 10, -5).observations, 75u);
    EXPECT_EQ(cycleCell(merged, 1, 0, 10, -5).errors, 3 * fixedErrors(2.0));
    EXPECT_EQ(cell(merged, 0, 0, 0).observations, 3000u);
}

// What readPartialFile refuses, with its message; a refused file leaves
// the model as it was.
std::string refusalOf(AlignQualBase& m, const std::string& path) {
    try {
        PmndDataUnit** t = m.readPartialFile(path, "P: --merge");
        m.mergeTables(t, true);
        return "(read)";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Cuts a written partial file at many places: every cut is reported, with
// the part of the file it falls in; bytes after the end are refused too.
TEST(PmndTableFiles, TruncatedPartialFileIsReported) {
    TempDir dir;
    AlignQualBase m;
    fillGoldenModel(m);
    const std::string whole = dir.file("whole.partial");
    m.writeTable(whole, true);
    const std::string bytes = readFile(whole);
    const size_t cellsStart = 200;
    // The record of the run, an empty text here, follows the names.
    const size_t namesEnd = bytes.size() - 4;
    struct Cut {
        size_t at;
        const char* part;
    } cuts[] = {{1, "arguments"},
                {3, "arguments"},
                {4, "arguments"},
                {20, "arguments"},
                {60, "arguments"},
                {100, "arguments"},
                {120, "table layout"},
                {150, "count tables"},
                {cellsStart, "count tables"},
                {bytes.size() / 2, "count tables"},
                {namesEnd - 40, "read-group names"},
                {namesEnd - 5, "read-group names"},
                {namesEnd - 1, "read-group names"},
                {namesEnd + 1, "run record"},
                {bytes.size() - 1, "run record"}};
    const std::string path = dir.file("cut.partial");
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.at);
        writeFile(path, bytes.substr(0, cut.at));
        AlignQualBase back;
        EXPECT_EQ(refusalOf(back, path), "P: --merge: partial file " + path + " is cut: it ends after " +
                                             std::to_string(cut.at) + " bytes, inside its " + cut.part);
        EXPECT_TRUE(back.slots.empty());  // a refused file changes nothing
        EXPECT_EQ(back.args.maximum_cycle_value, 500);
        EXPECT_EQ(back.firstPartial, "");
    }
    // Without the record: the file of an older olvex, read without one.
    writeFile(path, bytes.substr(0, namesEnd));
    {
        AlignQualBase older;
        std::optional<std::string> record = "not read";
        older.mergeTables(older.readPartialFile(path, "P: --merge", &record), true);
        EXPECT_EQ(record, std::nullopt);
    }
    writeFile(path, "");
    AlignQualBase back;
    EXPECT_EQ(refusalOf(back, path), "P: --merge: partial file " + path + " is empty");
    // Two partial files written into one: the second one's counts would be
    // lost.
    writeFile(path, bytes + bytes);
    EXPECT_EQ(refusalOf(back, path),
              "P: --merge: partial file " + path + " has " + std::to_string(bytes.size()) + " bytes after its end");
    // The text table of a whole run.
    writeFile(path, writeText(m, dir.file("text.table")));
    EXPECT_EQ(refusalOf(back, path),
              "P: --merge: partial file " + path + " is a calibration table, not the partial file of a --shard run");
    EXPECT_EQ(
        refusalOf(back, dir.file("missing.partial")),
        "Error: P: --merge: Failed to open file " + dir.file("missing.partial") + ": No such file or directory\n");
    EXPECT_TRUE(back.slots.empty());
}

// Partial files that do not belong with the first one read (other
// arguments, layout or read groups) are refused before any cell is read or
// written.
TEST(PmndTableFiles, MismatchedPartialFileIsRefused) {
    TempDir dir;
    AlignQualBase a;
    fillGoldenModel(a);
    const std::string partA = dir.file("a.partial");
    a.writeTable(partA, true);

    AlignQualBase merged;
    ASSERT_EQ(refusalOf(merged, partA), "(read)");
    EXPECT_EQ(merged.firstPartial, partA);
    const int size = merged.tableSize;

    // `change` applies before the model is filled (the layout follows the
    // arguments), `rename` after (the read groups are registered then).
    const auto refusal = [&](const char* label, void (*change)(AlignQualBase&), void (*rename)(AlignQualBase&),
                             int maxCycle, const std::string& why) {
        SCOPED_TRACE(label);
        AlignQualBase other;
        if (change) change(other);
        fillGoldenModel(other, maxCycle);
        if (rename) rename(other);
        const std::string part = dir.file(std::string(label) + ".partial");
        other.writeTable(part, true);
        EXPECT_EQ(refusalOf(merged, part),
                  "P: --merge: partial file " + part + " does not belong with " + partA + ": " + why);
        EXPECT_EQ(merged.tableSize, size);
        EXPECT_EQ(merged.args.maximum_cycle_value, 5);
        EXPECT_EQ(merged.slots[1].second, "pb");
        // The same file as the first one read: refused for what differs,
        // whichever comes first.
        AlignQualBase fresh;
        ASSERT_EQ(refusalOf(fresh, part), "(read)");
        EXPECT_NE(refusalOf(fresh, partA), "(read)");
    };
    refusal("wide", nullptr, nullptr, 6, "its maximum_cycle_value is 6, that of " + partA + " 5");
    refusal(
        "context", [](AlignQualBase& m) { m.args.mismatches_context_size = 3; }, nullptr, 5,
        "its mismatches_context_size is 3, that of " + partA + " 2");
    refusal(
        "covariates", nullptr, [](AlignQualBase& m) { m.args.covariate = {"ReadGroupCovariate"}; }, 5,
        "its covariate is ReadGroupCovariate, that of " + partA + " ReadGroupCovariate,QualityScoreCovariate");
    refusal(
        "prior", nullptr, [](AlignQualBase& m) { m.args.prior = 30; }, 5, "its prior is 30, that of " + partA + " -1");
    refusal(
        "quality", nullptr, [](AlignQualBase& m) { m.args.maxQual = 60; }, 5,
        "its maximum quality is 60, that of " + partA + " 93");
    refusal(
        "sample", nullptr,
        [](AlignQualBase& m) {
            m.slotNames["PUFC1.L1"] = {"rgA", "rgC"};
        },
        5, "its read groups are PUFC1.L1:rgA,rgC RGidle:idle, those of " + partA + " PUFC1.L1:rgA,rgB RGidle:idle");
    refusal(
        "renamed", nullptr, [](AlignQualBase& m) { m.slots[1].second = "pb2"; }, 5, "its read-group slots differ");

    // A stored cell count that its own layout does not explain: the
    // mismatch block size field (right after nQual) is altered.
    std::string bytes = readFile(partA);
    AlignQualBase fresh;
    const std::string needle(reinterpret_cast<const char*>(&a.blockSize[0]), 4);
    const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&a.nQual), 4) + needle);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 4] ^= 1;
    const std::string bad = dir.file("bad.partial");
    writeFile(bad, bytes);
    EXPECT_EQ(refusalOf(fresh, bad), "P: --merge: partial file " + bad +
                                         " is damaged: its table layout is not the one its arguments describe");

    // A model counted by hand, then given a partial file of another layout.
    AlignQualBase counted;
    fillGoldenModel(counted, 7);
    EXPECT_EQ(refusalOf(counted, partA),
              "P: --merge: partial file " + partA + " has a table layout different from the model's");
}

TEST(PmndTableFiles, WriteFailuresThrow) {
    AlignQualBase m;
    fillGoldenModel(m);
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        try {
            m.writeTable("/dev/full", partial);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: Failed to write to file /dev/full: No space left on device\n");
        }
    }
    TempDir dir;
    const std::string nowhere = dir.file("no/such/dir/t.table");
    const std::string msg = "Error: Failed to open file " + nowhere + ": No such file or directory\n";
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        try {
            m.writeTable(nowhere, partial);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), msg);
        }
    }
}

TEST(PmndTableFiles, MaxErrorLine) {
    TempDir dir;
    AlignQualBase m;
    fillGoldenModel(m);
    count(cycleCell(m, 1, 2, 40, 4), 20, 13.75);
    setenv("Phredmend_print_max_error", "", 1);
    testing::internal::CaptureStderr();
    m.writeTable("", false);  // no path: nothing at all
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    m.writeTable(dir.file("t.partial"), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "maxError = 13, 4 bits\n");
    AlignQualBase empty;
    testing::internal::CaptureStderr();
    empty.writeTable(dir.file("e.table"), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "maxError = 0, 0 bits\n");
    unsetenv("Phredmend_print_max_error");
}

}  // namespace

namespace {

// A model of random counts (error masses in quarters, never above the
// observations), one read-group name per slot.
void fillRandomModel(AlignQualBase& m, uint64_t seed) {
    m.setMaxCycle(20);
    m.args.quantizing_levels = 8;
    for (const char* rg : {"lane1", "lane2", "pac"}) m.getRGId(rg, nullptr, rg[0] == 'p' ? "PACBIO" : "ILLUMINA");
    uint64_t x = seed;
    const auto next = [&x](uint64_t bound) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 33) % bound;
    };
    const auto put = [&](PmndDataUnit& c) {
        c.observations = 1 + next(next(2) ? 1000 : 3000000);
        c.errors = (next(c.observations / 3 + 1) * 4 + next(4)) << 22;  // quarters
        if (c.errors > (c.observations << 24)) c.errors = c.observations << 24;
    };
    for (size_t s = 0; s < m.slots.size(); ++s) {
        m.tables[s] = m.newTable();
        PmndDataUnit* t = m.tables[s].get();
        for (int e = 0; e < 3; ++e) {
            PmndDataUnit* block = t + m.blockOffset(e);
            put(block[0]);
            const int lo = e == 0 ? 2 : 33 + 20, hi = e == 0 ? 45 : 33 + 50;
            for (int q = lo; q <= hi; ++q) {
                if (next(3) == 0) continue;
                put(block[1 + q]);
                for (int c = 0; c + 1 < m.contextWidth(e); ++c)
                    if (next(4) == 0) put(block[m.contextCellsOffset() + q * m.contextWidth(e) + c]);
                for (int c = 0; c + 1 < m.cycleWidth(); ++c)
                    if (next(6) == 0) put(block[m.cycleCellsOffset(e) + q * m.cycleWidth() + c]);
            }
        }
    }
}

TEST(PmndTableFiles, RandomTableAgreesWithScipy) {
    const std::string checker = std::string(OLVEX_TEST_SRC) + "/algo/pmnd/check_pmnd_table.py";
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    for (uint64_t seed : {1, 2}) {
        AlignQualBase m;
        fillRandomModel(m, seed);
        const std::string path = dir.file("random.table");
        m.writeTable(path, false);
        const CommandResult r = run({python3(), checker, path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

}  // namespace

}  // namespace PmndTableFiles_test

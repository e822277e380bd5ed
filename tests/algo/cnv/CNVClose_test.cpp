// CNV after the traversal: the panel of normals built from coverage tables
// and reads (progress lines, the sample a numpy re-run of the QC pass flags,
// the saved file read back by h5dump and by the loader), the column totals,
// the runs that stop and leave nothing, and calls of planted events against
// a panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SavedPanel.h"
#include "algo/cnv/CNV.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "support/TestSupport.h"

namespace CNVClose_test {

using namespace olvex::test;

namespace {

const std::string kOracle = std::string(OLVEX_TEST_SRC) + "/algo/cnv/qc_oracle.py";

// Coverage tables over 1000 targets of the metrics reference (600 on chr1,
// 400 on chr2, 100 bases every 300, no padding).
struct Tables {
    TempDir dir;
    std::string ref = dataPath("metrics/ref.fa");
    std::string bed = dir.file("t.bed");

    // SAMPLES samples N01 ...; sample GAINED (1-based, 0: none) with a 20 %
    // gain over the second quarter of chr2. With `last`, the last sample goes
    // to a table of that name.
    std::string table(const std::string& name, int seed, int samples, int gained, const std::string& last = "") const {
        const std::string path = dir.file(name);
        std::vector<std::string> argv = {python3(),
                                         kOracle,
                                         "table",
                                         bed,
                                         path,
                                         std::to_string(seed),
                                         std::to_string(samples),
                                         std::to_string(gained)};
        if (!last.empty()) argv.push_back(dir.file(last));
        runOk(argv);
        return path;
    }

    std::vector<std::string> run(const std::vector<std::string>& before, const std::vector<std::string>& segment,
                                 bool ownTargets = true) const {
        std::vector<std::string> argv = {olvexBin(), "-r", ref};
        argv.insert(argv.end(), before.begin(), before.end());
        argv.insert(argv.end(), {"--algo", "CNV"});
        if (ownTargets) argv.insert(argv.end(), {"--target", bed, "--target_padding", "0"});
        argv.insert(argv.end(), segment.begin(), segment.end());
        return argv;
    }
};

// The table's text with the count of (row, column) replaced where `value`
// gives one (rows and columns 0-based, after the header line).
std::string editCounts(const std::string& text, const std::function<bool(int, int, long&)>& value) {
    std::string out;
    int row = 0;
    for (const std::string& line : splitLines(text)) {
        if (line.rfind("##", 0) == 0 || line.rfind("contig\t", 0) == 0) {
            out += line + "\n";
            continue;
        }
        std::vector<std::string> fields;
        std::string field;
        for (std::istringstream in(line); std::getline(in, field, '\t');) fields.push_back(field);
        for (size_t c = 4; c < fields.size(); ++c) {
            long count = std::stol(fields[c]);
            if (value(row, static_cast<int>(c - 4), count)) fields[c] = std::to_string(count);
        }
        for (size_t c = 0; c < fields.size(); ++c) out += (c ? "\t" : "") + fields[c];
        out += "\n";
        ++row;
    }
    return out;
}

// The progress lines of the panel build, in the order printed.
std::vector<std::string> progressLines(const std::string& err) {
    static const char* const kStarts[] = {
        "Starting QC",   "SVD is done",  "Tangent normals", "Starting to",
        "Calculating t", "Saving panel", "Saving QC",       " sample columns are removed."};
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(err))
        for (const char* start : kStarts)
            if (line.rfind(start, 0) == 0 || (start[0] == ' ' && line.find(start) != std::string::npos))
                lines.push_back(line);
    return lines;
}

std::vector<std::string> columnsOf(const PanelOfNormals& panel) {
    std::vector<std::string> names;
    for (const char* name : panel.fntControlMatrix->columnNames()) names.emplace_back(name);
    return names;
}

std::vector<std::string> numbered(const char* prefix, int count, int without = 0) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        if (i == without) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%s%02d", prefix, i);
        names.emplace_back(name);
    }
    return names;
}

struct PanelCase {
    const char* label;
    std::vector<std::string> before;   // executable options; "{capture}" for the capture BAM
    std::vector<std::string> segment;  // "{gained}", "{three}", "{normals}" for the tables
    bool ownTargets;                   // the 1000 targets, else the padded capture targets
    std::vector<std::string> progress;
    int eigenSamples;                       // of the saved panel
    std::vector<std::string> tableColumns;  // the samples of the coverage table
    std::vector<std::string> columns;       // the panel's samples
    std::vector<std::string> debugFiles;
};

}  // namespace

// Each mode of the build prints its progress lines in order and saves a
// panel that h5dump reads and the loader takes back, with the samples that
// are left; the debug files appear only at debug 1.
TEST(CNVPanel, BuildPrintsItsStepsAndSavesTheSamplesLeft) {
    ASSERT_TRUE(requirePython("numpy"));
    ASSERT_TRUE(requireProgram("h5dump"));
    Tables t;
    const std::map<std::string, std::string> tables = {{"{gained}", t.table("gained.tsv", 1, 30, 17)},
                                                       {"{three}", t.table("three.tsv", 2, 3, 0)},
                                                       {"{capture}", dataPath("metrics/capture.bam")},
                                                       {"{normals}", dataPath("cnv/capture_normals.tsv")}};
    // The numpy re-run of the QC pass flags the gained sample and no other.
    EXPECT_EQ(runOk({python3(), kOracle, "flag", tables.at("{gained}")}), "N17\n");

    const std::vector<std::string> finalPass = {
        "SVD is done with 10 eigen-samples. Starting to apply PoN to calculate tangent normals.",
        "Calculating target variances.", "Saving panel of normals to {out}."};
    auto withQc = [&](int eigen, std::vector<std::string> removed, std::vector<std::string> last) {
        std::vector<std::string> lines = {"Starting QC with " + std::to_string(eigen) + " eigen-samples.",
                                          "SVD is done. Starting to apply PoN to calculate tangent normals.",
                                          "Tangent normals and target variances are calculated.",
                                          "Starting to identify suspicious samples."};
        lines.insert(lines.end(), removed.begin(), removed.end());
        lines.insert(lines.end(), last.begin(), last.end());
        return lines;
    };
    const std::vector<std::string> qcFiles = {
        ".QC.logNorm.txt",    ".QC.norm.txt",    ".QC.tn.tsv",        ".QC.betaHats.txt",
        ".QC.preTangent.txt", ".QC_inverse.txt", ".QC_targetVar.txt", ".tn.tsv",
        ".betaHats.txt",      ".preTangent.txt", "_inverse.txt",      "_targetFactor.txt"};
    std::vector<std::string> withRead = {"S"};
    for (const std::string& n : numbered("E", 8)) withRead.push_back(n);
    std::vector<std::string> debugProgress =
        withQc(20, {"1 sample columns are removed.", "Saving QC results into {out}.QC.*."}, finalPass);
    const PanelCase cases[] = {
        {"the QC pass removes the gained sample",
         {},
         {"--coverage", "{gained}", "--num_eigen_samples", "10"},
         true,
         withQc(20, {"1 sample columns are removed."}, finalPass),
         10,
         numbered("N", 30),
         numbered("N", 30, 17),
         {}},
        {"no_qc: the final pass only, every sample kept",
         {},
         {"--coverage", "{gained}", "--num_eigen_samples", "10", "--no_qc"},
         true,
         finalPass,
         10,
         numbered("N", 30),
         numbered("N", 30),
         {}},
        {"debug 1 writes the QC and dump files",
         {},
         {"--coverage", "{gained}", "--num_eigen_samples", "10", "--debug", "1"},
         true,
         debugProgress,
         10,
         numbered("N", 30),
         numbered("N", 30, 17),
         qcFiles},
        // min(20, samples, targets), whatever num_eigen_samples says.
        {"three samples: three eigen-samples for the QC pass",
         {},
         {"--coverage", "{three}", "--num_eigen_samples", "1"},
         true,
         withQc(3, {},
                {"SVD is done with 1 eigen-samples. Starting to apply PoN to calculate tangent normals.",
                 "Calculating target variances.", "Saving panel of normals to {out}."}),
         1,
         numbered("N", 3),
         numbered("N", 3),
         {}},
        // The read sample first, then the file's.
        {"reads and a coverage file",
         {"-i", "{capture}", "-t", "4"},
         {"--target", dataPath("metrics/capture_targets.bed"), "--coverage", "{normals}", "--num_eigen_samples", "10"},
         false,
         withQc(9, {},
                {"SVD is done with 9 eigen-samples. Starting to apply PoN to calculate tangent normals.",
                 "Calculating target variances.", "Saving panel of normals to {out}."}),
         9,
         withRead,
         withRead,
         {}},
    };
    int index = 0;
    for (const PanelCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = t.dir.file("pon" + std::to_string(index++) + ".h5");
        auto resolve = [&](const std::vector<std::string>& words) {
            std::vector<std::string> resolved;
            for (const std::string& w : words) resolved.push_back(tables.count(w) ? tables.at(w) : w);
            return resolved;
        };
        std::vector<std::string> segment = resolve(c.segment);
        segment.insert(segment.end(), {"--create_pon", out});
        const CommandResult r = run(t.run(resolve(c.before), segment, c.ownTargets));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want;
        for (std::string line : c.progress) {
            for (size_t at; (at = line.find("{out}")) != std::string::npos;) line.replace(at, 5, out);
            want.push_back(line);
        }
        EXPECT_EQ(progressLines(r.err), want) << r.err;

        const std::string header = runOk({"h5dump", "-H", out});
        for (const char* dataset :
             {"\"log_normals_pinv\"", "\"reduced_pon\"", "\"target_variances\"", "\"fnt_control_matrix\""})
            EXPECT_NE(header.find(dataset), std::string::npos) << dataset;
        const std::unique_ptr<PanelOfNormals> panel = PanelOfNormals::load(out.c_str());
        EXPECT_EQ(columnsOf(*panel), c.columns);
        EXPECT_EQ(panel->numEigenSamples, c.eigenSamples);
        // The table holds every sample, before any was removed.
        const std::string table = readFile(out + ".targetWeights");
        std::string columns = "contig\tstart\tstop\tname";
        for (const std::string& name : c.tableColumns) columns += "\t" + name;
        EXPECT_NE(table.find("\n" + columns + "\n"), std::string::npos) << table.substr(0, 300);
        for (const std::string& suffix : qcFiles) {
            const bool want = std::find(c.debugFiles.begin(), c.debugFiles.end(), suffix) != c.debugFiles.end();
            EXPECT_EQ(std::filesystem::exists(out + suffix), want) << suffix;
        }
    }
}

// The divisor of a column is its total in single precision; the total is
// summed in 64 bits with each partial sum truncated; a sample without reads
// is named rather than divided by zero.
TEST(CNVPanel, ColumnTotalsDivideInSinglePrecision) {
    struct Case {
        const char* label;
        std::vector<double> column;
        double divisor;  // 0: the column throws
    };
    const Case cases[] = {
        {"2^24 + 1 rounds to 2^24", {16777216, 1}, 16777216},
        {"beyond 32 bits", {3e9, 1e9, 7}, static_cast<double>(static_cast<float>(4000000007.0))},
        {"partial sums truncated", {2.5, 2.5, 0.75}, 4},
        {"no reads", {0, 0, 0}, 0},
        {"fractions that truncate to nothing", {0.5, 0.5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int rows = static_cast<int>(c.column.size());
        TargetWeightMatrix m(rows, 2);
        std::vector<const char*> names = {"full", "tested"};
        m.setColumnNames(names);
        for (int r = 0; r < rows; ++r) {
            m.set(r, 0, 1);
            m.set(r, 1, c.column[r]);
        }
        if (c.divisor == 0) {
            try {
                CNV::normalizeByColumnTotals(m);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("CNV: sample tested has no reads on any target"),
                          std::string::npos)
                    << e.what();
            }
            continue;
        }
        CNV::normalizeByColumnTotals(m);
        for (int r = 0; r < rows; ++r) {
            EXPECT_EQ(m.get(r, 1), c.column[r] / c.divisor) << r;
            EXPECT_EQ(m.get(r, 0), 1.0 / rows);
        }
    }
}

// Runs that cannot build a panel stop with their message and leave neither
// the panel nor the coverage table they had already written.
TEST(CNVPanel, FailedBuildLeavesNothing) {
    ASSERT_TRUE(requirePython("numpy"));
    Tables t;
    const std::string normals = readFile(t.table("normals.tsv", 3, 30, 0));
    // Sample N03 without reads; one zero in every target, so about 33 in
    // every sample.
    writeFile(t.dir.file("empty.tsv"), editCounts(normals, [](int, int col, long& v) {
                  if (col != 2) return false;
                  v = 0;
                  return true;
              }));
    writeFile(t.dir.file("zeros.tsv"), editCounts(normals, [](int row, int col, long& v) {
                  if (row % 30 != col) return false;
                  v = 0;
                  return true;
              }));
    struct Case {
        const char* label;
        std::vector<std::string> segment;
        std::string message;
    };
    const Case cases[] = {
        {"a sample without reads",
         {"--coverage", t.dir.file("empty.tsv")},
         "Error: CNV: sample N03 has no reads on any target; its coverage cannot be normalized."},
        // The filters empty the log-normal copy while the count matrix keeps
        // every sample.
        {"the zero filter takes every sample",
         {"--coverage", t.dir.file("zeros.tsv"), "--max_zero_sample_percentile", "0"},
         "All samples are removed. No samples left to create Panel of Normals. Exiting..."},
        {"the zero filter takes every target",
         {"--coverage", t.dir.file("zeros.tsv"), "--max_zero_sample_percentile", "100", "--max_zero_target_percentile",
          "0", "--no_qc"},
         "All targets are removed. No targets left to create Panel of Normals. Exiting..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = t.dir.file("out.h5");
        std::vector<std::string> segment = c.segment;
        segment.insert(segment.end(), {"--create_pon", out});
        const CommandResult r = run(t.run({}, segment));
        EXPECT_NE(r.status, 0);
        const std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << r.err;
        EXPECT_EQ(r.err.find("Starting QC"), std::string::npos) << "decomposed before the check";
        for (const char* suffix : {"", ".targetWeights"}) EXPECT_FALSE(std::filesystem::exists(out + suffix)) << suffix;
    }
}

namespace {

// The fields of each line of a tab-separated text, "##" lines left out.
std::vector<std::vector<std::string>> rowsOf(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : splitLines(text)) {
        if (line.rfind("##", 0) == 0) continue;
        std::vector<std::string> fields;
        std::string field;
        for (std::istringstream in(line); std::getline(in, field, '\t');) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace

// A sample with a gain on chr1 and a loss on chr2, called against a panel of
// thirty normals: one segment per event, its ends within two targets of the
// truth, everything else neutral; the counts are divided by the panel's
// factor of each target; the debug files appear only at debug 1.
TEST(CNVCall, PlantedEventsAreOneSegmentEach) {
    ASSERT_TRUE(requirePython("numpy"));
    Tables t;
    const std::string pon = t.dir.file("pon.h5");
    // The called sample shares the normals' biases.
    CommandResult r = run(t.run({}, {"--coverage", t.table("normals.tsv", 3, 31, 0, "one.tsv"), "--create_pon", pon}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Targets 100 to 159 (chr1) in three copies, 700 to 779 (chr2) in one.
    const std::string sample = t.dir.file("sample.tsv");
    writeFile(sample, editCounts(readFile(t.dir.file("one.tsv")), [](int row, int, long& v) {
                  if (row >= 100 && row < 160) v = v * 3 / 2;
                  if (row >= 700 && row < 780) v /= 2;
                  return true;
              }));
    const std::unique_ptr<PanelOfNormals> panel = PanelOfNormals::load(pon.c_str());
    struct Event {
        const char* contig;
        int first, last;  // target rows
        const char* call;
    };
    const Event events[] = {{"chr1", 100, 159, "+"}, {"chr2", 100, 179, "-"}};  // rows within the contig
    // The number of panel targets of the contig that start before `start`,
    // or that end before `stop`.
    auto panelIndex = [&](const std::string& contig, long position) {
        const bool isStop = position % 300 == 200;
        long n = 0;
        for (const Target* target : panel->logNormals->targets())
            if (target->contig == contig && (isStop ? long(target->stop) < position : long(target->start) < position))
                ++n;
        return n;
    };

    for (const int debug : {0, 1}) {
        SCOPED_TRACE(debug);
        const std::string out = t.dir.file("call" + std::to_string(debug));
        r = run(t.run({}, {"--coverage", sample, "--pon", pon, "--dump_pon", "--debug", std::to_string(debug), out}));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto segments = rowsOf(readFile(out));
        ASSERT_FALSE(segments.empty());
        EXPECT_EQ(segments[0], (std::vector<std::string>{"Sample", "Chromosome", "Start", "End", "Num_Probes",
                                                         "Segment_Mean", "Segment_Call"}));
        int found = 0;
        for (size_t i = 1; i < segments.size(); ++i) {
            const std::vector<std::string>& row = segments[i];
            ASSERT_EQ(row.size(), 7u);
            EXPECT_EQ(row[0], "N31");
            if (row[6] == "0") continue;
            const auto event = std::find_if(std::begin(events), std::end(events),
                                            [&](const Event& e) { return row[1] == e.contig && row[6] == e.call; });
            ASSERT_NE(event, std::end(events)) << row[1] << " " << row[6];
            ++found;
            // Counted in the panel's targets: those the build dropped for
            // their low medians hold no value to place an end on.
            EXPECT_LE(
                std::abs(panelIndex(row[1], std::stol(row[2]) - 1) - panelIndex(row[1], 100 + 300 * event->first)), 2)
                << row[2];
            EXPECT_LE(std::abs(panelIndex(row[1], std::stol(row[3])) - panelIndex(row[1], 200 + 300 * event->last)), 2)
                << row[3];
        }
        EXPECT_EQ(found, 2);
        EXPECT_TRUE(std::filesystem::exists(out + ".targetWeights"));
        EXPECT_TRUE(std::filesystem::exists(out + ".pon_inverse.txt"));
        // A header and one row per panel target.
        EXPECT_EQ(rowsOf(readFile(out + ".tn.tsv")).size(), static_cast<size_t>(panel->numTargets) + 1);
        for (const char* suffix : {"fnt.txt", ".betaHats.txt", ".preTangent.txt"})
            EXPECT_EQ(std::filesystem::exists(out + suffix), debug != 0) << suffix;
        if (debug == 0) continue;

        // Each count divided by its target's factor in the panel.
        std::map<std::string, double> factorOf, countOf;
        for (size_t i = 0; i < panel->targetFactors.size(); ++i)
            factorOf.emplace(panel->fntControlMatrix->targets()[i]->name, panel->targetFactors[i]);
        for (const auto& row : rowsOf(readFile(sample)))
            if (row[0] != "contig") countOf[row[3]] = std::stod(row[4]);
        const auto fnt = rowsOf(readFile(out + "fnt.txt"));
        EXPECT_EQ(fnt.size(), static_cast<size_t>(panel->numTargets) + 1);
        for (size_t i = 1; i < fnt.size(); ++i)
            EXPECT_DOUBLE_EQ(std::stod(fnt[i][4]), countOf.at(fnt[i][3]) / factorOf.at(fnt[i][3])) << fnt[i][3];
    }
}

// A panel target of factor 0 (the build keeps such targets when a quarter of
// the target medians are 0, and zeroes the panel's own counts there) takes
// the called sample's counts to 0 too, rather than to a quotient by 0 whose
// infinity and NaN would run through the tangent normals into the segments.
TEST(CNVCall, TargetOfFactorZeroCarriesNoNaN) {
    TempDir dir;
    const std::vector<Target> targets = SavedPanel::numberedTargets(41);
    SavedPanel saved(targets, 3, 2);
    saved.panel->rawTargets = saved.control->targets();
    saved.panel->targetFactors[5] = 0;
    const std::string pon = dir.file("pon.h5");
    saved.panel->save(pon.c_str());
    // The targets in reference order (chr1's, then chr2's), one count each.
    std::string bed, table = "##fileFormat  = tsv\ncontig\tstart\tstop\tname\tX\n";
    for (const char* contig : {"chr1", "chr2"})
        for (const Target& t : targets) {
            if (t.contig != contig) continue;
            const std::string fields =
                t.contig + "\t" + std::to_string(t.start) + "\t" + std::to_string(t.stop) + "\t" + t.name;
            bed += fields + "\n";
            table += fields + "\t" + std::to_string(100 + t.start % 7) + "\n";
        }
    writeFile(dir.file("t.bed"), bed);
    writeFile(dir.file("cov.tsv"), table);
    const std::string out = dir.file("out");
    const CommandResult r =
        run({olvexBin(), "-r", dataPath("metrics/ref.fa"), "--algo", "CNV", "--target", dir.file("t.bed"),
             "--target_padding", "0", "--coverage", dir.file("cov.tsv"), "--pon", pon, "--debug", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // (The panel's decomposition is made up, so the segments say nothing.)
    for (const std::string& file : {out + "fnt.txt", out + ".tn.tsv"}) {
        std::string text = readFile(file);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(text.find("nan"), std::string::npos) << file << "\n" << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << file << "\n" << text;
    }
    for (const auto& row : rowsOf(readFile(out + "fnt.txt"))) {
        if (row[3] == "T5") {
            EXPECT_EQ(row[4], "0");
        }
    }
}

}  // namespace CNVClose_test

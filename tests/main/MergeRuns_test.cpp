// Merge runs of every algo that joins the partial files of sharded runs,
// through the executable: an output that is a partial file, the index of
// one or a link to one is refused before anything is written, and partial
// files given in any order join into the same bytes, in genome order, or are
// refused when they overlap or leave a gap in their run's cover.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace MergeRuns_test {

using namespace olvex::test;

namespace {

const char kVcfHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsampleA\n";
const char kCallStatsHeader[] = "##zelkoin Somapile\ncontig\tposition\tcontext\n";

// The record line of a shard's partial file that covers `regions` of a run
// that covers `cover` (none: a record that does not state it).
std::string recordLine(const char* lead, const std::string& regions, const std::string& cover = "") {
    return lead + ("regions=" + regions + (cover.empty() ? "" : ";cover=" + cover) + ";options=--algo=X\n");
}

// The VCF header of a shard's partial file.
std::string vcfHeader(const std::string& regions, const std::string& cover = "") {
    std::string text = kVcfHeader;
    return text.insert(text.find("#CHROM"), recordLine("##ZelkorinPartial=", regions, cover));
}

std::string vcfRecords(const std::string& contig, int from, int count, int step) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += contig + "\t" + std::to_string(from + i * step) + "\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n";
    return text;
}

std::string rows(const std::string& contig, const std::vector<int>& positions) {
    std::string text;
    for (int pos : positions) text += contig + "\t" + std::to_string(pos) + "\tACGxTGA\n";
    return text;
}

// A call statistics partial of a --shard run over `regions`: the header,
// the rows, the record and the end line counting the rows.
std::string callStatsPartial(const std::string& regions, const std::string& rowText, const std::string& cover = "") {
    return kCallStatsHeader + rowText + recordLine("#ZelkorinPartial: ", regions, cover) + "#END " +
           std::to_string(std::count(rowText.begin(), rowText.end(), '\n')) + "\n";
}

// A duplication metrics partial of a --shard run over `regions`.
std::string dupMetricsPartial(int pairs, const std::string& regions, const std::string& cover = "") {
    return "#LIBRARY L1\n0 paired " + std::to_string(pairs) + "\n0 reads 9\n" +
           recordLine("#ZelkorinPartial: ", regions, cover) + "#END 2\n";
}

// Writes at `path` the calibration partial of a --shard run over `shard`
// of the small fixture (ctgA, 24000 bases).
void calibrationPartial(const std::string& path, const char* shard) {
    runOk(withOlvex({"-r", dataPath("pmnd/small/ref.fa"), "-i", dataPath("pmnd/small/small.bam"), "--shard", shard,
                     "--algo", "Phredmend", "-k", dataPath("pmnd/small/known.vcf.gz"), path}));
}

// What a merge mode joins.
enum class Kind { VCF, CALL_STATS, CALIBRATION, DUP_METRICS };

struct Mode {
    std::string what;
    std::vector<std::string> words;  // the algo segment before the output
    Kind kind;
};

// Every merge mode of the product.
const std::vector<Mode>& mergeModes() {
    static const std::vector<Mode> modes = {
        {"Pileupcall --merge", {"--algo", "Pileupcall", "--merge"}, Kind::VCF},
        {"Assemcall --merge", {"--algo", "Assemcall", "--merge"}, Kind::VCF},
        {"Germscan --merge", {"--algo", "Germscan", "--merge"}, Kind::VCF},
        {"Jointcall --merge", {"--algo", "Jointcall", "--merge"}, Kind::VCF},
        {"Somassem --merge", {"--algo", "Somassem", "--merge"}, Kind::VCF},
        {"Somassem2 --merge", {"--algo", "Somassem2", "--merge"}, Kind::VCF},
        {"Somscan --merge", {"--algo", "Somscan", "--merge"}, Kind::VCF},
        {"Somscan --merge_sv_data", {"--algo", "Somscan", "--merge_sv_data"}, Kind::VCF},
        {"Somscan --merge_sv_mate", {"--algo", "Somscan", "--merge_sv_mate"}, Kind::VCF},
        {"Somapile --merge", {"--algo", "Somapile", "--merge"}, Kind::VCF},
        {"Somapile --merge --merge_vcf", {"--algo", "Somapile", "--merge", "--merge_vcf"}, Kind::VCF},
        {"Somapile --merge --merge_txt", {"--algo", "Somapile", "--merge", "--merge_txt"}, Kind::CALL_STATS},
        {"Phredmend --merge", {"--algo", "Phredmend", "--merge"}, Kind::CALIBRATION},
        {"Twinflag --merge", {"--algo", "Twinflag", "--merge"}, Kind::DUP_METRICS},
        {"Mixfilter --merge", {"--algo", "Mixfilter", "--merge"}, Kind::VCF},
    };
    return modes;
}

// Partial files of each kind, made once per test.
struct Partials {
    // Calibration partial files come from sharded runs, made only when asked.
    Partials(const TempDir& dir, bool withCalibration) {
        // Genome order: part_1, part_2 (chr1 on, then chr2), part_10;
        // part_0 holds no record.
        // (name, regions, records)
        const std::string vcfs[][3] = {
            {"part_0", "chr2:149001-150000", ""},
            {"part_1", "chr1:1-50000", vcfRecords("chr1", 100, 40, 997)},
            {"part_2", "chr1:50001-199999,chr2:1-99999",
             vcfRecords("chr1", 60000, 10, 1500) + vcfRecords("chr2", 1000, 20, 4001)},
            {"part_10", "chr2:100000-149000", vcfRecords("chr2", 130000, 5, 3000)},
        };
        for (const auto& [name, regions, body] : vcfs)
            vcf[name] = writeIndexedVcf(dir, name, vcfHeader(regions) + body);
        const std::string texts[][3] = {
            {"cs_0", "chr2:1001-1001", ""},
            {"cs_1", "chr1:1-100", rows("chr1", {10, 20, 20})},
            {"cs_2", "chr1:101-600,chr2:1-100", rows("chr1", {500}) + rows("chr2", {5, 70})},
            {"cs_10", "chr2:101-1000", rows("chr2", {900})},
        };
        for (const auto& [name, regions, body] : texts) {
            callStats[name] = dir.file(name + ".txt");
            writeFile(callStats[name], callStatsPartial(regions, body));
        }
        // Together the whole reference.
        const char* shards[] = {"ctgA:1-7777", "ctgA:7778-24000"};
        for (int i = 0; withCalibration && i < 2; ++i) {
            calibration.push_back(dir.file("calibration" + std::to_string(i)));
            calibrationPartial(calibration.back(), shards[i]);
        }
        for (int i = 0; i < 2; ++i) {
            dupMetrics.push_back(dir.file("dup" + std::to_string(i) + ".txt"));
            writeFile(dupMetrics.back(), dupMetricsPartial(4 + i, i ? "chr1:101-200" : "chr1:1-100"));
        }
    }

    // Partial files of the mode's kind that join, in genome order.
    std::vector<std::string> pair(Kind kind) const {
        switch (kind) {
            case Kind::VCF:
                return {vcf.at("part_1"), vcf.at("part_2")};
            case Kind::CALL_STATS:
                return {callStats.at("cs_1"), callStats.at("cs_2")};
            case Kind::CALIBRATION:
                return calibration;
            case Kind::DUP_METRICS:
                return dupMetrics;
        }
        return {};
    }

    std::map<std::string, std::string> vcf, callStats;
    std::vector<std::string> calibration, dupMetrics;
};

std::string algoOf(const Mode& mode) { return mode.words[1]; }

CommandResult mergeRun(const Mode& mode, const std::string& out, const std::vector<std::string>& partials) {
    std::vector<std::string> argv = mode.words;
    argv.push_back(out);
    argv.insert(argv.end(), partials.begin(), partials.end());
    return run(withOlvex(argv));
}

// Every partial file and index of `files` with its bytes.
std::map<std::string, std::string> contentsOf(const std::vector<std::string>& files) {
    std::map<std::string, std::string> contents;
    for (const std::string& f : files)
        for (const std::string& path : {f, f + ".tbi"})
            if (std::filesystem::exists(path)) contents[path] = readFile(path);
    return contents;
}

}  // namespace

// An output named like each partial file, like the index of each, or a
// link to one: exit 1 naming the output and the partial file before
// anything is opened for writing; every partial file and index keeps its
// bytes.
TEST(MergeRuns, OutputOverAPartialFileIsRefused) {
    TempDir dir;
    const Partials partials(dir, true);
    const std::string link = dir.file("link");
    for (const Mode& mode : mergeModes()) {
        const std::vector<std::string> inputs = partials.pair(mode.kind);
        // (output, the partial file it is)
        std::vector<std::pair<std::string, std::string>> targets = {{link, inputs.back()}};
        for (const std::string& p : inputs) {
            targets.push_back({p, p});
            if (mode.kind == Kind::VCF) targets.push_back({p + ".tbi", p + ".tbi"});
        }
        const std::map<std::string, std::string> before = contentsOf(inputs);
        for (const auto& [out, target] : targets) {
            SCOPED_TRACE(mode.what + " " + out);
            std::filesystem::remove(link);
            ASSERT_EQ(symlink(inputs.back().c_str(), link.c_str()), 0);
            const CommandResult r = mergeRun(mode, out, inputs);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Output file " + out + " of " + algoOf(mode) + " is the input file " + target),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(contentsOf(inputs), before);
            EXPECT_TRUE(std::filesystem::is_symlink(link));
        }
    }
}

// A join that fails while writing, its output a link to a device that is
// always full: a failure naming the output, and the link stays, since the
// run takes back only files it made itself.
TEST(MergeRuns, AFailedJoinKeepsWhatItDidNotMake) {
    TempDir dir;
    const Partials partials(dir, true);
    for (const Mode& mode : mergeModes()) {
        SCOPED_TRACE(mode.what);
        const bool vcf = mode.kind == Kind::VCF;
        const std::string out = dir.file(vcf ? "full.vcf.gz" : "full.txt");
        std::filesystem::remove(out);
        ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
        const CommandResult r = mergeRun(mode, out, partials.pair(mode.kind));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(out));
        EXPECT_EQ(std::filesystem::read_symlink(out), "/dev/full");
    }
}

// Partial files in any order (reversed; an empty one first and part_10
// before part_2, as a shell glob lists them) join into the bytes of the genome
// order: VCFs that bcftools and tabix read back with the records of every
// part, text tables with one header.
TEST(MergeRuns, PartialFilesInAnyOrderJoinAlike) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const Partials partials(dir, false);
    const std::vector<std::string> names[] = {
        {"1", "2", "10"},
        {"10", "2", "1"},
        {"0", "1", "10", "2"},
    };
    // One mode per join: the callers' base, the combined caller's calls and
    // evidence, the pileup caller's VCF and call statistics.
    const std::set<std::string> joins = {"Pileupcall --merge", "Somscan --merge", "Somscan --merge_sv_data",
                                         "Somapile --merge", "Somapile --merge --merge_txt"};
    for (const Mode& mode : mergeModes()) {
        if (!joins.count(mode.what)) continue;
        SCOPED_TRACE(mode.what);
        const bool vcf = mode.kind == Kind::VCF;
        std::vector<std::string> outputs;
        for (const auto& order : names) {
            std::vector<std::string> files;
            for (const std::string& n : order)
                files.push_back(vcf ? partials.vcf.at("part_" + n) : partials.callStats.at("cs_" + n));
            outputs.push_back(dir.file("out" + std::to_string(outputs.size()) + (vcf ? ".vcf.gz" : ".txt")));
            const CommandResult r = mergeRun(mode, outputs.back(), files);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        for (size_t i = 1; i < outputs.size(); ++i) {
            EXPECT_EQ(readFile(outputs[i]), readFile(outputs[0])) << i;
            if (vcf) {
                EXPECT_EQ(readFile(outputs[i] + ".tbi"), readFile(outputs[0] + ".tbi")) << i;
            }
        }
        if (!vcf) {
            EXPECT_EQ(readFile(outputs[0]),
                      kCallStatsHeader + rows("chr1", {10, 20, 20, 500}) + rows("chr2", {5, 70, 900}));
            continue;
        }
        const std::string& out = outputs[1];
        std::vector<std::string> concat = {"bcftools", "concat", "--no-version",
                                           "-Oz",      "-o",     dir.file("concat.vcf.gz")};
        for (const char* n : {"part_1", "part_2", "part_10"}) concat.push_back(partials.vcf.at(n));
        runOk(concat);
        EXPECT_EQ(runOk({"bcftools", "view", "--no-version", "-H", out}),
                  runOk({"bcftools", "view", "--no-version", "-H", dir.file("concat.vcf.gz")}));
        // The index finds each part's records where they are.
        EXPECT_EQ(runOk({"tabix", out, "chr1:1-1000"}), vcfRecords("chr1", 100, 1, 997));
        EXPECT_EQ(runOk({"tabix", out, "chr1:60000-61000"}), vcfRecords("chr1", 60000, 1, 1500));
        EXPECT_EQ(runOk({"tabix", out, "chr2:130000-133000"}), vcfRecords("chr2", 130000, 2, 3000));
    }
}

// Every merge option of the product is a mode above: the option tables of
// the product's algos name them all.
TEST(MergeRuns, EveryMergeOptionIsAMode) {
    std::set<std::string> declared, listed;
    for (const std::string& name : productAlgos()) {
        const std::unique_ptr<Algo> algo = helpModeAlgo(name.c_str());
        ASSERT_TRUE(algo) << name;
        for (const AlgoOptionInfo& o : algo->declaredOptions)
            if (o.name == "merge" || o.name.rfind("merge_", 0) == 0) declared.insert(name + " --" + o.name);
    }
    for (const Mode& mode : mergeModes())
        for (size_t i = 2; i < mode.words.size(); ++i) listed.insert(algoOf(mode) + " " + mode.words[i]);
    EXPECT_FALSE(declared.empty());
    for (const std::string& option : declared) EXPECT_TRUE(listed.count(option)) << option << " is no merge mode here";
}

// Every merge refuses a byte copy of a partial file, whose regions it would
// count twice, naming the original and the copy; nothing is written.
TEST(MergeRuns, EveryMergeRefusesAByteCopy) {
    TempDir dir;
    const Partials partials(dir, true);
    for (const Mode& mode : mergeModes()) {
        SCOPED_TRACE(mode.what);
        const std::string out = dir.file(mode.kind == Kind::VCF ? "out.vcf.gz" : "out.txt");
        const std::vector<std::string> pair = partials.pair(mode.kind);
        const std::string copy = dir.file("copy_" + std::filesystem::path(pair[0]).filename().string());
        std::filesystem::remove(copy);
        std::filesystem::remove(copy + ".tbi");
        std::filesystem::copy_file(pair[0], copy);
        if (std::filesystem::exists(pair[0] + ".tbi")) std::filesystem::copy_file(pair[0] + ".tbi", copy + ".tbi");
        const std::string option = mode.words.back() == "--merge_vcf" ? "--merge" : mode.words.back();
        const CommandResult r = mergeRun(mode, out, {pair[0], pair[1], copy});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string message =
            algoOf(mode) + ": " + option + ": partial files " + pair[0] + " and " + copy + " overlap: both cover ";
        EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Every merge refuses the partial files of one run with one left out,
// naming the first stretch of the run's cover that none of them covers;
// nothing is written.
TEST(MergeRuns, EveryMergeRefusesAGapInItsRunsCover) {
    TempDir dir;
    // For each kind but the calibration tables: the first and the last of
    // three shards of one run, with the gap the middle one leaves; of a
    // calibration run, the second of two shards.
    const std::string calibration = dir.file("gap_calibration");
    calibrationPartial(calibration, "ctgA:7778-24000");
    const std::string vcfCover = "chr1:1-220000,chr2:1-150000";
    const std::vector<std::string> vcfs = {
        writeIndexedVcf(dir, "gap_1", vcfHeader("chr1:1-50000", vcfCover) + vcfRecords("chr1", 100, 4, 997)),
        writeIndexedVcf(dir, "gap_3",
                        vcfHeader("chr1:150001-220000,chr2:1-150000", vcfCover) + vcfRecords("chr2", 1000, 3, 4001))};
    const std::vector<std::string> stats = {dir.file("gap_cs1.txt"), dir.file("gap_cs3.txt")};
    writeFile(stats[0], callStatsPartial("chr1:1-100", rows("chr1", {10}), "chr1:1-1000,chr2:1-1000"));
    writeFile(stats[1], callStatsPartial("chr1:601-1000,chr2:1-1000", rows("chr2", {5}), "chr1:1-1000,chr2:1-1000"));
    const std::vector<std::string> dups = {dir.file("gap_dup1.txt"), dir.file("gap_dup3.txt")};
    writeFile(dups[0], dupMetricsPartial(4, "chr1:1-100", "chr1:1-300,NO_COOR"));
    writeFile(dups[1], dupMetricsPartial(5, "chr1:201-300,NO_COOR", "chr1:1-300,NO_COOR"));
    for (const Mode& mode : mergeModes()) {
        SCOPED_TRACE(mode.what);
        const std::string out = dir.file(mode.kind == Kind::VCF ? "out.vcf.gz" : "out.txt");
        std::vector<std::string> given;
        std::string gap;
        switch (mode.kind) {
            case Kind::VCF:
                given = {vcfs[1], vcfs[0]}, gap = "chr1:50001-150000";
                break;
            case Kind::CALL_STATS:
                given = {stats[1], stats[0]}, gap = "chr1:101-600";
                break;
            case Kind::CALIBRATION:
                given = {calibration}, gap = "ctgA:1-7777";
                break;
            case Kind::DUP_METRICS:
                given = {dups[1], dups[0]}, gap = "chr1:101-200";
                break;
        }
        const std::string option = mode.words.back() == "--merge_vcf" ? "--merge" : mode.words.back();
        const CommandResult r = mergeRun(mode, out, given);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string message =
            algoOf(mode) + ": " + option + ": the partial files leave a gap in their run's cover: none covers " + gap;
        EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << message << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Partial files that overlap (one given twice, or one reaching into the
// range of another) are refused naming the option and the files, and no
// output is made; a merge that interleaves records takes them in genome
// order.
TEST(MergeRuns, OverlappingPartialFilesAreRefused) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const Partials partials(dir, false);
    const std::string p1 = partials.vcf.at("part_1"), p2 = partials.vcf.at("part_2");
    // Within part_1's range on chr1, and on chr1 past part_2's records there:
    // records where their records say they hold none, found by the index.
    const std::string inside =
        writeIndexedVcf(dir, "inside", vcfHeader("chr1:200000-209999") + vcfRecords("chr1", 5000, 3, 10));
    const std::string late =
        writeIndexedVcf(dir, "late", vcfHeader("chr1:210000-220000") + vcfRecords("chr1", 200000, 2, 10));
    const std::string cs1 = partials.callStats.at("cs_1"), cs2 = partials.callStats.at("cs_2");
    const std::string csInside = dir.file("cs_inside.txt"), csBack = dir.file("cs_back.txt");
    writeFile(csInside, callStatsPartial("chr1:601-700", rows("chr1", {15})));
    writeFile(csBack, callStatsPartial("chr1:701-800", rows("chr2", {1000}) + rows("chr1", {1000})));
    struct Case {
        std::string what;
        std::vector<std::string> words;
        std::vector<std::string> partials;
        std::string error;
    };
    const std::string out = dir.file("out.vcf.gz");
    const std::vector<Case> cases = {
        {"a partial file twice",
         {"--algo", "Pileupcall", "--merge"},
         {p1, p2, p1},
         "Pileupcall: --merge: partial file " + p1 + " is given twice"},
        {"one inside another",
         {"--algo", "Somscan", "--merge"},
         {inside, p2, p1},
         "Somscan: --merge: partial files " + p1 + " and " + inside + " overlap: " + inside +
             " begins at chr1:5000, where " + p1 + " still has records"},
        {"one going on to a later contig",
         {"--algo", "Somapile", "--merge"},
         {late, p2},
         "Somapile: --merge: partial files " + p2 + " and " + late + " overlap: " + late +
             " begins at chr1:200000, where " + p2 + " still has records"},
        {"call statistics inside another's rows",
         {"--algo", "Somapile", "--merge", "--merge_txt"},
         {cs2, csInside, cs1},
         "Somapile: --merge_txt: partial files " + cs1 + " and " + csInside + " overlap: " + csInside +
             " begins at chr1:15, where " + cs1 + " still has records"},
        {"call statistics going from contig to contig both ways",
         {"--algo", "Somapile", "--merge", "--merge_txt"},
         {cs2, csBack},
         "Somapile: --merge_txt: partial files " + cs2 + " and " + csBack + " disagree on the order of contigs (" +
             cs2 + " has chr1 before chr2, " + csBack + " has chr2 before chr1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mode mode{c.what, c.words, Kind::VCF};
        const CommandResult r = mergeRun(mode, out, c.partials);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // Evidence files are interleaved record by record: overlaps are fine.
    const Mode data{"", {"--algo", "Somscan", "--merge_sv_data"}, Kind::VCF};
    const CommandResult r = mergeRun(data, out, {p2, inside, p1});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string merged = runOk({"bcftools", "view", "--no-version", "-H", out});
    EXPECT_EQ(merged, vcfRecords("chr1", 100, 5, 997) + vcfRecords("chr1", 5000, 3, 10) +
                          vcfRecords("chr1", 5085, 35, 997) + vcfRecords("chr1", 60000, 10, 1500) +
                          vcfRecords("chr2", 1000, 20, 4001));
}

}  // namespace MergeRuns_test

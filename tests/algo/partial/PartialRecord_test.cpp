// What a partial file records of its run, read back from its text, and what
// a merge refuses by it: a file without a record, one of a run with other
// options, two whose regions overlap (a byte copy among them), a set that
// leaves a gap in its run's cover. What identifies an input in a record in
// place of its name. What the option table records of the words it parsed.
// The last lines of a text partial and their reader.
#include "algo/partial/PartialRecord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/AlgoOptions.h"
#include "algo/partial/InputIdentity.h"
#include "algo/partial/PartialHeader.h"
#include "algo/partial/PartialText.h"
#include "base/CFile.h"
#include "support/TestSupport.h"

namespace PartialRecord_test {

using namespace olvex::test;

namespace {

PartialRecord record(std::vector<PartialRegion> regions, std::vector<std::string> options = {"--algo=X"}) {
    return PartialRecord{std::move(options), std::move(regions), std::nullopt};
}

PartialRecord covering(std::vector<PartialRegion> cover, std::vector<PartialRegion> regions) {
    PartialRecord r = record(std::move(regions));
    r.cover = std::move(cover);
    return r;
}

// The refusal of `checkPartialRecords` for files a, b, c... with these
// records; "(no failure)" when they belong together.
std::string refusalOf(const std::vector<std::optional<PartialRecord>>& records) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < records.size(); ++i) paths.push_back(std::string(1, char('a' + i)));
    return failureOf([&] { checkPartialRecords("X", "--merge", paths, records); });
}

}  // namespace

// Texts as a run writes them, read back field by field; a record of
// awkward bytes comes back whole; what is no record is refused.
TEST(PartialRecord, TextReadBack) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        PartialRecord expected;
    };
    const std::vector<Case> cases = {
        {"regions and options",
         "regions=chr1:1-3000,chr3:2001-4000,NO_COOR;options=--input=a.bam,--algo=Phredmend,--known_sites=k.vcf.gz",
         true,
         record({{"chr1", 0, 3000}, {"chr3", 2000, 4000}, {"NO_COOR", 0, 0}},
                {"--input=a.bam", "--algo=Phredmend", "--known_sites=k.vcf.gz"})},
        {"escaped bytes",
         "regions=HLA-A%2A01%3B1:5-5;options=--read_filter=MapQualFilter%2Cmin_map_qual%3D20,--tag=%25%20x,in%09.vcf",
         true,
         record({{"HLA-A*01;1", 4, 5}}, {"--read_filter=MapQualFilter,min_map_qual=20", "--tag=% x", "in\t.vcf"})},
        {"a contig name holding colons", "regions=HLA:A:1:10-20;options=", true, record({{"HLA:A:1", 9, 20}}, {})},
        {"nothing recorded", "regions=;options=", true, record({}, {})},
        {"no options part", "regions=chr1:1-5", false, {}},
        {"no regions part", "options=--algo=X", false, {}},
        {"a region without its range", "regions=chr1;options=", false, {}},
        {"a region from 0", "regions=chr1:0-5;options=", false, {}},
        {"a region ending before it begins", "regions=chr1:6-5;options=", false, {}},
        {"a region past 64 bits", "regions=chr1:1-99999999999999999999;options=", false, {}},
        {"a raw blank", "regions=chr1:1-5;options=--tag=a b", false, {}},
        {"a raw tab", "regions=chr1:1-5;options=--tag=a\tb", false, {}},
        {"a second options part", "regions=chr1:1-5;options=--a;options=--b", false, {}},
        {"a cover", "regions=chr1:1-5;cover=chr1:1-9,chr2:1-4,NO_COOR;options=--algo=X", true,
         covering({{"chr1", 0, 9}, {"chr2", 0, 4}, {"NO_COOR", 0, 0}}, {{"chr1", 0, 5}})},
        {"an empty cover", "regions=;cover=;options=", true,
         [] {
             PartialRecord r = record({}, {});
             r.cover.emplace();
             return r;
         }()},
        {"a damaged cover", "regions=chr1:1-5;cover=chr1;options=", false, {}},
        {"a second cover part", "regions=chr1:1-5;cover=chr1:1-5;cover=chr1:1-5;options=", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartialRecord got;
        ASSERT_EQ(readPartialRecord(c.text, got), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(got, c.expected);
        PartialRecord again;
        ASSERT_TRUE(readPartialRecord(partialRecordText(got), again)) << partialRecordText(got);
        EXPECT_EQ(again, got);
    }
    const PartialRecord awkward = record({{"c,h;r%1 \x7f", 0, 9}, {"NO_COOR", 0, 0}},
                                         {"--a=b,c;d", "--e=%41", "--f=line\nbreak", "--g=\"q\"\\", "--h", "--i=é"});
    const std::string text = partialRecordText(awkward);
    EXPECT_EQ(text.find_first_of(" \t\n\x7f"), std::string::npos) << text;
    PartialRecord back;
    ASSERT_TRUE(readPartialRecord(text, back)) << text;
    EXPECT_EQ(back, awkward);
}

// The refusals of a merge by the records of its files, with their text;
// files that belong together pass in any order.
TEST(PartialRecord, MergeRefusals) {
    const PartialRecord first = record({{"chr1", 0, 3000}, {"chr2", 0, 500}});
    const PartialRecord next = record({{"chr1", 3000, 6000}, {"NO_COOR", 0, 0}});
    const PartialRecord last = record({{"chr2", 500, 900}});
    const std::string older =
        " records neither its regions nor its options: it is no partial file of a --shard run, or an older olvex "
        "wrote it";
    struct Case {
        const char* what;
        std::vector<std::optional<PartialRecord>> records;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"shards that touch", {first, next, last}, "(no failure)"},
        {"in another order", {last, first, next}, "(no failure)"},
        {"a byte copy", {first, next, first}, "X: --merge: partial files a and c overlap: both cover chr1:1-3000"},
        {"the pass without coordinates twice",
         {next, last, record({{"NO_COOR", 0, 0}})},
         "X: --merge: partial files a and c overlap: both cover NO_COOR"},
        {"shards cut to overlap",
         {first, record({{"chr1", 2900, 6000}})},
         "X: --merge: partial files a and b overlap: both cover chr1:2901-3000"},
        {"one inside another",
         {record({{"chr1", 0, 9000}}), last, record({{"chr1", 100, 200}})},
         "X: --merge: partial files a and c overlap: both cover chr1:101-200"},
        {"a file without a record", {first, std::nullopt, next}, "X: --merge: partial file b" + older},
        {"the first without a record", {std::nullopt, first}, "X: --merge: partial file a" + older},
        {"other options",
         {first, record({{"chr1", 3000, 6000}}, {"--interval=chr1", "--algo=X"})},
         "X: --merge: partial file b differs from a in its options (--interval=chr1, --algo=X where a has --algo=X)"},
        {"other options before an overlap",
         {first, record({{"chr1", 0, 3000}}, {"--algo=X", "--min_base_qual=10"})},
         "X: --merge: partial file b differs from a in its options (--algo=X, --min_base_qual=10 where a has "
         "--algo=X)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusalOf(c.records), c.refusal);
    }
}

// The shards of one run cover its cover between them, in any order; a set
// with a shard left out is refused naming the first gap in the cover's
// order, and a partial of a run with another cover as such.
TEST(PartialRecord, GapsInTheRunsCover) {
    const std::vector<PartialRegion> cover = {{"chr2", 0, 900}, {"chr1", 0, 6000}, {"NO_COOR", 0, 0}};
    const PartialRecord a = covering(cover, {{"chr2", 0, 500}}), b = covering(cover, {{"chr2", 500, 900}}),
                        c = covering(cover, {{"chr1", 0, 3000}}), d = covering(cover, {{"chr1", 3000, 6000}}),
                        e = covering(cover, {{"NO_COOR", 0, 0}});
    const std::string gap = "X: --merge: the partial files leave a gap in their run's cover: none covers ";
    struct Case {
        const char* what;
        std::vector<std::optional<PartialRecord>> records;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"every shard", {a, b, c, d, e}, "(no failure)"},
        {"every shard, shuffled", {e, c, b, d, a}, "(no failure)"},
        {"one shard's regions in two records",
         {covering(cover, {{"chr2", 0, 900}, {"chr1", 0, 6000}}), e},
         "(no failure)"},
        {"the first left out", {b, c, d, e}, gap + "chr2:1-500"},
        {"one inside a contig left out", {e, a, d, b}, gap + "chr1:1-3000"},
        {"the last of a contig left out", {a, b, c, e}, gap + "chr1:3001-6000"},
        {"the pass without coordinates left out", {a, b, c, d}, gap + "NO_COOR"},
        {"a hole inside a shard's place",
         {a, b, covering(cover, {{"chr1", 0, 100}, {"chr1", 200, 3000}}), d, e},
         gap + "chr1:101-200"},
        {"a partial of a run with another cover",
         {a, covering({{"chr2", 0, 900}}, {{"chr2", 500, 900}})},
         "X: --merge: partial file b differs from a in its run's cover (chr2:1-900 where a has chr2:1-900, "
         "chr1:1-6000, NO_COOR)"},
        {"a partial that states no cover among those that do",
         {a, record({{"chr2", 500, 900}})},
         "X: --merge: partial file b differs from a in its run's cover (none where a has chr2:1-900, chr1:1-6000, "
         "NO_COOR)"},
        {"records that state no cover", {record({{"chr2", 0, 500}}), record({{"chr1", 0, 5}})}, "(no failure)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(refusalOf(k.records), k.refusal);
    }
}

// An input is recorded by what it says of itself, with its size: a copy by
// another name is the same input, a BAM of the same header and other reads
// another one; option values and positional words that name inputs are
// replaced, lists of them item by item, anything else kept.
TEST(PartialRecord, InputsByWhatIdentifiesThem) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string sim = dataPath("example/sim.bam"), copy = dir.file("a.bam"), fewer = dir.file("fewer.bam");
    std::filesystem::copy_file(sim, copy);
    runOk({"samtools", "view", "-b", "-o", fewer, sim, "chr2:1-30000"});
    const std::string vcf = dir.file("k.vcf"), text = dir.file("t.txt");
    writeFile(vcf,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=9>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    writeFile(text, "a\tb\n");
    const std::string bam = inputIdentity(copy, nullptr);
    EXPECT_EQ(bam.rfind("bam:size=" + std::to_string(std::filesystem::file_size(sim)) + ":digest=", 0), 0u) << bam;
    EXPECT_EQ(bam.size(), bam.find(":digest=") + 8 + 32) << bam;
    EXPECT_EQ(inputIdentity(sim, nullptr), bam);
    const std::string other = inputIdentity(fewer, nullptr);
    EXPECT_NE(other, bam);
    EXPECT_EQ(other.substr(other.find(":digest=")), bam.substr(bam.find(":digest="))) << "the header is the same";
    EXPECT_EQ(inputIdentity(vcf, nullptr).rfind("vcf:size=" + std::to_string(readFile(vcf).size()) + ":digest=", 0),
              0u);
    EXPECT_EQ(inputIdentity(text, nullptr).rfind("file:size=4:digest=", 0), 0u);
    EXPECT_EQ(inputIdentity(dir.file("missing"), nullptr), "");

    std::vector<std::string> items = {
        "--input=" + copy,          "--algo=X",         "--known_sites=" + vcf + "," + text, text, "--flag",
        "--tag=" + text + ",other", dir.file("missing")};
    identifyInputs(items, {copy, vcf, text, dir.file("missing")}, nullptr);
    const std::string t = inputIdentity(text, nullptr), v = inputIdentity(vcf, nullptr);
    EXPECT_EQ(items, (std::vector<std::string>{"--input=" + bam, "--algo=X", "--known_sites=" + v + "," + t, t,
                                               "--flag", "--tag=" + text + ",other", dir.file("missing")}));
}

// The words an option table records: every option given, in order, under
// its long name, but the unrecorded ones and those naming outputs; the
// positional words after the output, outside merge mode.
TEST(PartialRecord, RecordedOptionsOfATable) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<std::string> recorded;
    };
    const std::vector<Case> cases = {
        {"options in command-line order",
         {"-k", "a.vcf", "--min_base_qual", "10", "--known", "b.vcf", "--flag", "out.vcf"},
         {"--known=a.vcf", "--min_base_qual=10", "--known=b.vcf", "--flag"}},
        {"threads, an output option",
         {"--threads", "8", "--bam_output", "x.bam", "--min_base_qual=3", "out.vcf"},
         {"--min_base_qual=3"}},
        {"inputs after the output", {"out.vcf", "in1.g.vcf", "in2.g.vcf"}, {"in1.g.vcf", "in2.g.vcf"}},
        {"merge mode", {"--merge", "out.vcf", "p1.vcf", "p2.vcf"}, {"--merge"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool flag = false, merge = false;
        int quality = 0, threads = 1;
        std::vector<std::string> known;
        std::string bam;
        AlgoOptions options;
        options.repeated("known", known)
            .letter('k')
            .readsFile()
            .integer("min_base_qual", quality)
            .kind(NumberKind::baseQuality())
            .flag("flag", flag)
            .integer("threads", threads)
            .kind(NumberKind::seed())
            .unrecorded()
            .text("bam_output", bam)
            .writesFile()
            .mergeFlag(merge)
            .outputs(1, -1);
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "X");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        options.parse(int(argv.size()) - 1, argv.data());
        EXPECT_EQ(options.recordedOptions(), c.recorded);
        for (const AlgoOptionInfo& info : options.describe())
            EXPECT_EQ(info.recorded, info.name != "threads") << info.name;
    }
}

// A VCF header's record is kept apart from the lines compared.
TEST(PartialRecord, VcfHeaderRecord) {
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const PartialHeader a =
        readPartialHeader("##fileformat=VCFv4.2\n##ZelkorinPartial=regions=chr1:1-9;options=--algo=X\n" + columns);
    const PartialHeader b = readPartialHeader("##fileformat=VCFv4.2\n" + columns);
    EXPECT_EQ(a.record, "regions=chr1:1-9;options=--algo=X");
    EXPECT_EQ(b.record, std::nullopt);
    EXPECT_EQ(partialHeaderDifference(a, b, "B"), "");
}

// The last lines of a text partial as written, and what the reader makes of
// a file: its rows, its record, and each refusal with its text.
TEST(PartialRecord, TextPartialEndLines) {
    TempDir dir;
    const std::string path = dir.file("p.txt");
    const PartialRecord shard = record({{"chr1", 0, 10}});
    {
        std::unique_ptr<FILE, FileCloser> out(fopen(path.c_str(), "w"));
        ASSERT_TRUE(out);
        fputs("#HEAD\nrow 1\nrow 2\n", out.get());
        ASSERT_TRUE(writePartialEnd(out.get(), shard, 2));
    }
    const std::string whole = readFile(path);
    EXPECT_EQ(whole, "#HEAD\nrow 1\nrow 2\n#ZelkorinPartial: regions=chr1:1-10;options=--algo=X\n#END 2\n");
    for (const std::string& line : splitLines(whole))
        EXPECT_EQ(isPartialEndLine(line), line[0] == '#' && line != "#HEAD") << line;

    const std::string recordLine = "#ZelkorinPartial: regions=chr1:1-10;options=--algo=X\n";
    struct Case {
        const char* what;
        std::string text;
        std::string refusal;  // after "X: --merge: partial file PATH"; empty: read
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"whole", whole, "", true},
        {"without its record (an older olvex)", "#HEAD\nrow 1\n#END 1\n", "", false},
        {"empty", "", " is empty", false},
        {"cut at a line end", "#HEAD\nrow 1\nrow 2\n" + recordLine,
         " is cut, or an older olvex wrote it: its end line \"#END N\" is missing", false},
        {"ending with the end line of an older run", "#HEAD\nrow 1\n##end 1\n",
         " is cut, or an older olvex wrote it: its end line \"#END N\" is missing", false},
        {"its end line cut", whole.substr(0, whole.size() - 1),
         " is cut, or an older olvex wrote it: its end line \"#END N\" is missing", false},
        {"a row lost", "#HEAD\nrow 1\n" + recordLine + "#END 2\n", " is cut: its end line counts 2 rows, it holds 1",
         false},
        {"two partials in one", whole + whole, ", line 6: follows its end line", false},
        {"an end line without its count", "#HEAD\n#END\n", ", line 2: end line \"#END\" does not count its rows",
         false},
        {"a record twice", "#HEAD\n" + recordLine + recordLine + "#END 0\n", ", line 3: records its run twice", false},
        {"a damaged record", "#HEAD\n#ZelkorinPartial: regions=chr1\n#END 0\n",
         ", line 2: does not record a run: #ZelkorinPartial: regions=chr1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.text);
        std::unique_ptr<FILE, FileCloser> in(fopen(path.c_str(), "r"));
        ASSERT_TRUE(in);
        std::vector<std::string> rows;
        std::optional<PartialRecord> got;
        const std::string failure = failureOf([&] {
            got = readTextPartial("X", "--merge", path, in.get(), "rows", [&](long n, std::string_view line) {
                if (line[0] == '#') return false;
                rows.push_back(std::to_string(n) + ":" + std::string(line));
                return true;
            });
        });
        if (!c.refusal.empty()) {
            EXPECT_EQ(failure, "X: --merge: partial file " + path + c.refusal);
            continue;
        }
        ASSERT_EQ(failure, "(no failure)");
        EXPECT_EQ(rows.front(), "2:row 1");
        EXPECT_EQ(got.has_value(), c.recorded);
        if (got) {
            EXPECT_EQ(*got, shard);
        }
    }
}

// A list of names of a --shard run ends with its record and the count of
// its names, which the list reader holds it to; a list without a record is
// a whole list whatever its comments say, plain or compressed.
TEST(PartialRecord, ListPartialEndLines) {
    ASSERT_TRUE(requireProgram("bgzip"));
    TempDir dir;
    const PartialRecord shard = record({{"chr1", 0, 10}});
    const std::string end = partialEndText(shard, 2);
    EXPECT_EQ(end, "#ZelkorinPartial: regions=chr1:1-10;options=--algo=X\n#END 2\n");
    const std::string recordLine = "#ZelkorinPartial: regions=chr1:1-10;options=--algo=X\n";
    const struct {
        const char* what;
        std::string text;
        std::string refusal;  // after "X: --dup_read_name: partial file PATH"; empty: read
        bool recorded;
    } cases[] = {
        {"a part", "r1\nr2\n" + end, "", true},
        {"a part with a comment", "# names\nr1\nr2\n" + end, "", true},
        {"a whole list", "r1\nr2\n", "", false},
        {"a whole list whose comment reads as an end line", "r1\n#END 7\nr2\n", "", false},
        {"an empty whole list", "", "", false},
        {"cut before its end line", "r1\nr2\n" + recordLine, " is cut: its end line \"#END N\" is missing", false},
        {"a name lost", "r1\n" + end, " is cut: its end line counts 2 names, it holds 1", false},
        {"names after its end", "r1\nr2\n" + end + "r3\n", ", line 5: follows its end line", false},
        {"a record twice", "r1\n" + recordLine + recordLine + "#END 1\n", ", line 3: records its run twice", false},
        {"a damaged record", "r1\n#ZelkorinPartial: regions=chr1\n#END 1\n",
         ", line 2: does not record a run: #ZelkorinPartial: regions=chr1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool gz : {false, true}) {
            const std::string path = dir.file(std::string(gz ? "z" : "p") + std::to_string(&c - cases) + ".txt");
            writeFile(path, c.text);
            if (gz && !c.text.empty()) {
                runOk({"bgzip", path});
                std::rename((path + ".gz").c_str(), path.c_str());
            }
            std::optional<PartialRecord> got;
            const std::string failure = failureOf([&] { got = readListPartial("X: --dup_read_name", path); });
            if (!c.refusal.empty()) {
                EXPECT_EQ(failure, "X: --dup_read_name: partial file " + path + c.refusal);
                continue;
            }
            ASSERT_EQ(failure, "(no failure)");
            EXPECT_EQ(got.has_value(), c.recorded);
            if (got) {
                EXPECT_EQ(*got, shard);
            }
        }
    }
    EXPECT_NE(
        failureOf([&] { readListPartial("X: --dup_read_name", dir.file("absent.txt")); }).find("X: --dup_read_name"),
        std::string::npos);
}

}  // namespace PartialRecord_test

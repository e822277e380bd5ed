// Parts of one run read side by side: a run's read inputs that hold partial
// BAMs are the whole of each run they hold over what the run reads, in any
// order, or refused naming the part or the first gap; score parts are all
// of one Pairtally run. Files named inside a key's text and inputs listed on
// standard input are recorded by what identifies them, not as spelled.
#include "algo/partial/PartialInputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/partial/InputIdentity.h"
#include "base/OptionKeys.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadFilter.h"
#include "support/TestSupport.h"

namespace PartialInputs_test {

using namespace olvex::test;

namespace {

const char kCover[] = "cover=chr1:1-1000,chr2:1-500,NO_COOR";

// The header of a partial BAM of a run with `options` over `regions`, its
// reads of read group `rg` ("" for none).
std::string partHeader(const std::string& regions, const std::string& rg = "RG1",
                       const std::string& options = "--input=bam:size=9:digest=aa,--algo=Twinflag",
                       const std::string& cover = kCover) {
    std::string text = "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
    if (!rg.empty()) text += "@RG\tID:" + rg + "\tSM:S" + rg + "\n";
    return text + "@CO\tplain comment\n" + kPartialBamRecordLead + "regions=" + regions + ";" + cover +
           ";options=" + options + "\n";
}

std::string wholeHeader(const std::string& rg = "RG1") {
    return "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:" + rg + "\tSM:S\n";
}

PartialRegion region(const std::string& contig, int64_t start, int64_t end) { return {contig, start, end}; }

const std::vector<PartialRegion> kEverything = {region("chr1", 0, 1000), region("chr2", 0, 500),
                                                region("NO_COOR", 0, 0)};

struct SideBySideCase {
    const char* what;
    std::vector<SideBySideInput> inputs;
    std::vector<PartialRegion> reads;
    std::string refusal;  // "(no failure)" when the set is read
};

}  // namespace

// The parts of one run in any order, beside whole files of other reads and
// another run's complete parts: read. A part left out, one given twice, a
// part beside a whole file or another run's parts of the same reads, a
// damaged record: refused, naming the gap or the parts.
TEST(PartialInputs, SideBySideSets) {
    const SideBySideInput p0{"d.0.bam", partHeader("chr1:1-1000")}, p1{"d.1.bam", partHeader("chr2:1-500")},
        p2{"d.2.bam", partHeader("NO_COOR")};
    const SideBySideInput q0{"n.0.bam", partHeader("chr1:1-1000", "RG2", "--input=bam:size=7:digest=bb")},
        q1{"n.1.bam", partHeader("chr2:1-500,NO_COOR", "RG2", "--input=bam:size=7:digest=bb")};
    const SideBySideInput other1{"o.1.bam", partHeader("chr2:1-500", "RG1", "--input=bam:size=9:digest=aa,--rmdup")};
    const std::vector<PartialRegion> chr1Only = {region("chr1", 200, 300)};
    const std::vector<PartialRegion> chr2NoCoor = {region("chr2", 0, 10), region("NO_COOR", 0, 0)};
    const std::vector<SideBySideCase> cases = {
        {"whole files only", {{"a.bam", wholeHeader()}, {"b.bam", wholeHeader()}}, kEverything, "(no failure)"},
        {"every part, in genome order", {p0, p1, p2}, kEverything, "(no failure)"},
        {"every part, in another order", {p2, p0, p1}, kEverything, "(no failure)"},
        {"two runs of other reads, complete", {q1, p1, p0, q0, p2}, kEverything, "(no failure)"},
        {"parts beside a whole file of other reads",
         {p0, {"t.bam", wholeHeader("T")}, p1, p2},
         kEverything,
         "(no failure)"},
        {"only the part of the one contig read", {p0}, chr1Only, "(no failure)"},
        {"the unmapped reads' part where they are read",
         {p0, p1},
         chr2NoCoor,
         "--input: the partial files leave a gap in their run's cover: none covers NO_COOR"},
        {"the part of a contig left out (three ranges, the middle one gone)",
         {p0, p2},
         kEverything,
         "--input: the partial files leave a gap in their run's cover: none covers chr2:1-500"},
        {"a contig's part left out where the run reads only it",
         {p0, p2},
         {region("chr2", 100, 200)},
         "--input: the partial files leave a gap in their run's cover: none covers chr2:1-500"},
        {"a part cut short",
         {{"d.0.bam", partHeader("chr1:1-600")}, p1, p2},
         kEverything,
         "--input: the partial files leave a gap in their run's cover: none covers chr1:601-1000"},
        {"one part given twice",
         {p0, p1, p2, {"copy.bam", p1.headerText}},
         kEverything,
         "--input: partial files d.1.bam and copy.bam overlap: both cover chr2:1-500"},
        {"parts that overlap",
         {p0, {"d.1.bam", partHeader("chr1:901-1000,chr2:1-500")}, p2},
         kEverything,
         "--input: partial files d.0.bam and d.1.bam overlap: both cover chr1:901-1000"},
        {"a part of another run over the same reads",
         {p0, other1, p2},
         kEverything,
         "--input: partial file o.1.bam differs from d.0.bam in its options (--input=bam:size=9:digest=aa, "
         "--rmdup where d.0.bam has --input=bam:size=9:digest=aa, --algo=Twinflag)"},
        {"a part of a run over another cover, same reads",
         {p0,
          p1,
          {"c.bam",
           partHeader("NO_COOR", "RG1", "--input=bam:size=9:digest=aa,--algo=Twinflag", "cover=chr1:1-1000,NO_COOR")}},
         kEverything,
         "--input: partial file c.bam differs from d.0.bam in its run's cover (chr1:1-1000, NO_COOR where "
         "d.0.bam has chr1:1-1000, chr2:1-500, NO_COOR)"},
        {"the whole file beside its parts",
         {{"whole.bam", wholeHeader()}, p0, p1, p2},
         kEverything,
         "--input: partial file d.0.bam shares its read group RG1 with whole.bam, which is no part of its run: a part "
         "is read only beside the other parts of its run"},
        {"parts without read groups beside a whole file without them",
         {{"n.bam", "@HD\tVN:1.5\tSO:coordinate\n"}, {"x.bam", partHeader("chr1:1-1000,chr2:1-500,NO_COOR", "")}},
         kEverything,
         "--input: partial file x.bam shares its read group (none: no @RG line) with n.bam, which is no part of its "
         "run: a part is read only beside the other parts of its run"},
        {"a damaged record",
         {{"bad.bam", wholeHeader() + kPartialBamRecordLead + "regions=chr1:5-1\n"}},
         kEverything,
         "--input: partial file bad.bam is damaged: its line @CO ZelkorinPartial= records no run"},
        {"two records",
         {{"two.bam", p0.headerText + kPartialBamRecordLead + "regions=chr2:1-500;options=\n"}},
         kEverything,
         "--input: partial file two.bam is damaged: it holds two records of a run"},
    };
    for (const SideBySideCase& c : cases)
        EXPECT_EQ(failureOf([&] { checkPartialInputs(c.inputs, c.reads); }), c.refusal) << c.what;
}

// Score parts: all of one run, none left out, none twice; a whole score
// file among parts is no part of the run.
TEST(PartialInputs, ScoreParts) {
    auto part = [](const PartialRegion& range, std::vector<std::string> options = {"--algo=Pairtally"}) {
        PartialRecord r;
        r.regions = {range};
        r.cover = std::vector<PartialRegion>{region("chr1", 0, 1000), region("chr2", 0, 500)};
        r.options = std::move(options);
        return std::optional<PartialRecord>(r);
    };
    const auto a = part(region("chr1", 0, 1000)), b = part(region("chr2", 0, 500));
    struct Case {
        const char* what;
        std::vector<std::optional<PartialRecord>> records;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"whole score files", {std::nullopt, std::nullopt}, "(no failure)"},
        {"both parts, any order", {b, a}, "(no failure)"},
        {"a part left out",
         {a},
         "Twinflag: --score_info: the partial files leave a gap in their run's cover: none "
         "covers chr2:1-500"},
        {"a part twice", {a, b, b}, "Twinflag: --score_info: partial files s1 and s2 overlap: both cover chr2:1-500"},
        {"a whole file among parts",
         {a, std::nullopt},
         "Twinflag: --score_info: partial file s1 records neither its regions nor its options: it is no partial file "
         "of a --shard run, or an older olvex wrote it"},
        {"parts of two runs",
         {a, part(region("chr2", 0, 500), {"--algo=Pairtally", "--fun=fixmate"})},
         "Twinflag: --score_info: partial file s1 differs from s0 in its options (--algo=Pairtally, --fun=fixmate "
         "where s0 has --algo=Pairtally)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.records.size(); ++i) paths.push_back("s" + std::to_string(i));
        EXPECT_EQ(failureOf([&] { checkScoreParts("Twinflag", paths, c.records); }), c.refusal) << c.what;
    }
}

// A file named inside a key's text is recorded by its identity, however it
// is spelled, and a changed file at the same path is told apart; a key that
// names an output is left out; other keys keep their text and order.
TEST(PartialInputs, FilesInsideKeyTexts) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    const std::string tranches = dir.file("sub/t.txt"), recal = dir.file("sub/r.vcf");
    writeFile(tranches, "# tranches\n90.00,0,100\n");
    writeFile(recal,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=9>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    static const OptionKeySet keys = OptionKeySet("model")
                                         .text("recal")
                                         .readsFile()
                                         .text("tranches_file")
                                         .readsFile()
                                         .text("names")
                                         .readsFile()
                                         .items("|")
                                         .text("index_out")
                                         .writesFile()
                                         .text("prefix")
                                         .real("sensitivity");
    const RecordedKeys keysOf = [](const std::string& option, const std::string&) {
        return option == "model" ? &keys : nullptr;
    };
    auto recorded = [&](const std::string& text) {
        std::vector<std::string> items = {"--model=" + text, "--other=" + text};
        identifyInputs(items, {}, nullptr, keysOf);
        EXPECT_EQ(items[1], "--other=" + text) << "an option without keys keeps its text";
        return items[0];
    };
    const std::string t = inputIdentity(tranches, nullptr), r = inputIdentity(recal, nullptr);
    ASSERT_EQ(t.rfind("file:size=", 0), 0u) << t;
    ASSERT_EQ(r.rfind("vcf:size=", 0), 0u) << r;
    const std::string here = recorded("sensitivity=99,recal=" + recal + ",tranches_file=" + tranches +
                                      ",prefix=sub/p,index_out=" + dir.file("out.idx"));
    EXPECT_EQ(here, "--model=sensitivity=99,recal=" + r + ",tranches_file=" + t + ",prefix=sub/p");
    // From another folder, spelled otherwise.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.file("sub"));
    const std::string there = recorded("sensitivity=99,recal=./r.vcf,tranches_file=t.txt,prefix=sub/p,index_out=o.idx");
    EXPECT_EQ(recorded("names=t.txt|./r.vcf|,recal=missing.vcf"),
              "--model=names=" + t + "|" + r + "|,recal=missing.vcf");
    std::filesystem::current_path(before);
    EXPECT_EQ(there, here);
    // The same path, other bytes.
    writeFile(tranches, "# tranches\n99.00,0,100\n");
    EXPECT_NE(recorded("sensitivity=99,recal=" + recal + ",tranches_file=" + tranches), here);
    EXPECT_EQ(keys.filesIn("names=a|b,recal=c,index_out=d,prefix=e", OptionKey::READS_FILE),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(keys.filesIn("names=a|b,recal=c,index_out=d,prefix=e", OptionKey::WRITES_FILE),
              (std::vector<std::string>{"d"}));
}

// A read filter's text is read with the keys of the kind it names: the
// calibration filter's table is a file it reads.
TEST(PartialInputs, ReadFilterKeys) {
    EXPECT_EQ(readFilterKeys("NoSuchFilter,table=x"), nullptr);
    const OptionKeySet* keys = readFilterKeys("PhredmendFilter,table=x.table,prior=2");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->filesIn("PhredmendFilter,table=x.table,prior=2", OptionKey::READS_FILE),
              (std::vector<std::string>{"x.table"}));
    ASSERT_NE(readFilterKeys("MapQualFilter,min_map_qual=3"), nullptr);
}

}  // namespace PartialInputs_test

// The rows Germboost's models read, window by window, against an
// independent Python script fed by `bcftools query` on the same file, and
// the values that end a run; the class and probability each row's
// prediction gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/model/Germboost.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestSupport.h"

namespace GermboostWindow_test {

using namespace olvex::test;

namespace {

// Declares the fields that the bcftools query below names, since bcftools refuses a tag the header
// does not define. AC and MLEAF have one value for each ALT, AD one for each allele and PL one for
// each genotype, which the records with two ALTs rely on. The contig's 5000 bases are also the end
// of the last window.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=5000>\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"x\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=NBQ,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=UDP,Number=1,Type=Integer,Description=\"x\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"x\">\n"
    "##INFO=<ID=ReadPosEndDist,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=Entropy,Number=1,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"x\">\n"
    "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"x\">\n"
    "##INFO=<ID=RU,Number=1,Type=String,Description=\"x\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"x\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"x\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"x\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"x\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"x\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Shared by all the records. A sample may still stop early, as VCF lets trailing values be
// dropped: "0/1:.:8" has neither AD nor PL.
const char kFormat[] = "GT:GQ:DP:AD:PL";

// POS, REF, ALT, QUAL, INFO, the sample's values.
struct Line {
    // 1-based, as written to the file, whereas Row::pos is 0-based: the record at 300 is looked up
    // as 299.
    int pos;
    std::string ref, alt, qual, info, sample;
};

// Must stay sorted by position for the index. A record with several ALTs still gives one row, so
// these 17 records are 17 rows. Several are placed for a neighbour test: 1401 starts 1081 bases
// after 320 and 1100 before 2501, so it has nobody within 1000.
std::vector<Line> fixture() {
    return {
        // At the contig's start: windows reach below position 0.
        {1, "A", "G", "50",
         "MQRankSum=-1.5;FS=2.1;MQ=60;SOR=0.7;DP=30;QD=12.5;NBQ=31;UDP=33;ReadPosEndDist=12;"
         "Entropy=1.9;AC=1;MLEAF=0.5",
         "0/1:99:29:14,15:300,0,280"},
        // A SNP and an indel at one start; no MLEAF; "." values.
        {15, "C", "T", "40.5", "DP=20;MQ=55.5;NBQ=28;UDP=25;AC=2;DB", "1/1:60:20:0,20:600,60,0"},
        {15, "CAT", "C", "33", "DP=18;MQ=58;RU=AT;MLEAF=0.5;AC=1;NBQ=.;ReadPosEndDist=.", "0/1:40:18:9,8:200,0,220"},
        // Far behind every later window, reaching 1500 bases on.
        {101, "A" + std::string(1499, 'C'), "A", "70", "DP=12;MQ=50;AC=1", "0/1:30:12:6,6:100,0,100"},
        // QUAL above and just below what the window sums hold.
        {300, "G", "A", "3000", "DP=100;MQ=60;NBQ=35;MLEAF=1;AC=2", "1/1:99:100:0,100:3000,300,0"},
        {320, "G", "A", "2147.48", "DP=100;MQ=999.5;NBQ=35;AC=1", "0/1:99:100:50,50:1000,0,1000"},
        // No neighbour within 1000 bases; no PL.
        {1401, "T", "C", "20", "DP=10;MQ=40;AC=1;MLEAF=0.5,0.5", "0/1:20:10:5,5"},
        {2501, "ACGTA", "A,ACGTAC", "45", "DP=40;MQ=60;RU=ACGTACGTAC;MLEAF=1,0;AC=1,1",
         "1/2:50:40:20,18,2:400,0,500,410,510,900"},
        {2520, "T", "TACACACACACACACACA", "30", "DP=35;RU=ACACACACACACACACA;AC=1;MLEAF=0.5", "0/1:30:35:10,.:."},
        // No QUAL, "." INFO values, a sample column that stops early.
        {2530, "G", "T", ".", "DP=.;MQ=.;AC=1", "0/1:.:8"},
        {2545, "A", "AACG", "60", "DP=50;RU=aCg;DB;AC=1", "0/1:60:50:25,25:500,0,500"},
        {2700, "C", "A", "80", "DP=45;MQ=60;NBQ=30;ReadPosEndDist=20;AC=1", "0/1:80:45:20,25:800,0,700"},
        {2705, "C", "G", "81.25", "DP=44;MQ=59.5;NBQ=31;ReadPosEndDist=21;AC=1", "0/1:81:44:21,23:810,0,710"},
        {2710, "T", "A", "82", "DP=0;MQ=0;NBQ=-1;UDP=0;AC=1", "0/1:0:0:0,0:0,0,0"},
        {2715, "G", "C,T", "83", "DP=43;MQ=61;NBQ=32;AC=1,1", "1/2:83:43:1,20,22:900,500,800,400,0,700"},
        {2721, "A", "T", "84", "DP=42;MQ=62;NBQ=33;AC=2;MLEAF=1", "1/1:84:42:0,42:840,84,0"},
        // An indel without RU.
        {3000, "AT", "A", "25", "DP=22;AC=1", "0/1:25:22:11,11:250,0,250"},
    };
}

// [from, to) windows, 0-based, covering the contig.
const uint32_t kWindows[][2] = {{0, 600}, {600, 1700}, {1700, 2600}, {2600, 2712}, {2712, 5000}};

// Writes the lines in the order given, without sorting; ID and FILTER are left as ".".
std::string vcfText(const std::vector<Line>& lines) {
    std::string text = kHeader;
    for (const Line& l : lines)
        text += "chr1\t" + std::to_string(l.pos) + "\t.\t" + l.ref + "\t" + l.alt + "\t" + l.qual + "\t.\t" + l.info +
                "\t" + kFormat + "\t" + l.sample + "\n";
    return text;
}

// The rows of each window as the algo builds them, one line a row: "S" or
// "I", the start, the values.
struct Row {
    char type;
    // 0-based start, in the same coordinates as the windows.
    uint32_t pos;
    // 71 values for a SNP, 74 for an indel; categories are held as the encoders' codes.
    std::vector<double> values;
};

// Goes through the steps for one window after another: load the records around it, collect their
// sites, build the rows, then copy out those that start inside. The caller's Window is reused for
// all the windows, so anything it wrongly kept from the one before would show up as a different
// row.
std::vector<Row> ourRows(const std::string& path, const std::vector<std::vector<uint32_t>>& windows,
                         Germboost::Window& window) {
    VCFCache cache(path.c_str());
    VCFHeader header;
    cache.readHeader(header);
    const GermboostEncoders::SnpEncoderSet snp;
    const GermboostEncoders::IndelEncoderSet indel;
    std::vector<Row> rows;
    cache.setContig("chr1");
    std::vector<const VCFCache::Event*> events;
    for (const auto& w : windows) {
        events.clear();
        const uint32_t from = w[0], to = w[1];
        // The features look up to 1000 bases to either side. The comparison is needed because the
        // positions are unsigned: for the window at 600, 600 - 1000 would wrap to 4294966896
        // instead of stopping at 0.
        const uint32_t begin = from > 1000 ? from - 1000 : 0;
        // Advance first, then query the same range. The windows go from left to right, so the
        // starts passed here never step back: 0, 0, 700, 1600, 1712. For the last window the end,
        // 6000, lies beyond the contig.
        cache.advance(begin, to + 1000);
        cache.query(begin, to + 1000, events);
        window.collect(cache, events, header, from);
        window.buildRows(snp, indel, from, to);
        for (size_t i = 0; i < window.count; ++i) {
            const Germboost::SiteFeatures& s = window.sites[i];
            // The sites include the neighbours from the margins, which belong to other windows.
            // The record at 1401 is seen from the window at 1700 too, but only the window from 600
            // to 1700 gives its row. A record exactly at to is left for the next window.
            if (s.pos < from || s.pos >= to) continue;
            const size_t columns = s.indel ? Germboost::kIndelColumns : Germboost::kSnpColumns;
            // SNPs and indels have separate matrices, each stored row after row in one flat
            // vector, and s.row counts within the site's own matrix. The indel with row 2
            // therefore starts at value 2 * 74 = 148.
            const double* row = (s.indel ? window.indelRows : window.snpRows).data() + s.row * columns;
            // The values are copied out because the next window builds its rows in the same
            // buffers.
            rows.push_back({s.indel ? 'I' : 'S', s.pos, std::vector<double>(row, row + columns)});
        }
    }
    return rows;
}

// The script's rows, their category texts coded by the encoder sets.
std::vector<Row> scriptRows(const std::string& output) {
    // The script does not know the encoders' codes and prints a category as "@" and its text.
    // Coding that text with the same encoder sets as ourRows makes the comparison one of
    // categories; the code numbers are not checked against anything independent.
    const GermboostEncoders::SnpEncoderSet snp;
    const GermboostEncoders::IndelEncoderSet indel;
    std::vector<Row> rows;
    for (const std::string& line : splitLines(output)) {
        std::vector<std::string> fields;
        size_t at = 0;
        // Splits at the tabs and keeps empty fields, so that a blank value does not shift the
        // columns after it. The last field has no tab behind it and is added after the loop.
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            fields.push_back(line.substr(at, tab - at));
        fields.push_back(line.substr(at));
        Row row{fields[0][0], uint32_t(std::stoul(fields[1])), {}};
        for (size_t i = 2; i < fields.size(); ++i) {
            const std::string& v = fields[i];
            // The type and the start come before the values, so field 2 is column 0.
            const int column = int(i - 2);
            if (v.empty() || v[0] != '@') {
                // strtod also reads "nan", which the comparison of the rows provides for.
                row.values.push_back(strtod(v.c_str(), nullptr));
                continue;
            }
            const std::string text = v.substr(1);
            // Stays -1 when the script marks a column that is no category for this type of row, so
            // the mistake appears as a value in the comparison.
            int code = -1;
            // The only category that is a flag: its encoder takes a bool, so the text "1" is
            // turned into true and anything else into false.
            if (column == 12) code = row.type == 'S' ? snp.db.encode(text == "1") : indel.db.encode(text == "1");
            // Columns 11, 13 and 14 are categories in both types but have their own encoders in
            // each set. The remaining ones stand at the end of the row: 69 and 70 of a SNP's 71
            // columns, 73 of an indel's 74.
            if (row.type == 'S') {
                if (column == 11) code = snp.ac.encode(text);
                if (column == 13) code = snp.ref.encode(text);
                if (column == 14) code = snp.alt.encode(text);
                if (column == 69) code = snp.refAlt.encode(text);
                if (column == 70) code = snp.acMleaf.encode(text);
            } else {
                if (column == 11) code = indel.ac.encode(text);
                if (column == 13) code = indel.ref.encode(text);
                if (column == 14) code = indel.alt.encode(text);
                if (column == 73) code = indel.ru.encode(text);
            }
            row.values.push_back(code);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Every row of every window equals the script's: defaults for what is
// missing, neighbours beyond 1000 bases, windows at position 0, MLEAF
// categories, repeat-unit fractions and categories, 32-bit window sums
// (QUAL 3000 enters them as the smallest int), "." read as missing.
TEST(GermboostWindow, RowsEqualTheScriptsFromBcftoolsQuery) {
    for (const char* tool : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    ASSERT_TRUE(requirePython("numpy"));
    TempDir dir;
    const std::string path = writeIndexedVcf(dir, "calls", vcfText(fixture()));
    // The script receives the fields in this order, so a change here has to be made in
    // germboost_rows.py too. DP is asked for twice: once from INFO and, inside the brackets, once
    // from the sample.
    writeFile(dir.file("query.txt"),
              runOk({"bcftools", "query", "-f",
                     "%POS\t%REF\t%ALT\t%QUAL\t%INFO/MQRankSum\t%INFO/FS\t%INFO/MQ\t%INFO/SOR\t%INFO/DP\t%INFO/QD\t"
                     "%INFO/NBQ\t%INFO/UDP\t%INFO/DB\t%INFO/ReadPosEndDist\t%INFO/Entropy\t%INFO/AC\t%INFO/MLEAF\t"
                     "%INFO/RU[\t%GQ\t%DP\t%AD\t%PL]\n",
                     path}));
    std::vector<std::string> script = {python3(), std::string(OLVEX_TEST_SRC) + "/algo/model/germboost_rows.py",
                                       dir.file("query.txt")};
    std::vector<std::vector<uint32_t>> windows;
    // The script's arguments and our windows are filled from the same table, so both sides cut the
    // contig alike. The script takes the bounds as a flat list of pairs after the file name.
    for (const auto& w : kWindows) {
        script.push_back(std::to_string(w[0]));
        script.push_back(std::to_string(w[1]));
        windows.push_back({w[0], w[1]});
    }
    const std::vector<Row> want = scriptRows(runOk(script));
    Germboost::Window window;
    const std::vector<Row> got = ourRows(path, windows, window);
    // The windows cover the contig without gaps or overlaps, so the number of rows must equal the
    // number of records; a record lost or given twice at a border is noticed here, before rows are
    // compared by index.
    ASSERT_EQ(got.size(), fixture().size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); ++r) {
        SCOPED_TRACE("row of the record at " + std::to_string(got[r].pos));
        EXPECT_EQ(got[r].type, want[r].type);
        EXPECT_EQ(got[r].pos, want[r].pos);
        // An ASSERT, as the loop below indexes both vectors by the length of one.
        ASSERT_EQ(got[r].values.size(), want[r].values.size());
        for (size_t c = 0; c < got[r].values.size(); ++c) {
            const double a = got[r].values[c], b = want[r].values[c];
            // NaN is unequal to itself, so two of them are accepted here by hand; a NaN on one
            // side only still fails. The other values must be equal to the last bit, without a
            // tolerance, so the script has to do the same arithmetic and print enough digits.
            if (!(std::isnan(a) && std::isnan(b))) {
                EXPECT_EQ(a, b) << "column " << c;
            }
        }
    }
    // Over 1000 bases around POS 300 the QUAL sum holds 3000 as INT32_MIN:
    // 50 + 40.5 + 33 + 70 + 2147.48 millionths-scaled, less 2147.483648.
    for (const Row& r : got)
        if (r.pos == 299) {
            // Six records start within 1000 bases, the one at 300 included. 50 + 40.5 + 33 + 70 +
            // 2147.48 is 2340.98, and less 2147.483648 it leaves 193.496352, a mean of about
            // 32.249. The value is worked out by hand, so that a mistake shared by the script and
            // the algo would not go unseen.
            EXPECT_NEAR(r.values[53], (2340.98 - 2147.483648) / 6, 1e-9);
        }
}

// A value the features compute with that is not wholly a number of its
// range ends the run naming the file, the record and the field.
TEST(GermboostWindow, ValuesOutOfTheirRangeNameTheRecord) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    // A sample whose values all pass, so that the INFO field under test is the only one to object
    // to. The cases about the sample use DP=10 for the same reason.
    const std::string fine = "0/1:10:10:5,5:10,0,10";
    // Some of these would pass a plain strtod: "0x10" reads as 16, "1e1" as 10, and "inf" and
    // "nan" are accepted as well. The whole text has to match, so "7x" fails on what follows the
    // digit. From a list only the bad element is quoted, as with "abc" in "0.5,abc". MQRankSum has
    // no lower bound in its message, since it may be negative, like the -1.5 of the fixture.
    const struct {
        std::string info, sample, what;
    } cases[] = {
        {"DP=abc", fine, "INFO DP \"abc\", which is not a whole number from 0 to 2147483647"},
        {"DP=-3", fine, "INFO DP \"-3\", which is not a whole number from 0 to 2147483647"},
        {"DP=3000000000", fine, "INFO DP \"3000000000\", which is not a whole number from 0 to 2147483647"},
        {"UDP=7x", fine, "INFO UDP \"7x\", which is not a whole number from 0 to 2147483647"},
        {"MQ=abc", fine, "INFO MQ \"abc\", which is not a finite decimal number from 0 up"},
        {"MQ=inf", fine, "INFO MQ \"inf\", which is not a finite decimal number from 0 up"},
        {"MQ=-1", fine, "INFO MQ \"-1\", which is not a finite decimal number from 0 up"},
        {"FS=nan", fine, "INFO FS \"nan\", which is not a finite decimal number from 0 up"},
        {"MQRankSum=0x10", fine, "INFO MQRankSum \"0x10\", which is not a finite decimal number"},
        {"MLEAF=0.5,abc", fine, "INFO MLEAF \"abc\", which is not a finite decimal number from 0 to 1"},
        {"MLEAF=1.5", fine, "INFO MLEAF \"1.5\", which is not a finite decimal number from 0 to 1"},
        {"DP=10", "0/1:10:10:5,x:10,0,10", "FORMAT AD \"x\", which is not a whole number from 0 to 2147483647"},
        {"DP=10", "0/1:10:10:5,-5:10,0,10", "FORMAT AD \"-5\", which is not a whole number from 0 to 2147483647"},
        {"DP=10", "0/1:1e1:10:5,5:10,0,10", "FORMAT GQ \"1e1\", which is not a whole number from 0 to 2147483647"},
        {"DP=10", "0/1:10:10:5,5:10,-1,10", "FORMAT PL \"-1\", which is not a whole number from 0 to 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info + " " + c.sample);
        TempDir dir;
        // A file with one record for each case, so the position in the message can only be this
        // one. It is given as in the file, 1-based: chr1:100.
        const std::string path = writeIndexedVcf(dir, "calls", vcfText({{100, "A", "G", "50", c.info, c.sample}}));
        Germboost::Window window;
        try {
            ourRows(path, {{0, 5000}}, window);
            // Reached only when nothing was thrown; without it a value that was silently accepted
            // would pass the test.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The whole text is compared, with the path and the final newline, so a change of
            // wording has to be made here too.
            EXPECT_EQ(std::string(e.what()),
                      "Error: Corrupt vcf file " + path + ": record at chr1:100 has " + c.what + "\n");
        }
    }
}

// A row's class is the first of its largest probabilities; its
// probability of class 0 goes beside it.
TEST(GermboostWindow, SplitPredictionsTakesTheFirstLargest) {
    // Five rows of four classes, end to end. 0.1, 0.4, 0.4, 0.1 ties classes 1 and 2 and gives 1;
    // four times 0.25 gives 0; the last row ties 2 and 3 and gives 2.
    const std::vector<double> output = {0.1, 0.4, 0.4, 0.1, 0.25, 0.25, 0.25, 0.25, 0.2, 0.1,
                                        0.3, 0.4, 0.7, 0.1, 0.1,  0.1,  0.0,  0.0,  0.5, 0.5};
    // Both vectors start with a 9 that must still be there afterwards: the results are appended to
    // what the vectors hold, not written over it.
    std::vector<int> classes = {9};
    std::vector<double> prob0 = {9};
    splitPredictions(output, classes, prob0);
    EXPECT_EQ(classes, (std::vector<int>{9, 1, 0, 3, 0, 2}));
    EXPECT_EQ(prob0, (std::vector<double>{9, 0.1, 0.25, 0.2, 0.7, 0.0}));
}

}  // namespace GermboostWindow_test

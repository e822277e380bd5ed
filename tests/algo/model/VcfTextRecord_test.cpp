// Records filled from lines of a VCFCache: every line of a small VCF against
// what bcftools query shows of it, the fields of the edge cases one by one,
// and the numeric feature extractor.
#include "algo/model/VcfTextRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/TextCodec.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

namespace VcfTextRecord_test {

using namespace olvex::test;

namespace {

// Checks how a VCF line becomes a VCFRecord and how numbers are then read out of that record. A
// small VCF is written to a temporary directory, indexed and opened through VCFCache, and each
// test fetches its events from there and fills one reused record with textToVcfRecord. The first
// test compares the filled records with bcftools, the second with a table of expected fields. The
// extractor tests check which fields the constructor refuses and what extract returns for present
// and missing values.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##contig=<ID=chr2,length=1000>\n"
    "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
    "##FILTER=<ID=s50,Description=\"Few samples\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"In dbSNP\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
    "##INFO=<ID=NAME,Number=1,Type=String,Description=\"Name\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Float,Description=\"Genotype quality\">\n"
    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";

// One line per edge case; the comment after each says what it shows.
const char kBody[] =
    "chr1\t10\trs1\tA\tG\t30\tPASS\tDP=5;DB;AF=0.1;MQ=59.5\tGT:AD:DP\t0/1:3,4:7\t1/1:0,9:9\n"  // values, a flag
    "chr1\t20\t.\tC\t.\t.\t.\t.\tGT:DP\t./.:.\t0/0:12\n"                                       // "." columns and values
    "chr1\t30\t.\tG\tT,<NON_REF>\t12.5\tq10\tDP=8\tGT:AD\t0/1:2,3,0\t.\n"                      // known symbolic ALT
    "chr1\t40\trs2;rs3\tT\t<DEL>\t99\tq10;s50\tEND=60;DP=3\tGT:DP:GQ\t0|1\t1|1:4:20.5\n"  // unknown one, keys missing
    "chr1\t70\t.\tA\t<>\t.\t.\t.\tGT\t0/1\t0/0\n"                                         // "<>" is text
    "chr1\t80\t.\tAC\tA,<*>\t50\tPASS\tAF=0.2,0.3;NAME=x\tGT\t1/2\t0/0\n"                 // lists, "<*>" is text
    "chr2\t5\t.\tN\t<NON_REF>\t.\t.\tEND=9\tGT:DP\t0/0:3\t0/0:.\n";                       // a reference block

// Writes, indexes and opens the VCF in that order, as the cache is opened by path on the finished
// file. Members are destroyed in reverse order of declaration, so the cache goes before the
// directory that holds its file.
struct Fixture {
    TempDir dir;
    std::string path;
    VCFHeader header;
    std::unique_ptr<VCFCache> cache;

    Fixture() {
        path = dir.file("calls.vcf");
        writeFile(path, std::string(kHeader) + kBody);
        indexVCFFile(path.c_str(), nullptr, nullptr);
        cache = std::make_unique<VCFCache>(path.c_str());
        cache->readHeader(header);
    }

    // Every record of the contig, in file order.
    std::vector<const VCFCache::Event*> events(const char* contig) {
        // The contig is chosen before advancing and querying. The range 0 to 100000 is the
        // declared length of chr1 and also covers the shorter chr2. The result holds plain
        // pointers that the caller does not own, and each test finishes with one contig's events
        // before asking for the next.
        cache->setContig(contig);
        cache->advance(0, 100000);
        std::vector<const VCFCache::Event*> out;
        cache->query(0, 100000, out);
        return out;
    }
};

std::string joined(const VCFRecord::Values& values) { return joinStrings(values, ','); }

// The record as `bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL %FILTER
// %INFO/DP[ %GT]\n'` prints it: "." for what is absent.
std::string queryLine(const VCFRecord& r, const VCFHeader& header) {
    std::string alts;
    for (const Allele& a : r.alts) alts += (alts.empty() ? "" : ",") + alleleToString(a);
    std::string filters;
    // The filters are an ordered set, so they come out sorted and not in file order. The text
    // still equals the bcftools output because the one line with two filters, q10;s50, already
    // lists them in sorted order.
    for (const std::string& f : r.filters) filters += (filters.empty() ? "" : ";") + f;
    char qual[32] = ".";
    // %g drops trailing zeros, so 30 prints as "30" and 12.5 as "12.5". A NaN quality leaves the
    // initial "." in place.
    if (!std::isnan(r.qual)) snprintf(qual, sizeof qual, "%g", r.qual);
    auto dp = r.info.find("DP");
    // Positions in the record are 0-based while VCF text is 1-based, hence the added 1: a stored 9
    // prints as 10.
    std::string line = r.chrom + " " + std::to_string(r.pos + 1) + " " + (r.id.empty() ? "." : r.id) + " " +
                       alleleToString(r.ref) + " " + (alts.empty() ? "." : alts) + " " + qual + " " +
                       (filters.empty() ? "." : filters) + " " + (dp == r.info.end() ? "." : joined(dp->second));
    // Samples follow the header's order, which is the column order of the file. A sample without a
    // GT key ends as ".": on the line at chr1:30, S2 is "." and its map holds AD but no GT.
    for (const std::string& sample : header.samples) {
        std::string gt;
        auto s = r.format.find(sample);
        if (s != r.format.end()) {
            auto g = s->second.find("GT");
            if (g != s->second.end()) gt = joined(g->second);
        }
        line += " " + (gt.empty() ? std::string(".") : gt);
    }
    return line + "\n";
}

}  // namespace

TEST(TextToVcfRecord, EveryLineShowsWhatBcftoolsQueryShows) {
    ASSERT_TRUE(requireProgram("bcftools"));
    Fixture f;
    ASSERT_EQ(f.header.samples, (std::vector<std::string>{"S1", "S2"}));
    std::string ours;
    VCFRecord record;
    // The contigs are visited in the order they have in the file, so the lines can be compared
    // with the bcftools output as one string.
    for (const char* contig : {"chr1", "chr2"})
        for (const VCFCache::Event* ev : f.events(contig))
            ours += queryLine(textToVcfRecord(*ev, f.header, record), f.header);
    // The doubled backslash passes a literal \n to bcftools, which expands it itself in its format
    // string.
    CommandResult q =
        run({"bcftools", "query", "-f", "%CHROM %POS %ID %REF %ALT %QUAL %FILTER %INFO/DP[ %GT]\\n", f.path});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(ours, q.out);
    // Guards against both sides being empty or short in the same way: six lines of chr1 and one of
    // chr2 make 7.
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 7);
}

TEST(TextToVcfRecord, FieldsOfEachCase) {
    Fixture f;
    std::vector<const VCFCache::Event*> events = f.events("chr1");
    // Fatal on a mismatch, because the cases below index events 0 to 5.
    ASSERT_EQ(events.size(), 6u);

    using KV = VCFRecord::KeyValues;
    // An allele is symbolic when the record holds a one-byte code for it; any other keeps its
    // text, angle brackets included.
    struct Alt {
        std::string text;
        bool symbolic;
    };
    struct Case {
        const char* name;
        size_t line;
        // Half-open and 0-based. The end is pos plus the REF length, so AC at 80 gives 79 to 81,
        // unless INFO has END: T at 40 with END=60 gives 39 to 60.
        uint32_t pos, end;
        std::string id, ref;
        std::vector<Alt> alts;
        double qual;  // NaN: "."
        std::set<std::string> filters;
        // A flag such as DB is a key with an empty list. That differs from a FORMAT key the sample
        // column leaves out, which holds a list of one empty text.
        KV info;
        std::map<std::string, KV> format;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"values, a flag and lists",
         0,
         9,
         10,
         "rs1",
         "A",
         {{"G", false}},
         30,
         {"PASS"},
         {{"DP", {"5"}}, {"DB", {}}, {"AF", {"0.1"}}, {"MQ", {"59.5"}}},
         {{"S1", {{"GT", {"0/1"}}, {"AD", {"3", "4"}}, {"DP", {"7"}}}},
          {"S2", {{"GT", {"1/1"}}, {"AD", {"0", "9"}}, {"DP", {"9"}}}}}},
        {"'.' columns give nothing; '.' values are not stored",
         1,
         19,
         20,
         "",
         "C",
         {},
         nan,
         {},
         {},
         {{"S1", {{"GT", {"./."}}}}, {"S2", {{"GT", {"0/0"}}, {"DP", {"12"}}}}}},
        {"<NON_REF> is a symbolic code; a '.' sample keeps only the keys it lacks",
         2,
         29,
         30,
         "",
         "G",
         {{"T", false}, {"<NON_REF>", true}},
         12.5,
         {"q10"},
         {{"DP", {"8"}}},
         {{"S1", {{"GT", {"0/1"}}, {"AD", {"2", "3", "0"}}}}, {"S2", {{"AD", {""}}}}}},
        {"an unknown symbolic allele keeps its text; FORMAT keys missing from a sample hold one empty text",
         3,
         39,
         60,
         "rs2;rs3",
         "T",
         {{"<DEL>", false}},
         99,
         {"q10", "s50"},
         {{"END", {"60"}}, {"DP", {"3"}}},
         {{"S1", {{"GT", {"0|1"}}, {"DP", {""}}, {"GQ", {""}}}},
          {"S2", {{"GT", {"1|1"}}, {"DP", {"4"}}, {"GQ", {"20.5"}}}}}},
        {"'<>' stays text",
         4,
         69,
         70,
         "",
         "A",
         {{"<>", false}},
         nan,
         {},
         {},
         {{"S1", {{"GT", {"0/1"}}}}, {"S2", {{"GT", {"0/0"}}}}}},
        {"several ALTs; '<*>' is not in the table",
         5,
         79,
         81,
         "",
         "AC",
         {{"A", false}, {"<*>", false}},
         50,
         {"PASS"},
         {{"AF", {"0.2", "0.3"}}, {"NAME", {"x"}}},
         {{"S1", {{"GT", {"1/2"}}}}, {"S2", {{"GT", {"0/0"}}}}}},
    };
    VCFRecord record;
    // A reused record keeps nothing of the one before.
    textToVcfRecord(*events[0], f.header, record);
    // The first case fills the record again from the same line, so values that were appended
    // instead of replaced would show up doubled. The second has "." for ID, ALT, QUAL, FILTER and
    // INFO, so anything left over from the first would show there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VCFRecord& r = textToVcfRecord(*events[c.line], f.header, record);
        EXPECT_EQ(&r, &record);
        EXPECT_EQ(r.chrom, "chr1");
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(alleleToString(r.ref), c.ref);
        // REF and ALT texts are views into the line.
        const char* lineBegin = events[c.line]->line;
        // REF and ALT stand before the sample columns, so the start of those columns is a
        // sufficient upper bound for the views.
        const char* lineEnd = events[c.line]->column(VCFCache::Event::SAMPLES);
        EXPECT_TRUE(r.ref.bases >= lineBegin && r.ref.bases < lineEnd);
        // Fatal on a mismatch, since the loop indexes both lists with the same i.
        ASSERT_EQ(r.alts.size(), c.alts.size());
        for (size_t i = 0; i < c.alts.size(); ++i) {
            EXPECT_EQ(alleleToString(r.alts[i]), c.alts[i].text) << i;
            EXPECT_EQ(isSymbolicCode(r.alts[i]), c.alts[i].symbolic) << i;
            // A coded allele has length 1 whatever its text was, so <NON_REF> does not count as
            // nine bases. The check that the bases lie within the line is made only for alleles
            // kept as text.
            if (c.alts[i].symbolic) {
                EXPECT_EQ(r.alts[i].length, 1);
            } else {
                EXPECT_EQ(r.alts[i].length, static_cast<int>(c.alts[i].text.size()));
                EXPECT_TRUE(r.alts[i].bases >= lineBegin && r.alts[i].bases < lineEnd);
            }
            EXPECT_EQ(r.alts[i].mark, 0);
        }
        // NaN is unequal to itself, so an absent quality needs its own check.
        if (std::isnan(c.qual))
            EXPECT_TRUE(std::isnan(r.qual));
        else
            EXPECT_DOUBLE_EQ(r.qual, c.qual);
        EXPECT_EQ(r.filters, c.filters);
        EXPECT_EQ(r.info, c.info);
        EXPECT_EQ(r.format, c.format);
    }

    // The other contig, with the known symbolic allele.
    VCFRecord& r = textToVcfRecord(*f.events("chr2")[0], f.header, record);
    EXPECT_EQ(r.chrom, "chr2");
    EXPECT_EQ(r.pos, 4u);
    // END=9 sets the end; the single REF base alone would give 5.
    EXPECT_EQ(r.end, 9u);
    ASSERT_EQ(r.alts.size(), 1u);
    // Plain char may be signed, so the byte is converted before it is compared with the code.
    EXPECT_EQ(static_cast<unsigned char>(r.alts[0].bases[0]), SYMBOLIC_NON_REF);
    // S2 writes its DP as ".", so the key is dropped altogether, while a DP missing from the end
    // of the column would be kept with one empty text.
    EXPECT_EQ(r.format,
              (std::map<std::string, KV>{{"S1", {{"GT", {"0/0"}}, {"DP", {"3"}}}}, {"S2", {{"GT", {"0/0"}}}}}));
}

TEST(VcfFeatureExtractor, AcceptsOnlySingleNumericFieldsTheHeaderDeclares) {
    Fixture f;
    struct Case {
        std::vector<std::string> info, format;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{"DP", "MQ"}, {"DP", "GQ"}, ""},
        {{"XX"}, {}, "Unknown info field XX"},
        {{"AF"}, {}, "Cannot handle array info field AF"},
        {{"DB"}, {}, "Cannot handle array info field DB"},
        {{"NAME"}, {}, "Non-numeric info field NAME"},
        {{"DP"}, {"ZZ"}, "Unknown genotype field ZZ"},
        {{}, {"AD"}, "Cannot handle array genotype field AD"},
        {{}, {"GT"}, "Non-numeric genotype field GT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        testing::internal::CaptureStdout();
        std::string error;
        try {
            VcfFeatureExtractor x(f.header, c.info, c.format);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // Reached whether or not the constructor threw, so the capture is closed before the next
        // case opens one; gtest allows a single stdout capture at a time.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error);
        // Each name is printed before it is checked: up to the refused one.
        std::string names;
        bool refused = false;
        for (const auto* list : {&c.info, &c.format})
            for (const std::string& n : *list) {
                // The break leaves only the inner loop. The flag stays set, so a refusal among the
                // INFO names also stops the FORMAT list at its first name.
                if (refused) break;
                names += n + "\n";
                // The refused name is the last word of the message, and the leading space makes
                // the whole word match. For DP then ZZ the message ends in " ZZ", so both names
                // are expected in the output.
                refused = !c.error.empty() && c.error.ends_with(" " + n);
            }
        EXPECT_EQ(out, names);
    }
}

TEST(VcfFeatureExtractor, ReadsTheFirstValueOfEachField) {
    Fixture f;
    // Captured only to keep the names printed by the constructor out of the test's own output.
    testing::internal::CaptureStdout();
    VcfFeatureExtractor x(f.header, {"DP", "MQ"}, {"DP", "GQ"});
    testing::internal::GetCapturedStdout();
    std::vector<const VCFCache::Event*> events = f.events("chr1");
    VCFRecord record;
    std::vector<double> v;
    // The values come as the INFO fields and then the FORMAT fields, each in the order given to
    // the constructor. The vector v is shared by all calls, so the four-value results below also
    // show that extract replaces its contents.
    auto show = [&](size_t line, const std::string& sample) {
        x.extract(textToVcfRecord(*events[line], f.header, record), sample, v);
        std::string s;
        for (double d : v) {
            char buf[32];
            snprintf(buf, sizeof buf, "%g", d);
            s += (s.empty() ? "" : " ") + std::string(buf);
        }
        return s;
    };
    EXPECT_EQ(show(0, "S1"), "5 59.5 7 nan");
    // The line has no MQ, which gives nan in second place, while S2 has both of its FORMAT values.
    EXPECT_EQ(show(3, "S2"), "3 nan 4 20.5");
    EXPECT_EQ(show(3, "S1"), "3 nan nan nan");  // values missing from the column
    // S9 is not a sample of the file and the line's INFO is ".", so all four values are nan and
    // nothing is thrown.
    EXPECT_EQ(show(4, "S9"), "nan nan nan nan");
}

}  // namespace VcfTextRecord_test

/*
 * Pins down how a VCFRecord is rendered as a tab-separated VCF line, first against exact strings
 * and then by having bcftools read the output back. Small helpers build a one-base record and
 * render it to a string, so a table case just mutates a fresh record and compares the text. The
 * symbolic allele checks cover the code table and the error raised for an unknown code. The round
 * trip writes one header and three records to plain and compressed files and compares what
 * bcftools queries return. Positions are 0-based in the records and 1-based in the text.
 */
#include "readdata/vcf/VCFRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestSupport.h"

namespace VCFRecord_test {

using namespace olvex::test;

namespace {

// The Allele holds the pointer it is given, so the text has to outlive the record; callers here
// pass string literals.
Allele text(const char* s) { return Allele{s, static_cast<int32_t>(strlen(s)), 0}; }

// Renders into an empty string; the result includes the trailing newline, which is why the
// expected strings end in \n.
std::string line(const VCFRecord& r, const std::vector<std::string>& samples) {
    std::string out;
    r.appendText(out, samples);
    return out;
}

// A one-base interval, 0-based with an exclusive end: pos 99 and end 100 come out as POS 100.
VCFRecord site(const char* ref = "A") {
    VCFRecord r;
    r.chrom = "chr1";
    r.pos = 99;
    r.end = 100;
    r.ref = text(ref);
    return r;
}

}  // namespace

TEST(VCFRecord, NewRecordIsEmpty) {
    VCFRecord r;
    EXPECT_EQ(r.ref.bases, nullptr);
    EXPECT_EQ(r.ref.length, 0);
    // A missing QUAL is held as NaN, which compares unequal even to itself, so it has to be tested
    // with isnan.
    EXPECT_TRUE(std::isnan(r.qual));
    EXPECT_EQ(r.pos, 0u);
    // An unset chrom prints as a dot and pos 0 as 1, but an empty REF prints as nothing, leaving
    // two tabs side by side.
    EXPECT_EQ(line(r, {}), ".\t1\t.\t\t.\t.\t.\t.\n");
}

TEST(VCFRecord, WritesColumnsAsTheRulesSay) {
    struct Case {
        const char* name;
        std::function<void(VCFRecord&)> fill;
        std::vector<std::string> samples;
        const char* expected;
    };
    // Cases are independent: fill changes a new site() record, samples picks the genotype columns
    // and their order, and name is shown on a mismatch.
    const Case cases[] = {
        {"missing columns are dots", [](VCFRecord&) {}, {}, "chr1\t100\t.\tA\t.\t.\t.\t.\n"},
        {"eight columns without samples",
         [](VCFRecord& r) { r.setFormatString("S1", "GT", "0/1"); },
         {},
         "chr1\t100\t.\tA\t.\t.\t.\t.\n"},
        {"empty format gives GT and ./.", [](VCFRecord&) {}, {"S1"}, "chr1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\n"},
        {"listed sample without entry is ./. alone",
         [](VCFRecord& r) {
             r.setFormatString("S1", "GT", "0/1");
             r.setFormatInt("S1", "DP", 7);
         },
         {"S1", "S2"},
         "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:DP\t0/1:7\t./.\n"},
        {"missing first key ./., later keys .",
         [](VCFRecord& r) {
             r.setFormatString("A", "GT", "1/1");
             r.setFormatInt("A", "DP", 3);
             r.setFormatInt("A", "GQ", 50);
             // B has no GT and no GQ: its column opens with ./. for the first key, then 4 for DP
             // and a single dot for GQ.
             r.setFormatInt("B", "DP", 4);
         },
         {"A", "B"},
         "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:DP:GQ\t1/1:3:50\t./.:4:.\n"},
        {"GT first, then byte order",
         [](VCFRecord& r) {
             // Setting the same key again appends, so 0 then 30 gives PL 0,30. GT is set fourth
             // here yet still leads the FORMAT column.
             r.setFormatInt("S", "PL", 0);
             r.setFormatInt("S", "PL", 30);
             r.setFormatInt("S", "AD", 5);
             r.setFormatString("S", "GT", "0/0");
             r.setFormatInt("S", "DP", 5);
         },
         {"S"},
         "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:AD:DP:PL\t0/0:5:5:0,30\n"},
        {"unlisted sample still adds its keys",
         [](VCFRecord& r) {
             r.setFormatString("S", "GT", "0/1");
             // The FORMAT keys are gathered over the samples stored in the record, not just those
             // listed, so S gets a dot for an MQ it never had.
             r.setFormatInt("Other", "MQ", 60);
         },
         {"S"},
         "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:MQ\t0/1:.\n"},
        {"first key of the union is ./. even when not GT",
         [](VCFRecord& r) {
             r.setFormatInt("A", "AD", 1);
             r.setFormatInt("B", "DP", 2);
         },
         {"A", "B"},
         "chr1\t100\t.\tA\t.\t.\t.\t.\tAD:DP\t1:.\t./.:2\n"},
        {"REF upper-cased, non-ACGT as N",
         [](VCFRecord& r) {
             // Static because the line is rendered after this lambda has returned, while the
             // record still points at the array. The length 7 leaves out the terminating zero; R
             // and * both become N.
             static const char bases[] = "acgtnR*";
             r.ref = Allele{bases, 7, 0};
         },
         {},
         "chr1\t100\t.\tACGTNNN\t.\t.\t.\t.\n"},
        {"empty REF leaves the column empty",
         [](VCFRecord& r) { r.ref = Allele{}; },
         {},
         "chr1\t100\t.\t\t.\t.\t.\t.\n"},
        {"ALT bytes as they are, symbolic codes as text",
         [](VCFRecord& r) {
             // The two symbolicAllele entries carry a code that is expanded when written, whereas
             // the literal <DEL> is copied through byte for byte.
             r.alts = {text("acGT"), symbolicAllele(SYMBOLIC_NON_REF), symbolicAllele(SYMBOLIC_STAR_DEL),
                       text("<DEL>")};
         },
         {},
         "chr1\t100\t.\tA\tacGT,<NON_REF>,<*:DEL>,<DEL>\t.\t.\t.\n"},
        {"QUAL two decimals", [](VCFRecord& r) { r.qual = 0.5; }, {}, "chr1\t100\t.\tA\t.\t0.50\t.\t.\n"},
        {"QUAL rounded", [](VCFRecord& r) { r.qual = 123.456; }, {}, "chr1\t100\t.\tA\t.\t123.46\t.\t.\n"},
        {"ID and FILTER in byte order",
         [](VCFRecord& r) {
             r.id = "rs1";
             // Byte order puts upper case before lower case, so q10 comes last although it is
             // listed first.
             r.filters = {"q10", "LowQual", "PASS"};
         },
         {},
         "chr1\t100\trs1\tA\t.\t.\tLowQual;PASS;q10\t.\n"},
        {"INFO in key order, flags alone, empty value keeps its =",
         [](VCFRecord& r) {
             r.addInfoInt("DP", 10);
             r.setInfoFlag("DB", true);
             r.addInfoDouble("AF", 0.5);
             // Values under one key keep the order of the calls, 0.50 before 0.25; it is the keys
             // that are sorted.
             r.addInfoDouble("AF", 0.25);
             r.addInfoString("E", "");
         },
         {},
         "chr1\t100\t.\tA\t.\t.\t.\tAF=0.50,0.25;DB;DP=10;E=\n"},
        {"flag set after values drops them",
         [](VCFRecord& r) {
             r.addInfoInt("X", 1);
             r.setInfoFlag("X", true);
         },
         {},
         "chr1\t100\t.\tA\t.\t.\t.\tX\n"},
        {"flag cleared removes the key",
         [](VCFRecord& r) {
             r.addInfoInt("X", 1);
             r.setInfoFlag("X", false);
         },
         {},
         "chr1\t100\t.\tA\t.\t.\t.\t.\n"},
        {"typed setters",
         [](VCFRecord& r) {
             // Needs more than 32 bits, as does 1L << 40 below, so a setter that narrowed its
             // argument would change the printed number.
             r.addInfoLong("L", -5000000000L);
             r.addInfoSize("Z", 42);
             r.addInfo("F", "%s|%d", "x", 3);
             r.setFormat("S", "GT", "%d/%d", 0, 1);
             r.setFormatLong("S", "L", 1L << 40);
             r.setFormatSize("S", "Z", 9);
             r.setFormatDouble("S", "D", 1.0 / 3);
         },
         {"S"},
         "chr1\t100\t.\tA\t.\t.\t.\tF=x|3;L=-5000000000;Z=42\tGT:D:L:Z\t0/1:0.33:1099511627776:9\n"},
    };
    for (const Case& c : cases) {
        VCFRecord r = site();
        c.fill(r);
        EXPECT_EQ(line(r, c.samples), c.expected) << c.name;
    }
}

TEST(VCFRecord, ValuesAreNeverTruncatedOrReinterpreted) {
    VCFRecord r = site();
    // Long enough to expose a formatting buffer of fixed small size that cuts the value short.
    std::string hundred(100, 'v');
    r.addInfo("LONG", "%s", hundred.c_str());
    ASSERT_EQ(r.info["LONG"].size(), 1u);
    EXPECT_EQ(r.info["LONG"][0], hundred);
    // Literal setters take the text as is: no printf interpretation of '%'.
    r.setFormatString("S", "GT", "0/1%s%n");
    r.addInfoString("P", "100%d");
    EXPECT_EQ(line(r, {"S"}), "chr1\t100\t.\tA\t.\t.\t.\tLONG=" + hundred + ";P=100%d\tGT\t0/1%s%n\n");
}

TEST(VCFRecord, ClearKeepsRefAndEmptiesTheRest) {
    VCFRecord r = site();
    r.alts.push_back(text("C"));
    r.id = "x";
    r.qual = 3;
    r.filters.insert("F");
    r.addInfoInt("DP", 1);
    r.setFormatInt("S", "DP", 1);
    // Chrom and pos return to their defaults, printed as a dot and 1, while REF A survives. With
    // the FORMAT data gone, S1 renders as GT and ./. again.
    r.clear();
    EXPECT_EQ(line(r, {"S"}), ".\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\n");
}

TEST(SymbolicAllele, TableAndUnknownTexts) {
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 9), SYMBOLIC_NON_REF);
    EXPECT_EQ(*lookupSymbolicAllele("<*:DEL>", 7), SYMBOLIC_STAR_DEL);
    // The lookup returns a pointer to a code byte, and 0 is the answer for text outside the table.
    // The length must match too: the 8 bytes of <NON_REF without its bracket also give 0.
    EXPECT_EQ(*lookupSymbolicAllele("<DEL>", 5), 0);
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF", 8), 0);

    // An unknown symbolic allele keeps its text; known ones become codes.
    for (const char* t : {"<DEL>", "<DUP>", "<INS>", "<CNV>", "<DUP:TANDEM>", "<*>"}) {
        Allele a = textOrSymbolicAllele(t, strlen(t));
        // Compares addresses, not characters: the allele must point at the caller's text rather
        // than at a copy or a code.
        EXPECT_EQ(a.bases, t);
        EXPECT_EQ(alleleToString(a), t);
    }
    Allele nonRef = textOrSymbolicAllele("<NON_REF>", 9);
    EXPECT_TRUE(isSymbolicCode(nonRef));
    EXPECT_EQ(alleleToString(nonRef), "<NON_REF>");
    EXPECT_EQ(alleleToString(text("ACG")), "ACG");

    // A code that names no slot is never written as a control byte.
    VCFRecord r = site();
    // Builds by hand what textOrSymbolicAllele avoids: an allele of length 1 pointing at code 0.
    // Converting it to a string gives an empty string, but writing it as ALT must throw, and the
    // message gives the 1-based position.
    r.alts.push_back(Allele{lookupSymbolicAllele("<DEL>", 5), 1, 0});
    EXPECT_EQ(alleleToString(r.alts[0]), "");
    std::string out;
    try {
        r.appendText(out, {});
        ADD_FAILURE() << "a code naming no slot was written: " << out;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: VCF record at chr1:100 has an ALT allele with the unknown symbolic code 0\n");
    }
}

// Records written under a header from VCFHeader parse with bcftools and
// their values round-trip, for plain and BGZF output.
TEST(VCFRecord, RoundTripsThroughBcftools) {
    ASSERT_TRUE(requireProgram("bcftools"));
    VCFHeader h;
    h.addDefinition("contig", "chr1", "length", "1000", nullptr);
    h.addDefinition("contig", "chr2", "length", "500", nullptr);
    h.addDefinition("ALT", "NON_REF", "Description", "\"Any other allele\"", nullptr);
    h.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth, summed over samples\"");
    h.addInfo("AF", "A", "Float", "\"Allele frequency\"");
    h.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    h.addInfo("END", "1", "Integer", "\"Stop position\"");
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(f);
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP\"");
    h.addSample("S1");
    h.addSample("S2");

    // The alleles below point into this array, so it has to live until the records have been
    // written, well after the blocks that build them end.
    static const char refBases[] = "ACGTACGTAC";
    std::vector<VCFRecord> recs;
    {
        VCFRecord r;
        r.chrom = "chr1";
        r.pos = 9;
        r.end = 10;
        r.ref = Allele{refBases + 1, 1, 0};
        r.alts = {text("T"), text("G")};
        // Exactly representable in binary, so two decimals is a tie; the expected text has it
        // going to the even digit, 57.12.
        r.qual = 57.125;
        r.id = "rs42";
        r.addInfoInt("DP", 20);
        r.addInfoDouble("AF", 0.5);
        r.addInfoDouble("AF", 0.25);
        r.setInfoFlag("DB", true);
        r.setFormatString("S1", "GT", "0/1");
        r.setFormatInt("S1", "AD", 10);
        r.setFormatInt("S1", "AD", 8);
        r.setFormatInt("S1", "AD", 2);
        r.setFormatInt("S1", "DP", 20);
        r.setFormatInt("S1", "GQ", 57);
        // Three alleles (C, T, G) make 3 * 4 / 2 = 6 diploid genotypes, hence six PL values.
        for (int pl : {57, 0, 300, 80, 310, 400}) r.setFormatInt("S1", "PL", pl);
        recs.push_back(r);  // S2 has no entry: "./."
    }
    {
        VCFRecord r;
        r.chrom = "chr1";
        r.pos = 20;
        r.end = 23;
        r.ref = Allele{refBases, 3, 0};
        r.alts = {text("A")};
        r.qual = 3.0;
        r.filters.insert("LowQual");
        r.setFormatString("S2", "GT", "1/1");
        r.setFormatInt("S2", "DP", 4);
        r.setFormatInt("S1", "DP", 9);  // S1 lacks GT: "./."
        recs.push_back(r);
    }
    // Covers four bases, 0-based 100 up to but not including 104, with one base, depth and GQ for
    // each. The record starts at POS 101 with REF G from the lower-case g, ends at 104, and has
    // MIN_DP 3, the smallest depth.
    GQBlock b;
    b.start = 100;
    b.end = 104;
    b.bandLow = 20;
    b.bandHigh = 30;
    b.bases = {'g', 'T', 'T', 'A'};
    b.DPs = {12, 3, 7, 9};
    b.GQs = {25, 25, 26, 29};
    b.minPL = {0, 25, 400};
    recs.push_back(b.toRecord("chr2", "S1"));

    // This is bcftools' own rendering of the parsed values, not our text: AF 0.50 comes back as
    // 0.5, QUAL 3.00 as 3, and a set flag as 1.
    const char* expected =
        "chr1\t10\trs42\tC\tT,G\t57.12\t.\t20\t0.5,0.25\t1\tS1=0/1,10,8,2,20,57,57,0,300,80,310,400;"
        "S2=./.,.,.,.,.;\n"
        "chr1\t21\t.\tACG\tA\t3\tLowQual\t.\t.\t.\tS1=./.,.,9,.,.;S2=1/1,.,4,.,.;\n"
        "chr2\t101\t.\tG\t<NON_REF>\t.\t.\t.\t.\t.\tS1=0/0,.,9,25,0,25,400;S2=./.,.,.,.,.;\n";
    const char* query =
        "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO/DP\t%INFO/AF\t%INFO/DB\t[%SAMPLE=%GT,%AD,%DP,%GQ,%PL;]\n";

    TempDir dir;
    for (const char* name : {"out.vcf", "out.vcf.gz"}) {
        std::string path = dir.file(name);
        std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
        ASSERT_TRUE(out) << path;
        h.write(out.get());
        for (const VCFRecord& r : recs) r.write(out.get(), h.samples);
        ASSERT_EQ(out->error(), 0);
        // Closing has to come before bcftools opens the path, since output may still be buffered
        // until then; a failure here would make the later comparisons meaningless.
        ASSERT_EQ(out->close(), 0);

        auto view = run({"bcftools", "view", "--no-version", path});
        EXPECT_EQ(view.status, 0) << view.err;
        // Exit status 0 is not enough: bcftools can warn about a malformed or undeclared field and
        // carry on, so stderr must be empty as well.
        EXPECT_EQ(view.err, "") << name;
        auto q = run({"bcftools", "query", "-f", query, path});
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.err, "") << name;
        EXPECT_EQ(q.out, expected) << name;
        // The filter leaves just the block record. An exclusive 0-based end of 104 equals an
        // inclusive 1-based END of 104, and S2, absent from the block, shows a dot.
        auto end = run({"bcftools", "query", "-i", "ALT=\"<NON_REF>\"", "-f", "%END\t[%MIN_DP ]\n", path});
        EXPECT_EQ(end.out, "104\t3 . \n") << name;
    }

    // A sites-only line has eight columns, and bcftools reads it so.
    std::string path = dir.file("sites.vcf");
    VCFHeader sites = h;
    // The header and the record line must agree on the columns, so the samples are dropped here
    // and an empty list is passed to write, even though recs[0] holds S1 data.
    sites.samples.clear();
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    sites.write(out.get());
    recs[0].write(out.get(), {});
    ASSERT_EQ(out->close(), 0);
    std::string body = readFile(path);
    // Starting the search at size - 2 steps over the final newline, so the match is the one ending
    // the previous line and the rest is the last record.
    std::string last = body.substr(body.rfind('\n', body.size() - 2) + 1);
    EXPECT_EQ(std::count(last.begin(), last.end(), '\t'), 7);
    auto q = run({"bcftools", "query", "-f", "%POS %REF %ALT %QUAL %INFO/AF\n", path});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "10 C T,G 57.12 0.5,0.25\n");
}

}  // namespace VCFRecord_test

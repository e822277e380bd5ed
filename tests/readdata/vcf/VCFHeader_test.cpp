/*
 * Checks the VCF header model from text to memory and back: headers are parsed, queried, edited,
 * merged and written out again, then compared line by line with what is expected. The small
 * helpers at the top move a header through real files, so the handle-based path and the
 * string-based path are both exercised. The round-trip test also uses the external programs bgzip
 * and bcftools as independent judges of the written file. Later tests pin the rules callers depend
 * on: cursor-based lookup, replacement by ID, sample index maps, unique sample names and strict
 * contig lengths. Headers are built afresh within each test, so the tests can run in any order.
 */
#include "readdata/vcf/VCFHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "readdata/iohandle/IOHandle.h"
#include "support/TestSupport.h"

namespace VCFHeader_test {

using namespace olvex::test;

namespace {

// Keeps the lines that start with '#', each ended by one "\n", so the result can be split and
// compared whatever follows the header.
std::string headerPart(const std::string& vcf) {
    std::string out;
    for (const std::string& l : splitLines(vcf))
        if (!l.empty() && l[0] == '#') out += l + "\n";
    return out;
}

// appendText adds to the string it is given, so the call starts from an empty one to get the
// header alone.
std::string text(VCFHeader& h) {
    std::string out;
    h.appendText(out);
    return out;
}

// Drains the handle from its current position. The loop ends on 0 and also on a negative result,
// so a read error shows up as a shorter text in the caller's comparison.
std::string rest(IOHandle* h) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
}

// Reads the header of a file through the opener and returns what follows it.
std::string readHeader(const std::string& path, VCFHeader& h) {
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    // ASSERT_TRUE returns without a value and so cannot be used in a function returning a string;
    // the check is non-fatal and the next line leaves by hand.
    EXPECT_TRUE(in) << path;
    if (!in) return "";
    h.read(in.get());
    return rest(in.get());
}

// Writes the header and then body through the same handle, so body must already be complete record
// lines. A failed ASSERT here ends only this helper, not the calling test, though the test is
// still marked as failed.
void writeHeader(const std::string& path, VCFHeader& h, const std::string& body = "") {
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    ASSERT_TRUE(out) << path;
    h.write(out.get());
    ASSERT_EQ(out->write(body.data(), body.size()), (ssize_t)body.size());
    // The close is explicit because data may be flushed only then, and an error in the destructor
    // could not be reported.
    ASSERT_EQ(out->close(), 0);
}

}  // namespace

// A header as variant callers and annotators write them round-trips through
// the model: every line survives (descriptions with commas and quotes
// included), only the version line is replaced, INFO and FORMAT come out
// sorted, and bcftools reads what we write.
TEST(VCFHeader, RealWorldHeaderRoundTrips) {
    std::string fixture = readFile(dataPath("vcf/real_world_header.vcf"));
    // The records start at the first line on chr20; the + 1 steps over the newline that the search
    // includes, so data begins with the line itself.
    std::string data = fixture.substr(fixture.find("\nchr20\t") + 1);
    TempDir dir;
    std::string gz = dir.file("in.vcf.gz");
    auto bg = run({"bgzip", "-c", dataPath("vcf/real_world_header.vcf")});
    ASSERT_EQ(bg.status, 0);
    writeFile(gz, bg.out);

    // Plain and bgzipped input must give the same results, so both run through identical
    // expectations.
    for (const std::string& path : {dataPath("vcf/real_world_header.vcf"), gz}) {
        VCFHeader h;
        EXPECT_EQ(readHeader(path, h), data) << path;  // the handle stands at the first data line
        EXPECT_EQ(h.samples, (std::vector<std::string>{"NA12878", "NA12891", "NA12892"}));

        std::string written = text(h);
        std::vector<std::string> in = splitLines(headerPart(fixture)), out = splitLines(written);
        // The version lines are meant to differ, so they are checked by themselves and then erased
        // from both lists before the rest is compared.
        EXPECT_EQ(out.front(), "##fileformat=VCFv4.2");
        EXPECT_EQ(in.front(), "##fileformat=VCFv4.1");
        EXPECT_EQ(std::count(out.begin(), out.end(), "##fileformat=VCFv4.1"), 0);
        in.erase(in.begin());
        out.erase(out.begin());
        // The column line has to stay last. It is checked before sorting, since the sorted
        // comparison says nothing about order.
        EXPECT_EQ(out.back(), in.back());
        // Copies are sorted because out must keep its written order for the position checks below.
        std::vector<std::string> a = in, b = out;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << written;

        // Definitions (kinds in byte order, INFO and FORMAT by ID), then plain lines.
        std::vector<std::string> infoIds;
        // The prefix "##INFO=<ID=" is 11 characters long, so the ID runs from index 11 to the
        // first comma. In "##INFO=<ID=AC,Number=..." the comma is at 13, which gives length 2 and
        // "AC".
        for (const auto& l : out)
            if (l.rfind("##INFO=<ID=", 0) == 0) infoIds.push_back(l.substr(11, l.find(',') - 11));
        EXPECT_EQ(infoIds, (std::vector<std::string>{"AC", "AF", "AN", "CSQ", "DB", "DP", "FS", "MQRankSum"}));
        // Gives the index of the first line with this prefix, or out.size() if there is none, so
        // an absent prefix counts as lying after the last line.
        auto pos = [&](const std::string& prefix) {
            return std::find_if(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
                   out.begin();
        };
        EXPECT_LT(pos("##ALT="), pos("##FILTER="));
        EXPECT_LT(pos("##FORMAT=<ID=AD"), pos("##FORMAT=<ID=GT"));
        // Byte order puts upper case before lower case, so INFO comes before contig.
        EXPECT_LT(pos("##INFO="), pos("##contig="));
        EXPECT_LT(pos("##contig="), pos("##reference="));
        EXPECT_LT(pos("##reference="), pos("##source="));

        // Reading what we wrote gives the same text again.
        VCFHeader again;
        // The records are appended to show that they do not leak into the header. Equal text means
        // that the written form is stable: writing it again changes nothing.
        again.readText(written + data);
        EXPECT_EQ(text(again), written);

        // Written with records after it, bcftools reads the file without a
        // complaint and sees the same samples and definitions.
        std::string outPath = dir.file("out.vcf");
        writeHeader(outPath, h, data);
        // Without --no-version bcftools adds its own version and command lines to the header, and
        // those would differ between the two runs compared below.
        auto view = run({"bcftools", "view", "--no-version", outPath});
        EXPECT_EQ(view.status, 0);
        // bcftools can warn about a header and still exit with 0, so the status alone would not
        // prove that it had no complaint.
        EXPECT_EQ(view.err, "");
        auto orig = run({"bcftools", "view", "--no-version", path});
        EXPECT_EQ(orig.status, 0) << orig.err;
        // bcftools sees the original's records and header lines (the version
        // line apart, in any order).
        auto seen = [](const std::string& vcf) {
            std::vector<std::string> header, records;
            for (const std::string& l : splitLines(vcf))
                if (l.rfind("##fileformat=", 0) != 0) (!l.empty() && l[0] == '#' ? header : records).push_back(l);
            std::sort(header.begin(), header.end());
            return std::make_pair(header, records);
        };
        EXPECT_EQ(seen(view.out), seen(orig.out));
        // The bracketed part repeats for each sample and ends in a space, and "." marks a missing
        // value. The second record has two AF values, three AD counts for the first two samples
        // and no AD for the third.
        auto q = run({"bcftools", "query", "-f", "%INFO/CSQ %INFO/AF [%AD ]\n", outPath});
        EXPECT_EQ(q.out, ". 0.333 14,12 13,17 24,0 \n. 0.167,0.167 4,3,0 2,0,3 . \n");
    }
}

TEST(VCFHeader, ParsingRules) {
    VCFHeader h;
    // Each line tries one rule: an ID that is not first, a definition without its closing '>', a
    // line without '=', trailing whitespace after '>', an empty attribute and a comment with a
    // single '#'.
    const std::string input =
        "##fileformat=VCFv4.3\n"
        "##INFO=<Number=1,Type=Integer,Description=\"Depth, total\",ID=DP>\n"
        "##weird=<not a definition\n"
        "##note without equals\n"
        "##FILTER=<ID=q10,Description=\"below 10\">\t\r\n"
        "##X=<ID=a,,b=c>\n"
        "#a single-hash comment\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "chr1\t1\t.\tA\t.\t.\t.\t.\n";
    // The return value is the number of characters consumed, which is also the offset of the first
    // data line.
    EXPECT_EQ(h.readText(input), input.find("chr1\t1\t"));
    EXPECT_TRUE(h.samples.empty());
    // Lines that do not parse as definitions are kept as plain text without their "##". The
    // version line and the single-hash comment are not stored.
    EXPECT_EQ(h.lines, (std::vector<std::string>{"weird=<not a definition", "note without equals"}));
    ASSERT_EQ(h.definitions["INFO"].size(), 1u);
    EXPECT_EQ(h.definitions["INFO"][0].id, "DP");
    // The text is split at each comma, even inside quotes, and the ID is taken out of the list.
    // Joining the pieces with commas restores the description exactly, which is why the leading
    // space in " total\"" must be kept.
    EXPECT_EQ(h.definitions["INFO"][0].attributes,
              (std::vector<std::string>{"Number=1", "Type=Integer", "Description=\"Depth", " total\""}));
    // The empty piece between the two commas is kept, so that "ID=a,,b=c" is written back
    // unchanged.
    EXPECT_EQ(h.definitions["X"][0].attributes, (std::vector<std::string>{"", "b=c"}));
    // The ID moves to the front, kinds are sorted, and the tab and carriage return after FILTER
    // are gone. With no samples, the column line stops at INFO.
    EXPECT_EQ(text(h),
              "##fileformat=VCFv4.2\n"
              "##FILTER=<ID=q10,Description=\"below 10\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
              "##X=<ID=a,,b=c>\n"
              "##weird=<not a definition\n"
              "##note without equals\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");

    const char *number, *type, *description;
    ASSERT_TRUE(h.getInfo("DP", number, type, description));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    // The lookup returns a single attribute, so a description parsed from text ends at its first
    // comma; the opening quote belongs to the value.
    EXPECT_STREQ(description, "\"Depth");
    EXPECT_FALSE(h.getInfo("AF", number, type, description));
    // Kinds are separate name spaces: DP exists as INFO and is still not found as FORMAT.
    EXPECT_FALSE(h.getFormat("DP", number, type, description));

    // A CRLF file: the carriage return is not part of any line or name.
    VCFHeader crlf;
    crlf.readText("##source=x\r\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\r\n");
    EXPECT_EQ(crlf.lines, std::vector<std::string>{"source=x"});
    EXPECT_EQ(crlf.samples, (std::vector<std::string>{"S1", "S2"}));

    // An empty text is an empty header; a text without data lines is consumed whole.
    VCFHeader e;
    EXPECT_EQ(e.readText(""), 0u);
    EXPECT_EQ(text(e), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    EXPECT_EQ(e.readText("##a=b\n"), 6u);
    EXPECT_EQ(e.lines, std::vector<std::string>{"a=b"});
}

// Lines of any length are read and kept: a 10,000-sample column line, a
// plain line of 5,000 characters and a long definition, through plain and
// BGZF files.
TEST(VCFHeader, LongLinesAreKept) {
    std::string header = "##fileformat=VCFv4.2\n";
    std::string longValue(5000, 'x');
    std::string longDesc(9000, 'd');
    header += "##INFO=<ID=LD,Number=1,Type=String,Description=\"" + longDesc + "\">\n";
    header += "##longline=" + longValue + "\n";
    header += "##after=1\n";
    header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) {
        // One name is itself over 5,000 characters long, so a single field is tested as well as
        // the whole line, which exceeds 120,000 characters.
        names.push_back("SAMPLE_" + std::to_string(i) + (i == 4321 ? std::string(5000, 'L') : ""));
        header += "\t" + names.back();
    }
    header += "\n";
    // Only the header is parsed here, so the record can do without its 10,000 genotype columns.
    std::string data = "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\n";

    TempDir dir;
    for (const char* name : {"big.vcf", "big.vcf.gz"}) {
        std::string path = dir.file(name);
        {
            std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
            ASSERT_TRUE(out);
            ASSERT_EQ(out->write(header.data(), header.size()), (ssize_t)header.size());
            ASSERT_EQ(out->write(data.data(), data.size()), (ssize_t)data.size());
            // The file must be complete before it is opened again for reading below.
            ASSERT_EQ(out->close(), 0);
        }
        VCFHeader h;
        EXPECT_EQ(readHeader(path, h), data) << name;
        EXPECT_EQ(h.samples, names) << name;
        EXPECT_EQ(h.lines, (std::vector<std::string>{"longline=" + longValue, "after=1"})) << name;
        const char *number, *type, *description;
        // The pointers are uninitialised before this call, so a failed lookup has to end the test
        // before description is read.
        ASSERT_TRUE(h.getInfo("LD", number, type, description));
        EXPECT_EQ(std::string(description), "\"" + longDesc + "\"");
        // The input already has the version, order and layout that the writer uses, so the output
        // must match it byte for byte.
        EXPECT_EQ(text(h), header) << name;
    }

    VCFHeader m;
    std::string value(300, 'v');
    m.addMeta("k", value);
    int cursor = 0;
    EXPECT_EQ(std::string(m.findMeta("k", cursor)), value);
}

TEST(VCFHeader, MetaLinesAndDefinitions) {
    VCFHeader h;
    h.addMeta("reference", "file:///ref.fa");
    h.addMeta("GVCFBlock", "minGQ=0(inclusive),maxGQ=5(exclusive)");
    h.addMeta("GVCFBlock", "minGQ=5(inclusive),maxGQ=20(exclusive)");
    // This line shares its beginning with the key GVCFBlock, to show that lookup and removal
    // compare the whole key and not a prefix.
    h.lines.push_back("GVCFBlockExtra");
    int cursor = 0;
    EXPECT_STREQ(h.findMeta("GVCFBlock", cursor), "minGQ=0(inclusive),maxGQ=5(exclusive)");
    // The cursor is left one past the match: the first GVCFBlock line is at index 1, so the next
    // search starts at 2.
    EXPECT_EQ(cursor, 2);
    EXPECT_STREQ(h.findMeta("GVCFBlock", cursor), "minGQ=5(inclusive),maxGQ=20(exclusive)");
    EXPECT_EQ(h.findMeta("GVCFBlock", cursor), nullptr);
    cursor = 0;
    // A null key matches any line and returns it whole, "key=" included, while a search by key
    // returns just the value.
    EXPECT_STREQ(h.findMeta(nullptr, cursor), "reference=file:///ref.fa");
    EXPECT_EQ(cursor, 1);
    h.removeMeta("GVCFBlock");
    EXPECT_EQ(h.lines, (std::vector<std::string>{"reference=file:///ref.fa", "GVCFBlockExtra"}));

    h.addInfo("DP", "1", "Integer", "\"first\"");
    h.addInfo("AF", "A", "Float", "\"Allele frequency\"");
    // A repeated ID replaces the attributes in place, so DP keeps its position before AF and the
    // count stays at 2. Unlike parsed text, a description passed this way stays one attribute
    // despite its comma.
    h.addInfo("DP", "1", "Integer", "\"second, with a comma\"");
    ASSERT_EQ(h.definitions["INFO"].size(), 2u);
    EXPECT_EQ(h.definitions["INFO"][0].attributes,
              (std::vector<std::string>{"Number=1", "Type=Integer", "Description=\"second, with a comma\""}));
    h.addStandardFormat("GT");
    h.addStandardFormat("PL");
    // An ID that is not among the standard ones adds nothing, so the count below is 2.
    h.addStandardFormat("XX");
    EXPECT_EQ(h.definitions["FORMAT"].size(), 2u);
    // The arguments after the ID are key and value pairs ended by nullptr. Here the null falls in
    // the place of a value, so the key "Dangling" is dropped.
    h.addDefinition("ZelkorinCommandLine.Assemcall", "Assemcall", "Version", "1.0", "Date", "\"now\"", "Dangling",
                    nullptr);
    h.addDefinition("contig", "chr1", "length", "1000", "assembly", "hg38", nullptr);
    h.addDefinition("contig", "chrUn", nullptr);
    h.addSample("S1");
    // INFO entries are sorted when written, AF before DP, although DP was added first; contigs
    // keep the order in which they were added. Adding a sample brings in the FORMAT column.
    EXPECT_EQ(text(h),
              "##fileformat=VCFv4.2\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods "
              "rounded to the closest integer\">\n"
              "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"second, with a comma\">\n"
              "##ZelkorinCommandLine.Assemcall=<ID=Assemcall,Version=1.0,Date=\"now\">\n"
              "##contig=<ID=chr1,length=1000,assembly=hg38>\n"
              "##contig=<ID=chrUn>\n"
              "##reference=file:///ref.fa\n"
              "##GVCFBlockExtra\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");

    int c = 0;
    // A null ID matches any definition of the kind, so repeated calls with the same cursor walk
    // through all of them until null is returned.
    const VCFHeader::Definition* d = h.findDefinition("contig", nullptr, c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, "chr1");
    d = h.findDefinition("contig", nullptr, c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, "chrUn");
    EXPECT_EQ(h.findDefinition("contig", nullptr, c), nullptr);
    c = 0;
    EXPECT_EQ(h.findDefinition("contig", "chrUn", c)->id, "chrUn");
    EXPECT_EQ(c, 2);
    c = 0;
    EXPECT_EQ(h.findDefinition("nokind", nullptr, c), nullptr);

    h.removeInfo("AF");
    EXPECT_EQ(h.definitions["INFO"].size(), 1u);
    h.removeInfo("DP");
    // Removing the last definition also removes its kind. count() is used because operator[] would
    // insert an empty entry.
    EXPECT_EQ(h.definitions.count("INFO"), 0u);
    // With a null ID, all definitions of the kind are removed.
    h.removeDefinition("contig", nullptr);
    EXPECT_EQ(h.definitions.count("contig"), 0u);
    // Removing something that is not there changes nothing, whether the ID or the whole kind is
    // unknown.
    h.removeFormat("nothing");
    h.removeDefinition("nokind", "x");
    EXPECT_EQ(h.definitions["FORMAT"].size(), 2u);
}

TEST(VCFHeader, Merge) {
    auto make = [](std::vector<std::string> contigs, std::vector<std::string> samples) {
        VCFHeader h;
        for (const auto& c : contigs) h.addDefinition("contig", c.c_str(), "length", "100", nullptr);
        for (const auto& s : samples) h.addSample(s);
        return h;
    };
    {
        VCFHeader a = make({"chr1", "chr2"}, {"S1"});
        a.addMeta("source", "x");
        a.addInfo("DP", "1", "Integer", "\"mine\"");
        // The contigs are the same as in a but in the opposite order, which merge accepts; a keeps
        // its own order.
        VCFHeader b = make({"chr2", "chr1"}, {"S1", "S2"});
        b.addMeta("source", "x");
        b.addMeta("other", "y");
        b.addInfo("DP", "1", "Integer", "\"theirs\"");
        b.addInfo("AF", "A", "Float", "\"new\"");
        // The map starts with wrong values and a wrong size to show that merge replaces its
        // contents.
        std::vector<int> map = {7, 7, 7, 7};
        EXPECT_TRUE(a.merge(b, map));
        // Entry i is the index in a of sample i of b. With one sample already in a, the two from b
        // land at 1 and 2.
        EXPECT_EQ(map, (std::vector<int>{1, 2}));
        // A shared name is appended again and not joined with the existing sample; telling them
        // apart is left to makeSamplesUnique.
        EXPECT_EQ(a.samples, (std::vector<std::string>{"S1", "S1", "S2"}));
        EXPECT_EQ(a.lines, (std::vector<std::string>{"source=x", "other=y"}));
        ASSERT_EQ(a.definitions["contig"].size(), 2u);
        EXPECT_EQ(a.definitions["contig"][0].id, "chr1");
        ASSERT_EQ(a.definitions["INFO"].size(), 2u);
        // When both headers define the same ID, the receiving header's definition stays.
        EXPECT_EQ(a.definitions["INFO"][0].attributes[2], "Description=\"mine\"");
        EXPECT_EQ(a.definitions["INFO"][1].id, "AF");
    }
    {
        VCFHeader a = make({"chr1"}, {});
        VCFHeader b = make({"chr1", "chr2"}, {"T"});
        b.addInfo("DP", "1", "Integer", "\"d\"");
        std::vector<int> map;
        // The merge is refused because b has chr2 and a does not. Since a is already changed by
        // then, a caller cannot go on using it as if nothing had happened.
        EXPECT_FALSE(a.merge(b, map));
        // Partly merged: samples and the kinds sorting before "contig" are in.
        EXPECT_EQ(a.samples, std::vector<std::string>{"T"});
        EXPECT_EQ(a.definitions["INFO"].size(), 1u);
    }
}

// The first holder of a name keeps it and later ones get ":1", ":2" and so on, skipping names
// found anywhere in the list. In A, A, A:1, A:2, A the second A finds 1 and 2 taken and becomes
// A:3, and the last becomes A:4. A repeated "A:1" gets its own suffix, "A:1:1".
TEST(VCFHeader, MakeSamplesUnique) {
    struct Case {
        std::vector<std::string> in, out;
        bool repeated;
    };
    const Case cases[] = {
        {{"A", "A", "B", "A"}, {"A", "A:1", "B", "A:2"}, true},
        {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
        {{"A", "A", "A:1", "A:2", "A"}, {"A", "A:3", "A:1", "A:2", "A:4"}, true},
        {{"A:1", "A", "A", "A:1"}, {"A:1", "A", "A:2", "A:1:1"}, true},
        {{"A", "B", "C"}, {"A", "B", "C"}, false},
        {{}, {}, false},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(h.makeSamplesUnique(), c.repeated);
        EXPECT_EQ(h.samples, c.out);
        // Sorting puts equal names side by side, so adjacent_find reaching the end proves that
        // there are no duplicates.
        std::vector<std::string> sorted = h.samples;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
    VCFHeader many;
    many.samples.assign(2000, "X");
    // The numbering of the 1,999 repeats must step over this name, which comes after them and has
    // to stay as it is.
    many.samples.push_back("X:5");
    EXPECT_TRUE(many.makeSamplesUnique());
    std::vector<std::string> sorted = many.samples;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(many.samples.back(), "X:5");
}

TEST(VCFHeader, IsVcfFile) {
    TempDir dir;
    std::string plain = dir.file("a.vcf"), gz = dir.file("a.vcf.gz"), empty = dir.file("e.vcf"),
                other = dir.file("o.txt"), shortFile = dir.file("s.vcf");
    writeFile(plain, "##fileformat=VCFv4.2\n#CHROM\n");
    auto bg = run({"bgzip", "-c", plain});
    writeFile(gz, bg.out);
    writeFile(empty, "");
    writeFile(other, "#CHROM\tPOS\tID\n");
    // The name ends in .vcf but the content stops in the middle of "##fileformat", so the answer
    // depends on the content and not on the name.
    writeFile(shortFile, "##fileforma");
    EXPECT_TRUE(isVcfFile(plain.c_str()));
    EXPECT_TRUE(isVcfFile(gz.c_str()));
    EXPECT_FALSE(isVcfFile(empty.c_str()));
    EXPECT_FALSE(isVcfFile(other.c_str()));
    EXPECT_FALSE(isVcfFile(shortFile.c_str()));
    // A file that cannot be opened gives false and not an exception.
    EXPECT_FALSE(isVcfFile(dir.file("missing.vcf").c_str()));
}

TEST(VCFHeader, ContigsByAssembly) {
    VCFHeader h;
    h.readText(
        "##contig=<ID=chr1,length=248956422,assembly=hg38>\n"
        "##contig=<ID=chrUn>\n"
        "##contig=<ID=chr2,assembly=hg38,length=242193529>\n"
        "##contig=<ID=1,length=249250621,assembly=b37>\n");
    auto sets = h.getContigs();
    // The size is checked first, because looking up a missing assembly with operator[] below would
    // add an empty set.
    ASSERT_EQ(sets.size(), 3u);
    ASSERT_EQ(sets["hg38"].size(), 2u);
    EXPECT_STREQ(sets["hg38"][0].name, "chr1");
    EXPECT_EQ(sets["hg38"][0].length, 248956422);
    // Here assembly comes before length, so attributes are found by key and not by position.
    EXPECT_STREQ(sets["hg38"][1].name, "chr2");
    EXPECT_EQ(sets["hg38"][1].length, 242193529);
    // Contigs without an assembly are grouped under the empty name, and a missing length is
    // reported as -1 and not refused.
    ASSERT_EQ(sets[""].size(), 1u);
    EXPECT_STREQ(sets[""][0].name, "chrUn");
    EXPECT_EQ(sets[""][0].length, -1);
    EXPECT_EQ(sets["b37"][0].length, 249250621);
    EXPECT_TRUE(VCFHeader().getContigs().empty());
}

// A contig length is read whole, from 1 to 2^31 - 1: one read in part
// would be compared with the reference as another contig's. The refusal
// names the contig, and the file when the caller gives it.
TEST(VCFHeader, ContigLengthsReadWhole) {
    // 0 can mark a refusal because it is not a valid length itself. "0100" is decimal 100 and not
    // octal, 2147483648 is one past the largest int32_t, and a sign or leading space is refused
    // even though strtol would take it.
    const struct {
        const char* length;
        int32_t want;  // 0: refused
    } rows[] = {
        {"1", 1},      {"2147483647", 2147483647},
        {"0100", 100}, {"2147483648", 0},
        {"0", 0},      {"-5", 0},
        {"1e6", 0},    {"12abc", 0},
        {"", 0},       {"+5", 0},
        {" 5", 0},     {"0x10", 0},
        {"5.0", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        VCFHeader h;
        h.readText(std::string("##fileformat=VCFv4.2\n##contig=<ID=chrA,length=") + row.length + ">\n");
        if (row.want) {
            // at(0) throws if the contig is missing, so the test fails cleanly where an index
            // would read past the end.
            EXPECT_EQ(h.getContigs("in.vcf")[""].at(0).length, row.want);
            continue;
        }
        // The cast gives both list elements the type const char*; with a bare nullptr the type of
        // the list could not be deduced.
        for (const char* file : {"in.vcf", static_cast<const char*>(nullptr)}) {
            try {
                h.getContigs(file);
                // Reached only if getContigs did not throw. The try block is written out because
                // the message is compared as well as the exception type.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // The message quotes the length exactly as it stands in the header and ends with a
                // newline.
                EXPECT_EQ(std::string(e.what()), std::string("Error: Invalid length ") + row.length +
                                                     " of contig chrA in " +
                                                     (file ? "the header of vcf file in.vcf\n" : "a vcf header\n"));
            }
        }
    }
}

}  // namespace VCFHeader_test

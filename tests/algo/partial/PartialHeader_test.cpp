// What tells the headers of two partial VCF files apart, and what does not:
// the lines shards of one run write differently are left out, every other
// difference is named with the first place where the two disagree.
#include "algo/partial/PartialHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace PartialHeader_test {

namespace {

// Ends at FORMAT without a tab, because header() puts a tab before each sample. A header with no
// samples therefore still ends in FORMAT.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

// A header of `lines` ("##" lines without their line breaks) and the
// column line with `samples`.
std::string header(const std::vector<std::string>& lines, const std::vector<std::string>& samples = {"S"}) {
    std::string text = "##fileformat=VCFv4.2\n";
    // Each element gets its line break here, so one element may hold several lines if its last
    // break is missing, as the text from contigs() does.
    for (const std::string& l : lines) text += l + "\n";
    text += kColumns;
    for (const std::string& s : samples) text += "\t" + s;
    return text + "\n";
}

// Contig lines chr1 to chr`n`, each of length 9. `renamed` is the 1-based number of the one contig
// that gets a "b" after its name: contigs(9, 6) has chr6b between chr5 and chr7. The default -1
// matches no contig, since counting starts at 1.
std::string contigs(int n, int renamed = -1) {
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += "##contig=<ID=chr" + std::to_string(i) + (i == renamed ? "b" : "") + ",length=9>\n";
    // header() adds the last line break again; keeping this one would put an empty line inside the
    // header. `n` must be at least 1, as pop_back() on an empty string is undefined.
    text.pop_back();
    return text;
}

// `b` is the file being judged and `a` the one it is held against, called "A" in the message.
// Swapping them would swap the two sides of every "where A has".
std::string difference(const std::string& b, const std::string& a) {
    return partialHeaderDifference(readPartialHeader(b), readPartialHeader(a), "A");
}

}  // namespace

// Expected texts are compared whole, so a change to the wording of a message fails here as much as
// a change to what is compared.
TEST(PartialHeader, DifferencesNamed) {
    // The comma inside the quoted description belongs to the value and must not end it.
    const std::string info = "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, all reads\">";
    // `b` comes before `a`, as in difference(). An empty `expected` means that the two headers may
    // be joined.
    struct Case {
        const char* what;
        std::string b, a;
        std::string expected;
    };
    // Contig lists are shown from the first entry that disagrees, two entries at most, with "..."
    // for what is left out on either side. For contigs(9, 6) against contigs(9), chr1 to chr5
    // agree, so the text shows chr6b and chr7 between two "...". With contigs(5) the list ends
    // before any disagreement, hence "nothing after chr5". A contig's length counts but its
    // assembly does not, and a single ##GVCFBlock line is enough to make a header a GVCF's.
    const std::vector<Case> cases = {
        {"what shards of one run write differently",
         header({"##ZelkorinCommandLine.X=<ID=X,Date=\"1\",CommandLine=\"olvex --shard chr1\">",
                 "##contig=<ID=chr1,length=9,assembly=b37>", "##reference=file:///one/ref.fa", "##fileDate=20260101",
                 info, "##ZelkorinPartial=regions=chr1:1-5;options=--algo=X"}),
         header({info, "##reference=file:///elsewhere/ref.fa", "##contig=<ID=chr1,length=9,assembly=unknown>",
                 "##ZelkorinCommandLine.X=<ID=X,Date=\"2\",CommandLine=\"olvex --shard chr2\">",
                 "##ZelkorinPartial=regions=chr1:6-9;options=--algo=X"}),
         ""},
        {"the samples in another order", header({}, {"T", "N"}), header({}, {"N", "T"}),
         "differs from A in its samples (T, N where A has N, T)"},
        {"no samples", header({}, {}), header({}, {"S"}), "differs from A in its samples (none where A has S)"},
        {"a contig of another length", header({"##contig=<ID=chr1,length=8>"}), header({"##contig=<ID=chr1,length=9>"}),
         "differs from A in its contigs (chr1 of length 8 where A has chr1 of length 9)"},
        {"long contig lists, shown from their first difference", header({contigs(9, 6)}), header({contigs(9)}),
         "differs from A in its contigs (..., chr6b of length 9, chr7 of length 9, ... where A has ..., chr6 of "
         "length 9, chr7 of length 9, ...)"},
        {"a long contig list that stops early", header({contigs(5)}), header({contigs(9)}),
         "differs from A in its contigs (nothing after chr5 of length 9 where A has ..., chr6 of length 9, chr7 of "
         "length 9, ...)"},
        {"a description of its own",
         header({"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, filtered reads\">"}), header({info}),
         "differs from A in its INFO definitions (##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, filtered "
         "reads\"> where A has " +
             info + ")"},
        {"a FILTER more", header({"##FILTER=<ID=LowQual,Description=\"Low quality\">"}), header({}),
         "differs from A in its FILTER definitions (##FILTER=<ID=LowQual,Description=\"Low quality\"> where A has "
         "no FILTER LowQual)"},
        {"definitions in another order join",
         header({"##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">", info}),
         header({info, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"}), ""},
        {"a VCF beside a GVCF", header({}), header({"##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)"}),
         "is a VCF where A is a GVCF"},
        {"other GVCF bands",
         header({"##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)",
                 "##GVCFBlock20-2147483647=minGQ=20(inclusive),maxGQ=2147483647(exclusive)"}),
         header({"##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)",
                 "##GVCFBlock10-2147483647=minGQ=10(inclusive),maxGQ=2147483647(exclusive)"}),
         "differs from A in its GVCF bands (0-20, 20-2147483647 where A has 0-10, 10-2147483647)"},
        {"another model", header({"##ZelkorinModelID=forest-2"}), header({"##ZelkorinModelID=forest-1"}),
         "differs from A in its header lines (##ZelkorinModelID=forest-2 where A has ##ZelkorinModelID=forest-1)"},
    };
    // EXPECT_EQ lets the later rows run after a failure, and `what` tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(difference(c.b, c.a), c.expected) << c.what;
}

}  // namespace PartialHeader_test

// The shared readers of the VCF fields the algos compute with
// (algo/VcfFields.h): each field's values as its meaning takes or refuses
// them, the hostile texts of the data reader's table among them, and a
// refusal placed on its record naming the file and the record. The readers
// whose cells fit the data-cell harness (QUAL, DP, AD, GT) are fed there
// too (tests/algo/HostileData_test.cpp).
#include "algo/VcfFields.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "algo/DataReader.h"

namespace VcfFields_test {

namespace {

// What a reader made of a text: its result as text, or "refused: " and the
// refusal's words.
std::string outcome(const std::function<std::string()>& read) {
    // Turning both exceptions into text lets one table column hold values and refusals alike. An
    // exception of another type escapes and fails the test.
    try {
        return read();
    } catch (const DataValueError& e) {
        return std::string("refused: ") + e.what();
    } catch (const DataError& e) {
        return std::string("refused: ") + e.what();
    }
}

// Texts no number field takes, whatever its range.
const std::vector<std::string> kNoNumber = {"",    " ",     "abc", "7x", "0x10", "inf", "-inf",
                                            "nan", "9\x01", " 7",  "7 ", "1,2",  "--1"};

}  // namespace

TEST(VcfFields, NumberFieldsTakeWhatTheirMeaningGives) {
    // A place without file or record, so the refusals below begin directly with the field's name.
    const DataPlace unplaced;
    const auto qual = [&](const std::string& t) {
        return outcome([&] {
            const auto v = readVcfQual(unplaced, t);
            // "." is a missing value and not a refusal: the reader returns an empty optional.
            // std::to_string prints six decimals, hence "50.500000" in the table.
            return v ? std::to_string(*v) : std::string("none");
        });
    };
    const auto depth = [&](const std::string& t) {
        return outcome([&] {
            const auto v = readVcfDepth(unplaced, "INFO DP", t);
            return v ? std::to_string(*v) : std::string("none");
        });
    };
    // Each text goes to both readers, which differ on purpose: a quality may have a fraction or an
    // exponent, a depth may not. 2147483648 is one past the largest depth but an ordinary quality,
    // and "010" is read as decimal 10, not as octal 8.
    const struct {
        const char* text;
        std::string qual, depth;
    } cases[] = {
        {".", "none", "none"},
        {"0", "0.000000", "0"},
        {"50.5", "50.500000", "refused: INFO DP \"50.5\" is not a whole number from 0 to 2147483647"},
        {"1e2", "100.000000", "refused: INFO DP \"1e2\" is not a whole number from 0 to 2147483647"},
        {"010", "10.000000", "10"},
        // A quality and a depth are never below 0.
        {"-1", "refused: QUAL \"-1\" is not a finite decimal number from 0 up",
         "refused: INFO DP \"-1\" is not a whole number from 0 to 2147483647"},
        {"-0.5", "refused: QUAL \"-0.5\" is not a finite decimal number from 0 up",
         "refused: INFO DP \"-0.5\" is not a whole number from 0 to 2147483647"},
        {"2147483648", "2147483648.000000",
         "refused: INFO DP \"2147483648\" is not a whole number from 0 to 2147483647"},
        {"1e999", "refused: QUAL \"1e999\" is not a finite decimal number from 0 up",
         "refused: INFO DP \"1e999\" is not a whole number from 0 to 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qual(c.text), c.qual);
        EXPECT_EQ(depth(c.text), c.depth);
    }
    // Only the start of the message is compared here, since the rest quotes the text, and a
    // control character such as the one in "9\x01" is quoted in escaped form.
    for (const std::string& t : kNoNumber) {
        SCOPED_TRACE(t);
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with this prefix.
        EXPECT_EQ(qual(t).rfind("refused: QUAL", 0), 0u) << qual(t);
        EXPECT_EQ(depth(t).rfind("refused: INFO DP", 0), 0u) << depth(t);
    }
}

// AD needs one value per allele, REF included, so a record with a single ALT takes two. A lone "."
// means the field is missing as a whole, whereas "." inside a list marks one missing count, read
// as -1.
TEST(VcfFields, AlleleDepthsAreOneCountPerAllele) {
    const auto ad = [](const std::string& t, size_t alleles) {
        return outcome([&] {
            std::vector<long long> out;
            // The reader's return value separates a missing field from a list that was read; out
            // is looked at only after it returns true.
            if (!readVcfAlleleDepths(DataPlace(), t, alleles, out)) return std::string("none");
            std::string s;
            for (long long v : out) s += std::to_string(v) + " ";
            return s;
        });
    };
    // The cases with a bad value hold as many values as the record has alleles, so it is the value
    // that is refused and not the count: "3," is two values, the second one empty. Such a refusal
    // quotes the value alone, a wrong count the whole list. 4294967297 is 2^32 + 1 and would pass
    // as 1 if it were cut to 32 bits.
    const struct {
        const char* text;
        size_t alleles;
        std::string read;
    } cases[] = {
        {"3,4", 2, "3 4 "},
        {".", 2, "none"},
        {".,4", 2, "-1 4 "},
        {"3,4,0", 3, "3 4 0 "},
        {"7", 1, "7 "},
        {"3,4,5", 2, "refused: FORMAT AD \"3,4,5\" holds 3 values for a record of 2 alleles"},
        {"3", 2, "refused: FORMAT AD \"3\" holds 1 values for a record of 2 alleles"},
        {"3,4", 1, "refused: FORMAT AD \"3,4\" holds 2 values for a record of 1 allele"},
        {"3,-4", 2, "refused: FORMAT AD \"-4\" is not a whole number from 0 to 2147483647"},
        {"3,", 2, "refused: FORMAT AD \"\" is not a whole number from 0 to 2147483647"},
        {"3,,4", 3, "refused: FORMAT AD \"\" is not a whole number from 0 to 2147483647"},
        {"3,4.0", 2, "refused: FORMAT AD \"4.0\" is not a whole number from 0 to 2147483647"},
        {"3,0x4", 2, "refused: FORMAT AD \"0x4\" is not a whole number from 0 to 2147483647"},
        {"3,nan", 2, "refused: FORMAT AD \"nan\" is not a whole number from 0 to 2147483647"},
        {"3,4294967297", 2, "refused: FORMAT AD \"4294967297\" is not a whole number from 0 to 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ad(c.text, c.alleles), c.read);
    }
}

TEST(VcfFields, GenotypesNameTheRecordsAlleles) {
    // Shows each allele number, -1 for ".", then the phasing and whether the call is missing.
    // "./1" is not missing, as one of its alleles is known, while "./." is.
    const auto gt = [](const std::string& t, size_t alleles) {
        return outcome([&] {
            VcfGenotype g;
            readVcfGenotype(DataPlace(), t, alleles, g);
            std::string s;
            for (int a : g.alleles) s += std::to_string(a) + " ";
            return s + (g.phased ? "phased" : "unphased") + (g.missing() ? " missing" : "");
        });
    };
    // The highest allele number in the message is the allele count less one. The refused cases
    // therefore all use a record of 2 alleles, which gives "0 to 1".
    const std::string refused = "is not alleles of the record (\".\" or 0 to 1) separated by / or |";
    // The same "0/2" is read for 3 alleles and refused for 2, so the limit comes from the record.
    // An empty text counts as ".", and a haploid or triploid call is taken as it stands. Signs are
    // refused even where the number would be in range, as in "+1/1" and "-0/1", and 4294967297
    // must not wrap round to allele 1.
    const struct {
        const char* text;
        size_t alleles;
        std::string read;
    } cases[] = {
        {"0/1", 2, "0 1 unphased"},
        {"1|0", 2, "1 0 phased"},
        {"./.", 2, "-1 -1 unphased missing"},
        {".", 2, "-1 unphased missing"},
        {"", 2, "-1 unphased missing"},
        {"1", 2, "1 unphased"},
        {"0/1/1", 2, "0 1 1 unphased"},
        {"0/2", 3, "0 2 unphased"},
        {"01/1", 2, "1 1 unphased"},
        {"./1", 2, "-1 1 unphased"},
        {"0/2", 2, "refused: FORMAT GT \"0/2\" " + refused},
        {"-1/1", 2, "refused: FORMAT GT \"-1/1\" " + refused},
        {"-0/1", 2, "refused: FORMAT GT \"-0/1\" " + refused},
        {"+1/1", 2, "refused: FORMAT GT \"+1/1\" " + refused},
        {"1//1", 2, "refused: FORMAT GT \"1//1\" " + refused},
        {"0/", 2, "refused: FORMAT GT \"0/\" " + refused},
        {" 0/1", 2, "refused: FORMAT GT \" 0/1\" " + refused},
        {"0/1 ", 2, "refused: FORMAT GT \"0/1 \" " + refused},
        {"x/1", 2, "refused: FORMAT GT \"x/1\" " + refused},
        {"0x1/1", 2, "refused: FORMAT GT \"0x1/1\" " + refused},
        {"1.0/1", 2, "refused: FORMAT GT \"1.0/1\" " + refused},
        {"0\\1", 2, "refused: FORMAT GT \"0\\1\" " + refused},
        {"0\x01/1", 2, "refused: FORMAT GT \"0\\x01/1\" " + refused},
        {"4294967297/1", 2, "refused: FORMAT GT \"4294967297/1\" " + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gt(c.text, c.alleles), c.read);
    }
}

TEST(VcfFields, StructuralVariantFields) {
    const DataPlace at;
    // The type is compared as its number, which ties the enumerators to an order: DEL is 0 and BND
    // is 5, their places in the list that the refusal prints.
    const auto svType = [&](const std::string& t) {
        return outcome([&] { return std::to_string(static_cast<int>(readVcfSvType(at, t))); });
    };
    EXPECT_EQ(svType("DEL"), "0");
    EXPECT_EQ(svType("BND"), "5");
    // The type must match whole and in capitals: a prefix, a trailing blank, a list of two types
    // or a missing value is refused instead of being mapped to the nearest type.
    for (const char* t : {"", "del", "DEL ", "DELETION", "DEL,INS", "."})
        EXPECT_EQ(svType(t), std::string("refused: INFO SVTYPE \"") + t + "\" is none of DEL, INS, DUP, INV, CNV, BND");

    // The length comes back without its sign, so "-300" and "300" give the same deletion. The type
    // decides whether a minus is taken at all.
    const auto svLength = [&](const std::string& t, VcfSvType type) {
        return outcome([&] { return std::to_string(readVcfSvLength(at, t, type)); });
    };
    EXPECT_EQ(svLength("-300", VcfSvType::kDel), "300");
    EXPECT_EQ(svLength("300", VcfSvType::kDel), "300");
    EXPECT_EQ(svLength("300", VcfSvType::kDup), "300");
    // Only a deletion's length may be given as what REF loses.
    EXPECT_EQ(svLength("-300", VcfSvType::kIns),
              "refused: INFO SVLEN \"-300\" is not a whole number from 0 to 2147483647");
    // Run with the deletion type because it is the one that takes a minus, so "-inf" and "--1"
    // have to be refused for what follows the sign.
    for (const std::string& t : kNoNumber) EXPECT_EQ(svLength(t, VcfSvType::kDel).rfind("refused: INFO SVLEN", 0), 0u);

    // The id is returned as the text itself, with no conversion.
    const auto mateId = [&](const std::string& t) {
        return outcome([&] { return std::string(readVcfMateId(at, t)); });
    };
    EXPECT_EQ(mateId("bnd_1"), "bnd_1");
    // An id holding a blank, comma, semicolon or tab could not be one INFO value, as these
    // separate values, entries or columns in a VCF line. An empty id and "." name no mate, and
    // both are refused here, unlike the "." of a quality or depth.
    for (const char* t : {"", ".", "a b", "a,b", "a;b", "a\tb", "a\x01"})
        EXPECT_EQ(mateId(t).rfind("refused: INFO MATEID", 0), 0u) << mateId(t);

    // Reads LOW,HIGH as offsets around the position. The field's name is passed in and appears in
    // the refusal, as it does for a depth.
    const auto interval = [&](const std::string& t) {
        return outcome([&] {
            const VcfInterval v = readVcfInterval(at, "INFO CIPOS", t);
            return std::to_string(v.low) + "," + std::to_string(v.high);
        });
    };
    EXPECT_EQ(interval("-10,25"), "-10,25");
    EXPECT_EQ(interval("0,0"), "0,0");
    // A minus before 0 is accepted and leaves plain 0, so LOW <= 0 holds at its edge.
    EXPECT_EQ(interval("-0,0"), "0,0");
    // The interval holds its position: LOW above 0 or HIGH below it would
    // move the variant.
    for (const char* t : {"5,-3", "5,10", "-10,-5", "-5", "", ",", "-5,", ",5", "-5,5,7", "x,5", "-5,5x", "+5,5",
                          "-5, 5", "-2147483648,0", "0,2147483648", "-1e3,0", "nan,0"})
        EXPECT_EQ(interval(t), std::string("refused: INFO CIPOS \"") + t +
                                   "\" is not two whole numbers LOW,HIGH with LOW <= 0 <= HIGH")
            << t;
}

TEST(VcfFields, BreakendAltNamesAMateTheReferenceHolds) {
    // Stands in for the reference: the length of a contig, or -1 for one it does not hold. The two
    // lengths differ, so a position checked against the wrong contig would show, as 2001 fits chr1
    // but not chr2.
    const auto lengthOf = [](std::string_view contig) -> long long {
        return contig == "chr1" ? 3000 : contig == "chr2" ? 2000 : -1;
    };
    // Spells out all parts of the breakend: the bases, the mate's contig and position, which side
    // of the mate the bases stand on, and the direction, "[" for forward and "]" for reverse.
    // False from the reader means the allele names no mate, which is no refusal.
    const auto alt = [&](const std::string& t) {
        return outcome([&] {
            VcfBreakend b;
            if (!readVcfBreakendAlt(DataPlace(), t, lengthOf, b)) return std::string("no mate");
            return std::string(b.bases) + " " + std::string(b.contig) + ":" + std::to_string(b.pos) +
                   (b.basesFirst ? " bases first" : " mate first") + (b.mateForward ? " forward" : " reverse");
        });
    };
    // Positions count from 1 and the last base belongs to the contig, so chr1:3000 is read while 0
    // and chr2:2001 are refused. The contig ends at the last colon, which is how HLA:A*01:01:5
    // gives HLA:A*01:01 and position 5. A name in angle brackets is taken although lengthOf
    // returns -1 for it. The minus in "-5" still makes a number, refused by range, but "+5", "1e3"
    // and a value past 64 bits are no position at all.
    const struct {
        const char* allele;
        std::string read;
    } cases[] = {
        {"G", "no mate"},
        {"<DEL>", "no mate"},
        {"G.", "no mate"},
        {"G[chr2:100[", "G chr2:100 bases first forward"},
        {"G]chr1:3000]", "G chr1:3000 bases first reverse"},
        {"]chr2:1]AC", "AC chr2:1 mate first reverse"},
        {"[chr1:5[T", "T chr1:5 mate first forward"},
        {"A[<ctg1>:5[", "A <ctg1>:5 bases first forward"},
        {"A[HLA:A*01:01:5[",
         "refused: has ALT A[HLA:A*01:01:5[, whose mate lies on contig HLA:A*01:01, which the "
         "reference lacks"},
        {"A[chr9:100[", "refused: has ALT A[chr9:100[, whose mate lies on contig chr9, which the reference lacks"},
        {"A[chr2:2001[",
         "refused: has ALT A[chr2:2001[, whose mate position 2001 lies outside contig chr2 of length 2000 in the "
         "reference"},
        {"A[chr1:-5[",
         "refused: has ALT A[chr1:-5[, whose mate position -5 lies outside contig chr1 of length 3000 in the "
         "reference"},
        {"A[chr1:0[",
         "refused: has ALT A[chr1:0[, whose mate position 0 lies outside contig chr1 of length 3000 in the "
         "reference"},
        {"A[chr1:10", "refused: has ALT A[chr1:10, which is no breakend"},
        {"A[chr1:10]", "refused: has ALT A[chr1:10], which is no breakend"},
        {"[chr1:10[", "refused: has ALT [chr1:10[, which is no breakend"},
        {"A[chr1:10[T", "refused: has ALT A[chr1:10[T, which is no breakend"},
        {"A[chr1:1[[", "refused: has ALT A[chr1:1[[, which is no breakend"},
        {"A[chr1[", "refused: has ALT A[chr1[, whose mate is no CONTIG:POS"},
        {"A[:5[", "refused: has ALT A[:5[, whose mate is no CONTIG:POS"},
        {"A[chr1:[", "refused: has ALT A[chr1:[, whose mate is no CONTIG:POS"},
        {"A[chr1:1e3[", "refused: has ALT A[chr1:1e3[, whose mate is no CONTIG:POS"},
        {"A[chr1:+5[", "refused: has ALT A[chr1:+5[, whose mate is no CONTIG:POS"},
        {"A[chr1:0x10[", "refused: has ALT A[chr1:0x10[, whose mate is no CONTIG:POS"},
        {"A[chr1: 5[", "refused: has ALT A[chr1: 5[, whose mate is no CONTIG:POS"},
        {"A[chr1:99999999999999999999[", "refused: has ALT A[chr1:99999999999999999999[, whose mate is no CONTIG:POS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allele);
        // The expected refusals start with "has ALT" because the place is empty; with a file and
        // record the same words follow the record's position.
        EXPECT_EQ(alt(c.allele), c.read);
    }
}

// BNDHAP: the aligned part of a single breakend's haplotype and its cigar,
// which reads the whole haplotype: the inserted bases, the aligned part and
// the allele's reference base when the aligned part does not hold it. Text
// that is no bases, no cigar or a cigar of another haplotype is refused,
// the data reader's hostile texts among them.
TEST(VcfFields, BreakendHaplotypeIsBasesAndACigarOfTheirLength) {
    // The allele is passed along with the text because the check needs the number of bases it
    // inserts. The result shows the sequence and the cigar, with nothing after the bar when there
    // is no cigar.
    const auto hap = [](const std::string& text, const std::string& allele) {
        return outcome([&] {
            const VcfBreakendHaplotype h = readVcfBreakendHaplotype(DataPlace(), text, allele);
            return std::string(h.sequence) + " | " + std::string(h.cigar);
        });
    };
    const std::string noBase = " in its sequence, which is no base (A, C, G, T, N or another IUPAC code)";
    const std::string noCigar = "has a cigar that is no SAM cigar (counts of MIDNSHP=XB)";
    // The allele's bases less its reference base are the inserted ones. With N aligned and K
    // inserted, the cigar must read N + K bases, or one more for the reference base: "ACGAG" with
    // GTTT. allows 5 + 3 = 8 or 9, and 5M3S reads 8; "ACATAGCAAC" with CAA. allows 12 or 13, and
    // 10M3S reads 13. D and H read no bases, so 2M1D2M reads 4. Without a bar no length is
    // checked, but "ACAT|" has an empty cigar and is refused for reading 0. The text splits at the
    // first bar, which leaves "GT|4M" as a cigar in one case.
    const struct {
        std::string text, allele, read;
    } cases[] = {
        // Germscan's form: the cigar reads the inserted bases and the
        // aligned part, which holds the reference base.
        {"ACGAG|5M3S", "GTTT.", "ACGAG | 5M3S"},
        {"GCA|3S3M", ".TTTG", "GCA | 3S3M"},
        // The aligned part without the reference base: one base more.
        {"ACATAGCAAC|1S10M", ".C", "ACATAGCAAC | 1S10M"},
        {"ACATAGCAAC|10M3S", "CAA.", "ACATAGCAAC | 10M3S"},
        {"ACAT|2M1D2M", "A.", "ACAT | 2M1D2M"},
        {"ACAT|1H4M2H", "A.", "ACAT | 1H4M2H"},
        {"AC=T|4M", "A.", "refused: INFO BNDHAP \"AC=T|4M\" holds '='" + noBase},
        {"NRYKMSWBDHV|11M", "A.", "NRYKMSWBDHV | 11M"},
        {"ACAT", ".A", "ACAT | "},
        {"", ".A", " | "},
        {".", ".A", " | "},
        {"|2S", ".GGA", " | 2S"},
        // Letters that are no bases.
        {"XYZ!|4M", "A.", "refused: INFO BNDHAP \"XYZ!|4M\" holds 'X'" + noBase},
        {"acgt|4M", "A.", "acgt | 4M"},
        {"AC GT", "A.", "refused: INFO BNDHAP \"AC GT\" holds ' '" + noBase},
        {"AC\x01T", "A.", "refused: INFO BNDHAP \"AC\\x01T\" holds '\\x01'" + noBase},
        {"ACG.|4M", "A.", "refused: INFO BNDHAP \"ACG.|4M\" holds '.'" + noBase},
        {"AC|GT|4M", "A.", "refused: INFO BNDHAP \"AC|GT|4M\" " + noCigar},
        // Cigars of another haplotype.
        {"ACAT|1S400M", ".C",
         "refused: INFO BNDHAP \"ACAT|1S400M\" has a cigar that reads 401 bases of a haplotype of 4 or 5 (4 aligned, "
         "0 inserted by ALT .C, its reference base)"},
        {"ACAT|3M", "A.",
         "refused: INFO BNDHAP \"ACAT|3M\" has a cigar that reads 3 bases of a haplotype of 4 or 5 (4 aligned, 0 "
         "inserted by ALT A., its reference base)"},
        {"ACAT|4M10D", "AGG.",
         "refused: INFO BNDHAP \"ACAT|4M10D\" has a cigar that reads 4 bases of a haplotype of 6 or 7 (4 aligned, 2 "
         "inserted by ALT AGG., its reference base)"},
        {"ACAT|", "A.",
         "refused: INFO BNDHAP \"ACAT|\" has a cigar that reads 0 bases of a haplotype of 4 or 5 (4 aligned, 0 "
         "inserted by ALT A., its reference base)"},
        // Text that is no cigar.
        {"ACAT|1Q40Z", "A.", "refused: INFO BNDHAP \"ACAT|1Q40Z\" " + noCigar},
        {"ACAT|M4", "A.", "refused: INFO BNDHAP \"ACAT|M4\" " + noCigar},
        {"ACAT|4", "A.", "refused: INFO BNDHAP \"ACAT|4\" " + noCigar},
        {"ACAT|-4M", "A.", "refused: INFO BNDHAP \"ACAT|-4M\" " + noCigar},
        {"ACAT|+4M", "A.", "refused: INFO BNDHAP \"ACAT|+4M\" " + noCigar},
        {"ACAT|0x4M", "A.", "refused: INFO BNDHAP \"ACAT|0x4M\" " + noCigar},
        {"ACAT|4m", "A.", "refused: INFO BNDHAP \"ACAT|4m\" " + noCigar},
        {"ACAT|4 M", "A.", "refused: INFO BNDHAP \"ACAT|4 M\" " + noCigar},
        {"ACAT|2147483648M", "A.", "refused: INFO BNDHAP \"ACAT|2147483648M\" " + noCigar},
        {"ACAT|99999999999999999999M", "A.", "refused: INFO BNDHAP \"ACAT|99999999999999999999M\" " + noCigar},
        {"ACAT|4M\x01", "A.", "refused: INFO BNDHAP \"ACAT|4M\\x01\" " + noCigar},
        {"ACAT|inf", "A.", "refused: INFO BNDHAP \"ACAT|inf\" " + noCigar},
        {"ACAT|nan", "A.", "refused: INFO BNDHAP \"ACAT|nan\" " + noCigar},
    };
    for (const auto& c : cases) {
        // The allele is part of the trace because the same text may be right for one allele and
        // refused for another.
        SCOPED_TRACE(c.text + " " + c.allele);
        EXPECT_EQ(hap(c.text, c.allele), c.read);
    }

    // Found by the allele's place among the ALT alleles, refused naming the
    // record; an allele that is no single breakend has none.
    const std::string path = "breakends.vcf";
    // Three ALT alleles and three BNDHAP entries, matched by place. G is no breakend and its entry
    // is empty. AGG. inserts 2, so ACAT allows 6 or 7 and 4M2S reads 6. .TA inserts 1, so TT
    // allows 3 or 4, but 2M3S reads 5.
    std::string line = "chr1\t7\t.\tA\tG,AGG.,.TA\t50\tPASS\tDP=4;BNDHAP=,ACAT|4M2S,TT|2M3S\tGT\t0/1";
    VCFCache::Event event;
    // The 10 matches the tab-separated columns of the line, the last one being its single sample.
    VCFCache::parseEvent(line.data(), line.size(), event, path, 10);
    const DataPlace at(path, event);
    // Counts ALT alleles from 0, with REF left out, so 1 is AGG. here. An entry is checked when
    // its allele is asked for, which is why alleles 0 and 1 are read although the third entry is
    // bad.
    const auto found = [&](size_t alt) {
        return outcome([&] {
            const std::optional<VcfBreakendHaplotype> h = readVcfInfoBreakendHaplotype(at, event, alt);
            return h ? std::string(h->text) : std::string("none");
        });
    };
    EXPECT_EQ(found(0), "none");
    EXPECT_EQ(found(1), "ACAT|4M2S");
    EXPECT_EQ(found(2),
              "refused: Error: Corrupt vcf file breakends.vcf: record at chr1:7 has INFO BNDHAP \"TT|2M3S\", which has "
              "a cigar that reads 5 bases of a haplotype of 3 or 4 (2 aligned, 1 inserted by ALT .TA, its reference "
              "base)\n");
    // There is no fourth ALT allele; a place past the end gives no haplotype and does not throw.
    EXPECT_EQ(found(3), "none");
}

// A record read without a cache (VCFCache::parseEvent) places a refusal as
// the cache does: the file, the record and the field with its text; the
// fields are found by key wherever FORMAT lists them.
TEST(VcfFields, RecordFieldsAreFoundByKeyAndRefusedNamingTheRecord) {
    const std::string path = "calls.vcf";
    // Both lines with XDP=3 test that a key is matched whole: the depth is 4 in one and the empty
    // DP in the other, never 3. In the first case FORMAT lists GT last, so a reader that expected
    // it first would take 7 for the genotype. Most bad sample values sit in the second sample,
    // after a first one that reads well.
    const struct {
        std::string line;
        std::string read;  // QUAL, INFO DP, then per sample GT, AD and DP
    } cases[] = {
        {"chr1\t7\t.\tA\tG,T\t50\tPASS\tDP=12\tDP:AD:GT\t7:3,4,0:0/2\t.:.:1|1",
         "50 12 | 0/2 ad 3,4,0, dp 7 | 1|1 ad none dp none"},
        {"chr1\t7\t.\tA\tG\t.\tPASS\tXDP=3;DP=4\tGT\t0/1\t./.", "none 4 | 0/1 ad none dp none | ./. ad none dp none"},
        // A depth without a value is no count.
        {"chr1\t7\t.\tA\tG\t.\tPASS\tXDP=3;DP\tGT\t0/1\t./.",
         "Corrupt vcf file calls.vcf: record at chr1:7 has INFO DP \"\", which is not a whole number from 0 to "
         "2147483647"},
        // A sample column that stops early gives none of the keys after it.
        {"chr1\t7\t.\tA\tG\t1\tPASS\t.\tGT:AD:DP\t0/1\t1/1:2,5", "1 none | 0/1 ad none dp none | 1/1 ad 2,5, dp none"},
        {"chr1\t7\t.\tA\tG\t-1\tPASS\t.\tGT\t0/1\t0/1",
         "Corrupt vcf file calls.vcf: record at chr1:7 has QUAL \"-1\", which is not a finite decimal number from 0 "
         "up"},
        {"chr1\t7\t.\tA\tG\t5\tPASS\tDP=-5\tGT\t0/1\t0/1",
         "Corrupt vcf file calls.vcf: record at chr1:7 has INFO DP \"-5\", which is not a whole number from 0 to "
         "2147483647"},
        {"chr1\t7\t.\tA\tG\t5\tPASS\t.\tGT:AD\t0/1:1,2\t0/1:1,2,3",
         "Corrupt vcf file calls.vcf: record at chr1:7 has FORMAT AD \"1,2,3\", which holds 3 values for a record of "
         "2 alleles"},
        {"chr1\t7\t.\tA\tG\t5\tPASS\t.\tAD:GT\t1,2:0/1\t1,2:1/2",
         "Corrupt vcf file calls.vcf: record at chr1:7 has FORMAT GT \"1/2\", which is not alleles of the record "
         "(\".\" or 0 to 1) separated by / or |"},
        {"chr1\t7\t.\tA\tG\t5\tPASS\t.\tGT:DP\t0/1:-3\t0/1:4",
         "Corrupt vcf file calls.vcf: record at chr1:7 has FORMAT DP \"-3\", which is not a whole number from 0 to "
         "2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case parses its own copy, so whatever happens to the buffer leaves the table's text
        // as written.
        std::string line = c.line;
        VCFCache::Event event;
        // 11 matches the columns of these lines: nine up to FORMAT and two samples.
        VCFCache::parseEvent(line.data(), line.size(), event, path, 11);
        const DataPlace at(path, event);
        // Each sample found by its number, and by its column's text as a
        // walk over the columns gives it: one reading.
        for (const bool byColumn : {false, true}) {
            SCOPED_TRACE(byColumn ? "by column" : "by number");
            std::vector<std::string_view> columns;
            // The walk must give exactly the two sample columns, in order, since they are indexed
            // by sample number below.
            forEachVcfSampleColumn(event, [&](std::string_view column) { columns.push_back(column); });
            ASSERT_EQ(columns.size(), 2u);
            std::string got;
            // The reads run in the order in which the expected text lists them. The first refusal
            // ends them, and its message replaces whatever had been put together so far.
            try {
                const auto q = readVcfQual(at, event);
                const auto dp = readVcfInfoDepth(at, event);
                // The quality is cut to a whole number to keep the expected text short: 50 and not
                // 50.000000.
                got = (q ? std::to_string(int(*q)) : "none") + " " + (dp ? std::to_string(*dp) : "none");
                for (int s = 0; s < 2; ++s) {
                    VcfGenotype gt;
                    std::vector<long long> ad;
                    std::optional<long long> depth;
                    bool hasAd = false;
                    // Both overloads must agree: one finds the sample's column by its number, the
                    // other is handed the column. Each still takes the event, whose FORMAT tells
                    // where a key stands within the column.
                    if (byColumn) {
                        readVcfSampleGenotype(at, event, columns[size_t(s)], gt);
                        hasAd = readVcfSampleAlleleDepths(at, event, columns[size_t(s)], ad);
                        depth = readVcfSampleDepth(at, event, columns[size_t(s)]);
                    } else {
                        readVcfSampleGenotype(at, event, s, gt);
                        hasAd = readVcfSampleAlleleDepths(at, event, s, ad);
                        depth = readVcfSampleDepth(at, event, s);
                    }
                    got += " | ";
                    // Puts the genotype back into VCF form, with "." for an allele below 0 and one
                    // separator throughout, as the phasing is kept for the call as a whole.
                    for (size_t a = 0; a < gt.alleles.size(); ++a)
                        got += (a ? (gt.phased ? "|" : "/") : "") +
                               (gt.alleles[a] < 0 ? std::string(".") : std::to_string(gt.alleles[a]));
                    got += " ad ";
                    // hasAd is what tells a missing AD, shown as "none", from counts that were
                    // read.
                    if (hasAd)
                        for (long long v : ad) got += std::to_string(v) + ",";
                    else
                        got += "none";
                    got += " dp " + (depth ? std::to_string(*depth) : std::string("none"));
                }
            } catch (const DataError& e) {
                got = e.what();
                // Drops the 7 characters of "Error: " and the newlines at the end, so the table
                // holds only the words that place and explain the refusal. The breakend test above
                // compares the message with both still on it.
                if (got.rfind("Error: ", 0) == 0) got.erase(0, 7);
                while (!got.empty() && got.back() == '\n') got.pop_back();
            }
            // Compared once per way of finding the sample, so a difference between the two ways
            // shows up under its own trace.
            EXPECT_EQ(got, c.read);
        }
    }
}

}  // namespace VcfFields_test

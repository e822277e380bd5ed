// The germline filter's category lists, each held against the rule it was
// made by, and the codes of repeated, unknown and edge-case categories.
#include "algo/model/GermboostEncoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace GermboostEncoders_test {

namespace {

using Encoder = GermboostEncoders::Encoder<std::string>;
const std::string kBases = "ACGT";

// SNP ALT texts: a base, then optionally "," and a second base different
// from it; REF_ALT: a REF base, "_", and such an ALT text whose bases both
// differ from REF. Ordered by base, no second base first.
std::vector<std::string> snpAlts(char ref) {
    std::vector<std::string> out;
    for (char a : kBases) {
        if (a == ref) continue;
        out.push_back(std::string(1, a));
        for (char b : kBases)
            if (b != a && b != ref) out.push_back(std::string(1, a) + "," + b);
    }
    return out;
}

std::vector<std::string> snpRefAlts() {
    std::vector<std::string> out;
    for (char r : kBases)
        for (const std::string& alt : snpAlts(r)) out.push_back(std::string(1, r) + "_" + alt);
    return out;
}

// All texts of one to three bases, kept by `keep`, in byte order.
template <class Keep>
std::vector<std::string> shortTexts(Keep keep) {
    std::vector<std::string> out;
    for (size_t n = 1; n <= 3; ++n) {
        for (size_t code = 0; code < (size_t(1) << (2 * n)); ++code) {
            std::string t;
            for (size_t i = 0; i < n; ++i) t += kBases[(code >> (2 * (n - 1 - i))) & 3];
            if (keep(t)) out.push_back(t);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Indel alleles: one base, two different bases, three bases with different
// ends; then "multi".
std::vector<std::string> indelAlleles() {
    std::vector<std::string> out =
        shortTexts([](const std::string& t) { return t.front() != t.back() || t.size() == 1; });
    out.push_back("multi");
    return out;
}

// Repeat units: none, the lengths 4 to 14 in decimal, every unit of one to
// three bases that is no repetition of a shorter one; byte order, then
// "multi".
std::vector<std::string> repeatUnits() {
    std::vector<std::string> out = shortTexts([](const std::string& t) {
        return t.size() == 1 || (t.size() == 2 && t[0] != t[1]) || (t.size() == 3 && !(t[0] == t[1] && t[1] == t[2]));
    });
    out.push_back("");
    for (int n = 4; n <= 14; ++n) out.push_back(std::to_string(n));
    std::sort(out.begin(), out.end());
    out.push_back("multi");
    return out;
}

}  // namespace

TEST(GermboostEncoders, ListsFollowTheirRulesAndCodeByPlace) {
    const GermboostEncoders::SnpEncoderSet snp;
    const GermboostEncoders::IndelEncoderSet indel;
    const std::vector<std::string> ac = {"1,1", "1", "2"};
    struct Case {
        const char* name;
        const Encoder& encoder;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"SNP AC", snp.ac, ac},
        {"SNP REF", snp.ref, {"A", "C", "G", "T"}},
        {"SNP ALT", snp.alt, snpAlts('N')},
        {"SNP REF_ALT", snp.refAlt, snpRefAlts()},
        {"SNP AC_MLEAF", snp.acMleaf, {"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}},
        {"indel AC", indel.ac, ac},
        {"indel REF", indel.ref, indelAlleles()},
        {"indel ALT", indel.alt, indelAlleles()},
        {"indel RU", indel.ru, repeatUnits()},
    };
    const std::vector<size_t> sizes = {3, 4, 16, 36, 4, 3, 65, 65, 89};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.want.size(), sizes[i]) << c.name;
        EXPECT_EQ(c.encoder.categories(), c.want) << c.name;
        for (size_t code = 0; code < c.want.size(); ++code)
            EXPECT_EQ(c.encoder.encode(std::string_view(c.want[code])), int(code)) << c.name << " " << c.want[code];
        EXPECT_EQ(c.encoder.encode(std::string_view("unknown")), int(c.want.size())) << c.name;
    }
    for (const GermboostEncoders::Encoder<bool>* db : {&snp.db, &indel.db}) {
        EXPECT_EQ(db->categories(), (std::vector<bool>{false, true}));
        EXPECT_EQ(db->encode(false), 0);
        EXPECT_EQ(db->encode(true), 1);
    }
}

// The texts a record can bring that the lists do not hold, or hold at an
// edge, and the code each gets.
TEST(GermboostEncoders, EdgeCategories) {
    const GermboostEncoders::SnpEncoderSet snp;
    const GermboostEncoders::IndelEncoderSet indel;
    struct Case {
        const char* what;
        const Encoder& encoder;
        std::string text;
        int code;
    };
    const std::vector<Case> cases = {
        {"an N REF", snp.ref, "N", 4},
        {"SNP AC 3", snp.ac, "3", 3},
        {"indel AC 3", indel.ac, "3", 3},
        {"SNP AC absent", snp.ac, "", 3},
        {"an indel ALT of two one-base alleles", indel.alt, "A,C", 65},
        {"an empty indel REF", indel.ref, "", 65},
        {"a repeated base as indel REF", indel.ref, "AA", 65},
        {"no repeat unit", indel.ru, "", 0},
        {"a repeat unit that repeats a shorter one", indel.ru, "AA", 89},
        {"the lowest repeat length category", indel.ru, "4", 6},
        {"a lower-case repeat unit", indel.ru, "a", 89},
        {"an unseen SNP pattern", snp.acMleaf, "1_[1.0]", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(c.encoder.encode(c.text), c.code) << c.what;
}

TEST(GermboostEncoders, RepeatedCategoryKeepsItsFirstPlace) {
    const Encoder texts({"x", "y", "x", "z"});
    EXPECT_EQ(texts.encode(std::string("x")), 0);
    EXPECT_EQ(texts.encode(std::string("z")), 3);
    // Unknown is the number of distinct categories, here not one past z.
    EXPECT_EQ(texts.encode(std::string("w")), 3);
    const GermboostEncoders::Encoder<bool> flags({true, true});
    EXPECT_EQ(flags.encode(true), 0);
    EXPECT_EQ(flags.encode(false), 1);
}

}  // namespace GermboostEncoders_test

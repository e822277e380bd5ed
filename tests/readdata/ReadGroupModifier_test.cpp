// --replace_rg: its option text, the @RG records and the raw records it
// rewrites, and chains of modifiers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/ReadGroupModifier.h"
#include "readdata/bamimpl/bam1.h"

namespace ReadGroupModifier_test {

namespace {

using Tags = std::map<std::string, std::string>;

std::unique_ptr<ReadGroupModifier> modifier(const char* text, int input = 0) {
    auto m = std::make_unique<ReadGroupModifier>(input);
    m->parseOptions(text);
    return m;
}

// A record named r1 with the aux fields XA:i:7, then `rg` (raw aux bytes
// after the tag, e.g. "ZA" for RG:Z:A; empty for none), then NM:i:1.
BamRecordPtr makeRecord(const std::string& rg) {
    std::string aux = std::string("XAC") + char(7);
    if (!rg.empty()) aux += "RG" + rg + (rg[0] == 'Z' ? std::string(1, '\0') : std::string());
    aux += std::string("NMC") + char(1);
    uint32_t cigar = 4 << 4 | BAM_CMATCH;
    uint8_t qual[4] = {30, 30, 30, 30};
    BamRecordPtr b = makeBamRecord();
    EXPECT_EQ(bam_build_record(b.get(), "r1", 2, 0, 0, 10, 14, 60, 1, &cigar, -1, -1, 0, 4, "ACGT", qual,
                               int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())),
              0);
    return b;
}

std::string rgOf(const bam1_t* b) {
    const uint8_t* rg = bam_aux_find(b, "RG");
    if (!rg) return "(none)";
    const char* s = bam_aux_string(rg);
    return s ? s : "(not a string)";
}

}  // namespace

TEST(ReadGroupModifier, ParsesReplacementTexts) {
    struct Case {
        const char* text;
        const char* oldId;
        const char* newId;
        Tags tags;
        bool changed;
    } cases[] = {
        {"rg1=ID:rg1b\\tSM:NA1\\tPL:ILLUMINA",
         "rg1",
         "rg1b",
         {{"ID", "rg1b"}, {"SM", "NA1"}, {"PL", "ILLUMINA"}},
         true},
        {"A=ID:B", "A", "B", {{"ID", "B"}}, true},
        {"A=ID:A\tSM:x", "A", "A", {{"ID", "A"}, {"SM", "x"}}, false},
        {"=ID:B", "", "B", {{"ID", "B"}}, true},
        {"A=ID:x:y\\tDS:a=b\\\\c\\nd", "A", "x:y", {{"ID", "x:y"}, {"DS", "a=b\\c\nd"}}, true},
        {"A=ID:\\tSM:s", "A", "", {{"ID", ""}, {"SM", "s"}}, true},
    };
    for (const auto& c : cases) {
        auto m = modifier(c.text, 2);
        EXPECT_EQ(m->name, "replace_rg");
        EXPECT_EQ(m->inputIndex, 2);
        EXPECT_EQ(m->oldId, c.oldId) << c.text;
        EXPECT_EQ(m->newId, c.newId) << c.text;
        EXPECT_EQ(m->tags, c.tags) << c.text;
        EXPECT_EQ(m->changed, c.changed) << c.text;
    }
    EXPECT_EQ(modifier("a\\tb=ID:c\\r")->text, "a\tb=ID:c\r");
}

TEST(ReadGroupModifier, BadTextsThrow) {
    struct Case {
        const char* text;
        const char* what;
    } cases[] = {
        {nullptr, "Error: replace_rg: Empty option\n"},
        {"A", "Error: replace_rg: Invalid option \"A\"\n"},
        {"A\\tID:B", "Error: replace_rg: Invalid option \"A\\tID:B\"\n"},
        {"A=SM:x", "Error: replace_rg: Invalid option \"A=SM:x\", no ID for readgroup A\n"},
        {"A=id:B\\tSM:x", "Error: replace_rg: Invalid option \"A=id:B\\tSM:x\", no ID for readgroup A\n"},
        {"A=SM:x\\tDS:https://bob:secret@h/d",
         "Error: replace_rg: Invalid option \"A=SM:x\\tDS:https://***@h/d\", no ID for readgroup A\n"},
    };
    for (const auto& c : cases) {
        ReadGroupModifier m(0);
        try {
            m.parseOptions(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

TEST(ReadGroupModifier, WarnsWhenNoInputFollows) {
    struct Case {
        const char* text;
        const char* warning;
    };
    const Case cases[] = {
        {"rg1=ID:rg1b\\tSM:NA1=x", "Warning: No input BAM is after option --replace_rg rg1=\"ID:rg1b\\tSM:NA1=x\"\n"},
        // URL credentials are hidden as on the logged command line.
        {"rg1=ID:rg1b\\tDS:https://bob:secret@h.example/a.bam?X-Amz-Signature=abc\\tSM:s",
         "Warning: No input BAM is after option --replace_rg rg1=\"ID:rg1b\\tDS:https://***@h.example/"
         "a.bam?X-Amz-Signature=***\\tSM:s\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = modifier(c.text, 2);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(m->checkInputIndex(3));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m->checkInputIndex(2));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
}

TEST(ReadGroupModifier, HeaderRecords) {
    auto ab = modifier("A=ID:B", 1);
    auto bc = modifier("B=ID:C\\tSM:s", 1);
    auto same = modifier("A=ID:A\\tSM:x", 0);
    auto empty = modifier("=ID:E", 0);
    struct Case {
        std::vector<ReadGroupModifier*> chain;
        Tags tags;
        int input;
        bool changed;
        Tags after;
    } cases[] = {
        {{ab.get()}, {{"ID", "A"}, {"SM", "old"}, {"LB", "l"}}, 1, true, {{"ID", "B"}}},
        {{ab.get()}, {{"ID", "A"}, {"SM", "old"}}, 0, false, {{"ID", "A"}, {"SM", "old"}}},
        {{ab.get()}, {{"ID", "C"}}, 1, false, {{"ID", "C"}}},
        {{ab.get()}, {{"SM", "A"}}, 1, false, {{"SM", "A"}}},
        {{ab.get()}, {{"ID", "B"}}, 1, false, {{"ID", "B"}}},  // already the new tags
        {{ab.get(), bc.get()}, {{"ID", "A"}}, 1, true, {{"ID", "C"}, {"SM", "s"}}},
        {{bc.get(), ab.get()}, {{"ID", "A"}}, 1, true, {{"ID", "B"}}},  // order matters
        {{nullptr, same.get()}, {{"ID", "A"}, {"PL", "p"}}, 0, true, {{"ID", "A"}, {"SM", "x"}}},
        {{same.get()}, {{"ID", "A"}, {"SM", "x"}}, 0, false, {{"ID", "A"}, {"SM", "x"}}},
        {{empty.get()}, {{"ID", ""}}, 0, true, {{"ID", "E"}}},
        {{empty.get()}, {{"ID", "A"}}, 0, false, {{"ID", "A"}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        Tags tags = c.tags;
        EXPECT_EQ(applyReadGroupModifiers(c.chain, tags, c.input), c.changed) << "case " << i;
        EXPECT_EQ(tags, c.after) << "case " << i;
    }
}

TEST(ReadGroupModifier, RawRecords) {
    auto ab = modifier("A=ID:Bee", 1);
    auto same = modifier("A=ID:A\\tSM:x", 1);
    auto empty = modifier("=ID:E", 1);
    struct Case {
        ReadGroupModifier* m;
        std::string rg;  // raw aux bytes of RG, empty for none
        int input;
        std::string after;
    } cases[] = {
        {ab.get(), "ZA", 1, "Bee"},  {ab.get(), "ZA", 0, "A"},
        {ab.get(), "ZC", 1, "C"},    {ab.get(), "ZAA", 1, "AA"},
        {ab.get(), "", 1, "(none)"}, {ab.get(), std::string("C") + char(5), 1, "(not a string)"},
        {same.get(), "ZA", 1, "A"},  {empty.get(), "", 1, "E"},
        {empty.get(), "ZA", 1, "A"}, {empty.get(), "", 0, "(none)"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        BamRecordPtr b = makeRecord(c.rg);
        BamRecordPtr before(bam_dup_record(b.get()));
        bam1_t* out = c.m->modifyRecord(b.get(), c.input);
        ASSERT_EQ(out, b.get()) << "case " << i;
        EXPECT_EQ(rgOf(out), c.after) << "case " << i;
        // The other fields stay, in their order.
        std::vector<const uint8_t*> fields;
        bam_aux_list(out, &fields);
        std::string order;
        for (const uint8_t* f : fields) order += std::string(reinterpret_cast<const char*>(f), 2) + " ";
        bool rewritten = c.after != rgOf(before.get());
        if (rewritten) {
            EXPECT_EQ(order, "XA NM RG ") << "case " << i;
            EXPECT_EQ(bam_aux_int(bam_aux_find(out, "NM")), 1);
        } else {
            EXPECT_EQ(out->data_len, before->data_len) << "case " << i;
            EXPECT_EQ(memcmp(out->data, before->data, size_t(out->data_len)), 0) << "case " << i;
        }
        EXPECT_EQ(std::string(bam_qname(out)), "r1");
    }
    // Chained for one input, as the read cache applies them.
    auto bc = modifier("Bee=ID:C", 1);
    BamRecordPtr b = makeRecord("ZA");
    bc->modifyRecord(ab->modifyRecord(b.get(), 1), 1);
    EXPECT_EQ(rgOf(b.get()), "C");
}

}  // namespace ReadGroupModifier_test

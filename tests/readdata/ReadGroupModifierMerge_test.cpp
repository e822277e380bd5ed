// --replace_rg through the header merge and on the records of the inputs:
// two inputs of the same file, one read group renamed on the second only.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace ReadGroupModifierMerge_test {

using namespace olvex::test;

namespace {

// The @RG line of a file as samtools prints it.
std::string samtoolsRgLine(const std::string& path) {
    CommandResult r = run({"samtools", "view", "-H", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("@RG\t", 0) == 0) return line;
    }
    return "";
}

std::string rgOf(const bam1_t* b) {
    const char* s = bam_aux_string(bam_aux_find(b, "RG"));
    return s ? s : "(none)";
}

}  // namespace

// A read group that --replace_rg names must be one its input declares
// (after the options before it renamed theirs): one it lacks is refused
// naming it, the input and the groups the input holds.
TEST(ReadGroupModifierMerge, ReadGroupTheInputLacksIsRefused) {
    const std::string path = dataPath("sim/sim.bam");
    const struct {
        const char* label;
        std::vector<std::string> options;  // each for the second input
        std::string error;                 // empty: taken
    } cases[] = {
        {"declared", {"rg1=ID:x\\tSM:sx"}, ""},
        {"chained", {"rg1=ID:rgB\\tSM:sB", "rgB=ID:rgC\\tSM:sC"}, ""},
        {"no group: reads without one", {"=ID:x\\tSM:sx"}, ""},
        {"absent",
         {"rg2=ID:x"},
         "--replace_rg names read group rg2, which input " + path + " lacks (its read groups: rg1)"},
        {"renamed away",
         {"rg1=ID:rgB", "rg1=ID:rgC"},
         "--replace_rg names read group rg1, which input " + path + " lacks (its read groups: rgB)"},
        {"case differs", {"RG1=ID:x"}, "--replace_rg names read group RG1, which input " + path + " lacks"},
        {"control byte", {"rg\\n1=ID:x"}, "--replace_rg names read group rg\\n1, which input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<BAMHandle> in0(BAMHandle::open(path.c_str(), nullptr, false));
        std::unique_ptr<BAMHandle> in1(BAMHandle::open(path.c_str(), nullptr, false));
        std::vector<std::unique_ptr<ReadGroupModifier>> owned;
        std::vector<ReadFilter*> modifiers;
        for (const std::string& o : c.options) {
            owned.push_back(std::make_unique<ReadGroupModifier>(1));
            owned.back()->parseOptions(o.c_str());
            modifiers.push_back(owned.back().get());
        }
        BamInputSet set;
        std::string failure;
        try {
            set.merge({in0.get(), in1.get()}, &modifiers);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (c.error.empty())
            EXPECT_EQ(failure, "");
        else
            EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
    }
}

TEST(ReadGroupModifierMerge, RenamesTheReadGroupOfOneInputInHeaderAndRecords) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string path = dataPath("sim/sim.bam");
    std::unique_ptr<BAMHandle> in0(BAMHandle::open(path.c_str(), nullptr, false));
    std::unique_ptr<BAMHandle> in1(BAMHandle::open(path.c_str(), nullptr, false));

    // Chained: rg1 -> rgB -> rgC, both for the second input.
    ReadGroupModifier toB(1), toC(1);
    toB.parseOptions("rg1=ID:rgB\\tSM:sampleB\\tPL:ILLUMINA");
    toC.parseOptions("rgB=ID:rgC\\tSM:sampleC");
    std::vector<ReadFilter*> modifiers = {&toB, &toC};
    BamInputSet set;
    set.merge({in0.get(), in1.get()}, &modifiers);

    std::string original = samtoolsRgLine(path);
    ASSERT_EQ(original, "@RG\tID:rg1\tSM:sampleA\tPL:ILLUMINA\tLB:lib1");
    ASSERT_EQ(set.readGroups.size(), 2u);
    EXPECT_STREQ(set.readGroups[0].id, "rg1");
    EXPECT_EQ(set.readGroups[0].tags,
              (HeaderTags{{"ID", "rg1"}, {"LB", "lib1"}, {"PL", "ILLUMINA"}, {"SM", "sampleA"}}));
    EXPECT_STREQ(set.readGroups[1].id, "rgC");
    EXPECT_EQ(set.readGroups[1].tags, (HeaderTags{{"ID", "rgC"}, {"SM", "sampleC"}}));
    // The untouched line stays as the file has it; the rewritten one is
    // written ID first, then the tags in key order.
    EXPECT_EQ(set.rgLines, (std::vector<std::string>{original, "@RG\tID:rgC\tSM:sampleC"}));
    ASSERT_EQ(set.samples.size(), 2u);

    // The same records of both inputs: only the second input's change.
    BamRecordPtr owned0 = makeBamRecord(), owned1 = makeBamRecord();
    bam1_t* rec0 = owned0.get();
    bam1_t* rec1 = owned1.get();
    int n = 0;
    while (n < 500 && in0->readRecord(rec0) > 0 && in1->readRecord(rec1) > 0) {
        bam1_t* out0 = rec0;
        bam1_t* out1 = rec1;
        for (ReadGroupModifier* m : {&toB, &toC}) {
            out0 = m->modifyRecord(out0, 0);
            out1 = m->modifyRecord(out1, 1);
        }
        ASSERT_EQ(rgOf(out0), "rg1");
        ASSERT_EQ(rgOf(out1), "rgC");
        EXPECT_STREQ(set.findReadGroup(out0, 0).first->id, "rg1");
        EXPECT_STREQ(set.findReadGroup(out1, 1).first->id, "rgC");
        EXPECT_EQ(std::string(bam_qname(out0)), bam_qname(out1));
        ++n;
    }
    EXPECT_EQ(n, 500);
}

}  // namespace ReadGroupModifierMerge_test

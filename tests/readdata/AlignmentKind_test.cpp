// The alignment kinds: an input goes to the first registered kind that
// recognises it, else to BAM; an output format to BAM or the registered kind
// of that name, any case. A kind of this test's own (files starting with
// "FAKE", format "fake") sits beside CRAM, which this binary links.
#include "readdata/AlignmentKind.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "readdata/Bamsink.h"
#include "readdata/ParallelBamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramWriter.h"
#include "support/TestSupport.h"

namespace AlignmentKind_test {

using namespace olvex::test;

namespace {

// The fake kind's openers throw what they were asked for, so a test sees
// which kind took a path or format.
bool startsWithFake(const char* path) {
    std::string head;
    try {
        head = readFile(path).substr(0, 4);
    } catch (const std::exception&) {
        return false;
    }
    return head == "FAKE";
}

BAMHandle* openFake(const char* path, FastaReference*, bool wantIndex) {
    throw std::runtime_error(std::string("fake input ") + (wantIndex ? "indexed" : "plain"));
}

Bamsink* newFakeWriter(const std::string& path, FastaReference*, const std::map<std::string, std::string>&) {
    throw std::runtime_error("fake writer " + path);
}

ParallelBamsink* newFakeParallelWriter(const std::string& path, FastaReference*,
                                       const std::map<std::string, std::string>&) {
    throw std::runtime_error("fake sharded writer " + path);
}

[[maybe_unused]] const bool kFakeRegistered =
    registerAlignmentKind({"fake", startsWithFake, openFake, newFakeWriter, newFakeParallelWriter});

}  // namespace

TEST(AlignmentKind, InputsGoToTheKindThatRecognisesThemElseToBam) {
    TempDir dir;
    const std::string cram = dir.file("in.cram");
    runOk({"samtools", "view", "-C", "-T", dataPath("sim/ref.fa"), "-o", cram, dataPath("sim/sim.bam")});
    writeFile(dir.file("fake.bam"), "FAKE and more");
    writeFile(dir.file("text.cram"), "neither BAM nor CRAM, whatever the name says\n");

    EXPECT_EQ(alignmentKindOfFile(dataPath("sim/sim.bam").c_str()), nullptr);
    ASSERT_NE(alignmentKindOfFile(cram.c_str()), nullptr);
    EXPECT_STREQ(alignmentKindOfFile(cram.c_str())->format, "cram");
    EXPECT_EQ(failureOf([&] { delete BAMHandle::open(dir.file("fake.bam").c_str(), nullptr, true); }),
              "fake input indexed");

    const struct {
        std::string path;
        const char* kind;
    } cases[] = {
        {dataPath("sim/sim.bam"), "BAM"},
        {cram, "CRAM"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<BAMHandle> h(BAMHandle::open(c.path.c_str(), nullptr, false));
        EXPECT_EQ(h->kind, c.kind) << c.path;
    }
    // Claimed by no kind and no BAM either: named as such before an index
    // is looked for, whether plain, empty or block-compressed.
    writeFile(dir.file("empty.bam"), "");
    writeFile(dir.file("calls.vcf"), "##fileformat=VCFv4.2\n");
    runOk({"bgzip", "-f", dir.file("calls.vcf")});
    for (const std::string& path : {dir.file("text.cram"), dir.file("empty.bam"), dir.file("calls.vcf.gz")})
        for (bool index : {true, false})
            EXPECT_EQ(failureOf([&] { delete BAMHandle::open(path.c_str(), nullptr, index); }),
                      "Error: " + path + " is not a BAM/CRAM file\n");
}

TEST(AlignmentKind, OutputFormatsGoToBamOrTheKindOfThatName) {
    TempDir dir;
    const std::string out = dir.file("out");
    const std::map<std::string, std::string> none;
    enum Made { kBam, kCram, kFake, kRefused };
    const struct {
        const char* format;
        Made made;
    } cases[] = {
        {"bam", kBam},   {"BaM", kBam},     {"cram", kCram}, {"CRAM", kCram},
        {"FAKE", kFake}, {"sam", kRefused}, {"", kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::unique_ptr<Bamsink> w;
        std::unique_ptr<ParallelBamsink> pw;
        const std::string failure = failureOf([&] { w.reset(Bamsink::create(out, nullptr, none, c.format)); });
        const std::string parallelFailure =
            failureOf([&] { pw.reset(ParallelBamsink::create(out, nullptr, none, c.format)); });
        switch (c.made) {
            case kBam:
                EXPECT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr);
                EXPECT_NE(dynamic_cast<ParallelBamWriter*>(pw.get()), nullptr);
                break;
            case kCram:
                EXPECT_NE(dynamic_cast<CramWriter*>(w.get()), nullptr);
                EXPECT_NE(dynamic_cast<ParallelCramWriter*>(pw.get()), nullptr);
                break;
            case kFake:
                EXPECT_EQ(failure, "fake writer " + out);
                EXPECT_EQ(parallelFailure, "fake sharded writer " + out);
                break;
            case kRefused: {
                const std::string want = "Error: Output format " + std::string(c.format) + " of " + out +
                                         " is not supported: only BAM and CRAM output can be written\n";
                EXPECT_EQ(failure, want);
                EXPECT_EQ(parallelFailure, want);
                break;
            }
        }
    }
}

}  // namespace AlignmentKind_test

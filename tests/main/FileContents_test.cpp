// A file is known by its content, not its name. Every option that names a
// file to read, found from what the code declares (each product algo's
// option table and the executable's own), refuses a file compressed in a
// way no reader takes, naming the option and the compression; a VCF whose
// name says other than its content gets that as its reason, and one
// bgzipped under a plain name is read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "main/Run.h"
#include "main/RunSupport.h"
#include "main/SegmentOutcome.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"

namespace FileContents_test {

using namespace olvex::test;

TEST(FileContents, EveryFileOptionRefusesACompressionNoReaderTakes) {
    TempDir dir;
    writeFile(dir.file("table.txt"), "#a table\nchr1\t1\t100\n");
    struct Kind {
        std::string compression, program;
    };
    std::vector<Kind> kinds = {{"bzip2", "bzip2"}, {"xz", "xz"}};
    if (haveProgram("zstd")) kinds.push_back({"zstd", "zstd"});
    std::vector<std::pair<std::string, std::string>> files;  // compression, path
    for (const Kind& k : kinds) {
        // Named as a plain table, so that only the content tells.
        const std::string path = dir.file(k.compression + "_table.txt");
        runOk({"sh", "-c", k.program + " -c " + dir.file("table.txt") + " > " + path});
        files.emplace_back(k.compression, path);
    }
    size_t options = 0;
    auto sweep = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& table) {
        for (const AlgoOptionInfo& o : table) {
            if (o.file != AlgoOptionInfo::READS_FILE) continue;
            ++options;
            for (const auto& [compression, path] : files) {
                SCOPED_TRACE(owner + " --" + o.name + " " + compression);
                const SegmentOutcome r = segmentOutcome(owner, {"--" + o.name, path});
                EXPECT_TRUE(r.refused) << r.text;
                EXPECT_NE(r.text.find("--" + o.name + " " + path + " is " + compression + "-compressed"),
                          std::string::npos)
                    << r.text;
            }
        }
    };
    for (const std::string& algo : productAlgos()) sweep(algo, helpModeAlgo(algo.c_str())->declaredOptions);
    ::Run run;
    sweep("olvex", run.optionTable.describe());
    RecordProperty("file_options", int(options));
    printf("file options swept: %zu\n", options);
    EXPECT_GE(options, 40u);
}

// A dbSNP file through a caller: the name's ".gz" is not trusted either way.
TEST(FileContents, AVcfNotWhatItsNameSaysGetsThatAsItsReason) {
    ASSERT_TRUE(requireProgram("bgzip") && requireProgram("tabix") && requireProgram("bcftools"));
    TempDir dir;
    // The simulated mutations, each with an ID.
    const std::string vcf = dir.file("sites.vcf");
    runOk({"sh", "-c",
           "awk 'BEGIN{OFS=\"\\t\"} /^#/{print; next} {$3=\"rs\" NR; print}' " + dataPath("sim/sim.mutations.vcf") +
               " > " + vcf});
    const std::string plainGz = dir.file("plain.vcf.gz"), gzipGz = dir.file("gzip.vcf.gz"),
                      bgzipPlain = dir.file("bgzip.vcf");
    runOk({"cp", vcf, plainGz});
    runOk({"sh", "-c", "gzip -c " + vcf + " > " + gzipGz});
    runOk({"sh", "-c", "bgzip -c " + vcf + " > " + bgzipPlain});
    runOk({"tabix", "-p", "vcf", bgzipPlain});
    const std::string emptyGz = dir.file("empty.vcf.gz");
    writeFile(emptyGz, "");
    struct Case {
        std::string path, reason;
    } cases[] = {
        {plainGz, "vcf file " + plainGz + " is named .gz but holds plain text: compress it with bgzip"},
        {gzipGz, "vcf file " + gzipGz + " is gzip-compressed but not bgzip-compressed"},
        {emptyGz, "Empty vcf file " + emptyGz},
        {bgzipPlain, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = dir.file("out.vcf.gz");
        CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval",
                               "chr1:1-20000", "--algo", "Pileupcall", "--dbsnp", c.path, out});
        if (c.reason.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            // The calls that lie at a dbSNP site carry its ID.
            EXPECT_NE(runOk({"bcftools", "view", "-H", "-i", "ID!=\".\"", out}), "");
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

}  // namespace FileContents_test

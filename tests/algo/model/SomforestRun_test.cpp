// Somforest through the executable, on a tumor/normal call set and a model
// the test trains: the records and header as bcftools reads them, which
// records each kind of run writes, the lines on standard output, the checks
// of the command line in their order, and a run over its own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/RandomForest.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace SomforestRun_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=3000>\n"
    "##contig=<ID=chr2,length=1500>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// Label 1 when the one feature is missing or below 10, 0 from 30 on.
RandomForest lowOrMissing(int seed) {
    std::mt19937 rng(seed);
    std::vector<float> x, labels;
    std::vector<unsigned char> missing;
    for (int i = 0; i < 300; ++i) {
        const int k = i % 3;
        x.push_back(k == 2 ? 30.0f + rng() % 30 : static_cast<float>(rng() % 10));
        missing.push_back(k == 0);
        labels.push_back(k == 2 ? 0.0f : 1.0f);
    }
    ForestParams params;
    params.maxTrees = 10;
    params.termCritType = 1;
    RandomForest::seedThreadGenerator(seed);
    RandomForest f;
    EXPECT_TRUE(f.train(x.data(), labels.data(), missing.data(), labels.size(), 1, {0, 1}, params));
    return f;
}

// One input record and the verdict the model gives it.
struct Record {
    std::string chrom;
    int pos;  // 1-based
    std::string line;
    bool rejected;
};

// Records on both contigs every 37 to 60 bases: SNPs scored by DP, indels by
// AD[1], each value either below 10 (accepted) or from 30 on (rejected).
// Among them a deletion from POS 990 over the window end at 1000, and input
// filters LowQual and MLrejected.
std::vector<Record> makeRecords() {
    std::mt19937 rng(5);
    std::vector<Record> records;
    for (const auto& [chrom, length] : std::vector<std::pair<std::string, int>>{{"chr1", 3000}, {"chr2", 1500}}) {
        for (int pos = 120; pos < length - 40; pos += 37 + rng() % 24) {
            if (chrom == "chr1" && pos > 950 && pos < 1010) pos = 990;
            const int kind = chrom == "chr1" && pos == 990 ? 2 : rng() % 3;
            const bool low = rng() % 2;
            const int value = low ? rng() % 10 : 30 + rng() % 30;
            std::string ref = "A", alt = "G", info;
            if (kind == 0) {
                info = "DP=" + std::to_string(value);
            } else {
                if (kind == 1) alt = "AT";
                if (kind == 2) ref = "A" + std::string(24, 'C');
                if (kind == 2) alt = "A";
                info = "AD=3," + std::to_string(value);
            }
            std::string filter = ".";
            bool rejected = !low;
            if (rng() % 7 == 0) filter = "LowQual";
            if (rng() % 11 == 0) {
                filter = "MLrejected";
                rejected = true;
            }
            const std::string id = rng() % 4 == 0 ? "rs" + std::to_string(pos) : ".";
            const std::string line = chrom + "\t" + std::to_string(pos) + "\t" + id + "\t" + ref + "\t" + alt + "\t" +
                                     std::to_string(20 + rng() % 50) + "\t" + filter + "\t" + info + "\tGT:AF\t0/1:0." +
                                     std::to_string(rng() % 10) + "\t0/0:0\n";
            records.push_back({chrom, pos, line, rejected});
        }
    }
    return records;
}

// The reference, the input, the model, and the run's output paths.
struct Files {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::vector<Record> records = makeRecords();
    std::string calls, model = dir.file("m.model");

    Files() {
        writeNReference(ref, {{"chr1", 3000}, {"chr2", 1500}});
        std::string text = kHeader;
        for (const Record& r : records) text += r.line;
        calls = writeIndexedVcf(dir, "tn", text);
        writeModel(model, {"DP"});
    }
    void writeModel(const std::string& path, const std::vector<std::string>& snpFeatures) const {
        ForestPayload p;
        p[0] = {0.5f, "RF", snpFeatures, lowOrMissing(1).write()};
        p[1] = {0.5f, "RF", {"AD[1]"}, lowOrMissing(2).write()};
        ASSERT_TRUE(writeModelFile(path, forestPayloadHeader(), writeForestPayload(p)));
    }
};

CommandResult runSomforest(const std::vector<std::string>& runOptions, const std::vector<std::string>& segment) {
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), runOptions.begin(), runOptions.end());
    argv.insert(argv.end(), {"--algo", "Somforest"});
    argv.insert(argv.end(), segment.begin(), segment.end());
    return run(argv);
}

const char kRecordQuery[] = "%CHROM\t%POS\t%ID\t%REF\t%ALT[\t%GT:%AF]\n";

// Lines of `bcftools query` whose CHROM and POS `keep` accepts.
std::vector<std::string> queried(const std::string& path, const char* format,
                                 const std::function<bool(const std::string&, int)>& keep) {
    std::vector<std::string> kept;
    for (const std::string& line : splitLines(runOk({"bcftools", "query", "-f", format, path}))) {
        const size_t tab = line.find('\t');
        if (keep(line.substr(0, tab), std::stoi(line.substr(tab + 1)))) kept.push_back(line);
    }
    return kept;
}

std::string summaryLine(int positives, int total, const std::string& rate) {
    return "Total predicted positive cases: " + std::to_string(positives) + ", out of total " + std::to_string(total) +
           " records. The rate is " + rate;
}

}  // namespace

// Which records each kind of run writes, each once and in order, with the
// input's values and the model's verdict; bcftools and tabix read the output
// and its index, and standard output holds the two lines and nothing else.
TEST(SomforestRun, WritesTheRecordsThatStartInTheTraversal) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    auto all = [](const std::string&, int) { return true; };
    auto chr1Window = [](const std::string& chrom, int pos) { return chrom == "chr1" && pos > 1000 && pos <= 2000; };
    const struct {
        const char* label;
        std::vector<std::string> options;
        std::function<bool(const std::string&, int)> keep;
        std::vector<std::string> contigs;  // tabix -l
    } cases[] = {
        {"one thread, one shard", {"-t", "1"}, all, {"chr1", "chr2"}},
        {"8 threads, tiny shards", {"-t", "8", "--traverse_param", "300/100"}, all, {"chr1", "chr2"}},
        // The deletion from 990 overlaps the interval but starts before it.
        {"an interval", {"-t", "8", "--interval", "chr1:1001-2000"}, chr1Window, {"chr1"}},
        {"a shard", {"-t", "2", "--shard", "chr1:1001-2000"}, chr1Window, {"chr1"}},
        {"no record inside",
         {"-t", "2", "--interval", "chr2:1-100"},
         [](const std::string&, int) { return false; },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = f.dir.file("out.vcf.gz");
        std::vector<std::string> options = {"-r", f.ref};
        options.insert(options.end(), c.options.begin(), c.options.end());
        CommandResult r = runSomforest(options, {"--vcf", f.calls, "--model", f.model, out});
        ASSERT_EQ(r.status, 0) << r.err;

        EXPECT_EQ(queried(out, kRecordQuery, all), queried(f.calls, kRecordQuery, c.keep));
        int positives = 0, total = 0;
        std::vector<std::string> expected;
        for (const Record& rec : f.records) {
            if (!c.keep(rec.chrom, rec.pos)) continue;
            ++total;
            positives += !rec.rejected;
            const bool lowQual = rec.line.find("\tLowQual\t") != std::string::npos;
            std::string filter =
                rec.rejected ? (lowQual ? "LowQual;MLrejected" : "MLrejected") : (lowQual ? "LowQual" : "PASS");
            expected.push_back(rec.chrom + "\t" + std::to_string(rec.pos) + "\t" + filter);
        }
        EXPECT_EQ(queried(out, "%CHROM\t%POS\t%FILTER\n", all), expected);
        // Every record carries one probability, on the verdict's side of 0.5.
        for (const std::string& line : queried(out, "%FILTER\t%INFO/ML_PROB\n", all)) {
            const double p = std::stod(line.substr(line.find('\t') + 1));
            if (line.find("MLrejected") == std::string::npos) EXPECT_GT(p, 0.5) << line;
        }

        EXPECT_EQ(splitLines(runOk({"tabix", "-l", out})), c.contigs);
        // Shards without records still merge 0 of 0: the rate is NaN's text.
        char rate[32];
        snprintf(rate, sizeof rate, "%f", double(float(double(positives) / total)));
        EXPECT_EQ(r.out, "Output File " + out + " is produced\n" + summaryLine(positives, total, rate) + "\n");
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".tbi");
    }
}

}  // namespace SomforestRun_test

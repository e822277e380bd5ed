// Mixscore's training and outputs: the annotation preparation and the
// normalisation in process (means and deviations against numpy), and whole
// runs of the executable on tests/data/mixscore read back by bcftools and
// tabix, with the edge cases of the training as one table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/mixture/Mixscore.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"

namespace MixscoreTraining_test {

using namespace olvex::test;

namespace {

std::string fixture(const std::string& name) { return dataPath("mixscore/" + name); }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A Mixscore built in process over the fixture's files, fed hand-made data.
struct TrainingAlgo {
    TempDir dir;
    FastaReference reference;
    AlgoContext ctx;
    std::unique_ptr<Mixscore> algo;

    explicit TrainingAlgo(const std::vector<std::string>& words) {
        reference.open(dataPath("sim/ref.fa").c_str());
        ctx.reference = &reference;
        std::vector<std::string> all = {"Mixscore",
                                        "-v",
                                        fixture("calls.vcf.gz"),
                                        "--resource",
                                        fixture("truth.vcf.gz"),
                                        "--resource_param",
                                        "truth,training=true,truth=true",
                                        "--tranches_file",
                                        dir.file("t.tranches")};
        all.insert(all.end(), words.begin(), words.end());
        all.push_back(dir.file("o.vcf.gz"));
        std::vector<char*> argv;
        for (std::string& w : all) argv.push_back(w.data());
        testing::internal::CaptureStderr();
        algo = std::make_unique<Mixscore>(&ctx, int(argv.size()), argv.data());
        testing::internal::GetCapturedStderr();
    }
    void add(std::vector<VariantDatum> data) {
        auto* result = new Mixscore::Result;
        result->data = std::move(data);
        algo->accumulate(nullptr, result);
    }
};

VariantDatum datum(uint32_t pos, bool training, const std::vector<double>& values) {
    VariantDatum d;
    d.contig = 0;
    d.pos = pos;
    d.length = 1;
    d.training = training;
    d.annotations = values;
    for (double v : values) d.isNull.push_back(std::isnan(v));
    return d;
}

const double kNan = std::nan("");

// Small values of the jittered annotations and MQ get a normal draw of the
// trainer's scale; with --max_mq MQ becomes a logit and values above the limit
// go missing with one warning line; everything else stays as it was.
TEST(MixscoreTraining, AnnotationPreparation) {
    const double logitLimit = std::log(60.01 / 0.01);
    struct Value {
        double in;
        double want;   // NaN: the value goes missing
        double noise;  // 0: exactly `want`; else |got - want| < noise and got != want
    };
    struct Case {
        const char* label;
        std::vector<std::string> words;
        std::vector<std::string> names;
        std::vector<std::vector<Value>> rows;  // per variant, per annotation
        std::string warning;
    } cases[] = {
        {"max_mq 60",
         {"--max_mq", "60", "--annotation", "mq", "--annotation", "FS"},
         {"mq", "FS"},
         {{{70, kNan, 0}, {0, 0, 0.05}},
          {{60, logitLimit, 0.25}, {0.5, 0.5, 0}},
          {{30, std::log((30 + 0.01) / (60 + 0.01 - 30)), 0}, {kNan, kNan, 0}},
          {{kNan, kNan, 0}, {-0.005, -0.005, 0.05}}},
         "maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000\n"},
        {"no MQ limit",
         {"--annotation", "MQ", "--annotation", "HaplotypeScore", "--annotation", "QD", "--annotation", "sqr",
          "--annotation", "InbreedingCoeff"},
         {"MQ", "HaplotypeScore", "QD", "sqr", "InbreedingCoeff"},
         {{{0, 0, 0.25}, {0.005, 0.005, 0.05}, {0, 0, 0}, {0, 0, 0.05}, {0.02, 0.02, 0}},
          {{60, 60, 0}, {1, 1, 0}, {0.001, 0.001, 0}, {3, 3, 0}, {-0.001, -0.001, 0.05}}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TrainingAlgo t(c.words);
        ASSERT_EQ(t.algo->annotationNames(), c.names);
        std::vector<VariantDatum> data;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            std::vector<double> values;
            for (const Value& v : c.rows[i]) values.push_back(v.in);
            data.push_back(datum(uint32_t(i), false, values));
        }
        t.add(data);
        testing::internal::CaptureStderr();
        t.algo->prepareAnnotations();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        for (size_t i = 0; i < c.rows.size(); ++i)
            for (size_t j = 0; j < c.rows[i].size(); ++j) {
                SCOPED_TRACE("variant " + std::to_string(i) + " annotation " + c.names[j]);
                const Value& v = c.rows[i][j];
                const double got = t.algo->data()[i].annotations[j];
                if (std::isnan(v.want)) {
                    EXPECT_TRUE(std::isnan(got)) << got;
                } else if (v.noise == 0) {
                    EXPECT_EQ(got, v.want);
                } else {
                    EXPECT_NE(got, v.want);
                    EXPECT_LT(std::fabs(got - v.want), v.noise);
                }
            }
    }
}

// Means and population deviations over the training sites equal numpy's;
// every value becomes its z-score; the annotations are reordered by
// -|training mean - mean z-score of the other sites|, ascending, and the
// values, flags, means and deviations move with their names.
TEST(MixscoreTraining, NormalizationEqualsNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    TrainingAlgo t({"--annotation", "A", "--annotation", "B", "--annotation", "C"});
    std::mt19937 rng(81);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<VariantDatum> data;
    std::ostringstream table;
    table.precision(17);
    for (uint32_t i = 0; i < 400; ++i) {
        const bool training = unit(rng) < 0.5;
        // A lies near 10, B near 0.5, C near 100, the other sites shifted.
        std::vector<double> values = {10 + 2 * normal(rng) - (training ? 0 : 3), 0.5 + 0.2 * normal(rng),
                                      100 + 15 * normal(rng) + (training ? 0 : 5)};
        for (double& v : values)
            if (unit(rng) < 0.1) v = kNan;
        if (i == 7) values[1] = 40;  // an outlier of B at a site outside the training set
        data.push_back(datum(i, training, values));
        table << training;
        for (double v : values) table << " " << v;
        table << "\n";
    }
    const std::vector<VariantDatum> raw = data;
    t.add(data);
    t.algo->normalizeData(t.algo->rng());

    const char kOracle[] = R"(
import sys
import numpy as np
rows = np.loadtxt(sys.argv[1], ndmin=2)
training, x = rows[:, 0] == 1, rows[:, 1:]
t = x[training]
mean, sd = np.nanmean(t, axis=0), np.nanstd(t, axis=0)
z = (x[~training] - mean) / sd
keys = -np.abs(mean - np.nanmean(z, axis=0))
order = sorted(range(x.shape[1]), key=lambda j: (keys[j], j))
print(' '.join(str(j) for j in order))
print(' '.join(repr(mean[j]) for j in order))
print(' '.join(repr(sd[j]) for j in order))
)";
    writeFile(t.dir.file("oracle.py"), kOracle);
    writeFile(t.dir.file("rows.txt"), table.str());
    std::istringstream oracle(runOk({python3(), t.dir.file("oracle.py"), t.dir.file("rows.txt")}));
    std::vector<int> order(3);
    std::vector<double> means(3), sds(3);
    for (int& j : order) oracle >> j;
    for (double& m : means) oracle >> m;
    for (double& s : sds) oracle >> s;
    // The data make the reordering a real permutation.
    ASSERT_EQ(order, (std::vector<int>{2, 0, 1}));

    const std::vector<std::string> names = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        EXPECT_EQ(t.algo->annotationNames()[i], names[order[i]]);
        EXPECT_NEAR(t.algo->means()[i], means[i], 1e-12 * std::fabs(means[i]));
        EXPECT_NEAR(t.algo->stds()[i], sds[i], 1e-12 * sds[i]);
    }
    for (size_t k = 0; k < raw.size(); ++k) {
        const VariantDatum& got = t.algo->data()[k];
        for (int i = 0; i < 3; ++i) {
            const double in = raw[k].annotations[order[i]];
            ASSERT_EQ(got.isNull[i], std::isnan(in)) << "variant " << k;
            if (std::isnan(in))
                EXPECT_LT(std::fabs(got.annotations[i]), 0.6) << "variant " << k;
            else
                EXPECT_NEAR(got.annotations[i], (in - means[i]) / sds[i], 1e-9) << "variant " << k;
        }
        EXPECT_EQ(got.outlier, k == 7) << "variant " << k;
    }
}

// The debug dump: one line a variant in its fixed layout; an empty list
// opens no file.
TEST(MixscoreTraining, DumpDatums) {
    TrainingAlgo t({"--annotation", "QD"});
    VariantDatum d = datum(99, true, {1.5, kNan});
    d.contig = 1;
    d.qual = 30;
    d.snp = d.known = d.transition = true;
    d.consensusCount = 2;
    d.lod = -3.14159;
    t.algo->dumpDatums(t.dir.file("dump.txt"), std::vector<VariantDatum>{d});
    EXPECT_EQ(readFile(t.dir.file("dump.txt")),
              "chr2\t100\tqual=30.000000\tprior=2.000000\tsnp=1\ttraining=1\tknown=1\tbad=0\tti=1\ttruth=0\tcc=2\t"
              "aggre=0\toutlier=0\tlod=-3.14\tx[2]=[1.500000, nan]\n");
    t.algo->dumpDatums(t.dir.file("none.txt"), std::vector<Datum*>{});
    EXPECT_FALSE(exists(t.dir.file("none.txt")));
}

TEST(MixscoreTraining, AssemblyFromReferencePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/hg18/ref.fa", "hg18"},     {"/data/hg19_b37.fa", "hg19"}, {"/x/b36.fa", "b36"},
        {"/x/human_g1k_v37.fasta", "b37"}, {"/x/b37.fa", "b37"},          {"/x/hg38.fa", "hg38"},
        {"/x/b37_hg38.fa", "b37"},         {"/x/ref.fa", "hg19"},         {"", "hg19"},
    };
    for (const auto& [path, assembly] : cases) EXPECT_EQ(assemblyFromReferencePath(path), assembly) << path;
}

// ---- whole runs of the executable ----

const char kResourceParam[] = "truth,known=false,training=true,truth=true,prior=12";

// Runs olvex with Mixscore on the fixture in `dir`: the outputs are
// dir/out.recal.vcf.gz, dir/out.tranches and dir/out.csv.
CommandResult runMixscore(const TempDir& dir, const std::vector<std::string>& executableOptions,
                          const std::vector<std::string>& words, const std::string& reference = "",
                          const std::string& resourceParam = kResourceParam, const std::string& calls = "",
                          const std::string& resource = "") {
    std::vector<std::string> argv = {olvexBin(), "-t", "3", "-r",
                                     reference.empty() ? dataPath("sim/ref.fa") : reference};
    argv.insert(argv.end(), executableOptions.begin(), executableOptions.end());
    for (const char* w : {"--algo", "Mixscore", "-v"}) argv.push_back(w);
    argv.push_back(calls.empty() ? fixture("calls.vcf.gz") : calls);
    for (const std::string& w : {std::string("--resource"), resource.empty() ? fixture("truth.vcf.gz") : resource,
                                 std::string("--resource_param")})
        argv.push_back(w);
    argv.push_back(resourceParam);
    argv.insert(argv.end(), words.begin(), words.end());
    for (const std::string& w : {std::string("--tranches_file"), dir.file("out.tranches"), std::string("--plot_file"),
                                 dir.file("out.csv"), dir.file("out.recal.vcf.gz")})
        argv.push_back(w);
    return run(argv);
}

// The records of a VCF as bcftools reads them.
std::vector<std::string> query(const std::string& format, const std::string& path,
                               const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"bcftools", "query", "-f", format};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(path);
    std::vector<std::string> lines = splitLines(runOk(argv));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The fixture trained once: both variant classes, four annotations, the
// aggregate file, and a command line that holds a quote, a backslash and a
// URL with credentials (in the resource's name).
struct MainRun {
    TempDir dir;
    CommandResult result;
    std::string recal;
    MainRun() {
        result =
            runMixscore(dir, {},
                        {"--var_type", "BOTH", "--std_thresh", "100", "--aggregate_data", fixture("aggregate.vcf.gz"),
                         "--annotation", "QD", "--annotation", "MQ", "--annotation", "DP", "--annotation", "FS"},
                        "",
                        "note=\"a\\b\";url=https://user:secret@host.example/x?sig=abc" +
                            std::string(kResourceParam).substr(std::string(kResourceParam).find(',')));
        recal = dir.file("out.recal.vcf.gz");
    }
};

MainRun& mainRun() {
    static MainRun r;
    return r;
}

// The recal VCF parses; one record per call of the call set (never one of
// the aggregate file), POS as the call's and END the last REF base; flags
// in their order, "NULL" without a culprit; tabix finds every record.
TEST(MixscoreRun, RecalVcfReadsBack) {
    for (const char* tool : {"bcftools", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    MainRun& m = mainRun();
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    ASSERT_TRUE(exists(m.recal + ".tbi"));
    const std::vector<std::string> calls = query("%CHROM %POS %REF %INFO/QD %INFO/DP\n", fixture("calls.vcf.gz"));
    const std::vector<std::string> records = query(
        "%CHROM %POS %REF %ALT %INFO/END %INFO/VQSLOD %INFO/culprit %INFO/POSITIVE_TRAIN_SITE "
        "%INFO/NEGATIVE_TRAIN_SITE\n",
        m.recal);
    ASSERT_EQ(records.size(), calls.size());
    size_t positive = 0, both = 0, nullCulprit = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::istringstream c(calls[i]), r(records[i]);
        std::string chrom, ref, qd, dp, rchrom, rref, ralt, culprit, pos, neg;
        uint64_t p = 0, rp = 0, end = 0;
        double lod = 0;
        c >> chrom >> p >> ref >> qd >> dp;
        r >> rchrom >> rp >> rref >> ralt >> end >> lod >> culprit >> pos >> neg;
        SCOPED_TRACE(records[i]);
        EXPECT_EQ(rchrom, chrom);
        EXPECT_EQ(rp, p);
        EXPECT_EQ(rref + " " + ralt, "N <VQSR>");
        EXPECT_EQ(end, p + ref.size() - 1);
        EXPECT_TRUE(std::isfinite(lod));
        // Only a call without any annotation has no culprit.
        EXPECT_EQ(culprit == "NULL", qd == "." && dp == ".");
        nullCulprit += culprit == "NULL";
        positive += pos == "1";
        both += pos == "1" && neg == "1";
    }
    EXPECT_EQ(nullCulprit, 1u);
    EXPECT_EQ(query("%POS %INFO/END\n", m.recal, {"-r", "chr1:100"}), std::vector<std::string>{"100 102"});

    // Training sites that the good model scores worst are in both sets;
    // the negative flag comes first.
    const std::string text = runOk({"bcftools", "view", "-H", m.recal});
    EXPECT_GT(both, 0u);
    size_t ordered = 0;
    for (size_t at = 0; (at = text.find("NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;", at)) != std::string::npos; ++at)
        ++ordered;
    EXPECT_EQ(both, ordered);
    // Aggregate training sites train the good model but are not written:
    // 40 of them are in the truth set.
    std::smatch size;
    ASSERT_TRUE(std::regex_search(m.result.err, size, std::regex("positive training data size (\\d+)")));
    EXPECT_EQ(std::stoul(size[1]), positive + 40);

    // Region queries through the index find every record that overlaps
    // the region from POS to END.
    const std::vector<std::string> lines = splitLines(runOk({"bgzip", "-dc", m.recal}));
    const std::pair<std::string, std::pair<uint64_t, uint64_t>> regions[] = {{"chr1", {1, 220000}},
                                                                             {"chr2", {1, 150000}},
                                                                             {"chr1:101-101", {101, 101}},
                                                                             {"chr1:5000-9000", {5000, 9000}},
                                                                             {"chr3:1-20000", {1, 20000}},
                                                                             {"chr2:10000-10100", {10000, 10100}},
                                                                             {"chr1:39000-220000", {39000, 220000}}};
    for (const auto& [region, span] : regions) {
        SCOPED_TRACE(region);
        const std::string chrom = region.substr(0, region.find(':'));
        std::string expected;
        for (const std::string& l : lines) {
            std::istringstream f(l);
            std::string c, info;
            uint64_t pos = 0;
            f >> c >> pos;
            if (l.empty() || l[0] == '#' || c != chrom) continue;
            const uint64_t end = std::stoull(l.substr(l.find("END=") + 4));
            if (pos <= span.second && end >= span.first) expected += l + "\n";
        }
        EXPECT_EQ(runOk({"tabix", m.recal, region}), expected);
    }
    EXPECT_EQ(splitLines(runOk({"tabix", m.recal, "chr1", "chr2", "chr3"})).size(), calls.size());
}

// The header: the five INFO rows, contigs with the assembly the path names
// (none: hg19), and the command line escaped and without credentials, so
// that bcftools still reads the header.
TEST(MixscoreRun, RecalHeader) {
    ASSERT_TRUE(requireProgram("bcftools"));
    MainRun& m = mainRun();
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    const std::string header = runOk({"bcftools", "view", "-h", m.recal});
    for (const char* line :
         {"##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
          "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the "
          "negative training set of bad variants\">",
          "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true variant versus being "
          "false under the trained gaussian mixture model\">",
          "##contig=<ID=chr1,length=220000,assembly=hg19>", "##contig=<ID=chr3,length=60000,assembly=hg19>",
          "##reference=file://"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    std::smatch cmd;
    ASSERT_TRUE(std::regex_search(
        header, cmd,
        std::regex(
            "##ZelkorinCommandLine\\.Mixscore=<ID=Mixscore,Version=\"[^\"]+\",Date=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:"
            "\\d\\d:\\d\\dZ\",CommandLine=\"(.*)\">\n")));
    const std::string value = cmd[1];
    EXPECT_NE(value.find("note=\\\"a\\\\b\\\""), std::string::npos) << value;
    EXPECT_EQ(value.find("secret"), std::string::npos) << value;
    EXPECT_NE(value.find(" --algo Mixscore -v "), std::string::npos) << value;
}

// Tranches at the default levels, and the plot data: six annotation pairs,
// each with its sample block and a grid of 61 x 61 points whose log odds
// lie in [-4, 4] (clamped: some sit at a bound).
TEST(MixscoreRun, TranchesAndPlotFile) {
    MainRun& m = mainRun();
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    const std::vector<std::string> tranches = splitLines(readFile(m.dir.file("out.tranches")));
    ASSERT_GE(tranches.size(), 7u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tranches[3 + i].substr(0, tranches[3 + i].find(',')),
                  std::vector<std::string>({"90.00", "99.00", "99.90", "100.00"})[i]);

    std::vector<std::string> lines = splitLines(readFile(m.dir.file("out.csv")));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::vector<std::string> blockHeads;
    size_t grid = 0, clamped = 0, sample = 0;
    std::string block;
    for (const std::string& l : lines) {
        if (l[0] == '#') {
            blockHeads.push_back(l);
            block = l;
            continue;
        }
        std::vector<double> v;
        std::stringstream s(l);
        for (std::string f; std::getline(s, f, ',');) {
            if (std::isalpha(static_cast<unsigned char>(f[0]))) break;
            v.push_back(std::stod(f));
        }
        if (v.empty()) continue;  // a column line
        if (block.find("_simu_") != std::string::npos) {
            ASSERT_EQ(v.size(), 3u) << l;
            EXPECT_TRUE(v[2] >= -4 && v[2] <= 4) << l;
            clamped += std::fabs(v[2]) == 4;
            ++grid;
        } else {
            ASSERT_EQ(v.size(), 5u) << l;
            for (int k = 2; k < 5; ++k) EXPECT_TRUE(v[k] == 1 || v[k] == -1) << l;
            ++sample;
        }
    }
    // The annotations' final order is the header's order of names; the first
    // pair is (0, 1).
    ASSERT_EQ(blockHeads.size(), 12u);
    EXPECT_EQ(blockHeads[0], "#BOTH_vqsr_data_0_1");
    EXPECT_EQ(blockHeads[1], "#BOTH_vqsr_simu_0_1");
    EXPECT_EQ(blockHeads[11], "#BOTH_vqsr_simu_2_3");
    EXPECT_EQ(grid, 6u * 61 * 61);
    EXPECT_GT(clamped, 0u);
    EXPECT_GT(sample, 0u);
}

// The edge cases of a run, one run each (small models: what is checked does not
// depend on them).
TEST(MixscoreRun, EdgeCases) {
    for (const char* tool : {"bcftools", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    TempDir links;
    // A reference path that names "v37".
    const std::string v37 = links.file("human_v37.fa");
    std::filesystem::create_symlink(dataPath("sim/ref.fa"), v37);
    std::filesystem::create_symlink(dataPath("sim/ref.fa.fai"), v37 + ".fai");
    const std::vector<std::string> small = {"--max_gaussians", "2", "--max_iter", "10", "--plot_simu_steps", "4"};
    struct Case {
        const char* label;
        std::vector<std::string> options, words;
        std::string reference;
        int status;
        std::string errLine;  // a line standard error must hold
        // Expected outputs: -1 none left; else the recal records (0: the
        // header only) with the plot file empty (plotEmpty) or not.
        long records;
        bool plotEmpty;
        std::string headerHas, plotHas;
        // Texts of the fixture's calls replaced before the run.
        std::vector<std::pair<std::string, std::string>> edits = {};
    } cases[] = {
        {"no record of the var type",
         {"--interval", "chr2:1-20000"},
         {"--var_type", "INDEL", "--annotation", "QD"},
         "",
         0,
         "could not find training data. Skip the recalibration.",
         0,
         true,
         "",
         ""},
        {"annotation without training data",
         {},
         {"--annotation", "QD", "--annotation", "NOTRAIN"},
         "",
         255,
         "There is no training data for annotation NOTRAIN for var_type SNP. Please remove NOTRAIN from annotations",
         -1,
         false,
         "",
         ""},
        {"constant annotation",
         {},
         {"--var_type", "snp", "--annotation", "CONST", "--annotation", "QD"},
         "",
         255,
         "Training data is constant for annotation CONST for var_tpe snp. Please remove CONST from annotations",
         -1,
         false,
         "",
         ""},
        {"MQ above --max_mq",
         {},
         {"--max_mq", "60", "--annotation", "MQ", "--annotation", "QD"},
         "",
         0,
         "maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000",
         1,
         false,
         "",
         "logit_MQ"},
        {"one annotation", {}, {"--annotation", "QD"}, "", 0, "", 1, true, "", ""},
        // A sample size of 0 takes no entry: the plot file stays as
        // created, empty.
        {"no plot sample",
         {},
         {"--plot_sample_size", "0", "--annotation", "QD", "--annotation", "DP"},
         "",
         0,
         "",
         1,
         true,
         "",
         ""},
        {"v37 in the reference path",
         {},
         {"--annotation", "QD", "--annotation", "DP"},
         v37,
         0,
         "",
         1,
         false,
         "##contig=<ID=chr2,length=150000,assembly=b37>",
         ""},
        // A negative model without training data would score by its priors
        // alone: the run fails instead of writing such scores.
        {"no negative training data",
         {},
         {"--bad_lod_thresh", "-1000", "--annotation", "QD", "--annotation", "DP"},
         "",
         255,
         "Error: Mixscore: no negative training data: no variant scores below --bad_lod_thresh -1000.000000 under "
         "the positive model",
         -1,
         false,
         "",
         ""},
        // Scores that are not numbers end the run as failed, with nothing
        // written, saying why on the line after "Mixscore failed".
        {"failed model",
         {},
         {"--iter_for_marginal", "0", "--annotation", "QD", "--annotation", "DP"},
         "",
         255,
         "Error: Mixscore: a site lacks a value of an annotation, and --iter_for_marginal 0 draws none to stand for "
         "it (it takes 1 or more)",
         -1,
         false,
         "",
         ""},
        {"more negative Gaussians than its sites fit",
         {},
         {"--max_gaussians", "8", "--max_iter", "150", "--max_neg_gaussians", "8", "--annotation", "QD", "--annotation",
          "DP", "--annotation", "FS", "--annotation", "MQ"},
         "",
         255,
         "Error: Mixscore: the negative model could not be fitted: 7 of its 8 Gaussians (--max_neg_gaussians 8) hold "
         "fewer than 5 of its 198 training sites, the fewest that 4 annotations need, and its likelihood of a site is "
         "not a number; fewer Gaussians (a lower --max_neg_gaussians) or more negative sites (a higher "
         "--bad_lod_thresh than -5.000000) fit",
         -1,
         false,
         "",
         ""},
        // An infinite value has no z-score: the run names it instead of
        // failing in the mixtures.
        {"an infinite annotation value",
         {},
         {"--annotation", "QD", "--annotation", "DP"},
         "",
         255,
         "Error: Mixscore: annotation DP of the record at chr1:173 is inf: annotation values must be finite numbers",
         -1,
         false,
         "",
         "",
         {{"DP=36;FS=2.906", "DP=inf;FS=2.906"}}},
        {"a NaN annotation value counts as missing",
         {},
         {"--annotation", "QD", "--annotation", "DP"},
         "",
         0,
         "Mixscore: warning: 2 records hold an annotation value that reads as NaN; it counts as missing (the first: "
         "QD of the record at chr1:139)",
         1,
         false,
         "",
         "",
         {{"QD=23.65", "QD=nan"}, {"DP=36;FS=2.906", "DP=NaN;FS=2.906"}}},
        {"few negative sites",
         {},
         {"--bad_lod_thresh", "-7", "--annotation", "QD", "--annotation", "DP"},
         "",
         0,
         "Mixscore: warning: only 6 negative training sites: the negative model rests on too few variants (a higher "
         "--bad_lod_thresh than -7.000000 takes more)",
         1,
         false,
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The small model's settings, less those the case gives itself.
        std::vector<std::string> words;
        for (size_t i = 0; i + 1 < small.size(); i += 2)
            if (std::find(c.words.begin(), c.words.end(), small[i]) == c.words.end())
                words.insert(words.end(), {small[i], small[i + 1]});
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::string calls;
        if (!c.edits.empty()) {
            std::string text = runOk({"bcftools", "view", "--no-version", fixture("calls.vcf.gz")});
            for (const auto& [from, to] : c.edits) {
                const size_t at = text.find(from);
                ASSERT_NE(at, std::string::npos) << from;
                text.replace(at, from.size(), to);
            }
            calls = dir.file("calls.vcf");
            writeFile(calls, text);
            runOk({"bgzip", calls});
            calls += ".gz";
            runOk({"tabix", "-p", "vcf", calls});
        }
        const CommandResult r = runMixscore(dir, c.options, words, c.reference, kResourceParam, calls);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (!c.errLine.empty()) {
            const std::vector<std::string> lines = splitLines(r.err);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.errLine), lines.end()) << r.err;
        }
        const std::string recal = dir.file("out.recal.vcf.gz");
        if (c.records < 0) {
            for (const std::string& f : {recal, recal + ".tbi", dir.file("out.tranches"), dir.file("out.csv")})
                EXPECT_FALSE(exists(f)) << f;
            continue;
        }
        const size_t records = splitLines(runOk({"bcftools", "view", "-H", recal})).size();
        if (c.records == 0)
            EXPECT_EQ(records, 0u);
        else
            EXPECT_GT(records, 100u);
        EXPECT_TRUE(exists(recal + ".tbi"));
        const std::string tranches = readFile(dir.file("out.tranches"));
        EXPECT_EQ(splitLines(tranches).size(), c.records == 0 ? 3u : 7u) << tranches;
        ASSERT_TRUE(exists(dir.file("out.csv")));
        const std::string plot = readFile(dir.file("out.csv"));
        EXPECT_EQ(plot.empty(), c.plotEmpty);
        if (!c.plotHas.empty()) {
            EXPECT_NE(plot.find(c.plotHas), std::string::npos);
        }
        if (!c.headerHas.empty()) {
            EXPECT_NE(runOk({"bcftools", "view", "-h", recal}).find(c.headerHas + "\n"), std::string::npos);
        }
    }
}

// A resource without a record at any call's site is named: a training
// resource so is no training data for any annotation (refused, with no
// output), any other resource a warning.
TEST(MixscoreRun, ResourceWithoutCallsIsNamed) {
    for (const char* tool : {"bcftools", "bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string empty = dir.file("empty.vcf");
    writeFile(empty, runOk({"bcftools", "view", "-h", fixture("truth.vcf.gz")}));
    runOk({"bgzip", empty});
    runOk({"tabix", "-p", "vcf", empty + ".gz"});
    const std::vector<std::string> small = {"--max_gaussians", "2",  "--max_iter",   "10", "--plot_simu_steps", "4",
                                            "--annotation",    "QD", "--annotation", "DP"};
    const std::string recal = dir.file("out.recal.vcf.gz");

    CommandResult r = runMixscore(dir, {}, small, "", kResourceParam, "", empty + ".gz");
    EXPECT_EQ(r.status, 255) << r.err;
    const std::vector<std::string> lines = splitLines(r.err);
    const std::string named = "truth (" + empty + ".gz)";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Error: Mixscore: no call lies at a site of the training resource " + named +
                            ": there is no training data for var_type SNP"),
              lines.end())
        << r.err;
    EXPECT_EQ(r.err.find("Please remove"), std::string::npos) << r.err;
    for (const std::string& f : {recal, recal + ".tbi", dir.file("out.tranches"), dir.file("out.csv")})
        EXPECT_FALSE(exists(f)) << f;

    std::vector<std::string> words = small;
    // A prior of 0, what a resource without one has, is taken.
    words.insert(words.end(), {"--resource", empty + ".gz", "--resource_param", "none,known=true,prior=0"});
    r = runMixscore(dir, {}, words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Mixscore: warning: no call lies at a site of resource none (" + empty + ".gz)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("resource truth"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(recal));
}

}  // namespace

}  // namespace MixscoreTraining_test

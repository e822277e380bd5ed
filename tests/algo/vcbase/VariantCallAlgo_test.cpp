// The variant-calling algo base in process: the band, assembly and allele
// helpers, the annotation lists and annotators, split configurations and
// their checks, the command-line line, model parameters, and merge mode with
// its report.
#include "algo/vcbase/VariantCallAlgo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/annotator/Annotator.h"
#include "readdata/vcf/Allele.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

namespace VariantCallAlgo_test {

using namespace olvex::test;

namespace {

class TestCaller : public VariantCallAlgo {
public:
    explicit TestCaller(AlgoContext* ctx, const std::string& name = "TestCaller") : VariantCallAlgo(ctx, name) {}
    Algo::Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};

// The header text as written.
std::string headerText(VCFHeader& header) {
    std::string text;
    header.appendText(text);
    return text;
}

// A word vector that getopt may permute, with argv[argc] null.
struct Words {
    explicit Words(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

std::vector<std::string> wordsOf(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

TEST(ParseGQBands, BoundsOrRejection) {
    std::vector<int> defaults;
    for (int b = 1; b < 60; ++b) defaults.push_back(b);
    for (int b : {60, 70, 80, 90, 99, INT_MAX}) defaults.push_back(b);
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> bounds;  // also what a rejected list kept
    } cases[] = {
        {"1-60,60-99/10,99", true, defaults},
        {nullptr, true, {INT_MAX}},
        {"20", true, {20, INT_MAX}},
        {"1-10/3,50", true, {1, 4, 7, 50, INT_MAX}},
        {"5-7,2147483646", true, {5, 6, 2147483646, INT_MAX}},
        {"10-5", false, {}},
        {"5,5", false, {5}},
        {"0-10", false, {}},
        {"1-5/0", false, {}},
        {"1-3,2-9", false, {1, 2}},
        {"x", false, {}},
        {"", false, {}},
        {"1,,2", false, {1}},
        // The whole item is the band, each bound read as every option's
        // number is: nothing after a number, no '-' sign, no blank, no
        // number beyond int; a '+' sign as any option takes it.
        {"7x", false, {}},
        {"1-60x", false, {}},
        {"10,1-60/10x", false, {10}},
        {"5/3", false, {}},
        {"1-", false, {}},
        {"+5", true, {5, INT_MAX}},
        {" 5", false, {}},
        {"5-+9", true, {5, 6, 7, 8, INT_MAX}},
        {"1e2", false, {}},
        {"0x10", false, {}},
        {"1--9", false, {}},
        {"2147483648", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> bands = {42};
        bool tooMany = true;
        EXPECT_EQ(parseGQBands(bands, c.text, &tooMany), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(bands, c.bounds) << (c.text ? c.text : "(null)");
        EXPECT_FALSE(tooMany) << (c.text ? c.text : "(null)");
    }
    // Lists past 1000 bounds are refused before they are expanded: no two
    // billion bounds for 1-2147483647.
    struct Size {
        const char* text;
        bool ok;
        size_t bounds;  // with the closing INT_MAX
    } sizes[] = {{"1-1001", true, 1001},
                 {"1-1002", false, 0},
                 {"1-500,600-1102", false, 499},
                 {"1-2147483647", false, 0},
                 {"1-2147483647/3000000", true, 717}};
    for (const Size& c : sizes) {
        std::vector<int> bands;
        bool tooMany = false;
        EXPECT_EQ(parseGQBands(bands, c.text, &tooMany), c.ok) << c.text;
        EXPECT_EQ(tooMany, !c.ok) << c.text;
        EXPECT_EQ(bands.size(), c.bounds) << c.text;
    }
    std::vector<int> bands;
    ASSERT_TRUE(parseGQBands(bands, "1-60,60-99/10,99"));
    EXPECT_EQ(bands.size(), 65u);
}

TEST(GuessAssembly, FirstNameFoundInThePath) {
    struct Case {
        const char* path;
        const char* assembly;
    } cases[] = {
        {"/ref/hg18.fa", "hg18"},
        {"/ref/hg19/hg38.fa", "hg19"},
        {"/ref/human_b36.fa", "b36"},
        {"/ref/human_g1k_b37.fasta", "b37"},
        {"/ref/hs37d5_v37_h38.fa", "b37"},
        {"/ref/GRCh38_hg38.fa", "hg38"},
        {"/ref/Homo_sapiens_assembly38_h38.fa", "hg38"},
        {"/ref/ecoli.fa", "unknown"},
        {"", "unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(guessAssembly(c.path), c.assembly) << c.path;
}

TEST(ClassifyAlleles, UnionOfTheAlleleKinds) {
    struct Case {
        const char* ref;
        std::vector<const char*> alts;  // "" is an allele dropped from the site
        int types;
    } cases[] = {
        {"A", {"A."}, VARTYPE_BND},
        {"A", {".A"}, VARTYPE_BND},
        {"A", {"AT"}, VARTYPE_INDEL},
        {"AT", {"A"}, VARTYPE_INDEL},
        {"A", {"G"}, VARTYPE_SNP},
        {"AC", {"GT"}, VARTYPE_MNP},
        {"A", {"A", ""}, 0},
        {"A", {"G", "AT", "A."}, VARTYPE_SNP | VARTYPE_INDEL | VARTYPE_BND},
        {"AC", {"AC", "GT", "A"}, VARTYPE_MNP | VARTYPE_INDEL},
        {"A", {}, 0},
    };
    for (const Case& c : cases) {
        Allele ref{c.ref, static_cast<int32_t>(strlen(c.ref))};
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.push_back(Allele{a, static_cast<int32_t>(strlen(a))});
        EXPECT_EQ(classifyAlleles(ref, alts), c.types) << c.ref << " alts " << c.alts.size();
    }
}

// ---------------------------------------------------------------------------
// Annotations

class RecordingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

const AnnotationRow kGenericRows[] = {
    {ANNOTATION_INFO, "AC", "A", "Integer", "\"Allele count\""},
    {ANNOTATION_INFO, "DP", "1", "Integer", "\"Depth\""},
    {ANNOTATION_INFO, "MQ0", "1", "Integer", "\"MAPQ 0 reads\""},
    {ANNOTATION_FORMAT, "DP", "1", "Integer", "\"Sample depth\""},
    {ANNOTATION_FORMAT, "ZZ_FMT", "1", "Integer", "\"A format key\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Bound to TestCaller: AN is a default name that only this builder serves.
const AnnotationRow kOwnRows[] = {
    {ANNOTATION_INFO, "AN", "1", "Integer", "\"Allele number\""},
    {ANNOTATION_INFO, "ZZ_OWN", "1", "Float", "\"The caller's own\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The product's annotator builders step aside while it lives, so the
// registries hold the test's builders alone.
struct EmptyRegistries {
    AnnotatorRegistry info, format;
    EmptyRegistries() {
        info.swap(infoAnnotatorRegistry());
        format.swap(formatAnnotatorRegistry());
    }
    ~EmptyRegistries() {
        info.swap(infoAnnotatorRegistry());
        format.swap(formatAnnotatorRegistry());
    }
};

struct TestBuilders {
    EmptyRegistries empty;  // first in, last out: the builders unregister before the swap back
    TemplateAnnotatorBuilder<RecordingAnnotator> generic{kGenericRows};
    AlgoSpecificAnnotatorBuilder<RecordingAnnotator, TestCaller> own{kOwnRows};
};

TEST(VariantCallAlgo, AnnotationListsApplyInOrder) {
    TestBuilders builders;
    using Names = std::set<std::string>;
    const Names defaults = {"AC", "DP", "MQ0"};
    struct Case {
        std::vector<std::string> items;
        Names info, format;
        std::vector<std::string> unknown;  // names printed as unknown
    } cases[] = {
        {{}, defaults, {}, {}},
        {{"none", "DP"}, {"DP"}, {}, {}},
        {{"!MQ0"}, {"AC", "DP"}, {}, {}},
        {{"ZZ_FMT", "", "DP"}, defaults, {"ZZ_FMT"}, {}},
        {{"ZZ_FMT", "none"}, {}, {}, {}},
        {{"ZZ_FMT", "!DP", "!ZZ_FMT"}, {"AC", "MQ0"}, {}, {}},
        {{"AN", "ZZ_OWN"}, {"AC", "AN", "DP", "MQ0", "ZZ_OWN"}, {}, {}},
        {{"!XYZ"}, defaults, {}, {"XYZ"}},
        {{"XYZ", "none", "!ABC", "MQ0"}, {"MQ0"}, {}, {"XYZ", "ABC"}},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        TestCaller caller(&ctx);
        testing::internal::CaptureStderr();
        std::string failure = failureOf([&] { caller.setAnnotations(c.items); });
        std::string err = testing::internal::GetCapturedStderr();
        std::string shown;
        for (const std::string& i : c.items) shown += i + ",";
        EXPECT_EQ(caller.infoAnnotations, c.info) << shown;
        EXPECT_EQ(caller.formatAnnotations, c.format) << shown;
        if (c.unknown.empty()) {
            EXPECT_EQ(failure, "(no failure)") << shown;
            EXPECT_EQ(err, "") << shown;
            continue;
        }
        EXPECT_EQ(failure, "Error: TestCaller: unknown annotations") << shown;
        std::string expected;
        for (const std::string& u : c.unknown) expected += "Error: TestCaller: unknown annotation " + u + "\n";
        EXPECT_EQ(err, expected) << shown;
    }
}

TEST(VariantCallAlgo, DefaultsIgnoreCallerBoundBuilders) {
    TestBuilders builders;
    AlgoContext ctx;
    TestCaller caller(&ctx);
    // AN is served only by the builder bound to TestCaller, which the base
    // constructor does not see yet.
    EXPECT_EQ(caller.infoAnnotations.count("AN"), 0u);
    EXPECT_TRUE(caller.addInfoAnnotation("AN"));
    EXPECT_FALSE(caller.addInfoAnnotation("ZZ_FMT"));
    EXPECT_TRUE(caller.addFormatAnnotation("ZZ_FMT"));
    EXPECT_FALSE(caller.removeFormatAnnotation("AC"));
    EXPECT_TRUE(caller.removeInfoAnnotation("ZZ_OWN")) << "known but not selected: removing is no error";

    // Another algo class does not get the bound builder at all.
    class OtherCaller : public VariantCallAlgo {
    public:
        using VariantCallAlgo::VariantCallAlgo;
        Algo::Engine* newEngine(AlgoContext*, int) override { return nullptr; }
    } other(&ctx, "OtherCaller");
    EXPECT_FALSE(other.addInfoAnnotation("ZZ_OWN"));
}

TEST(VariantCallAlgo, OneAnnotatorPerBuilderHoldsAllItsNames) {
    TestBuilders builders;
    AlgoContext ctx;
    TestCaller caller(&ctx);
    caller.setAnnotations({"none", "AC", "MQ0", "ZZ_FMT", "ZZ_OWN"});
    caller.emitMode = EMIT_GVCF;
    caller.initAnnotators();
    ASSERT_EQ(caller.annotators.size(), 2u);
    Annotator* generic = nullptr;
    Annotator* own = nullptr;
    for (const auto& a : caller.annotators) (a->rows == kGenericRows ? generic : own) = a.get();
    ASSERT_TRUE(generic && own);
    EXPECT_EQ(generic->infoNames, (std::set<std::string>{"AC", "MQ0"}));
    EXPECT_EQ(generic->formatNames, (std::set<std::string>{"ZZ_FMT"}));
    EXPECT_EQ(own->infoNames, (std::set<std::string>{"ZZ_OWN"}));
    EXPECT_TRUE(own->formatNames.empty());
    EXPECT_TRUE(generic->gvcf && own->gvcf);
    // Each annotator added the rows of its selected keys, and only those.
    std::string text = headerText(caller.header);
    for (const char* id : {"INFO=<ID=AC,", "INFO=<ID=MQ0,", "FORMAT=<ID=ZZ_FMT,", "INFO=<ID=ZZ_OWN,"})
        EXPECT_NE(text.find(id), std::string::npos) << id;
    for (const char* id : {"INFO=<ID=DP,", "FORMAT=<ID=DP,", "INFO=<ID=AN,"})
        EXPECT_EQ(text.find(id), std::string::npos) << id;
}

// ---------------------------------------------------------------------------
// Split configuration

TEST(VariantCallAlgo, SplitConfigFiles) {
    using Groups = std::map<std::string, std::vector<std::string>>;
    struct Case {
        const char* text;
        Groups groups;
        const char* message;   // printed before the failure, "" for none
        bool gzipped = false;  // read through the gzip stream whatever the name
    } cases[] = {
        {"g1\tS1\n\tS2\ng2\tS3\n", {{"g1", {"S1", "S2"}}, {"g2", {"S3"}}}, ""},
        {"# groups\ng1\tS1\t\tS2\t\n\n\t\t\n#\tS9\ng1\tS3\n", {{"g1", {"S1", "S2", "S3"}}}, ""},
        {"g1\n", {{"g1", {}}}, ""},
        {"g2\tS2\ng1\tS1", {{"g1", {"S1"}}, {"g2", {"S2"}}}, ""},
        {"# comment\n\tS1\ng1\tS2\n", {}, "Error: TestCaller: Missing split group name at line 2 in file "},
        {"g1\tS1\r\n\tS2\r\n", {{"g1", {"S1", "S2"}}}, ""},
        {"g1\tS1\n\tS2\ng2\tS3\n", {{"g1", {"S1", "S2"}}, {"g2", {"S3"}}}, "", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("split.txt"), c.text);
        if (c.gzipped) {
            runOk({"gzip", dir.file("split.txt")});
            ASSERT_EQ(rename(dir.file("split.txt.gz").c_str(), dir.file("split.txt").c_str()), 0);
        }
        AlgoContext ctx;
        TestCaller caller(&ctx);
        testing::internal::CaptureStderr();
        std::string failure = failureOf([&] { caller.loadSplitConfig(dir.file("split.txt")); });
        std::string err = testing::internal::GetCapturedStderr();
        if (*c.message) {
            EXPECT_EQ(err, c.message + dir.file("split.txt") + "\n") << c.text;
            EXPECT_EQ(failure, "Error: TestCaller: failed to load split config file " + dir.file("split.txt"));
            continue;
        }
        EXPECT_EQ(failure, "(no failure)") << c.text;
        EXPECT_EQ(caller.splitGroups, c.groups) << c.text;
        // The groups' outputs are outputs of the algo.
        for (const auto& g : c.groups)
            EXPECT_EQ(std::count(caller.outputPaths.begin(), caller.outputPaths.end(), g.first), 1) << g.first;
    }
    AlgoContext ctx;
    TestCaller caller(&ctx);
    EXPECT_EQ(failureOf([&] { caller.loadSplitConfig("/nonexistent/split.txt"); }),
              "Error: TestCaller: failed to open split config file /nonexistent/split.txt, No such file or directory");
}

TEST(VariantCallAlgo, SplitGroupMessagesComeBeforeOneFailure) {
    using Groups = std::map<std::string, std::vector<std::string>>;
    struct Case {
        Groups groups;  // group names are file names in the test's directory
        std::vector<std::string> messages;
    } cases[] = {
        {{{"a.vcf", {"S1", "S3"}}, {"b.vcf", {"S3"}}},
         {"sample name 'S3' in both split group 'b.vcf' and 'a.vcf'", "sample name 'S2' not in any split group"}},
        {{{"a.vcf", {}}, {"b.vcf", {"S1", "S2", "S9", "S3"}}},
         {"empty split group 'a.vcf'", "unknown sample name 'S9' in split group 'b.vcf'"}},
        {{{"a.vcf", {"S2"}}, {"b.vcf", {"S3", "S1"}}}, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        AlgoContext ctx;
        TestCaller caller(&ctx);
        VCFHeader header;
        for (const char* s : {"S1", "S2", "S3"}) header.addSample(s);
        Groups groups;
        for (const auto& [g, samples] : c.groups) groups[dir.file(g)] = samples;
        std::unique_ptr<GVCFWriter> writer;
        testing::internal::CaptureStderr();
        std::string failure =
            failureOf([&] { writer = caller.createWriter("TestCaller", dir.file("out.vcf"), groups, header, {}); });
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (const std::string& m : c.messages) {
            std::string text = m;
            for (const auto& g : c.groups)
                for (size_t at; (at = text.find("'" + g.first + "'")) != std::string::npos;)
                    text.replace(at + 1, g.first.size(), dir.file(g.first));
            expected += "Error: TestCaller: " + text + "\n";
        }
        EXPECT_EQ(err, expected);
        if (c.messages.empty()) {
            ASSERT_EQ(failure, "(no failure)");
            auto* split = dynamic_cast<VCFSplitWriter*>(writer.get());
            ASSERT_NE(split, nullptr);
            // Group order is map order; S1 is column 0, S2 column 1, S3 column 2.
            EXPECT_EQ(split->smgrps,
                      (std::vector<int>{1, 0 | VCFSplitWriter::kLastColumn, 1 | VCFSplitWriter::kLastColumn}));
            int cursor = 0;
            EXPECT_NE(header.findDefinition("INFO", "RECID", cursor), nullptr);
            writer->close();
        } else {
            EXPECT_EQ(failure, "Error: TestCaller: split group configuration error");
        }
    }
    // Without groups, or for a sharded run's partial output, the writer is a
    // plain GVCF writer.
    TempDir dir;
    AlgoContext ctx;
    TestCaller caller(&ctx);
    VCFHeader header;
    header.addSample("S1");
    GenomeIndex::Param sharded;
    sharded.uncompacted = true;
    for (const auto& [groups, param] :
         std::vector<std::pair<Groups, GenomeIndex::Param>>{{{}, {}}, {{{dir.file("a.vcf"), {"S1"}}}, sharded}}) {
        std::unique_ptr<GVCFWriter> w = caller.createWriter("TestCaller", dir.file("out.vcf"), groups, header, param);
        EXPECT_EQ(dynamic_cast<VCFSplitWriter*>(w.get()), nullptr);
        w->close();
    }
}

// ---------------------------------------------------------------------------
// Command line

TEST(VariantCallAlgo, CommandLineLineHidesUrlCredentials) {
    AlgoContext ctx;
    ctx.commandLine = "olvex -t 2 -i https://***@host/in.bam";
    TestCaller caller(&ctx);
    Words w({"TestCaller", "--dbsnp", "https://bob:secret@host/db.vcf.gz?X-Amz-Signature=abc&v=1", "out.vcf"});
    caller.setCommandLine(w.argc(), w.argv.data());
    int cursor = 0;
    const VCFHeader::Definition* d = caller.header.findDefinition("ZelkorinCommandLine.TestCaller", nullptr, cursor);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, "TestCaller");
    ASSERT_EQ(d->attributes.size(), 3u);
    EXPECT_EQ(d->attributes[0].rfind("Version=\"olvex-", 0), 0u) << d->attributes[0];
    EXPECT_TRUE(std::regex_match(d->attributes[1],
                                 std::regex("Date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"")))
        << d->attributes[1];
    EXPECT_EQ(d->attributes[2],
              "CommandLine=\"olvex -t 2 -i https://***@host/in.bam --algo TestCaller --dbsnp "
              "https://***@host/db.vcf.gz?X-Amz-Signature=***&v=1 out.vcf\"");
}

// ---------------------------------------------------------------------------
// Model parameters

// A caller whose option table holds the base's options and one path option
// of its own.
struct ModelCase {
    std::string payload;
    std::vector<std::string> words;     // after the algo name; "MODEL" stands for the model's path
    std::vector<std::string> expected;  // the words afterwards, or empty when creation fails
    std::string failure;                // "MODEL" stands for the path
};

class ModelCaller : public TestCaller {
public:
    explicit ModelCaller(AlgoContext* ctx) : TestCaller(ctx, "ModelCaller") {
        options.text("dbsnp", dbsnpPath, "dbSNP file")
            .letter('d')
            .real("call_conf", callConf, "Call confidence level (default: 30)")
            .kind(NumberKind::phredConfidence())
            .real("emit_conf", emitConf, "Emit confidence level (default: 30)")
            .kind(NumberKind::phredConfidence())
            .text("given", givenPath, "Given alleles")
            .text("split_by_sample", split, "Split file")
            .flag("merge", merge, "Merge")
            .text("out_log", log, "A log file of this caller")
            .readsFile()
            .flag("quiet", quiet, "No messages")
            .letter('q')
            .integer("min_depth", minDepth, "Minimum depth")
            .kind(NumberKind::count())
            .letter('m');
    }
    AlgoOptions options;
    std::string givenPath, split, log;
    bool merge = false, quiet = false;
    int minDepth = 0;
};

std::string replaced(std::string s, const std::string& path) {
    for (size_t at; (at = s.find("MODEL")) != std::string::npos;) s.replace(at, 5, path);
    return s;
}

TEST(VariantCallAlgo, ModelWordsStandWhereTheModelWasNamed) {
    const std::string splice = R"({"algo_name":"ModelCaller","algo_param":"--call_conf 20 --emit_conf 10"})";
    const std::string incompatible = "Error: ModelCaller: Incompatible model file MODEL";
    auto refused = [&](const std::string& params) {
        return ModelCase{R"({"algo_param":")" + params + R"("})", {"--model", "MODEL", "out.vcf"}, {}, incompatible};
    };
    const ModelCase cases[] = {
        {splice,
         {"--model", "MODEL", "--emit_conf", "15", "out.vcf"},
         {"--call_conf", "20", "--emit_conf", "10", "--emit_conf", "15", "out.vcf"},
         ""},
        {splice, {"out.vcf", "--model=MODEL"}, {"out.vcf", "--call_conf", "20", "--emit_conf", "10"}, ""},
        {splice, {"--emit_conf", "15", "out.vcf"}, {"--emit_conf", "15", "out.vcf"}, ""},
        {R"({"algo_param":"-qm 3 --min_d=4 -m5 --quiet"})",
         {"--model", "MODEL", "out.vcf"},
         {"-qm", "3", "--min_d=4", "-m5", "--quiet", "out.vcf"},
         ""},
        {R"({"model_ID":""})", {"--model", "MODEL", "out.vcf"}, {"out.vcf"}, ""},
        {splice, {"out.vcf", "--model"}, {}, "Error: ModelCaller: Missing model file name"},
        {R"({"algo_name":"Other","algo_param":"--call_conf 20"})", {"--model", "MODEL", "x"}, {}, incompatible},
        {R"({"algo_name":7})", {"--model", "MODEL", "x"}, {}, incompatible},
        {R"({"model_ID":"a\nb"})", {"--model", "MODEL", "x"}, {}, incompatible},
        refused("--dbsnp /tmp/x.vcf"),
        refused("-d /tmp/x.vcf"),
        refused("--dbs /tmp/x.vcf"),
        refused("--given=/tmp/x.vcf"),
        refused("--split_by_sample /tmp/s.txt"),
        refused("--merge"),
        refused("--model /tmp/m.bin"),
        refused("--out_log /tmp/log"),
        refused("-qd /tmp/x.vcf"),
        refused("other.vcf"),
        refused("--call_conf 20 "),
        refused("--call_conf"),
        refused("--"),
        refused("--zz_unknown 1"),
    };
    for (const ModelCase& c : cases) {
        TempDir dir;
        const std::string model = dir.file("m.bin");
        ASSERT_TRUE(writeModelFile(model, "#test model", c.payload));
        std::vector<std::string> words = {"ModelCaller"};
        for (const std::string& w : c.words) words.push_back(replaced(w, model));
        Words argv(words);
        AlgoContext ctx;
        ModelCaller caller(&ctx);
        int argc = argv.argc();
        char** av = argv.argv.data();
        testing::internal::CaptureStderr();
        std::string failure = failureOf([&] { caller.loadModel(argc, av, caller.options); });
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.failure.empty()) {
            EXPECT_EQ(failure, replaced(c.failure, model)) << c.payload;
            continue;
        }
        ASSERT_EQ(failure, "(no failure)") << c.payload << err;
        std::vector<std::string> expected = {"ModelCaller"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(wordsOf(argc, av), expected) << c.payload;
        EXPECT_EQ(av[argc], nullptr);
        // The taken words are listed.
        if (c.payload.find("algo_param") != std::string::npos && wordsOf(argc, av) != words) {
            EXPECT_NE(err.find("ModelCaller: options from model file " + model + ": "), std::string::npos) << err;
        }
    }
}

// The model's words are defaults: an option the command line gives too
// takes the command line's value, before or after the model; given twice
// with different values by the command line, or by the model, it is
// refused.
TEST(VariantCallAlgo, SplicedWordsGiveWayToTheCommandLine) {
    const struct {
        const char* label;
        std::string params;
        std::vector<std::string> words;  // MODEL stands for the model file
        double callConf, emitConf;
        std::string failure;
    } cases[] = {
        {"after the model", "--call_conf 20 --emit_conf 10", {"--model", "MODEL", "--emit_conf", "15"}, 20, 15, ""},
        {"before the model", "--call_conf 20 --emit_conf 10", {"--emit_conf", "15", "--model", "MODEL"}, 20, 15, ""},
        {"joined form", "--call_conf=20 --emit_conf=10", {"--emit_conf=15", "--model=MODEL"}, 20, 15, ""},
        {"alike", "--call_conf 20 --emit_conf 10", {"--model", "MODEL", "--emit_conf", "10"}, 20, 10, ""},
        {"twice on the command line",
         "--call_conf 20",
         {"--emit_conf", "15", "--model", "MODEL", "--emit_conf", "16"},
         0,
         0,
         "ModelCaller: --emit_conf is given twice, as \"15\" and as \"16\": it takes one value"},
        {"twice in the model",
         "--emit_conf 10 --emit_conf 12",
         {"--model", "MODEL"},
         0,
         0,
         "ModelCaller: --emit_conf is given twice, as \"10\" and as \"12\": it takes one value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string model = dir.file("m.bin");
        ASSERT_TRUE(writeModelFile(model, "", R"({"algo_name":"ModelCaller","algo_param":")" + c.params + R"("})"));
        std::vector<std::string> words = {"ModelCaller"};
        for (const std::string& w : c.words) words.push_back(replaced(w, model));
        words.push_back("out.vcf");
        Words argv(words);
        AlgoContext ctx;
        ModelCaller caller(&ctx);
        int argc = argv.argc();
        char** av = argv.argv.data();
        testing::internal::CaptureStderr();
        caller.loadModel(argc, av, caller.options);
        testing::internal::GetCapturedStderr();
        if (!c.failure.empty()) {
            EXPECT_EQ(failureOf([&] { caller.options.parse(caller, argc, av); }), c.failure);
            continue;
        }
        ASSERT_TRUE(caller.options.parse(caller, argc, av));
        EXPECT_EQ(caller.callConf, c.callConf);
        EXPECT_EQ(caller.emitConf, c.emitConf);
        EXPECT_EQ(caller.options.args(), std::vector<std::string>{"out.vcf"});
        EXPECT_EQ(caller.modelPath, model);
    }
}

TEST(VariantCallAlgo, ModelIdLineKeepsItsFullText) {
    TempDir dir;
    const std::string model = dir.file("m.bin");
    const std::string id = "model-" + std::string(2000, 'x') + "-end";
    ASSERT_TRUE(writeModelFile(model, "#h", R"({"model_ID":")" + id + R"(","algo_param":"--call_conf 5"})"));
    Words argv({"ModelCaller", "--model", model, "out.vcf"});
    AlgoContext ctx;
    ModelCaller caller(&ctx);
    int argc = argv.argc();
    char** av = argv.argv.data();
    testing::internal::CaptureStderr();
    caller.loadModel(argc, av, caller.options);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(caller.modelId, id);
    int cursor = 0;
    const char* value = caller.header.findMeta("ZelkorinModelID", cursor);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), id);
    EXPECT_EQ(caller.modelParams, (std::vector<std::string>{"--call_conf", "5"}));
}

TEST(VariantCallAlgo, ModelFilesThatCannotBeUsed) {
    TempDir dir;
    const std::string bad = dir.file("bad.bin");
    ASSERT_TRUE(writeModelFile(bad, "", "{\"algo_param\": "));
    const std::string text = dir.file("plain.txt");
    writeFile(text, "not a model\n");
    struct Case {
        std::string path;
        bool invalidArgument;  // the base's own message; else the JSON parser's
    } cases[] = {{bad, false}, {text, true}, {dir.file("missing.bin"), true}};
    for (const Case& c : cases) {
        Words argv({"ModelCaller", "--model=" + c.path, "out.vcf"});
        AlgoContext ctx;
        ModelCaller caller(&ctx);
        int argc = argv.argc();
        char** av = argv.argv.data();
        testing::internal::CaptureStderr();
        try {
            caller.loadModel(argc, av, caller.options);
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalidArgument) << c.path;
            EXPECT_EQ(std::string(e.what()), "Error: ModelCaller: Failed to load from model file " + c.path);
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.invalidArgument) << c.path << ": " << e.what();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(argc, 3) << "a failed model leaves the words alone";
    }
}

// ---------------------------------------------------------------------------
// Merge mode and report

TEST(VariantCallAlgo, MergeJoinsPartialsAndReportsTheirSizes) {
    TempDir dir;
    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::vector<std::string> bodies = {"c1\t10\t.\tA\tG\t50\tPASS\t.\n",
                                             "c1\t20\t.\tC\tT\t50\tPASS\t.\nc1\t30\t.\tG\tA\t50\tPASS\t.\n"};
    std::vector<std::string> partials;
    for (size_t i = 0; i < bodies.size(); ++i) {
        partials.push_back(dir.file("p" + std::to_string(i) + ".vcf"));
        writeFile(partials.back(), head + bodies[i]);
        indexVCFFile(partials.back().c_str(), nullptr, nullptr);
    }
    AlgoContext ctx;
    ctx.mode = NON_TRAVERSAL_MODE;
    TestCaller caller(&ctx);
    caller.outputPath = dir.file("out.vcf");
    caller.mergePartials(partials);
    EXPECT_EQ(caller.writer, nullptr);
    EXPECT_EQ(readFile(caller.outputPath), head + bodies[0] + bodies[1]);
    caller.open();  // non-traversal: nothing more
    caller.close();
    EXPECT_EQ(readFile(caller.outputPath), head + bodies[0] + bodies[1]);

    std::map<std::string, std::vector<std::string>> stats;
    caller.report(stats);
    EXPECT_EQ(stats["input file size"], (std::vector<std::string>{std::to_string((head + bodies[0]).size()),
                                                                  std::to_string((head + bodies[1]).size())}));
    EXPECT_EQ(stats["output file size"],
              std::vector<std::string>{std::to_string((head + bodies[0] + bodies[1]).size())});

    // Nothing merged: the input key is there all the same.
    TestCaller fresh(&ctx);
    fresh.outputPath = dir.file("never.vcf");
    std::map<std::string, std::vector<std::string>> none;
    fresh.report(none);
    EXPECT_EQ(none.count("input file size"), 1u);
    EXPECT_TRUE(none["input file size"].empty());
    EXPECT_EQ(none["output file size"], std::vector<std::string>{"-1"});
}

TEST(VariantCallAlgo, MergeWithSplitGroupsTakesTheFirstPartialsHeader) {
    TempDir dir;
    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    const std::vector<std::string> bodies = {"c1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t1/1\n",
                                             "c1\t20\trs2\tC\tT\t40\tPASS\tDP=5\tGT\t0/0\t0/1\n"};
    std::vector<std::string> partials;
    for (size_t i = 0; i < bodies.size(); ++i) {
        partials.push_back(dir.file("p" + std::to_string(i) + ".vcf"));
        writeFile(partials.back(), head + bodies[i]);
        indexVCFFile(partials.back().c_str(), nullptr, nullptr);
    }
    writeFile(dir.file("split.txt"), dir.file("g1.vcf") + "\tS2\n" + dir.file("g2.vcf") + "\tS1\n");
    AlgoContext ctx;
    ctx.mode = NON_TRAVERSAL_MODE;
    TestCaller caller(&ctx);
    caller.outputPath = dir.file("out.vcf");
    caller.loadSplitConfig(dir.file("split.txt"));
    caller.mergePartials(partials);
    auto records = [](const std::string& text) {
        std::string out;
        for (const std::string& l : splitLines(text))
            if (!l.empty() && l[0] != '#') out += l + "\n";
        return out;
    };
    EXPECT_EQ(records(readFile(dir.file("out.vcf"))),
              "c1\t10\t.\tA\tG\t50\tPASS\tRECID=0\nc1\t20\trs2\tC\tT\t40\tPASS\tRECID=1;DP=5\n");
    EXPECT_EQ(records(readFile(dir.file("g1.vcf"))),
              "c1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT\t1/1\nc1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/1\n");
    EXPECT_EQ(records(readFile(dir.file("g2.vcf"))),
              "c1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT\t0/1\nc1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/0\n");
    std::string g1 = readFile(dir.file("g1.vcf"));
    EXPECT_NE(g1.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS2\n"), std::string::npos) << g1;
    EXPECT_NE(g1.find("##INFO=<ID=RECID,Number=1,Type=Integer,Description=\"ID to link records split by sample\">"),
              std::string::npos)
        << g1;
}

TEST(VariantCallAlgo, FailedMergeLeavesNoOutput) {
    TempDir dir;
    const std::string vcf =
        "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t10\t.\tA\tG\t50\t.\t.\n";
    writeFile(dir.file("p0.vcf"), vcf);
    indexVCFFile(dir.file("p0.vcf").c_str(), nullptr, nullptr);
    writeFile(dir.file("p1.vcf"), vcf);  // no index
    AlgoContext ctx;
    ctx.mode = NON_TRAVERSAL_MODE;
    TestCaller caller(&ctx);
    caller.outputPath = dir.file("out.vcf");
    testing::internal::CaptureStderr();
    std::string failure = failureOf([&] { caller.mergePartials({dir.file("p0.vcf"), dir.file("p1.vcf")}); });
    testing::internal::GetCapturedStderr();
    EXPECT_NE(failure, "(no failure)");
    EXPECT_FALSE(std::ifstream(caller.outputPath).good()) << "a half-joined output was left";
}

}  // namespace

}  // namespace VariantCallAlgo_test

/*
 * Checks the Algo base class, the registry that builders join, and the help printer, mostly
 * through a tiny probe algo. Constructors and destructors of the probe and its engine adjust one
 * global counter object, so a test can tell from a number whether something was leaked or deleted.
 * Builders enter a process-wide registry when constructed and leave it when destroyed, which is
 * why tests keep them as locals and pick names unlikely to clash. Output is checked by capturing
 * stderr around a help call and comparing the text.
 */
#include "algo/Algo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/OptionTable.h"
#include "support/TestSupport.h"

namespace Algo_test {

using olvex::test::TempDir;

namespace {

// A minimal algo: counts its lives and engine lives, prints one option in
// help mode and records its first operand otherwise.
struct Counters {
    // Goes up in the constructor and down in the destructor, so zero means that no probe algo is
    // alive.
    int algos = 0;
    int engines = 0;
    // Grows and is not reset, so a test has to compare it with a value read beforehand.
    int helpConstructions = 0;
};
// Shared by the tests of one process: a test that expects an exact live count relies on earlier
// ones having destroyed their objects.
Counters counters;

class MiniAlgo : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, Algo* algo) : Algo::Engine(ctx, algo) { ++counters.engines; }
        ~Engine() override { --counters.engines; }
        void step(uint32_t, uint32_t) override {}
        // The caller owns the returned object and must delete it or pass it to accumulate, which
        // does so.
        Algo::Result* stop() override { return new Algo::Result; }
    };

    MiniAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        ++counters.algos;
        // Admits traversal alone; modeError overwrites this after construction to try other masks.
        modeMask = modeBit(TRAVERSAL_MODE);
        AlgoOptions options;
        options.flag("flag", flag, "A flag").letter('f').outputs(0, 1);
        // Counted ahead of parse, because a false return from parse leaves the constructor early.
        if (ctx->mode == HELP_MODE) ++counters.helpConstructions;
        // Returning here still yields a complete object with an empty operand, so the destructor
        // runs later and the live count stays balanced.
        if (!options.parse(*this, argc, argv)) return;
        if (!options.args().empty()) operand = options.args().front();
    }
    ~MiniAlgo() override { --counters.algos; }
    // Takes ownership of the result; nothing is gathered from it.
    void accumulate(const Shard*, Algo::Result* result) override { delete result; }
    Algo::Engine* newEngine(AlgoContext* ctx, int) override { return new Engine(ctx, this); }

    bool flag = false;
    std::string operand;
};

// Behaves like its base but is a distinct type, so a dynamic_cast can tell which of two builders
// made an object.
class OtherAlgo : public MiniAlgo {
public:
    using MiniAlgo::MiniAlgo;
};

// Gives the message that open() throws for this mask and mode, or an empty string when open()
// accepts them. Other exception types pass through to the test.
std::string modeError(int mask, int mode) {
    AlgoContext ctx;
    ctx.mode = mode;
    // A std::string rather than a literal, because argv needs writable characters.
    std::string name = "Probe";
    char* argv[] = {name.data(), nullptr};
    MiniAlgo algo(&ctx, 1, argv);
    algo.modeMask = mask;
    try {
        algo.open();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A known mode whose bit is absent from the mask is reported by name, while a number outside the
// known modes is reported as unknown. The rows with mask -1 have all bits set, so their error can
// come only from the mode number: a mask test alone would let them through.
TEST(Algo, OpenChecksTheRunMode) {
    struct Case {
        int mask, mode;
        const char* expected;
    } cases[] = {
        {modeBit(0), 0, ""},
        {modeBit(0) | modeBit(1) | modeBit(2), 2, ""},
        {modeBit(1), 1, ""},
        {modeBit(0), 2, "Error: Algo Probe does not support non-traversal mode"},
        {modeBit(0), 1, "Error: Algo Probe does not support sharded traversal mode"},
        {modeBit(1) | modeBit(2), 0, "Error: Algo Probe does not support traversal mode"},
        {7, 5, "Error: Algo Probe unknown mode 5"},
        {7, 31, "Error: Algo Probe unknown mode 31"},
        {-1, -1, "Error: Algo Probe unknown mode -1"},
        {-1, 40, "Error: Algo Probe unknown mode 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(modeError(c.mask, c.mode), c.expected) << c.mask << " " << c.mode;
}

TEST(Algo, BaseDefaults) {
    AlgoContext ctx;
    std::string name = "Mini";
    char* argv[] = {name.data(), nullptr};
    {
        MiniAlgo algo(&ctx, 1, argv);
        EXPECT_EQ(algo.name, "Mini");
        EXPECT_EQ(algo.ctx, &ctx);
        EXPECT_TRUE(algo.skipNoCoor());
        std::map<std::string, std::vector<std::string>> stats;
        algo.report(stats);
        EXPECT_TRUE(stats.empty());

        // The engine gets its own copy of the context, so setting a shard range here leaves the
        // algo's context untouched.
        AlgoContext threadCtx = ctx;
        threadCtx.shard.start = 1000;
        threadCtx.shard.end = 2500;
        Algo::Engine* engine = algo.newEngine(&threadCtx, 0);
        EXPECT_EQ(counters.engines, 1);
        // The range stays at zero until start() takes it from the shard, here 1000 to 2500.
        EXPECT_EQ(engine->needFrom, 0u);
        EXPECT_EQ(engine->needTo, 0u);
        engine->start();
        EXPECT_EQ(engine->needFrom, 1000u);
        EXPECT_EQ(engine->needTo, 2500u);
        std::unique_ptr<Algo::Result> result(engine->stop());
        EXPECT_EQ(result->memoryUsage(), 1024u);
        algo.releaseEngine(engine);
        EXPECT_EQ(counters.engines, 0);
        // Releasing null must be harmless.
        algo.releaseEngine(nullptr);
    }
    // Checked outside the inner block, since the algo is destroyed at its closing brace.
    EXPECT_EQ(counters.algos, 0);
}

TEST(Algo, RunModeNames) {
    EXPECT_STREQ(runModeName(0), "traversal");
    EXPECT_STREQ(runModeName(1), "sharded traversal");
    EXPECT_STREQ(runModeName(2), "non-traversal");
    // A mode without a name gives null, so a caller must test the pointer before printing it.
    EXPECT_EQ(runModeName(31), nullptr);
}

// True when `got` equals `pattern` with every X standing for one character
// of [A-Za-z0-9] (what a unique name puts in place of its six X).
bool matchesPattern(const std::string& got, const std::string& pattern) {
    // Equal lengths keep the index into pattern within bounds below.
    if (got.size() != pattern.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        // The cast matters because isalnum is undefined for negative char values. As an example,
        // out_aB3dE9.bam matches out_XXXXXX.bam, but out_aB3-E9.bam does not.
        if (pattern[i] == 'X' ? !isalnum(static_cast<unsigned char>(got[i])) : got[i] != pattern[i]) return false;
    }
    return true;
}

struct TempCase {
    bool withTempDir;
    int seq;  // -1: Algo::tempfile, else Algo::Engine::tempfile of that shard
    std::string name;
    // Length of the ending kept after the unique part: 7 for .vcf.gz splits calls.vcf.gz into
    // calls and .vcf.gz, and 0 means that there is no ending.
    int slen;
    // X = any unique character. A name other than `name` is a file created
    // empty and private.
    std::string expected;
};

TEST(Algo, TempfileNaming) {
    TempDir dir;
    const std::string temp = dir.file("tmp"), out = dir.file("out");
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    // Must exist beforehand, because shard parts without a temporary directory are created inside
    // it.
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const TempCase cases[] = {
        {false, -1, "/data/out/calls.vcf.gz", 7, "/data/out/calls.vcf.gz"},
        {false, -1, "calls.vcf.gz", 7, "calls.vcf.gz"},
        {true, -1, "/data/out/calls.vcf.gz", 7, temp + "/calls_XXXXXX.vcf.gz"},
        {true, -1, "out.bam", 4, temp + "/out_XXXXXX.bam"},
        {true, -1, "rel/dir/table", 0, temp + "/table_XXXXXX"},
        // Without a temporary directory a shard's part lies beside its
        // output, never at a name the output and the shard alone give.
        {false, 12, out + "/out.vcf.gz", 7, out + "/out_12_XXXXXX.vcf.gz"},
        {false, 0, out + "/x.bam", 4, out + "/x_0_XXXXXX.bam"},
        {false, 3, out + "/metrics", 0, out + "/metrics_3_XXXXXX"},
        {true, 12, "/data/out/out.vcf.gz", 7, temp + "/out_12_XXXXXX.vcf.gz"},
        {true, 3, "metrics", 0, temp + "/metrics_3_XXXXXX"},
    };
    for (const auto& c : cases) {
        AlgoContext ctx;
        if (c.withTempDir) ctx.tempDir = temp;
        std::string got;
        if (c.seq < 0) {
            got = Algo::tempfile(ctx.tempDir, c.name, c.slen);
        } else {
            std::string name = "Mini";
            char* argv[] = {name.data(), nullptr};
            MiniAlgo algo(&ctx, 1, argv);
            AlgoContext threadCtx;  // the engine's own context has no temp dir
            threadCtx.shard.seq = c.seq;
            // Rows with a temporary directory expect a path under it although threadCtx has none,
            // so the engine has to find it through the algo's context.
            MiniAlgo::Engine engine(&threadCtx, &algo);
            got = engine.tempfile(c.name, c.slen);
        }
        // The name came back unchanged, so there is no created file to inspect; /data/out need not
        // even exist.
        if (c.expected == c.name) {
            EXPECT_EQ(got, c.expected) << c.name;
            continue;
        }
        EXPECT_TRUE(matchesPattern(got, c.expected)) << got;
        struct stat st;
        // Fatal on failure, as the checks below would otherwise read an unfilled st.
        ASSERT_EQ(stat(got.c_str(), &st), 0) << got;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file type bits, leaving the permissions: read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << got;
        EXPECT_EQ(st.st_size, 0);
    }
}

TEST(Algo, TempfileNamesAreUnique) {
    TempDir dir;
    std::set<std::string> names;
    // Same directory and name on each call; the set drops repeats, so 64 entries mean that no two
    // results were equal.
    for (int i = 0; i < 64; ++i) names.insert(Algo::tempfile(dir.path(), "/o/calls.vcf.gz", 7));
    EXPECT_EQ(names.size(), 64u);
}

// A missing directory and a regular file used as a directory fail with different system errors.
// The message shows the path with its six X still in place and ends in a newline.
TEST(Algo, TempfileReportsCreationFailure) {
    TempDir dir;
    olvex::test::writeFile(dir.file("plain"), "x");
    struct Case {
        std::string tempDir, expected;
    } cases[] = {
        {dir.file("missing"), "Error: Failed to create temporary file " + dir.file("missing") +
                                  "/calls_XXXXXX.vcf.gz: No such file or directory\n"},
        {dir.file("plain"),
         "Error: Failed to create temporary file " + dir.file("plain") + "/calls_XXXXXX.vcf.gz: Not a directory\n"},
    };
    for (const auto& c : cases) {
        try {
            std::string got = Algo::tempfile(c.tempDir, "/o/calls.vcf.gz", 7);
            ADD_FAILURE() << "returned " << got;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

TEST(Algo, TempfileNameMustBeLongerThanItsSuffix) {
    TempDir dir;
    // The part after the last slash is exactly the 7 characters of the suffix, leaving no stem;
    // the long directory must not count towards the length.
    EXPECT_THROW(Algo::tempfile(dir.path(), "/data/long/dir/.vcf.gz", 7), std::invalid_argument);
    EXPECT_THROW(Algo::tempfile(dir.path(), "gz", 7), std::invalid_argument);
    AlgoContext ctx;
    std::string name = "Mini";
    char* argv[] = {name.data(), nullptr};
    MiniAlgo algo(&ctx, 1, argv);
    MiniAlgo::Engine engine(&ctx, &algo);
    // The engine's variant keeps the same rule: .bam is 4 characters long and the suffix takes all
    // 4.
    EXPECT_THROW(engine.tempfile(".bam", 4), std::invalid_argument);
}

// A leading underscore hides an algo; one further along does not, and null or empty text leaves it
// visible.
TEST(AlgoBuilder, VisibilityText) {
    struct Case {
        const char* text;
        bool visible;
    } cases[] = {{"", true}, {nullptr, true}, {"shown", true}, {"x_", true}, {"_", false}, {"_hidden", false}};
    for (const auto& c : cases) {
        TemplateAlgoBuilder<MiniAlgo> b("ZzVisibilityProbe", c.text);
        EXPECT_EQ(b.isVisible(), c.visible) << (c.text ? c.text : "(null)");
    }
    // Each loop pass destroyed its builder, which took the entry out again.
    EXPECT_EQ(algoRegistry().count("ZzVisibilityProbe"), 0u);
}

TEST(AlgoBuilder, RegistryCreatesReplacesAndForgets) {
    auto& registry = algoRegistry();
    {
        TemplateAlgoBuilder<MiniAlgo> first("ZzMini", "");
        // The registry holds the builder's address, not a copy, so an entry is usable only while
        // its builder lives.
        ASSERT_EQ(registry.at("ZzMini"), &first);
        AlgoContext ctx;
        std::vector<std::string> args = {"ZzMini", "-f", "out.txt"};
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change or go away while
        // argv is in use.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::unique_ptr<Algo> algo(registry.at("ZzMini")->create(&ctx, 3, argv.data()));
        auto* mini = dynamic_cast<MiniAlgo*>(algo.get());
        ASSERT_NE(mini, nullptr);
        EXPECT_EQ(mini->name, "ZzMini");
        EXPECT_TRUE(mini->flag);
        EXPECT_EQ(mini->operand, "out.txt");
        {
            TemplateAlgoBuilder<OtherAlgo> second("ZzMini", "");
            EXPECT_EQ(registry.at("ZzMini"), &second);
            // An argc of 1 passes the name alone, so the option and operand are ignored this time.
            std::unique_ptr<Algo> other(registry.at("ZzMini")->create(&ctx, 1, argv.data()));
            EXPECT_NE(dynamic_cast<OtherAlgo*>(other.get()), nullptr);
        }
        // The replacing builder took its entry with it; the replaced one is
        // not restored.
        EXPECT_EQ(registry.count("ZzMini"), 0u);
    }
    // The first builder was destroyed with its entry already gone, which must neither fail nor
    // bring the name back.
    EXPECT_EQ(registry.count("ZzMini"), 0u);
}

// Upper case sorts before the underscore, and that before lower case (0x5A, 0x5F, 0x7A for Z, _
// and z). The builders are made in another order, so the result cannot come from insertion order.
TEST(AlgoBuilder, RegistryIsInByteOrder) {
    TemplateAlgoBuilder<MiniAlgo> b1("zzb", ""), b2("Zzb", ""), b3("_zza", ""), b4("zza", "");
    std::vector<std::string> mine;
    // Other algos may be registered too, so the walk keeps just the four names made here.
    for (const auto& [name, builder] : algoRegistry())
        if (name == "zzb" || name == "Zzb" || name == "_zza" || name == "zza") mine.push_back(name);
    EXPECT_EQ(mine, (std::vector<std::string>{"Zzb", "_zza", "zza", "zzb"}));
}

TEST(AlgoBuilder, FrameProbeIsRegisteredHidden) {
    auto it = algoRegistry().find("FrameProbe");
    ASSERT_NE(it, algoRegistry().end());
    EXPECT_FALSE(it->second->isVisible());
}

// The lines between "Available algos:" and the hint.
std::vector<std::string> listedAlgos(const std::string& text) {
    const std::string head = "\nAvailable algos:\n";
    const std::string hint = "\nFor specific algo help information, type\n  olvex --help algo algo_name\n";
    std::vector<std::string> names;
    // The length test comes before the subtraction, which would wrap around for a text shorter
    // than head and hint together.
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + hint.size() ||
        text.compare(text.size() - hint.size(), hint.size(), hint) != 0) {
        ADD_FAILURE() << "unexpected layout:\n" << text;
        return names;
    }
    // The hint begins with its own newline, so the last name in the body still ends with one.
    std::string body = text.substr(head.size(), text.size() - head.size() - hint.size());
    size_t pos = 0;
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        std::string line = body.substr(pos, nl - pos);
        EXPECT_EQ(line.compare(0, 2, "  "), 0) << line;
        names.push_back(line.substr(2));
        pos = nl + 1;
    }
    return names;
}

TEST(AlgoHelp, ListsVisibleAlgosInByteOrder) {
    TemplateAlgoBuilder<MiniAlgo> a("ZzAlpha", ""), z("Zzzeta", "zeta"), lower("zzlower", ""), hidden("ZzHidden", "_x");
    std::string topic = "algo";
    char* argv[] = {topic.data(), nullptr};
    testing::internal::CaptureStderr();
    // With the topic as the sole argument, the call prints the whole list.
    printAlgoHelp(1, argv);
    auto names = listedAlgos(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Looking at neighbours finds all duplicates only because the names are sorted.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    // Built from the registry itself, so the comparison holds whatever else is registered.
    std::vector<std::string> visible;
    for (const auto& [name, builder] : algoRegistry())
        if (builder->isVisible()) visible.push_back(name);
    EXPECT_EQ(names, visible);
    for (const char* n : {"ZzAlpha", "Zzzeta", "zzlower"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    for (const char* n : {"ZzHidden", "FrameProbe"})
        EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// Words after the topic are handled in order, and an unknown one gets a line of its own without
// stopping the rest. Being hidden keeps an algo out of the list, yet its options still print when
// it is named.
TEST(AlgoHelp, NamedAlgosPrintTheirOptionsInHelpMode) {
    TemplateAlgoBuilder<MiniAlgo> mini("ZzMini", ""), hidden("ZzHidden", "_x");
    std::vector<std::string> words = {"algo", "NoSuch", "ZzMini", "ZzHidden", "AlsoMissing"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int before = counters.helpConstructions;
    testing::internal::CaptureStderr();
    printAlgoHelp(5, argv.data());
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "Unknown algo NoSuch\n"
              "Options for ZzMini:\n  -f, --flag            A flag\n"
              "Options for ZzHidden:\n  -f, --flag            A flag\n"
              "Unknown algo AlsoMissing\n");
    // Two of the four names exist, so two algos were constructed in help mode.
    EXPECT_EQ(counters.helpConstructions, before + 2);
    EXPECT_EQ(counters.algos, 0);  // each algo deleted after printing
}

// Stands for a builder that declines to make an algo.
class NullBuilder : public AlgoBuilder {
public:
    Algo* create(AlgoContext*, int, char**) override { return nullptr; }
};

TEST(AlgoHelp, NullCreationIsSkipped) {
    NullBuilder builder;
    // Entered by hand under a chosen name, so it must be erased by hand as well.
    algoRegistry()["ZzNull"] = &builder;
    std::vector<std::string> words = {"algo", "ZzNull"};
    char* argv[] = {words[0].data(), words[1].data(), nullptr};
    testing::internal::CaptureStderr();
    printAlgoHelp(2, argv);
    // No output at all: neither an options heading nor the message for an unknown name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Has to happen before builder goes out of scope, or the registry would keep a dangling
    // pointer for later tests to walk over.
    algoRegistry().erase("ZzNull");
}

}  // namespace

}  // namespace Algo_test

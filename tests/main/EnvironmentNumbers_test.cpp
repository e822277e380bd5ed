// Environment variables that carry a number: each is declared once as an
// EnvNumber, read whole and in range; a bad value ends the run before any
// output exists with a message naming the variable, or, where a bad value is
// documented to give the default, is ignored with a warning naming it. The
// sources are swept for every variable they read, so a number read another
// way fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/EnvNumber.h"
#include "main/RunSupport.h"

namespace EnvironmentNumbers_test {

using namespace olvex::test;
namespace fs = std::filesystem;

namespace {

// Every declaration by its name: a variable is declared once, wherever
// several sources read it.
std::map<std::string, const EnvNumber*> declared() {
    std::map<std::string, const EnvNumber*> out;
    for (const EnvNumber* e : EnvNumber::all())
        EXPECT_TRUE(out.emplace(e->name(), e).second) << e->name() << " is declared more than once";
    return out;
}

// Texts no variable takes: one that is not wholly a number, and one just
// outside the range (when the range leaves room for one).
std::vector<std::string> badTexts(const EnvNumber& e) {
    std::vector<std::string> texts = {"7x"};
    if (e.max() < LLONG_MAX) texts.push_back(std::to_string(e.max() + 1));
    if (e.min() > LLONG_MIN) texts.push_back(std::to_string(e.min() - 1));
    return texts;
}

std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The variables the documentation lists with a number are declared, each
// with its default.
TEST(EnvironmentNumbers, DocumentedVariablesAreDeclared) {
    const std::map<std::string, long long> documented = {
        {"match_error_format_top", 1},
        {"MIN_SKIP_DIST", 8192},
        {"MIN_FILL_SIZE", 0},
        {"BAMCACHE_DUMPSTAT", 0},
        {"MAX_VCF_RECORD_SIZE", 16777216},
        {"VCFCACHE_BLOCKSIZE", 16384},
        {"VCFCACHE_MINSKIP", 2000},
        {"VCF_MAX_LEN", 1048576},
        {"VCF_INDEX_TYPE", 1},
        {"cram_ref_cache_size", 16},
        {"cram_ref_cache_len_min", 16384},
        {"cram_ref_cache_total_len_max", 0},
        {"cram_index_crai_first", 1},
        {"cram_dumpstat", 0},
    };
    const auto all = declared();
    for (const auto& [name, fallback] : documented) {
        auto it = all.find(name);
        ASSERT_NE(it, all.end()) << name << " is read without a declaration";
        EXPECT_EQ(it->second->fallback(), fallback) << name;
    }
}

// Each declared variable, in this process: a bad text is refused naming the
// variable, or ignored with a warning naming it and the default kept.
TEST(EnvironmentNumbers, EveryDeclaredVariableNamesItsBadValue) {
    for (const auto& [name, e] : declared()) {
        for (const std::string& text : badTexts(*e)) {
            SCOPED_TRACE(name + "=" + text);
            setenv(name.c_str(), text.c_str(), 1);
            testing::internal::CaptureStderr();
            std::string refusal;
            long long value = 0;
            try {
                value = e->readNow();
            } catch (const std::invalid_argument& x) {
                refusal = x.what();
            }
            const std::string printed = testing::internal::GetCapturedStderr();
            unsetenv(name.c_str());
            if (e->onBad() == EnvNumber::REFUSE) {
                EXPECT_EQ(refusal, "Error: Invalid environment variable " + name + "=" + text + ": " + e->expected() +
                                       " expected");
                EXPECT_EQ(printed, "");
            } else {
                EXPECT_EQ(refusal, "");
                EXPECT_EQ(value, e->fallback());
                EXPECT_EQ(printed, "Warning: ignoring " + name + "=" + text + ", " + e->expected() + " expected\n");
            }
        }
    }
}

// Through the executable: refused values end the run at start-up with
// status 1, each named, before the output (or its folder's temporary files)
// exists.
TEST(EnvironmentNumbers, RefusedValuesEndTheRunBeforeAnyOutput) {
    std::vector<std::string> env, named;
    for (const auto& [name, e] : declared()) {
        if (e->onBad() != EnvNumber::REFUSE) continue;
        const std::string text = badTexts(*e).back();
        env.push_back(name + "=" + text);
        named.push_back("Error: Invalid environment variable " + name + "=" + text + ": " + e->expected() +
                        " expected\n");
    }
    EXPECT_GE(named.size(), 10u);
    TempDir dir;
    CommandResult r = runOlvex(
        {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--algo", "Bamsink", dir.file("out.bam")}, env);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& line : named) EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_EQ(r.err.find("cmdline:"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(dir.path()).empty());
}

// Every variable the sources read: a number goes through its declaration
// and nothing else; the others carry no number (a word, a path, a switch by
// its presence) or read the number they carry whole themselves, as said
// here. A variable read another way fails this test until it is declared or
// listed.
TEST(EnvironmentNumbers, SourcesReadNumbersOnlyThroughDeclarations) {
    const std::map<std::string, const char*> carriesNoNumber = {
        {"ZELKORIN_TMPDIR", "a folder"},
        {"ZELKORIN_JOB_TAG", "a text logged"},
        {"ZELKORIN_HOLD_AT", "a test hook's step and marker path"},
        {"ZELKORIN_CREATED_LIST", "a file the run lists what it made in"},
        {"ZELKORIN_MODEL_KEY", "a key"},
        {"TMPDIR", "a folder"},
        {"HOME", "a folder"},
        {"http_proxy", "a URL, its port read by the resolver"},
        {"HTTP_PROXY", "a URL, its port read by the resolver"},
        {"no_proxy", "host names"},
        {"NO_PROXY", "host names"},
        {"AWS_ACCESS_KEY_ID", "a key"},
        {"AWS_SECRET_ACCESS_KEY", "a key"},
        {"AWS_SESSION_TOKEN", "a key"},
        {"AWS_DEFAULT_REGION", "a region name"},
        {"AWS_PROFILE", "a profile name"},
        {"AWS_CONFIG_FILE", "a file"},
        {"AWS_SHARED_CREDENTIALS_FILE", "a file"},
        {"ZELKORIN_S3_ENDPOINT", "a URL, its port read by the resolver"},
        {"ZELKORIN_AWS_METADATA_ENDPOINT", "a URL, its port read by the resolver"},
        {"phmm", "an engine name, refused when it names none"},
        {"dbgloc", "regions, each read by the region reader, and a level read whole"},
        {"syndbgmode", "read whole from 0 to 4 by the tumor/normal caller's option reader"},
        {"BGZF_DUMPSTAT", "a switch"},
        {"VCFCACHE_DUMPSTAT", "a switch"},
        {"disable_bam_max_bin", "a switch"},
        {"bam_index_dump", "a switch"},
        {"bam_index_print", "a switch"},
        {"cram_index_print", "a switch"},
        {"bam_index_cmp_print_all", "a switch"},
        {"cram_check_record_counter", "a switch"},
        {"print_flagged_reads", "a switch"},
        {"PRINT_READ_FLAG_MASK", "a switch"},
        {"Phredmend_print_max_error", "a switch"},
        {"debugDump", "a switch"},
    };
    // Calls that pass a name held elsewhere: the reader of the declarations,
    // the helpers whose callers pass literals (swept below by their names),
    // and the certificate locations OpenSSL names.
    const std::map<std::string, int> indirect = {
        {"base/EnvNumber.cpp", 2},           {"readdata/bamimpl/BamIndex.cpp", 1}, {"readdata/cram/CramIndex.cpp", 1},
        {"base/http/AwsCredentials.cpp", 1}, {"base/http/HTTPOpener.cpp", 2},
    };
    const fs::path src = fs::path(OLVEX_TEST_SRC).parent_path() / "src";
    ASSERT_TRUE(fs::is_directory(src / "base")) << src;
    const auto numbers = declared();
    std::set<std::string> declaredInSources;
    std::map<std::string, int> indirectFound;
    // The quoted name after each `word(` in `text`, and the count of such
    // calls whose argument is no literal.
    auto calls = [](const std::string& text, const std::string& word, std::vector<std::string>& names) {
        int other = 0;
        for (size_t at = text.find(word + "("); at != std::string::npos; at = text.find(word + "(", at + 1)) {
            const char before = at ? text[at - 1] : ' ';
            if (std::isalnum(static_cast<unsigned char>(before)) || before == '_') continue;
            const size_t arg = at + word.size() + 1;
            if (text.compare(arg, 1, "\"") != 0) {
                ++other;
                continue;
            }
            names.push_back(text.substr(arg + 1, text.find('"', arg + 1) - arg - 1));
        }
        return other;
    };
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string rel = fs::relative(entry.path(), src).string();
        const std::string text = fileText(entry.path());
        std::vector<std::string> read;
        const int other = calls(text, "getenv", read);
        if (other > 0) indirectFound[rel] = other;
        calls(text, "envSet", read);
        // The credentials' own reader of the environment.
        if (rel == "base/http/AwsCredentials.cpp") calls(text, "environment", read);
        for (const std::string& name : read) {
            EXPECT_EQ(numbers.count(name), 0u)
                << rel << " reads " << name << " beside its declaration as a number: use the declaration";
            EXPECT_TRUE(carriesNoNumber.count(name) || numbers.count(name) != 0)
                << rel << " reads the environment variable " << name
                << ": declare it as an EnvNumber when it carries a number, else list it here with what it carries";
        }
        for (size_t at = text.find("EnvNumber k"); at != std::string::npos; at = text.find("EnvNumber k", at + 1)) {
            const size_t open = text.find("(\"", at);
            if (open != std::string::npos && text.find_first_of(";{", at) > open)
                declaredInSources.insert(text.substr(open + 2, text.find('"', open + 2) - open - 2));
        }
    }
    EXPECT_EQ(indirectFound, indirect) << "a getenv of a name held elsewhere: sweep its callers' names here";
    // Every declaration of the sources is one the product registers.
    for (const std::string& name : declaredInSources) EXPECT_EQ(numbers.count(name), 1u) << name;
}

}  // namespace EnvironmentNumbers_test

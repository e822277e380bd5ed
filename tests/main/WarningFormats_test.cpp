// A warning is no error: the message catalogue prints every format it is
// given as "Error: " and the text, so a "Warning: ..." format passed to
// errorFormat or errorMessage reads "Error: Warning: ...". Any such call
// under src/ is named here with its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/SourceTree.h"

namespace WarningFormats_test {

namespace fs = std::filesystem;

namespace {

// The lines of `source` that hand a format beginning "Warning" to the
// catalogue.
std::vector<int> warningsThroughTheCatalogue(const std::string& source) {
    std::vector<int> lines;
    const std::vector<olvex::test::Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k + 2 < tokens.size(); ++k) {
        const std::string& name = tokens[k].text;
        if (name != "errorFormat" && name != "errorMessage") continue;
        if (tokens[k + 1].text != "(" || tokens[k + 2].kind != olvex::test::Token::kString) continue;
        if (tokens[k + 2].text.rfind("\"Warning", 0) == 0) lines.push_back(tokens[k].line);
    }
    return lines;
}

TEST(WarningFormats, NoWarningIsPrintedAsAnError) {
    const fs::path src = olvex::test::sourceRoot();
    ASSERT_TRUE(olvex::test::sourceExists("base/ErrorMessage.h"));
    std::string found;
    for (const fs::path& file : olvex::test::sourceFiles(src)) {
        const olvex::test::SourceText text(file);
        for (int line : warningsThroughTheCatalogue(text.text))
            found += "  src/" + file.lexically_relative(src).generic_string() + ":" + std::to_string(line) + "\n";
    }
    EXPECT_TRUE(found.empty()) << "warnings printed through the error catalogue (print the \"Warning: ...\" format "
                                  "itself with printMessage):\n"
                               << found;
}

TEST(WarningFormats, CheckerFindsWarningFormats) {
    const struct {
        const char* source;
        std::vector<int> lines;
    } cases[] = {
        {"printMessage(errorFormat(\"Warning: %s\\n\"), x);\nthrow E(errorMessage(\"Warning: y\"));", {1, 2}},
        {"printMessage(\"Warning: %s\\n\", x);\nprintMessage(errorFormat(\"Failed %s\\n\"), x);\n"
         "// errorFormat(\"Warning: z\")\nconst char* t = \"errorFormat(\\\"Warning\\\")\";",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(warningsThroughTheCatalogue(c.source), c.lines) << c.source;
}

}  // namespace

}  // namespace WarningFormats_test

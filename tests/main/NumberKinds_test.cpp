// One way to say what a number may be: an option's or key's number declares
// a kind named for its meaning (base/OptionNumbers.h: NumberKind), and a
// JSON document's number is read by kind (algo/JsonNumbers.h). A bare range
// (an OptionRange written outside the doors that turn kinds into checks) or
// a JSON number taken with the library's get<T>() would check a number by
// no meaning, and is named here with its file and line. The doors
// themselves are listed in kDoors.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace NumberKinds_test {

namespace fs = std::filesystem;

namespace {

using olvex::test::Token;

// The files that hold ranges by design: the kinds and their readings, the
// key sets' reader, the option parser and the JSON number door.
const std::set<std::string> kDoors = {
    "base/OptionNumbers.h", "base/OptionNumbers.cpp", "base/OptionKeys.h",    "base/OptionKeys.cpp",
    "algo/AlgoOptions.h",   "algo/AlgoOptions.cpp",   "algo/JsonNumbers.cpp",
};

// The types a JSON number could be taken as.
const std::set<std::string> kNumberTypes = {"int",
                                            "long",
                                            "short",
                                            "unsigned",
                                            "float",
                                            "double",
                                            "size_t",
                                            "int8_t",
                                            "int16_t",
                                            "int32_t",
                                            "int64_t",
                                            "uint8_t",
                                            "uint16_t",
                                            "uint32_t",
                                            "uint64_t",
                                            "number_integer_t",
                                            "number_unsigned_t",
                                            "number_float_t"};

// The other ways in, in one source: (line, "NAME: why").
std::vector<std::pair<int, std::string>> usesIn(const std::string& source) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName) continue;
        if (t.text == "OptionRange") {
            found.emplace_back(t.line, "OptionRange: a bare range; declare the NumberKind the number's meaning gives");
            continue;
        }
        // json.get<double>(), json.get<unsigned long>()
        if ((t.text == "get" || t.text == "get_to") && k + 2 < tokens.size() && tokens[k + 1].text == "<" &&
            kNumberTypes.count(tokens[k + 2].text) && k > 0 &&
            (tokens[k - 1].text == "." || tokens[k - 1].text == "->"))
            found.emplace_back(t.line, "get<" + tokens[k + 2].text +
                                           ">: a JSON number read outside algo/JsonNumbers.h, whole and by kind");
    }
    return found;
}

std::vector<std::string> scan(const fs::path& src) {
    std::vector<std::string> out;
    for (const fs::path& file : olvex::test::sourceFiles(src)) {
        const std::string rel = file.lexically_relative(src).generic_string();
        if (kDoors.count(rel)) continue;
        const olvex::test::SourceText source(file);
        if (source.text.find("OptionRange") == std::string::npos && source.text.find("get<") == std::string::npos)
            continue;
        for (const auto& [line, why] : usesIn(source.text)) {
            const std::string use = "src/" + rel + ":" + std::to_string(line) + ": " + why;
            // Two ways in on one line are one line to mend.
            if (out.empty() || out.back() != use) out.push_back(use);
        }
    }
    return out;
}

}  // namespace

TEST(NumberKinds, TreeDeclaresEveryNumberByKind) {
    for (const std::string& door : kDoors) ASSERT_TRUE(olvex::test::sourceExists(door));
    // The doors are the rule's own by design: it keeps no exception to go stale.
    olvex::test::expectCleanTree({scan(olvex::test::sourceRoot()), {}},
                                 "numbers checked by no kind (declare a NumberKind, base/OptionNumbers.h; read a "
                                 "JSON number with algo/JsonNumbers.h)");
}

// One source a row: each way in the scan must name, and what it must let
// through.
TEST(NumberKinds, ScanCatchesEveryWayIn) {
    const struct {
        const char* label;
        const char* source;
        std::vector<int> lines;
    } cases[] = {
        {"bareRanges",
         "options.integer(\"q\", q).range(OptionRange::between(0, 255));\nconst OptionRange r{0, 1, true, false};\n"
         "static OptionRange quality() { return {}; }",
         {1, 2, 3}},
        {"jsonNumbers",
         "const double v = value.get<double>();\nint n = doc[\"k\"].get<int>();\nauto u = p->get<unsigned>();\n"
         "value.get_to<float>(f);",
         {1, 2, 3, 4}},
        {"notWaysIn",
         "const std::string s = value.get<std::string>();\nbool b = value.get<bool>();\n"
         "const NumberKind k = NumberKind::baseQuality();\nstd::get<0>(tuple);",
         {}},
        {"commentsAndStrings", "// OptionRange::between(0, 93)\nconst char* t = \"get<double>()\";", {}},
    };
    for (const auto& c : cases) {
        std::vector<int> got;
        for (const auto& use : usesIn(c.source)) got.push_back(use.first);
        EXPECT_EQ(got, c.lines) << c.label;
    }
}

// A small tree: the offending file and line are named, a door is free.
TEST(NumberKinds, ReportNamesFileAndLine) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir, {{"base/OptionNumbers.cpp", "OptionRange OptionRange::fraction() { return {0, 1}; }\n"},
              {"algo/vcall/Caller.cpp", "// a caller\n\n.range(OptionRange::between(0, 255))\n"},
              {"algo/model/Model.cpp", "x = a;\nconst float v = cell.get<float>();\n"}});
    EXPECT_EQ(scan(src),
              (std::vector<std::string>{
                  "src/algo/model/Model.cpp:2: get<float>: a JSON number read outside algo/JsonNumbers.h, whole and "
                  "by kind",
                  "src/algo/vcall/Caller.cpp:3: OptionRange: a bare range; declare the NumberKind the number's "
                  "meaning gives"}));
}

}  // namespace NumberKinds_test

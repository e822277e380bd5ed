// Random-forest model payloads: the writer's bytes against Python's compact
// sorted JSON, round trips bare and through sealed files, and the reading
// rules and type errors as one table.
#include "algo/model/ForestPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/RandomForest.h"
#include "support/TestSupport.h"

namespace ForestPayload_test {

using namespace olvex::test;

namespace {

// Entry 0 holds the SNP model and entry 1 the INDEL one. The forest texts are chosen for what JSON
// must escape: quotes, line breaks, a backslash and the control byte 0x01, beside a slash that
// needs no escape. In the first text, "a\\tb" is a backslash followed by t, not a tab, so a writer
// that leaves backslashes alone would change its meaning.
ForestPayload twoTypes(float snpCutoff, float indelCutoff) {
    ForestPayload p;
    p[0] = {snpCutoff, "RF", {"INFO/DP", "FORMAT/AF[0]>0.5"}, "%YAML:1.0\n---\nmy_model:\n   \"a\\tb\" : 1\n"};
    p[1] = {indelCutoff, "RF", {"QUAL", "INFO/AD[1]"}, "x\x01y/\"\\z\n"};
    return p;
}

std::string pythonCompact(const TempDir& dir, const std::string& payload) {
    writeFile(dir.file("p.json"), payload);
    return runOk({python3(), "-c",
                  "import json,sys\n"
                  "t=open(sys.argv[1],encoding='utf-8').read()\n"
                  "sys.stdout.write(json.dumps(json.loads(t),sort_keys=True,separators=(',',':')))\n",
                  dir.file("p.json")});
}

// The model type is compared with the literal "RF", not with want, so this fits only entries built
// like those of twoTypes. Cutoffs must be equal to the last bit, with no tolerance.
void expectSameEntries(const ForestPayload& want, const ForestPayload& got) {
    for (size_t t = 0; t < want.size(); ++t) {
        SCOPED_TRACE(kForestVariantTypes[t]);
        EXPECT_EQ(got[t].cutoff, want[t].cutoff);
        EXPECT_EQ(got[t].modelType, "RF");
        EXPECT_EQ(got[t].features, want[t].features);
        EXPECT_EQ(got[t].forestText, want[t].forestText);
    }
}

}  // namespace

TEST(ForestPayload, WriterMatchesPythonsCompactSortedJsonAndCutoffDigits) {
    ASSERT_TRUE(requireProgram("python3"));
    TempDir dir;
    // JSON has no literal for infinity or NaN, so both must be written as null. The reader refuses
    // a null cutoff, which is why these values appear here and not in the round-trip test.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float snp, indel;
        const char *snpText, *indelText;
    };
    // The expected digits are the float widened to double and printed with up to 15 significant
    // digits. For example, 0.3f is 0.30000001192092896 as a double and becomes 0.300000011920929,
    // while 1.0f becomes plain 1.
    const Case cases[] = {
        {0.3f, 0.5f, "0.300000011920929", "0.5"},
        {1.0f, 0.0f, "1", "0"},
        {0.1f, 1e-5f, "0.100000001490116", "9.99999974737875e-06"},
        {inf, nan, "null", "null"},
        {-inf, 0.75f, "null", "0.75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snpText);
        const std::string payload = writeForestPayload(twoTypes(c.snp, c.indel));
        // This shows only that Python would lay the same content out the same way. It can't notice
        // a wrong value, so the cutoff digits are searched for separately below.
        EXPECT_EQ(payload, pythonCompact(dir, payload));
        // Upper-case letters sort before lower-case ones, so "cutoff" is the last member of its
        // object. "SNP" sorts after "INDEL", so the SNP cutoff is followed directly by the three
        // braces that close the type, Models and the document.
        EXPECT_NE(payload.find(std::string("\"cutoff\":") + c.snpText + "}}}"), std::string::npos) << payload;
        // The INDEL object comes first, so its cutoff is followed by one closing brace and the
        // "SNP" key. The differing tails keep the two cutoffs from being mistaken for each other.
        EXPECT_NE(payload.find(std::string("\"cutoff\":") + c.indelText + "},\"SNP\""), std::string::npos) << payload;
        // The forest texts contain line breaks, which may appear in the payload only as the two
        // characters \n.
        EXPECT_EQ(payload.find('\n'), std::string::npos);
    }
}

// A forest's own YAML text (quotes, line breaks, indentation) passes the
// same comparison and comes back byte for byte.
TEST(ForestPayload, CarriesRealForestTexts) {
    ASSERT_TRUE(requireProgram("python3"));
    TempDir dir;
    std::vector<float> x, labels;
    // One feature with the values 0 to 59 and labels that change at 30, so a single threshold
    // between 29 and 30 separates the classes.
    for (int i = 0; i < 60; ++i) {
        x.push_back(static_cast<float>(i));
        labels.push_back(i < 30 ? 0.0f : 1.0f);
    }
    ForestParams params;
    params.maxTrees = 3;
    params.termCritType = 1;
    params.minSampleCount = 2;
    RandomForest forest;
    ASSERT_TRUE(forest.train(x.data(), labels.data(), nullptr, labels.size(), 1, {0, 1}, params));
    ForestPayload p = twoTypes(0.3f, 0.5f);
    // Only the SNP text is replaced; the INDEL entry keeps its control byte, so both kinds of text
    // go through one payload.
    p[0].forestText = forest.write();
    const std::string payload = writeForestPayload(p);
    EXPECT_EQ(payload, pythonCompact(dir, payload));
    ForestPayload back;
    readForestPayload(payload, back);
    EXPECT_EQ(back[0].forestText, p[0].forestText);
}

TEST(ForestPayload, RoundTripsBareAndSealed) {
    TempDir dir;
    // The writer's 15 digits are more than the 9 a float needs to be recovered exactly, so even
    // 0.123456789f must come back equal.
    for (const float cutoff : {0.3f, 0.5f, 1.0f, 0.123456789f, 1e-5f, 0.0f}) {
        SCOPED_TRACE(cutoff);
        // The complement keeps the INDEL cutoff within [0, 1], which the reader demands. The
        // passes for 1.0f and 0.0f put each type at both ends of that range.
        const ForestPayload want = twoTypes(cutoff, 1.0f - cutoff);
        ForestPayload got;
        readForestPayload(writeForestPayload(want), got);
        expectSameEntries(want, got);

        const std::string header = forestPayloadHeader();
        // regex_match must cover the whole header, so the space and line break at its end are
        // required. The month and day patterns refuse a leading zero: 3 matches, 03 does not.
        ASSERT_TRUE(
            std::regex_match(header, std::regex("##Created on [1-9][0-9]*-[1-9][0-9]?-[1-9][0-9]? by Zelkorin Inc \n")))
            << header;
        ASSERT_TRUE(writeModelFile(dir.file("m.model"), header, writeForestPayload(want)));
        std::string readHeader, body;
        ASSERT_TRUE(readModelFile(dir.file("m.model"), readHeader, body));
        EXPECT_EQ(readHeader, header);
        // A fresh object, so values left over from the bare read above can't make the sealed
        // comparison pass.
        ForestPayload sealed;
        readForestPayload(body, sealed);
        expectSameEntries(want, sealed);
    }
}

TEST(ForestPayload, ReadingRulesAndTypeErrors) {
    // `snp`/`indel` are the expected features joined by '|' (an empty piece
    // shows as an empty field); `error` is the start of the expected message.
    struct Case {
        const char* name;
        const char* payload;
        // Null means that the payload must be read successfully and the fields below are compared.
        // Otherwise those fields are ignored, and their defaults let an error row end after its
        // message.
        const char* error;
        float snpCutoff = 0;
        const char* snpType = "";
        const char* snpFeatures = "";
        const char* indelFeatures = "";
        const char* snpForest = "";
    };
    // Several error rows give only a broken SNP entry, or no types at all, and still expect the
    // SNP message, so SNP has to be checked before INDEL. In the repeated-key row the later 5e-1
    // must replace 9, which would be out of range. The 1e39 row expects that value in the message,
    // so the range check has to see the number before it is narrowed to a float.
    const Case cases[] = {
        {"no ModelType reads as RF",
         R"({"Models":{"SNP":{"cutoff":0.25,"RF":"s","Features":"a"},"INDEL":{"cutoff":0.5,"RF":"i","Features":"b"}}})",
         nullptr, 0.25f, "RF", "a", "b", "s"},
        {"ModelType names the forest member",
         R"({"Models":{"SNP":{"cutoff":0.5,"ModelType":"XY","XY":"f","RF":"no","Features":"a"},)"
         R"("INDEL":{"cutoff":0.5,"RF":"i","Features":"b"}}})",
         nullptr, 0.5f, "XY", "a", "b", "f"},
        {"top-level Features serve both types",
         R"({"Features":"p,q","Models":{"SNP":{"cutoff":1,"RF":"s"},"INDEL":{"cutoff":0,"RF":"i"}}})", nullptr, 1.0f,
         "RF", "p|q", "p|q", "s"},
        {"own Features win over top-level",
         R"({"Features":"p","Models":{"SNP":{"cutoff":1,"RF":"s","Features":"a"},"INDEL":{"cutoff":0,"RF":"i"}}})",
         nullptr, 1.0f, "RF", "a", "p", "s"},
        {"a trailing comma adds nothing, an inner empty piece stays",
         R"({"Models":{"SNP":{"cutoff":0.5,"RF":"s","Features":"a,b,"},"INDEL":{"cutoff":0.5,"RF":"i","Features":"a,,b"}}})",
         nullptr, 0.5f, "RF", "a|b", "a||b", "s"},
        {"empty Features, integer cutoff",
         R"({"Models":{"SNP":{"cutoff":1,"RF":"s","Features":""},"INDEL":{"cutoff":0,"RF":"i","Features":""}}})",
         nullptr, 1.0f, "RF", "", "", "s"},
        // The plain reader's ground, and where it hands over to the library.
        {"white space, escapes, a repeated key",
         " {\"Models\" "
         ":\n{\"SNP\":{\"cutoff\":9,\"cutoff\":5e-1,\"RF\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\tz\",\"Features\":\"x\"} ,"
         "\r\t\"INDEL\":{\"cutoff\":-0,\"RF\":\"i\",\"Features\":\"y\", "
         "\"more\":[1,[],{},true,false,null,-2,1.5E+2]}}}\n",
         nullptr, 0.5f, "RF", "x", "y", "a\"\\/\b\f\n\r\tz"},
        {"\\u escape and UTF-8 text",
         "{\"Models\":{\"SNP\":{\"cutoff\":1,\"RF\":\"\\u0041\u00e9\",\"Features\":\"x\","
         "\"more\":18446744073709551616},\"INDEL\":{\"cutoff\":0,\"RF\":\"i\",\"Features\":\"y\"}}}",
         nullptr, 1.0f, "RF", "x", "y", "A\u00e9"},
        {"a raw control character", "{\"Models\":{\"SNP\":{\"RF\":\"a\tb\"}}}", "[json.exception.parse_error"},
        {"a byte that is no UTF-8", "{\"Models\":{\"SNP\":{\"RF\":\"a\xff\"}}}", "[json.exception.parse_error"},
        {"a leading zero", "{\"Models\":{\"SNP\":{\"cutoff\":01}}}", "[json.exception.parse_error"},
        {"a number out of range", "{\"Models\":{\"SNP\":{\"cutoff\":1e999}}}", "[json.exception.out_of_range"},
        {"text after the document", "{\"Models\":{}} x", "[json.exception.parse_error"},
        {"missing cutoff",
         R"({"Models":{"SNP":{"RF":"s","Features":"a"},"INDEL":{"cutoff":1,"RF":"i","Features":"a"}}})",
         "The model's SNP cutoff: type must be number, but is null"},
        {"null cutoff (a non-finite one written)",
         R"({"Models":{"SNP":{"cutoff":null,"RF":"s","Features":"a"},"INDEL":{"cutoff":1,"RF":"i","Features":"a"}}})",
         "The model's SNP cutoff: type must be number, but is null"},
        {"string cutoff", R"({"Models":{"SNP":{"cutoff":"0.5","RF":"s","Features":"a"}}})",
         "The model's SNP cutoff: type must be number, but is string"},
        {"boolean cutoff", R"({"Models":{"SNP":{"cutoff":true,"RF":"s","Features":"a"}}})",
         "The model's SNP cutoff: type must be number, but is boolean"},
        {"array cutoff", R"({"Models":{"SNP":{"cutoff":[1],"RF":"s","Features":"a"}}})",
         "The model's SNP cutoff: type must be number, but is array"},
        {"object cutoff", R"({"Models":{"SNP":{"cutoff":{},"RF":"s","Features":"a"}}})",
         "The model's SNP cutoff: type must be number, but is object"},
        {"INDEL missing", R"({"Models":{"SNP":{"cutoff":0.5,"RF":"s","Features":"a"}}})",
         "The model's INDEL cutoff: type must be number, but is null"},
        {"no Models", R"({"models":{}})", "The model's SNP cutoff: type must be number, but is null"},
        // A cutoff outside [0, 1] would give every record the same verdict.
        {"a cutoff above 1",
         R"({"Models":{"SNP":{"cutoff":0.5,"RF":"s","Features":"a"},"INDEL":{"cutoff":2,"RF":"i","Features":"b"}}})",
         "The model's INDEL cutoff 2 is out of range [0.000000, 1.000000]"},
        {"a negative cutoff", R"({"Models":{"SNP":{"cutoff":-5e-1,"RF":"s","Features":"a"}}})",
         "The model's SNP cutoff -0.5 is out of range [0.000000, 1.000000]"},
        {"a cutoff past the floats", R"({"Models":{"SNP":{"cutoff":1e39,"RF":"s","Features":"a"}}})",
         "The model's SNP cutoff 1e+39 is out of range [0.000000, 1.000000]"},
        {"number ModelType", R"({"Models":{"SNP":{"cutoff":0.5,"ModelType":1,"RF":"s","Features":"a"}}})",
         "type must be string, but is number"},
        {"no Features anywhere", R"({"Models":{"SNP":{"cutoff":0.5,"RF":"s"}}})", "type must be string, but is null"},
        {"array Features", R"({"Models":{"SNP":{"cutoff":0.5,"RF":"s","Features":["a"]}}})",
         "type must be string, but is array"},
        {"no forest", R"({"Models":{"SNP":{"cutoff":0.5,"Features":"a"}}})", "type must be string, but is null"},
        {"object forest", R"({"Models":{"SNP":{"cutoff":0.5,"RF":{},"Features":"a"}}})",
         "type must be string, but is object"},
        {"Models is an array", R"({"Models":[1]})", "cannot use operator[] with array"},
        {"a type is a string", R"({"Models":{"SNP":"x"}})", "cannot use operator[] with string"},
        {"document is a number", "3", "cannot use operator[] with number"},
        {"not JSON", R"({"Models":)", "[json.exception.parse_error"},
        {"empty payload", "", "[json.exception.parse_error"},
    };
    // A separator goes before each piece but the first, so {"a", "", "b"} gives "a||b". An empty
    // list and a list with one empty piece both give "", so the empty Features row can't tell them
    // apart.
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForestPayload got;
        if (c.error) {
            // Only std::runtime_error is caught. The JSON library's own exceptions derive from
            // std::exception directly, so the reader has to pass their messages on in a
            // runtime_error for the parse error rows to succeed.
            try {
                readForestPayload(c.payload, got);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                // Searching backwards from position 0 can match only at the start, which makes
                // this a prefix test.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
                // Messages starting with "[json" are the library's and go on with details the
                // table leaves out, so the prefix is enough. The other messages must match in
                // full.
                if (std::strncmp(c.error, "[json", 5) != 0) {
                    EXPECT_STREQ(e.what(), c.error);
                }
            }
            continue;
        }
        readForestPayload(c.payload, got);
        // Exact comparison works because 0.25, 0.5 and 1 have exact float values.
        EXPECT_EQ(got[0].cutoff, c.snpCutoff);
        EXPECT_EQ(got[0].modelType, c.snpType);
        EXPECT_EQ(joined(got[0].features), c.snpFeatures);
        // Features are the only INDEL field compared on success; they show whether the top-level
        // list or the type's own was used.
        EXPECT_EQ(joined(got[1].features), c.indelFeatures);
        EXPECT_EQ(got[0].forestText, c.snpForest);
    }
}

}  // namespace ForestPayload_test

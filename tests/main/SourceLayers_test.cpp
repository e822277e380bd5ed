// Includes go down only: src/base <- src/readdata <- src/algo <- src/main.
// Inside src/algo, the algo framework (the files directly in src/algo) is
// below the variant-calling base (src/algo/vcalgo: alleles, genotypes and
// the other shared ground of every caller family), which is below the
// annotation tier (src/algo/annotator: the annotation context, annotators
// and their registries, which every caller family uses to write its records),
// which is below the variant-calling algo base (src/algo/vcbase:
// VariantCallAlgo, which selects annotations and makes the annotators, so it
// sits on the annotation tier), which is below the algo families (every
// other folder of src/algo); a family never includes another family's
// folder. Inside src/readdata the CRAM codec has three tiers: its block
// codecs (readdata/cram/codec) include nothing else of readdata, the
// container layer (readdata/cram/container) only the codecs, and the bridge
// (the files directly in readdata/cram) all of readdata; the rest of
// readdata includes none of them, since the CRAM area sits on top of it and
// plugs its file kind in at start-up. The few reaches past these
// rules are listed in kAllowed, each with its reason; an entry that nothing
// uses any more is reported too, so the list never outlives its reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace SourceLayers_test {

namespace fs = std::filesystem;

namespace {

struct Allowance {
    const char* from;    // prefix of the including file's path below src/
    const char* to;      // prefix of the included file's path below src/
    const char* reason;  // why the reach is right
};

const Allowance kAllowed[] = {
    {"readdata/vcf/VCFRecord.", "algo/vcalgo/Allele.h",
     "the record builder takes a site's alleles, and Allele belongs to the variant-calling base"},
    {"readdata/PhredmendFilter.", "algo/pmnd/ReadPhredmend.h",
     "the calibration read filter applies the calibration table (ReadPhredmend), which lives with the calibration "
     "algos in pmnd"},
    {"readdata/cram/container/ioh.", "readdata/iohandle/",
     "the codec's I/O adapter carries out its byte-stream calls on the system's IOHandle"},
    {"algo/vcall/", "algo/assembler/", "the germline callers are built on assembled haplotypes"},
    {"algo/annotator/", "algo/vcall/AlleleCount.h",
     "the annotation context reads the sites' genotype likelihoods and allele-count results and walks genotypes in "
     "the order of the allele-count models, which live with the callers in vcall"},
    {"algo/annotator/EntropyAnnotator.", "algo/vcall/HapBamWriter.h",
     "the haplotype-entropy annotator counts the reads realigned to each haplotype (RealignedRead), which live with "
     "the realigned-read writer in vcall"},
    {"algo/vcbase/", "algo/vcall/AlleleCount.h",
     "the variant-calling engine base scores each site with the allele-count models, which live with the callers in "
     "vcall"},
    {"algo/vcbase/", "algo/model/ModelFile.h",
     "the variant-calling algo base takes option words from sealed model files, whose reader lives with the model "
     "algos in model"},
};

const char* const kLayers[] = {"base", "readdata", "algo", "main"};

// Where a file below src/ sits: its layer (index into kLayers, -1 for none)
// and, inside algo, its unit: "" for the framework, "vcalgo", "annotator",
// "vcbase", or the family.
struct Place {
    int layer = -1;
    std::string unit;
};

Place placeOf(const fs::path& rel) {
    Place p;
    auto it = rel.begin();
    if (it == rel.end()) return p;
    std::string top = it->string();
    for (int i = 0; i < 4; ++i)
        if (top == kLayers[i]) p.layer = i;
    ++it;
    if (p.layer == 2 && it != rel.end() && std::next(it) != rel.end()) p.unit = it->string();
    return p;
}

// Rank inside algo: framework, then the variant-calling base, then the
// annotation tier, then the variant-calling algo base, then families.
int algoRank(const std::string& unit) {
    if (unit.empty()) return 0;
    if (unit == "vcalgo") return 1;
    if (unit == "annotator") return 2;
    if (unit == "vcbase") return 3;
    return 4;
}

std::string unitName(const std::string& unit) {
    if (unit.empty()) return "the algo framework";
    if (unit == "vcalgo") return "the variant-calling base (algo/vcalgo)";
    if (unit == "annotator") return "the annotation tier (algo/annotator)";
    if (unit == "vcbase") return "the variant-calling algo base (algo/vcbase)";
    return "the algo family " + unit;
}

// The CRAM tier of a file below src/readdata: 0 the block codecs, 1 the
// container layer, 2 the bridge, 3 the rest of readdata.
int cramTier(const fs::path& rel) {
    const std::string s = rel.generic_string();
    if (s.rfind("readdata/cram/codec/", 0) == 0) return 0;
    if (s.rfind("readdata/cram/container/", 0) == 0) return 1;
    if (s.rfind("readdata/cram/", 0) == 0) return 2;
    return 3;
}

const char* const kCramTiers[] = {"the CRAM block codecs (readdata/cram/codec)",
                                  "the CRAM container layer (readdata/cram/container)", "the CRAM bridge",
                                  "readdata outside the CRAM codec"};

// Why `from` may not include `to` (paths below src/), or "" when it may.
std::string ruleBroken(const fs::path& from, const fs::path& to) {
    Place a = placeOf(from), b = placeOf(to);
    if (b.layer < 0) return "includes a file outside the four layers";
    if (b.layer > a.layer)
        return std::string("the ") + kLayers[a.layer] + " layer may not include the " + kLayers[b.layer] +
               " layer (base <- readdata <- algo <- main)";
    if (a.layer == 1 && b.layer == 1) {
        const int ta = cramTier(from), tb = cramTier(to);
        // Codecs see only codecs, containers only codecs and containers, and
        // the rest of readdata nothing of the CRAM area.
        const bool broken = (ta == 0 && tb != 0) || (ta == 1 && tb > 1) || (ta == 3 && tb < 3);
        if (broken) return std::string(kCramTiers[ta]) + " may not include " + kCramTiers[tb];
    }
    if (a.layer != 2 || b.layer != 2 || a.unit == b.unit) return "";
    int ra = algoRank(a.unit), rb = algoRank(b.unit);
    if (rb < ra) return "";
    return unitName(a.unit) + " may not include " + unitName(b.unit);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool isSource(const fs::path& p) {
    std::string ext = p.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".inl";
}

struct LayerReport {
    std::vector<std::string> violations;        // "src/FILE:LINE: includes NAME: why"
    std::vector<std::string> unusedAllowances;  // "FROM -> TO (REASON)"
};

// Checks every #include of the sources below `src`. A quoted name is looked
// up beside the including file, then below src/, as the compiler does; an
// angled one below src/ only. A name found in neither is a third-party or
// system header and not checked.
LayerReport checkLayers(const fs::path& src) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    LayerReport report;
    std::vector<bool> used(std::size(kAllowed), false);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file() && isSource(e.path())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const fs::path rel = file.lexically_relative(src);
        const std::string shown = "src/" + rel.generic_string();
        if (placeOf(rel).layer < 0) {
            report.violations.push_back(shown + ": lies outside the four layers (base, readdata, algo, main)");
            continue;
        }
        std::ifstream in(file);
        std::string line;
        std::smatch m;
        for (int lineNo = 1; std::getline(in, line); ++lineNo) {
            if (!std::regex_search(line, m, kInclude)) continue;
            const std::string name = m[2];
            fs::path target;
            if (m[1] == "\"" && fs::exists(file.parent_path() / name))
                target = (file.parent_path() / name).lexically_normal();
            else if (fs::exists(src / name))
                target = (src / name).lexically_normal();
            else
                continue;
            const fs::path to = target.lexically_relative(src);
            std::string why;
            if (to.empty() || *to.begin() == "..")
                why = "reaches outside src/";
            else
                why = ruleBroken(rel, to);
            if (why.empty()) continue;
            bool allowed = false;
            for (size_t i = 0; i < std::size(kAllowed); ++i) {
                if (startsWith(rel.generic_string(), kAllowed[i].from) &&
                    startsWith(to.generic_string(), kAllowed[i].to)) {
                    used[i] = true;
                    allowed = true;
                }
            }
            if (!allowed)
                report.violations.push_back(shown + ":" + std::to_string(lineNo) + ": includes " + name + ": " + why);
        }
    }
    for (size_t i = 0; i < std::size(kAllowed); ++i)
        if (!used[i])
            report.unusedAllowances.push_back(std::string(kAllowed[i].from) + " -> " + kAllowed[i].to + " (" +
                                              kAllowed[i].reason + ")");
    return report;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

TEST(SourceLayers, TreeIncludesGoDownOnly) {
    const fs::path src = fs::path(OLVEX_TEST_SRC).parent_path() / "src";
    ASSERT_TRUE(fs::is_directory(src / "base")) << src;
    LayerReport report = checkLayers(src);
    EXPECT_TRUE(report.violations.empty()) << "includes against the layering:\n" << joined(report.violations);
    EXPECT_TRUE(report.unusedAllowances.empty()) << "allowed reaches that nothing uses any more (remove them):\n"
                                                 << joined(report.unusedAllowances);
}

// A small tree with one include per file (on line 2), each row a kind of
// reach the check must catch or let through.
TEST(SourceLayers, CheckerCatchesEveryKindOfReach) {
    olvex::test::TempDir dir;
    const fs::path src = fs::path(dir.path()) / "src";
    struct Case {
        const char* file;
        const char* include;
        bool broken;
    } cases[] = {
        {"base/Up.cpp", "#include \"readdata/Reader.h\"", true},
        {"base/Angled.cpp", "#include <algo/Algo.h>", true},
        {"base/Spaced.cpp", "  #  include \"main/Run.h\"", true},
        {"base/External.cpp", "#include \"zlib.h\"", false},
        {"readdata/Reader.cpp", "#include \"base/Crc.h\"", false},
        {"readdata/Sibling.cpp", "#include \"Reader.h\"", false},
        {"readdata/Relative.cpp", "#include \"../main/Run.h\"", true},
        {"readdata/vcf/VCFRecord.h", "#include \"algo/vcalgo/Allele.h\"", false},
        {"readdata/vcf/VCFHeader.h", "#include \"algo/vcalgo/Allele.h\"", true},
        {"readdata/PhredmendFilter.cpp", "#include \"algo/pmnd/ReadPhredmend.h\"", false},
        {"readdata/PhredmendFilter.h", "#include \"algo/pmnd/PmndTypes.h\"", true},
        {"readdata/cram/codec/Rans.cpp", "#include \"readdata/cram/codec/Bits.h\"", false},
        {"readdata/cram/codec/Up.cpp", "#include \"readdata/cram/container/Pool.h\"", true},
        {"readdata/cram/codec/Io.cpp", "#include \"readdata/Reader.h\"", true},
        {"readdata/cram/container/Header.cpp", "#include \"readdata/cram/codec/Bits.h\"", false},
        {"readdata/cram/container/Bridge.cpp", "#include \"readdata/cram/Convert.h\"", true},
        {"readdata/cram/container/ioh.cpp", "#include \"readdata/iohandle/IOHandle.h\"", false},
        {"readdata/cram/container/Other.cpp", "#include \"readdata/iohandle/IOHandle.h\"", true},
        {"readdata/cram/Convert.cpp", "#include \"readdata/cram/container/Pool.h\"", false},
        {"readdata/bamimpl/Open.cpp", "#include \"readdata/cram/Convert.h\"", true},
        {"readdata/bamimpl/Deep.cpp", "#include \"readdata/cram/container/Pool.h\"", true},
        {"algo/Algo.cpp", "#include \"algo/vcalgo/Allele.h\"", true},
        {"algo/Framework.cpp", "#include \"algo/pmnd/PmndTypes.h\"", true},
        {"algo/vcalgo/Genotype.cpp", "#include \"algo/Algo.h\"", false},
        {"algo/vcalgo/Site.cpp", "#include \"algo/vcall/PairHMM.h\"", true},
        {"algo/pmnd/Recal.cpp", "#include \"algo/vcalgo/Allele.h\"", false},
        {"algo/pmnd/Own.cpp", "#include \"algo/pmnd/PmndTypes.h\"", false},
        {"algo/pmnd/Cross.cpp", "#include \"algo/vcall/PairHMM.h\"", true},
        {"algo/pmnd/Sideways.cpp", "#include \"../vcall/PairHMM.h\"", true},
        {"algo/vcall/Caller.cpp", "#include \"algo/assembler/Haplotype.h\"", false},
        {"algo/assembler/Back.cpp", "#include \"algo/vcall/PairHMM.h\"", true},
        {"algo/vcall/Annotate.cpp", "#include \"algo/annotator/Annotator.h\"", false},
        {"algo/pmnd/Annotate.cpp", "#include \"algo/annotator/Annotator.h\"", false},
        {"algo/annotator/Base.cpp", "#include \"algo/vcalgo/Allele.h\"", false},
        {"algo/annotator/Counts.cpp", "#include \"algo/vcall/AlleleCount.h\"", false},
        {"algo/annotator/Engine.cpp", "#include \"algo/vcall/PairHMM.h\"", true},
        {"algo/annotator/EntropyAnnotator.cpp", "#include \"algo/vcall/HapBamWriter.h\"", false},
        {"algo/annotator/Other.cpp", "#include \"algo/vcall/HapBamWriter.h\"", true},
        {"algo/annotator/Up.cpp", "#include \"algo/pmnd/PmndTypes.h\"", true},
        {"algo/vcalgo/Down.cpp", "#include \"algo/annotator/Annotator.h\"", true},
        {"algo/Frame.cpp", "#include \"algo/annotator/Annotator.h\"", true},
        {"algo/vcbase/Caller.cpp", "#include \"algo/annotator/Annotator.h\"", false},
        {"algo/vcbase/Model.cpp", "#include \"algo/model/ModelFile.h\"", false},
        {"algo/vcbase/Score.cpp", "#include \"algo/vcall/AlleleCount.h\"", false},
        {"algo/vcbase/Family.cpp", "#include \"algo/vcall/PairHMM.h\"", true},
        {"algo/vcall/Base.cpp", "#include \"algo/vcbase/VariantCallAlgo.h\"", false},
        {"algo/annotator/Caller.cpp", "#include \"algo/vcbase/VariantCallAlgo.h\"", true},
        {"algo/vcalgo/Caller.cpp", "#include \"algo/vcbase/VariantCallAlgo.h\"", true},
        {"main/Run.cpp", "#include \"algo/pmnd/ReadPhredmend.h\"", false},
        {"main/Escape.cpp", "#include \"../../tests/Fixture.h\"", true},
        {"Loose.cpp", "#include \"base/Crc.h\"", true},
    };
    const char* targets[] = {"src/readdata/Reader.h",
                             "src/readdata/cram/codec/Bits.h",
                             "src/readdata/cram/container/Pool.h",
                             "src/readdata/cram/Convert.h",
                             "src/readdata/iohandle/IOHandle.h",
                             "src/algo/Algo.h",
                             "src/main/Run.h",
                             "src/base/Crc.h",
                             "src/algo/vcalgo/Allele.h",
                             "src/algo/pmnd/ReadPhredmend.h",
                             "src/algo/pmnd/PmndTypes.h",
                             "src/algo/vcall/PairHMM.h",
                             "src/algo/assembler/Haplotype.h",
                             "src/algo/annotator/Annotator.h",
                             "src/algo/vcall/AlleleCount.h",
                             "src/algo/vcall/HapBamWriter.h",
                             "src/algo/model/ModelFile.h",
                             "src/algo/vcbase/VariantCallAlgo.h",
                             "tests/Fixture.h"};
    for (const char* t : targets) {
        fs::create_directories((fs::path(dir.path()) / t).parent_path());
        olvex::test::writeFile(dir.file(t), "#pragma once\n");
    }
    std::set<std::string> expected;
    for (const Case& c : cases) {
        fs::create_directories((src / c.file).parent_path());
        olvex::test::writeFile((src / c.file).string(), std::string("// fixture\n") + c.include + "\n");
        if (c.broken) expected.insert(std::string("src/") + c.file);
    }
    LayerReport report = checkLayers(src);
    std::set<std::string> got;
    for (const std::string& v : report.violations) {
        got.insert(v.substr(0, v.find(':')));
        if (v.rfind("src/Loose.cpp:", 0) != 0) {
            EXPECT_NE(v.find(":2: includes "), std::string::npos) << v;
        }
    }
    EXPECT_EQ(got, expected) << joined(report.violations);
    EXPECT_EQ(report.violations.size(), expected.size()) << joined(report.violations);

    // The messages name both sides of the reach.
    auto find = [&](const std::string& where) {
        for (const std::string& v : report.violations)
            if (v.rfind(where, 0) == 0) return v;
        return std::string();
    };
    EXPECT_EQ(find("src/base/Up.cpp"),
              "src/base/Up.cpp:2: includes readdata/Reader.h: the base layer may not include the readdata layer "
              "(base <- readdata <- algo <- main)");
    EXPECT_EQ(find("src/algo/pmnd/Cross.cpp"),
              "src/algo/pmnd/Cross.cpp:2: includes algo/vcall/PairHMM.h: the algo family pmnd may not include the "
              "algo family vcall");
    EXPECT_EQ(find("src/algo/Algo.cpp"),
              "src/algo/Algo.cpp:2: includes algo/vcalgo/Allele.h: the algo framework may not include the "
              "variant-calling base (algo/vcalgo)");
    EXPECT_EQ(find("src/algo/vcalgo/Down.cpp"),
              "src/algo/vcalgo/Down.cpp:2: includes algo/annotator/Annotator.h: the variant-calling base "
              "(algo/vcalgo) may not include the annotation tier (algo/annotator)");
    EXPECT_EQ(find("src/algo/annotator/Engine.cpp"),
              "src/algo/annotator/Engine.cpp:2: includes algo/vcall/PairHMM.h: the annotation tier "
              "(algo/annotator) may not include the algo family vcall");
    EXPECT_EQ(find("src/readdata/bamimpl/Deep.cpp"),
              "src/readdata/bamimpl/Deep.cpp:2: includes readdata/cram/container/Pool.h: readdata outside the CRAM "
              "codec may not include the CRAM container layer (readdata/cram/container)");
    EXPECT_EQ(find("src/algo/annotator/Caller.cpp"),
              "src/algo/annotator/Caller.cpp:2: includes algo/vcbase/VariantCallAlgo.h: the annotation tier "
              "(algo/annotator) may not include the variant-calling algo base (algo/vcbase)");
    EXPECT_EQ(find("src/main/Escape.cpp"),
              "src/main/Escape.cpp:2: includes ../../tests/Fixture.h: reaches outside src/");

    // The fixture uses every allowance; a tree without reaches uses none.
    EXPECT_TRUE(report.unusedAllowances.empty()) << joined(report.unusedAllowances);
    olvex::test::TempDir bare;
    fs::create_directories(fs::path(bare.path()) / "src/base");
    olvex::test::writeFile(bare.file("src/base/A.cpp"), "#include <string>\n");
    LayerReport none = checkLayers(fs::path(bare.path()) / "src");
    EXPECT_TRUE(none.violations.empty()) << joined(none.violations);
    EXPECT_EQ(none.unusedAllowances.size(), std::size(kAllowed)) << joined(none.unusedAllowances);
}

}  // namespace

}  // namespace SourceLayers_test

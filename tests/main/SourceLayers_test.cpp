// Includes go down only: src/base <- src/readdata <- src/algo <- src/main.
// Inside src/algo, the algo framework (the files directly in src/algo, and
// its partial-file machinery in src/algo/partial) is
// below two tiers that know nothing of each other: the variant-calling base
// (src/algo/vcalgo: allele counts, read-haplotype likelihoods, the realigned
// reads and their writer, the other shared ground of every caller family)
// and the assembly tier (src/algo/assembler: local assembly of haplotypes,
// which needs only the framework). Both are below the annotation tier
// (src/algo/annotator: the annotation context, annotators and their
// registries, which every caller family uses to write its records), which is
// below the variant-calling algo base (src/algo/vcbase: VariantCallAlgo,
// which selects annotations and makes the annotators, so it sits on the
// annotation tier), which is below the algo families (every other folder of
// src/algo); a family never includes another family's folder. Inside
// src/readdata the CRAM codec has three tiers: its block codecs
// (readdata/cram/codec) include nothing else of readdata, the container
// layer (readdata/cram/container) only the codecs, and the bridge (the files
// directly in readdata/cram) all of readdata; the rest of readdata includes
// none of them, since the CRAM area sits on top of it and plugs its file
// kind in at start-up. Inside the tumor/normal family (src/algo/onco) the
// callers stand on one ground: pair/ includes no other onco folder, and
// each caller's folder (somapile/, taintrate/, somassem/, somscan/)
// includes pair/ and nothing else of onco. The few reaches past these rules are listed in
// kAllowed, each with its reason; an entry that nothing uses any more is
// reported too, so the list never outlives its reasons.
//
// The build's areas (one object library per layer, family and heavy
// third-party folder) call each other as their DEPENDS say; those calls form
// no cycle, so every area sits above the areas it calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/SourceTree.h"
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
    {"readdata/cram/container/ioh.", "readdata/iohandle/",
     "the codec's I/O adapter carries out its byte-stream calls on the system's IOHandle"},
    {"algo/onco/somscan/Somscan", "algo/sv/",
     "the combined caller drives the structural-variant first stage and its resolution"},
};

const char* const kLayers[] = {"base", "readdata", "algo", "main"};

// The folders of src/algo that are part of the framework, not families
// (olvex_algo_families(... FRAMEWORK ...) in CMakeLists.txt): the
// partial-file machinery every family joins its outputs with.
const char* const kFrameworkFolders[] = {"partial"};

// Where a file below src/ sits: its layer (index into kLayers, -1 for none)
// and, inside algo, its unit: "" for the framework (its files and its
// folders), "vcalgo", "assembler", "annotator", "vcbase", or the family.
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
    for (const char* folder : kFrameworkFolders)
        if (p.unit == folder) p.unit.clear();
    return p;
}

// Rank inside algo: framework, then the variant-calling base and the
// assembly tier (one rank: neither includes the other), then the annotation
// tier, then the variant-calling algo base, then families.
int algoRank(const std::string& unit) {
    if (unit.empty()) return 0;
    if (unit == "vcalgo" || unit == "assembler") return 1;
    if (unit == "annotator") return 2;
    if (unit == "vcbase") return 3;
    return 4;
}

std::string unitName(const std::string& unit) {
    if (unit.empty()) return "the algo framework";
    if (unit == "vcalgo") return "the variant-calling base (algo/vcalgo)";
    if (unit == "assembler") return "the assembly tier (algo/assembler)";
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

// The onco folder of a file below src/algo/onco ("pair", a caller's
// folder, or "" for the family's own top), or null outside onco.
const char* const kOncoCallers[] = {"somapile", "taintrate", "somassem", "somscan"};

std::optional<std::string> oncoFolder(const fs::path& rel) {
    const std::string s = rel.generic_string();
    const std::string top = "algo/onco/";
    if (s.rfind(top, 0) != 0) return std::nullopt;
    const size_t slash = s.find('/', top.size());
    return slash == std::string::npos ? std::string() : s.substr(top.size(), slash - top.size());
}

std::string oncoFolderName(const std::string& folder) {
    if (folder == "pair") return "the tumor/normal ground (algo/onco/pair)";
    for (const char* caller : kOncoCallers)
        if (folder == caller) return "the tumor/normal caller algo/onco/" + folder;
    return "algo/onco/" + (folder.empty() ? std::string("(top)") : folder);
}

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
    if (const auto fa = oncoFolder(from), fb = oncoFolder(to); fa && fb && *fa != *fb) {
        // The ground includes no caller; a caller includes the ground only.
        if (*fb != "pair") return oncoFolderName(*fa) + " may not include " + oncoFolderName(*fb);
        return "";
    }
    if (a.layer != 2 || b.layer != 2 || a.unit == b.unit) return "";
    int ra = algoRank(a.unit), rb = algoRank(b.unit);
    if (rb < ra) return "";
    return unitName(a.unit) + " may not include " + unitName(b.unit);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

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
    for (const fs::path& file : olvex::test::sourceFiles(src)) {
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

TEST(SourceLayers, TreeIncludesGoDownOnly) {
    const fs::path src = olvex::test::sourceRoot();
    ASSERT_TRUE(fs::is_directory(src / "base")) << src;
    LayerReport report = checkLayers(src);
    EXPECT_TRUE(report.violations.empty()) << "includes against the layering:\n"
                                           << olvex::test::reportLines(report.violations);
    EXPECT_TRUE(report.unusedAllowances.empty()) << "allowed reaches that nothing uses any more (remove them):\n"
                                                 << olvex::test::reportLines(report.unusedAllowances);
}

// A small tree with one include per file (on line 2), each row a kind of
// reach the check must catch or let through.
TEST(SourceLayers, CheckerCatchesEveryKindOfReach) {
    olvex::test::TempDir dir;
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
        {"readdata/vcf/VCFRecord.h", "#include \"readdata/vcf/Allele.h\"", false},
        {"readdata/vcf/VCFWriter.h", "#include \"Allele.h\"", false},
        {"readdata/vcf/VCFRecord.cpp", "#include \"algo/vcalgo/AlleleCount.h\"", true},
        {"readdata/PhredmendFilter.cpp", "#include \"algo/pmnd/ReadPhredmend.h\"", true},
        {"readdata/cram/codec/Rans.cpp", "#include \"readdata/cram/codec/Bits.h\"", false},
        {"readdata/cram/codec/Up.cpp", "#include \"readdata/cram/container/Pool.h\"", true},
        {"readdata/cram/codec/Io.cpp", "#include \"readdata/Reader.h\"", true},
        {"readdata/cram/container/Header.cpp", "#include \"readdata/cram/codec/Bits.h\"", false},
        {"readdata/cram/container/Bridge.cpp", "#include \"readdata/cram/Convert.h\"", true},
        {"readdata/cram/container/ioh.cpp", "#include \"readdata/iohandle/IOHandle.h\"", false},
        {"readdata/cram/container/Other.cpp", "#include \"readdata/iohandle/IOHandle.h\"", true},
        {"algo/onco/somscan/Somscan.h", "#include \"algo/sv/Somrearr.h\"", false},
        {"algo/onco/somapile/Somapile.cpp", "#include \"algo/sv/Somrearr.h\"", true},
        {"algo/onco/pair/Clips.cpp", "#include \"algo/onco/pair/Region.h\"", false},
        {"algo/onco/pair/Up.cpp", "#include \"algo/onco/somassem/Somassem2.h\"", true},
        {"algo/onco/pair/Sideways.cpp", "#include \"../somscan/Somscan.h\"", true},
        {"algo/onco/somassem/Loci.cpp", "#include \"algo/onco/pair/Region.h\"", false},
        {"algo/onco/somassem/Novo.cpp", "#include \"algo/onco/somscan/Somscan.h\"", true},
        {"algo/onco/somscan/Novo.cpp", "#include \"algo/onco/somassem/Somassem2.h\"", true},
        {"algo/onco/somscan/Ground.cpp", "#include \"algo/onco/pair/Region.h\"", false},
        {"algo/onco/somapile/Own.cpp", "#include \"Somapile.h\"", false},
        {"algo/onco/taintrate/Pile.cpp", "#include \"algo/onco/somapile/Somapile.h\"", true},
        {"readdata/cram/Convert.cpp", "#include \"readdata/cram/container/Pool.h\"", false},
        {"readdata/bamimpl/Open.cpp", "#include \"readdata/cram/Convert.h\"", true},
        {"readdata/bamimpl/Deep.cpp", "#include \"readdata/cram/container/Pool.h\"", true},
        {"algo/Algo.cpp", "#include \"algo/vcalgo/AlleleCount.h\"", true},
        {"algo/Framework.cpp", "#include \"algo/pmnd/PmndTypes.h\"", true},
        {"algo/Assemble.cpp", "#include \"algo/assembler/Haplotype.h\"", true},
        {"algo/partial/Join.cpp", "#include \"algo/Algo.h\"", false},
        {"algo/partial/Up.cpp", "#include \"algo/vcalgo/AlleleCount.h\"", true},
        {"algo/Framework.h", "#include \"algo/partial/ShardPart.h\"", false},
        {"algo/pmnd/Join.cpp", "#include \"algo/partial/ShardPart.h\"", false},
        {"algo/vcalgo/Genotype.cpp", "#include \"algo/Algo.h\"", false},
        {"algo/vcalgo/Site.cpp", "#include \"algo/vcall/Pileupcall.h\"", true},
        {"algo/vcalgo/Haps.cpp", "#include \"algo/assembler/Haplotype.h\"", true},
        {"algo/assembler/Frame.cpp", "#include \"algo/Algo.h\"", false},
        {"algo/assembler/Likelihoods.cpp", "#include \"algo/vcalgo/PairHMM.h\"", true},
        {"algo/assembler/Annotate.cpp", "#include \"algo/annotator/Annotator.h\"", true},
        {"algo/assembler/Back.cpp", "#include \"algo/vcall/Pileupcall.h\"", true},
        {"algo/pmnd/Recal.cpp", "#include \"algo/vcalgo/AlleleCount.h\"", false},
        {"algo/pmnd/Own.cpp", "#include \"algo/pmnd/PmndTypes.h\"", false},
        {"algo/pmnd/PhredmendFilter.cpp", "#include \"algo/pmnd/ReadPhredmend.h\"", false},
        {"algo/pmnd/PhredmendFilter.h", "#include \"readdata/ReadFilter.h\"", false},
        {"algo/pmnd/Assemble.cpp", "#include \"algo/assembler/Haplotype.h\"", false},
        {"algo/pmnd/Cross.cpp", "#include \"algo/vcall/Pileupcall.h\"", true},
        {"algo/pmnd/Sideways.cpp", "#include \"../vcall/Pileupcall.h\"", true},
        {"algo/vcall/Caller.cpp", "#include \"algo/assembler/Haplotype.h\"", false},
        {"algo/vcall/Annotate.cpp", "#include \"algo/annotator/Annotator.h\"", false},
        {"algo/pmnd/Annotate.cpp", "#include \"algo/annotator/Annotator.h\"", false},
        {"algo/annotator/Base.cpp", "#include \"algo/vcalgo/PairHMM.h\"", false},
        {"algo/annotator/Counts.cpp", "#include \"algo/vcalgo/AlleleCount.h\"", false},
        {"algo/annotator/Haps.cpp", "#include \"algo/assembler/Haplotype.h\"", false},
        {"algo/annotator/Engine.cpp", "#include \"algo/vcall/Pileupcall.h\"", true},
        {"algo/annotator/EntropyAnnotator.cpp", "#include \"algo/vcalgo/HapBamWriter.h\"", false},
        {"algo/annotator/EntropyAnnotator.h", "#include \"algo/vcall/Assemcall.h\"", true},
        {"algo/annotator/Up.cpp", "#include \"algo/pmnd/PmndTypes.h\"", true},
        {"algo/vcalgo/Down.cpp", "#include \"algo/annotator/Annotator.h\"", true},
        {"algo/Frame.cpp", "#include \"algo/annotator/Annotator.h\"", true},
        {"algo/vcbase/Caller.cpp", "#include \"algo/annotator/Annotator.h\"", false},
        {"algo/vcbase/Model.cpp", "#include \"algo/model/ModelFile.h\"", true},
        {"algo/vcbase/Sealed.cpp", "#include \"algo/ModelFile.h\"", false},
        {"algo/vcbase/Features.cpp", "#include \"algo/model/VcfFeatureExtractor.h\"", true},
        {"algo/vcbase/Score.cpp", "#include \"algo/vcalgo/AlleleCount.h\"", false},
        {"algo/vcbase/Family.cpp", "#include \"algo/vcall/Pileupcall.h\"", true},
        {"algo/vcall/Base.cpp", "#include \"algo/vcbase/VariantCallAlgo.h\"", false},
        {"algo/annotator/Caller.cpp", "#include \"algo/vcbase/VariantCallAlgo.h\"", true},
        {"algo/vcalgo/Caller.cpp", "#include \"algo/vcbase/VariantCallAlgo.h\"", true},
        {"main/Run.cpp", "#include \"algo/pmnd/ReadPhredmend.h\"", false},
        {"main/RunInputs.cpp", "#include \"algo/pmnd/PhredmendFilter.h\"", false},
        {"main/Escape.cpp", "#include \"../../tests/Fixture.h\"", true},
        {"Loose.cpp", "#include \"base/Crc.h\"", true},
    };
    const char* targets[] = {"src/readdata/Reader.h",
                             "src/readdata/ReadFilter.h",
                             "src/readdata/vcf/Allele.h",
                             "src/readdata/cram/codec/Bits.h",
                             "src/readdata/cram/container/Pool.h",
                             "src/readdata/cram/Convert.h",
                             "src/readdata/iohandle/IOHandle.h",
                             "src/algo/Algo.h",
                             "src/algo/partial/ShardPart.h",
                             "src/main/Run.h",
                             "src/base/Crc.h",
                             "src/algo/vcalgo/AlleleCount.h",
                             "src/algo/vcalgo/PairHMM.h",
                             "src/algo/vcalgo/HapBamWriter.h",
                             "src/algo/pmnd/ReadPhredmend.h",
                             "src/algo/pmnd/PhredmendFilter.h",
                             "src/algo/pmnd/PmndTypes.h",
                             "src/algo/vcall/Pileupcall.h",
                             "src/algo/vcall/Assemcall.h",
                             "src/algo/assembler/Haplotype.h",
                             "src/algo/annotator/Annotator.h",
                             "src/algo/model/ModelFile.h",
                             "src/algo/ModelFile.h",
                             "src/algo/model/VcfFeatureExtractor.h",
                             "src/algo/vcbase/VariantCallAlgo.h",
                             "src/algo/sv/Somrearr.h",
                             "src/algo/onco/pair/Region.h",
                             "src/algo/onco/somapile/Somapile.h",
                             "src/algo/onco/somassem/Somassem2.h",
                             "src/algo/onco/somscan/Somscan.h",
                             "tests/Fixture.h"};
    for (const char* t : targets) {
        fs::create_directories((fs::path(dir.path()) / t).parent_path());
        olvex::test::writeFile(dir.file(t), "#pragma once\n");
    }
    std::vector<olvex::test::TreeFile> files;
    std::set<std::string> expected;
    for (const Case& c : cases) {
        files.push_back({c.file, std::string("// fixture\n") + c.include + "\n"});
        if (c.broken) expected.insert(std::string("src/") + c.file);
    }
    LayerReport report = checkLayers(olvex::test::writeTree(dir, files));
    std::set<std::string> got;
    for (const std::string& v : report.violations) {
        got.insert(v.substr(0, v.find(':')));
        if (v.rfind("src/Loose.cpp:", 0) != 0) {
            EXPECT_NE(v.find(":2: includes "), std::string::npos) << v;
        }
    }
    EXPECT_EQ(got, expected) << olvex::test::reportLines(report.violations);
    EXPECT_EQ(report.violations.size(), expected.size()) << olvex::test::reportLines(report.violations);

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
              "src/algo/pmnd/Cross.cpp:2: includes algo/vcall/Pileupcall.h: the algo family pmnd may not include the "
              "algo family vcall");
    EXPECT_EQ(find("src/algo/Algo.cpp"),
              "src/algo/Algo.cpp:2: includes algo/vcalgo/AlleleCount.h: the algo framework may not include the "
              "variant-calling base (algo/vcalgo)");
    EXPECT_EQ(find("src/algo/partial/Up.cpp"),
              "src/algo/partial/Up.cpp:2: includes algo/vcalgo/AlleleCount.h: the algo framework may not include the "
              "variant-calling base (algo/vcalgo)");
    EXPECT_EQ(find("src/readdata/PhredmendFilter.cpp"),
              "src/readdata/PhredmendFilter.cpp:2: includes algo/pmnd/ReadPhredmend.h: the readdata layer may not "
              "include the algo layer (base <- readdata <- algo <- main)");
    EXPECT_EQ(find("src/algo/vcalgo/Haps.cpp"),
              "src/algo/vcalgo/Haps.cpp:2: includes algo/assembler/Haplotype.h: the variant-calling base "
              "(algo/vcalgo) may not include the assembly tier (algo/assembler)");
    EXPECT_EQ(find("src/algo/assembler/Likelihoods.cpp"),
              "src/algo/assembler/Likelihoods.cpp:2: includes algo/vcalgo/PairHMM.h: the assembly tier "
              "(algo/assembler) may not include the variant-calling base (algo/vcalgo)");
    EXPECT_EQ(find("src/algo/assembler/Back.cpp"),
              "src/algo/assembler/Back.cpp:2: includes algo/vcall/Pileupcall.h: the assembly tier (algo/assembler) "
              "may not include the algo family vcall");
    EXPECT_EQ(find("src/algo/vcalgo/Down.cpp"),
              "src/algo/vcalgo/Down.cpp:2: includes algo/annotator/Annotator.h: the variant-calling base "
              "(algo/vcalgo) may not include the annotation tier (algo/annotator)");
    EXPECT_EQ(find("src/algo/annotator/Engine.cpp"),
              "src/algo/annotator/Engine.cpp:2: includes algo/vcall/Pileupcall.h: the annotation tier "
              "(algo/annotator) may not include the algo family vcall");
    EXPECT_EQ(find("src/readdata/bamimpl/Deep.cpp"),
              "src/readdata/bamimpl/Deep.cpp:2: includes readdata/cram/container/Pool.h: readdata outside the CRAM "
              "codec may not include the CRAM container layer (readdata/cram/container)");
    EXPECT_EQ(find("src/algo/annotator/Caller.cpp"),
              "src/algo/annotator/Caller.cpp:2: includes algo/vcbase/VariantCallAlgo.h: the annotation tier "
              "(algo/annotator) may not include the variant-calling algo base (algo/vcbase)");
    EXPECT_EQ(find("src/algo/onco/pair/Up.cpp"),
              "src/algo/onco/pair/Up.cpp:2: includes algo/onco/somassem/Somassem2.h: the tumor/normal ground "
              "(algo/onco/pair) may not include the tumor/normal caller algo/onco/somassem");
    EXPECT_EQ(find("src/algo/onco/somscan/Novo.cpp"),
              "src/algo/onco/somscan/Novo.cpp:2: includes algo/onco/somassem/Somassem2.h: the tumor/normal caller "
              "algo/onco/somscan may not include the tumor/normal caller algo/onco/somassem");
    EXPECT_EQ(find("src/main/Escape.cpp"),
              "src/main/Escape.cpp:2: includes ../../tests/Fixture.h: reaches outside src/");

    // The fixture uses every allowance; a tree without reaches uses none.
    EXPECT_TRUE(report.unusedAllowances.empty()) << olvex::test::reportLines(report.unusedAllowances);
    olvex::test::TempDir bare;
    LayerReport none = checkLayers(olvex::test::writeTree(bare, {{"base/A.cpp", "#include <string>\n"}}));
    EXPECT_TRUE(none.violations.empty()) << olvex::test::reportLines(none.violations);
    EXPECT_EQ(none.unusedAllowances.size(), std::size(kAllowed)) << olvex::test::reportLines(none.unusedAllowances);
}

// The build's areas, each with the areas it calls, in the order given.
using AreaGraph = std::map<std::string, std::vector<std::string>>;

// Reads the graph the configure step writes: '#' lines are comments, every
// other line an area followed by its DEPENDS.
AreaGraph readAreaGraph(const std::string& path) {
    AreaGraph graph;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string area, dep;
        words >> area;
        std::vector<std::string>& deps = graph[area];
        while (words >> dep) deps.push_back(dep);
    }
    return graph;
}

// The cycles a depth-first walk meets (from every area in name order): one
// for each call back into an area still on the walk's path, each written as
// its areas in calling order from the smallest name, that name repeated at
// the end ("a -> b -> a"). A graph with a cycle gives at least one.
std::vector<std::string> areaCycles(const AreaGraph& graph) {
    enum { kNew, kOnPath, kDone };
    std::map<std::string, int> state;
    std::vector<std::string> path;
    std::set<std::string> cycles;
    std::function<void(const std::string&)> walk = [&](const std::string& area) {
        state[area] = kOnPath;
        path.push_back(area);
        auto it = graph.find(area);
        if (it != graph.end()) {
            for (const std::string& dep : it->second) {
                if (state[dep] == kOnPath) {
                    std::vector<std::string> cycle(std::find(path.begin(), path.end(), dep), path.end());
                    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
                    std::string text;
                    for (const std::string& a : cycle) text += a + " -> ";
                    cycles.insert(text + cycle.front());
                } else if (state[dep] == kNew) {
                    walk(dep);
                }
            }
        }
        path.pop_back();
        state[area] = kDone;
    };
    for (const auto& entry : graph)
        if (state[entry.first] == kNew) walk(entry.first);
    return {cycles.begin(), cycles.end()};
}

TEST(AreaGraph, AreasCallEachOtherWithoutACycle) {
    const AreaGraph graph = readAreaGraph(OLVEX_AREA_GRAPH);
    ASSERT_TRUE(graph.count("olvex_base") && graph.count("olvex_algo_vcall")) << "no area graph at " OLVEX_AREA_GRAPH;
    for (const auto& [area, deps] : graph)
        for (const std::string& dep : deps) EXPECT_TRUE(graph.count(dep)) << area << " calls the unknown area " << dep;
    const std::vector<std::string> cycles = areaCycles(graph);
    EXPECT_TRUE(cycles.empty()) << "areas that call each other in a circle (DEPENDS in CMakeLists.txt):\n"
                                << olvex::test::reportLines(cycles);
}

TEST(AreaGraph, CycleFinderNamesTheAreasInOrder) {
    const struct {
        const char* label;
        AreaGraph graph;
        std::vector<std::string> cycles;
    } cases[] = {
        {"chainAndDiamond", {{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}}, {}},
        {"selfCall", {{"a", {"a"}}}, {"a -> a"}},
        {"twoAreas",
         {{"readdata", {"base", "cram"}}, {"cram", {"readdata"}}, {"base", {}}},
         {"cram -> readdata -> cram"}},
        {"threeAreasBehindATail", {{"a", {"x"}}, {"x", {"y"}}, {"y", {"z"}}, {"z", {"x"}}}, {"x -> y -> z -> x"}},
        {"writtenFromTheSmallestName", {{"a", {"m"}}, {"m", {"z"}}, {"z", {"b"}}, {"b", {"m"}}}, {"b -> m -> z -> b"}},
        {"twoCyclesSharingAnArea", {{"a", {"b"}}, {"b", {"a", "c"}}, {"c", {"b"}}}, {"a -> b -> a", "b -> c -> b"}},
        {"callToAnAreaWithoutALine", {{"a", {"b"}}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(areaCycles(c.graph), c.cycles) << c.label;

    // The graph file as the configure step writes it.
    olvex::test::TempDir dir;
    olvex::test::writeFile(dir.file("graph.txt"),
                           "# comment\nolvex_base\nolvex_x olvex_base olvex_y\nolvex_y olvex_x\n");
    const AreaGraph read = readAreaGraph(dir.file("graph.txt"));
    EXPECT_EQ(read, (AreaGraph{{"olvex_base", {}}, {"olvex_x", {"olvex_base", "olvex_y"}}, {"olvex_y", {"olvex_x"}}}));
    EXPECT_EQ(areaCycles(read), std::vector<std::string>{"olvex_x -> olvex_y -> olvex_x"});
}

}  // namespace

}  // namespace SourceLayers_test

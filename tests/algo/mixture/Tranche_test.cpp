/*
 * Checks how tranches are cut from scored variants, how they are written to and read from a text
 * file, and how a random seed is drawn from a device. Sites become variants, findTranches turns
 * their pointers and a list of targets into tranches, writeTranchesFile prints these, and
 * readTranchesFile brings the rows back in the opposite order. Small cases carry answers worked by
 * hand, and large random ones are compared with a Python script given the same data. The tests
 * share no state: files lie in a TempDir of the test's own. Python with numpy, gzip and the Linux
 * device /dev/full are needed.
 */
#include "algo/mixture/Tranche.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace Tranche_test {

using namespace olvex::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A variant as the tranche code sees it.
struct Site {
    double lod;
    // With snp false the site is an indel, and it then counts as a transversion when it is novel
    // but in neither known class when it is known. The transition flag has a meaning only for
    // SNPs.
    bool truth, known, snp, transition;
};

// Owns the variants and the pointer list the trainer would hand over.
struct Variants {
    // The pointers point into the values vector, so nothing may be added to it once they are
    // taken. The tests also compare each pointer with its element to see that findTranches did not
    // reorder the list.
    std::vector<VariantDatum> values;
    std::vector<Datum*> pointers;

    explicit Variants(const std::vector<Site>& sites) {
        for (const Site& s : sites) {
            VariantDatum d;
            d.lod = s.lod;
            d.truth = s.truth;
            d.known = s.known;
            d.snp = s.snp;
            d.transition = s.transition;
            values.push_back(d);
        }
        // A second loop is needed because push_back can move the vector's elements, which would
        // leave pointers taken during the first loop dangling.
        for (VariantDatum& d : values) pointers.push_back(&d);
    }
};

// Known and novel add up to the variants kept by the cut, while accessible counts the truth sites
// of the whole input and calls those among the kept. The model is not here, as the callers check
// it themselves.
struct Expected {
    double target, minVQSLod;
    int numKnown, numNovel;
    double knownTiTv, novelTiTv;
    int accessible, calls;
};

// Compares doubles exactly, so expected ratios are written as the same division, such as 6.0 / 7,
// and not as rounded decimals. The name is the one a tranche has straight from findTranches; the
// chained VQSRTranche names are seen only in files.
void expectTranche(const Tranche& t, const Expected& e, const std::string& what) {
    EXPECT_EQ(t.filterName, "anonymous") << what;
    EXPECT_EQ(t.targetTruthSensitivity, e.target) << what;
    EXPECT_EQ(t.minVQSLod, e.minVQSLod) << what;
    EXPECT_EQ(t.numKnown, e.numKnown) << what;
    EXPECT_EQ(t.numNovel, e.numNovel) << what;
    EXPECT_EQ(t.knownTiTv, e.knownTiTv) << what;
    EXPECT_EQ(t.novelTiTv, e.novelTiTv) << what;
    EXPECT_EQ(t.accessibleTruthSites, e.accessible) << what;
    EXPECT_EQ(t.callsAtTruthSites, e.calls) << what;
}

// What a caught exception says, or "" when none was thrown.
template <typename F>
std::string thrownText(F&& f) {
    // The text alone does not tell the type of the exception, so tests that care about it call the
    // same code again under EXPECT_THROW. Something thrown that is not a std::exception passes
    // through and fails the test.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Three lines come before the first row, which is why the reader's messages count a file's first
// tranche as its fourth line. The string is also the whole file when there is no tranche to write.
const char* kHeader =
    "# Variant quality score tranches file\n"
    "# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,"
    "callsAtTruthSites,truthSensitivity\n";

// Ten SNP truth sites scored 1..10 and three others around them.
std::vector<Site> tenTruthSites() {
    // The list is not in score order, as 0.5, 5.5 and 11 come after 10, so findTranches has to
    // rank the variants itself. Of the 13 SNPs six are transitions (2, 4, 6, 8, 10 and 5.5) and
    // seven are transversions, hence 6/7 when all are kept.
    std::vector<Site> sites;
    for (int i = 1; i <= 10; ++i) sites.push_back({double(i), true, false, true, i % 2 == 0});
    sites.push_back({0.5, false, false, true, false});
    sites.push_back({5.5, false, false, true, true});
    sites.push_back({11, false, false, true, false});
    return sites;
}

// Known and novel SNPs and indels, all kept by target 100; the truth site
// scores lowest.
std::vector<Site> mixedFlags(bool withKnownTransversion) {
    // Without the extra site, three are known and four novel. The novel ratio is 2 transitions
    // over 2 transversions, the indel being one of them, so 1. The known indel does not enter the
    // known ratio, which has no divisor then and is given as 0.
    std::vector<Site> sites = {
        {1.0, true, true, true, true},      // known transition
        {2.0, false, true, true, true},     // known transition
        {3.0, false, true, false, false},   // known indel: counted in numKnown only
        {4.0, false, false, true, true},    // novel transition
        {5.0, false, false, true, true},    // novel transition
        {6.0, false, false, false, false},  // novel indel: a novel transversion
        {7.0, false, false, true, false},   // novel transversion
    };
    // One known transversion gives the known ratio a divisor: 2 transitions over 1 make 2, and
    // numKnown goes from 3 to 4. The novel numbers stay the same.
    if (withKnownTransversion) sites.push_back({8.0, false, true, true, false});
    return sites;
}

}  // namespace

TEST(Tranche, FindTranchesCases) {
    struct Case {
        std::string name;
        std::vector<Site> sites;
        std::vector<double> targets;
        std::vector<Expected> tranches;
    };
    // With ten truth sites the sensitivity moves in steps of a tenth. Targets 99 and 90 thus share
    // the cut at score 2: nine truth sites plus 5.5 and 11 are kept, 11 in all, with 6 transitions
    // over 5 transversions. In the NaN case three truth sites are accessible but only two can be
    // called, so target 100 reports 2 of 3.
    const std::vector<Case> cases = {
        {"empty list", {}, {100, 99.9, 99, 90}, {}},
        {"no truth site", {{1, false, true, true, true}, {2, false, false, true, false}}, {100, 90, 0}, {}},
        // Index 0: the lowest score, every variant kept.
        {"target 100", tenTruthSites(), {100}, {{100, 0.5, 0, 13, 0, 6.0 / 7, 10, 10}}},
        // Given in the order 99, 90; both cut at the second truth site and
        // are kept apart.
        {"targets 99 then 90",
         tenTruthSites(),
         {99, 90},
         {{90, 2, 0, 11, 0, 6.0 / 5, 10, 9}, {99, 2, 0, 11, 0, 6.0 / 5, 10, 9}}},
        // No known transversion: knownTiTv 0 despite two known transitions.
        {"indels and flags", mixedFlags(false), {100}, {{100, 1, 3, 4, 0, 1, 1, 1}}},
        {"with a known transversion", mixedFlags(true), {100}, {{100, 1, 4, 4, 2, 1, 1, 1}}},
        // A target below 0 has a threshold no running entry reaches.
        {"target below 0", tenTruthSites(), {-1}, {}},
        // Target 0 keeps what scores above the best truth site.
        {"target 0", tenTruthSites(), {0}, {{0, 11, 0, 1, 0, 0, 10, 0}}},
        // NaN scores are never kept, and a cut never starts at one; an
        // unscored truth site counts as lost.
        {"NaN scores",
         {{kNaN, true, false, true, true},
          {1, true, false, true, true},
          {2, true, false, true, false},
          {kNaN, false, false, true, false}},
         {100, 50},
         {{50, 2, 0, 1, 0, 0, 3, 1}, {100, 1, 0, 2, 0, 1, 3, 2}}},
    };
    for (const Case& c : cases) {
        Variants v(c.sites);
        std::vector<std::unique_ptr<Tranche>> got = findTranches(v.pointers, c.targets, 1);
        // A wrong count ends the test here, since the loop below uses the same index for the
        // expected list. The tranches come back by ascending target, whatever the order in which
        // the targets were given.
        ASSERT_EQ(got.size(), c.tranches.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            expectTranche(*got[i], c.tranches[i], c.name + " #" + std::to_string(i));
            EXPECT_EQ(got[i]->model, 1) << c.name;
        }
        // The data list is left as it was.
        for (size_t i = 0; i < v.pointers.size(); ++i) EXPECT_EQ(v.pointers[i], &v.values[i]) << c.name;
    }
}

TEST(Tranche, RangeErrors) {
    // One target out of range makes the whole call throw, even though 90 comes first and is valid.
    // The constructor applies the same range with the same text, so a tranche built directly is
    // held to it as well.
    Variants v(tenTruthSites());
    EXPECT_EQ(thrownText([&] {
                  findTranches(v.pointers, {90, 100.5}, 1);
              }),
              "Target false discovery rate(FDS) is unreasonable 100.500000");
    EXPECT_EQ(thrownText([&] { Tranche(-0.25, 0, 0, 0, 0, 0, 1, 0, 0); }),
              "Target false discovery rate(FDS) is unreasonable -0.250000");
    // NaN compares false with both ends of the range, so a plain test for below 0 or above 100
    // would let it through. It has to be refused all the same.
    EXPECT_THROW(Tranche(kNaN, 0, 0, 0, 0, 0, 1, 0, 0), std::invalid_argument);
    // A target above 100 over no data selects nothing and so raises nothing.
    EXPECT_TRUE(findTranches({}, {101}, 1).empty());

    // The list is typed by the base class, so a caller can pass a Datum that is not a
    // VariantDatum. Such an element has no score or flags to read and must be refused with an
    // exception.
    Datum plain;
    std::vector<Datum*> notVariants = {&plain};
    EXPECT_THROW(findTranches(notVariants, {90}, 1), std::invalid_argument);
}

TEST(Tranche, ModelNames) {
    const std::vector<std::pair<int, std::string>> names = {{0, "NON_VARIANT"}, {1, "SNP"}, {2, "INDEL"}, {3, "BOTH"},
                                                            {4, "MNP"},         {5, ""},    {-1, ""}};
    // An index outside 0 to 4 gives an empty text and not a null pointer, because comparing a null
    // pointer with a std::string is undefined. Callers can therefore print the result with %s as
    // it is.
    for (const auto& [index, name] : names) EXPECT_EQ(modelName(index), name) << index;
}

// Random scored data without ties against numpy's reading of the definition:
// every tranche's cut, counts and ratios, and the file's bytes; then the file
// read back.
TEST(Tranche, RandomDataMatchesNumpyAndRoundTrips) {
    ASSERT_TRUE(requirePython("numpy"));
    // The four doubles are the chances that a site has each flag, and size is the number of sites.
    // With 5000 sites and a truth chance of 0.02, about 100 truth sites spread over eleven
    // targets.
    struct Set {
        int size;
        double truth, known, snp, transition;
        int model;
        std::vector<double> targets;
    };
    const std::vector<Set> sets = {
        {1, 1.0, 0.0, 1.0, 1.0, 1, {0, 50, 100}},
        {300, 0.3, 0.5, 0.8, 0.6, 2, {100, 99.9, 99, 90}},
        {5000, 0.02, 0.3, 0.7, 0.65, 3, {0, 12.5, 33.3, 50, 75, 90, 95, 99, 99.5, 99.9, 100}},
        {20000, 0.5, 0.6, 0.9, 0.67, 1, {99, 90, 100, 99.9, 99.99, 0.01}},
    };
    // A fixed seed makes a failing set come back on the next run. The generator is shared by all
    // sets, so changing the size of one set changes the data of those after it.
    std::mt19937_64 rng(20261213);
    std::uniform_real_distribution<double> score(-30, 12);
    std::bernoulli_distribution coin(0.5);
    TempDir dir;
    for (size_t s = 0; s < sets.size(); ++s) {
        const Set& set = sets[s];
        std::string what = "set " + std::to_string(s);
        std::bernoulli_distribution truth(set.truth), known(set.known), snp(set.snp), transition(set.transition);
        std::vector<Site> sites;
        std::set<double> seen;
        std::ostringstream text;
        // Seventeen significant digits bring a double back unchanged, so the script ranks and cuts
        // the very scores findTranches sees. The targets are printed with %.17g for the same
        // reason.
        text.precision(17);
        while (static_cast<int>(sites.size()) < set.size) {
            double lod = score(rng);
            // A score already drawn is skipped without adding a site. With no ties there is just
            // one ranking, so the expected cut cannot depend on how either side orders equal
            // scores.
            if (!seen.insert(lod).second) continue;
            // Values in braces are evaluated from left to right, which fixes which draw goes to
            // which flag. As arguments of a plain function call they could be drawn in any order.
            Site site{lod, truth(rng), known(rng), snp(rng), false};
            site.transition = site.snp && transition(rng);
            sites.push_back(site);
            text << site.lod << ' ' << site.truth << ' ' << site.known << ' ' << site.snp << ' ' << site.transition
                 << '\n';
        }
        std::string dataPath = dir.file("data" + std::to_string(s)),
                    expectedPath = dir.file("want" + std::to_string(s));
        writeFile(dataPath, text.str());
        // The script gets the data, the path for the file it expects, the model and then the
        // targets one by one. It answers twice: the unrounded tranches on its output, and the
        // finished tranche file at expectedPath.
        std::vector<std::string> argv = {python3(), std::string(OLVEX_TEST_SRC) + "/algo/mixture/tranche_oracle.py",
                                         dataPath, expectedPath, std::to_string(set.model)};
        for (double t : set.targets) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", t);
            argv.push_back(buf);
        }
        std::istringstream oracle(runOk(argv));

        Variants v(sites);
        std::vector<std::unique_ptr<Tranche>> got = findTranches(v.pointers, set.targets, set.model);
        std::string word;
        size_t row = 0;
        Expected e{};
        // The script prints both ratios before the counts, unlike the order of fields in Expected.
        // Reading stops at the end or at the first value that does not parse, so the number of
        // rows is compared afterwards to notice an early stop.
        while (oracle >> word >> e.target >> e.minVQSLod >> e.knownTiTv >> e.novelTiTv >> e.numKnown >> e.numNovel >>
               e.accessible >> e.calls) {
            ASSERT_EQ(word, "tranche");
            ASSERT_LT(row, got.size()) << what;
            expectTranche(*got[row], e, what + " #" + std::to_string(row));
            ++row;
        }
        EXPECT_EQ(row, got.size()) << what;
        // Without this, a script that printed nothing and a findTranches that returned nothing
        // would agree and the set would pass.
        EXPECT_GT(row, 0u) << what;

        std::string path = dir.file("tranches" + std::to_string(s));
        writeTranchesFile(got, path);
        std::string written = readFile(path);
        ASSERT_EQ(written, readFile(expectedPath)) << what;

        // Read back: highest target first, each field what the row says.
        std::vector<std::unique_ptr<Tranche>> back = readTranchesFile(path);
        std::vector<std::string> lines;
        // What follows the header is cut into rows without their line breaks. The comparison with
        // the expected file has passed by now, so these rows can be used as the reference for
        // reading back.
        std::istringstream rows(written.substr(std::strlen(kHeader)));
        for (std::string line; std::getline(rows, line);) lines.push_back(line);
        ASSERT_EQ(back.size(), lines.size()) << what;
        for (size_t i = 0; i < back.size(); ++i) {
            const Tranche& t = *back[i];
            char again[1024];
            // The file holds rounded numbers, so the tranche read back is printed with the same
            // precision and compared as text instead of with the unrounded values. The last column
            // comes from truthSensitivity(), which ties the computed sensitivity to the one in the
            // file.
            std::snprintf(again, sizeof again, "%.2f,%d,%d,%.4f,%.4f,%.4f,%s,%s,%d,%d,%.4f", t.targetTruthSensitivity,
                          t.numKnown, t.numNovel, t.knownTiTv, t.novelTiTv, t.minVQSLod, t.filterName.c_str(),
                          modelName(t.model), t.accessibleTruthSites, t.callsAtTruthSites, t.truthSensitivity());
            // The file ascends by target and the reader returns the highest first, so tranche 0
            // belongs to the last row.
            EXPECT_EQ(again, lines[lines.size() - 1 - i]) << what;
            EXPECT_EQ(t.model, set.model) << what;
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. The rest of the name depends on the targets and was covered by the
            // comparison of rows.
            EXPECT_EQ(t.filterName.rfind(std::string("VQSRTranche") + modelName(set.model), 0), 0u) << t.filterName;
        }
    }
}

TEST(Tranche, WriterRows) {
    // Written ascending whatever the list's order; names chain the targets.
    std::vector<std::unique_ptr<Tranche>> tranches;
    // The arguments are target, lowest score, known and novel ratio, known and novel count, model,
    // accessible truth sites and calls at them. They are all numbers and convert silently, so the
    // values differ to show a swap in the row: 39 of 40 prints as 0.9750.
    tranches.push_back(std::make_unique<Tranche>(99, -1.23456, 2.5, 1.75, 10, 20, 1, 40, 39));
    tranches.push_back(std::make_unique<Tranche>(90, 0.5, 2, 1, 7, 8, 1, 40, 36));
    // No truth site: the sensitivity column reads 0.0000.
    tranches.push_back(std::make_unique<Tranche>(100, -7, 0, 0, 3, 4, 1, 0, 0));
    TempDir dir;
    std::string path = dir.file("t.tranches");
    writeTranchesFile(tranches, path);
    EXPECT_EQ(readFile(path), std::string(kHeader) +
                                  "90.00,7,8,2.0000,1.0000,0.5000,VQSRTrancheSNP0.00to90.00,SNP,40,36,0.9000\n"
                                  "99.00,10,20,2.5000,1.7500,-1.2346,VQSRTrancheSNP90.00to99.00,SNP,40,39,0.9750\n"
                                  "100.00,3,4,0.0000,0.0000,-7.0000,VQSRTrancheSNP99.00to100.00,SNP,0,0,0.0000\n");

    // Gzipped, whatever the name, the rows read back as from the plain file.
    ASSERT_TRUE(requireProgram("gzip"));
    // The -k option keeps the plain file, which is still needed for the comparison. Renaming takes
    // off the .gz ending, so the reader can know the compression only from the content.
    runOk({"gzip", "-k", path});
    std::filesystem::rename(path + ".gz", dir.file("zipped.tranches"));
    const std::vector<std::unique_ptr<Tranche>> plain = readTranchesFile(path),
                                                zipped = readTranchesFile(dir.file("zipped.tranches"));
    ASSERT_EQ(zipped.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(zipped[i]->filterName, plain[i]->filterName);
        EXPECT_EQ(zipped[i]->minVQSLod, plain[i]->minVQSLod);
        EXPECT_EQ(zipped[i]->callsAtTruthSites, plain[i]->callsAtTruthSites);
    }

    // No tranche: the three header lines only.
    writeTranchesFile({}, path);
    // The path held three rows before, so this also shows that writing replaces the old content
    // and does not append to it.
    EXPECT_EQ(readFile(path), kHeader);
    EXPECT_TRUE(readTranchesFile(path).empty());
}

TEST(Tranche, ReaderCases) {
    TempDir dir;
    // The row stops before the model so that each case can add its own ending. The X in the filter
    // name fits no model, which shows that the reader keeps the name as it stands and does not
    // rebuild it.
    const std::string row = "90.00,7,8,2.0000,1.0000,0.5000,VQSRTrancheX0.00to90.00,";
    struct Case {
        std::string name;
        std::string body;   // after the header lines
        int model;          // model of the one tranche read, when no error
        std::string error;  // the error text, with PATH for the path
    };
    // NON_VARIANT and MNP have names in modelName but are refused as models of a file. The count
    // 4294967296 is 2 to the power 32 and would become 0 if cut to 32 bits, so it must be caught
    // before it is narrowed. It stands in the second row, hence the fifth line in the message.
    const std::vector<Case> cases = {
        {"lower case", row + "snp,40,36,0.9000\n", 1, ""},
        {"mixed case", row + "Indel,40,36,0.9000\n", 2, ""},
        {"both, no final line break", row + "BOTH,40,36,0.9000", 3, ""},
        {"MNP", row + "MNP,40,36,0.9000\n", 0, "Unsupported model=MNP in tranche file PATH"},
        {"NON_VARIANT", row + "NON_VARIANT,40,36,0.9000\n", 0, "Unsupported model=NON_VARIANT in tranche file PATH"},
        // Blank lines hold no tranche, wherever they lie.
        {"blank lines", "\n" + row + "SNP,40,36,0.9000\n \t\r\n\n", 1, ""},
        {"ten fields", row + "SNP,40,36\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: 10 fields where a tranche has 11"},
        // Every number whole and in the range its meaning gives, refused
        // naming the line and the column.
        {"a negative count", "90.00,-7,8,2.0000,1.0000,0.5000,VQSRTrancheX0.00to90.00,SNP,40,36,0.9000\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: numKnown \"-7\" is not a whole number from 0 to "
         "2147483647"},
        {"a count with a letter behind", "90.00,7,8x,2.0000,1.0000,0.5000,VQSRTrancheX0.00to90.00,SNP,40,36,0.9000\n",
         0,
         "Unsupported tranche file PATH\nError: PATH line 4: numNovel \"8x\" is not a whole number from 0 to "
         "2147483647"},
        {"an infinite TiTv", "90.00,7,8,inf,1.0000,0.5000,VQSRTrancheX0.00to90.00,SNP,40,36,0.9000\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: knownTiTv \"inf\" is not a finite decimal number from 0 "
         "up"},
        {"a negative TiTv", "90.00,7,8,2.0000,-1,0.5000,VQSRTrancheX0.00to90.00,SNP,40,36,0.9000\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: novelTiTv \"-1\" is not a finite decimal number from 0 "
         "up"},
        {"a target that is no number", "9O.00,7,8,2.0000,1.0000,0.5000,VQSRTrancheX0.00to90.00,SNP,40,36,0.9000\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: targetTruthSensitivity \"9O.00\" is not a finite "
         "decimal number"},
        {"more calls at truth sites than truth sites", row + "SNP,40,41,0.9000\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: callsAtTruthSites \"41\" is more than "
         "accessibleTruthSites \"40\""},
        {"a sensitivity above 1", row + "SNP,40,36,1.5\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: truthSensitivity \"1.5\" is not a finite decimal number "
         "from 0 to 1"},
        {"no filter name", "90.00,7,8,2.0000,1.0000,0.5000,,SNP,40,36,0.9000\n", 0,
         "Unsupported tranche file PATH\nError: PATH line 4: filterName \"\" is not a name of 1 to 255 characters"},
        {"a second row's count past 32 bits",
         row + "SNP,40,36,0.9000\n" + "99.00,7,8,2.0000,1.0000,0.2500,VQSRTrancheX90.00to99.00,SNP,4294967296,36,0.9\n",
         0,
         "Unsupported tranche file PATH\nError: PATH line 5: accessibleTruthSites \"4294967296\" is not a whole "
         "number from 0 to 2147483647"},
        {"target above 100", "100.50,7,8,2,1,0.5,VQSRTrancheSNP0.00to100.50,SNP,40,36,0.9\n", 0,
         "Target false discovery rate(FDS) is unreasonable 100.500000\nError: PATH line 4: targetTruthSensitivity "
         "\"100.50\" is not a finite decimal number from 0 to 100"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string path = dir.file("case" + std::to_string(i));
        writeFile(path, kHeader + c.body);
        // An empty error text marks a case that must load. Such bodies hold one tranche with the
        // same leading fields, so the checks below can use fixed values.
        if (c.error.empty()) {
            std::vector<std::unique_ptr<Tranche>> got = readTranchesFile(path);
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0]->model, c.model) << c.name;
            EXPECT_EQ(got[0]->filterName, "VQSRTrancheX0.00to90.00") << c.name;
            EXPECT_EQ(got[0]->targetTruthSensitivity, 90) << c.name;
            EXPECT_EQ(got[0]->callsAtTruthSites, 36) << c.name;
        } else {
            std::string want = c.error;
            size_t at = want.find("PATH");
            // Most texts name the path twice, so the search is repeated until no PATH is left.
            for (; at != std::string::npos; at = want.find("PATH")) want.replace(at, 4, path);
            EXPECT_EQ(thrownText([&] { readTranchesFile(path); }), want) << c.name;
            EXPECT_THROW(readTranchesFile(path), std::invalid_argument) << c.name;
        }
    }
}

TEST(Tranche, FileErrors) {
    TempDir dir;
    // The folder itself does not exist, so opening fails for writing as well as for reading, and
    // both give the same message.
    const std::string missing = dir.file("no/such/dir/t.tranches");
    std::vector<std::unique_ptr<Tranche>> one;
    one.push_back(std::make_unique<Tranche>(90, 0.5, 2, 1, 7, 8, 1, 40, 36));

    EXPECT_EQ(thrownText([&] { writeTranchesFile(one, missing); }),
              "cannot open file " + missing + ", No such file or directory");
    EXPECT_THROW(writeTranchesFile(one, missing), std::invalid_argument);
    EXPECT_EQ(thrownText([&] { readTranchesFile(missing); }),
              "cannot open file " + missing + ", No such file or directory");
    EXPECT_THROW(readTranchesFile(missing), std::invalid_argument);

    // The buffered rows reach the device only at the close, which fails.
    EXPECT_EQ(thrownText([&] { writeTranchesFile(one, "/dev/full"); }),
              "Error: Mixscore: Failed to close file /dev/full: No space left on device\n");
    // A path that cannot be opened is an invalid_argument, while a failure during input or output
    // is a runtime_error. Callers can tell the two apart by type.
    EXPECT_THROW(writeTranchesFile(one, "/dev/full"), std::runtime_error);

    // A folder is refused when opened, for the system's reason.
    EXPECT_THROW(readTranchesFile(dir.path()), std::invalid_argument);
    // A read error is not the end of the file: a gzip stream cut short.
    std::string rows;
    for (int i = 0; i < 3000; ++i) rows += "90.00,7,8,2.0,1.0,0.5,VQSRTrancheSNP0.00to90.00,SNP,40,36,0.9\n";
    writeFile(dir.file("rows.csv"), rows);
    const std::string gz = runOk({"gzip", "-c", dir.file("rows.csv")});
    // Half of the stream starts as valid gzip data and then stops without an ending. A reader that
    // took this for the end of the file would return too few tranches without a word.
    writeFile(dir.file("cut.csv"), gz.substr(0, gz.size() / 2));
    EXPECT_THROW(readTranchesFile(dir.file("cut.csv")), std::runtime_error);
}

TEST(Tranche, UrandomSeed) {
    TempDir dir;
    // Missing bytes are filled with 0 and the four are copied in the machine's own byte order, so
    // the expectation holds on either kind of machine. On a little-endian one, 0x01 0xfe gives
    // 0xfe01, which is 65025.
    auto seedOf = [](std::vector<unsigned char> bytes) {
        bytes.resize(4, 0);
        int32_t v;
        std::memcpy(&v, bytes.data(), 4);
        return v;
    };

    // Short files: the bytes not read stay 0.
    writeFile(dir.file("two"), std::string("\x01\xfe", 2));
    EXPECT_EQ(readUrandomSeed(dir.file("two").c_str()), seedOf({0x01, 0xfe}));
    writeFile(dir.file("five"), std::string("\x81\x02\x03\x84\x05", 5));
    // The fifth byte must have no effect. Bytes above 0x7f show that the value is put together
    // from raw bytes, without sign extension.
    EXPECT_EQ(readUrandomSeed(dir.file("five").c_str()), seedOf({0x81, 0x02, 0x03, 0x84}));

    // Short reads are continued: a pipe delivers one byte, then three.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits until the other end is opened too, so writer and reader need separate
    // threads. The flush sends the first byte alone, and the pause lets the reader take it before
    // the other three arrive.
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputc(0x11, f);
        std::fflush(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fputs("\x22\x33\x44", f);
        std::fclose(f);
    });
    int32_t piped = readUrandomSeed(fifo.c_str());
    writer.join();
    EXPECT_EQ(piped, seedOf({0x11, 0x22, 0x33, 0x44}));

    // A failed open and a failed read are reported for the device; the seed
    // holds what was read (nothing).
    const std::vector<std::string> broken = {dir.file("missing"), dir.path()};
    // The missing path makes the open fail; the folder can be opened on Linux but not read. Only
    // the start of the message is compared, because the system's reason follows it.
    for (const std::string& device : broken) {
        testing::internal::CaptureStderr();
        int32_t seed = readUrandomSeed(device.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(seed, 0) << device;
        EXPECT_EQ(err.rfind(device + ": ", 0), 0u) << err;
    }

    // The system's device: not one value over and over.
    std::set<int32_t> drawn;
    // Eight equal draws of 32 random bits have a chance of 2 to the power -224, so more than one
    // distinct value can be expected without risk of a chance failure.
    for (int i = 0; i < 8; ++i) drawn.insert(readUrandomSeed());
    EXPECT_GT(drawn.size(), 1u);
}

}  // namespace Tranche_test

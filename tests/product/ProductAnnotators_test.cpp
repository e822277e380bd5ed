// The shipped executable's annotator registries: this binary links exactly
// the objects olvex links, so its registries are the executable's. Which
// builder each caller takes for the keys several families declare.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/SiteAnnotators.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "support/HelpModeAlgo.h"

namespace ProductAnnotators_test {

using olvex::test::helpModeAlgo;

namespace {

// Each key is served by one builder in its own registry and by none in the
// other: a key registered twice would be declared twice in a header.
TEST(ProductAnnotators, PhasingAndEntropyKeysRegisteredOnce) {
    struct Case {
        const char* key;
        size_t info, format;
    } cases[] = {
        {"PGT", 0, 1},
        {"PID", 0, 1},
        {"Entropy", 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infoAnnotatorRegistry().count(c.key), c.info) << c.key;
        EXPECT_EQ(formatAnnotatorRegistry().count(c.key), c.format) << c.key;
    }
    EXPECT_EQ(formatAnnotatorRegistry().find("PGT")->second, formatAnnotatorRegistry().find("PID")->second)
        << "one builder declares both phasing keys";
}

// Every key of the tumor/normal assembly annotators: the novo algo that
// Somscan builds takes the builders bound to it, Somassem its own (the same
// classes), and the germline callers the generic builders where a key has
// any; no algo gets a builder bound to another.
TEST(ProductAnnotators, NovoSomassemAndGermlineBuildersNeverCross) {
    const std::unique_ptr<Algo> somassem = helpModeAlgo("Somassem");
    const std::unique_ptr<Algo> germline[] = {helpModeAlgo("Assemcall"), helpModeAlgo("Germscan"),
                                              helpModeAlgo("Pileupcall")};
    AlgoContext help;
    help.mode = HELP_MODE;
    const SomassemNovo novo(&help, "Somscan", SomassemNovo::Param(), SomassemNovoBase::Inputs());
    struct Key {
        bool info;
        const char* name;
    };
    const Key keys[] = {
        {false, "AD"},
        {false, "QSS"},
        {false, "ALT_F1R2"},
        {false, "ALT_F2R1"},
        {false, "REF_F1R2"},
        {false, "REF_F2R1"},
        {false, "FOXOG"},
        {false, "BaseQRankSumPS"},
        {false, "MQRankSumPS"},
        {false, "NBQPS"},
        {false, "ClippingRankSumPS"},
        {false, "ReadPosRankSumPS"},
        {false, "ReadPosEndDistPS"},
        {true, "RPA"},
        {true, "RU"},
        {true, "STR"},
        {true, "MEDIAN_LEFT_OFFSET"},
        {true, "MAD_RIGHT_OFFSET"},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.name);
        const AnnotatorRegistry& registry = k.info ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        AnnotatorBuilder* forNovo = selectAnnotatorBuilder(registry, k.name, &novo);
        AnnotatorBuilder* forSomassem = selectAnnotatorBuilder(registry, k.name, somassem.get());
        ASSERT_NE(forNovo, nullptr);
        ASSERT_NE(forSomassem, nullptr);
        EXPECT_NE(forNovo, forSomassem);
        EXPECT_EQ(forNovo->priority(&novo), 10);
        EXPECT_EQ(forNovo->priority(somassem.get()), 0);
        EXPECT_EQ(forSomassem->priority(somassem.get()), 10);
        EXPECT_EQ(forSomassem->priority(&novo), 0);
        const std::unique_ptr<Annotator> a(forNovo->newAnnotator(false)), b(forSomassem->newAnnotator(false));
        EXPECT_EQ(typeid(*a), typeid(*b));
        for (const std::unique_ptr<Algo>& g : germline) {
            AnnotatorBuilder* chosen = selectAnnotatorBuilder(registry, k.name, g.get());
            if (!chosen) continue;
            EXPECT_NE(chosen, forNovo) << g->name;
            EXPECT_NE(chosen, forSomassem) << g->name;
            EXPECT_LT(chosen->priority(g.get()), 10) << g->name;
        }
    }
    // The germline callers' tandem repeat is the generic annotator.
    AnnotatorBuilder* generic = selectAnnotatorBuilder(infoAnnotatorRegistry(), "RPA", germline[0].get());
    ASSERT_NE(generic, nullptr);
    const std::unique_ptr<Annotator> g(generic->newAnnotator(false));
    EXPECT_EQ(typeid(*g), typeid(TandemRepeatAnnotator));
}

}  // namespace

}  // namespace ProductAnnotators_test

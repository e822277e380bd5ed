// The shipped executable registers the product's algos and no test algo.
// This binary links exactly the objects olvex links (no test algos), so its
// registry is the shipped executable's; the executable itself is asked too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace ProductAlgos_test {

using olvex::test::olvexBin;
using olvex::test::olvexTestBin;
using olvex::test::productAlgos;
using olvex::test::run;

namespace {

TEST(ProductAlgos, RegistryHoldsExactlyTheProductAlgos) {
    std::vector<std::string> names;
    for (const auto& [name, builder] : algoRegistry()) names.push_back(name);
    EXPECT_EQ(names, productAlgos());
}

TEST(ProductAlgos, ShippedExecutableListsTheVisibleProductAlgos) {
    auto r = run({olvexBin(), "--help", "algo"});
    EXPECT_EQ(r.status, 0);
    std::string expected = "\nAvailable algos:\n";
    for (const auto& name : productAlgos())
        if (algoRegistry().at(name)->isVisible()) expected += "  " + name + "\n";
    expected += "\nFor specific algo help information, type\n  olvex --help algo algo_name\n";
    EXPECT_EQ(r.err, expected);

    std::vector<std::string> args = {olvexBin(), "--help", "algo"};
    args.insert(args.end(), productAlgos().begin(), productAlgos().end());
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Unknown algo"), std::string::npos) << r.err;
    // An algo without options of its own prints its usage alone.
    for (const auto& name : productAlgos())
        EXPECT_TRUE(r.err.find("Options for " + name + ":\n") != std::string::npos ||
                    r.err.find("Usage for " + name + ":\n") != std::string::npos)
            << name;
}

// The calibration algos: registered by name, the evaluation hidden from the
// list of algos (it runs by name: tests/main/ShardInvariance_test.cpp).
TEST(ProductAlgos, CalibrationRegistrations) {
    const struct {
        const char* name;
        bool visible;
    } cases[] = {{"Mixscore", true}, {"Mixfilter", true}, {"Concordex", false}};
    for (const auto& c : cases) {
        auto it = algoRegistry().find(c.name);
        ASSERT_NE(it, algoRegistry().end()) << c.name;
        EXPECT_EQ(it->second->isVisible(), c.visible) << c.name;
    }
}

// The test algos live in olvex_testbin only.
TEST(ProductAlgos, TestAlgosStayOutOfTheShippedExecutable) {
    auto shipped = run({olvexBin(), "--help", "algo", "FrameProbe"});
    EXPECT_EQ(shipped.status, 0);
    EXPECT_EQ(shipped.err, "Unknown algo FrameProbe\n");
    EXPECT_EQ(algoRegistry().count("FrameProbe"), 0u);

    auto variant = run({olvexTestBin(), "--help", "algo", "FrameProbe"});
    EXPECT_EQ(variant.status, 0);
    EXPECT_EQ(variant.err.rfind("Options for FrameProbe:\n", 0), 0u) << variant.err;
}

}  // namespace

}  // namespace ProductAlgos_test

// The shipped executable's annotator registries: this binary links exactly
// the objects olvex links, so its registries are the executable's.
#include <gtest/gtest.h>

#include <string>

#include "algo/annotator/Annotator.h"

namespace ProductAnnotators_test {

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

}  // namespace

}  // namespace ProductAnnotators_test

/*
 * Checks the process-wide map of help topics: a later registration replaces an earlier one, lookup
 * takes the whole name only, and listing follows byte order. Each test registers its names and
 * leaves a TopicCleanup destructor to erase them, even when an ASSERT ends the test early.
 */
#include "base/HelpTopic.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace HelpTopic_test {

namespace {

int lastPrinter = 0;
void printerOne(int, char**) { lastPrinter = 1; }
void printerTwo(int, char**) { lastPrinter = 2; }

// Removes the topics a test registers from the process-wide map.
struct TopicCleanup {
    std::vector<std::string> names;
    ~TopicCleanup() {
        for (const auto& n : names) helpTopics().erase(n);
    }
};

TEST(HelpTopic, LaterRegistrationReplacesEarlierAndUnknownIsNull) {
    TopicCleanup cleanup{{"zz_topic"}};
    registerHelpTopic("zz_topic", printerOne);
    registerHelpTopic("zz_topic", printerTwo);
    HelpTopicPrinter p = findHelpTopic("zz_topic");
    ASSERT_NE(p, nullptr);
    p(0, nullptr);
    EXPECT_EQ(lastPrinter, 2);
    EXPECT_EQ(findHelpTopic("zz_no_such_topic"), nullptr);
    EXPECT_EQ(findHelpTopic("zz_topi"), nullptr);
}

TEST(HelpTopic, NamesInByteOrderHiddenOnlyOnRequest) {
    TopicCleanup cleanup{{"Zt", "_zt", "at", "zt"}};
    for (const auto& n : cleanup.names) registerHelpTopic(n.c_str(), printerOne);
    // Other topics may share the map, so only the test's own names are kept, in the order listed.
    auto pick = [](const std::vector<std::string>& all) {
        std::vector<std::string> mine;
        for (const auto& n : all)
            if (n == "Zt" || n == "_zt" || n == "at" || n == "zt") mine.push_back(n);
        return mine;
    };
    // In ASCII '_' (0x5F) sorts between 'Z' (0x5A) and 'a' (0x61), hence its second place below.
    EXPECT_EQ(pick(helpTopicNames(false)), (std::vector<std::string>{"Zt", "at", "zt"}));
    EXPECT_EQ(pick(helpTopicNames(true)), (std::vector<std::string>{"Zt", "_zt", "at", "zt"}));
    auto all = helpTopicNames(true);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

}  // namespace

}  // namespace HelpTopic_test

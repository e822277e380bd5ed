/*
 * Registration, lookup and listing all go through one function-local static map, so whichever
 * caller comes first builds it.
 */
#include "base/HelpTopic.h"

std::map<std::string, HelpTopicPrinter>& helpTopics() {
    static std::map<std::string, HelpTopicPrinter> topics;
    return topics;
}

void registerHelpTopic(const char* name, HelpTopicPrinter printer) { helpTopics()[name] = printer; }

HelpTopicPrinter findHelpTopic(const char* name) {
    auto& topics = helpTopics();
    // Uses find rather than operator[], which would insert a null printer for an unknown word and
    // so list it as a topic.
    auto it = topics.find(name);
    return it == topics.end() ? nullptr : it->second;
}

std::vector<std::string> helpTopicNames(bool withHidden) {
    std::vector<std::string> names;
    for (const auto& [name, printer] : helpTopics()) {
        if (withHidden || name.empty() || name[0] != '_') names.push_back(name);
    }
    return names;
}

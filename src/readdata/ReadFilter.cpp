#include "readdata/ReadFilter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorMessage.h"
#include "base/HelpTopic.h"
#include "base/Printer.h"

bool ReadFilter::parseOptions(const char*) { return true; }

bool ReadFilter::needIndelQuals(const ReadGroup*) { return false; }

void ReadFilter::usage() {}

bool ReadFilter::readKeys(const char* options, OptionKeyValues& values, const OptionKeySet::ValueCheck& check) const {
    std::vector<std::string> refusals;
    values = keys()->read(options, refusals, check);
    for (const std::string& r : refusals) printMessageText(r.c_str());
    return refusals.empty();
}

OptionKeySet::Wording ReadFilter::filterWording() {
    OptionKeySet::Wording words;
    words.unknownKey = OptionKeySet::Wording::OPTION;
    words.badWord = OptionKeySet::Wording::UNKNOWN_VAL;
    return words;
}

bool ReadFilterBuilder::isVisible() { return name.empty() || name[0] != '_'; }

std::map<std::string, ReadFilterBuilder*>& readFilterRegistry() {
    static std::map<std::string, ReadFilterBuilder*> registry;
    return registry;
}

namespace {

// The builder named by the text before the first ',' of a filter text, and
// the option text after it (null without a comma). Exits with status 1 when
// the name is not registered.
ReadFilterBuilder* findBuilderOrExit(const char* text, const char*& options) {
    const char* comma = strchr(text, ',');
    std::string name = comma ? std::string(text, comma) : std::string(text);
    options = comma ? comma + 1 : nullptr;
    auto& registry = readFilterRegistry();
    auto it = registry.find(name);
    if (it == registry.end()) {
        printMessage(errorFormat("Unknown ReadFilter name %s\n"), name.c_str());
        exit(1);
    }
    return it->second;
}

}  // namespace

ReadFilter* makeReadFilter(const char* text) {
    const char* options;
    ReadFilterBuilder* builder = findBuilderOrExit(text, options);
    return builder->create(options);
}

const OptionKeySet* readFilterKeys(const std::string& text) {
    const auto& registry = readFilterRegistry();
    const auto it = registry.find(text.substr(0, text.find(',')));
    if (it == registry.end()) return nullptr;
    // A kind's keys are a set of its own, the same for every object.
    std::unique_ptr<ReadFilter> filter(it->second->create(nullptr));
    return filter ? filter->keys() : nullptr;
}

void printReadFilterHelp(int argc, char** argv) {
    if (argc < 1) return;
    if (argc == 1) {
        printMessage("\nAvailable read filters:\n");
        for (const auto& [name, builder] : readFilterRegistry()) {
            if (builder->isVisible()) printMessage("  %s\n", name.c_str());
        }
        printMessage("\nFor specific read filter help information, type\n");
        printMessage("  olvex --help read_filter read_filter_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i) {
        const char* options;
        ReadFilterBuilder* builder = findBuilderOrExit(argv[i], options);
        // A rejected option text has printed its reasons; there is no
        // filter to describe then.
        std::unique_ptr<ReadFilter> filter(builder->create(options));
        if (filter) filter->usage();
    }
}

[[maybe_unused]] static const bool readFilterTopicRegistered = [] {
    registerHelpTopic("read_filter", printReadFilterHelp);
    return true;
}();

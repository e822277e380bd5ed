// The read filters of the command line: --read_filter, --phred_mend and
// --replace_rg, kept in command-line order.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "main/Run.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"

void Run::addReadFilter(const char* text) {
    std::unique_ptr<ReadFilter> filter(makeReadFilter(text));
    if (!filter) {
        printMessage(errorFormat("Invalid read filter string \"%s\"\n"), text);
        exit(1);
    }
    // Files the text names are inputs of the run: no output may be one.
    if (const OptionKeySet* keys = readFilterKeys(text))
        for (std::string& file : keys->filesIn(text, OptionKey::READS_FILE)) otherInputs.push_back(std::move(file));
    options.filters.push_back(std::move(filter));
}

void Run::addPhredmendFilter(const char* table) {
    std::string text = "PhredmendFilter,table=";
    text += table;
    addReadFilter(text.c_str());
}

void Run::addReadGroupModifier(const char* text) {
    auto modifier = std::make_unique<ReadGroupModifier>(static_cast<int>(options.inputPaths.size()));
    modifier->parseOptions(text);
    options.filters.push_back(std::move(modifier));
}

void Run::checkModifierInputs() {
    for (const auto& filter : options.filters)
        if (auto* modifier = dynamic_cast<ReadGroupModifier*>(filter.get()))
            modifier->checkInputIndex(static_cast<int>(options.inputPaths.size()));
}

void Run::deleteFilters() { options.filters.clear(); }

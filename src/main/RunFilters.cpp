// The read filters of the command line: --read_filter, --phred_mend and
// --replace_rg. Until the read-filter registry is part of the build no filter
// kind exists: every filter name is unknown, and read groups cannot be
// replaced, so each of these options ends the run with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ErrorMessage.h"
#include "main/Run.h"

void Run::addReadFilter(const char* text) {
    std::string name(text, strcspn(text, ","));
    fprintf(stderr, errorFormat("Unknown ReadFilter name %s\n"), name.c_str());
    exit(1);
}

void Run::addPhredmendFilter(const char* table) {
    std::string text = "PhredmendFilter,table=";
    text += table;
    addReadFilter(text.c_str());
}

void Run::addReadGroupModifier(const char*) {
    fprintf(stderr, errorFormat("Unknown ReadFilter name %s\n"), "replace_rg");
    exit(1);
}

void Run::checkModifierInputs() {}

void Run::deleteFilters() { options.filters.clear(); }

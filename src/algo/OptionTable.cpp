#include "algo/OptionTable.h"

#include <cstdarg>
#include <cstring>

// Help texts start in this column; option names longer than the column
// allows push the help text to the next line.
static constexpr int kHelpColumn = 24;

OptionTable::OptionTable(const struct option* longopts) {
    for (const struct option* o = longopts; o && o->name; ++o)
        rows_.push_back({o->name, o->has_arg, static_cast<char>(o->val), nullptr});
}

OptionTable& OptionTable::addOptions(const OptionSpec* specs) {
    for (const OptionSpec* s = specs; s && s->name; ++s) rows_.push_back(*s);
    invalidate();
    return *this;
}

OptionTable& OptionTable::add(const OptionSpec& spec) {
    rows_.push_back(spec);
    invalidate();
    return *this;
}

void OptionTable::invalidate() {
    longOptions_.reset();
    shortOptions_.clear();
}

int OptionTable::parse(int argc, char** argv, int* longindex) {
    if (!longOptions_) {
        longOptions_ = std::make_unique<struct option[]>(rows_.size() + 1);
        for (size_t i = 0; i < rows_.size(); ++i) {
            const OptionSpec& row = rows_[i];
            if (row.letter) {
                shortOptions_ += row.letter;
                if (row.has_arg == 1)
                    shortOptions_ += ":";
                else if (row.has_arg == 2)
                    shortOptions_ += "::";
            }
            longOptions_[i] = {row.name, row.has_arg, nullptr, row.letter};
        }
        longOptions_[rows_.size()] = {nullptr, 0, nullptr, 0};
        // 0 rather than 1: glibc then also forgets its position inside a
        // cluster of short options ("-ab") of a previous argument vector, which
        // may no longer exist; parsing still starts at argv[1].
        optind = 0;
    }
    return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.get(), longindex);
}

void OptionTable::printHelp(FILE* out, const char* header, ...) const {
    if (rows_.empty()) return;
    if (header) {
        va_list ap;
        va_start(ap, header);
        vfprintf(out, header, ap);
        va_end(ap);
    }
    for (const OptionSpec& row : rows_) {
        if (!row.help) continue;
        int n = row.letter ? fprintf(out, "  -%c, --%s", row.letter, row.name) : fprintf(out, "      --%s", row.name);
        if (n < 0) n = 0;
        if (n > kHelpColumn - 1) {
            fputc('\n', out);
            n = 0;
        }
        fprintf(out, "%*s", kHelpColumn - n, "");
        const char* line = row.help;
        const char* nl = strchr(line, '\n');
        fprintf(out, "%.*s\n", nl ? static_cast<int>(nl - line) : static_cast<int>(strlen(line)), line);
        while (nl && nl[1]) {
            line = nl + 1;
            nl = strchr(line, '\n');
            fprintf(out, "%*s%.*s\n", kHelpColumn, "",
                    nl ? static_cast<int>(nl - line) : static_cast<int>(strlen(line)), line);
        }
    }
}

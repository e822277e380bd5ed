#include "algo/AlgoOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/Algo.h"
#include "algo/OptionTable.h"

namespace {

// The whole text is one base-10 integer: no blanks, no trailing characters.
bool readInteger(const char* text, long long& value) {
    if (!text || !*text || (*text != '-' && *text != '+' && (*text < '0' || *text > '9'))) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool readReal(const char* text, double& value) {
    if (!text || !*text || *text == ' ' || *text == '\t') return false;
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

AlgoOptions::Row& AlgoOptions::add(const char* name, int hasArg, AlgoOptionInfo::Kind kind, const char* help) {
    Row& row = rows_.emplace_back();
    row.info.name = name;
    row.info.hasArg = hasArg;
    row.info.kind = kind;
    row.info.listed = help != nullptr;
    row.help = help;
    return row;
}

AlgoOptions::Row& AlgoOptions::last() {
    if (rows_.empty()) throw std::logic_error("AlgoOptions: a modifier before any option");
    return rows_.back();
}

AlgoOptions& AlgoOptions::flag(const char* name, bool& target, const char* help) {
    bool* slot = &target;
    add(name, 0, AlgoOptionInfo::FLAG, help).apply = [slot](const char*) { *slot = true; };
    return *this;
}

AlgoOptions& AlgoOptions::text(const char* name, std::string& target, const char* help) {
    std::string* slot = &target;
    add(name, 1, AlgoOptionInfo::TEXT, help).apply = [slot](const char* arg) { *slot = arg; };
    return *this;
}

AlgoOptions& AlgoOptions::list(const char* name, std::vector<std::string>& target, const char* help) {
    std::vector<std::string>* slot = &target;
    add(name, 1, AlgoOptionInfo::LIST, help).apply = [slot](const char* arg) {
        const char* item = arg;
        for (const char* p = arg;; ++p) {
            if (*p == ',' || *p == '\0') {
                slot->emplace_back(item, p);
                if (*p == '\0') break;
                item = p + 1;
            }
        }
    };
    return *this;
}

void AlgoOptions::addNumber(const char* name, const char* help, long long min, long long max,
                            std::function<void(long long)> set) {
    Row& row = add(name, 1, AlgoOptionInfo::INTEGER, help);
    row.info.min = min;
    row.info.max = max;
    row.setInteger = std::move(set);
}

AlgoOptions& AlgoOptions::real(const char* name, double& target, const char* help) {
    double* slot = &target;
    add(name, 1, AlgoOptionInfo::REAL, help).setReal = [slot](double v) { *slot = v; };
    return *this;
}

AlgoOptions& AlgoOptions::custom(const char* name, int hasArg, const char* help, Apply apply) {
    add(name, hasArg, AlgoOptionInfo::CUSTOM, help).apply = std::move(apply);
    return *this;
}

AlgoOptions& AlgoOptions::letter(char c) {
    last().info.letter = c;
    return *this;
}

AlgoOptions& AlgoOptions::namesFile() {
    last().info.namesFile = true;
    return *this;
}

AlgoOptions& AlgoOptions::invalidText(const char* text) {
    last().invalidText = text;
    return *this;
}

AlgoOptions& AlgoOptions::usage(const char* format) {
    usage_ = format;
    return *this;
}

AlgoOptions& AlgoOptions::outputs(int min, int max) {
    minArgs_ = min;
    maxArgs_ = max;
    return *this;
}

AlgoOptions& AlgoOptions::unknownOptionText(const char* text, bool appendCode) {
    unknownText_ = text;
    unknownAppendsCode_ = appendCode;
    return *this;
}

std::vector<AlgoOptionInfo> AlgoOptions::describe() const {
    std::vector<AlgoOptionInfo> out;
    out.reserve(rows_.size());
    for (const Row& row : rows_) {
        out.push_back(row.info);
        if (row.info.kind == AlgoOptionInfo::INTEGER || row.info.kind == AlgoOptionInfo::REAL)
            out.back().invalidText = invalidTextOf(row);
    }
    return out;
}

std::string AlgoOptions::invalidTextOf(const Row& row) {
    return row.invalidText.empty() ? ": invalid " + row.info.name + " " : row.invalidText;
}

void AlgoOptions::apply(const std::string& algoName, Row& row, const char* arg) {
    auto invalid = [&] { return std::invalid_argument(algoName + invalidTextOf(row) + (arg ? arg : "")); };
    if (row.info.kind == AlgoOptionInfo::INTEGER) {
        long long v;
        if (!readInteger(arg, v) || v < row.info.min || v > row.info.max) throw invalid();
        row.setInteger(v);
        return;
    }
    if (row.info.kind == AlgoOptionInfo::REAL) {
        double v;
        if (!readReal(arg, v)) throw invalid();
        row.setReal(v);
        return;
    }
    row.apply(arg);
}

bool AlgoOptions::parse(Algo& algo, int argc, char** argv) {
    OptionTable table;
    for (const Row& row : rows_) table.add({row.info.name.c_str(), row.info.hasArg, row.info.letter, row.help});
    algo.declaredOptions = describe();

    if (algo.ctx->mode == HELP_MODE) {
        algo.modeMask |= modeBit(HELP_MODE);
        // A usage may name the algo up to three times.
        if (usage_) fprintf(stderr, usage_, algo.name.c_str(), algo.name.c_str(), algo.name.c_str());
        table.printHelp(stderr, "Options for %s:\n", algo.name.c_str());
        return false;
    }

    int longindex = 0, c;
    while ((c = table.parse(argc, argv, &longindex)) != -1) {
        Row* row = nullptr;
        if (c == 0) {
            row = &rows_[longindex];
        } else if (c != '?' && c != ':') {
            for (Row& r : rows_)
                if (r.info.letter == c) row = &r;
        }
        if (!row) {
            std::string text = algo.name + unknownText_;
            if (unknownAppendsCode_) text += static_cast<char>(c);
            throw std::invalid_argument(text);
        }
        apply(algo.name, *row, optarg);
    }

    args_.assign(argv + optind, argv + argc);
    if (static_cast<int>(args_.size()) < minArgs_) throw std::invalid_argument(algo.name + ": missing output file");
    if (maxArgs_ >= 0 && static_cast<int>(args_.size()) > maxArgs_)
        throw std::invalid_argument(algo.name + ": extra argument after output");
    // The positional arguments name the files the algo writes.
    algo.outputPaths = args_;
    return true;
}

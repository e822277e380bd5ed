#pragma once
// The one command-line parser of the program: getopt_long over a table of
// rows that carry each option's long name, argument kind, optional letter and
// help text, and the aligned option list that usage and algo help print.
//
//     static const OptionSpec kOptions[] = {
//         {"output", 1, 'o', "Output file"},
//         {"debug", 0, 0, nullptr},  // parses, never listed
//         {nullptr, 0, 0, nullptr},
//     };
//     OptionTable table;
//     table.addOptions(kOptions);
//     int longindex, c;
//     while ((c = table.parse(argc, argv, &longindex)) != -1) { ... }
//     // non-option arguments were permuted to argv[optind..argc-1]
//
// getopt_long keeps global state (optind, optarg): parse one argument vector
// at a time, on one thread.
#include <getopt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// One option row. Static tables end with a row whose name is null.
struct OptionSpec {
    const char* name;  // long name without dashes
    int has_arg;       // 0 none, 1 required, 2 optional (getopt_long's values)
    char letter;       // one-letter form, 0 when there is none
    const char* help;  // may hold '\n' for further lines; null keeps the row out of the list
};

class OptionTable {
public:
    OptionTable() = default;
    // One row per entry of a getopt array ending at a null name: the long
    // name, has_arg, letter = the entry's val, no help text.
    explicit OptionTable(const struct option* longopts);
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Appends every row up to the null-name row.
    OptionTable& addOptions(const OptionSpec* specs);
    OptionTable& add(const OptionSpec& spec);

    // One getopt_long step: the letter, 0 for a long option without letter
    // (*longindex then counts rows in table order), '?' for an unknown option
    // (reported by getopt_long itself), -1 at the end. The first call after
    // the table was built or changed restarts getopt at argv[1]; non-option
    // arguments end up after the options, from optind on.
    int parse(int argc, char** argv, int* longindex);

    // The option list: nothing at all for a table without rows; else the
    // header (a printf format with its arguments, or null), then per row
    // with help "  -x, --name" or "      --name", padded to column 24 (on a
    // new line when longer than 23 characters), the help's first line, and
    // each further help line indented by 24 blanks.
    void printHelp(FILE* out, const char* header, ...) const __attribute__((format(printf, 3, 4)));

    // Drops the cached short-option string and getopt array.
    void invalidate();

    const std::vector<OptionSpec>& rows() const { return rows_; }

private:
    std::vector<OptionSpec> rows_;
    std::string shortOptions_;
    std::unique_ptr<struct option[]> longOptions_;  // null while not built
};

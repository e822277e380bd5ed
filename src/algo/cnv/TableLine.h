#pragma once
// The fields of one line of the copy-number family's text tables (coverage
// and tangent-normal tables, segment files, het-site pileups), read
// strictly: a value that is not wholly what its column holds ends the read
// with std::runtime_error "PATH line N: " and what is wrong, rather than
// being read in part (an octal start, "7x" as 7, "nan" as a value).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/DataReader.h"

// The reference's contig lengths by name, for the positions a table gives.
using ContigLengths = std::map<std::string, int32_t, std::less<>>;

// Throws the message above.
[[noreturn]] void throwTableLine(const char* path, long line, const std::string& why);

// A line as the table readers take it: the `length` bytes of `text` without
// the white space around them (the line end included). Empty for a blank
// line, which every reader skips wherever it lies, so that a file that an
// editor left with an empty last line reads as it would without.
std::string_view tableLineText(const char* text, size_t length);

// Cuts a line at every tab; empty fields count.
void splitTableFields(std::string_view line, std::vector<std::string_view>& fields);

// One line's fields, each read by the data reader with the file and line in
// its message; the column name heads the reason ("start \"0\" is not a whole
// number from 1 to 4294967295").
struct TableLine : DataPlace {
    TableLine(const char* path, long line) : DataPlace(path, line) {}

    // Decimal digits alone (no sign, leading zeros still decimal), from
    // `least` to 2^32 - 1.
    uint32_t position(const char* column, std::string_view field, long long least) const {
        return static_cast<uint32_t>(whole(column, field, least, UINT32_MAX));
    }
    // Decimal digits alone, 0 to 2^31 - 1.
    int32_t count(const char* column, std::string_view field) const {
        return static_cast<int32_t>(DataPlace::count(column, field, INT32_MAX));
    }
    // A finite decimal number (no "nan", "inf" or hexadecimal).
    double number(const char* column, std::string_view field) const { return finite(column, field); }
    // The 1-based `position` lies on `contig`, one of `lengths`, within its
    // length; else "the site CONTIG:POSITION lies on a contig the reference
    // lacks" or "... lies past the end of CONTIG (LENGTH bases)".
    void onContig(const ContigLengths& lengths, std::string_view contig, uint32_t position) const;
};

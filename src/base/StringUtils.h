#pragma once
// Text-to-number readers and separator-splitting helpers.
//
// Two readings of a number, both of the whole text and in the C locale
// whatever locale the process runs in: a value in a data file
// (readWholeNumber, readFiniteNumber) and an option's value
// (readDecimalInteger, readDecimalReal, which return 0, 22 (EINVAL) when
// the text is no number and 34 (ERANGE) when it lies past the type). A null
// text reads as no number.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Strict readers for the values of data files, where a number that is not
// wholly a number must be refused rather than read in part: the whole of
// [text, text + length) is the number, with no blank and nothing after it.
// A base-10 integer: an optional '-', then digits, within the 64-bit range.
bool readWholeNumber(const char* text, size_t length, long long& out);
// A finite decimal number (an optional sign, digits with an optional '.',
// an optional exponent), read in the C locale: no "nan", "inf",
// hexadecimal or overflow. The output is untouched on false.
bool readFiniteNumber(const char* text, size_t length, double& out);

// The one reading of a number given as an option's value (a command-line
// word, an item of a key=value option text, an environment variable: a
// variable that is a number is declared as an EnvNumber of base/EnvNumber.h,
// which reads it with these, and a number inside a variable's text is read
// with these by its reader): decimal and whole, with nothing before or
// after it.
// An integer is an optional sign and decimal digits: "0100" and "+100" are
// 100; "0x64", " 100", "1e2", "7x" and "" are no integer (22). Digits past
// the 64-bit range give 34 with the nearer bound.
int readDecimalInteger(const char* text, long long& out);
// A real is an optional sign, digits with an optional point and an optional
// decimal exponent ("1e2" is 100), or a NaN or an infinity as strtod spells
// them; hexadecimal, blanks and text after the number are no number (22). A
// NaN, an infinity and a number past the largest double give 34 with that
// NaN or infinity, which lie in no range; a number too small for any double
// reads as what strtod makes of it (0 or the nearest tiny double).
int readDecimalReal(const char* text, double& out);

// Whether `text`, a list of items separated by `sep`, holds an empty item:
// "a,,b", "a," and ",a" do, and so does the empty text (one empty item). The
// splitters below pass over a trailing empty piece, so an option's list
// reader asks this first and refuses such a text, naming the option.
bool hasEmptyItem(const char* text, const char* sep);

// The first control character of `text` (a byte from 0x00 to 0x1f, or
// 0x7f), or null when it holds none (or is null). No option's value holds
// one: a tab or a line break would end a field or a line of whatever table
// or header the value lands in.
const char* findControlChar(const char* text);

// Splits at the first occurrence of `sep`: `before` the text before it,
// `after` the text after it; without one `before` is the whole text and
// `after` is empty. An empty separator never occurs.
void splitFirst(const char* text, const char* sep, std::string& before, std::string& after);

// `before` = text. At the first occurrence of `sep` writes a NUL over its
// first character, points `after` just past it and returns the separator's
// length; without one sets `after` to null and returns 0.
size_t splitFirstInPlace(char* text, const char* sep, char*& before, char*& after);

// Cuts `text` at every occurrence of `sep` (writing a NUL over the first
// character of each) and appends a pointer to every piece. Empty pieces are
// kept except an empty last piece (text ending in the separator, or empty
// text). Appends; never clears `out`.
void splitInPlace(char* text, const char* sep, std::vector<char*>& out);

// The pieces of splitInPlace, appended as strings; the text is unchanged.
void splitString(const char* text, const char* sep, std::vector<std::string>& out);

// Items as splitString cuts them, each split by splitFirst at `kvSep` into
// (key, value); an item without `kvSep` has an empty value.
void splitKeyValueList(const char* text, const char* itemSep, const char* kvSep,
                       std::vector<std::pair<std::string, std::string>>& out);

// The items of splitKeyValueList in a map; a later key overwrites an
// earlier one.
void splitKeyValueMap(const char* text, const char* itemSep, const char* kvSep,
                      std::map<std::string, std::string>& out);

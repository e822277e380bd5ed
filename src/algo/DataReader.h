#pragma once
// The data reader: how the algos read the numbers of a user's data file (a
// table, a tranches file, a model's text, a VCF record's INFO and FORMAT
// values). A number is read whole (decimal, nothing before or after it: no
// "7x" read as 7, no octal, no "nan" or "inf") and held to the range its
// meaning gives (a count is not negative, a part not above its whole, a
// probability within 0..1). A value that is not ends the run naming the
// file and where in it the value lies (a DataError for a line of a table,
// VCFCache's std::runtime_error for a record):
//     Error: PATH line 12: Errors "9" is more than Observations "5"
//     Error: Corrupt vcf file PATH: record at chr1:100 has INFO MQ "abc", which is not a finite decimal number
// Table lines come through DataLines, which reads plain, gzipped and
// bgzipped files alike, whatever their names.
#include <cfloat>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFCache.h"

class IOHandle;

// A value or line of a data file that cannot be trusted; its text is the
// whole message.
class DataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value refused by code that does not know where it lies (an expression
// evaluated over a record, a record's fields read into features): the
// caller that knows the record or line ends the run with
// DataPlace::refuse(error). Its text is `NAME "TEXT" PREDICATE`.
class DataValueError : public std::runtime_error {
public:
    DataValueError(std::string_view name, std::string_view text, std::string_view predicate);
    std::string name, text, predicate;
};

// Where a value of a data file lies: a line of a text file, or a record of a
// VCF read through a VCFCache. Holds pointers only (the path, or the cache
// and event), which must outlive it; a message is built only on failure.
// A place made without either is unplaced: its refusals throw
// DataValueError for a caller to place.
class DataPlace {
public:
    DataPlace() = default;
    // Line `line` (from 1) of the file `path`.
    DataPlace(const std::string& path, long line) : path_(&path), line_(line) {}
    DataPlace(std::string&& path, long line) = delete;  // would outlive its path
    DataPlace(const char* path, long line) : cpath_(path), line_(line) {}
    // A record of a VCF: its messages are VCFCache::failRecord's.
    DataPlace(const VCFCache& cache, const VCFCache::Event& event) : cache_(&cache), event_(&event) {}
    // A record of the VCF `path` read without a cache (VCFCache::parseEvent):
    // its messages are worded as VCFCache::failRecord's.
    DataPlace(const std::string& path, const VCFCache::Event& event) : path_(&path), event_(&event) {}
    DataPlace(std::string&& path, const VCFCache::Event& event) = delete;  // would outlive its path

    // "PATH line N", or "PATH: record at CHROM:POS".
    std::string where() const;

    // Ends the run: DataError "PATH line N: WHY" for a line, the cache's
    // "Corrupt vcf file PATH: record at CHROM:POS WHY" for a record; an
    // unplaced place throws DataError WHY.
    [[noreturn]] void fail(const std::string& why) const;
    // Refuses a value: `name` "`text`" `predicate` ("is not a whole number
    // from 0 up"); a record says `has NAME "TEXT", which PREDICATE`.
    [[noreturn]] void refuse(std::string_view name, std::string_view text, std::string_view predicate) const;
    [[noreturn]] void refuse(const DataValueError& e) const { refuse(e.name, e.text, e.predicate); }

    // A base-10 integer in [least, most]: an optional '-' (none when least
    // is not negative) and digits.
    long long whole(std::string_view name, std::string_view text, long long least = LLONG_MIN,
                    long long most = LLONG_MAX) const;
    // A count or a length: a whole number from 0 to `most`.
    long long count(std::string_view name, std::string_view text, long long most = LLONG_MAX) const {
        return whole(name, text, 0, most);
    }
    // A finite decimal number in [least, most] (an optional sign, digits
    // with an optional point, an optional exponent).
    double finite(std::string_view name, std::string_view text, double least = -DBL_MAX, double most = DBL_MAX) const;
    // A probability or a fraction: a finite number from 0 to 1.
    double probability(std::string_view name, std::string_view text) const { return finite(name, text, 0, 1); }
    // A part is not above its whole (the errors among the observations, the
    // calls among the sites): `PART "P" is more than WHOLE "W"` otherwise,
    // with the texts as the file gives them.
    void partOf(std::string_view partName, std::string_view partText, double part, std::string_view wholeName,
                std::string_view wholeText, double whole) const;

private:
    const std::string* path_ = nullptr;
    const char* cpath_ = nullptr;
    long line_ = 0;
    const VCFCache* cache_ = nullptr;
    const VCFCache::Event* event_ = nullptr;
};

// The reason a number text is refused for [least, most], as DataPlace words
// it ("is not a whole number from 0 up"), for readers whose messages are
// their own.
std::string wholeRangeReason(long long least, long long most);
std::string finiteRangeReason(double least, double most);

// The lines of a text data file of kind `kind`, read through the door
// (readdata/iohandle/OpenToRead.h): plain, gzip or BGZF whatever the file's
// name, a byte-order mark skipped, a pipe read as a stream; bzip2, xz and
// zstd files, folders and the like are refused naming `namedBy` (or the
// kind) and the file (std::runtime_error) when opened.
//     DataLines lines(path, readkind::kCoverageTable);
//     if (!lines.opened()) throw ... strerror(lines.openError()) ...;
//     while (lines.next()) { std::string& text = lines.line(); ... lines.place() ... }
class DataLines {
public:
    DataLines(std::string path, const ReadKind& kind, const std::string& namedBy = {});
    ~DataLines();
    DataLines(const DataLines&) = delete;
    DataLines& operator=(const DataLines&) = delete;

    bool opened() const { return lines_ != nullptr; }
    // The errno value of a failed open.
    int openError() const { return openError_; }

    // The next line, without its line end ("\n", "\r\n" or "\r"); false at the end
    // of the file. A read error (a cut or damaged gzip stream among them)
    // throws std::runtime_error "Failed to read file PATH: REASON".
    bool next();
    std::string& line() { return line_; }
    // The 1-based number of the line last read.
    long number() const { return number_; }
    DataPlace place() const { return DataPlace(path_, number_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<TextLines> lines_;
    int openError_ = 0;
    std::string line_;
    long number_ = 0;
};

// Whether a line holds nothing but white space: a blank line of a table
// (an editor's empty last line) holds no row.
bool isBlankDataLine(std::string_view line);

/*
 * Turns text fields into range-checked numbers and words the error when one does not fit. The
 * number readers hand a bad value to refuse, which throws it as a DataValueError when the place is
 * unknown, and otherwise completes the sentence for fail to add the file and position. DataLines
 * supplies the lines and the line number such a place reports.
 */
#include "algo/DataReader.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// The shortest text that reads back as `v` ("0.5", "1e-06").
std::string shortestText(double v) {
    char text[32];
    // to_chars writes no terminator, so r.ptr marks the end; the longest shortest-form double
    // takes 24 characters and fits.
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

std::string quotedValue(std::string_view name, std::string_view text) {
    // Appended piece by piece: GCC's release build warns (-Wrestrict) on the
    // inlined copies of a literal-plus-string sum.
    std::string out;
    // The 3 covers the space and two quotes; escaping may still lengthen the text.
    out.reserve(name.size() + text.size() + 3);
    out += name;
    out += " \"";
    // A carriage return left by a CRLF file, a tab or an escape shown as
    // itself would hide or rewrite the message on a terminal.
    out += escapeControlChars(text);
    out += '"';
    return out;
}

}  // namespace

// The parts are kept beside the joined message so that refuse can word them again for a known
// place.
DataValueError::DataValueError(std::string_view name, std::string_view text, std::string_view predicate)
    : std::runtime_error(quotedValue(name, text) + " " + std::string(predicate)),
      name(name),
      text(text),
      predicate(predicate) {}

// A bound at the type's limit counts as none, but an upper bound alone still prints LLONG_MIN as
// the lower end.
std::string wholeRangeReason(long long least, long long most) {
    if (least == LLONG_MIN && most == LLONG_MAX) return "is not a whole number";
    if (most == LLONG_MAX) return "is not a whole number from " + std::to_string(least) + " up";
    return "is not a whole number from " + std::to_string(least) + " to " + std::to_string(most);
}

std::string finiteRangeReason(double least, double most) {
    if (least == -DBL_MAX && most == DBL_MAX) return "is not a finite decimal number";
    if (most == DBL_MAX) return "is not a finite decimal number from " + shortestText(least) + " up";
    return "is not a finite decimal number from " + shortestText(least) + " to " + shortestText(most);
}

std::string DataPlace::where() const {
    if (!cache_ && !path_ && !cpath_) return std::string();
    // The cache is tested before the event because a cached place has an event too, but a null
    // path_.
    if (cache_) return cache_->getPath() + ": record at " + event_->chrom() + ":" + std::to_string(event_->start + 1LL);
    if (event_) return *path_ + ": record at " + event_->chrom() + ":" + std::to_string(event_->start + 1LL);
    return std::string(path_ ? path_->c_str() : cpath_) + " line " + std::to_string(line_);
}

void DataPlace::fail(const std::string& why) const {
    // failRecord must not return: the next branch would dereference path_, which is null here.
    if (cache_) cache_->failRecord(*event_, why);
    if (event_)
        throw DataError(errorMessage("Corrupt vcf file %s: record at %s:%lld %s\n", path_->c_str(), event_->chrom(),
                                     event_->start + 1LL, why.c_str()));
    if (!path_ && !cpath_) throw DataError(why);
    throw DataError(errorMessage("%s line %ld: %s\n", path_ ? path_->c_str() : cpath_, line_, why.c_str()));
}

void DataPlace::refuse(std::string_view name, std::string_view text, std::string_view predicate) const {
    if (!cache_ && !path_ && !cpath_) throw DataValueError(name, text, predicate);
    std::string why = quotedValue(name, text);
    // A record's reason follows its position without a colon, so it needs its own verb; a line's
    // reason stands after a colon.
    if (event_) {
        why.insert(0, "has ");
        why += ", which";
    }
    why += ' ';
    why += predicate;
    fail(why);
}

long long DataPlace::whole(std::string_view name, std::string_view text, long long least, long long most) const {
    long long v = 0;
    // The sign is tested on the text, so "-0" is refused when least is 0 although its value is in
    // range.
    if ((least >= 0 && !text.empty() && text[0] == '-') || !readWholeNumber(text.data(), text.size(), v) || v < least ||
        v > most)
        refuse(name, text, wholeRangeReason(least, most));
    return v;
}

double DataPlace::finite(std::string_view name, std::string_view text, double least, double most) const {
    double v = 0;
    // The negated in-range test also refuses a NaN, which compares false with both bounds.
    if (!readFiniteNumber(text.data(), text.size(), v) || !(v >= least && v <= most))
        refuse(name, text, finiteRangeReason(least, most));
    return v;
}

void DataPlace::partOf(std::string_view partName, std::string_view partText, double part, std::string_view wholeName,
                       std::string_view wholeText, double whole) const {
    // Equality passes: 5 of 5 is accepted, 9 of 5 is refused.
    if (part <= whole) return;
    fail(quotedValue(partName, partText) + " is more than " + quotedValue(wholeName, wholeText));
}

DataLines::DataLines(std::string path, const ReadKind& kind, const std::string& namedBy) : path_(std::move(path)) {
    // The parameter has been moved from by now, so only path_ may be used. A failed open leaves
    // lines_ null, which is what opened() tests.
    std::unique_ptr<IOHandle> handle = openToRead(path_, ReadRole(kind, namedBy), openError_);
    if (handle) lines_ = std::make_unique<TextLines>(std::move(handle), path_);
}

DataLines::~DataLines() = default;

// Call only when opened() is true, since lines_ is dereferenced unchecked. At the end of the file
// number_ keeps the last line's number.
bool DataLines::next() {
    if (!lines_->next(line_)) return false;
    number_ = lines_->lineNumber();
    return true;
}

bool isBlankDataLine(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

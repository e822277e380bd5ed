/*
 * Closes a text partial with a record line and a counted end line, and reads such files back so
 * that a truncated or mixed-up one is refused. Writers either print both lines to a stream or take
 * them as text. Both readers make one pass: they pick out the record and end lines, hand the
 * remaining content to the caller's callback, and compare their own count with the stated one
 * after the last line. The callback therefore runs before the file is known to be whole, and what
 * it collected must be dropped when a reader throws.
 */
#include "algo/partial/PartialText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/Algo.h"
#include "base/CFile.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/PartialLines.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

constexpr std::string_view kTextRecordLead = kPartialTextRecordLead;
constexpr std::string_view kTextEndWord = "#END";

// The count of an end line "#END N"; false when `line` is none. An end line
// whose count does not parse is `bad`.
bool partialEndCount(std::string_view line, long long& count, bool& bad) {
    // The word must stand alone or be followed by a blank, so "#ENDING 3" stays an ordinary line
    // while a bare "#END" is taken as an end line.
    if (line.substr(0, kTextEndWord.size()) != kTextEndWord ||
        (line.size() > kTextEndWord.size() && line[kTextEndWord.size()] != ' '))
        return false;
    // The std::min keeps substr in range for a bare "#END", whose start would otherwise lie one
    // past the size and throw; "#END 12" leaves "12".
    const std::string_view digits = line.substr(std::min(line.size(), kTextEndWord.size() + 1));
    bad = !readWholeNumber(digits.data(), digits.size(), count) || count < 0;
    return true;
}

}  // namespace

bool writePartialEnd(FILE* out, const PartialRecord& record, uint64_t rows) {
    // stdio buffers the text, so an error of the device may come up only when the caller flushes
    // or closes the stream.
    return fprintf(out, "%.*s%s\n%.*s %llu\n", int(kTextRecordLead.size()), kTextRecordLead.data(),
                   partialRecordText(record).c_str(), int(kTextEndWord.size()), kTextEndWord.data(),
                   static_cast<unsigned long long>(rows)) >= 0;
}

bool isPartialEndLine(std::string_view line) {
    // Both results are dropped: an end line with an unreadable count is still recognised as one.
    long long count = 0;
    bool bad = false;
    return line.substr(0, kTextRecordLead.size()) == kTextRecordLead || partialEndCount(line, count, bad);
}

std::optional<PartialRecord> readTextPartial(const std::string& name, const std::string& option,
                                             const std::string& path, FILE* in, const char* rows,
                                             const std::function<bool(long, std::string_view)>& row) {
    std::optional<PartialRecord> record;
    LineBuffer buffer;
    long n = 0;
    // The value -1 means that no end line has been seen. An accepted count is at least 0, so
    // endRows serves as both the state and the number.
    long long endRows = -1, counted = 0;
    bool newlineEnded = true;
    for (;;) {
        // Cleared so that the message below reports this read's error and not an older one; EIO
        // stands in when the failed read sets none.
        errno = 0;
        const ssize_t got = getline(&buffer.text, &buffer.capacity, in);
        if (got < 0) {
            if (ferror(in))
                throw std::runtime_error(name + ": Failed to read file " + path + ", " + strerror(errno ? errno : EIO));
            break;
        }
        ++n;
        std::string_view line(buffer.text, size_t(got));
        // A successful getline returns at least one byte, so back() is valid. After the loop the
        // flag describes the last line, which matters because "#END 12" cut by a byte or two reads
        // as the plausible "#END 1" or "#END 12" without a line end.
        newlineEnded = line.back() == '\n';
        if (newlineEnded) line.remove_suffix(1);
        // Tested before the line is looked at, so even a blank line or a second end line after the
        // first is refused.
        if (endRows >= 0) throw partialRefusal(name, option, path, n, "follows its end line");
        bool bad = false;
        if (partialEndCount(line, endRows, bad)) {
            if (bad)
                throw partialRefusal(name, option, path, n,
                                     "end line \"" + std::string(line) + "\" does not count its " + rows);
            continue;
        }
        if (line.substr(0, kTextRecordLead.size()) == kTextRecordLead) {
            if (record) throw partialRefusal(name, option, path, n, "records its run twice");
            // emplace() fills the optional before parsing, which is also what lets the test above
            // notice a second record line. A failed parse leaves by the throw, so a half-read
            // record is not returned.
            if (!readPartialRecord(line.substr(kTextRecordLead.size()), record.emplace()))
                throw partialRefusal(name, option, path, n, "does not record a run: " + std::string(line));
            continue;
        }
        // Other lines beginning with '#', such as a table's header, come here too; the callback
        // decides whether they count.
        if (row(n, line)) ++counted;
    }
    if (n == 0) throw partialRefusal(name, option, path, "is empty");
    if (endRows < 0 || !newlineEnded)
        throw partialRefusal(
            name, option, path,
            "is cut, or an older olvex wrote it: its end line \"" + std::string(kTextEndWord) + " N\" is missing");
    // Catches rows lost before an intact end line: "#END 3" after two counted rows is refused.
    if (endRows != counted)
        throw partialRefusal(name, option, path,
                             "is cut: its end line counts " + std::to_string(endRows) + " " + rows + ", it holds " +
                                 std::to_string(counted));
    return record;
}

bool writePartialRecordLine(FILE* out, const Algo& algo) {
    // Having nothing to write is a success, so callers can treat false purely as a write error.
    if (!algo.ctx || algo.ctx->mode != SHARDED_TRAVERSAL_MODE) return true;
    return fprintf(out, "%.*s%s\n", int(kTextRecordLead.size()), kTextRecordLead.data(),
                   partialRecordText(partialRecordOf(algo)).c_str()) >= 0;
}

std::string partialEndText(const PartialRecord& record, uint64_t rows) {
    // Must stay the same text as writePartialEnd prints, since the same readers parse both.
    return std::string(kTextRecordLead) + partialRecordText(record) + "\n" + std::string(kTextEndWord) + " " +
           std::to_string(rows) + "\n";
}

std::optional<PartialRecord> readListPartial(const std::string& who, const std::string& path,
                                             const std::function<void(std::string&)>& onName) {
    TextLines lines(path, ReadRole(readkind::kNameList, who));
    const std::string shown = displayName(path);
    std::optional<PartialRecord> record;
    std::string text;
    long n = 0;
    long long endRows = -1, counted = 0;
    // The comma is added to the path so that the three-argument partialRefusal yields "partial
    // file PATH, line N: WHAT".
    const auto atLine = [&](const std::string& what) {
        return partialRefusal(who, shown + ",", "line " + std::to_string(n) + ": " + what);
    };
    while (lines.next(text)) {
        n = lines.lineNumber();
        const std::string_view line(text);
        if (endRows >= 0) throw atLine("follows its end line");
        if (line.substr(0, kTextRecordLead.size()) == kTextRecordLead) {
            if (record) throw atLine("records its run twice");
            if (!readPartialRecord(line.substr(kTextRecordLead.size()), record.emplace()))
                throw atLine("does not record a run: " + std::string(line));
            continue;
        }
        bool bad = false;
        // An end line ends a list that recorded its run; before a record
        // such a line is a comment like any other.
        if (record && partialEndCount(line, endRows, bad)) {
            if (bad) throw atLine("end line \"" + std::string(line) + "\" does not count its names");
            continue;
        }
        // An empty line counts as a name and is handed on, so a writer's count has to include it.
        if (line.empty() || line[0] != '#') {
            ++counted;
            // The callback gets the buffer itself and may move from it: `line`, which views it, is
            // not used again before next() refills it.
            if (onName) onName(text);
        }
    }
    // Without a record the list is taken as whole, so neither an end line nor a count is demanded.
    if (!record) return record;
    if (endRows < 0)
        throw partialRefusal(who, shown, "is cut: its end line \"" + std::string(kTextEndWord) + " N\" is missing");
    if (endRows != counted)
        throw partialRefusal(
            who, shown,
            "is cut: its end line counts " + std::to_string(endRows) + " names, it holds " + std::to_string(counted));
    return record;
}

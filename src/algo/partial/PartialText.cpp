#include "algo/partial/PartialText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/CFile.h"
#include "base/StringUtils.h"

namespace {

constexpr std::string_view kTextRecordLead = "#ZelkorinPartial: ";
constexpr std::string_view kTextEndWord = "#END";

// The count of an end line "#END N"; false when `line` is none. An end line
// whose count does not parse is `bad`.
bool partialEndCount(std::string_view line, long long& count, bool& bad) {
    if (line.substr(0, kTextEndWord.size()) != kTextEndWord ||
        (line.size() > kTextEndWord.size() && line[kTextEndWord.size()] != ' '))
        return false;
    const std::string_view digits = line.substr(std::min(line.size(), kTextEndWord.size() + 1));
    bad = !readWholeNumber(digits.data(), digits.size(), count) || count < 0;
    return true;
}

}  // namespace

bool writePartialEnd(FILE* out, const PartialRecord& record, uint64_t rows) {
    return fprintf(out, "%.*s%s\n%.*s %llu\n", int(kTextRecordLead.size()), kTextRecordLead.data(),
                   partialRecordText(record).c_str(), int(kTextEndWord.size()), kTextEndWord.data(),
                   static_cast<unsigned long long>(rows)) >= 0;
}

bool isPartialEndLine(std::string_view line) {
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
    long long endRows = -1, counted = 0;
    bool newlineEnded = true;
    for (;;) {
        errno = 0;
        const ssize_t got = getline(&buffer.text, &buffer.capacity, in);
        if (got < 0) {
            if (ferror(in))
                throw std::runtime_error(name + ": Failed to read file " + path + ", " + strerror(errno ? errno : EIO));
            break;
        }
        ++n;
        std::string_view line(buffer.text, size_t(got));
        newlineEnded = line.back() == '\n';
        if (newlineEnded) line.remove_suffix(1);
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
            if (!readPartialRecord(line.substr(kTextRecordLead.size()), record.emplace()))
                throw partialRefusal(name, option, path, n, "does not record a run: " + std::string(line));
            continue;
        }
        if (row(n, line)) ++counted;
    }
    if (n == 0) throw partialRefusal(name, option, path, "is empty");
    if (endRows < 0 || !newlineEnded)
        throw partialRefusal(
            name, option, path,
            "is cut, or an older olvex wrote it: its end line \"" + std::string(kTextEndWord) + " N\" is missing");
    if (endRows != counted)
        throw partialRefusal(name, option, path,
                             "is cut: its end line counts " + std::to_string(endRows) + " " + rows + ", it holds " +
                                 std::to_string(counted));
    return record;
}

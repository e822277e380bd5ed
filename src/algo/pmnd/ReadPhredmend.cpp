// Loading a calibration table text into a ReadPhredmend and building its
// lookup tables.
#include "algo/pmnd/ReadPhredmend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/pmnd/AlignQualBase.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "base/coop/thread_coop.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

constexpr size_t kMaxLineBytes = 4095;  // newline included

// The tables of a calibration file, in file order, with their column counts.
constexpr const char* kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
// load() compares these with each count line, and the parse functions check the same numbers again
// in tokenCount(), so a changed column count has to change in both places.
constexpr int kTableColumns[5] = {2, 3, 6, 6, 8};

// Qualities of the table (reported, empirical, quantized) lie in 0..93.
constexpr double kTableMaxQuality = kPmndMaxStoredQual;
// The largest error mass a cell can hold: 2^64 - 1 units of 2^-24.
constexpr double kTableMaxErrors = 18446744073709551615.0 * kPmndErrorUnit;

// The row count of a section line ("17;" in the Arguments line: one ';'
// may end it).
long long sectionCount(const DataPlace& at, const char* column, std::string_view text) {
    if (!text.empty() && text.back() == ';') text.remove_suffix(1);
    return at.count(column, text, INT32_MAX);
}

// Event letter of a table row; prints and answers -1 for anything else.
int decodeEvent(const char* text) {
    if (strcmp(text, "M") == 0) return ReadPhredmend::MISMATCH;
    if (strcmp(text, "I") == 0) return ReadPhredmend::INSERTION;
    if (strcmp(text, "D") == 0) return ReadPhredmend::DELETION;
    printMessage("Error: invalid operation %s\n", text);
    return -1;
}

// The table's own message, then the file, the line and what is wrong there:
// a run reading several tables says which one it could not take.
bool wrongFormat(const std::string& path, long line, const std::string& why) {
    printMessage("Error: wrong format for quality table\n");
    printMessage("Error: %s line %ld: %s\n", displayName(path).c_str(), line, why.c_str());
    return false;
}

bool tokenCount(size_t have, size_t want, const std::string& line) {
    if (have == want) return true;
    printMessage("Error: there should be %zu tokens in this line: %s\n", want, line.c_str());
    return false;
}

// Cell of a loaded row: the reported quality as written, counts as read: a
// count of observations and a finite error mass from 0 up to them (each
// error is an observation, a fraction of one where it is uncertain).
PmndDataUnit rowCell(const DataPlace& at, double reported, const char* observations, const char* errors) {
    // The observations are read first because the error mass is then checked against them. The
    // empirical quality stays at -1 until clearEPSVecOne() estimates it.
    PmndDataUnit c;
    c.observations = static_cast<uint64_t>(at.count("Observations", observations));
    const double mass = at.finite("Errors", errors, 0, kTableMaxErrors);
    at.partOf("Errors", errors, mass, "Observations", observations, static_cast<double>(c.observations));
    c.reportedQuality = reported;
    c.empiricalQuality = -1.0;
    // Fixed point keeps fractions of an error: a mass of 1.5 is stored as 25165824.
    c.errors = pmndErrorsToFixed(mass);
    return c;
}

// The empirical quality column: read only to refuse what no table holds.
void empiricalColumn(const DataPlace& at, const char* text) {
    at.finite("EmpiricalQuality", text, 0, kTableMaxQuality);
}

std::vector<ReadPhredmend::DimensionIndex>& boundsOf(
    std::unordered_map<std::string, std::vector<ReadPhredmend::DimensionIndex>>& bounds, const char* rg) {
    // A group's entry is created on first use with one element per event, so callers can index it
    // directly with the decoded event.
    auto& b = bounds[rg];
    if (b.size() != 3) b.assign(3, ReadPhredmend::DimensionIndex{});
    return b;
}

// The casts lose nothing because storedQuality() has already limited `s` to 0..255.
void widen(ReadPhredmend::DimensionIndex& d, int s) {
    d.min = static_cast<uint8_t>(std::min<int>(d.min, s));
    d.max = static_cast<uint8_t>(std::max<int>(d.max, s));
}

}  // namespace

bool readTableLine(IOHandle* in, std::string& line) {
    char buf[kMaxLineBytes];
    const ssize_t n = in->read_until(buf, sizeof buf, '\n');
    // A read error ends the table like the end of the file: the caller then
    // reports the table as unreadable.
    if (n <= 0) return false;
    // A full buffer may hold only the first part of a line, and the rest would then be taken for
    // the next row. The longest line accepted is therefore 4094 bytes with its newline.
    if (static_cast<size_t>(n) >= kMaxLineBytes)
        throw std::runtime_error(errorFormat("Recal table line is too long\n"));
    size_t len = static_cast<size_t>(n);
    // At least one byte was read, so the index is valid. A last line without a newline is kept
    // whole.
    if (buf[len - 1] == '\n') --len;
    line.assign(buf, len);
    return true;
}

ReadPhredmend::ReadPhredmend(const std::string& tablePath, bool raw) : tablePath(tablePath), raw(raw) {}

ReadPhredmend::~ReadPhredmend() = default;

// The levels are only stored here and take effect in buildTables(), so they have to be set before
// the tables are built. The separate flag tells an empty list that was set from no list at all.
void ReadPhredmend::setStaticQuantization(const std::vector<int>& levels) {
    staticLevels = levels;
    hasStaticLevels = true;
    if (levels.empty()) printMessage("Warning: the static quantization level is 0!\n");
}

// Without a platform this is a plain lookup. With one it also records the platform index for the
// group, and -1 then means either an unknown group or a platform name that matches no key.
int ReadPhredmend::mapReadGroup(const char* name, const char* platform) {
    if (!platform) {
        auto it = readGroupIndex.find(name);
        return it == readGroupIndex.end() ? -1 : it->second;
    }
    // Sized on the first call that brings a platform, since the number of groups is known only
    // after loading. Groups not yet mapped hold -1.
    if (tablePlatform.size() != readGroupIndex.size()) tablePlatform.assign(readGroupIndex.size(), -1);
    auto it = readGroupIndex.find(name);
    if (it == readGroupIndex.end()) return -1;
    const int p = pmndPlatformIndex(platform);
    if (p < 0) return -1;
    tablePlatform[static_cast<size_t>(it->second)] = p;
    return it->second;
}

// ------------------------------------------------------------------ loading

bool ReadPhredmend::init(bool delayedBuild) {
    OLVEX_PROFILE_SCOPE("ReadPhredmend::init");
    // Has to be set before load(), which reads it to decide whether to build the tables at once.
    delayed = delayedBuild;
    bool loaded = false;
    try {
        loaded = load();
    } catch (const DataError& e) {
        // A value the table cannot hold: its file and line, then the
        // failure of the load.
        printMessageText(redactUrlCredentials(e.what()).c_str());
    }
    // Both ways to fail end here: load() returning false after its own message, and a DataError
    // caught above. Callers see a single exception type for them.
    if (!loaded) throw std::invalid_argument(errorMessage("Phredmend failed to load table file %s", tablePath.c_str()));
    return true;
}

void ReadPhredmend::delayed_init(thread_coop* taskPool) {
    OLVEX_PROFILE_SCOPE("ReadPhredmend::delayed_init");
    // Kept before the early return, so the pool is stored even when there is nothing left to
    // build.
    pool = taskPool;
    if (raw || !delayed) return;
    buildTables();
    // A second call must not build again: buildTables() has cleared the rows, and another run
    // would replace the lookup tables with empty ones.
    delayed = false;
}

// Reads one header line whose third piece is the number of tables. Each table then has a count
// line, a name line, a line of column names, its rows and one closing line. Rows go to the parse
// function for the table's position. Unless the table is raw, the groups are numbered at the end
// and, if not delayed, the lookups are built.
bool ReadPhredmend::load() {
    // A table may come gzipped, whatever its name.
    int openError = 0;
    std::unique_ptr<IOHandle> in = openToRead(tablePath, ReadRole(readkind::kCalibrationTable), openError);
    if (!in) {
        printMessage(errorFormat("Failed to open file %s: %s\n"), displayName(tablePath).c_str(), strerror(openError));
        return false;
    }
    const auto readFailed = [&] {
        printMessage("Error: failed to read table file %s\n", displayName(tablePath).c_str());
        return false;
    };
    // This lambda hides the free function of the same name, so calls to the latter inside load()
    // need the leading "::".
    const auto wrongFormat = [&](const char* line, size_t pieces) {
        return ::wrongFormat(
            tablePath, lineNumber_,
            std::string(line) + " takes " + std::to_string(pieces) + " or more pieces separated by ':'");
    };

    std::string line;
    lineNumber_ = 0;
    // Every line has to be read through here, because the messages and each DataPlace take their
    // position from lineNumber_.
    const auto next = [&] {
        if (!readTableLine(in.get(), line)) return false;
        ++lineNumber_;
        return true;
    };
    if (!next()) return readFailed();
    std::vector<std::string> pieces;
    splitString(line.c_str(), ":", pieces);
    if (pieces.size() < 3) return wrongFormat("the first line", 3);
    const long long tables = DataPlace(tablePath, lineNumber_).count("table count", pieces[2], INT32_MAX);

    for (long i = 0; i < tables; ++i) {
        if (!next()) return readFailed();
        // The vector is reused from line to line, so the pieces of the previous line are dropped
        // first.
        pieces.clear();
        splitString(line.c_str(), ":", pieces);
        if (pieces.size() < 4) return wrongFormat("a table's count line", 4);
        // A negative row count cannot size the quantization map or count
        // rows; such a table is not one this system writes.
        if (pieces[3].compare(0, 1, "-") == 0)
            return ::wrongFormat(tablePath, lineNumber_,
                                 "row count \"" + pieces[3] + "\" " + wholeRangeReason(0, INT32_MAX));
        const DataPlace at(tablePath, lineNumber_);
        const long long columns = sectionCount(at, "column count", pieces[2]);
        const long long rows = sectionCount(at, "row count", pieces[3]);

        if (!next()) return readFailed();
        pieces.clear();
        splitString(line.c_str(), ":", pieces);
        if (pieces.size() < 3) return wrongFormat("a table's name line", 3);
        const std::string name = pieces[2];
        if (i >= 5) {
            printMessage("Error: unsupported table %s\n", name.c_str());
            return false;
        }
        // The order matters beyond the name check: the RecalTable2 rows are tested against the
        // context sizes and the cycle bound, which must already have come from "Arguments".
        if (name != kTableNames[i]) {
            printMessage("Error: expecting %ld-th table %s but got %s\n", i, kTableNames[i], name.c_str());
            return false;
        }
        if (!next()) return readFailed();  // column names
        if (columns != kTableColumns[i]) {
            printMessage("Error: there should be %d columns but got %lld in this table: %s\n", kTableColumns[i],
                         columns, name.c_str());
            return false;
        }
        if (i == 1) {
            // The announced row count sets the size of the map, so scores 0 to rows - 1 have a
            // slot. With 94 rows, a score of 94 is reported by parseQuantized() and skipped.
            quantizationMap.assign(static_cast<size_t>(rows), 0);
            quantizationCounts.assign(static_cast<size_t>(rows), 0);
        }
        for (long long r = 0; r < rows; ++r) {
            if (!next()) {
                printMessage("Error: table file terminates prematurely: %s\n", displayName(tablePath).c_str());
                return false;
            }
            bool ok = false;
            switch (i) {
                case 0:
                    ok = parseArguments(line);
                    break;
                case 1:
                    ok = parseQuantized(line);
                    break;
                case 2:
                    ok = parseRecalTable0(line);
                    break;
                case 3:
                    ok = parseRecalTable1(line);
                    break;
                default:
                    ok = parseRecalTable2(line);
                    break;
            }
            if (!ok) return false;
        }
        // The content is not looked at, but the line must exist, after the last table too; a file
        // that ends right after its last row fails to load.
        if (!next()) return readFailed();  // blank line
    }

    if (!raw) {
        // The numbering walks readGroupRows, which buildTables() clears, so it has to come first.
        // A raw table gets neither and keeps its rows.
        assignIndexes();
        if (!delayed) buildTables();
    }
    in->close();
    return true;
}

bool ReadPhredmend::parseArguments(const std::string& line) {
    std::vector<std::string> f;
    splitString(line.c_str(), "\t", f);
    if (!tokenCount(f.size(), 2, line)) return false;
    const std::string& key = f[0];
    const std::string& value = f[1];
    // "null" leaves the field at its current value, which is the default unless an earlier row has
    // set it.
    if (value == "null") return true;
    const auto flag = [&](bool& out) {
        if (value == "true")
            out = true;
        else if (value == "false")
            out = false;
        else
            return false;
        return true;
    };
    const DataPlace at(tablePath, lineNumber_);
    // The helpers return true so that each can stand directly in the return statements of the key
    // chain; a value outside the type's range is left to at.whole().
    const auto byte = [&](int8_t& out) {
        out = static_cast<int8_t>(at.whole(key, value, INT8_MIN, INT8_MAX));
        return true;
    };
    const auto int32 = [&](int32_t& out) {
        out = static_cast<int32_t>(at.whole(key, value, INT32_MIN, INT32_MAX));
        return true;
    };
    // Context lengths and the cycle bound shape every key and table: outside
    // their range they cannot index anything.
    const auto bounded = [&](int32_t& out, long long least, long long most) {
        // The field is written before the range is checked, but a value outside it makes the whole
        // load fail, so no table is built with it.
        int32(out);
        if (out >= least && out <= most) return true;
        return wrongFormat(tablePath, lineNumber_, key + " \"" + value + "\" " + wholeRangeReason(least, most));
    };
    if (key == "binary_tag_name")
        args.binary_tag_name = value;
    else if (key == "default_platform")
        args.default_platform = value;
    else if (key == "force_platform")
        args.force_platform = value;
    else if (key == "covariate")
        splitString(value.c_str(), ",", args.covariate);
    else if (key == "deletions_default_quality")
        return byte(args.deletions_default_quality);
    else if (key == "insertions_default_quality")
        return byte(args.insertions_default_quality);
    else if (key == "low_quality_tail")
        return byte(args.low_quality_tail);
    else if (key == "mismatches_default_quality")
        return byte(args.mismatches_default_quality);
    else if (key == "indels_context_size")
        return bounded(args.indels_context_size, 1, 15);
    else if (key == "maximum_cycle_value")
        return bounded(args.maximum_cycle_value, 0, 536870911);
    else if (key == "mismatches_context_size")
        return bounded(args.mismatches_context_size, 1, 15);
    else if (key == "quantizing_levels")
        return int32(args.quantizing_levels);
    else if (key == "no_standard_covs")
        return flag(args.no_standard_covs);
    else if (key == "run_without_dbsnp")
        return flag(args.run_without_dbsnp);
    // A key without a branch is accepted and ignored. That includes the maximum quality, which no
    // row can change, so `args.maxQual` keeps the value it had before loading.
    return true;
}

bool ReadPhredmend::parseQuantized(const std::string& line) {
    std::vector<std::string> f;
    splitString(line.c_str(), "\t", f);
    if (!tokenCount(f.size(), 3, line)) return false;
    const DataPlace at(tablePath, lineNumber_);
    const long long q = at.whole("QualityScore", f[0]);
    const long long count = at.count("Count", f[1]);
    const long long quantized = at.whole("QuantizedScore", f[2], 0, args.maxQual);
    // A negative score indexes nothing: reported like one past the map.
    if (q < 0 || static_cast<unsigned long long>(q) >= quantizationMap.size()) {
        // Only this row is dropped: the answer is still true and loading goes on.
        printMessage("Error: the quantization level %lld exceeds the maximum %zu in this line: %s\n", q,
                     quantizationMap.size(), line.c_str());
        return true;
    }
    // A repeated score replaces the earlier entry.
    quantizationMap[static_cast<size_t>(q)] = static_cast<uint8_t>(quantized);
    quantizationCounts[static_cast<size_t>(q)] = static_cast<int64_t>(count);
    return true;
}

bool ReadPhredmend::parseRecalTable0(const std::string& line) {
    // splitInPlace() works on the copy, and the pointers in `f` point into it. The original line
    // stays whole for the messages, and `copy` has to outlive `f`.
    std::string copy = line;
    std::vector<char*> f;
    splitInPlace(copy.data(), "\t", f);
    if (!tokenCount(f.size(), 6, line)) return false;
    const int e = decodeEvent(f[1]);
    if (e < 0) return false;
    const DataPlace at(tablePath, lineNumber_);
    empiricalColumn(at, f[2]);
    const double reported = at.finite("EstimatedQReported", f[3], 0, kTableMaxQuality);
    // A second row for the same group and event replaces the first; counts are not added up.
    readGroupRows[f[0]][static_cast<MUTATION>(e)] = rowCell(at, reported, f[4], f[5]);
    boundsOf(bounds, f[0]);
    return true;
}

// The quality a row of the quality or covariate tables is stored under
// (indel events are kept as their tag characters), or -1 after a warning
// when it does not fit: above the maximum quality, or negative, which would
// index below the table.
static long storedQuality(long q, int event, int maxQual, const char* text, const std::string& line) {
    // The limit applies after the offset, so indels reach it earlier: with a maximum of 93, an
    // insertion of Q60 is stored as 93 and kept, while Q61 becomes 94 and is skipped. The 255
    // bound matters for a larger maximum, because DimensionIndex holds bytes.
    const long s = q + (event == ReadPhredmend::MISMATCH ? 0 : kPmndIndelQualOffset);
    if (s > maxQual || s > 255 || s < 0) {
        printMessage("Warning: skip this large score %s in this line: %s\n", text, line.c_str());
        return -1;
    }
    return s;
}

bool ReadPhredmend::parseRecalTable1(const std::string& line) {
    std::string copy = line;
    std::vector<char*> f;
    splitInPlace(copy.data(), "\t", f);
    if (!tokenCount(f.size(), 6, line)) return false;
    const int e = decodeEvent(f[2]);
    if (e < 0) return false;
    const DataPlace at(tablePath, lineNumber_);
    const long long q = at.whole("QualityScore", f[1], LONG_MIN, LONG_MAX);
    empiricalColumn(at, f[3]);
    // The cell is read before the quality is tested, so even a row that is then skipped must have
    // valid counts.
    const PmndDataUnit cell = rowCell(at, static_cast<double>(q), f[4], f[5]);
    const long s = storedQuality(long(q), e, args.maxQual, f[1], line);
    if (s < 0) return true;
    // Only rows that are kept widen the bounds, which later set the size of this event's lookup
    // table.
    widen(boundsOf(bounds, f[0])[e], static_cast<int>(s));
    qualityRows[f[0]][static_cast<MUTATION>(e)][static_cast<int>(s)] = cell;
    return true;
}

bool ReadPhredmend::parseRecalTable2(const std::string& line) {
    std::string copy = line;
    std::vector<char*> f;
    splitInPlace(copy.data(), "\t", f);
    if (!tokenCount(f.size(), 8, line)) return false;
    const int e = decodeEvent(f[4]);
    if (e < 0) return false;
    const DataPlace at(tablePath, lineNumber_);
    const char* value = f[2];
    const char* kind = f[3];
    const bool cycle = strcmp(kind, "Cycle") == 0;
    if (!cycle && strcmp(kind, "Context") != 0) at.refuse("CovariateName", kind, "is neither Context nor Cycle");
    const long long q = at.whole("QualityScore", f[1], LONG_MIN, LONG_MAX);
    // The number is needed for the range check only; the cell is stored under the text, and
    // clearEPSVecOne() converts it again.
    const long long c = cycle ? at.whole("CovariateValue", value, LONG_MIN, LONG_MAX) : 0;
    empiricalColumn(at, f[5]);
    const PmndDataUnit cell = rowCell(at, static_cast<double>(q), f[6], f[7]);
    const long s = storedQuality(long(q), e, args.maxQual, f[1], line);
    if (s < 0) return true;
    // This comes before the cycle check, so a row dropped for its cycle still widens the bounds.
    // Its quality then has a block in the table, filled from the coarser levels.
    widen(boundsOf(bounds, f[0])[e], static_cast<int>(s));
    // The subscript creates an empty cycle entry for the group even when the row is a context row;
    // clearEPSVecOne() then finds no event under it.
    CovariateCells* rows = &cycleRows[f[0]];
    if (cycle) {
        // Both ends are included: a maximum of 500 keeps cycles -500 to 500.
        if (c > args.maximum_cycle_value || c < -static_cast<long>(args.maximum_cycle_value)) {
            printMessage("Warning: skip this large cycle %lld in this line: %s\n", c, line.c_str());
            return true;
        }
        // One range is shared by all groups and events, and it sets the cycle dimension of every
        // table.
        minCycleSeen = std::min(minCycleSeen, static_cast<int>(c));
        maxCycleSeen = std::max(maxCycleSeen, static_cast<int>(c));
    } else {
        const size_t k = static_cast<size_t>(e == MISMATCH ? args.mismatches_context_size : args.indels_context_size);
        // Unlike a large cycle, this refuses the whole table. The table has room for 4^k keys and
        // one missing key, and a longer text could give a key past them.
        if (strlen(value) != k) {
            printMessage("Error: length of context %s does not meet the requirement in this line: %s\n", value,
                         line.c_str());
            return false;
        }
        rows = &contextRows[f[0]];
    }
    (*rows)[static_cast<MUTATION>(e)][static_cast<int>(s)][value] = cell;
    return true;
}

// The index is the group's position in readGroupRows, and buildTables() puts the group's tables at
// 3 * index. No group may be added or removed between the two.
void ReadPhredmend::assignIndexes() {
    int j = 0;
    for (const auto& rg : readGroupRows) readGroupIndex[rg.first] = j++;
}

// ----------------------------------------------------------------- building

uint8_t ReadPhredmend::quantize(double x) const {
    // The range is tested while the value is still a double, because converting NaN or a value too
    // large for int is undefined. Such values become INT32_MIN and end at 1 after the clamp. With
    // a maximum of 93, 30.5 rounds to 31, 0.2 is raised to 1 and 120 is cut to 93.
    const double r = std::round(x);
    int q = r >= -2147483648.0 && r <= 2147483647.0 ? static_cast<int>(r) : INT32_MIN;
    q = std::max(1, std::min(args.maxQual, q));
    // A loaded map shorter than maxQual + 1 has no entry for q: kept as is.
    return static_cast<size_t>(q) < quantizationMap.size() ? quantizationMap[static_cast<size_t>(q)]
                                                           : static_cast<uint8_t>(q);
}

// Rewrites quantizationMap so that its values fall on the given levels. An empty list leaves the
// map alone, and the list is sorted in place when it has two or more levels.
void ReadPhredmend::applyStaticQuantization(std::vector<int>& levels, bool roundDown) {
    if (levels.empty()) return;
    if (levels.size() == 1) {
        // Values 0 to 5 stay as they are; everything above goes to the one level, whatever the
        // rounding mode.
        for (uint8_t& m : quantizationMap)
            if (m > 5) m = static_cast<uint8_t>(levels[0]);
        return;
    }
    std::sort(levels.begin(), levels.end());
    constexpr int kValues = 254;
    // Not initialised, so the ranges written below have to meet without a gap: 0 to 5, then from
    // each level up to the next, then from the last level to the end.
    uint8_t t[kValues];
    for (int i = 0; i < 6; ++i) t[i] = static_cast<uint8_t>(i);
    // Q6 acts as the level below the first one, and prevAcc is its accuracy, 1 - 10^-0.6.
    int prev = 6;
    double prevAcc = 1.0 - std::pow(10.0, -0.6);
    for (int v : levels) {
        const double acc = 1.0 - std::pow(10.0, -v / 10.0);
        if (v > prev) {
            for (int i = std::max(prev, 0); i < v && i < kValues; ++i) {
                if (roundDown) {
                    t[i] = static_cast<uint8_t>(prev);
                } else {
                    // Nearness is measured in accuracy, not in quality. Between levels 10 (0.9)
                    // and 20 (0.99), Q12 has 0.937 and goes to 10, while Q13 has 0.950 and goes to
                    // 20. Rounding down would send both to 10.
                    const double ai = 1.0 - std::pow(10.0, -i / 10.0);
                    t[i] = static_cast<uint8_t>(ai - prevAcc > acc - ai ? v : prev);
                }
            }
        }
        // Moves even when the range was empty. With levels 3 and 10, the second range therefore
        // starts at 3 and replaces the entries for 3 to 5 written above.
        prev = v;
        prevAcc = acc;
    }
    for (int i = std::max(prev, 0); i < kValues; ++i) t[i] = static_cast<uint8_t>(prev);
    // Map values of 254 and 255 have no entry in `t` and stay unchanged.
    for (uint8_t& m : quantizationMap)
        if (m < kValues) m = t[m];
}

// Turns the loaded rows into the lookup tables and then drops the rows. The quantization map has
// to be final before the first group is built, because quantize() is applied to each byte as it is
// written.
void ReadPhredmend::buildTables() {
    if (args.quantize_from_table == 0) {
        // The identity map replaces whatever the "Quantized" table held; with a maximum of 93 it
        // has 94 entries.
        const size_t n = static_cast<size_t>(std::max(args.maxQual, 0)) + 1;
        quantizationMap.resize(n);
        quantizationCounts.assign(n, 0);
        for (size_t q = 0; q < n; ++q) quantizationMap[q] = static_cast<uint8_t>(q);
    }
    if (hasStaticLevels) applyStaticQuantization(staticLevels, rounding_down);

    if (cycleLookup.empty()) {
        // parseArguments() limits a loaded value to 536870911, so 4 * m is at most 2147483644 and
        // the int index arithmetic below does not overflow.
        const int m = args.maximum_cycle_value;
        cycleLookup.assign(4 * static_cast<size_t>(m), 0);
        if (hasCycleRange()) {
            // The key after the last seen cycle: for cycles -2 to 3 the keys are 0 to 5 and 6
            // means missing. clearEPSVecOne() uses y - 1 for the same purpose, so the two have to
            // agree.
            const int32_t missing = maxCycleSeen - minCycleSeen + 1;
            const auto key = [&](int cycle) {
                return cycle >= minCycleSeen && cycle <= maxCycleSeen ? cycle - minCycleSeen : missing;
            };
            // Four runs of m cycles: forward and backward, first positive and then negative. With
            // m = 3 they are 1 2 3, 3 2 1, -1 -2 -3 and -3 -2 -1.
            for (int i = 0; i < m; ++i) {
                cycleLookup[i] = key(i + 1);
                cycleLookup[m + i] = key(m - i);
                cycleLookup[2 * m + i] = key(-(i + 1));
                cycleLookup[3 * m + i] = key(i - m);
            }
        }
    }

    const size_t groups = readGroupRows.size();
    lookupTables.clear();
    // The tables of group j lie at 3 * j + event, and so do their sizes and bounds.
    lookupTables.resize(3 * groups);
    lookupSizes.assign(3 * groups, 0);
    tableBounds.assign(3 * groups, DimensionIndex{});

    // The same iteration order as the index assignment.
    std::vector<std::pair<const std::string*, EventCells*>> order;
    order.reserve(groups);
    for (auto& rg : readGroupRows) order.emplace_back(&rg.first, &rg.second);
    // May run for several groups at once. Each call writes only its own three slots and the cells
    // of its own group, and clearEPSVecOne() looks groups up with find(), which never inserts into
    // the shared maps.
    const auto buildOne = [this, &order](size_t j) {
        const std::string& name = *order[j].first;
        static const std::vector<DimensionIndex> kNoBounds(3);
        auto b = bounds.find(name);
        clearEPSVecOne(name, *order[j].second, b == bounds.end() ? kNoBounds : b->second, &tableBounds[3 * j],
                       &lookupTables[3 * j], &lookupSizes[3 * j]);
    };
    if (pool) {
        // The tasks hold references to `buildOne` and `order`, so this function must not return
        // before they have finished.
        std::vector<std::future<void>> tasks = pool->submit_all(groups, [&buildOne](size_t j) { buildOne(j); });
        // Runs queued work while waiting, then rethrows the first failure in
        // read-group order.
        pool->wait_all(tasks.data(), tasks.data() + tasks.size());
    } else {
        for (size_t j = 0; j < groups; ++j) buildOne(j);
    }

    // The rows are needed until the last group is built. The group numbering and the cycle range
    // are not cleared.
    readGroupRows.clear();
    qualityRows.clear();
    contextRows.clear();
    cycleRows.clear();
    bounds.clear();
}

// Builds one flat byte table per event of a read group, from coarse to fine: group, quality,
// context, cycle. Each level estimates its cells with the coarser result as prior and overwrites
// the bytes it covers, so the order of the levels is fixed. Byte 0 is the group value; a cell is
// at 1 + (s - min) * nc * y + context * y + cycle. With nc = 17 and y = 7, the second quality,
// context 5 and cycle 3 give 1 + 119 + 35 + 3 = 158.
void ReadPhredmend::clearEPSVecOne(const std::string& name, EventCells& rows,
                                   const std::vector<DimensionIndex>& rgBounds, DimensionIndex* outBounds,
                                   std::unique_ptr<uint8_t[]>* tables, size_t* sizes) {
    OLVEX_PROFILE_SCOPE("ReadPhredmend::clearEPSVecOne");
    const int maxQual = args.maxQual;
    const int64_t y = cycleSpan();
    const auto qualityOf = [&](const auto& cell, double prior) {
        return AlignQualBase::empiricalQuality(cell.observations, maxQual, prior,
                                               static_cast<double>(cell.errors) * kPmndErrorUnit);
    };
    auto qualityIt = qualityRows.find(name);
    auto contextIt = contextRows.find(name);
    auto cycleIt = cycleRows.find(name);

    // An event without a group row is not visited, even if finer rows exist for it; its slot keeps
    // the null table and size 0 set by buildTables().
    for (auto& [event, rgCell] : rows) {
        const int e = event;
        const DimensionIndex b = e < static_cast<int>(rgBounds.size()) ? rgBounds[e] : DimensionIndex{};
        const int k = e == MISMATCH ? args.mismatches_context_size : args.indels_context_size;
        // Two bits per base plus one key for contexts with a non-base: k = 2 gives 16 + 1 = 17.
        const int64_t nc = (int64_t{1} << (2 * k)) + 1;
        const int64_t block = nc * y;
        const bool hasData = b.min <= b.max;
        // One block more than there are qualities: bounds 10 to 12 give four blocks and the
        // leading byte. The last block is never overwritten and keeps the group value.
        const size_t size = hasData ? static_cast<size_t>((b.max - b.min + 2) * block + 1) : 1;
        std::unique_ptr<uint8_t[]> table(new uint8_t[size]);
        outBounds[e] = b;
        // Indel results are written as tag characters, so the offset is added after quantizing and
        // the map itself is indexed by plain qualities.
        const uint8_t offset = e == MISMATCH ? 0 : kPmndIndelQualOffset;

        // Read-group level.
        const double p0 = e == MISMATCH && args.prior > 0 ? args.prior : rgCell.reportedQuality;
        rgCell.empiricalQuality = qualityOf(rgCell, p0);
        // Not a plain copy of the empirical quality: subtracting and adding p0 can change the last
        // bits of a double, which can decide a rounding in quantize(). The finer levels use the
        // same form.
        const double g = (rgCell.empiricalQuality - p0) + p0;
        // Fills the whole table, so any place that no finer row reaches answers with the group's
        // value.
        std::fill(table.get(), table.get() + size, static_cast<uint8_t>(quantize(g) + offset));
        if (!hasData) {
            tables[e] = std::move(table);
            sizes[e] = size;
            continue;
        }

        // Quality level; v[s - min] is the prior of the finer levels.
        const int span = b.max - b.min + 1;
        // A quality without a row of its own passes the group value on as prior.
        std::vector<double> v(static_cast<size_t>(span), g);
        if (qualityIt != qualityRows.end()) {
            auto ev = qualityIt->second.find(event);
            if (ev != qualityIt->second.end()) {
                for (auto& [s, cell] : ev->second) {
                    if (s < b.min || s > b.max) continue;
                    cell.empiricalQuality = qualityOf(cell, g);
                    const double qs = cell.empiricalQuality;
                    v[s - b.min] = qs;
                    uint8_t* at = table.get() + 1 + (s - b.min) * block;
                    std::fill(at, at + block, static_cast<uint8_t>(quantize((qs - g) + g) + offset));
                }
            }
        }

        // Context level; delta[(s - min) * nc + key] remembers X - p.
        std::vector<double> delta(static_cast<size_t>(span * nc), 0.0);
        std::vector<uint8_t> hasDelta(static_cast<size_t>(span * nc), 0);
        const auto contextKey = [&](const std::string& text) {
            int64_t key = 0;
            for (size_t j = 0; j < text.size(); ++j) {
                const uint32_t code = pmndBaseCode[static_cast<uint8_t>(text[j])];
                // A letter that is not a base gives the missing key.
                if (code > 3) return nc - 1;
                // The first letter takes the lowest bits: "CA" gives 1, "AC" gives 4 and "GT"
                // gives 2 + 3 * 4 = 14. Code that looks contexts up has to use the same order.
                key += static_cast<int64_t>(code) << (2 * j);
            }
            return key;
        };
        if (contextIt != contextRows.end()) {
            auto ev = contextIt->second.find(event);
            if (ev != contextIt->second.end()) {
                for (auto& [s, byText] : ev->second) {
                    if (s < b.min || s > b.max) continue;
                    const double p = v[s - b.min];
                    for (auto& [text, cell] : byText) {
                        const int64_t key = contextKey(text);
                        cell.empiricalQuality = qualityOf(cell, p);
                        // The context's shift from the quality level, kept because the cycle level
                        // overwrites these bytes and has to add it in again.
                        const double d = cell.empiricalQuality - p;
                        delta[(s - b.min) * nc + key] = d;
                        hasDelta[(s - b.min) * nc + key] = 1;
                        uint8_t* at = table.get() + 1 + (s - b.min) * block + key * y;
                        // The bytes of one context are contiguous, one per cycle, so a single fill
                        // covers cycles that have no row.
                        std::fill(at, at + y, static_cast<uint8_t>(quantize(p + d) + offset));
                    }
                }
            }
        }

        // Cycle level.
        if (cycleIt != cycleRows.end()) {
            auto ev = cycleIt->second.find(event);
            if (ev != cycleIt->second.end()) {
                for (auto& [s, byText] : ev->second) {
                    if (s < b.min || s > b.max) continue;
                    const double p = v[s - b.min];
                    for (auto& [text, cell] : byText) {
                        // Read whole when the table was read.
                        long long cycle = 0;
                        readWholeNumber(text.data(), text.size(), cycle);
                        const int64_t cyc =
                            cycle >= minCycleSeen && cycle <= maxCycleSeen ? cycle - minCycleSeen : y - 1;
                        // The prior is the quality level, not the context result, so the cycle
                        // shift is independent of the context and can be added to each one.
                        cell.empiricalQuality = qualityOf(cell, p);
                        const double dc = cell.empiricalQuality - p;
                        uint8_t* at = table.get() + 1 + (s - b.min) * block + cyc;
                        const size_t dbase = static_cast<size_t>((s - b.min) * nc);
                        for (int64_t i = 0; i < nc; ++i) {
                            // The shifts add up: with p = 30, a context shift of -2 and a cycle
                            // shift of +1 give 29, and a context without a row gives 31.
                            const double x = hasDelta[dbase + i] ? (p + delta[dbase + i]) + dc : p + dc;
                            // The same cycle in neighbouring contexts is `y` bytes apart.
                            at[i * y] = static_cast<uint8_t>(quantize(x) + offset);
                        }
                    }
                }
            }
        }
        tables[e] = std::move(table);
        sizes[e] = size;
    }
}

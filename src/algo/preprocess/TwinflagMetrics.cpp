// The duplication metrics files of Twinflag: the final table (one row per
// library, the library size estimate and, for a single library, the
// histogram of expected distinct pairs), the partial form of sharded runs
// (the raw counters) and the merge of partial files.
//
// Partial form, after the command-line line:
//     #LIBRARY name            one per library, in index order
//     INDEX COUNTER COUNT      per library and counter, in name order
// then the two last lines of a text partial (PartialText.h: the record of
// its run, and the end line counting the counter lines). The final form
// stays the Picard table.
#include <sys/types.h>

#include <algorithm>
#include <boost/math/tools/roots.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "algo/partial/PartialOrder.h"
#include "algo/partial/PartialRecord.h"
#include "algo/partial/PartialText.h"
#include "algo/preprocess/Twinflag.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

const char kHeader[] =
    "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\t"
    "UNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
    "ESTIMATED_LIBRARY_SIZE\n";

// A partial file names at most this many libraries: far beyond any read
// group count, and small enough that a damaged index cannot claim the
// memory of millions of counter maps.
constexpr long kMaxLibraryIndex = 1 << 20;

int64_t counterOf(const Twinflag::Counters& c, const char* key) {
    auto it = c.find(key);
    return it == c.end() ? 0 : int64_t(it->second);
}

// The blank-delimited word of `line` at `at`, which moves past it; empty at
// the line's end.
std::string nextWord(const std::string& line, size_t& at) {
    while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) ++at;
    size_t begin = at;
    while (at < line.size() && !isspace(static_cast<unsigned char>(line[at]))) ++at;
    return line.substr(begin, at - begin);
}

// A whole base-10 integer word: digits after an optional '-', nothing else.
bool parseWord(const std::string& word, long long& value) { return readWholeNumber(word.data(), word.size(), value); }

// One counter line "INDEX COUNTER COUNT"; false when it is not one.
bool parseCounterLine(const std::string& line, long& library, std::string& key, uint64_t& count) {
    size_t at = 0;
    long long index = 0, value = 0;
    if (!parseWord(nextWord(line, at), index) || index < 0 || index >= kMaxLibraryIndex) return false;
    key = nextWord(line, at);
    if (key.empty()) return false;
    if (!parseWord(nextWord(line, at), value) || value < 0) return false;
    if (!nextWord(line, at).empty()) return false;
    library = long(index);
    count = uint64_t(value);
    return true;
}

void writeFinal(FILE* out, const std::vector<Twinflag::Counters>& counters, const std::vector<std::string>& names) {
    fputs(kHeader, out);
    for (size_t i = 0; i < counters.size(); ++i) {
        const Twinflag::Counters& c = counters[i];
        const int64_t paired = counterOf(c, "paired"), unpaired = counterOf(c, "unpaired");
        const int64_t dupedPaired = counterOf(c, "duped_paired"), optical = counterOf(c, "optical_dup");
        const int64_t readPairsExamined = paired / 2;
        const int64_t readPairs = readPairsExamined - optical;
        const int64_t uniquePairs = readPairsExamined - dupedPaired / 2;
        const int64_t estimate = Twinflag::estimateLibrarySize(readPairs, uniquePairs);
        // The fraction's own denominator decides: no examined read is 0, not
        // a division by zero.
        double percent = 0;
        if (counterOf(c, "reads") != 0 && paired + unpaired != 0)
            percent = double(counterOf(c, "duped")) / double(paired + unpaired);
        const std::string& name = i < names.size() ? names[i] : std::string();
        fprintf(out, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n",
                name.empty() ? "Unknown Library" : name.c_str(), long(unpaired), long(readPairsExamined),
                long(counterOf(c, "secondary_supplementary")), long(counterOf(c, "unmapped")),
                long(counterOf(c, "duped_unpaired")), long(dupedPaired / 2), long(optical), percent,
                static_cast<long long>(estimate));
        if (counters.size() != 1 || estimate <= 0) continue;
        fputs("\n#HISTOGRAM\nBIN\tVALUE\n", out);
        const double size = double(estimate);
        for (int bin = 1; bin <= 100; ++bin) {
            double value = size * (1.0 - std::exp(-(double(readPairsExamined) * bin) / size)) / double(uniquePairs);
            fprintf(out, "%.1f\t%f\n", double(bin), value);
        }
    }
}

void writePartial(FILE* out, const std::vector<Twinflag::Counters>& counters, const std::vector<std::string>& names,
                  const PartialRecord& record) {
    for (const std::string& name : names) fprintf(out, "#LIBRARY %s\n", name.c_str());
    uint64_t lines = 0;
    for (size_t j = 0; j < counters.size(); ++j)
        for (const auto& [key, count] : counters[j]) {
            fprintf(out, "%d %s %zd\n", int(j), key.c_str(), ssize_t(count));
            ++lines;
        }
    writePartialEnd(out, record, lines);
}

// One partial file as read: its library names in index order, its
// counters by library index and its record.
struct PartialMetrics {
    std::vector<std::string> names;
    std::vector<Twinflag::Counters> counters;
    std::optional<PartialRecord> record;
};

std::invalid_argument refusePartial(const std::string& path, const std::string& why) {
    return partialRefusal("Twinflag", "--merge", path, why);
}

// Reads a whole partial file: every line a library or counter line, the
// last two those of a text partial. Throws std::invalid_argument naming the
// file.
PartialMetrics readPartialMetrics(const std::string& path) {
    int openError = 0;
    std::unique_ptr<FILE, FileCloser> in(
        openToReadStdio(path, ReadRole(readkind::kPartial, "Twinflag: --merge"), openError));
    if (!in) throw std::invalid_argument("Twinflag: cannot open file " + path + ", " + strerror(openError));
    PartialMetrics file;
    const auto refuseLine = [&](long n, const std::string& why) {
        return partialRefusal("Twinflag", "--merge", path, n, why);
    };
    file.record =
        readTextPartial("Twinflag", "--merge", path, in.get(), "counter lines", [&](long n, std::string_view text) {
            const std::string line(text);
            if (line.compare(0, 8, "#LIBRARY") == 0) {
                // The whole rest of the line: a library name may hold blanks.
                std::string name = line.size() > 9 && line[8] == ' ' ? line.substr(9) : std::string();
                if (line.size() > 8 && line[8] != ' ') throw refuseLine(n, "not a library line: " + line);
                for (const std::string& known : file.names)
                    if (known == name) throw refuseLine(n, "names library \"" + name + "\" twice");
                file.names.push_back(std::move(name));
                return false;
            }
            if (!line.empty() && line[0] == '#') return false;
            if (line.compare(0, 8, "LIBRARY\t") == 0)
                throw refusePartial(path, "is a final metrics table, not the partial form a --shard run writes");
            long library = 0;
            std::string key;
            uint64_t count = 0;
            if (!parseCounterLine(line, library, key, count)) throw refuseLine(n, "not a counter line: " + line);
            if (size_t(library) >= file.names.size())
                throw refuseLine(n, "counts library index " + std::to_string(library) + " of " +
                                        std::to_string(file.names.size()) + " named");
            if (file.counters.size() <= size_t(library)) file.counters.resize(size_t(library) + 1);
            uint64_t& total = file.counters[size_t(library)][key];
            if (total > UINT64_MAX - count) throw refuseLine(n, "counter " + key + " overflows");
            total += count;
            return true;
        });
    file.counters.resize(file.names.size());
    return file;
}

}  // namespace

int64_t Twinflag::estimateLibrarySize(int64_t readPairs, int64_t uniquePairs) {
    // Every examined pair a duplicate leaves no distinct pair to scale by.
    if (readPairs <= 0 || uniquePairs >= readPairs || uniquePairs <= 0) return 0;
    const double c = double(uniquePairs) / double(readPairs);
    // The library size x, in units of readPairs, that yields c distinct
    // pairs among readPairs drawn: c / x = 1 - e^(-1/x).
    auto f = [c](double x) { return c / x - 1.0 + std::exp(-1.0 / x); };
    double lo = c, hi = -1.0 / std::log(c);
    if (f(lo) <= 0 || f(hi) >= 0) {
        printMessage("range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
        return -1;
    }
    auto done = [](double a, double b) { return !(b - a > 1e-10); };
    // Bisection halves the interval until the tolerance or the resolution
    // of doubles stops it: no iteration limit of its own.
    boost::uintmax_t limit = std::numeric_limits<boost::uintmax_t>::max();
    std::pair<double, double> root = boost::math::tools::bisect(f, lo, hi, done, limit);
    return int64_t(std::rint(double(readPairs) * (root.first + root.second) / 2));
}

void Twinflag::writeMetrics(const std::vector<Counters>& counters, const std::vector<std::string>& names,
                            const std::string& path, int mode, const std::string& commandLine,
                            const PartialRecord& record) {
    FILE* out = fopenCreated(path);
    if (!out)
        throw std::runtime_error(errorMessage("Failed to open file %s for write, %s\n", path.c_str(), strerror(errno)));
    fprintf(out, "#ZelkorinCommandLine: %s\n", commandLine.c_str());
    if (mode == SHARDED_TRAVERSAL_MODE)
        writePartial(out, counters, names, record);
    else
        writeFinal(out, counters, names);
    // A write that failed earlier leaves the stream's error flag; the close
    // may fail on the last buffer. The failing run takes the file back (it
    // was noted when created), so no short table passes as finished.
    if (const int err = closeWritten(out))
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", "Twinflag", path.c_str(), strerror(err)));
}

void Twinflag::mergeMetrics(const std::vector<std::string>& paths) {
    refuseRepeatedPartials("Twinflag", "--merge", paths);
    // Every file is read and compared before a count is added: libraries
    // are matched by name, so partials of one input set join whatever order
    // their read groups came in, and a partial of other libraries is refused.
    std::vector<PartialMetrics> files;
    for (const std::string& path : paths) files.push_back(readPartialMetrics(path));
    const std::string& first = paths.front();
    const std::vector<std::string>& names = files.front().names;
    std::map<std::string, size_t> index;
    for (size_t j = 0; j < names.size(); ++j) index.emplace(names[j], j);
    std::vector<std::optional<PartialRecord>> records;
    for (size_t f = 0; f < files.size(); ++f) {
        for (const std::string& name : files[f].names)
            if (!index.count(name))
                throw refusePartial(paths[f], "names library \"" + name + "\", which " + first + " does not name");
        for (const std::string& name : names)
            if (std::find(files[f].names.begin(), files[f].names.end(), name) == files[f].names.end())
                throw refusePartial(paths[f], "does not name library \"" + name + "\", which " + first + " names");
        records.push_back(std::move(files[f].record));
    }
    checkPartialRecords("Twinflag", "--merge", paths, records);
    std::vector<Counters> sums(names.size());
    for (size_t f = 0; f < files.size(); ++f)
        for (size_t j = 0; j < files[f].names.size(); ++j)
            for (const auto& [key, count] : files[f].counters[j]) {
                uint64_t& total = sums[index.at(files[f].names[j])][key];
                if (total > UINT64_MAX - count)
                    throw refusePartial(paths[f],
                                        "overflows counter " + key + " of library \"" + files[f].names[j] + "\"");
                total += count;
            }
    counters = std::move(sums);
    libraryNames = names;
}

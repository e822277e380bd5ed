/*
 * Writes coverage tables, matrices, target lists and value lists as text, and reads coverage
 * tables back. The writers share TextOut, which leaves its file in place only when close is
 * reached and succeeds. readCoverage gathers sample names, targets and one value array per line,
 * then moves them into a single matrix. That matrix points to strings and targets held by the
 * table's records, so the two have to be kept together. PanelOfNormals::dump uses the same writers
 * to put each part of the panel into a file of its own.
 */
#include "algo/cnv/CoverageTable.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TableLine.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"

// Each target has its own heap allocation, so the returned pointer stays valid while the container
// grows and for as long as the records live.
const Target* TargetRecords::addTarget(Target target) {
    targets.push_back(std::make_unique<Target>(std::move(target)));
    return targets.back().get();
}

// The text need not end in a null, as readCoverage passes a piece of a line. make_unique zeroes
// all length + 1 bytes and the copy fills the first length of them, which leaves the terminator.
const char* TargetRecords::addName(const char* text, size_t length) {
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text, length);
    names.push_back(std::move(copy));
    return names.back().get();
}

namespace {

// A text file being written: numbers are formatted into the stdio buffer
// without a printf per value. `close` reports a write that failed at any
// point (stdio keeps the error until the end) and then removes the file, so
// a short table never stays behind.
class TextOut {
public:
    explicit TextOut(const char* path) : path_(path), file_(fopenCreated(path_)) {
        if (file_ == nullptr)
            throw std::runtime_error(errorMessage("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
    }
    // Finds an open file only if close was not reached, for example when an exception leaves a
    // writer; the partial file is then removed.
    ~TextOut() {
        if (file_ != nullptr) {
            std::fclose(file_);
            removeCreatedFile(path_);
        }
    }
    // Two copies would close the same stream twice.
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    void text(std::string_view s) { std::fwrite(s.data(), 1, s.size(), file_); }
    void character(char c) { std::putc(c, file_); }
    // "%.*g" with the given number of significant digits.
    void number(double value, int digits) {
        // The longest form at 17 digits is a sign, the digits, a point and an exponent such as
        // e-308: 24 characters. to_chars adds no terminating null, so the length comes from the
        // returned pointer.
        char buffer[40];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits).ptr;
        std::fwrite(buffer, 1, end - buffer, file_);
    }
    void unsignedNumber(uint32_t value) {
        char buffer[16];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        std::fwrite(buffer, 1, end - buffer, file_);
    }

    void close() {
        // The error flag and errno are read before fclose, which ends the stream and may change
        // errno.
        const bool failed = std::ferror(file_) != 0;
        const int savedErrno = errno;
        const bool closeFailed = std::fclose(file_) != 0;
        // Cleared before the throw below, so that the destructor neither closes the stream again
        // nor removes a finished file.
        file_ = nullptr;
        if (failed || closeFailed) {
            // A failed fclose gives its own errno. An earlier write error falls back on the saved
            // one, or on EIO if that is 0. The reason is fixed before the file is removed, as the
            // removal may change errno.
            const int reason = closeFailed ? errno : (savedErrno != 0 ? savedErrno : EIO);
            removeCreatedFile(path_);
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", "CNV", path_.c_str(), strerror(reason)));
        }
    }

private:
    // Has to be declared before file_: members are initialised in this order, and opening the file
    // uses path_.
    std::string path_;
    FILE* file_;
};

constexpr int kTextDigits = 6;    // "%g"
constexpr int kExactDigits = 17;  // enough for every double to read back exactly

// Leaves the line open, so that writeCoverage can add values. The start is passed separately
// because the callers number it differently: a target starting at 100 is written as 100 in a
// coverage table and as 101 in a target list.
void writeTargetLine(TextOut& out, const Target& target, uint32_t start) {
    out.text(target.contig);
    out.character('\t');
    out.unsignedNumber(start);
    out.character('\t');
    out.unsignedNumber(target.stop);
    out.character('\t');
    out.text(target.name);
}

}  // namespace

void TargetWeightMatrix::writeCoverage(const char* path) const {
    TextOut out(path);
    out.text("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname");
    for (const char* name : columnNames_) {
        out.character('\t');
        out.text(name);
    }
    out.character('\n');
    for (int r = 0; r < rows_; ++r) {
        static const Target kUnnamed;
        // A matrix without targets gets the fields of a default Target, so the values still begin
        // in the fifth column.
        const Target& target = targets_.empty() ? kUnnamed : *targets_[r];
        writeTargetLine(out, target, target.start);
        out.character('\t');
        const double* values = rowData_[r].get();
        for (int c = 0; c < cols_; ++c) {
            if (c > 0) out.character('\t');
            out.number(values[c], kExactDigits);
        }
        out.character('\n');
    }
    out.close();
}

// Adds the samples of other as columns on the right, matching rows by index, so both matrices must
// hold their targets in the same order. Only the pointers to the names are copied; the records
// behind other must live as long as this matrix uses them.
void TargetWeightMatrix::appendSamples(const TargetWeightMatrix& other) {
    if (other.rows_ != rows_) invalidMatrixDimension();
    columnNames_.insert(columnNames_.end(), other.columnNames_.begin(), other.columnNames_.end());
    const int total = cols_ + other.cols_;
    for (int r = 0; r < rows_; ++r) {
        // Starts uninitialised; the two copies below fill all of it. With 2 samples here and 3 in
        // other, cells 0 to 1 come from this row and 2 to 4 from the other.
        auto row = std::make_unique_for_overwrite<double[]>(total);
        std::memcpy(row.get(), rowData_[r].get(), sizeof(double) * cols_);
        std::memcpy(row.get() + cols_, other.rowData_[r].get(), sizeof(double) * other.cols_);
        rowData_[r] = std::move(row);
    }
    // Changed only after the loop, which uses the old count as the size of the first copy and the
    // offset of the second.
    cols_ = total;
    columnMedians_.resize(cols_);
    // Row medians now span more samples and the resized column medians lack the new ones, so
    // neither cache may be used until recomputed.
    rowMediansValid_ = false;
    columnMediansValid_ = false;
}

// Reads cells through get, so the storage order does not matter. An empty header writes no line,
// and a missing or empty label no leading tab; there may be fewer labels than rows.
void Matrix::writeText(const char* path, const std::string& header, const std::vector<std::string>& rowLabels) const {
    TextOut out(path);
    if (!header.empty()) {
        out.text(header);
        out.character('\n');
    }
    for (int r = 0; r < rows_; ++r) {
        if (static_cast<size_t>(r) < rowLabels.size() && !rowLabels[r].empty()) {
            out.text(rowLabels[r]);
            out.character('\t');
        }
        for (int c = 0; c < cols_; ++c) {
            if (c > 0) out.character('\t');
            out.number(get(r, c), kTextDigits);
        }
        out.character('\n');
    }
    out.close();
}

void writeTargetList(const char* path, const std::vector<const Target*>& list) {
    TextOut out(path);
    for (const Target* target : list) {
        writeTargetLine(out, *target, target->start + 1);
        out.character('\n');
    }
    out.close();
}

void writeValues(const char* path, const double* values, int count) {
    TextOut out(path);
    for (int i = 0; i < count; ++i) {
        out.number(values[i], kTextDigits);
        out.character('\n');
    }
    out.close();
}

CoverageTable readCoverage(const char* path, bool oneBasedStarts, bool counts) {
    CoverageTable table;
    std::vector<const char*> names;
    std::vector<const Target*> targets;
    std::vector<std::unique_ptr<double[]>> rows;

    // Coverage and tangent-normal tables may come gzipped, whatever their
    // names.
    DataLines lines(path, readkind::kCoverageTable);
    if (!lines.opened())
        throw std::invalid_argument(errorMessage("Failed to open file %s: %s\n", path, strerror(lines.openError())));
    std::vector<std::string_view> fields;
    while (lines.next()) {
        const long lineNo = lines.number();
        const std::string& text = lines.line();
        // On an empty line text[0] is the null character, which std::string permits, so this test
        // needs no length check.
        if (text[0] == '#') continue;
        const std::string_view line = tableLineText(text.data(), text.size());
        if (line.empty()) continue;
        // The fields are views of the current line, so whatever must outlast it, such as names and
        // contigs, is copied below.
        splitTableFields(line, fields);
        const TableLine at{path, lineNo};
        if (fields[0] == "contig") {
            if (fields.size() < 5) at.fail("Incomplete header in the input file.");
            // Rows already read hold one value per name known then; more
            // names would make them short.
            if (!rows.empty()) at.fail("Ill-constructed input data file.");
            // Names accumulate: a second header line ahead of the first data line adds its samples
            // to those already known.
            for (size_t f = 4; f < fields.size(); ++f)
                names.push_back(table.records.addName(fields[f].data(), fields[f].size()));
            continue;
        }
        if (names.empty()) at.fail("Ill-constructed input data file.");
        const size_t samples = names.size();
        // A row left out would leave the targets and the segments read
        // against them out of step.
        if (fields.size() < 4 + samples)
            at.fail(std::to_string(fields.size()) + " fields, not the " + std::to_string(4 + samples) +
                    " of a target and " + std::to_string(samples) + " sample" + (samples == 1 ? "" : "s"));
        Target target;
        target.contig.assign(fields[0]);
        // Both the smallest start accepted and the offset taken off it, so the unsigned
        // subtraction cannot wrap.
        const uint32_t least = oneBasedStarts ? 1 : 0;
        target.start = at.position("start", fields[1], least) - least;
        target.stop = at.position("stop", fields[2], 1);
        // Compared after the shift to 0-based: a 1-based start and stop of 101 are stored as 100
        // and 101 and pass as a target of one base.
        if (target.stop <= target.start)
            at.fail("stop " + std::string(fields[2]) + " is not past start " + std::string(fields[1]));
        target.name.assign(fields[3]);
        targets.push_back(table.records.addTarget(std::move(target)));
        auto row = std::make_unique_for_overwrite<double[]>(samples);
        // A count of reads is held exactly up to 2^53; one past it is no
        // count of any sequencing run.
        constexpr double kMostCount = 9007199254740992.0;
        for (size_t s = 0; s < samples; ++s)
            row[s] = counts ? at.finite(names[s], fields[4 + s], 0, kMostCount) : at.number(names[s], fields[4 + s]);
        rows.push_back(std::move(row));
        table.lines.push_back(lineNo);
    }
    if (rows.empty()) throw std::invalid_argument(errorMessage("%s: Incorrect input target weights file.\n", path));
    // Holds for every row, since a header line after the first row is rejected.
    const int samples = static_cast<int>(names.size());
    // rows.size() is still the full count here, because std::move only casts and the vector is
    // emptied inside the constructor.
    table.matrix = std::make_unique<TargetWeightMatrix>(static_cast<int>(rows.size()), samples, std::move(rows));
    // These pointers survive the return of table, as each name and target sits in its own
    // allocation.
    table.matrix->setColumnNames(std::move(names));
    table.matrix->setTargets(std::move(targets));
    return table;
}

// Names the files that dump creates for the same prefix. The suffixes are written out in both
// places, so a new or renamed file needs a change in each.
std::vector<std::string> PanelOfNormals::dumpFiles(const std::string& prefix) {
    std::vector<std::string> paths;
    for (const char* suffix :
         {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt", "_targetVar.txt",
          "_targetFactor.txt", "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"})
        paths.push_back(prefix + suffix);
    return paths;
}

void PanelOfNormals::dump(const char* prefix) const {
    const std::string base(prefix);
    auto matrix = [&](const char* suffix, const Matrix* m) {
        const std::string path = base + suffix;
        if (m != nullptr) {
            m->writeText(path.c_str(), std::string(), {});
        } else {
            // Creates an empty file for an absent matrix, so that the set of files does not depend
            // on what the panel holds.
            TextOut(path.c_str()).close();
        }
    };
    auto targetsOf = [](const TargetWeightMatrix* m) {
        return m != nullptr ? m->targets() : std::vector<const Target*>();
    };
    matrix("_inverse.txt", logNormalsPinv.get());
    matrix("_reduced_counts.txt", reducedPon.get());
    matrix("_reduced_counts_inverse.txt", reducedPonPinv.get());
    // An absent array goes in with a count of 0, which gives an empty file and never reads the
    // null pointer.
    writeValues((base + "_singular.txt").c_str(), logNormalsSingularValues.get(),
                logNormalsSingularValues != nullptr ? numSingularValues : 0);
    writeValues((base + "_targetVar.txt").c_str(), targetVariances.get(), targetVariances != nullptr ? numTargets : 0);
    writeValues((base + "_targetFactor.txt").c_str(), targetFactors.data(), static_cast<int>(targetFactors.size()));
    writeTargetList((base + "_logNormTargetList.txt").c_str(), targetsOf(logNormals));
    writeTargetList((base + "_rawTargetList.txt").c_str(), rawTargets);
    writeTargetList((base + "_targetList.txt").c_str(), targetsOf(fntControlMatrix));
}

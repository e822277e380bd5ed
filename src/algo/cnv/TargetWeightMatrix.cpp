/*
 * Stores a coverage matrix as separate row arrays and keeps its medians, sample names and targets
 * in step with the values as rows and columns go. Removals and realignment edit the parallel
 * vectors together and mark the medians that no longer hold, and computeMedians later fills the
 * marked ones. Names and targets are either absent or match the matrix size, which the setters
 * enforce and the removals rely on. Targets are looked up by name, so their records must stay
 * alive while the matrix is used.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "algo/cnv/OrderStatistics.h"
#include "algo/cnv/Target.h"

namespace {

std::unique_ptr<double[]> copyRow(const double* values, int count) {
    auto copy = std::make_unique_for_overwrite<double[]>(count);
    if (count > 0) std::memcpy(copy.get(), values, sizeof(double) * count);
    return copy;
}

// Target name to row; a repeated name keeps its first row.
std::unordered_map<std::string_view, int> rowsByName(const std::vector<const Target*>& targets) {
    // The keys are views of the names inside the target records, so the map must not outlive those
    // records.
    std::unordered_map<std::string_view, int> rows;
    rows.reserve(targets.size());
    for (size_t r = 0; r < targets.size(); ++r) rows.emplace(targets[r]->name, static_cast<int>(r));
    return rows;
}

bool sameTarget(const Target& a, const Target& b) {
    return a.contig == b.contig && a.start == b.start && a.stop == b.stop && a.name == b.name;
}

}  // namespace

TargetWeightMatrix::TargetWeightMatrix(int rows, int cols, std::vector<std::unique_ptr<double[]>> rowData)
    : Matrix(rows, cols), rowData_(std::move(rowData)), rowMedians_(rows), columnMedians_(cols) {
    // The number of rows can be checked, their length cannot: the caller vouches that each holds
    // cols values.
    if (rowData_.size() != static_cast<size_t>(rows)) invalidMatrixDimension();
}

TargetWeightMatrix::TargetWeightMatrix(int rows, int cols)
    : Matrix(rows, cols),
      rowData_(rows),
      rowMedians_(rows, 0.0),
      columnMedians_(cols, 0.0),
      rowMediansValid_(true),
      columnMediansValid_(true) {
    for (auto& row : rowData_) row = std::make_unique<double[]>(cols);
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : Matrix(m.rows(), m.cols()), rowData_(m.toRowArrays()), rowMedians_(m.rows()), columnMedians_(m.cols()) {
    // The rows are copies, so m may go afterwards; a matrix with rows but no columns, or the
    // reverse, throws here.
    computeMedians("all");
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
    auto copy = std::make_unique<TargetWeightMatrix>(rows_, cols_, toRowArrays());
    // The constructor above leaves the caches marked invalid, so the medians and their flags are
    // carried over by hand.
    copy->rowMedians_ = rowMedians_;
    copy->columnMedians_ = columnMedians_;
    copy->rowMediansValid_ = rowMediansValid_;
    copy->columnMediansValid_ = columnMediansValid_;
    copy->columnNames_ = columnNames_;
    copy->targets_ = targets_;
    return copy;
}

std::vector<std::unique_ptr<double[]>> TargetWeightMatrix::toRowArrays() const {
    std::vector<std::unique_ptr<double[]>> rows(rows_);
    for (int r = 0; r < rows_; ++r) rows[r] = copyRow(rowData_[r].get(), cols_);
    return rows;
}

std::unique_ptr<double[]> TargetWeightMatrix::toRowMajorArray() const {
    auto out = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(rows_) * cols_);
    for (int r = 0; r < rows_; ++r) {
        if (cols_ > 0)
            std::memcpy(out.get() + static_cast<size_t>(r) * cols_, rowData_[r].get(), sizeof(double) * cols_);
    }
    return out;
}

std::unique_ptr<double[]> TargetWeightMatrix::toColumnMajorArray() const {
    auto out = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(rows_) * cols_);
    for (int r = 0; r < rows_; ++r) {
        const double* row = rowData_[r].get();
        // Cell (1, 2) of a 3-row matrix lands at 1 + 2 * 3 = 7.
        for (int c = 0; c < cols_; ++c) out[r + static_cast<size_t>(c) * rows_] = row[c];
    }
    return out;
}

void TargetWeightMatrix::checkRow(int index) const {
    if (index < 0 || index >= rows_) indexOutOfRange();
}

void TargetWeightMatrix::checkColumn(int index) const {
    if (index < 0 || index >= cols_) indexOutOfRange();
}

void TargetWeightMatrix::removeRow(int index) {
    checkRow(index);
    rowData_.erase(rowData_.begin() + index);
    rowMedians_.erase(rowMedians_.begin() + index);
    if (!targets_.empty()) targets_.erase(targets_.begin() + index);
    --rows_;
    // The other row medians still hold, as their rows did not change; every column lost a value.
    columnMediansValid_ = false;
}

void TargetWeightMatrix::removeColumn(int index) {
    checkColumn(index);
    const size_t later = cols_ - index - 1;
    for (auto& row : rowData_) {
        // With 5 columns, removing index 1 moves 3 values left. The array keeps its old size, and
        // cols_ alone marks where the row ends.
        if (later > 0) std::memmove(row.get() + index, row.get() + index + 1, sizeof(double) * later);
    }
    columnMedians_.erase(columnMedians_.begin() + index);
    if (!columnNames_.empty()) columnNames_.erase(columnNames_.begin() + index);
    --cols_;
    rowMediansValid_ = false;
}

void TargetWeightMatrix::removeColumn(const char* name) {
    for (size_t c = 0; c < columnNames_.size(); ++c) {
        if (std::strcmp(columnNames_[c], name) == 0) {
            // Returns at once, because the removal shifts columnNames_ under the loop.
            removeColumn(static_cast<int>(c));
            return;
        }
    }
}

void TargetWeightMatrix::computeMedians(const char* which) {
    const bool all = std::strcmp(which, "all") == 0;
    if (!rowMediansValid_ && (all || std::strcmp(which, "row") == 0)) {
        std::vector<double> scratch(cols_);
        for (int r = 0; r < rows_; ++r) {
            // The median is taken in place, so it works on a copy and leaves the row's order
            // alone.
            if (cols_ > 0) std::memcpy(scratch.data(), rowData_[r].get(), sizeof(double) * cols_);
            rowMedians_[r] = medianInPlace(scratch.data(), cols_);
        }
        rowMediansValid_ = true;
    }
    if (!columnMediansValid_ && (all || std::strcmp(which, "column") == 0)) {
        std::vector<double> scratch(rows_);
        for (int c = 0; c < cols_; ++c) {
            for (int r = 0; r < rows_; ++r) scratch[r] = rowData_[r][c];
            columnMedians_[c] = medianInPlace(scratch.data(), rows_);
        }
        columnMediansValid_ = true;
    }
}

std::unique_ptr<double[]> TargetWeightMatrix::columnValues(int col) const {
    checkColumn(col);
    auto out = std::make_unique_for_overwrite<double[]>(rows_);
    for (int r = 0; r < rows_; ++r) out[r] = get(r, col);
    return out;
}

void TargetWeightMatrix::setColumnNames(std::vector<const char*> names) {
    if (!names.empty() && names.size() != static_cast<size_t>(cols_)) invalidMatrixDimension();
    columnNames_ = std::move(names);
}

void TargetWeightMatrix::setTargets(std::vector<const Target*> targets) {
    if (!targets.empty() && targets.size() != static_cast<size_t>(rows_)) invalidMatrixDimension();
    targets_ = std::move(targets);
}

void TargetWeightMatrix::alignToTargets(const std::vector<const Target*>& list) {
    // Without targets no name is found, and the rows all come out as zeros.
    auto byName = rowsByName(targets_);
    std::vector<std::unique_ptr<double[]>> rows(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        auto found = byName.find(list[i]->name);
        if (found != byName.end()) {
            rows[i] = std::move(rowData_[found->second]);
            // The row has been moved out, so the name is dropped: a second mention in list gets
            // zeros rather than a null row.
            byName.erase(found);
        } else {
            rows[i] = std::make_unique<double[]>(cols_);
        }
    }
    rowData_ = std::move(rows);  // frees the rows nobody asked for
    targets_ = list;
    rows_ = static_cast<int>(list.size());
    // The medians follow the new row count even while invalid, since removeRow erases from them by
    // index.
    rowMedians_.assign(rows_, 0.0);
    rowMediansValid_ = false;
    columnMediansValid_ = false;
}

bool TargetWeightMatrix::matchTargets(const std::vector<const Target*>& list, bool ordered) const {
    // Equal sizes keep the positional loop within both lists.
    if (list.size() != targets_.size()) return false;
    if (ordered) {
        for (size_t i = 0; i < list.size(); ++i)
            if (!sameTarget(*list[i], *targets_[i])) return false;
        return true;
    }
    const auto byName = rowsByName(targets_);
    // A repeated name is compared with its first record, so a later record of that name with other
    // positions does not match.
    for (const Target* t : list) {
        auto found = byName.find(t->name);
        if (found == byName.end() || !sameTarget(*t, *targets_[found->second])) return false;
    }
    return true;
}

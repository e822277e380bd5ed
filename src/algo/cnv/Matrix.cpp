/*
 * Implements dense matrices of doubles in row-major and column-major storage, with conversions,
 * subtraction, multiplication and row or column statistics. Code that must work for either layout
 * goes through get and set, while the subclasses use data_ directly where a row or column is
 * contiguous. Arrays returned by the conversions are fresh copies owned by the caller. Operations
 * on several matrices check the sizes first and throw before they write a cell.
 */
#include "algo/cnv/Matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Widens before multiplying, as 50000 x 50000 would overflow int. It also serves as an offset:
// cellCount(r, cols) is where row r starts in row-major storage.
size_t cellCount(int rows, int cols) { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }

// The cells are uninitialised and have to be filled before they are read; a matrix constructed
// without data starts out like this too.
std::unique_ptr<double[]> newArray(size_t count) { return std::make_unique_for_overwrite<double[]>(count); }

// A copy of `count` values.
std::unique_ptr<double[]> copyOf(const double* values, size_t count) {
    auto copy = newArray(count);
    // memcpy requires valid pointers even for zero bytes, so an empty copy skips it.
    if (count > 0) std::memcpy(copy.get(), values, count * sizeof(double));
    return copy;
}

std::vector<std::unique_ptr<double[]>> rowArraysThroughGet(const Matrix& m) {
    std::vector<std::unique_ptr<double[]>> rows(m.rows());
    for (int r = 0; r < m.rows(); ++r) {
        rows[r] = newArray(m.cols());
        for (int c = 0; c < m.cols(); ++c) rows[r][c] = m.get(r, c);
    }
    return rows;
}

}  // namespace

void invalidMatrixDimension() { throw std::invalid_argument("Invalid matrix dimension."); }

Matrix::Matrix(int rows, int cols) : rows_(rows), cols_(cols) {
    // The base is constructed before data_, so a negative size throws here before cellCount could
    // turn it into a huge allocation.
    if (rows < 0 || cols < 0) invalidMatrixDimension();
}

void Matrix::indexOutOfRange() { throw std::invalid_argument("Row/Column index exceeds the matrix dimension."); }

// out may be one of the operands, because each result depends only on the same cell of both.
void Matrix::subtract(const Matrix& b, Matrix& out) const {
    if (b.rows_ != rows_ || b.cols_ != cols_ || out.rows_ != rows_ || out.cols_ != cols_) invalidMatrixDimension();
    for (int i = 0; i < rows_; ++i)
        for (int j = 0; j < cols_; ++j) out.set(i, j, get(i, j) - b.get(i, j));
}

// ------------------------------------------------------------ RowMajorMatrix

RowMajorMatrix::RowMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data)
    : Matrix(rows, cols), data_(data ? std::move(data) : newArray(cellCount(rows, cols))) {}

std::vector<std::unique_ptr<double[]>> RowMajorMatrix::toRowArrays() const {
    std::vector<std::unique_ptr<double[]>> rows(rows_);
    for (int r = 0; r < rows_; ++r) rows[r] = copyOf(data_.get() + cellCount(r, cols_), cols_);
    return rows;
}

std::unique_ptr<double[]> RowMajorMatrix::toRowMajorArray() const {
    return copyOf(data_.get(), cellCount(rows_, cols_));
}

std::unique_ptr<double[]> RowMajorMatrix::toColumnMajorArray() const {
    auto out = newArray(cellCount(rows_, cols_));
    // Columns lie one after another: with 3 rows, the cell in row 1 and column 2 goes to index 1 +
    // 2 x 3 = 7.
    for (int c = 0; c < cols_; ++c)
        for (int r = 0; r < rows_; ++r) out[r + cellCount(c, rows_)] = get(r, c);
    return out;
}

// Gives the sample standard deviation of each row, or its variance when asStdDev is false. The row
// 1, 2, 3 has squares of 2 and a variance of 2 / 2 = 1. A single column gives 0 / 0, which is NaN.
std::unique_ptr<double[]> RowMajorMatrix::rowStdDevs(bool asStdDev) const {
    auto out = newArray(rows_);
    for (int r = 0; r < rows_; ++r) {
        const double* row = data_.get() + cellCount(r, cols_);
        double sum = 0;
        for (int c = 0; c < cols_; ++c) sum += row[c];
        double mean = sum / cols_;
        double squares = 0;
        for (int c = 0; c < cols_; ++c) squares += (row[c] - mean) * (row[c] - mean);
        double variance = squares / (cols_ - 1);
        out[r] = asStdDev ? std::sqrt(variance) : variance;
    }
    return out;
}

// --------------------------------------------------------- ColumnMajorMatrix

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data)
    : Matrix(rows, cols), data_(data ? std::move(data) : newArray(cellCount(rows, cols))) {}

ColumnMajorMatrix::ColumnMajorMatrix(const RowMajorMatrix& source)
    : Matrix(source.rows(), source.cols()), data_(newArray(cellCount(source.rows(), source.cols()))) {
    for (int c = 0; c < cols_; ++c)
        for (int r = 0; r < rows_; ++r) data_[r + cellCount(c, rows_)] = source.get(r, c);
}

std::vector<std::unique_ptr<double[]>> ColumnMajorMatrix::toRowArrays() const { return rowArraysThroughGet(*this); }

std::unique_ptr<double[]> ColumnMajorMatrix::toRowMajorArray() const {
    auto out = newArray(cellCount(rows_, cols_));
    for (int r = 0; r < rows_; ++r)
        for (int c = 0; c < cols_; ++c) out[cellCount(r, cols_) + c] = get(r, c);
    return out;
}

std::unique_ptr<double[]> ColumnMajorMatrix::toColumnMajorArray() const {
    return copyOf(data_.get(), cellCount(rows_, cols_));
}

// Needs as many rows in b as this matrix has columns; out takes its rows from this matrix and its
// columns from b. Previous contents of out are overwritten.
void ColumnMajorMatrix::multiply(const Matrix& b, RowMajorMatrix& out) const {
    if (out.rows() != rows_ || b.rows() != cols_ || b.cols() != out.cols()) invalidMatrixDimension();
    // One output column at a time, accumulated down this matrix's contiguous
    // columns: each element still adds its terms in the order k = 0, 1, ...
    std::vector<double> sums(rows_);
    std::vector<double> bColumn(cols_);
    // A column-major b already has its columns contiguous and is read in place; any other layout
    // has each column gathered into bColumn first.
    const auto* bColumns = dynamic_cast<const ColumnMajorMatrix*>(&b);
    for (int j = 0; j < b.cols(); ++j) {
        const double* bj;
        if (bColumns != nullptr) {
            bj = bColumns->data() + cellCount(j, cols_);
        } else {
            for (int k = 0; k < cols_; ++k) bColumn[k] = b.get(k, j);
            bj = bColumn.data();
        }
        // The buffer is reused for every output column, so the sums of the previous one must be
        // cleared.
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int k = 0; k < cols_; ++k) {
            const double* ak = data_.get() + cellCount(k, rows_);
            const double bkj = bj[k];
            for (int i = 0; i < rows_; ++i) sums[i] += ak[i] * bkj;
        }
        double* o = out.data();
        // out is row-major, so the finished column is scattered with a stride of out.cols().
        for (int i = 0; i < rows_; ++i) o[cellCount(i, out.cols()) + j] = sums[i];
    }
}

// Works for either layout through get. A matrix without rows gives NaN for each column, from 0 /
// 0.
std::vector<double> columnMeans(const Matrix& m) {
    std::vector<double> means(m.cols());
    for (int c = 0; c < m.cols(); ++c) {
        double sum = 0;
        for (int r = 0; r < m.rows(); ++r) sum += m.get(r, c);
        means[c] = sum / m.rows();
    }
    return means;
}

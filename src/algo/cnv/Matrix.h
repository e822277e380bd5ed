#pragma once
// Dense matrices of doubles of the copy-number code: the abstract `Matrix`
// and its row-major and column-major storage classes (the coverage matrix is
// TargetWeightMatrix.h). Rows and columns are 0-based and counted in signed
// 32-bit integers; column-major is the layout LAPACK takes.
//
// Shape errors throw std::invalid_argument "Invalid matrix dimension." before
// anything is written; an element outside the matrix throws
// std::invalid_argument "Row/Column index exceeds the matrix dimension." from
// the classes that check bounds (both here; not TargetWeightMatrix). None of
// these objects is shared between threads while it is changed.
#include <memory>
#include <string>
#include <vector>

class Matrix {
public:
    virtual ~Matrix() = default;

    int rows() const { return rows_; }
    int cols() const { return cols_; }

    virtual double get(int row, int col) const = 0;
    virtual void set(int row, int col, double value) = 0;
    // Copies of the contents: one array per row; all rows one after the other
    // (element (r, c) at r * cols + c); all columns one after the other
    // (element (r, c) at r + c * rows).
    virtual std::vector<std::unique_ptr<double[]>> toRowArrays() const = 0;
    virtual std::unique_ptr<double[]> toRowMajorArray() const = 0;
    virtual std::unique_ptr<double[]> toColumnMajorArray() const = 0;

    // out(i, j) = this(i, j) - b(i, j), written through out's `set`; all three
    // of one shape. out may be this matrix.
    void subtract(const Matrix& b, Matrix& out) const;

    // Tab-separated text, values with "%g": the header line unless it is
    // empty, then one line per row, each led by its label and a tab when
    // rowLabels holds a non-empty label for it (CoverageTable.cpp).
    void writeText(const char* path, const std::string& header, const std::vector<std::string>& rowLabels) const;

protected:
    Matrix(int rows, int cols);
    Matrix(const Matrix&) = default;
    Matrix& operator=(const Matrix&) = default;

    [[noreturn]] static void indexOutOfRange();
    void checkIndex(int row, int col) const {
        if (row < 0 || row >= rows_ || col < 0 || col >= cols_) indexOutOfRange();
    }

    int rows_;
    int cols_;
};

[[noreturn]] void invalidMatrixDimension();

// Element (r, c) at r * cols + c, in one owned array.
class RowMajorMatrix : public Matrix {
public:
    // Adopts `data` (rows * cols values) when given, else allocates the
    // storage uninitialised.
    RowMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data = nullptr);

    double get(int row, int col) const override {
        checkIndex(row, col);
        return data_[static_cast<size_t>(row) * cols_ + col];
    }
    void set(int row, int col, double value) override {
        checkIndex(row, col);
        data_[static_cast<size_t>(row) * cols_ + col] = value;
    }
    std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
    std::unique_ptr<double[]> toRowMajorArray() const override;
    std::unique_ptr<double[]> toColumnMajorArray() const override;

    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }

    // Per row, the sum of squared deviations from the row's mean divided by
    // cols - 1: the variance, or with asStdDev its square root.
    std::unique_ptr<double[]> rowStdDevs(bool asStdDev) const;

private:
    std::unique_ptr<double[]> data_;
};

// Element (r, c) at r + c * rows, in one owned array.
class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data = nullptr);
    // The same shape and values in column-major order.
    explicit ColumnMajorMatrix(const RowMajorMatrix& source);

    double get(int row, int col) const override {
        checkIndex(row, col);
        return data_[row + static_cast<size_t>(col) * rows_];
    }
    void set(int row, int col, double value) override {
        checkIndex(row, col);
        data_[row + static_cast<size_t>(col) * rows_] = value;
    }
    std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
    std::unique_ptr<double[]> toRowMajorArray() const override;
    std::unique_ptr<double[]> toColumnMajorArray() const override;

    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }

    // out = this * b. Each element is summed over k = 0 .. cols - 1 in that
    // order from 0.0, so the result is the same whatever storage b has.
    // Requires b.rows == cols, out.rows == rows and out.cols == b.cols.
    void multiply(const Matrix& b, RowMajorMatrix& out) const;

private:
    std::unique_ptr<double[]> data_;
};

// The mean of every column: its sum over the rows divided by rows.
std::vector<double> columnMeans(const Matrix& m);

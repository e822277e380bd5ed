#pragma once
// The coverage matrix of the copy-number code: one row per capture target,
// one column per sample. Each row is an array of its own, so rows are removed
// or reordered by moving pointers, and the medians of the rows and of the
// columns are cached so that the panel filters do not recompute them.
//
// Cache rules: `set` invalidates both caches; removing a row keeps the row
// medians valid (they stay aligned) and invalidates the column medians;
// removing a column does the opposite. `computeMedians` fills only what is
// invalid.
//
// `get` and `set` check no bounds: callers keep 0 <= row < rows and
// 0 <= col < cols. The sample names and the targets are borrowed: the matrix
// never frees them; clones share them.
#include <memory>
#include <vector>

#include "algo/cnv/Matrix.h"

struct Target;
class PanelOfNormals;

class TargetWeightMatrix : public Matrix {
public:
    // Adopts the row arrays (rows of them, cols values each); both median
    // caches invalid.
    TargetWeightMatrix(int rows, int cols, std::vector<std::unique_ptr<double[]>> rowData);
    // All zeros, with both caches valid (every median is 0).
    TargetWeightMatrix(int rows, int cols);
    // A copy of m's values with all medians computed.
    explicit TargetWeightMatrix(const RowMajorMatrix& m);

    // A deep copy of the values and caches; names and targets shared.
    std::unique_ptr<TargetWeightMatrix> clone() const;

    double get(int row, int col) const override { return rowData_[row][col]; }
    void set(int row, int col, double value) override {
        rowData_[row][col] = value;
        rowMediansValid_ = false;
        columnMediansValid_ = false;
    }
    std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
    std::unique_ptr<double[]> toRowMajorArray() const override;
    std::unique_ptr<double[]> toColumnMajorArray() const override;

    const double* row(int r) const { return rowData_[r].get(); }

    // Removes one row with its median and its target (when targets are set).
    void removeRow(int index);
    // Removes one column with its median and its name (when names are set).
    void removeColumn(int index);
    // Removes the first column whose name equals `name`; nothing when none
    // does.
    void removeColumn(const char* name);
    // Remove the rows, or the columns, at the given strictly ascending
    // indices, each row array touched once. Caches as for one removal.
    void removeRows(const std::vector<int>& indices);
    void removeColumns(const std::vector<int>& indices);

    // The panel-of-normals build (PanelBuild.cpp), in calling order. Target
    // factors: round every value, drop the targets whose median lies below
    // the given percentile of the medians, divide each remaining row by its
    // median; returns those medians. Then, on a copy, the sample and target
    // filters, zero imputation, outlier truncation and log2 normalisation by
    // the sample medians, centred on the median of the column medians.
    // Progress lines go to standard error (more with `cnvDebugLevel`).
    std::vector<double> calcTargetFactors(double minMedianTargetPercentile);
    void filterAndLogNormalize(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                               double outlierMedianSamplePercentile, double truncatePercentile);
    // The decomposition of this (unchanged) matrix into a new panel that
    // points to this matrix's targets; numEigenSamples <= 0 lets the singular
    // values choose. Throws std::runtime_error when a decomposition fails.
    std::unique_ptr<PanelOfNormals> createPanelOfNormals(int numEigenSamples) const;

    // Coverage tables (CoverageTable.cpp): the table of this matrix, with
    // every value written so that it reads back exactly; and other's columns
    // appended after this matrix's (other has the same targets in the same
    // order).
    void writeCoverage(const char* path) const;
    void appendSamples(const TargetWeightMatrix& other);

    // Reorders the rows to `list`, matched by target name (the first row of a
    // repeated name): a name the matrix lacks gets a new row of zeros, rows
    // the list does not name are dropped. `targets` becomes a copy of list;
    // both median caches become invalid.
    void alignToTargets(const std::vector<const Target*>& list);
    // Whether list holds the same targets (contig, start, stop and name) as
    // `targets`: position by position when ordered, else looked up by name.
    bool matchTargets(const std::vector<const Target*>& list, bool ordered) const;

    // which: "all", "row" or "column" (anything else does nothing). Computes
    // the named medians that are not valid. A row or column of no values
    // throws "Failed to perform array partition.".
    void computeMedians(const char* which);

    // A copy of column col, one value per row.
    std::unique_ptr<double[]> columnValues(int col) const;

    const std::vector<double>& rowMedians() const { return rowMedians_; }
    const std::vector<double>& columnMedians() const { return columnMedians_; }
    bool rowMediansValid() const { return rowMediansValid_; }
    bool columnMediansValid() const { return columnMediansValid_; }

    // One name per column or none; one target per row or none (else "Invalid
    // matrix dimension.").
    const std::vector<const char*>& columnNames() const { return columnNames_; }
    void setColumnNames(std::vector<const char*> names);
    const std::vector<const Target*>& targets() const { return targets_; }
    void setTargets(std::vector<const Target*> targets);

private:
    void checkRow(int index) const;
    void checkColumn(int index) const;

    std::vector<std::unique_ptr<double[]>> rowData_;
    std::vector<double> rowMedians_;
    std::vector<double> columnMedians_;
    bool rowMediansValid_ = false;
    bool columnMediansValid_ = false;
    std::vector<const char*> columnNames_;
    std::vector<const Target*> targets_;
};

#include "algo/cnv/Matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "support/TestSupport.h"

namespace Matrix_test {

using namespace olvex::test;

namespace {

// The coverage matrix borrows its targets and never looks into them: the
// tests only need distinct addresses.
struct FakeTargets {
    alignas(16) char storage[8][16];
    const Target* operator[](int i) const { return reinterpret_cast<const Target*>(storage[i]); }
};

const char kBadDimension[] = "Invalid matrix dimension.";
const char kBadIndex[] = "Row/Column index exceeds the matrix dimension.";

// Each storage class under one name, built empty at a given shape.
struct Storage {
    const char* name;
    std::function<std::unique_ptr<Matrix>(int, int)> make;
    bool checksBounds;
};

const Storage kStorages[] = {
    {"RowMajorMatrix", [](int r, int c) { return std::make_unique<RowMajorMatrix>(r, c); }, true},
    {"ColumnMajorMatrix", [](int r, int c) { return std::make_unique<ColumnMajorMatrix>(r, c); }, true},
    {"TargetWeightMatrix", [](int r, int c) { return std::make_unique<TargetWeightMatrix>(r, c); }, false},
};

// Element (r, c) of the test matrices: distinct and easy to read.
double cell(int r, int c) { return 10 * r + c + 0.25; }

void fill(Matrix& m, const std::function<double(int, int)>& value = cell) {
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) m.set(r, c, value(r, c));
}

std::vector<double> contents(const Matrix& m) {
    std::vector<double> v;
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) v.push_back(m.get(r, c));
    return v;
}

// The median of a copy by sorting: the oracle of the caches.
double sortedMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<double> rowMediansOf(const TargetWeightMatrix& m) {
    std::vector<double> out;
    for (int r = 0; r < m.rows(); ++r) out.push_back(sortedMedian(std::vector<double>(m.row(r), m.row(r) + m.cols())));
    return out;
}

std::vector<double> columnMediansOf(const TargetWeightMatrix& m) {
    std::vector<double> out;
    for (int c = 0; c < m.cols(); ++c) {
        std::vector<double> v;
        for (int r = 0; r < m.rows(); ++r) v.push_back(m.get(r, c));
        out.push_back(sortedMedian(v));
    }
    return out;
}

}  // namespace

// Every storage class keeps what `set` stored and copies it out in the three
// layouts; each class's own storage has its documented layout.
TEST(Matrix, StorageClassesAndCopies) {
    for (const Storage& s : kStorages) {
        auto m = s.make(3, 4);
        fill(*m);
        SCOPED_TRACE(s.name);
        auto rows = m->toRowArrays();
        auto rowMajor = m->toRowMajorArray();
        auto colMajor = m->toColumnMajorArray();
        ASSERT_EQ(rows.size(), 3u);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(m->get(r, c), cell(r, c));
                EXPECT_EQ(rows[r][c], cell(r, c));
                EXPECT_EQ(rowMajor[r * 4 + c], cell(r, c));
                EXPECT_EQ(colMajor[r + c * 3], cell(r, c));
            }
        }
    }
    // Adopted arrays are read in the class's own layout.
    auto values = std::make_unique<double[]>(6);
    for (int i = 0; i < 6; ++i) values[i] = i;
    RowMajorMatrix rm(2, 3, std::move(values));
    EXPECT_EQ(rm.get(1, 0), 3);
    EXPECT_EQ(rm.data()[5], rm.get(1, 2));
    auto values2 = std::make_unique<double[]>(6);
    for (int i = 0; i < 6; ++i) values2[i] = i;
    ColumnMajorMatrix cm(2, 3, std::move(values2));
    EXPECT_EQ(cm.get(1, 0), 1);
    EXPECT_EQ(cm.get(0, 2), 4);
    // A column-major copy of a row-major matrix holds the same elements.
    ColumnMajorMatrix fromRows(rm);
    EXPECT_EQ(contents(fromRows), contents(rm));
    EXPECT_EQ(fromRows.data()[1], 3);
    // The coverage matrix from a row-major one, with its medians computed.
    TargetWeightMatrix t(rm);
    EXPECT_EQ(contents(t), contents(rm));
    EXPECT_TRUE(t.rowMediansValid());
    EXPECT_TRUE(t.columnMediansValid());
    EXPECT_EQ(t.rowMedians(), (std::vector<double>{1, 4}));
    EXPECT_EQ(t.columnMedians(), (std::vector<double>{1.5, 2.5, 3.5}));
    auto column = t.columnValues(2);
    EXPECT_EQ(column[0], 2);
    EXPECT_EQ(column[1], 5);
}

// Outside the matrix, the checked classes throw; the coverage matrix checks
// its removals and column copies, and refuses name and target lists of the
// wrong length.
TEST(Matrix, BoundsAndShapes) {
    const int places[][2] = {{-1, 0}, {0, -1}, {3, 0}, {0, 4}, {3, 4}};
    for (const Storage& s : kStorages) {
        if (!s.checksBounds) continue;
        auto m = s.make(3, 4);
        fill(*m);
        for (auto& p : places) {
            EXPECT_EQ(failureOf([&] { m->get(p[0], p[1]); }), kBadIndex) << s.name << " " << p[0] << "," << p[1];
            EXPECT_EQ(failureOf([&] { m->set(p[0], p[1], 1); }), kBadIndex) << s.name;
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_EQ(m->get(r, c), cell(r, c));
    }
    TargetWeightMatrix t(3, 4);
    for (int bad : {-1, 3}) EXPECT_EQ(failureOf([&] { t.removeRow(bad); }), kBadIndex);
    for (int bad : {-1, 4}) {
        EXPECT_EQ(failureOf([&] { t.removeColumn(bad); }), kBadIndex);
        EXPECT_EQ(failureOf([&] { t.columnValues(bad); }), kBadIndex);
    }
    EXPECT_EQ(failureOf([&] { t.setColumnNames({"a", "b"}); }), kBadDimension);
    FakeTargets targets;
    EXPECT_EQ(failureOf([&] { t.setTargets({targets[0]}); }), kBadDimension);
    EXPECT_EQ(failureOf([] { RowMajorMatrix(-1, 2); }), kBadDimension);
    std::vector<std::unique_ptr<double[]>> two(2);
    EXPECT_EQ(failureOf([&] { TargetWeightMatrix(3, 1, std::move(two)); }), kBadDimension);
}

// The product and the difference: values against a plain triple loop in the
// same summation order (so bit for bit) for every storage of the right-hand
// side, and shape errors thrown before `out` is written.
TEST(Matrix, MultiplyAndSubtract) {
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(-3, 3);
    auto random = [&](int, int) { return u(gen); };
    ColumnMajorMatrix a(5, 7);
    fill(a, random);
    for (const Storage& s : kStorages) {
        SCOPED_TRACE(s.name);
        auto b = s.make(7, 3);
        fill(*b, random);
        RowMajorMatrix out(5, 3);
        a.multiply(*b, out);
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 3; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 7; ++k) sum += a.get(i, k) * b->get(k, j);
                EXPECT_EQ(out.get(i, j), sum) << i << "," << j;
            }
        }
        auto c = s.make(5, 7);
        fill(*c, random);
        auto diff = s.make(5, 7);
        a.subtract(*c, *diff);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 7; ++j) EXPECT_EQ(diff->get(i, j), a.get(i, j) - c->get(i, j));
        // Into the left operand itself.
        auto before = contents(*c);
        c->subtract(a, *c);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 7; ++j) EXPECT_EQ(c->get(i, j), before[i * 7 + j] - a.get(i, j));
    }

    struct Shape {
        int bRows, bCols, outRows, outCols;
    };
    const Shape badProducts[] = {{6, 3, 5, 3}, {7, 3, 4, 3}, {7, 3, 5, 2}, {7, 2, 5, 3}};
    for (const Shape& s : badProducts) {
        RowMajorMatrix b(s.bRows, s.bCols), out(s.outRows, s.outCols);
        fill(b);
        fill(out, [](int, int) { return -1.0; });
        EXPECT_EQ(failureOf([&] { a.multiply(b, out); }), kBadDimension) << s.bRows << "x" << s.bCols;
        EXPECT_EQ(contents(out), std::vector<double>(s.outRows * s.outCols, -1.0));
    }
    const Shape badDifferences[] = {{4, 7, 5, 7}, {5, 6, 5, 7}, {5, 7, 4, 7}, {5, 7, 5, 8}};
    for (const Shape& s : badDifferences) {
        ColumnMajorMatrix b(s.bRows, s.bCols), out(s.outRows, s.outCols);
        fill(b);
        fill(out, [](int, int) { return -1.0; });
        EXPECT_EQ(failureOf([&] { a.subtract(b, out); }), kBadDimension);
        EXPECT_EQ(contents(out), std::vector<double>(s.outRows * s.outCols, -1.0));
    }
}

// Column means and row variances against numpy.
TEST(Matrix, MeansAndRowDeviationsMatchNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    std::mt19937 gen(3);
    std::normal_distribution<double> normal(1000, 5);
    RowMajorMatrix m(6, 9);
    fill(m, [&](int, int) { return normal(gen); });
    std::ostringstream cases;
    cases << "rowvar 6 9";
    putValues(cases, m.data(), 54);
    cases << "\ncolmean 6 9";
    putValues(cases, m.data(), 54);
    cases << '\n';
    auto want = matrixOracle(cases.str());
    ASSERT_EQ(want.size(), 2u);
    auto variances = m.rowStdDevs(false);
    auto deviations = m.rowStdDevs(true);
    for (int r = 0; r < 6; ++r) {
        EXPECT_NEAR(variances[r], want[0][r], 1e-9 * want[0][r]);
        EXPECT_NEAR(deviations[r], std::sqrt(want[0][r]), 1e-9 * std::sqrt(want[0][r]));
    }
    for (const Storage& s : kStorages) {
        auto copy = s.make(6, 9);
        fill(*copy, [&](int r, int c) { return m.get(r, c); });
        auto means = columnMeans(*copy);
        ASSERT_EQ(means.size(), 9u);
        for (int c = 0; c < 9; ++c) EXPECT_NEAR(means[c], want[1][c], 1e-12 * want[1][c]) << s.name;
    }
}

// The median caches of the coverage matrix: what each change keeps valid,
// and that `computeMedians` fills only the named caches that are invalid. A
// valid cache must always hold the medians of the current contents.
TEST(TargetWeightMatrix, MedianCacheRules) {
    struct Case {
        const char* name;
        std::function<void(TargetWeightMatrix&)> change;
        bool rowValid, columnValid;
    };
    const Case cases[] = {
        {"nothing", [](TargetWeightMatrix&) {}, true, true},
        {"remove a column", [](TargetWeightMatrix& m) { m.removeColumn(1); }, false, true},
        {"remove the last column", [](TargetWeightMatrix& m) { m.removeColumn(4); }, false, true},
        {"remove a row", [](TargetWeightMatrix& m) { m.removeRow(2); }, true, false},
        {"remove the first row", [](TargetWeightMatrix& m) { m.removeRow(0); }, true, false},
        {"set", [](TargetWeightMatrix& m) { m.set(1, 1, 100); }, false, false},
        {"set, then row", [](TargetWeightMatrix& m) { m.set(1, 1, 100), m.computeMedians("row"); }, true, false},
        {"set, then column", [](TargetWeightMatrix& m) { m.set(1, 1, -5), m.computeMedians("column"); }, false, true},
        {"set, then all", [](TargetWeightMatrix& m) { m.set(0, 4, 7), m.computeMedians("all"); }, true, true},
        {"set, then another word", [](TargetWeightMatrix& m) { m.set(0, 0, 7), m.computeMedians("rows"); }, false,
         false},
        {"remove a row, then row", [](TargetWeightMatrix& m) { m.removeRow(1), m.computeMedians("row"); }, true, false},
        {"remove a column, then column", [](TargetWeightMatrix& m) { m.removeColumn(0), m.computeMedians("column"); },
         false, true},
        {"remove by name", [](TargetWeightMatrix& m) { m.removeColumn("s3"); }, false, true},
        {"remove by an unknown name", [](TargetWeightMatrix& m) { m.removeColumn("s"); }, true, true},
    };
    const char* names[] = {"s0", "s1", "s2", "s3", "s4"};
    FakeTargets targets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 gen(8);
        RowMajorMatrix source(4, 5);
        fill(source, [&](int, int) { return static_cast<double>(gen() % 7); });
        TargetWeightMatrix m(source);
        m.setColumnNames({names, names + 5});
        m.setTargets({targets[0], targets[1], targets[2], targets[3]});
        std::vector<double> rowsBefore = m.rowMedians(), columnsBefore = m.columnMedians();
        c.change(m);
        EXPECT_EQ(m.rowMediansValid(), c.rowValid);
        EXPECT_EQ(m.columnMediansValid(), c.columnValid);
        if (m.rowMediansValid()) {
            EXPECT_EQ(m.rowMedians(), rowMediansOf(m));
        }
        if (m.columnMediansValid()) {
            EXPECT_EQ(m.columnMedians(), columnMediansOf(m));
        }
        ASSERT_EQ(m.rowMedians().size(), static_cast<size_t>(m.rows()));
        ASSERT_EQ(m.columnMedians().size(), static_cast<size_t>(m.cols()));
        ASSERT_EQ(m.columnNames().size(), static_cast<size_t>(m.cols()));
        ASSERT_EQ(m.targets().size(), static_cast<size_t>(m.rows()));
        // An invalid cache is left as it was by a computation that does not
        // name it.
        if (!m.rowMediansValid() && m.rows() == 4) {
            EXPECT_EQ(m.rowMedians(), rowsBefore);
        }
        if (!m.columnMediansValid() && m.cols() == 5) {
            EXPECT_EQ(m.columnMedians(), columnsBefore);
        }
        m.computeMedians("all");
        EXPECT_EQ(m.rowMedians(), rowMediansOf(m));
        EXPECT_EQ(m.columnMedians(), columnMediansOf(m));
    }
}

// Removing rows and columns takes their targets and names along and keeps
// the other values in order; a zero matrix starts with valid zero medians;
// a clone shares names and targets but not values.
TEST(TargetWeightMatrix, RemovalsAndClones) {
    const char* names[] = {"a", "b", "c", "b"};
    FakeTargets targets;
    auto build = [&] {
        std::vector<std::unique_ptr<double[]>> rows(3);
        for (int r = 0; r < 3; ++r) {
            rows[r] = std::make_unique<double[]>(4);
            for (int c = 0; c < 4; ++c) rows[r][c] = cell(r, c);
        }
        auto m = std::make_unique<TargetWeightMatrix>(3, 4, std::move(rows));
        m->setColumnNames({names, names + 4});
        m->setTargets({targets[0], targets[1], targets[2]});
        return m;
    };
    auto m = build();
    EXPECT_FALSE(m->rowMediansValid());
    EXPECT_FALSE(m->columnMediansValid());
    m->removeColumn("b");  // the first "b" only
    EXPECT_EQ(m->cols(), 3);
    EXPECT_EQ(m->columnNames(), (std::vector<const char*>{names[0], names[2], names[3]}));
    m->removeRow(1);
    EXPECT_EQ(m->rows(), 2);
    EXPECT_EQ(m->targets(), (std::vector<const Target*>{targets[0], targets[2]}));
    EXPECT_EQ(contents(*m),
              (std::vector<double>{cell(0, 0), cell(0, 2), cell(0, 3), cell(2, 0), cell(2, 2), cell(2, 3)}));
    auto flat = m->toRowMajorArray();
    EXPECT_EQ(std::vector<double>(flat.get(), flat.get() + 6), contents(*m));
    auto cols = m->toColumnMajorArray();
    EXPECT_EQ(cols[1], cell(2, 0));

    // Without names or targets, removals still work.
    TargetWeightMatrix bare(2, 3);
    bare.removeColumn(0);
    bare.removeRow(0);
    bare.removeColumn("x");
    EXPECT_EQ(bare.rows(), 1);
    EXPECT_EQ(bare.cols(), 2);

    TargetWeightMatrix zeros(3, 2);
    EXPECT_TRUE(zeros.rowMediansValid());
    EXPECT_TRUE(zeros.columnMediansValid());
    EXPECT_EQ(zeros.rowMedians(), std::vector<double>(3, 0.0));
    EXPECT_EQ(contents(zeros), std::vector<double>(6, 0.0));

    auto original = build();
    original->computeMedians("column");
    auto copy = original->clone();
    EXPECT_FALSE(copy->rowMediansValid());
    EXPECT_TRUE(copy->columnMediansValid());
    EXPECT_EQ(copy->columnMedians(), original->columnMedians());
    EXPECT_EQ(copy->columnNames(), original->columnNames());
    EXPECT_EQ(copy->targets(), original->targets());
    copy->set(0, 0, -1);
    copy->removeRow(2);
    EXPECT_EQ(original->get(0, 0), cell(0, 0));
    EXPECT_EQ(original->rows(), 3);
    EXPECT_NE(copy->row(0), original->row(0));
}

}  // namespace Matrix_test

/*
 * Moves numbers between the C++ tests and Python as text: callers build case lines, with putValues
 * for exact doubles, cnvOracle passes them through a file and parses the printed rows, and near
 * compares such results within a tolerance.
 */
#include "MatrixOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "algo/cnv/Matrix.h"
#include "support/TestSupport.h"

namespace olvex::test {

std::vector<double> valuesOf(const Matrix& m) {
    std::vector<double> v;
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) v.push_back(m.get(r, c));
    return v;
}

::testing::AssertionResult near(const std::vector<double>& got, const double* want, size_t n, double tolerance,
                                const char* what) {
    // Checked first, so the loop never reads past the end of got; want carries no length and must
    // hold n values.
    if (got.size() != n) return ::testing::AssertionFailure() << what << ": " << got.size() << " values, want " << n;
    // The negated <= makes a NaN on either side fail, where a plain > would let it pass.
    for (size_t i = 0; i < n; ++i)
        if (!(std::fabs(got[i] - want[i]) <= tolerance))
            return ::testing::AssertionFailure() << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    return ::testing::AssertionSuccess();
}

void putValues(std::ostringstream& out, const double* values, size_t n) {
    // The longest text, such as " -1.2345678901234567e-308", takes 25 characters plus the
    // terminator.
    char text[32];
    for (size_t i = 0; i < n; ++i) {
        // The leading space separates values, so the caller's case header needs no trailing one.
        std::snprintf(text, sizeof text, " %.17g", values[i]);
        out << text;
    }
}

std::vector<std::vector<double>> cnvOracle(const std::string& script, const std::string& cases) {
    TempDir dir;
    std::string path = dir.file("cases.txt");
    writeFile(path, cases);
    std::string text = runOk({python3(), std::string(OLVEX_TEST_SRC) + "/algo/cnv/" + script, path});
    std::vector<std::vector<double>> rows;
    for (const std::string& line : splitLines(text)) {
        std::istringstream in(line);
        std::vector<double> row;
        // std::stod also reads "nan" and "inf", and throws on a token that doesn't start with a
        // number; 32-bit words up to 4294967295 stay exact as doubles.
        for (std::string token; in >> token;) row.push_back(std::stod(token));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<double>> matrixOracle(const std::string& cases) { return cnvOracle("matrix_oracle.py", cases); }

}  // namespace olvex::test

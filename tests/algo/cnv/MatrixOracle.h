#pragma once
// The numpy and scipy oracles of the copy-number tests (matrix_oracle.py,
// numeric_oracle.py, panel_oracle.py): the cases are written as text, each case's answer comes
// back as one row of numbers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

class Matrix;

namespace olvex::test {

// Every element of m, row by row.
std::vector<double> valuesOf(const Matrix& m);

// got[i] within tolerance of want[i] for all n values; the first miss named
// after `what`.
::testing::AssertionResult near(const std::vector<double>& got, const double* want, size_t n, double tolerance,
                                const char* what);

// Appends n values, each written so that it reads back exactly.
void putValues(std::ostringstream& out, const double* values, size_t n);

// Runs tests/algo/cnv/`script` over `cases` (one case per line) and returns
// its rows.
std::vector<std::vector<double>> cnvOracle(const std::string& script, const std::string& cases);

// cnvOracle of matrix_oracle.py.
std::vector<std::vector<double>> matrixOracle(const std::string& cases);

}  // namespace olvex::test

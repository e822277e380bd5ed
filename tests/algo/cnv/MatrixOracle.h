#pragma once
// The numpy oracles of the copy-number tests (matrix_oracle.py for the
// matrices, panel_oracle.py for the panel build): the
// cases are written as text, each case's answer comes back as one row of
// numbers.
#include <sstream>
#include <string>
#include <vector>

namespace olvex::test {

// Appends n values, each written so that it reads back exactly.
void putValues(std::ostringstream& out, const double* values, size_t n);

// Runs an oracle script of this folder over `cases` (one case per line) and
// returns its rows.
std::vector<std::vector<double>> matrixOracle(const std::string& cases, const char* script = "matrix_oracle.py");

}  // namespace olvex::test

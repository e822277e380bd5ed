// Gradient-boosting model text: the input is the text; a model it gives
// predicts nine rows (a group of lanes and a rest) of NaN, zeros,
// infinities, fractions and small categories, whose probabilities must lie
// in [0, 1].
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/model/Booster.h"
#include "fuzz/FuzzTarget.h"

OLVEX_FUZZ_TARGET(model_text) {
    std::string error;
    std::unique_ptr<const Booster> booster =
        Booster::load(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (!booster) {
        if (error.empty()) abort();
        return 0;
    }
    // A model may name more columns than it reads; rows wider than this
    // are refused by predict when a split reads beyond them, which is fine.
    const size_t cols = std::min(size_t(booster->numFeatures()), size_t(4096)), rows = 9;
    const double values[] = {NAN, 0.0, -0.5, 1.0, 33.0, INFINITY, -INFINITY, 1e-36, 2.5};
    std::vector<double> matrix(cols * rows);
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = values[(i * 7 + i / cols) % 9];
    std::vector<double> out(rows * size_t(booster->numClass()));
    if (!booster->predict(matrix.data(), rows, cols, out.data(), error)) return 0;
    for (double p : out)
        if (!(p >= 0 && p <= 1)) abort();
    return 0;
}

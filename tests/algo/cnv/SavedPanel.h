#pragma once
// A completed panel of normals for the tests that save or load one: every
// value distinct, the control matrix over all targets, the panel itself over
// all but the first.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"

namespace olvex::test {

struct SavedPanel {
    TargetRecords records;
    std::unique_ptr<TargetWeightMatrix> control, normals;
    std::unique_ptr<PanelOfNormals> panel;

    // T panel targets (F = T + 1 control targets, alternately on chr1 and
    // chr2, named T0 ...) over S samples with K eigen-samples.
    SavedPanel(int T, int S, int K) : SavedPanel(numberedTargets(T + 1), S, K) {}

    // The given targets (at least two) as control targets, and as the
    // panel's raw targets.
    SavedPanel(const std::vector<Target>& targets, int S, int K) {
        const int T = static_cast<int>(targets.size()) - 1;
        std::vector<const Target*> all;
        for (const Target& t : targets) all.push_back(records.addTarget(t));
        std::vector<const char*> names;
        for (int s = 0; s < S; ++s) {
            const std::string name = "sample " + std::to_string(s);
            names.push_back(records.addName(name.c_str(), name.size()));
        }
        auto grid = [](int rows, int cols, double base) {
            std::vector<std::unique_ptr<double[]>> data;
            for (int r = 0; r < rows; ++r) {
                data.push_back(std::make_unique<double[]>(cols));
                for (int c = 0; c < cols; ++c) data.back()[c] = base + r + c / 100.0;
            }
            return std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
        };
        control = grid(T + 1, S, 1000);
        control->setTargets(all);
        control->setColumnNames(names);
        normals = grid(T, S, -50);
        normals->setTargets(std::vector<const Target*>(all.begin() + 1, all.end()));
        normals->setColumnNames(names);
        auto values = [](size_t n, double base) {
            double* v = new double[n];
            for (size_t i = 0; i < n; ++i) v[i] = base + i * 0.5;
            return v;
        };
        const int nsv = std::min(T, S);
        panel =
            std::make_unique<PanelOfNormals>(T, S, nsv, K, values(size_t(S) * T, 1), values(nsv, 2),
                                             values(size_t(T) * K, 3), values(size_t(K) * T, 4), normals->targets());
        panel->targetVariances.reset(values(T, 5));
        for (int t = 0; t <= T; ++t) panel->targetFactors.push_back(7 + t);
        panel->fntControlMatrix = control.get();
        panel->logNormals = normals.get();
    }

    static std::vector<Target> numberedTargets(int count) {
        std::vector<Target> list;
        for (int t = 0; t < count; ++t)
            list.push_back({t % 2 ? "chr2" : "chr1", static_cast<uint32_t>(100 * t + 99),
                            static_cast<uint32_t>(100 * t + 200), "T" + std::to_string(t)});
        return list;
    }
};

}  // namespace olvex::test

#pragma once
// Model bundles for the gradient-boosting germline filter: models in
// LightGBM's text format whose class is chosen by one column's value, and
// the JSON bundle that holds two of them.
#include <nlohmann/json.hpp>
#include <string>

namespace olvex::test {

// Four classes, one iteration, `columns` columns: a value of column
// `column` up to t1 gives class 0, up to t2 class 1, up to t3 class 2, above
// class 3 (a NaN goes left at every split, to class 0). The winning class
// has raw score `margin`, the others 0, so its probability is
// e^margin / (e^margin + 3).
inline std::string classModelText(int columns, int column, double t1, double t2, double t3, double margin = 5) {
    auto tree = [&](int k) {
        std::string leaves;
        for (int leaf = 0; leaf < 4; ++leaf) leaves += (leaf ? " " : "") + std::string(leaf == k ? "M" : "0");
        leaves.replace(leaves.find('M'), 1, std::to_string(margin));
        const std::string c = std::to_string(column);
        return "Tree=" + std::to_string(k) + "\nnum_leaves=4\nnum_cat=0\nsplit_feature=" + c + " " + c + " " + c +
               "\nthreshold=" + std::to_string(t2) + " " + std::to_string(t1) + " " + std::to_string(t3) +
               "\ndecision_type=10 10 10\nleft_child=1 -1 -3\nright_child=2 -2 -4\nleaf_value=" + leaves +
               "\nshrinkage=1\n\n\n";
    };
    std::string text = "tree\nversion=v4\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\nmax_feature_idx=" +
                       std::to_string(columns - 1) + "\nobjective=multiclass num_class:4\n\n";
    for (int k = 0; k < 4; ++k) text += tree(k);
    return text + "end of trees\n";
}

// The bundle's JSON text.
inline std::string bundlePayload(const std::string& modelId, const std::string& snpModel, const std::string& indelModel,
                                 const std::string& algoName = "Germscan",
                                 const std::string& algoParam = "--annotation NBQ") {
    nlohmann::json bundle = {{"model_ID", modelId},
                             {"algo_name", algoName},
                             {"algo_param", algoParam},
                             {"SNP_model", snpModel},
                             {"INDEL_model", indelModel}};
    return bundle.dump();
}

}  // namespace olvex::test

#pragma once
// Gradient-boosted tree ensembles read from LightGBM's model text, and the
// class probabilities they give rows of doubles.
//
// The text is a header of "key=value" lines after a first line "tree", then
// one block per tree ("Tree=0", "Tree=1", ...) and the line "end of trees";
// what follows it (feature importances, the parameters block) is not read.
// Of the header, "num_class", "num_tree_per_iteration", "max_feature_idx"
// and "objective" are read; of a tree, "num_leaves", "num_cat",
// "split_feature", "threshold", "decision_type", "left_child",
// "right_child", "leaf_value", "cat_boundaries", "cat_threshold" and
// "is_linear". Every other key is skipped.
//
// Trees: internal nodes are numbered from 0 (the root), leaves apart; a
// child below 0 is the leaf ~child. A decision type packs three fields:
// bit 0 categorical, bit 1 default left, bits 2-3 the missing type (0 none,
// 1 zero, 2 NaN). A numerical split sends a value left when it is at most
// the threshold, except the missing values of its type, which take the
// default side: with type none a NaN is read as 0 and compared; with type
// zero a NaN or a value within 1e-35 of 0 is missing; with type NaN only a
// NaN is. A categorical split truncates the value toward zero and sends it
// left when that category's bit is set in the node's words of
// "cat_threshold" (bit c%32 of word c/32, the words from "cat_boundaries"
// at the index the node's threshold holds); a NaN, a negative category or
// one beyond the words goes right.
//
// Tree t adds its leaf to the raw score of class t % num_class, over all
// iterations in order. "multiclass" turns the raw scores into a softmax,
// "multiclassova" each into its own sigmoid with the objective's
// "sigmoid:" factor.
//
// A loaded booster never changes: one instance may serve any number of
// threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Booster {
public:
    // Parses `text`. Null with `error` set when the text is truncated,
    // malformed or asks for what this reader does not do (linear trees,
    // averaged output, another objective); nothing is trusted in part.
    static std::unique_ptr<const Booster> load(std::string_view text, std::string& error);

    int numClass() const { return numClass_; }
    // Columns of the rows the model was trained on ("max_feature_idx" + 1).
    int numFeatures() const { return numFeatures_; }
    int numIterations() const { return numIterations_; }

    // Class probabilities of `rows` rows of `cols` doubles, row-major:
    // numClass() values per row into `out`, row after row. False with
    // `error` set, and nothing written, when a split reads a column at or
    // beyond `cols`. Allocates nothing.
    bool predict(const double* data, size_t rows, size_t cols, double* out, std::string& error) const;

private:
    // Numerical splits whose missing values are NaN alone (type NaN, or type
    // none, where a NaN reads as 0 and so has a fixed side) take a step
    // without a branch; zero-type and categorical splits take the slow one.
    enum Kind : uint8_t { kNumerical, kMissingZero, kCategorical };
    struct Node {
        double threshold;
        int32_t feature;
        int32_t child[2];  // left, right: nodes of nodes_
        Kind kind;
        uint8_t nanLeft;  // kNumerical: 1 when a NaN goes left
        bool defaultLeft;
        uint32_t catBegin, catWords;  // kCategorical: the category bits in catBits_
    };
    struct Parser;

    struct Tree {
        int32_t root;
        int32_t steps;  // from the root to its deepest leaf
    };
    static constexpr int kLanes = 8;

    bool slowGoesLeft(const Node& node, double value) const;
    int32_t step(int32_t at, const double* row) const;
    void walk(int32_t* at, const double* const* row, int32_t steps) const;
    void transform(double* score) const;

    int numClass_ = 0;
    int numFeatures_ = 0;
    int numIterations_ = 0;
    bool softmax_ = true;
    double sigmoid_ = 1.0;
    int maxSplitFeature_ = -1;
    std::vector<Tree> trees_;
    // The inner nodes of every tree, then all leaves from leafStart_ on: a
    // leaf is a node whose two children are itself and whose threshold is
    // its value.
    std::vector<Node> nodes_;
    int32_t leafStart_ = 0;
    std::vector<uint32_t> catBits_;
};

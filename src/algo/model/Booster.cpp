/*
 * Turns model text into one flat array of tree nodes and scores rows by walking through it.
 * Loading gathers the lines of each block as key/value views, checks the header first because the
 * trees depend on its class and feature counts, then appends each tree in text order, and at the
 * end moves the leaves behind the inner nodes. Prediction follows child indexes through that
 * array, either several rows through one tree or one row through several trees, and adds the leaf
 * values per class. The sums become probabilities in place, and prediction changes nothing in the
 * booster.
 */
#include "algo/model/Booster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>

#include "base/StringUtils.h"

namespace {

// The "key=value" lines of the header or of one tree; a bare word is a key
// without a value.
struct Block {
    // Keys and values are views into the text given to load(), so a block may not outlive that
    // text.
    std::map<std::string_view, std::string_view> values;
    std::string name;  // "header" or "Tree=N"
};

// Both bounds are inclusive, and `out` is written only on success.
bool readInt(std::string_view text, long long min, long long max, long long& out) {
    long long v = 0;
    if (!readWholeNumber(text.data(), text.size(), v) || v < min || v > max) return false;
    out = v;
    return true;
}

// A threshold may be an infinity: a split that sends every finite value one
// way.
bool readThreshold(std::string_view text, double& out) {
    // Only these exact lower-case spellings count as infinities; other text must pass as a finite
    // number.
    if (text == "inf" || text == "+inf") {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == "-inf") {
        out = -std::numeric_limits<double>::infinity();
        return true;
    }
    return readFiniteNumber(text.data(), text.size(), out);
}

std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out.append(text);
    out += '"';
    return out;
}

// Splits at spaces only and drops empty pieces, so "1  2 " gives "1" and "2". The pieces are views
// into `text`.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

// Carries the state that spans trees while one model is read. Trees must arrive in text order,
// because the number of trees already stored decides which class the next one adds to.
struct Booster::Parser {
    Booster& b;
    std::string& error;
    // Per class, the largest raw score its trees can sum to.
    std::vector<double> reach;
    // The leaves of all trees read so far.
    std::vector<double> leafValues;

    // The leaves become nodes after all inner nodes, each leading to itself
    // with its value as the threshold: a walk may take more steps than its
    // path and stays on its leaf, and a node is a leaf when its index is at
    // least leafStart_.
    void finish() {
        // Taken before any leaf is appended, so it equals the number of inner nodes in the whole
        // model.
        b.leafStart_ = int32_t(b.nodes_.size());
        auto place = [&](int32_t& at) {
            // Negative indexes are leaves numbered across all trees. With 5 inner nodes, -3 is
            // leaf 2 and becomes index 7; inner indexes stay as they are.
            if (at < 0) at = b.leafStart_ + ~at;
        };
        for (Node& node : b.nodes_) place(node.child[0]), place(node.child[1]);
        // The root needs this too: a tree of a single leaf has a negative root until now.
        for (Tree& tree : b.trees_) place(tree.root);
        for (double value : leafValues) {
            // Zeroed fields make the leaf a numerical node on feature 0, so step() can treat it
            // like an inner node without a special case.
            Node leaf{};
            leaf.threshold = value;
            // The size before push_back is the index this leaf is about to get, so both children
            // point back at it.
            leaf.child[0] = leaf.child[1] = int32_t(b.nodes_.size());
            b.nodes_.push_back(leaf);
        }
    }

    // Returns false so that a failing check can set the message and leave in one statement.
    bool fail(const Block& block, const std::string& what) {
        error = "model text, " + block.name + ": " + what;
        return false;
    }

    // Null means the key is absent, while a bare word gives a pointer to an empty view. The
    // pointer is into the block's map and ends with values.clear().
    const std::string_view* find(const Block& block, std::string_view key) {
        auto it = block.values.find(key);
        return it == block.values.end() ? nullptr : &it->second;
    }

    bool requireInt(const Block& block, std::string_view key, long long min, long long max, long long& out) {
        const std::string_view* v = find(block, key);
        if (!v) return fail(block, "missing \"" + std::string(key) + "\"");
        if (!readInt(*v, min, max, out))
            return fail(block, quoted(key) + " is not a whole number from " + std::to_string(min) + " to " +
                                   std::to_string(max) + ": \"" + std::string(*v) + "\"");
        return true;
    }

    // The values of an array key, which must hold exactly `count` of them;
    // an absent key reads as empty, so a count of 0 needs no key.
    template <class T, class Read>
    bool array(const Block& block, std::string_view key, size_t count, std::vector<T>& out, Read read) {
        out.clear();
        const std::string_view* v = find(block, key);
        if (!v && count > 0) return fail(block, "missing \"" + std::string(key) + "\"");
        std::vector<std::string_view> items = v ? words(*v) : std::vector<std::string_view>();
        // Checked before reserve(), so a huge claimed count with few values fails here and
        // allocates nothing for the claim.
        if (items.size() != count)
            return fail(block, quoted(key) + " holds " + std::to_string(items.size()) + " values where " +
                                   std::to_string(count) + " are needed");
        out.reserve(count);
        for (std::string_view item : items) {
            T value{};
            if (!read(item, value)) return fail(block, quoted(key) + " holds the bad value " + quoted(item));
            out.push_back(value);
        }
        return true;
    }

    // The inclusive range applies to each element, which lets callers use the numbers as indexes
    // afterwards.
    bool intArray(const Block& block, std::string_view key, size_t count, long long min, long long max,
                  std::vector<long long>& out) {
        return array(block, key, count, out, [&](std::string_view t, long long& v) { return readInt(t, min, max, v); });
    }

    // Sets the class count, feature count and output transform. tree() uses the first two for its
    // ranges and class totals, so this must succeed before a tree is read.
    bool header(const Block& block) {
        long long numClass = 0, perIteration = 0, maxFeature = 0;
        if (!requireInt(block, "num_class", 1, INT_MAX, numClass)) return false;
        if (!requireInt(block, "num_tree_per_iteration", 1, INT_MAX, perIteration)) return false;
        // The upper bound leaves room for the + 1 that turns the highest index into a count.
        if (!requireInt(block, "max_feature_idx", 0, INT_MAX - 1, maxFeature)) return false;
        // Trees are dealt to the classes in turn, which only works when an iteration holds exactly
        // one tree per class.
        if (perIteration != numClass)
            return fail(block, "\"num_tree_per_iteration\" " + std::to_string(perIteration) +
                                   " differs from \"num_class\" " + std::to_string(numClass));
        b.numClass_ = int(numClass);
        b.numFeatures_ = int(maxFeature) + 1;
        // Random-forest models divide the sum by the iterations; none of the
        // objectives read here is trained that way.
        if (find(block, "average_output")) return fail(block, "averaged output is not supported");

        const std::string_view* objective = find(block, "objective");
        if (!objective) return fail(block, "missing \"objective\"");
        // The first word picks the transform and the rest are options, as in "multiclassova
        // num_class:3 sigmoid:1". Options with other keys are skipped.
        std::vector<std::string_view> parts = words(*objective);
        if (parts.empty()) return fail(block, "empty \"objective\"");
        if (parts[0] == "multiclass") {
            b.softmax_ = true;
        } else if (parts[0] == "multiclassova") {
            b.softmax_ = false;
        } else {
            return fail(block, "objective \"" + std::string(parts[0]) +
                                   "\" is not supported (only \"multiclass\" and \"multiclassova\")");
        }
        bool haveSigmoid = false;
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string_view p = parts[i];
            size_t colon = p.find(':');
            std::string_view key = p.substr(0, colon), value = colon == p.npos ? "" : p.substr(colon + 1);
            if (key == "num_class") {
                long long n = 0;
                if (!readInt(value, 1, INT_MAX, n) || n != numClass)
                    return fail(block, "\"objective\" names " + std::string(p) + " but \"num_class\" is " +
                                           std::to_string(numClass));
            } else if (key == "sigmoid") {
                // The factor must be positive: zero would give every class 0.5, and a negative one
                // would reverse the order of the scores.
                if (!readFiniteNumber(value.data(), value.size(), b.sigmoid_) || !(b.sigmoid_ > 0))
                    return fail(block, "\"objective\" has the bad factor " + std::string(p));
                haveSigmoid = true;
            }
        }
        // Without this check the default factor of 1.0 would be used unnoticed. Softmax does not
        // use the factor, so it may be absent there.
        if (!b.softmax_ && !haveSigmoid) return fail(block, "\"objective\" multiclassova lacks \"sigmoid:\"");
        return true;
    }

    // Reads the arrays, proves that they form one tree, then appends the nodes with their indexes
    // shifted from this tree to the whole model. A failure may leave nodes behind, which does no
    // harm as load() then drops the booster.
    bool tree(const Block& block) {
        if (const std::string_view* linear = find(block, "is_linear"); linear && *linear != "0")
            return fail(block, "linear trees are not supported");
        long long numLeaves = 0, numCat = 0;
        if (!requireInt(block, "num_leaves", 1, INT_MAX, numLeaves)) return false;
        if (find(block, "num_cat") && !requireInt(block, "num_cat", 0, INT_MAX, numCat)) return false;
        // A binary tree has one inner node fewer than leaves. A tree of one leaf has none, so its
        // split arrays may be absent.
        const size_t leaves = size_t(numLeaves), inner = leaves - 1;

        std::vector<double> values, thresholds;
        std::vector<long long> features, types, lefts, rights, boundaries, bits;
        auto finite = [](std::string_view t, double& v) { return readFiniteNumber(t.data(), t.size(), v); };
        auto threshold = [](std::string_view t, double& v) { return readThreshold(t, v); };
        // Leaf values must be finite, unlike thresholds, because they are summed into scores.
        if (!array(block, "leaf_value", leaves, values, finite)) return false;
        if (!intArray(block, "split_feature", inner, 0, b.numFeatures_ - 1, features)) return false;
        if (!array(block, "threshold", inner, thresholds, threshold)) return false;
        if (!intArray(block, "decision_type", inner, 0, 15, types)) return false;
        // The range covers exactly this tree's leaves and inner nodes: with 4 leaves, -4 is leaf 3
        // and 2 is the last inner node.
        if (!intArray(block, "left_child", inner, -numLeaves, numLeaves - 2, lefts)) return false;
        if (!intArray(block, "right_child", inner, -numLeaves, numLeaves - 2, rights)) return false;
        if (numCat > 0) {
            // One boundary more than there are sets, as set i takes the words from boundary i up
            // to boundary i + 1.
            if (!intArray(block, "cat_boundaries", size_t(numCat) + 1, 0, INT_MAX, boundaries)) return false;
            const std::string_view* catText = find(block, "cat_threshold");
            // The text has no separate count for these words, so as many as are present are read
            // and the boundaries must then account for them.
            const size_t count = catText ? words(*catText).size() : 0;
            if (!intArray(block, "cat_threshold", count, 0, UINT32_MAX, bits)) return false;
            // For two sets, boundaries 0 1 3 need three words: set 0 takes word 0, set 1 words 1
            // and 2. The sorted order keeps the set sizes from going negative.
            if (boundaries.front() != 0 || size_t(boundaries.back()) != bits.size() ||
                !std::is_sorted(boundaries.begin(), boundaries.end()))
                return fail(block, "\"cat_boundaries\" do not cut \"cat_threshold\" from its start to its end");
        }

        // Every node and leaf is reached exactly once from the root, so a
        // walk down the tree ends at a leaf.
        std::vector<char> seenNode(inner, 0), seenLeaf(leaves, 0);
        std::vector<std::pair<size_t, int32_t>> stack;  // node, its depth
        int32_t steps = 0;                              // root to the deepest leaf
        if (inner > 0) {
            // The root is marked before the walk, so a child that leads back to node 0 counts as
            // reached twice.
            seenNode[0] = 1;
            stack.emplace_back(0, 0);
        } else {
            // Without inner nodes, leaf 0 is the root and `steps` stays 0.
            seenLeaf[0] = 1;
        }
        while (!stack.empty()) {
            // Copies the entry, since pop_back() destroys the original.
            auto [n, depth] = stack.back();
            stack.pop_back();
            for (long long child : {lefts[n], rights[n]}) {
                char& seen = child >= 0 ? seenNode[size_t(child)] : seenLeaf[size_t(~child)];
                // Refuses loops and shared subtrees alike. It also bounds the work, as a node is
                // pushed at most once.
                if (seen)
                    return fail(block,
                                "node " + std::to_string(n) + " leads to " +
                                    (child >= 0 ? "node " + std::to_string(child) : "leaf " + std::to_string(~child)) +
                                    ", which is reached twice");
                seen = 1;
                if (child >= 0)
                    stack.emplace_back(size_t(child), depth + 1);
                else
                    steps = std::max(steps, depth + 1);
            }
        }
        // The walk cannot see nodes cut off from the root, such as two that point at each other,
        // so the marks are checked too.
        for (size_t i = 0; i < inner; ++i)
            if (!seenNode[i]) return fail(block, "node " + std::to_string(i) + " is not reached from the root");
        for (size_t i = 0; i < leaves; ++i)
            if (!seenLeaf[i]) return fail(block, "leaf " + std::to_string(i) + " is not reached from the root");

        // Leaves are numbered across the trees (~leaf) until every tree is
        // read; then they follow all the inner nodes (finish()).
        const int32_t nodeBase = int32_t(b.nodes_.size()), leafBase = int32_t(leafValues.size());
        // The words are appended only after the node loop, so this base holds for every node of
        // the tree.
        const uint32_t bitBase = uint32_t(b.catBits_.size());
        // Counts the leaves as well, because they join nodes_ in the end and every index there
        // must fit an int32_t.
        if (b.nodes_.size() + inner + leafValues.size() + leaves > size_t(INT32_MAX) ||
            b.catBits_.size() + bits.size() > size_t(UINT32_MAX))
            return fail(block, "the model is too large");
        // With nodeBase 10 and leafBase 11, child 2 becomes 12, and child -3, which is leaf 2,
        // becomes ~13 = -14. Leaves stay negative until finish().
        auto global = [&](long long child) {
            return child >= 0 ? nodeBase + int32_t(child) : ~(leafBase + int32_t(~child));
        };
        for (size_t i = 0; i < inner; ++i) {
            Node node{};
            const long long type = types[i];
            // Type 10 is binary 1010: missing type 2, default left, not categorical.
            const int missing = int(type >> 2) & 3;
            if (missing == 3) return fail(block, "\"decision_type\" " + std::to_string(type) + " has no missing type");
            node.feature = int32_t(features[i]);
            node.child[0] = global(lefts[i]);
            node.child[1] = global(rights[i]);
            node.defaultLeft = (type & 2) != 0;
            if (type & 1) {
                // For a categorical node the threshold is the number of a category set, not a
                // value to compare with.
                const double index = thresholds[i];
                // The index must be whole and below num_cat. With no sets every categorical node
                // fails here, so the empty `boundaries` is not read below.
                if (!(index >= 0 && index < double(numCat)) || index != std::floor(index))
                    return fail(block, "categorical node " + std::to_string(i) + " names the category set " +
                                           std::to_string(index) + " of " + std::to_string(numCat));
                node.kind = kCategorical;
                node.catBegin = bitBase + uint32_t(boundaries[size_t(index)]);
                node.catWords = uint32_t(boundaries[size_t(index) + 1] - boundaries[size_t(index)]);
            } else {
                node.threshold = thresholds[i];
                node.kind = missing == 1 ? kMissingZero : kNumerical;
                // With missing type none a NaN counts as 0, so its side is known now: left for a
                // threshold of 0.5, right for -0.5. Otherwise the default side holds.
                node.nanLeft = missing == 0 ? 0.0 <= node.threshold : node.defaultLeft;
            }
            // Stays -1 while the model has no split; predict() compares it with the width of the
            // rows.
            b.maxSplitFeature_ = std::max(b.maxSplitFeature_, node.feature);
            b.nodes_.push_back(node);
        }
        // Has an effect on the first tree only, since the class count no longer changes.
        reach.resize(size_t(b.numClass_), 0.0);
        double largest = 0;
        for (double v : values) largest = std::max(largest, std::fabs(v));
        // trees_ does not hold this tree yet, so its size is this tree's number. Leaves of -3 and
        // 2 add 3, a bound on the sum in either direction.
        reach[b.trees_.size() % reach.size()] += largest;
        // A tree of one leaf stores its leaf as a negative root, which finish() resolves.
        b.trees_.push_back({inner > 0 ? nodeBase : ~leafBase, steps});
        leafValues.insert(leafValues.end(), values.begin(), values.end());
        for (long long w : bits) b.catBits_.push_back(uint32_t(w));
        return true;
    }
};

// A block is parsed when the next marker line arrives: the header at the first "Tree=" line, the
// last tree at "end of trees". On success `error` is cleared; on failure the partly filled booster
// is destroyed.
std::unique_ptr<const Booster> Booster::load(std::string_view text, std::string& error) {
    std::unique_ptr<Booster> b(new Booster());
    Parser parser{*b, error, {}, {}};
    Block block;
    block.name = "header";
    bool first = true, ended = false, inHeader = true;
    size_t trees = 0;
    auto finish = [&]() { return inHeader ? parser.header(block) : parser.tree(block); };
    size_t at = 0;
    while (at < text.size() && !ended) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Accepts text with Windows line ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            if (line != "tree") {
                error = "model text: the first line is not \"tree\"";
                return nullptr;
            }
            first = false;
            continue;
        }
        // Tested before the split at '=', which would otherwise take "Tree=0" for an ordinary key.
        if (line.substr(0, 5) == "Tree=" || line == "end of trees") {
            if (!finish()) return nullptr;
            if (line == "end of trees") {
                ended = true;
                break;
            }
            // Compared as text, so numbers must run 0, 1, 2 without gaps or leading zeros. A
            // missing tree would shift all later ones to another class.
            if (line.substr(5) != std::to_string(trees)) {
                error =
                    "model text: \"" + std::string(line) + "\" where \"Tree=" + std::to_string(trees) + "\" comes next";
                return nullptr;
            }
            // Only after the finished block was parsed from these values. Clearing also lets each
            // tree repeat the same keys.
            block.values.clear();
            block.name = std::string(line);
            inHeader = false;
            ++trees;
            continue;
        }
        // Only the first '=' splits, so a value may contain more of them.
        const size_t eq = line.find('=');
        std::string_view key = line.substr(0, eq);
        if (eq == std::string_view::npos) {
            if (key.empty()) continue;  // the blank lines between blocks
            // A bare word is a flag ("average_output").
            if (!block.values.emplace(key, std::string_view()).second) {
                error = "model text, " + block.name + ": \"" + std::string(key) + "\" given twice";
                return nullptr;
            }
            continue;
        }
        // emplace() keeps the first value and reports the repeat, so a key given twice is an error
        // and neither value wins silently.
        if (!block.values.emplace(key, line.substr(eq + 1)).second) {
            error = "model text, " + block.name + ": \"" + std::string(key) + "\" given twice";
            return nullptr;
        }
    }
    if (first) {
        error = "model text: empty";
        return nullptr;
    }
    if (!ended) {
        error = "model text: truncated (no \"end of trees\" line)";
        return nullptr;
    }
    if (trees == 0) {
        error = "model text: no trees";
        return nullptr;
    }
    // The header has been parsed by now, as "end of trees" was seen, so the class count is at
    // least 1 and the division is defined. Seven trees for three classes are refused.
    if (trees % size_t(b->numClass_) != 0) {
        error = "model text: " + std::to_string(trees) + " trees are not a whole number of iterations of " +
                std::to_string(b->numClass_) + " classes";
        return nullptr;
    }
    // A raw score that overflows would turn the probabilities into NaN.
    for (size_t c = 0; c < parser.reach.size(); ++c)
        if (!std::isfinite(parser.reach[c])) {
            // Each leaf is finite, but two trees of one class with leaves of 1e308 already sum to
            // infinity.
            error = "model text: the leaf values of class " + std::to_string(c) + " can sum beyond the double range";
            return nullptr;
        }
    // Needs the last tree to be in, because the leaves' places depend on the number of inner nodes
    // in all trees.
    parser.finish();
    b->numIterations_ = int(trees / size_t(b->numClass_));
    error.clear();
    return b;
}

// Decides the zero-missing and categorical splits, which step() keeps off its fast path.
bool Booster::slowGoesLeft(const Node& node, double value) const {
    if (node.kind == kMissingZero) {
        // NaN, 0 and 1e-36 all count as missing here and skip the comparison.
        if (std::isnan(value) || std::fabs(value) <= 1e-35) return node.defaultLeft;
        return value <= node.threshold;
    }
    // Truncation toward zero: a value in (-1, 0) is category 0. Anything that
    // cannot be a category of the node's words (NaN, negative, huge) goes right.
    if (!(value > -1.0) || !(value < 32.0 * node.catWords)) return false;
    const uint32_t category = uint32_t(value);
    // Category 37 tests bit 5 of the node's second word, as 37 / 32 is 1 and 37 % 32 is 5.
    return (catBits_[node.catBegin + category / 32] >> (category % 32)) & 1u;
}

// Returns the index of the next node. On a leaf both children are the leaf itself, so the outcome
// of the comparison does not matter.
inline int32_t Booster::step(int32_t at, const double* row) const {
    const Node& node = nodes_[size_t(at)];
    const double v = row[node.feature];
    unsigned right;
    // With threshold 2, a value of 3 gives 1 (right) and 2 gives 0 (left). A NaN first gives 1,
    // and a nanLeft of 1 turns it into 0.
    if (__builtin_expect(node.kind == kNumerical, 1)) {
        // A NaN fails the comparison (right) and flips to the left when its
        // side is left; no branch, as the side of a split is unpredictable.
        right = unsigned(!(v <= node.threshold)) ^ (unsigned(std::isnan(v)) & node.nanLeft);
    } else {
        right = !slowGoesLeft(node, v);
    }
    return node.child[right];
}

// kLanes walks at once from at[l] over row[l], until each is on a leaf (at
// most `steps` steps). The walks do not depend on each other, so the
// processor overlaps their loads.
inline void Booster::walk(int32_t* at, const double* const* row, int32_t steps) const {
    for (int32_t s = 0; s < steps; ++s) {
        // Leaves lie behind all inner nodes, so one minimum tells whether every lane has arrived.
        // With leafStart_ 100, a single lane at 57 keeps the loop going.
        int32_t lowest = INT32_MAX;
        for (int l = 0; l < kLanes; ++l) {
            at[l] = step(at[l], row[l]);
            lowest = std::min(lowest, at[l]);
        }
        if (lowest >= leafStart_) break;
    }
}

void Booster::transform(double* score) const {
    const size_t k = size_t(numClass_);
    if (softmax_) {
        // Subtracting the largest score makes the largest exponent 0, so exp() cannot overflow and
        // the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, then about 0.731 and
        // 0.269.
        const double top = *std::max_element(score, score + k);
        double sum = 0;
        for (size_t c = 0; c < k; ++c) sum += score[c] = std::exp(score[c] - top);
        for (size_t c = 0; c < k; ++c) score[c] /= sum;
    } else {
        // Each class is scaled on its own, so the results need not sum to 1.
        for (size_t c = 0; c < k; ++c) score[c] = 1.0 / (1.0 + std::exp(-sigmoid_ * score[c]));
    }
}

bool Booster::predict(const double* data, size_t rows, size_t cols, double* out, std::string& error) const {
    // Checked once before anything is written, so the walks need no column checks. A model without
    // splits passes for any width.
    if (maxSplitFeature_ >= 0 && size_t(maxSplitFeature_) >= cols) {
        error = "the model splits on column " + std::to_string(maxSplitFeature_) + " but the rows have " +
                std::to_string(cols) + " columns";
        return false;
    }
    // Leaves read column 0 of their row; a model without splits may get rows
    // without columns.
    static const double kNoColumns = 0;
    auto rowAt = [&](size_t r) { return cols == 0 ? &kNoColumns : data + r * cols; };
    const size_t k = size_t(numClass_), trees = trees_.size();
    const double* row[kLanes];
    int32_t at[kLanes];
    // Carried from the first loop into the second: of 20 rows, the groups take rows 0 to 15 and
    // the second loop rows 16 to 19.
    size_t r = 0;
    // Whole groups of rows walk each tree together; every row still adds
    // its trees in tree order, so its scores do not depend on the batch.
    for (; r + kLanes <= rows; r += kLanes) {
        for (int l = 0; l < kLanes; ++l) row[l] = rowAt(r + size_t(l));
        double* score = out + r * k;
        std::fill(score, score + kLanes * k, 0.0);
        // Follows tree number % k by counting, and so must start at 0 for each group of rows.
        size_t cls = 0;
        for (const Tree& tree : trees_) {
            std::fill(at, at + kLanes, tree.root);
            walk(at, row, tree.steps);
            // All lanes are on leaves after walk(), and a leaf keeps its value in `threshold`.
            for (int l = 0; l < kLanes; ++l) score[size_t(l) * k + cls] += nodes_[size_t(at[l])].threshold;
            if (++cls == k) cls = 0;
        }
        for (int l = 0; l < kLanes; ++l) transform(score + size_t(l) * k);
    }
    // The rest one by one, kLanes trees at a time.
    for (; r < rows; ++r) {
        // Here the lanes share one row and differ in their trees.
        std::fill(row, row + kLanes, rowAt(r));
        double* score = out + r * k;
        std::fill(score, score + k, 0.0);
        size_t cls = 0;
        for (size_t t = 0; t < trees; t += kLanes) {
            const size_t n = std::min(size_t(kLanes), trees - t);
            int32_t steps = 0;
            for (size_t l = 0; l < size_t(kLanes); ++l) {
                // A short last group repeats its last tree in the spare lanes, since walk() moves
                // all of them. With 10 trees the second group has n = 2, and lanes 2 to 7 also
                // walk tree 9.
                const Tree& tree = trees_[t + std::min(l, n - 1)];
                at[l] = tree.root;
                // The deepest tree sets the limit; lanes that finish earlier stay on their leaves.
                steps = std::max(steps, tree.steps);
            }
            walk(at, row, steps);
            // Adds only the first n lanes, leaving out the repeats, and in tree order:
            // floating-point sums depend on the order, and this one matches the grouped rows.
            for (size_t l = 0; l < n; ++l) {
                score[cls] += nodes_[size_t(at[l])].threshold;
                if (++cls == k) cls = 0;
            }
        }
        transform(score);
    }
    return true;
}

// The OpenCV side of RandomForest: the module kForestModule.
#include "algo/model/RandomForest.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/ml.hpp>
#include <sstream>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/LoadableModule.h"
#include "base/Printer.h"

OLVEX_MODULE_ERROR_FORMATS()

namespace {

// A failed call of OpenCV throws, and the run names it through its own
// message; OpenCV's habit of also printing the failure and its log lines on
// standard error (OPENCV_DUMP_ERRORS, OPENCV_LOG_LEVEL) is turned off, so
// that nothing leaves the process outside the printer.
int quietOpenCvError(int, const char*, const char*, const char*, int, void*) { return 0; }

void singleThreadedOpenCv() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::setNumThreads(0);
        cv::redirectError(&quietOpenCvError);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    });
}

constexpr float kMissing = -FLT_MAX;

}  // namespace

class OpenCvForest final : public ForestEngine {
public:
    bool train(const float* x, const float* labels, const unsigned char* missing, size_t rows, size_t cols,
               const std::vector<unsigned char>& varTypes, const ForestParams& params) override;
    double predictProb(const float* row, const unsigned char* missing) const override;
    double libraryProb(const float* row, const unsigned char* missing) const override;
    std::string write() const override;
    void read(const std::string& text) override;
    bool empty() const override;
    size_t featureCount() const override;
    int treeCount() const override;

private:
    cv::Ptr<cv::ml::RTrees> trees;

    // The trees as one array of nodes: OpenCV's own voting builds matrices
    // and a parallel loop per row, some fifty times the cost of walking 100
    // trees. A branch node sends a value of feature `var` not above `c` to
    // `child`, else to `child` + 1 (an inversed split's sides stored
    // swapped); eight bytes a node, so a cache line holds four pairs. A leaf sends
    // every value back to itself (feature 0, `c` infinite), so a group of
    // walks can step together without a branch until its deepest leaf;
    // `vote` holds each leaf's vote for label 1. Empty when some split is
    // categorical: OpenCV votes then.
    struct FlatNode {
        float c;
        uint32_t childAndVar;  // child << 8 | var

        uint32_t child() const { return childAndVar >> 8; }
        uint32_t var() const { return childAndVar & 0xff; }
    };
    static constexpr size_t kMaxFlatNodes = size_t(1) << 24;
    static constexpr size_t kLanes = 16;  // walks in step: cache lines in flight
    std::vector<FlatNode> flat;
    std::vector<unsigned char> vote;
    std::vector<uint32_t> roots;
    std::vector<int> groupDepth;  // the deepest leaf of each group of kLanes trees

    void flatten();
    double flatProb(const float* row) const;
};

void OpenCvForest::flatten() {
    flat.clear();
    vote.clear();
    roots.clear();
    groupDepth.clear();
    const std::vector<cv::ml::DTrees::Node>& nodes = trees->getNodes();
    const std::vector<cv::ml::DTrees::Split>& splits = trees->getSplits();
    // Only splits on categorical variables have subsets.
    if (!trees->getSubsets().empty() || trees->getVarCount() > 256) return;
    // Each node's class label: the class index's label as the votes list it.
    cv::Mat probe(1, trees->getVarCount(), CV_32F, cv::Scalar(0)), votes;
    trees->getVotes(probe, votes, 0);
    std::vector<int> labelOfClass(votes.cols);
    for (int k = 0; k < votes.cols; ++k) labelOfClass[k] = votes.at<int>(0, k);
    std::vector<FlatNode> out;
    std::vector<unsigned char> outVote;
    std::vector<uint32_t> outRoots;
    std::vector<int> outDepth;
    for (int root : trees->getRoots()) {
        if (outRoots.size() % kLanes == 0) outDepth.push_back(0);
        outRoots.push_back(static_cast<uint32_t>(out.size()));
        // Depth first, each node's two children appended behind it.
        struct Pending {
            int index;
            uint32_t at;
            int depth;
        };
        std::vector<Pending> pending = {{root, static_cast<uint32_t>(out.size()), 0}};
        out.emplace_back();
        outVote.push_back(0);
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            const cv::ml::DTrees::Node& node = nodes[p.index];
            if (node.split < 0) {
                if (node.classIdx < 0 || node.classIdx >= static_cast<int>(labelOfClass.size())) return;
                out[p.at] = {std::numeric_limits<float>::infinity(), p.at << 8};
                outVote[p.at] = labelOfClass[node.classIdx] == 1;
                outDepth.back() = std::max(outDepth.back(), p.depth);
                continue;
            }
            const cv::ml::DTrees::Split& split = splits[node.split];
            if (node.left < 0 || node.right < 0) return;
            // A pair of children on one 16-byte boundary never straddles
            // two cache lines.
            if (out.size() % 2) out.push_back({0.0f, 0});
            const uint32_t child = static_cast<uint32_t>(out.size());
            if (out.size() + 2 > kMaxFlatNodes) return;
            out.resize(out.size() + 2);
            outVote.resize(out.size(), 0);
            out[p.at] = {split.c, child << 8 | static_cast<uint32_t>(split.varIdx)};
            pending.push_back({split.inversed ? node.right : node.left, child, p.depth + 1});
            pending.push_back({split.inversed ? node.left : node.right, child + 1, p.depth + 1});
        }
    }
    flat = std::move(out);
    vote = std::move(outVote);
    roots = std::move(outRoots);
    groupDepth = std::move(outDepth);
}

double OpenCvForest::flatProb(const float* row) const {
    uint32_t lane[kLanes];
    int forOne = 0;
    const FlatNode* nodes = flat.data();
    for (size_t first = 0, group = 0; first < roots.size(); first += kLanes, ++group) {
        const size_t n = std::min(kLanes, roots.size() - first);
        for (size_t i = 0; i < n; ++i) lane[i] = roots[first + i];
        for (int step = 0; step < groupDepth[group]; ++step)
            for (size_t i = 0; i < n; ++i) {
                const FlatNode& node = nodes[lane[i]];
                lane[i] = node.child() + (row[node.var()] > node.c);
            }
        for (size_t i = 0; i < n; ++i) forOne += vote[lane[i]];
    }
    return static_cast<double>(forOne) / static_cast<double>(roots.size());
}

bool OpenCvForest::train(const float* x, const float* labels, const unsigned char* missing, size_t rows, size_t cols,
                         const std::vector<unsigned char>& varTypes, const ForestParams& params) {
    singleThreadedOpenCv();
    if (varTypes.size() != cols + 1) throw std::runtime_error("Forest training needs one variable type per column");
    cv::Mat samples(static_cast<int>(rows), static_cast<int>(cols), CV_32F);
    for (size_t r = 0; r < rows; ++r) {
        float* out = samples.ptr<float>(static_cast<int>(r));
        for (size_t c = 0; c < cols; ++c) {
            const size_t i = r * cols + c;
            out[c] = missing && missing[i] ? kMissing : x[i];
        }
    }
    cv::Mat responses(static_cast<int>(rows), 1, CV_32F);
    for (size_t r = 0; r < rows; ++r) responses.at<float>(static_cast<int>(r)) = labels[r];
    cv::Mat types(static_cast<int>(varTypes.size()), 1, CV_8U);
    for (size_t i = 0; i < varTypes.size(); ++i) types.at<unsigned char>(static_cast<int>(i)) = varTypes[i];

    cv::Ptr<cv::ml::TrainData> data = cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, responses, cv::noArray(),
                                                                cv::noArray(), cv::noArray(), types);
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    trees->setMaxDepth(params.maxDepth);
    trees->setMinSampleCount(params.minSampleCount);
    trees->setRegressionAccuracy(params.regressionAccuracy);
    trees->setMaxCategories(params.maxCategories);
    trees->setCalculateVarImportance(params.calcVarImportance);
    trees->setActiveVarCount(params.activeVarCount);
    trees->setTermCriteria(cv::TermCriteria(params.termCritType, params.maxTrees, params.forestAccuracy));
    if (!trees->train(data)) return false;
    this->trees = trees;
    flatten();
    return true;
}

double OpenCvForest::predictProb(const float* row, const unsigned char* missing) const {
    if (empty()) throw std::runtime_error("The random forest holds no trees");
    const int cols = static_cast<int>(featureCount());
    // Per thread and reused: scoring runs once per record on every worker.
    thread_local cv::Mat sample, votes;
    sample.create(1, cols, CV_32F);
    float* out = sample.ptr<float>(0);
    bool nan = false;
    for (int c = 0; c < cols; ++c) {
        out[c] = missing && missing[c] ? kMissing : row[c];
        nan = nan || std::isnan(out[c]);
    }
    // OpenCV decides what an unmasked NaN does.
    if (!flat.empty() && !nan) return flatProb(out);
    trees->getVotes(sample, votes, 0);
    // Row 0 holds the class labels, row 1 the votes for each.
    int forOne = 0, total = 0;
    for (int k = 0; k < votes.cols; ++k) {
        const int n = votes.at<int>(1, k);
        total += n;
        if (votes.at<int>(0, k) == 1) forOne = n;
    }
    return total ? static_cast<double>(forOne) / total : 0.0;
}

double OpenCvForest::libraryProb(const float* row, const unsigned char* missing) const {
    if (empty()) throw std::runtime_error("The random forest holds no trees");
    const int cols = static_cast<int>(featureCount());
    cv::Mat sample(1, cols, CV_32F), votes;
    for (int c = 0; c < cols; ++c) sample.at<float>(0, c) = missing && missing[c] ? kMissing : row[c];
    trees->getVotes(sample, votes, 0);
    int forOne = 0, total = 0;
    for (int k = 0; k < votes.cols; ++k) {
        total += votes.at<int>(1, k);
        if (votes.at<int>(0, k) == 1) forOne = votes.at<int>(1, k);
    }
    return total ? static_cast<double>(forOne) / total : 0.0;
}

std::string OpenCvForest::write() const {
    if (empty()) throw std::runtime_error("The random forest holds no trees");
    // The name only selects YAML: MEMORY writes nothing to disk.
    cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    fs << "my_model"
       << "{";
    trees->write(fs);
    fs << "}";
    return fs.releaseAndGetString();
}

namespace {

// Every node of every tree holds what a vote needs: children and splits
// within the forest, a split on one of the forest's variables at a finite
// threshold. OpenCV reads a node's numbers as the text gives them and
// checks none of this: a NaN threshold sends every row one way, a variable
// past the row is read past its end.
void checkTrees(const cv::ml::RTrees& trees) {
    const std::vector<cv::ml::DTrees::Node>& nodes = trees.getNodes();
    const std::vector<cv::ml::DTrees::Split>& splits = trees.getSplits();
    const std::vector<int>& roots = trees.getRoots();
    const int vars = trees.getVarCount();
    const int nodeCount = static_cast<int>(nodes.size());
    auto fail = [](size_t tree, int node, const std::string& why) {
        throw std::runtime_error("tree " + std::to_string(tree + 1) + " node " + std::to_string(node) + ": " + why);
    };
    for (size_t t = 0; t < roots.size(); ++t) {
        if (roots[t] < 0 || roots[t] >= nodeCount)
            throw std::runtime_error("tree " + std::to_string(t + 1) + " has no root node");
        // Each tree's nodes, reached from its root; a cycle would be a node
        // reached twice.
        std::vector<int> pending = {roots[t]};
        std::vector<bool> seen(nodes.size(), false);
        while (!pending.empty()) {
            const int n = pending.back();
            pending.pop_back();
            if (seen[size_t(n)]) fail(t, n, "is reached twice");
            seen[size_t(n)] = true;
            const cv::ml::DTrees::Node& node = nodes[size_t(n)];
            if (node.split < 0) continue;
            if (node.split >= static_cast<int>(splits.size())) fail(t, n, "names a split the forest lacks");
            size_t chain = 0;
            for (int split = node.split; split >= 0; split = splits[size_t(split)].next) {
                if (split >= static_cast<int>(splits.size()) || ++chain > splits.size())
                    fail(t, n, "names a split the forest lacks");
                const cv::ml::DTrees::Split& s = splits[size_t(split)];
                if (s.varIdx < 0 || s.varIdx >= vars)
                    fail(t, n,
                         "splits on variable " + std::to_string(s.varIdx) + ", but the forest has " +
                             std::to_string(vars) + " (0 to " + std::to_string(vars - 1) + ")");
                // A categorical split leaves its threshold 0; an ordered one
                // compares the value with it.
                if (!std::isfinite(s.c)) {
                    std::ostringstream c;
                    c << s.c;
                    fail(t, n, "splits at threshold " + c.str() + ", which is not a finite number");
                }
            }
            for (int child : {node.left, node.right}) {
                if (child < 0 || child >= nodeCount) fail(t, n, "has a child the forest lacks");
                pending.push_back(child);
            }
        }
    }
}

}  // namespace

void OpenCvForest::read(const std::string& text) {
    singleThreadedOpenCv();
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    try {
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode node = fs["my_model"];
        if (node.empty() || !node.isMap()) throw std::runtime_error("The forest text has no \"my_model\" node");
        trees->read(node);
    } catch (const cv::Exception& e) {
        // Callers report std::runtime_error; OpenCV's check names the cause.
        throw std::runtime_error("OpenCV refuses the forest text: " + e.err);
    }
    if (trees->empty() || !trees->isClassifier()) throw std::runtime_error("The \"my_model\" node holds no forest");
    checkTrees(*trees);
    this->trees = trees;
    flatten();
}

namespace {

void seedGenerator(int seed) {
    // cv::RNG itself turns a zero state into 0xffffffff.
    cv::theRNG() = cv::RNG(static_cast<uint64_t>(static_cast<int64_t>(seed)));
}

}  // namespace

bool OpenCvForest::empty() const { return !trees || trees->empty(); }

size_t OpenCvForest::featureCount() const { return empty() ? 0 : static_cast<size_t>(trees->getVarCount()); }

int OpenCvForest::treeCount() const { return empty() ? 0 : static_cast<int>(trees->getRoots().size()); }

namespace {

// The name a copy is written under: a sequence's elements have none (and
// OpenCV refuses to be asked for it).
std::string nameOf(const cv::FileNode& node, bool inSequence) { return inSequence ? std::string() : node.name(); }

// Reals as doubles, so that a value read back is the value written.
void writeStorageScalar(const cv::FileNode& node, cv::FileStorage& out, bool inSequence) {
    const std::string name = nameOf(node, inSequence);
    if (node.isReal())
        cv::write(out, name, static_cast<double>(node));
    else if (node.isString())
        cv::write(out, name, static_cast<std::string>(node));
    else if (node.isInt())
        cv::write(out, name, static_cast<int>(node));
    else
        printMessageText("cannot parse YAML object\n");
}

// A stored matrix is a map of the library's own type, holding these keys.
bool isStoredMatrix(const cv::FileNode& node) {
    return node.isMap() && !node["rows"].empty() && !node["cols"].empty() && !node["dt"].empty() &&
           !node["data"].empty();
}

void copyStorageNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& parentName, bool inSequence) {
    if (node.isNone()) return;
    const std::string name = nameOf(node, inSequence);
    if (isStoredMatrix(node)) {
        cv::Mat m;
        node >> m;
        cv::write(out, name, m);
    } else if (node.isSeq()) {
        // The split sets and variable types stay on one line, as the library
        // writes them.
        const bool flow = name == "in" || name == "not_in" || name == "var_type";
        out.startWriteStruct(name, cv::FileNode::SEQ | (flow ? cv::FileNode::FLOW : 0));
        for (const cv::FileNode& child : node) copyStorageNode(child, out, name, true);
        out.endWriteStruct();
    } else if (node.isMap()) {
        const bool flow = parentName == "splits";
        out.startWriteStruct(name, cv::FileNode::MAP | (flow ? cv::FileNode::FLOW : 0));
        for (const cv::FileNode& child : node) copyStorageNode(child, out, "", false);
        out.endWriteStruct();
    } else {
        writeStorageScalar(node, out, inSequence);
    }
}

std::vector<float> readFloatVector(const cv::FileNode& node) {
    std::vector<float> values;
    if (isStoredMatrix(node)) {
        cv::Mat m;
        node >> m;
        cv::Mat f;
        m.convertTo(f, CV_32F);
        f = f.reshape(1, 1);
        values.assign(f.ptr<float>(0), f.ptr<float>(0) + f.total());
    } else if (node.isSeq()) {
        for (const cv::FileNode& child : node) values.push_back(static_cast<float>(child));
    }
    return values;
}

}  // namespace

namespace {

std::string mergeTexts(const std::vector<std::string>& texts) {
    singleThreadedOpenCv();
    if (texts.empty()) throw std::runtime_error("No forest text to merge");
    try {
        cv::FileStorage out(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        int treeTotal = 0;
        double errorSum = 0;
        std::vector<float> importance;
        for (size_t t = 0; t < texts.size(); ++t) {
            cv::FileStorage in(texts[t], cv::FileStorage::READ | cv::FileStorage::MEMORY);
            const cv::FileNode top = in.root();
            if (!top.isMap() || top.begin() == top.end())
                throw std::runtime_error("The forest text has no \"my_model\" node");
            const cv::FileNode model = *top.begin();
            if (!model.isMap()) throw std::runtime_error("The \"my_model\" node holds no forest");
            if (t == 0) {
                out.startWriteStruct(model.name(), cv::FileNode::MAP, "opencv-ml-random-trees");
                for (const cv::FileNode& child : model) {
                    const std::string key = child.name();
                    if (key == "trees") continue;
                    if (key == "ntrees")
                        treeTotal += static_cast<int>(child);
                    else if (key == "oob_error")
                        errorSum += static_cast<float>(child);
                    else if (key == "var_importance")
                        importance = readFloatVector(child);
                    else
                        copyStorageNode(child, out, "my_model", false);
                }
                out.startWriteStruct("trees", cv::FileNode::SEQ);
            } else {
                errorSum += static_cast<float>(model["oob_error"]);
                const int n = static_cast<int>(model["ntrees"]);
                treeTotal += n;
                const std::vector<float> more = readFloatVector(model["var_importance"]);
                if (importance.size() < more.size()) importance.resize(more.size());
                for (size_t i = 0; i < more.size(); ++i) importance[i] += more[i] * static_cast<float>(n);
            }
            for (const cv::FileNode& tree : model["trees"]) copyStorageNode(tree, out, "trees", true);
        }
        out.endWriteStruct();
        cv::write(out, "oob_error", errorSum / treeTotal);
        cv::write(out, "ntrees", treeTotal);
        cv::Mat imp(static_cast<int>(importance.size()), importance.empty() ? 0 : 1, CV_32F);
        for (size_t i = 0; i < importance.size(); ++i) imp.at<float>(static_cast<int>(i)) = importance[i];
        cv::write(out, "var_importance", imp);
        out.endWriteStruct();
        return out.releaseAndGetString();
    } catch (const cv::Exception& e) {
        throw std::runtime_error(e.what());
    }
}

std::unique_ptr<ForestEngine> makeForest() {
    singleThreadedOpenCv();
    return std::make_unique<OpenCvForest>();
}

const ModuleEntry makeEntry(kForestModule, "makeForest", static_cast<MakeForestFn*>(&makeForest));
const ModuleEntry seedEntry(kForestModule, "seedGenerator", static_cast<SeedForestGeneratorFn*>(&seedGenerator));
const ModuleEntry mergeEntry(kForestModule, "mergeTexts", static_cast<MergeForestTextsFn*>(&mergeTexts));

}  // namespace

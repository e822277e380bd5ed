"""scikit-learn's HistGradientBoostingClassifier as LightGBM model text.

    from hgb_model_text import model_text
    text = model_text(fitted_classifier)

reads the fitted trees from the classifier's private `_predictors` node
arrays (scikit-learn 1.2, Debian 12) and writes them in LightGBM's text
format, so that the model gives the classifier's own predict_proba:

- thresholds and leaf values with 17 significant digits (they read back as
  the same doubles); a split that sends every finite value left keeps its
  threshold "inf";
- every numerical split has missing type NaN, its NaN side as the
  default-left bit;
- a categorical split keeps as its bitset the known categories that go
  left; where the classifier sends missing values left, the two sides are
  swapped and the bitset holds the known categories that go right, since
  the format sends every category outside the bitset (unknown, negative,
  NaN) right. The two agree on every value except those in (-1, 0), which
  the format truncates to category 0 and the classifier calls missing, and
  values of 256 and above, which the classifier wraps;
- the baseline scores are folded into the first iteration's leaves, which
  keeps the order of the classifier's sum (baseline + tree 1 + tree 2 ...).

Run as a script it makes a test fixture in OUTDIR:

    hgb_model_text.py OUTDIR [--columns N] [--iterations N] [--max-depth N]
        [--max-leaf-nodes N] [--train-rows N] [--rows N] [--seed N] [--pickle]

a classifier of 4 classes trained on synthetic rows (NaN in some numerical
columns, column 2 categorical), its text (model.txt), random rows holding
NaN, infinities, zeros and the model's own thresholds (rows.f64, native
doubles row after row) and the classifier's probabilities for them
(proba.f64, 4 per row); with --pickle also the classifier itself
(classifier.pickle). A depth of 0 leaves the depth open.
"""
import argparse
import os
import sys

import numpy as np


def g17(x):
    return "%.17g" % x


def _tree_text(index, nodes, cat_bitsets, known, f_idx_map, baseline):
    """The block of one tree; `baseline` is added to every leaf."""
    split_feature, split_gain, threshold, decision_type = [], [], [], []
    left_child, right_child, internal_value, internal_count = [], [], [], []
    leaf_value, leaf_count = [], []
    cat_boundaries, cat_threshold = [0], []

    def visit(n):
        """Numbers node n (preorder) and returns its child reference."""
        node = nodes[n]
        if node["is_leaf"]:
            leaf_value.append(float(node["value"]) + baseline)
            leaf_count.append(int(node["count"]))
            return -len(leaf_value)
        me = len(split_feature)
        feature = int(node["feature_idx"])
        split_feature.append(feature)
        split_gain.append(float(node["gain"]))
        internal_value.append(float(node["value"]))
        internal_count.append(int(node["count"]))
        left, right = int(node["left"]), int(node["right"])
        if node["is_categorical"]:
            left_bits = cat_bitsets[node["bitset_idx"]].astype(np.uint64)
            known_bits = known[f_idx_map[feature]].astype(np.uint64)
            if node["missing_go_to_left"]:
                bits = known_bits & ~left_bits & np.uint64(0xFFFFFFFF)
                left, right = right, left
            else:
                bits = left_bits & known_bits
            words = [int(w) for w in bits]
            while len(words) > 1 and words[-1] == 0:
                words.pop()
            threshold.append(str(len(cat_boundaries) - 1))
            cat_threshold.extend(words)
            cat_boundaries.append(len(cat_threshold))
            decision_type.append(1 | (2 << 2))
        else:
            threshold.append(g17(float(node["num_threshold"])))
            decision_type.append((2 if node["missing_go_to_left"] else 0) | (2 << 2))
        left_child.append(None)
        right_child.append(None)
        left_child[me] = visit(left)
        right_child[me] = visit(right)
        return me

    visit(0)
    lines = [
        "Tree=%d" % index,
        "num_leaves=%d" % len(leaf_value),
        "num_cat=%d" % (len(cat_boundaries) - 1),
        "split_feature=" + " ".join(map(str, split_feature)),
        "split_gain=" + " ".join(map(g17, split_gain)),
        "threshold=" + " ".join(threshold),
        "decision_type=" + " ".join(map(str, decision_type)),
        "left_child=" + " ".join(map(str, left_child)),
        "right_child=" + " ".join(map(str, right_child)),
        "leaf_value=" + " ".join(map(g17, leaf_value)),
        "leaf_weight=" + " ".join(map(str, leaf_count)),
        "leaf_count=" + " ".join(map(str, leaf_count)),
        "internal_value=" + " ".join(map(g17, internal_value)),
        "internal_weight=" + " ".join(map(str, internal_count)),
        "internal_count=" + " ".join(map(str, internal_count)),
    ]
    if len(cat_boundaries) > 1:
        lines.append("cat_boundaries=" + " ".join(map(str, cat_boundaries)))
        lines.append("cat_threshold=" + " ".join(map(str, cat_threshold)))
    lines += ["is_linear=0", "shrinkage=1", "", ""]
    return "\n".join(lines) + "\n"


def model_text(clf):
    """LightGBM model text of a fitted multiclass HistGradientBoostingClassifier."""
    k = clf.n_trees_per_iteration_
    if k < 2:
        raise ValueError("a classifier of more than two classes is needed (softmax objective)")
    n_features = clf._n_features
    known, f_idx_map = clf._bin_mapper.make_known_categories_bitsets()
    baseline = np.asarray(clf._baseline_prediction).ravel()
    trees = []
    for i, per_class in enumerate(clf._predictors):
        for c, predictor in enumerate(per_class):
            trees.append(_tree_text(len(trees), predictor.nodes, predictor.raw_left_cat_bitsets, known, f_idx_map,
                                    float(baseline[c]) if i == 0 else 0.0))
    names = " ".join("Column_%d" % f for f in range(n_features))
    header = "\n".join([
        "tree",
        "version=v4",
        "num_class=%d" % k,
        "num_tree_per_iteration=%d" % k,
        "label_index=0",
        "max_feature_idx=%d" % (n_features - 1),
        "objective=multiclass num_class:%d" % k,
        "feature_names=" + names,
        "feature_infos=" + " ".join("none" for _ in range(n_features)),
        "tree_sizes=" + " ".join(str(len(t)) for t in trees),
        "",
        "",
    ])
    tail = "\n".join([
        "end of trees",
        "",
        "feature_importances:",
        "",
        "parameters:",
        "[boosting: gbdt]",
        "[objective: multiclass]",
        "[num_class: %d]" % k,
        "",
        "end of parameters",
        "",
        "pandas_categorical:null",
        "",
    ])
    return header + "".join(trees) + tail


CATEGORICAL = 2


def _training_rows(rng, n, columns):
    x = rng.normal(size=(n, columns))
    x[:, CATEGORICAL] = rng.integers(0, 8, size=n)
    logits = np.stack([
        x[:, 0] + (x[:, CATEGORICAL] % 3 == 0),
        np.sin(2 * x[:, 1]) + x[:, 3 % columns] * x[:, 0],
        np.isin(x[:, CATEGORICAL], [1, 4, 6]) * 1.5 - x[:, columns - 1],
        0.5 * x[:, 1] ** 2 - 0.5,
    ], axis=1)
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    for col in (1, 3 % columns):
        x[rng.random(n) < 0.1, col] = np.nan
    x[rng.random(n) < 0.05, CATEGORICAL] = np.nan
    return x, y


def _test_rows(rng, n, columns, text):
    """Rows that reach every kind of branch: NaN, infinities, zeros, values
    equal to the model's thresholds, known and unknown categories."""
    thresholds = {}
    for block in text.split("Tree=")[1:]:
        keys = dict(line.split("=", 1) for line in block.split("\n")[1:] if "=" in line)
        for f, t, d in zip(keys["split_feature"].split(), keys["threshold"].split(),
                           keys["decision_type"].split()):
            if not int(d) & 1 and t != "inf":
                thresholds.setdefault(int(f), []).append(float(t))
    x = rng.normal(scale=1.5, size=(n, columns))
    pick = rng.random(size=(n, columns))
    for f in range(columns):
        if f in thresholds:
            at = pick[:, f] < 0.2
            x[at, f] = rng.choice(thresholds[f], size=int(at.sum()))
    x[(pick >= 0.2) & (pick < 0.3)] = np.nan
    x[(pick >= 0.3) & (pick < 0.34)] = np.inf
    x[(pick >= 0.34) & (pick < 0.38)] = -np.inf
    x[(pick >= 0.38) & (pick < 0.42)] = 0.0
    # The categorical column: known and unknown categories, NaN, negatives.
    x[:, CATEGORICAL] = rng.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 11, np.nan, -1, -3], size=n)
    return x


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--columns", type=int, default=8)
    parser.add_argument("--iterations", type=int, default=50)
    parser.add_argument("--max-depth", type=int, default=3)
    parser.add_argument("--max-leaf-nodes", type=int, default=31)
    parser.add_argument("--train-rows", type=int, default=4000)
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--pickle", action="store_true")
    args = parser.parse_args()
    # OpenMP's spinning workers make a fit minutes long on a loaded machine;
    # the fixture is small.
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    from sklearn.ensemble import HistGradientBoostingClassifier

    rng = np.random.default_rng(args.seed)
    x, y = _training_rows(rng, args.train_rows, args.columns)
    clf = HistGradientBoostingClassifier(max_iter=args.iterations, max_depth=args.max_depth or None,
                                         max_leaf_nodes=args.max_leaf_nodes, categorical_features=[CATEGORICAL],
                                         early_stopping=False, random_state=args.seed).fit(x, y)
    text = model_text(clf)
    rows = _test_rows(rng, args.rows, args.columns, text)
    with open(os.path.join(args.outdir, "model.txt"), "w") as f:
        f.write(text)
    rows.astype(np.float64).tofile(os.path.join(args.outdir, "rows.f64"))
    clf.predict_proba(rows).astype(np.float64).tofile(os.path.join(args.outdir, "proba.f64"))
    if args.pickle:
        import pickle
        with open(os.path.join(args.outdir, "classifier.pickle"), "wb") as f:
            pickle.dump(clf, f)


if __name__ == "__main__":
    sys.exit(main())

"""Class probabilities of gradient-boosted trees in LightGBM's model text,
recomputed in plain Python as an oracle for the C++ booster.

    booster_reference.py MODEL_TEXT ROWS_F64 COLUMNS OUT_F64

ROWS_F64 holds the rows as native doubles, row after row; OUT_F64 receives
num_class probabilities per row.
"""
import math
import sys
from array import array


def read_model(text):
    lines = text.split("\n")
    assert lines[0] == "tree", "not a model text"
    header, trees, block = {}, [], None
    for line in lines[1:]:
        if line == "end of trees":
            break
        if line.startswith("Tree="):
            block = {}
            trees.append(block)
            continue
        if "=" in line:
            key, value = line.split("=", 1)
            (header if block is None else block)[key] = value
    objective = header["objective"].split()
    params = dict(p.split(":", 1) for p in objective[1:])
    return {
        "num_class": int(header["num_class"]),
        "objective": objective[0],
        "sigmoid": float(params.get("sigmoid", "1")),
        "trees": [read_tree(t) for t in trees],
    }


def numbers(block, key, kind):
    return [kind(v) for v in block.get(key, "").split()]


def read_tree(block):
    tree = {"leaf_value": numbers(block, "leaf_value", float)}
    for key, kind in (("split_feature", int), ("threshold", float), ("decision_type", int),
                      ("left_child", int), ("right_child", int), ("cat_boundaries", int),
                      ("cat_threshold", int)):
        tree[key] = numbers(block, key, kind)
    return tree


def goes_left(tree, node, value):
    kind = tree["decision_type"][node]
    threshold = tree["threshold"][node]
    if kind & 1:
        if math.isnan(value) or math.isinf(value):
            return False  # no category; an infinity lies beyond every word
        category = int(value)  # toward zero
        if category < 0:
            return False
        index = int(threshold)
        lo, hi = tree["cat_boundaries"][index], tree["cat_boundaries"][index + 1]
        word = category // 32
        if word >= hi - lo:
            return False
        return (tree["cat_threshold"][lo + word] >> (category % 32)) & 1 == 1
    missing = (kind >> 2) & 3
    default_left = bool(kind & 2)
    if missing == 0:
        return (0.0 if math.isnan(value) else value) <= threshold
    if missing == 1:
        if math.isnan(value) or abs(value) <= 1e-35:
            return default_left
        return value <= threshold
    if math.isnan(value):
        return default_left
    return value <= threshold


def tree_value(tree, row):
    if not tree["split_feature"]:
        return tree["leaf_value"][0]
    node = 0
    while node >= 0:
        side = "left_child" if goes_left(tree, node, row[tree["split_feature"][node]]) else "right_child"
        node = tree[side][node]
    return tree["leaf_value"][-node - 1]


def probabilities(model, row):
    k = model["num_class"]
    raw = [0.0] * k
    for t, tree in enumerate(model["trees"]):
        raw[t % k] += tree_value(tree, row)
    if model["objective"] == "multiclass":
        top = max(raw)
        e = [math.exp(r - top) for r in raw]
        return [x / sum(e) for x in e]
    return [1.0 / (1.0 + math.exp(-model["sigmoid"] * r)) for r in raw]


def main():
    with open(sys.argv[1]) as f:
        model = read_model(f.read())
    columns = int(sys.argv[3])
    data = array("d")
    with open(sys.argv[2], "rb") as f:
        data.frombytes(f.read())
    out = array("d")
    for r in range(len(data) // columns):
        out.extend(probabilities(model, data[r * columns:(r + 1) * columns]))
    with open(sys.argv[4], "wb") as f:
        out.tofile(f)


if __name__ == "__main__":
    main()

"""Training, checking and scoring for bench/germboost_accuracy.sh.

    germboost_sklearn.py train OUTDIR ROWS.tsv:TRUTH.vcf.gz [...]
        Labels every row (germboost_bench dump) from its set's truth (split
        and left-aligned): 0 no truth allele, 1 heterozygous, 2 homozygous
        alternative, 3 a multi-allelic call with a true allele. Trains one
        HistGradientBoostingClassifier per type (SNP, INDEL; the code
        columns categorical, fixed seed) and writes snp.txt and indel.txt
        (LightGBM model text, tests/algo/model/hgb_model_text.py), the
        classifiers (snp.pickle, indel.pickle) and the class counts.
    germboost_sklearn.py check OUTDIR ROWS.tsv CALLS.vcf.gz FILTERED.vcf.gz
        sklearn's own class and class-0 probability for each row against
        what the algo wrote for the record: MLrejected exactly for class 0,
        the genotype rewritten for classes 1 and 2 (unless 1/2), ML_PROB
        the probability to two decimals (as bcftools reads it back). Prints the counts; exits 1 on any
        difference.
    germboost_sklearn.py score REF TRUTH.vcf.gz NAME CALLS.vcf.gz [...]
        Per call set and type: precision, recall, F1, false and missed calls
        of its PASS/"." records with a non-reference genotype (split and
        left-aligned), and genotype concordance (true calls whose
        heterozygous/homozygous state is the truth's).
"""
import os
import pickle
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "algo", "model"))

CATEGORICAL = {"SNP": [11, 12, 13, 14, 69, 70], "INDEL": [11, 12, 13, 14, 73]}
COLUMNS = {"SNP": 71, "INDEL": 74}


def trimmed(pos, ref, alt):
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return pos, ref, alt


def query(args):
    return subprocess.run(["bcftools", "query"] + args, check=True, capture_output=True, text=True).stdout


def truth_set(path):
    truth = {}
    for line in query(["-f", "%CHROM\t%POS\t%REF\t%ALT\t%INFO/AF\n", path]).splitlines():
        chrom, pos, ref, alt, af = line.split("\t")
        truth[(chrom, int(pos), ref, alt)] = float(af)
    return truth


def read_rows(path):
    keys, kinds, rows = [], [], []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            keys.append((fields[0], int(fields[1]), fields[2], fields[3]))
            kinds.append(fields[4])
            rows.append([float(v) for v in fields[5:]])
    return keys, kinds, rows


def label(key, truth):
    chrom, pos, ref, alt = key
    alts = alt.split(",")
    hits = []
    for a in alts:
        p, r, t = trimmed(pos, ref, a)
        if (chrom, p, r, t) in truth:
            hits.append(truth[(chrom, p, r, t)])
    if not hits:
        return 0
    if len(alts) > 1:
        return 3
    return 2 if hits[0] >= 1 else 1


def train(outdir, pairs):
    from sklearn.ensemble import HistGradientBoostingClassifier
    from hgb_model_text import model_text

    data = {"SNP": ([], []), "INDEL": ([], [])}
    for pair in pairs:
        rows_path, truth_path = pair.split(":")
        truth = truth_set(truth_path)
        keys, kinds, rows = read_rows(rows_path)
        for key, kind, row in zip(keys, kinds, rows):
            data[kind][0].append(row)
            data[kind][1].append(label(key, truth))
    for kind, (x, y) in data.items():
        x, y = np.array(x), np.array(y)
        counts = np.bincount(y, minlength=4)
        print("%s rows %d, classes %s" % (kind, len(y), " ".join(str(c) for c in counts)))
        mask = np.zeros(COLUMNS[kind], dtype=bool)
        mask[CATEGORICAL[kind]] = True
        # A class without a row still needs its place in the model's four.
        for k in range(4):
            if counts[k] == 0:
                x = np.vstack([x, np.full((1, COLUMNS[kind]), np.nan)])
                y = np.append(y, k)
        clf = HistGradientBoostingClassifier(categorical_features=mask, random_state=1, max_iter=200,
                                             early_stopping=False, learning_rate=0.05, max_leaf_nodes=15,
                                             l2_regularization=1.0)
        clf.fit(x, y)
        with open(os.path.join(outdir, kind.lower() + ".txt"), "w") as f:
            f.write(model_text(clf))
        with open(os.path.join(outdir, kind.lower() + ".pickle"), "wb") as f:
            pickle.dump(clf, f)


def check(outdir, rows_path, calls, filtered):
    keys, kinds, rows = read_rows(rows_path)
    clfs = {}
    for kind in ("SNP", "INDEL"):
        with open(os.path.join(outdir, kind.lower() + ".pickle"), "rb") as f:
            clfs[kind] = pickle.load(f)
    before = query(["-f", "[%GT]\n", calls]).splitlines()
    after = query(["-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER[\t%GT]\t%INFO/ML_PROB\n", filtered]).splitlines()
    if not (len(before) == len(after) == len(keys)):
        print("record counts differ: rows %d, calls %d, output %d" % (len(keys), len(before), len(after)))
        return 1
    proba = {}
    for kind in ("SNP", "INDEL"):
        idx = [i for i, k in enumerate(kinds) if k == kind]
        if idx:
            p = clfs[kind].predict_proba(np.array([rows[i] for i in idx]))
            for i, pr in zip(idx, p):
                proba[i] = pr
    same = differ = 0
    classes = [0, 0, 0, 0]
    for i, key in enumerate(keys):
        pr = proba[i]
        cls = int(np.argmax(pr))  # the first largest
        classes[cls] += 1
        chrom, pos, ref, alt, flt, gt, prob = after[i].split("\t")
        want_gt = before[i]
        if want_gt != "1/2" and cls in (1, 2):
            want_gt = "0/1" if cls == 1 else "1/1"
        ok = ((chrom, int(pos), ref, alt) == key and ("MLrejected" in flt.split(";")) == (cls == 0) and
              gt == want_gt and float(prob.split(",")[-1]) == float("%.2f" % pr[0]))
        if ok:
            same += 1
        else:
            differ += 1
            if differ <= 5:
                print("differs: %s class %d p %s -> %s" % (key, cls, pr, after[i]))
    print("classes %s; records as sklearn predicts them: %d of %d" % (" ".join(map(str, classes)), same,
                                                                     same + differ))
    return 1 if differ else 0


def score(ref, truth_path, sets):
    truth = truth_set(truth_path)
    for name, calls in zip(sets[0::2], sets[1::2]):
        view = subprocess.run(["bcftools", "view", "--no-version", "-f", ".,PASS", "-Ou", calls], check=True,
                              capture_output=True).stdout
        normed = subprocess.run(["bcftools", "norm", "--no-version", "-m", "-any", "-f", ref, "-Ov", "-"],
                                input=view, check=True, capture_output=True).stdout
        lines = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", "-"], input=normed,
                               check=True, capture_output=True, text=False).stdout.decode().splitlines()
        for kind in ("snp", "indel"):
            def is_kind(r, a):
                return (len(r) == 1 and len(a) == 1) == (kind == "snp")

            calls_k = []
            for line in lines:
                chrom, pos, ref_, alt, gt = line.split("\t")
                alleles = gt.replace("|", "/").split("/")
                if not any(a not in ("0", ".") for a in alleles) or not is_kind(ref_, alt):
                    continue
                calls_k.append(((chrom, int(pos), ref_, alt), len(set(alleles)) == 1))
            truth_k = {k: v for k, v in truth.items() if is_kind(k[2], k[3])}
            tp = [(k, hom) for k, hom in calls_k if k in truth_k]
            concordant = sum(1 for k, hom in tp if hom == (truth_k[k] >= 1))
            p = len(tp) / len(calls_k) if calls_k else 0
            r = len(tp) / len(truth_k) if truth_k else 0
            f = 2 * p * r / (p + r) if p + r else 0
            gc = concordant / len(tp) if tp else 0
            print("%-26s %-6s %.4f %.4f %.4f %5d %5d %.4f" % (name, kind, p, r, f, len(calls_k) - len(tp),
                                                              len(truth_k) - len(tp), gc))


def main():
    mode = sys.argv[1]
    if mode == "train":
        train(sys.argv[2], sys.argv[3:])
        return 0
    if mode == "check":
        return check(*sys.argv[2:6])
    if mode == "score":
        score(sys.argv[2], sys.argv[3], sys.argv[4:])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""An independent calibration of one call set, held against Mixscore's.

Reads the calls and one resource with `bcftools query`, selects the records
as Mixscore does (allele class and var type, FILTER PASS or "."), marks the
training sites (same position, same indel class, a usable resource record),
z-normalises every annotation on the training sites (population deviation;
a missing value is 0.1 x a normal draw for the fits), drops outliers
(|z| > --std_thresh), fits scikit-learn's BayesianGaussianMixture to the
positive sites with the trainer's priors (Dirichlet 0.001 on the weights, mean
precision 1 around 0, 20 degrees of freedom, 0.005 x I as the Wishart
scale, k-means start, at most 150 iterations), turns each component into
the weighted mean and covariance of its responsibilities (the final
maximum-likelihood step), scores every site by the log10 mixture density
(a missing annotation integrated against N(0, 1), the limit of Mixscore's
sampling), takes the sites scoring below --bad_lod_thresh as the negative
set, fits the negative mixture the same way and writes
VQSLOD = prior + log10 p_good - log10 p_bad.

Then, against Mixscore's recalibration VCF (records in the same order):
the training and negative sets compared, the rank correlation of the two
VQSLODs (Spearman), and at the held-out positions (odd POS; true when the
held-out truth holds the position) the AUC of our VQSLOD, the oracle's, the
oracle's with our negative set, the positive model alone, and QUAL.

    mixscore_oracle.py --calls C.vcf.gz --resource R.vcf.gz --prior 12
        --recal ours.vcf.gz --heldout H.vcf.gz --var_type SNP
        --annotation DP --annotation QA ... [--max_gaussians N] [--seed S]
"""
import argparse
import math
import subprocess
import sys

import numpy as np
from scipy.special import logsumexp
from scipy.stats import rankdata, spearmanr
from sklearn.mixture import BayesianGaussianMixture

LN10 = math.log(10)


def query(fmt, path):
    out = subprocess.run(['bcftools', 'query', '-f', fmt, path], check=True, capture_output=True,
                         text=True).stdout
    return [line.split('\t') for line in out.splitlines()]


def classify(ref, alt):
    """Mixscore's allele classes: 1 SNP, 2 INDEL, 4 MNP."""
    bits = 0
    for entry in alt.split(','):
        if entry and entry != ref:
            if len(entry) == len(ref):
                bits |= 1 if len(ref) == 1 else 4
            else:
                bits |= 2
    return bits


def first_number(text):
    if text in ('', '.'):
        return math.nan
    head = text.split(',')[0]
    try:
        return float(head)
    except ValueError:
        return 0.0


def phred_prior_log_odds(p):
    a = 10 ** (-p / 10)
    return math.log10(1 - a) - math.log10(a)


def auc(score, label):
    score = np.asarray(score, dtype=float)
    label = np.asarray(label, dtype=bool)
    r = rankdata(score)
    npos, nneg = label.sum(), (~label).sum()
    if npos == 0 or nneg == 0:
        return math.nan
    return (r[label].sum() - npos * (npos + 1) / 2) / (npos * nneg)


class Mixture:
    """The plain Gaussians of a fitted variational mixture."""

    def __init__(self, x, components, seed):
        d = x.shape[1]
        bgm = BayesianGaussianMixture(n_components=components, covariance_type='full',
                                      weight_concentration_prior_type='dirichlet_distribution',
                                      weight_concentration_prior=0.001, mean_precision_prior=1.0,
                                      mean_prior=np.zeros(d), degrees_of_freedom_prior=20.0,
                                      covariance_prior=0.005 * np.eye(d), max_iter=150, init_params='kmeans',
                                      n_init=1, random_state=seed)
        bgm.fit(x)
        self.converged = bgm.converged_
        resp = bgm.predict_proba(x)
        nk = resp.sum(axis=0)
        keep = nk > 1e-10 * len(x)
        resp, nk = resp[:, keep], nk[keep]
        self.means = (resp.T @ x) / nk[:, None]
        self.covs = []
        for k in range(len(nk)):
            diff = x - self.means[k]
            cov = (resp[:, k, None] * diff).T @ diff / nk[k]
            # The same repair as the trainer's: jitter until it factorises.
            for _ in range(d):
                try:
                    np.linalg.cholesky(cov)
                    break
                except np.linalg.LinAlgError:
                    cov = cov + 1e-4 * np.eye(d)
            self.covs.append(cov)
        self.weights = nk / nk.sum()

    def log10_density(self, x, missing):
        """log10 of the mixture density per row; a missing coordinate is
        integrated against N(0, 1), as the trainer's sampling estimates."""
        n = len(x)
        out = np.empty(n)
        patterns = {}
        for i in range(n):
            patterns.setdefault(tuple(missing[i]), []).append(i)
        for pattern, rows in patterns.items():
            m = np.array(pattern, dtype=bool)
            o = ~m
            xo = x[np.ix_(rows, np.flatnonzero(o))]
            terms = []
            for w, mu, cov in zip(self.weights, self.means, self.covs):
                if m.any():
                    # p(x_o) N(0; mu_m|o, S_m|o + I) for every row.
                    soo = cov[np.ix_(o, o)]
                    smo = cov[np.ix_(m, o)]
                    smm = cov[np.ix_(m, m)]
                    gain = smo @ np.linalg.inv(soo) if o.any() else np.zeros((m.sum(), 0))
                    cond_cov = smm - gain @ smo.T + np.eye(m.sum())
                    cond_mu = mu[m] + (xo - mu[o]) @ gain.T
                    t = gauss_logpdf(xo, mu[o], soo) + gauss_logpdf(-cond_mu, np.zeros(m.sum()), cond_cov)
                else:
                    t = gauss_logpdf(xo, mu, cov)
                terms.append(math.log(w) + t)
            out[rows] = logsumexp(np.array(terms), axis=0) / LN10
        return out


def gauss_logpdf(x, mu, cov):
    d = len(mu)
    if d == 0:
        return np.zeros(len(x))
    chol = np.linalg.cholesky(cov)
    z = np.linalg.solve(chol, (x - mu).T)
    return -0.5 * (z * z).sum(axis=0) - np.log(np.diag(chol)).sum() - 0.5 * d * math.log(2 * math.pi)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--calls', required=True)
    ap.add_argument('--resource', required=True)
    ap.add_argument('--prior', type=float, default=12)
    ap.add_argument('--recal', required=True)
    ap.add_argument('--heldout', required=True)
    ap.add_argument('--var_type', default='SNP')
    ap.add_argument('--annotation', action='append', required=True)
    ap.add_argument('--max_gaussians', type=int)
    ap.add_argument('--max_neg_gaussians', type=int, default=2)
    ap.add_argument('--std_thresh', type=float, default=10.0)
    ap.add_argument('--bad_lod_thresh', type=float, default=-5.0)
    ap.add_argument('--seed', type=int, default=113)
    ap.add_argument('--label', default='')
    a = ap.parse_args()
    names = a.annotation
    var_type = {'SNP': 1, 'INDEL': 2, 'BOTH': 3}[a.var_type.upper()]
    good_k = a.max_gaussians or (4 if var_type == 2 else 8)
    bad_k = min(a.max_neg_gaussians, good_k)

    fmt = '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%FILTER' + ''.join('\t%INFO/' + n for n in names) + '\n'
    sites, values, quals = [], [], []
    for row in query(fmt, a.calls):
        chrom, pos, ref, alt, qual, filt = row[:6]
        if filt not in ('PASS', '.', ''):
            continue
        bits = classify(ref, alt)
        if not bits:
            continue
        cls = 2 if bits & 2 else 1
        if not cls & var_type:
            continue
        sites.append((chrom, int(pos), bool(bits & 2)))
        values.append([first_number(v) for v in row[6:]])
        quals.append(0.0 if qual == '.' else float(qual))
    x = np.array(values, dtype=float)
    quals = np.array(quals)
    n, d = x.shape

    usable = set()
    for chrom, pos, ref, alt, filt in query('%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n', a.resource):
        bits = classify(ref, alt)
        if bits and alt != '.' and (filt in ('', '.') or filt.upper() == 'PASS'):
            usable.add((chrom, int(pos), bool(bits & 2)))
    training = np.array([s in usable for s in sites])
    prior = np.where(training, phred_prior_log_odds(max(2.0, a.prior)), phred_prior_log_odds(2.0))

    missing = np.isnan(x)
    mean = np.array([x[training & ~missing[:, j], j].mean() for j in range(d)])
    std = np.array([x[training & ~missing[:, j], j].std() for j in range(d)])
    z = (x - mean) / std
    rng = np.random.default_rng(a.seed)
    filled = np.where(missing, 0.1 * rng.standard_normal(z.shape), z)
    outlier = (np.abs(filled) > a.std_thresh).any(axis=1)
    positive = training & ~outlier

    good = Mixture(filled[positive], good_k, a.seed)
    good_lod = good.log10_density(np.nan_to_num(z), missing)
    negative = ~outlier & np.isfinite(good_lod) & (good_lod < a.bad_lod_thresh)

    def contrast(neg_mask):
        bad = Mixture(filled[neg_mask], bad_k, a.seed)
        return prior + good_lod - bad.log10_density(np.nan_to_num(z), missing)

    vqslod = contrast(negative)

    # Ours, record by record.
    ours = query('%CHROM\t%POS\t%VQSLOD\t%INFO/POSITIVE_TRAIN_SITE\t%INFO/NEGATIVE_TRAIN_SITE\n', a.recal)
    if len(ours) != n or any((c, int(p)) != s[:2] for (c, p, *_), s in zip(ours, sites)):
        sys.exit('mixscore_oracle: the recalibration VCF does not hold the selected calls in order (%d against %d)'
                 % (len(ours), n))
    our_lod = np.array([float(r[2]) for r in ours])
    our_training = np.array([r[3] == '1' for r in ours])
    our_negative = np.array([r[4] == '1' for r in ours])
    with_our_negative = contrast(our_negative) if our_negative.any() else np.full(n, math.nan)

    held = {(c, int(p)) for c, p in query('%CHROM\t%POS\n', a.heldout)}
    odd = np.array([s[1] % 2 == 1 for s in sites])
    label = np.array([s[:2] in held for s in sites])[odd]

    both = our_negative & negative
    print('%s%s, %d calls, %d annotations (%s): training sites %d (ours %d, same set: %s), positive %d'
          % (a.label, a.var_type, n, d, ' '.join(names), training.sum(), our_training.sum(),
             'yes' if (training == our_training).all() else 'NO', positive.sum()))
    print('  negative sites: oracle %d, ours %d, shared %d (Jaccard %.3f); oracle mixtures converged: %s'
          % (negative.sum(), our_negative.sum(), both.sum(),
             both.sum() / max(1, (our_negative | negative).sum()), 'yes' if good.converged else 'no'))
    rho = spearmanr(our_lod, vqslod).correlation
    rho_neg = spearmanr(our_lod, with_our_negative).correlation if our_negative.any() else math.nan
    print('  VQSLOD rank correlation with the oracle: %.4f (%.4f with our negative set)' % (rho, rho_neg))
    print('  held-out %d calls (true %d, false %d): AUC ours %.4f, oracle %.4f, oracle on our negative set %.4f, '
          'positive model alone %.4f, QUAL %.4f'
          % (odd.sum(), label.sum(), (~label).sum(), auc(our_lod[odd], label), auc(vqslod[odd], label),
             auc(with_our_negative[odd], label), auc(good_lod[odd], label), auc(quals[odd], label)))


if __name__ == '__main__':
    main()

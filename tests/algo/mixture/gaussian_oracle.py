#!/usr/bin/python3
"""Expected values for the mixture tests, computed with numpy/scipy (and
sklearn for the training sanity check) from the mathematical definitions
rather than by the program's loops.

Usage: gaussian_oracle.py INPUT
INPUT is a stream of whitespace-separated tokens holding cases one after
another; each case starts with its kind:

  density DIM NX MU[DIM] SIGMA[DIM*DIM] X[NX*DIM] HP_A HP_B HP_LAMBDA LAMBDASUM
      prints NX plain log10 densities (scipy logpdf / ln 10), the variational
      log10 denominator (digamma and slogdet) and NX variational densities.
  maximize N DIM G PLAIN SHRINKAGE DIRICHLET PRIORCOUNTS X[N*DIM] R[G*N]
           M0[DIM] S0[DIM*DIM]
      prints per component: probSum, mu, sigma, scatter, shrinkage term,
      hp_a, hp_b, hp_lambda.
  sklearn N DIM G X[N*DIM]
      prints G then per component its weight and mean from
      BayesianGaussianMixture (full covariance).

Every value is printed with repr, so it reads back exactly.
"""
import math
import os
import sys

import numpy as np
from scipy.special import digamma
from scipy.stats import multivariate_normal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from oracle_tokens import Tokens, out  # noqa: E402


def main():
    tokens = Tokens(sys.argv[1])
    take = tokens.take

    while tokens.more():
        kind = take()
        if kind == "density":
            dim, nx = int(take()), int(take())
            mu = take(dim)
            sigma = take(dim * dim).reshape(dim, dim)
            xs = take(nx * dim).reshape(nx, dim)
            hp_a, hp_b, hp_lambda, lam = take(4)
            out([multivariate_normal(mu, sigma).logpdf(x) / math.log(10) for x in xs])
            s = sum(digamma((hp_a - j) * 0.5) for j in range(dim))
            sign, logdet = np.linalg.slogdet(sigma)
            t = (s - logdet + dim * math.log(2)) * 0.5
            denom = (digamma(hp_lambda) - digamma(lam) + t - dim / (2 * hp_b)) / math.log(10)
            out([denom])
            prec = hp_a * np.linalg.inv(sigma)
            out([-0.5 * (x - mu) @ prec @ (x - mu) / math.log(10) + denom for x in xs])
        elif kind == "maximize":
            n, dim, g, plain = (int(take()) for _ in range(4))
            shrinkage, dirichlet, prior_counts = take(3)
            x = take(n * dim).reshape(n, dim)
            r = take(g * n).reshape(g, n)
            m0 = take(dim)
            s0 = take(dim * dim).reshape(dim, dim)
            for k in range(g):
                prob_sum = r[k].sum() + (0.0 if plain else 1e-10)
                mean = r[k] @ x / prob_sum
                e = prob_sum / (shrinkage + prob_sum)
                shrink = e * shrinkage * np.outer(mean - m0, mean - m0)
                d = x - mean
                scatter = (d * r[k][:, None]).T @ d
                sigma = scatter + s0 + shrink
                mu = e * mean + (1 - e) * m0
                if plain:
                    sigma = sigma / prob_sum
                    hyper = [0.0, 0.0, 0.0]
                else:
                    hyper = [prior_counts + prob_sum, shrinkage + prob_sum, prob_sum + dirichlet]
                out([prob_sum])
                out(mu)
                out(sigma)
                out(scatter)
                out(shrink)
                out(hyper)
        elif kind == "sklearn":
            from sklearn.mixture import BayesianGaussianMixture

            n, dim, g = (int(take()) for _ in range(3))
            x = take(n * dim).reshape(n, dim)
            model = BayesianGaussianMixture(n_components=g, covariance_type="full", max_iter=500, random_state=7)
            model.fit(x)
            out([g])
            for k in range(g):
                out([model.weights_[k]])
                out(model.means_[k])
        else:
            sys.exit("unknown case kind " + kind)


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# somatic_small.vcf.gz (+ .tbi): the somatic SNVs and indels of truth.vcf,
# the truth set of the random forest the tumor/normal road trains on this
# pair.
#   bash tests/data/sv/make_somatic_small.sh
set -euo pipefail
cd "$(dirname "$0")"
bcftools view --no-version -i 'SOMATIC=1' -v snps,indels -Oz -o somatic_small.vcf.gz truth.vcf
tabix -f -p vcf somatic_small.vcf.gz

#!/bin/bash
# Regenerates the site files of this folder (see README.md) from
# tests/data/sim/ref.fa: every 37th base of the stretches the shard-invariance
# cases traverse becomes a population site whose minor allele is the
# reference base, and the genotype VCF makes the sample homozygous for it
# (write_sites.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 write_sites.py ../sim/ref.fa "$work" --step 37 --offset 5 --stretch chr1:0-15000 \
  --stretch chr1:216000-220000 --stretch chr2:0-2500 --stretch chr2:147500-150000 --stretch chr3:0-12000 \
  --stretch chr3:29000-31500 --stretch chr3:57000-60000
for v in pop geno; do
  bgzip -c "$work/$v.vcf" >"$v.vcf.gz"
  tabix -f -p vcf "$v.vcf.gz"
done

#!/bin/sh
# Rebuilds the training pair from the simulated fixture in ../sim: the truth
# is dwgsim's mutation list, the call set bcftools' calls on the simulated
# reads. Needs bcftools, bgzip and tabix.
set -eu
cd "$(dirname "$0")"
bgzip -c ../sim/sim.mutations.vcf > truth.vcf.gz
bcftools mpileup --no-version -f ../sim/ref.fa ../sim/sim.bam 2>/dev/null |
    bcftools call --no-version -mv -Oz -o calls.vcf.gz
tabix -f -p vcf truth.vcf.gz
tabix -f -p vcf calls.vcf.gz

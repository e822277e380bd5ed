#!/usr/bin/env bash
# Train to apply on simulated tumor/normal pairs with known somatic truth.
# Two pairs from different seeds share one random reference: germline het
# SNPs on two haplotypes (normal: both halves), somatic SNVs and short indels
# planted on haplotype A (tumor: 30 % of the reads from A with every somatic
# variant, 20 % from A with half of them, 50 % from B: allele fractions 0.3
# and 0.5), dwgsim reads (no mutations of its own), bwa mem, then
# `bcftools mpileup -a AD,DP | bcftools call -mv` on tumor and normal
# together as the call set. Somforestfit trains on pair 1 labelled by its
# truth; Somforest applies the model to pair 2's calls. Prints precision and
# recall of pair 2's calls against its truth before and after filtering, and
# the AUC of our forest beside python3-sklearn's RandomForestClassifier (100
# trees, depth 15, trained on the rows the dump marks as training; a missing
# feature becomes -1e9, outside every feature's range): on pair 1's cutoff
# set, and on pair 2 (ours from ML_PROB; sklearn's on the same rows, dumped
# by a run over pair 2 with its truth).
#   bash bench/somforestfit_accuracy.sh [DATA_DIR]
# Environment: SIZE (reference bases, default 2000000), TDEPTH (40), NDEPTH
# (30), SEEDS (the pairs' seeds, default "41 42"), T (threads, 6).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/somforestfit_accuracy}
size=${SIZE:-2000000}
tdepth=${TDEPTH:-40}
ndepth=${NDEPTH:-30}
seeds=${SEEDS:-"41 42"}
t=${T:-6}
sk=/usr/bin/python3

bench_need samtools bcftools bgzip tabix dwgsim bwa python3
"$sk" -c 'import sklearn' 2>/dev/null || bench_fail "missing python3-sklearn"
bench_build olvex
olvex=$build/olvex
set -- $seeds
p1=$data/pair$1
p2=$data/pair$2
# The reference, made in a staging folder (output_staged, its argument).
make_ref() {
  bench_random_ref "$1/ref.fa" "$size" 149
  samtools faidx "$1/ref.fa"
  bwa index "$1/ref.fa" 2>/dev/null
}

# make_pair STAGE DIR SEED: haplotypes and truth of one pair, reads,
# alignment and calls, made for DIR (a folder in the data folder) in a
# folder of its name in STAGE (output_staged's staging folder); the reads
# are drawn in a scratch folder there, removed whole.
make_pair() {
  local dir=$1/${2##*/} seed=$3 h n scratch
  [ -r "$2/calls.vcf.gz.tbi" ] && return 0
  mkdir -p "$dir"
  scratch=$(bench_scratch "$dir")
  python3 - "$data/ref.fa" "$dir" "$seed" <<'PY'
import random, sys
ref_path, out, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
contigs, name = {}, None
for line in open(ref_path):
    if line.startswith('>'):
        name = line[1:].split()[0]
        contigs[name] = []
    else:
        contigs[name].append(line.strip())
contigs = {k: ''.join(v) for k, v in contigs.items()}
other = lambda b: rng.choice([c for c in 'ACGT' if c != b])
haps = {'A': {}, 'B': {}, 'S': {}, 'H': {}}
truth = []
def variant(seq, p, indel_share):
    if rng.random() >= indel_share:
        return (p, seq[p], other(seq[p]))
    if rng.random() < 0.5:
        return (p, seq[p:p + rng.randint(2, 5)], seq[p])
    return (p, seq[p], seq[p] + ''.join(rng.choice('ACGT') for _ in range(rng.randint(1, 4))))

def apply(seq, edits):
    s = list(seq)
    for p, r, alt in sorted(edits, reverse=True):
        s[p:p + len(r)] = list(alt)
    return ''.join(s)

for name, seq in contigs.items():
    used = []
    def free():
        while True:
            p = rng.randrange(100, len(seq) - 100)
            if all(abs(p - q) >= 30 for q in used):
                used.append(p)
                return p
    # Germline hets, 10 % of them indels, on one haplotype or the other.
    germ = {'A': [], 'B': []}
    for _ in range(len(seq) // 1000):
        germ[rng.choice('AB')].append(variant(seq, free(), 0.1))
    # Somatic, 20 % indels, on haplotype A.
    edits = sorted(variant(seq, free(), 0.2) for _ in range(len(seq) // 4000))
    half = edits[::2]
    haps['A'][name] = apply(seq, germ['A'])
    haps['B'][name] = apply(seq, germ['B'])
    haps['S'][name] = apply(seq, germ['A'] + edits)
    haps['H'][name] = apply(seq, germ['A'] + half)
    truth += [(name, p + 1, r, alt) for p, r, alt in edits]
for label, hap in haps.items():
    with open('%s/hap%s.fa' % (out, label), 'w') as f:
        for name, seq in hap.items():
            f.write('>%s\n' % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + '\n')
with open(out + '/truth.vcf', 'w') as f:
    f.write('##fileformat=VCFv4.2\n')
    for name, seq in contigs.items():
        f.write('##contig=<ID=%s,length=%d>\n' % (name, len(seq)))
    f.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
    for name, pos, r, alt in truth:
        f.write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n' % (name, pos, r, alt))
PY
  bcftools norm --no-version -f "$data/ref.fa" "$dir/truth.vcf" -Oz -o "$dir/truth.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$dir/truth.vcf.gz"
  # Reads: NAME:SM:haplotype share list (haplotype:percent).
  for spec in normal:N:A50,B50 tumor:T:S30,H20,B50; do
    IFS=: read -r name sm shares <<<"$spec"
    : >"$scratch/$name.1.fq"
    : >"$scratch/$name.2.fq"
    n=0
    for share in ${shares//,/ }; do
      h=${share:0:1}
      local pct=${share:1} depth
      depth=$([ "$name" = tumor ] && echo "$tdepth" || echo "$ndepth")
      n=$((n + 1))
      dwgsim -z "$((seed * 10 + n + ${#name}))" -N "$((size * depth * pct / 100 / 200))" -1 100 -2 100 -d 400 \
        -s 40 -e 0.004 -E 0.008 -r 0 -y 0 "$dir/hap$h.fa" "$scratch/$name$h" >/dev/null 2>&1
      gzip -dc "$scratch/$name$h.bwa.read1.fastq.gz" | sed "1~4s/^@/@$h/" >>"$scratch/$name.1.fq"
      gzip -dc "$scratch/$name$h.bwa.read2.fastq.gz" | sed "1~4s/^@/@$h/" >>"$scratch/$name.2.fq"
    done
    bwa mem -t "$t" -R "@RG\tID:$name\tSM:$sm" "$data/ref.fa" "$scratch/$name.1.fq" "$scratch/$name.2.fq" 2>/dev/null |
      samtools sort -@ 2 -T "$scratch/sort" -o "$dir/$name.bam" -
    samtools index "$dir/$name.bam"
  done
  rm -rf -- "$scratch"
  bcftools mpileup --threads 2 -a AD,DP -f "$data/ref.fa" "$dir/tumor.bam" "$dir/normal.bam" 2>/dev/null |
    bcftools call --threads 2 -mv 2>/dev/null |
    bcftools norm --no-version -f "$data/ref.fa" -m -any -Oz -o "$dir/calls.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$dir/calls.vcf.gz"
}

# The reference and the pairs are made once, as steps of the data folder's
# (bench_data_keep); a set made whole is only read.
if [ ! -r "$data/ref.fa.bwt" ] || [ ! -r "$p1/calls.vcf.gz.tbi" ] || [ ! -r "$p2/calls.vcf.gz.tbi" ]; then
  bench_data_keep "$data"
  if [ ! -r "$data/ref.fa.bwt" ]; then output_staged "$data" make_ref; fi
  output_staged "$data" make_pair "$p1" "$1"
  output_staged "$data" make_pair "$p2" "$2"
fi

bench_workdir
features='QUAL,DP,MQ,MQ0F,AD<0>[0],AD<0>[1],AD<1>[0],AD<1>[1],AD<0>[1]/(AD<0>[0]+AD<0>[1]+1),AD<1>[1]/(AD<1>[0]+AD<1>[1]+1)'
for k in 1 2; do
  dir=$([ $k = 1 ] && echo "$p1" || echo "$p2")
  cat >"$work/param$k.json" <<EOF
{"TruthVCF": "$dir/truth.vcf.gz", "InputVCF": "$dir/calls.vcf.gz", "Features": "$features",
 "Model_Params_File": "$work/model$k.bin", "Tuning_Info": "$work/tuning$k.txt"}
EOF
  "$olvex" -t "$t" -r "$data/ref.fa" --algo Somforestfit -p "$work/param$k.json" --dump_samples "$work/dump$k.tsv" \
    >/dev/null 2>"$work/err" || {
    tail -n 20 "$work/err" >&2
    bench_fail "Somforestfit on pair $k failed"
  }
done
"$olvex" -t "$t" -r "$data/ref.fa" --algo Somforest --vcf "$p2/calls.vcf.gz" --model "$work/model1.bin" \
  "$work/applied.vcf.gz" >/dev/null 2>"$work/err" || {
  tail -n 20 "$work/err" >&2
  bench_fail "Somforest failed"
}

# Precision and recall of pair 2's calls (all, then PASS only) against its
# truth, by exact CHROM, POS, REF and ALT.
pr() {
  bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$p2/truth.vcf.gz" >"$work/truth.txt"
  bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n' "$work/applied.vcf.gz" |
    awk -F'\t' -v kind="$1" -v pass="$2" 'NR == FNR { t[$1 FS $2 FS $3 FS $4] = 1; next }
      { snp = length($3) == 1 && length($4) == 1 }
      (kind == "SNP") != snp { next }
      pass && $5 != "PASS" { next }
      { n++; if (($1 FS $2 FS $3 FS $4) in t) { tp++; hit[$1 FS $2 FS $3 FS $4] = 1 } }
      END { for (k in t) { split(k, f, FS); s = length(f[3]) == 1 && length(f[4]) == 1;
              if ((kind == "SNP") == s) { m++ } }
            printf "%-5s %-9s calls %6d  true %5d  precision %.4f  recall %.4f\n", kind,
              pass ? "filtered" : "all", n, tp, n ? tp / n : 0, m ? tp / m : 0 }' "$work/truth.txt" -
}
for kind in SNP INDEL; do
  pr "$kind" 0
  pr "$kind" 1
done

bcftools query -f '%REF\t%ALT\t%INFO/ML_PROB\n' "$work/applied.vcf.gz" >"$work/applied.txt"
"$sk" - "$work/dump1.tsv" "$work/dump2.tsv" "$work/applied.txt" <<'PY'
import sys
import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_auc_score

def rows(path):
    out = {'SNP': [], 'INDEL': []}
    for line in open(path):
        c = line.rstrip('\n').split('\t')
        out[c[0]].append(c)
    return out

def matrix(rs):
    x = np.array([[float(v) for v in r[2:-2]] for r in rs], dtype=np.float64)
    return np.where(np.isnan(x), -1e9, x), np.array([int(r[1]) for r in rs])

d1, d2 = rows(sys.argv[1]), rows(sys.argv[2])
applied = {'SNP': [], 'INDEL': []}
for line in open(sys.argv[3]):
    r, a, p = line.rstrip('\n').split('\t')
    applied['SNP' if len(r) == 1 and len(a) == 1 else 'INDEL'].append(float(p))
for kind in ('SNP', 'INDEL'):
    train = [r for r in d1[kind] if r[-2] == 'training']
    cut = [r for r in d1[kind] if r[-2] == 'cutoff']
    xt, yt = matrix(train)
    forest = RandomForestClassifier(n_estimators=100, max_depth=15, min_samples_split=5, max_features='sqrt',
                                    n_jobs=6, random_state=149).fit(xt, yt)
    xc, yc = matrix(cut)
    ours_cut = roc_auc_score(yc, [float(r[-1]) for r in cut])
    sk_cut = roc_auc_score(yc, forest.predict_proba(xc)[:, 1])
    x2, y2 = matrix(d2[kind])
    assert len(applied[kind]) == len(y2), (kind, len(applied[kind]), len(y2))
    ours2 = roc_auc_score(y2, applied[kind])
    sk2 = roc_auc_score(y2, forest.predict_proba(x2)[:, 1])
    print('%-5s AUC pair 1 cutoff set (%d rows, %d true): ours %.4f sklearn %.4f; pair 2 (%d rows, %d true): '
          'ours %.4f sklearn %.4f' % (kind, len(yc), yc.sum(), ours_cut, sk_cut, len(y2), y2.sum(), ours2, sk2))
PY

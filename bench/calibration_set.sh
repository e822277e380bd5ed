#!/usr/bin/env bash
# Builds the calibration set once in DATA_DIR (default /work/benchdata/calib,
# not in the repository): a random reference of about 10 Mb (two contigs,
# a tenth of it diverged copies of other segments),
# dwgsim 2x150 pairs at 12x with its truth VCF, bwa mem, samtools sort and
# index; the unfiltered calls of freebayes and of `bcftools mpileup |
# bcftools call -mv`; the truth split by position into the resource (even
# POS: training, truth, prior 12) and the held-out sites (odd POS).
#   bash bench/calibration_set.sh [DATA_DIR]
# Files: ref.fa, reads.bam, truth.vcf.gz (every simulated site),
# resource.vcf.gz (even POS), heldout.vcf.gz (odd POS), freebayes.vcf.gz,
# bcftools.vcf.gz, each with its index. CORES (default 3-5) pins the tools.
# DATA_DIR is a new or empty folder, or one this script filled (a set made
# whole is only read); steps whose output an earlier run of it made are
# skipped. A folder that holds anything else (a user's ref.fa, a file
# changed since) is refused and kept (scripts/output_folder.sh). The road test builds further sets
# with SEED (default 81: the reference and the reads), DEPTH (12), READ_LEN
# (150), ERRORS (dwgsim's first- and second-read error rates, "0.005 0.01")
# and SIZE (bases, 10000000; three fifths on c1).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/calib}
cores=${CORES:-3-5}
jobs=3
pin=(taskset -c "$cores")
seed=${SEED:-81}
depth=${DEPTH:-12}
read_len=${READ_LEN:-150}
read -r err1 err2 <<<"${ERRORS:-0.005 0.01}"
size=${SIZE:-10000000}

for tool in dwgsim bwa samtools bcftools freebayes bgzip tabix taskset; do
  command -v "$tool" >/dev/null || bench_fail "missing $tool"
done
whole=1
for f in ref.fa.fai sim.mutations.vcf reads.bam.bai heldout.vcf.gz.tbi freebayes.vcf.gz.tbi bcftools.vcf.gz.tbi; do
  [ -s "$data/$f" ] || whole=0
done
if [ "$whole" = 0 ]; then
  take_output_folder --keep "$data" "data folder" "move it away, or name another data folder"
  data=$output_folder
fi
cd "$data"

# Each part is made once by a staged step (output_staged): its maker reads
# the parts made before in the data folder (the current folder) and writes
# what it makes into the step's staging folder, its argument, which goes
# into the data folder when the step ends.
make_ref() {
  /usr/bin/python3 - "$seed" "$size" "$1/ref.fa" <<'PY'
import random, sys
rng = random.Random(int(sys.argv[1]))
size = int(sys.argv[2])
# Random bases with diverged copies of other segments (about a tenth of the
# genome), so that some reads map ambiguously: mapping qualities vary and
# some calls are false.
contigs = []
for name, length in (('c1', size * 3 // 5), ('c2', size - size * 3 // 5)):
    contigs.append((name, [rng.choice('ACGT') for _ in range(length)]))
for _ in range(300 * size // 10000000):
    src = rng.choice(contigs)[1]
    dst = rng.choice(contigs)[1]
    n = rng.randint(1000, 5000)
    a = rng.randrange(len(src) - n)
    b = rng.randrange(len(dst) - n)
    divergence = rng.uniform(0.005, 0.04)
    for i in range(n):
        base = src[a + i]
        dst[b + i] = rng.choice('ACGT'.replace(base, '')) if rng.random() < divergence else base
with open(sys.argv[3], 'w') as out:
    for name, seq in contigs:
        out.write('>%s\n' % name)
        text = ''.join(seq)
        for i in range(0, len(text), 60):
            out.write(text[i:i + 60] + '\n')
PY
  samtools faidx "$1/ref.fa"
}
[ -s ref.fa.fai ] || output_staged "$data" make_ref

make_sim() {
  "${pin[@]}" dwgsim -z "$seed" -C "$depth" -1 "$read_len" -2 "$read_len" -d 400 -s 40 -e "$err1" -E "$err2" -r 0.001 -R 0.15 -y 0 ref.fa "$1/sim" \
    >"$1/dwgsim.log" 2>&1
}
[ -s sim.mutations.vcf ] || output_staged "$data" make_sim

# The aligner's index is made beside the reference once (in the staging
# folder, under the reference's name), then read where it lies.
make_reads() {
  local index=ref.fa
  if [ ! -s ref.fa.bwt ]; then
    index=$1/ref.fa
    "${pin[@]}" bwa index -p "$index" ref.fa >"$1/bwa_index.log" 2>&1
  fi
  "${pin[@]}" bwa mem -t "$jobs" -R '@RG\tID:sim\tSM:sim\tLB:sim\tPL:ILLUMINA' "$index" \
    sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>"$1/bwa_mem.log" |
    "${pin[@]}" samtools sort -@ 2 -m 512M -o "$1/reads.bam" -
  samtools index "$1/reads.bam"
}
[ -s reads.bam.bai ] || output_staged "$data" make_reads

# The truth as a sorted, indexed VCF; the resource holds the sites at even
# positions, the held-out sites are the odd ones.
make_truth() {
  bcftools sort -Oz -o "$1/truth.vcf.gz" sim.mutations.vcf
  tabix -f -p vcf "$1/truth.vcf.gz"
  bcftools view -i 'POS % 2 == 0' -Oz -o "$1/resource.vcf.gz" "$1/truth.vcf.gz"
  bcftools view -i 'POS % 2 == 1' -Oz -o "$1/heldout.vcf.gz" "$1/truth.vcf.gz"
  tabix -f -p vcf "$1/resource.vcf.gz"
  tabix -f -p vcf "$1/heldout.vcf.gz"
}
[ -s heldout.vcf.gz.tbi ] || output_staged "$data" make_truth

# freebayes in one process per region, joined in reference order.
make_freebayes() {
  local made=$1 regions=() pids=() files=() i=0 k name length half region pid f
  while read -r name length _; do
    half=$((length / 2))
    regions+=("$name:0-$half" "$name:$half-$length")
  done <ref.fa.fai
  for region in "${regions[@]}"; do
    "${pin[@]}" freebayes -f ref.fa -r "$region" reads.bam >"$made/fb.$i.vcf" 2>"$made/fb.$i.log" &
    pids+=($!)
    i=$((i + 1))
    if [ "${#pids[@]}" -ge "$jobs" ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  for ((k = 0; k < i; k++)); do files+=("$made/fb.$k.vcf"); done
  for f in "${files[@]}"; do bgzip -f "$f" && tabix -f -p vcf "$f.gz"; done
  # Regions share their edge base: a record there may appear twice.
  bcftools concat -a -D "${files[@]/%/.gz}" -Oz -o "$made/freebayes.vcf.gz"
  tabix -f -p vcf "$made/freebayes.vcf.gz"
}
[ -s freebayes.vcf.gz.tbi ] || output_staged "$data" make_freebayes

make_bcftools() {
  "${pin[@]}" bcftools mpileup --threads 2 -f ref.fa -a AD,DP,SP -Ou reads.bam 2>"$1/mpileup.log" |
    "${pin[@]}" bcftools call -mv -Oz -o "$1/bcftools.vcf.gz"
  tabix -f -p vcf "$1/bcftools.vcf.gz"
}
[ -s bcftools.vcf.gz.tbi ] || output_staged "$data" make_bcftools

echo "calibration set in $data:"
for f in truth resource heldout freebayes bcftools; do
  printf '  %-10s %8d records\n' "$f" "$(bcftools view -H "$f.vcf.gz" | wc -l)"
done

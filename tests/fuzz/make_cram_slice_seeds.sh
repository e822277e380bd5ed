#!/usr/bin/env bash
# Writes the seed corpus of the cram_slice harness (tests/fuzz/corpus/cram_slice):
# a few reads with substitutions, indels, clips, a pair, an unmapped read and
# aux fields over the harness's contig names, as CRAM files of several
# versions and options made by samtools.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/cram_slice
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
random.seed(5)
contigs = [("chr1", 6000), ("chr2", 3000)] + [("s%d" % i, 150) for i in range(30)]
seqs = {n: "".join(random.choice("ACGT") for _ in range(l)) for n, l in contigs}
with open(w + "/ref.fa", "w") as f:
    for n, l in contigs:
        f.write(">%s\n%s\n" % (n, seqs[n]))
q = lambda n: "".join(chr(35 + random.randrange(38)) for _ in range(n))
r1 = seqs["chr1"]
rows = [
    "p1\t99\tchr1\t101\t60\t10M2I20M3D18M\t=\t301\t250\t%s\t%s\tRG:Z:g\tXi:i:-7\tBc:B:s,1,-2"
    % (r1[100:110] + "TT" + r1[110:130] + r1[133:151], q(50)),
    "p1\t147\tchr1\t301\t60\t5S45M\t=\t101\t-250\t%s\t%s\tRG:Z:g" % ("ACGTA" + r1[300:345], q(50)),
    "x\t0\tchr1\t500\t30\t30M\t*\t0\t0\t%s\t*" % (r1[499:509] + "N" + r1[510:529]),
    "s\t16\ts3\t10\t20\t25M\t*\t0\t0\t%s\t%s\tXZ:Z:text" % (seqs["s3"][9:34], q(25)),
    "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGTNACGT\t%s" % q(9),
]
with open(w + "/in.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    for n, l in contigs:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (n, l))
    f.write("@RG\tID:g\tSM:x\n")
    f.write("\n".join(rows) + "\n")
PY
samtools faidx "$work/ref.fa"
make() {  # name options...
  local name=$1
  shift
  local args=()
  for o in "$@"; do args+=(--output-fmt-option "$o"); done
  samtools view --no-PG -C -T "$work/ref.fa" "${args[@]}" -o "$out/$name" "$work/in.sam"
}
make v30 version=3.0
make v21_bzip2 version=2.1 use_bzip2=1
make v30_multi_ref version=3.0 multi_seq_per_slice=1
make v20_noref version=2.0 no_ref=1
make v30_embed version=3.0 embed_ref=1 lossy_names=1

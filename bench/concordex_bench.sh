#!/usr/bin/env bash
# Times Concordex (one eval track, the comp tracks "dbsnp" and "truth") on a
# synthetic BGZF call set of RECORDS (default 10^6) records of one sample,
# at -t 1 and -t 8, against `bcftools stats` of the call set with the truth
# file. Prints wall time, CPU time (user + sys) and peak memory of each and
# the olvex/bcftools wall ratio (the goal at -t 8: 1 or below). Before any
# time is printed the report's "all" rows are held against the peer's
# counts: SNPs, MNPs, indels, multi-allelic SNP sites, transitions and
# transversions, the indel length distribution up to 10, and the records
# found in both files.
#   bash bench/concordex_bench.sh [DATA_DIR]
# DATA_DIR (default /work/benchdata/concordex, not in the repository) gets
# the reference and the three call sets once. The call set holds biallelic
# SNPs, MNPs, insertions and deletions of up to 10 bases and multi-allelic
# SNPs, so that both tools count them by the same rules; the truth shares
# about 60 % of its records, has a longer deletion at some of their starts
# and records of its own. (Concordex also finds a call concordant with a
# truth record whose REF and ALT are swapped, or with a multi-allelic one
# holding all its alleles, where bcftools sees two records: the data has
# neither.)
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/concordex}
records=${RECORDS:-1000000}
threads=${THREADS:-"1 8"}

bench_need samtools bcftools bgzip tabix python3

# The set, made once in a data folder of its own (bench_make_data).
make_set() {
  local data=$1 # the staging folder bench_make_data hands the set's maker
  python3 - "$data" "$records" <<'PY'
import random, sys
rng = random.Random(84)
data, records = sys.argv[1], int(sys.argv[2])
contigs = [('c%d' % (i + 1), records * 25) for i in range(4)]
with open(data + '/ref.fa', 'w') as out:
    for name, length in contigs:
        out.write('>%s\n' % name)
        out.write(('N' * 60 + '\n') * (length // 60))
head = '##fileformat=VCFv4.2\n' + ''.join('##contig=<ID=%s,length=%d>\n' % (n, l // 60 * 60) for n, l in contigs)
head += '##FILTER=<ID=LowQual,Description="Low quality">\n'
head += '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
head += '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
files = {k: open('%s/%s.vcf' % (data, k), 'w') for k in ('calls', 'truth', 'dbsnp')}
files['calls'].write(head + '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n')
for k in ('truth', 'dbsnp'):
    files[k].write(head + '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
B = 'ACGT'
def alleles():
    ref = rng.choice(B)
    k = rng.random()
    if k < 0.80:
        return ref, rng.choice([b for b in B if b != ref])
    if k < 0.88:
        return ref, ref + ''.join(rng.choice(B) for _ in range(rng.randint(1, 10)))
    if k < 0.95:
        return ref + ''.join(rng.choice(B) for _ in range(rng.randint(1, 10))), ref
    if k < 0.97:
        r = ref + rng.choice(B)
        return r, ''.join(rng.choice([b for b in B if b != c]) for c in r)
    x, y = rng.sample([b for b in B if b != ref], 2)
    return ref, x + ',' + y
per = records // len(contigs)
for name, length in contigs:
    pos = 50
    for k in range(per):
        pos += rng.randint(10, 40)
        ref, alt = alleles()
        gt = rng.choice(['0/1', '0/1', '1/1', '0|1', './.', '0/0'])
        if ',' in alt:
            gt = rng.choice(['1/2', '0/1', '2/2'])
        filt = 'PASS' if rng.random() < 0.9 else 'LowQual'
        files['calls'].write('%s\t%d\t.\t%s\t%s\t50\t%s\t.\tGT:DP\t%s:%d\n' % (
            name, pos, ref, alt, filt, gt, rng.randint(1, 60)))
        u = rng.random()
        if u < 0.6:
            files['truth'].write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n' % (name, pos, ref, alt))
        elif u < 0.65:
            # Another record at the start: a deletion longer than any call,
            # so that no allele of it is one of the call's.
            r = ref + ''.join(rng.choice(B) for _ in range(11))
            files['truth'].write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n' % (name, pos, r, ref))
        if rng.random() < 0.5:
            files['dbsnp'].write('%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n' % (name, pos, k, ref, alt))
        if rng.random() < 0.1:
            pos += 3
            r, a = alleles()
            files['truth'].write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n' % (name, pos, r, a))
            pos += len(r)
        pos += len(ref)
PY
  samtools faidx "$data/ref.fa"
  for f in calls truth dbsnp; do
    bgzip -f "$data/$f.vcf"
    tabix -f -p vcf "$data/$f.vcf.gz"
  done
}
if [ ! -r "$data/dbsnp.vcf.gz.tbi" ]; then
  bench_make_data "$data" make_set
fi

bench_build olvex
olvex=$build/olvex
bench_workdir

peer() {
  bcftools stats "$data/calls.vcf.gz" "$data/truth.vcf.gz" >"$work/peer.txt"
}
ours() {
  "$olvex" -t "$1" -r "$data/ref.fa" --algo Concordex --eval "$data/calls.vcf.gz" --dbsnp "$data/dbsnp.vcf.gz" \
    --name truth --comp "$data/truth.vcf.gz" "$work/report.txt"
}
export -f peer ours
export olvex data work

# The peer's counts of the call set (its records of set 0, only in the call
# set, and of set 2, in both files) in one line.
peer_counts() {
  awk 'BEGIN { FS = "\t" }
    $1 == "SN" && ($2 == 0 || $2 == 2) { sn[$3] += $4 }
    $1 == "SN" && $2 == 2 && $3 == "number of records:" { both = $4 }
    $1 == "TSTV" && ($2 == 0 || $2 == 2) { ts += $3; tv += $4 }
    $1 == "IDD" && ($2 == 0 || $2 == 2) { idd[$3] += $4; indels += $4 }
    END {
      printf "snp %d mnp %d indel %d multisnp %d ts %d tv %d both %d idd", sn["number of SNPs:"],
        sn["number of MNPs:"], sn["number of indels:"], sn["number of multiallelic SNP sites:"], ts, tv, both
      for (d = -10; d <= 10; d++) if (d != 0) printf " %.2f", idd[d] / indels
      printf "\n"
    }' "$1"
}
# The same counts from the report's rows truth/eval/none/all.
our_counts() {
  awk 'BEGIN { FS = "\t" }
    /^#/ || NF == 0 { next }
    !($1 in col) { for (i = 1; i <= NF; i++) col[$1, $i] = i; col[$1] = 1; next }
    $2 == "truth" && $5 == "all" {
      if ($1 == "IndelLengthHistogram") { freq = freq " " $col[$1, "Freq"]; next }
      for (k in col) { split(k, p, SUBSEP); if (p[1] == $1 && p[2] != "") v[$1 "." p[2]] = $col[k] }
    }
    END {
      printf "snp %d mnp %d indel %d multisnp %d ts %d tv %d both %d idd%s\n", v["CountVariants.nSNPs"],
        v["CountVariants.nMNPs"], v["CountVariants.nInsertions"] + v["CountVariants.nDeletions"],
        v["MultiallelicSummary.nMultiSNPs"], v["TiTvConcordex.nTi"] + v["MultiallelicSummary.nTi"],
        v["TiTvConcordex.nTv"] + v["MultiallelicSummary.nTv"], v["CompOverlap.nConcordant"], freq
    }' "$1"
}

bench_timed bash -c peer >/dev/null
peer_sum=$(peer_counts "$work/peer.txt")
echo "bcftools stats: $peer_sum"
read -r peer_wall peer_cpu peer_mb < <(bench_timed bash -c peer)
printf '%-24s wall %7.2f s  cpu %7.2f s  peak %6d MB\n' "bcftools stats" "$peer_wall" "$peer_cpu" "$peer_mb"
for t in $threads; do
  bench_timed bash -c "ours $t" >/dev/null
  bench_same "counts at -t $t" "$(our_counts "$work/report.txt")" "$peer_sum"
  read -r wall cpu mb < <(bench_timed bash -c "ours $t")
  ratio=$(awk -v a="$wall" -v b="$peer_wall" 'BEGIN { printf "%.2f", a / b }')
  printf '%-24s wall %7.2f s  cpu %7.2f s  peak %6d MB  wall ratio %s\n' "olvex Concordex -t $t" "$wall" "$cpu" \
    "$mb" "$ratio"
done

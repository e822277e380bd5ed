#!/usr/bin/env bash
# The assembly caller's active regions on a simulated genome: a random
# reference of SIZE bases (default 10 Mb, two contigs), dwgsim pairs of 2x100
# at DEPTH (default 30x) with SNPs and short indels, bwa mem, samtools sort
# (the data of pileupcall_bench.sh, shared through DATA_DIR).
#   olvex -t N --traverse_param T --algo Assemcall --bam_output hap.bam
# (N in THREADS, default "1 2 8"; T in TRAVERSE, default 100000/1000, so
# that a small genome still gives every thread shards to work on).
# Checked first: samtools quickcheck and samtools index accept every hap.bam;
# its header has the caller's @PG line; every HAPLOTYPE record carries ZH
# and every read ZH and ZR; with the pair-HMM engine pinned (phmm) the
# records are the same for every thread count.
# Printed per thread count: wall, CPU and peak memory; regions per second
# of assembly (assembled regions over the wall time of "assemble_region",
# "fg_assemble" and "trim_region" summed over threads, per thread); read
# clips x haplotypes per second of the likelihood stage ("pairhmm"); how
# the time splits between assembly, pair-HMM and realignment; the scaling
# against one thread. Then the truth check: the share of the simulated SNPs
# and indels (split and left-aligned) that some assembled haplotype carries,
# which bounds the caller's recall.
#   bash bench/assemcall_region_bench.sh [DATA_DIR]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
data=${1:-/work/benchdata/pileupcall}
size=${SIZE:-10000000}
depth=${DEPTH:-30}
threads=${THREADS:-"1 2 8"}
engine=${PHMM:-fhravx}
traverse=${TRAVERSE:-100000/1000}

bench_need samtools bcftools tabix bwa dwgsim /usr/bin/python3

bench_sim_genome "$data" "$size" "$depth"

bench_build olvex
olvex=$build/olvex
bench_workdir
ref=$data/ref.fa
bam=$data/sim.bam

# The calls of a timer in the profile ("NAME: N calls ..." lines).
timer_calls() {
  awk -v name="$2:" '$NF == "real" && $(NF - 8) == name { print $(NF - 7); exit }' "$1"
}

first=""
for t in $threads; do
  hap=$work/hap.$t.bam
  read -r wall cpu mb < <(bench_timed env phmm="$engine" "$olvex" -t "$t" --traverse_param "$traverse" -r "$ref" -i "$bam" --algo Assemcall \
    --bam_output "$hap" "$work/out.$t.vcf.gz")
  cp "$work/err" "$work/err.$t"
  bench_check_hapbam "$hap" zelkorin-Assemcall
  samtools view "$hap" | md5sum | cut -d' ' -f1 > "$work/sum.$t"
  if [ -z "$first" ]; then
    first=$t
    n_cells=$(bench_hapbam_cells "$hap")
  else
    bench_same "hap.bam records of -t $t and -t $first" "$(cat "$work/sum.$t")" "$(cat "$work/sum.$first")"
  fi
  asm=$(bench_timer_sum "$work/err.$t" "assemble_region fg_assemble trim_region")
  regions=$(timer_calls "$work/err.$t" trim_region)
  phmm=$(bench_timer_sum "$work/err.$t" "pairhmm")
  realign=$(bench_timer_sum "$work/err.$t" "realign")
  [ "$t" = "$first" ] && base_wall=$wall
  awk -v t="$t" -v w="$wall" -v c="$cpu" -v m="$mb" -v a="$asm" -v n="${regions:-0}" -v p="$phmm" -v r="$realign" \
    -v x="$n_cells" -v b="$base_wall" 'BEGIN {
    printf "-t %d: %.2fs wall, %.2fs cpu, %d MB; %.2f x the speed of -t 1\n", t, w, c, m, b / w
    if (a > 0) printf "  assembly: %d regions, %.0f regions/s per thread (%.2fs over all threads)\n", n, n / a, a
    if (p > 0) printf "  pair-HMM: %.0f clips x haplotypes, %.0f per second per thread (%.2fs over all threads)\n", x, x / p, p
    if (r > 0) printf "  realignment: %.2fs over all threads\n", r
    s = a + p + r
    if (s > 0) printf "  split: assembly %.0f%%, pair-HMM %.0f%%, realignment %.0f%%\n", 100 * a / s, 100 * p / s, 100 * r / s
  }'
done

# The truth check: the events of every HAPLOTYPE record against the
# reference, left-aligned and split by bcftools like the truth.
/usr/bin/python3 - "$work/hap.$first.bam" "$ref" "$work/haps.vcf" <<'PY'
import sys
import pysam
bam, ref_path, out = sys.argv[1:]
ref = pysam.FastaFile(ref_path)
events = set()
with pysam.AlignmentFile(bam) as f:
    for r in f:
        if r.query_name != 'HAPLOTYPE':
            continue
        contig, pos, q, seq = r.reference_name, r.reference_start, 0, r.query_sequence
        for op, n in r.cigartuples:
            if op == 0:
                rb = ref.fetch(contig, pos, pos + n)
                for i in range(n):
                    if seq[q + i] != rb[i] and rb[i] in 'ACGT':
                        events.add((contig, pos + i + 1, rb[i], seq[q + i]))
                pos += n
                q += n
            elif op == 1:
                if pos > 0:
                    a = ref.fetch(contig, pos - 1, pos)
                    events.add((contig, pos, a, a + seq[q:q + n]))
                q += n
            elif op == 2:
                if pos > 0:
                    a = ref.fetch(contig, pos - 1, pos + n)
                    events.add((contig, pos, a, a[0]))
                pos += n
            elif op == 4:
                q += n
with open(out, 'w') as o:
    o.write('##fileformat=VCFv4.2\n')
    for name in ref.references:
        o.write('##contig=<ID=%s,length=%d>\n' % (name, ref.get_reference_length(name)))
    o.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
    for c, p, a, b in sorted(events, key=lambda e: (ref.references.index(e[0]), e[1])):
        o.write('%s\t%d\t.\t%s\t%s\t.\t.\t.\n' % (c, p, a, b))
PY
norm() { bcftools norm --no-version -m -any -f "$ref" "$1" 2>/dev/null | bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n'; }
norm "$work/haps.vcf" | sort -u > "$work/haps.txt"
norm "$data/sim.mutations.vcf" | sort -u > "$work/truth.txt"
awk 'NR == FNR { have[$0] = 1; next }
  { kind = length($3) == length($4) ? "SNP" : "indel"; n[kind]++; if ($0 in have) found[kind]++ }
  END { for (k in n) printf "truth %ss in some haplotype: %d of %d (%.2f%%)\n", k, found[k], n[k], 100 * found[k] / n[k] }' \
  "$work/haps.txt" "$work/truth.txt"

#!/usr/bin/env bash
# CRAM input against samtools, on about 2 M simulated reads (the simulated
# fixture copied COPIES=72 times, written as CRAM 3.0 by samtools and
# indexed), for N = 1 and 8 threads (THREADS):
#   - the whole copy: `olvex -t N -r REF -i in.cram --algo Bamsink out.bam`
#     against `samtools view -@N -T REF -b -o out.bam in.cram` followed by
#     `samtools index -@N out.bam`;
#   - REGIONS=10000 random 1 kb regions: olvex's copy with `--interval
#     regions.bed` against `samtools view -@N -M -L regions.bed -T REF -b`.
# Both sides must write the same records (counted by samtools) before any
# time is printed. Prints wall and CPU seconds of the best of ROUNDS runs,
# the ratios samtools/olvex (above 1: olvex is faster) and, for the regions,
# containers and slices read per region (cram_dumpstat).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
copies=${COPIES:-72}
rounds=${ROUNDS:-2}
threads=${THREADS:-"1 8"}
nregions=${REGIONS:-10000}
if [ -n "${CRAM_READ_OLVEX:-}" ]; then
  olvex=$CRAM_READ_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi

bench_workdir
bench_sim_copies_cram "$copies" "$work"
samtools index "$work/big.cram"
ref=$work/ref.fa
in=$work/big.cram

# Random 1 kb regions over the contigs, sorted and merged as a BED file.
awk -v n="$nregions" 'BEGIN { srand(17) } { name[NR] = $1; len[NR] = $2 } END {
  for (i = 0; i < n; i++) {
    k = int(rand() * NR) + 1
    if (len[k] <= 1000) continue
    s = int(rand() * (len[k] - 1000))
    print name[k] "\t" s "\t" s + 1000
  }
}' "$ref.fai" | sort -k1,1V -k2,2n >"$work/regions.bed"

count() { samtools view -c -T "$ref" "$1"; }

echo "input: $(count "$in") records in $(stat -c %s "$in") bytes; $(wc -l <"$work/regions.bed") regions"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for n in $threads; do
  # Whole copy.
  bench_best w_ours wall "$rounds" "$olvex" -t "$n" -r "$ref" -i "$in" --algo Bamsink "$work/ours.bam"
  bench_best c_ours cpu 1 "$olvex" -t "$n" -r "$ref" -i "$in" --algo Bamsink "$work/ours.bam"
  peer() { samtools view -@"$n" --no-PG -T "$ref" -b -o "$work/theirs.bam" "$in" && samtools index -@"$n" "$work/theirs.bam"; }
  bench_best w_them wall "$rounds" peer
  bench_best c_them cpu 1 peer
  bench_same "records of the copy" "$(count "$work/ours.bam")" "$(count "$work/theirs.bam")"

  # Regions.
  bench_best rw_ours wall "$rounds" "$olvex" -t "$n" -r "$ref" -i "$in" --interval "$work/regions.bed" \
    --algo Bamsink "$work/ours_r.bam"
  bench_best rc_ours cpu 1 "$olvex" -t "$n" -r "$ref" -i "$in" --interval "$work/regions.bed" \
    --algo Bamsink "$work/ours_r.bam"
  rpeer() { samtools view -@"$n" --no-PG -M -L "$work/regions.bed" -T "$ref" -b -o "$work/theirs_r.bam" "$in"; }
  bench_best rw_them wall "$rounds" rpeer
  bench_best rc_them cpu 1 rpeer
  bench_same "records of the regions" "$(count "$work/ours_r.bam")" "$(count "$work/theirs_r.bam")"
  cram_dumpstat=1 BAMCACHE_DUMPSTAT=1 "$olvex" -t "$n" -r "$ref" -i "$in" --interval "$work/regions.bed" \
    --algo Bamsink "$work/ours_r.bam" 2>"$work/stat" >/dev/null
  per_region=$(awk -v r="$(wc -l <"$work/regions.bed")" '/^cram stat:/ { split($4, a, "/"); c += a[1]; s += a[2] }
    END { printf "%.2f containers %.2f slices", c / r, s / r }' "$work/stat")
  # Slices decoded in all and index positionings: with more threads, shards
  # handed to other threads (a group's first shard, stolen shards) start
  # with an index positioning that decodes their slice once more.
  totals=$(awk '/^cram stat:/ { split($4, a, "/"); s += a[2] } /^CRAMImpl::seek:/ { q += $2 }
    END { printf "%d slices decoded, %d index positionings", s, q }' "$work/stat")

  awk -v n="$n" -v wo="$w_ours" -v co="$c_ours" -v wt="$w_them" -v ct="$c_them" \
    -v rwo="$rw_ours" -v rco="$rc_ours" -v rwt="$rw_them" -v rct="$rc_them" -v pr="$per_region" \
    -v tot="$totals" 'BEGIN {
    printf "-t %d whole copy: olvex %6.2f s wall %6.2f s CPU; samtools view+index %6.2f s wall %6.2f s CPU; ratio wall %.2f CPU %.2f\n", n, wo, co, wt, ct, wt / wo, ct / co
    printf "-t %d regions:    olvex %6.2f s wall %6.2f s CPU; samtools view -M -L  %6.2f s wall %6.2f s CPU; ratio wall %.2f CPU %.2f; olvex reads %s per region (%s)\n", n, rwo, rco, rwt, rct, rwt / rwo, rct / rco, pr, tot
  }'
done

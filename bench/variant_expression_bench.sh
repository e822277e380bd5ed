#!/usr/bin/env bash
# Ten typical feature expressions (TLOD/(NLOD+1), AF<0>-AF<1>, AD<0>[1],
# QUAL, DP, ...) over RECORDS (default 100 k) tumor/normal records, against
# `bcftools query` extracting the same fields from the same file. The values
# of every record must equal those computed from bcftools query's output
# before anything is timed.
#   - end to end, best of REPEAT (default 3) CPU times (user + system; the
#     machine is shared): our driver reading the indexed file through the
#     VCF cache and evaluating the ten values, beside bcftools query reading
#     and printing the fields they use;
#   - evaluation alone (Google Benchmark, median of REPEAT): records per
#     second of CPU time on the cache's events, on records made from them,
#     and the making of those records alone; and per thread of real time
#     with 6 threads evaluating at once.
# Ratios are ours/peer in records per second (above 1: olvex is faster).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
repeat=${REPEAT:-3}
records=${RECORDS:-100000}
bench_need bcftools bgzip tabix

bench_build variant_expression_bench
driver=$build/bench/variant_expression_bench

bench_workdir

# Tumor/normal records shaped like a somatic caller's: a dozen INFO items
# (a flag among them) and ten FORMAT keys per sample.
python3 - "$records" > "$work/calls.vcf" <<'PY'
import random, sys
n = int(sys.argv[1])
rng = random.Random(17)
print("##fileformat=VCFv4.2")
for c in ("chr1", "chr2"):
    print("##contig=<ID=%s,length=200000000>" % c)
for key, num, typ in (("DP", "1", "Integer"), ("ECNT", "1", "Integer"), ("TLOD", "1", "Float"),
                      ("NLOD", "1", "Float"), ("MQ", "1", "Float"), ("FS", "1", "Float"),
                      ("SOR", "1", "Float"), ("HCNT", "1", "Integer"), ("MAX_ED", "1", "Integer"),
                      ("MIN_ED", "1", "Integer"), ("RPA", "R", "Integer"), ("STR", "0", "Flag")):
    print('##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, num, typ, key))
for key, num, typ in (("GT", "1", "String"), ("AD", "R", "Integer"), ("AF", "A", "Float"),
                      ("ALT_F1R2", "1", "Integer"), ("ALT_F2R1", "1", "Integer"), ("DP", "1", "Integer"),
                      ("FOXOG", "1", "Float"), ("QSS", "R", "Integer"), ("REF_F1R2", "1", "Integer"),
                      ("REF_F2R1", "1", "Integer")):
    print('##FORMAT=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, num, typ, key))
print("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL")
pos = {"chr1": 0, "chr2": 0}
for i in range(n):
    c = "chr1" if i < n // 2 else "chr2"
    pos[c] += rng.randint(1, 3000)
    ref, alt = rng.sample("ACGT", 2)
    def sample(vaf):
        dp = rng.randint(10, 200)
        a = int(dp * vaf)
        return "%s:%d,%d:%.3f:%d:%d:%d:%.3f:%d,%d:%d:%d" % (
            "0/1" if a else "0/0", dp - a, a, a / dp, a // 2, a - a // 2, dp, rng.random(),
            (dp - a) * 30, a * 30, (dp - a) // 2, dp - a - (dp - a) // 2)
    t, nrm = sample(rng.random()), sample(rng.random() * 0.05)
    info = "DP=%d;ECNT=%d;HCNT=%d;MAX_ED=%d;MIN_ED=%d;NLOD=%.2f;TLOD=%.2f;MQ=%.2f;FS=%.3f;SOR=%.3f;RPA=%d,%d%s" % (
        rng.randint(20, 400), rng.randint(1, 5), rng.randint(0, 9), rng.randint(0, 50), rng.randint(0, 50),
        rng.uniform(0, 40), rng.uniform(0, 300), rng.uniform(20, 60), rng.uniform(0, 60), rng.uniform(0, 5),
        rng.randint(1, 9), rng.randint(1, 9), ";STR" if rng.random() < 0.1 else "")
    print("%s\t%d\t.\t%s\t%s\t%.2f\tPASS\t%s\tGT:AD:AF:ALT_F1R2:ALT_F2R1:DP:FOXOG:QSS:REF_F1R2:REF_F2R1\t%s\t%s" % (
        c, pos[c], ref, alt, rng.uniform(1, 1000), info, t, nrm))
PY
bgzip -f "$work/calls.vcf"
tabix -f -p vcf "$work/calls.vcf.gz"
vcf=$work/calls.vcf.gz

query=(bcftools query -f '%QUAL\t%INFO/TLOD\t%INFO/NLOD\t%INFO/DP\t%INFO/MQ\t%INFO/FS\t%INFO/SOR\t%INFO/ECNT[\t%AD\t%AF\t%DP]\n' "$vcf")

# The ten values from bcftools query's fields, computed as the expressions
# read them.
"${query[@]}" | awk -F'\t' '{
  split($9, t, ","); split($12, n, ",");
  printf "%.10g\t%.10g\t%.10g\t%.10g\t%.10g\t%.10g\t%.10g\t%.10g\t%.10g\t%.10g\n",
    $2 / ($3 + 1), $10 - $13, t[2], $1, $4, n[2], $5, t[2] / ($11 + 1), $6 + $7, $8
}' > "$work/peer.values"
"$driver" values "$vcf" > "$work/our.values"
bench_same "values of $records records" "$(md5sum < "$work/our.values")" "$(md5sum < "$work/peer.values")"
[ "$(wc -l < "$work/our.values")" -eq "$records" ] || bench_fail "not every record was evaluated"

bench_best to cpu "$repeat" "$driver" read "$vcf"
bench_best tp cpu "$repeat" "${query[@]}"

"$driver" "$vcf" --benchmark_repetitions="$repeat" --benchmark_report_aggregates_only=true > "$work/gbench.out"
rate() { awk -v n="$1" '$1 == "rate" && $2 == n { print $3 }' "$work/gbench.out"; }
event1=$(rate "BM_Event")
event6=$(rate "BM_Event/real_time/threads:6")
record=$(rate "BM_RecordFromEvent")
making=$(rate "BM_TextToRecord")
[ -n "$event1" ] && [ -n "$event6" ] && [ -n "$record" ] && [ -n "$making" ] || bench_fail "missing benchmark rates"

peer_rate=$(awk -v r="$records" -v t="$tp" 'BEGIN { printf "%.0f", r / t }')
ratio() { awk -v a="$1" -v b="$peer_rate" 'BEGIN { printf "%.2f", a / b }'; }
echo "$records records, 10 expressions; end to end best of $repeat CPU times, evaluation median of $repeat"
printf "%-44s %14s %8s\n" "" "records/s" "ratio"
printf "%-44s %14s %8s\n" "bcftools query (read, print the fields)" "$peer_rate" "1.00"
ours_e2e=$(awk -v r="$records" -v t="$to" 'BEGIN { printf "%.0f", r / t }')
printf "%-44s %14s %8s\n" "olvex end to end (read, evaluate)" "$ours_e2e" "$(ratio "$ours_e2e")"
printf "%-44s %14.0f %8s\n" "event form, 1 thread" "$event1" "$(ratio "$event1")"
printf "%-44s %14.0f %8s\n" "event form, 6 threads, per thread (real time)" "$event6" "$(ratio "$event6")"
printf "%-44s %14.0f %8s\n" "record form incl. textToVcfRecord, 1 thread" "$record" "$(ratio "$record")"
printf "%-44s %14.0f %8s\n" "textToVcfRecord alone, 1 thread" "$making" "$(ratio "$making")"

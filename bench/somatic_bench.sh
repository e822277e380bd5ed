#!/usr/bin/env bash
# Somapile's calls against planted somatic variants (bench_sim_somatic: one
# contig per VAF bin, germline het and hom SNPs and indels in both normal
# haplotypes), per seed and tumor depth:
# 1. recall per VAF bin of the SNVs and precision of the PASS records, for
#    Somapile and for the peer: bcftools mpileup -a AD,ADF,ADR of both BAMs
#    with a simple tumor/normal filter (tumor alt reads >= 3 and alt fraction
#    >= 3 %, normal alt reads 0, normal depth >= 8). Truth and calls are
#    normalised with bcftools norm -m -any -f ref.fa and matched on CHROM,
#    POS, REF and ALT;
#    The peer is also scored at tumor alt reads >= 4, 5 and 6, so that the
#    recalls can be compared at equal precision;
# 2. every planted SNV's outcome recomputed from the reads by
#    bench/somatic_trace.py (stage-1 fraction, initial LOD, the stage-3
#    LODs and failure reasons) must equal Somapile's; the outcome groups per
#    VAF bin are printed;
# 3. wall, CPU seconds and peak memory of Somapile at -t 1 and -t 8 and of
#    the peer, with the ratios, and the shares of the stage timers;
# 4. Somassem2: its VCF checked (bcftools norm -c e finds every REF, tabix
#    indexes it, the records of -t 1 and -t 8 equal; shard sizes 10 kb to
#    1 Mb each sorted, indexable, without a record twice, and how many
#    records differ from the 1 Mb run), the posterior rounds of the evidence
#    per scored site (mean and maximum), SNV and indel recall
#    per VAF bin and precision over all records and over TLOD >= 6.3, the
#    peer's indels under the same filter, and wall, CPU and peak memory at
#    -t 1 and -t 8 against the peer and Somapile; SNV recall and precision
#    at TLOD cuts from 3 to 10 beside the peer at tumor alt reads >= 3 to 6,
#    and per planted SNV a peer filter calls and Somassem2 misses at
#    TLOD >= 6.3 the stage that lost it (bench/somassem2_misses.py).
# 5. Somassem: its VCF checked (bcftools view and norm -c e, tabix, the
#    records of -t 1 and -t 8 equal), SNV and indel recall per VAF bin and
#    precision of its PASS records, wall, CPU and peak memory at -t 1 and
#    -t 8 against the peer and Somassem2, the call_region timer's share.
# 6. Somscan (its small-variant half, --disable_detector sv): its VCF checked
#    as Somassem's, SNV and indel F1 per VAF bin of its PASS records beside
#    the peer's and freebayes' (the tumor's calls with the normal's removed
#    by bcftools isec), wall, CPU and peak memory at -t 1 and -t 8 against
#    freebayes on the tumor BAM, and the shares of the timers "pairhmm",
#    "assemble_region", "realign" and "call_region" of the -t 1 run; beside
#    the default run a --syn_mode run (-t 8), its VCF read by bcftools view
#    and indexed by tabix, and for both runs the PASS records with SNV and
#    indel recall per VAF bin and precision; then every planted SNV at VAF
#    0.1 and above that the default run misses, each ALT read followed
#    through Somscan's debug lines to the rule that lost the call
#    (bench/somscan_misses.py).
#   bash bench/somatic_bench.sh [DATA_ROOT]
# SECTIONS (default "somapile somassem2 somassem somscan"): the callers to run,
# sections 1 to 3, 4, 5 and 6; the peer runs always.
# SEEDS (default "11 12"), TDEPTHS (default "60 100"), NDEPTH (30), SIZE (200000 bases per bin),
# ERRORS (default "0.002:0.004"): error profiles, dwgsim's base error rates at
# the first and the last base of a read (bench_sim_somatic's SIM_ERRORS); a
# profile other than the default gets its own data directory.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
root=${1:-/work/benchdata/somatic_planted}
seeds=${SEEDS:-11 12} tdepths=${TDEPTHS:-60 100} ndepth=${NDEPTH:-30} size=${SIZE:-200000}
vafs="0.03 0.05 0.1 0.2 0.3 0.5"
sections=${SECTIONS:-somapile somassem2 somassem somscan}
for section in $sections; do
  case $section in
    somapile | somassem2 | somassem | somscan) ;;
    *) echo "somatic_bench: unknown section $section" >&2; exit 2 ;;
  esac
done
want() { [[ " $sections " == *" $1 "* ]]; }
bench_need samtools bcftools tabix dwgsim bwa freebayes
if [ -n "${SOMATIC_BENCH_OLVEX:-}" ]; then
  olvex=$SOMATIC_BENCH_OLVEX
else
  bench_build olvex
  olvex=$build/olvex
fi
bench_workdir

snvs() {  # VCF REF: CHROM POS REF ALT of its SNVs after splitting and left-aligning
  typed "$1" "$2" snps
}
typed() {  # VCF REF TYPE: CHROM POS REF ALT of its variants of bcftools type TYPE (snps, indels)
  bcftools norm --no-version -m -any -f "$2" "$1" 2>/dev/null | bcftools view --no-version -H -v "$3" - |
    cut -f1,2,4,5 | sort -u
}
score() {  # NAME TRUTH CALLS: precision and recall per VAF bin (contig)
  awk -F '\t' -v caller="$1" '
    FNR == NR { truth[$1 "\t" $2 "\t" $3 "\t" $4] = 1; bin[$1]++; next }
    { n++; if (($1 "\t" $2 "\t" $3 "\t" $4) in truth) { tp++; hit[$1]++ } }
    END {
      printf "%s: %d records, precision %.4f\n", caller, n, n ? tp / n : 0
      for (b in bin) printf "  %s recall %.3f (%d/%d)\n", b, hit[b] / bin[b], hit[b], bin[b] | "sort" }' "$2" "$3"
}
f1() {  # NAME TRUTH CALLS: F1 per VAF bin (contig): precision over the calls on the bin's contig
  awk -F '\t' -v caller="$1" '
    FNR == NR { truth[$1 "\t" $2 "\t" $3 "\t" $4] = 1; bin[$1]++; next }
    { calls[$1]++; if (($1 "\t" $2 "\t" $3 "\t" $4) in truth) hit[$1]++ }
    END {
      for (b in bin) {
        p = calls[b] ? hit[b] / calls[b] : 0; r = hit[b] / bin[b]
        printf "  %s %s F1 %.3f (precision %.3f, recall %.3f)\n", caller, b, (p + r > 0 ? 2 * p * r / (p + r) : 0), p, r | "sort"
      } }' "$2" "$3"
}
peer_indel_filter() {  # MIN_ALT_READS: the peer's tumor/normal filter over the indel AD lines on stdin
  awk -F '\t' -v k="$1" '$4 != "<*>" && length($3) != length($4) {
    split($5, t, ","); split($6, n, ",");
    td = t[1] + t[2]; nd = n[1] + n[2];
    if (t[2] >= k && td > 0 && t[2] / td >= 0.03 && n[2] == 0 && nd >= 8) print $1 "\t" $2 "\t" $3 "\t" $4 }' |
    sort -u
}

for profile in ${ERRORS:-0.002:0.004}; do
  for seed in $seeds; do
    for tdepth in $tdepths; do
      data=$root/s${seed}_t${tdepth}
      [ "$profile" = 0.002:0.004 ] || data=${data}_e${profile/:/_}
      # shellcheck disable=SC2086
      SIM_ERRORS=${profile/:/ } bench_sim_somatic "$data" "$size" "$ndepth" "$tdepth" "$seed" $vafs
      ref=$data/ref.fa
      echo "== seed $seed tumor ${tdepth}x normal ${ndepth}x, base errors $profile"
      snvs "$data/somatic.vcf.gz" "$ref" >"$work/truth"
      typed "$data/somatic.vcf.gz" "$ref" indels >"$work/truth_indel"

      t() {  # NAME FUNCTION ARGS...: runs the function under /usr/bin/time into $work/NAME.time
        local name=$1
        shift
        /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" bash -c '"$@"' _ "$@"
      }
      ours() {
        "$olvex" -t "$1" --traverse_param 100000 -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
          --algo Somapile --tumor_sample T --normal_sample N --dbsnp "$data/germline.vcf.gz" \
          --call_stats_out "$work/cs.txt" "$work/calls.vcf.gz"
      }
      export -f ours
      export olvex ref data work
      if want somapile; then
        t ours8 ours 8 2>"$work/err8" || { tail "$work/err8" >&2; bench_fail "olvex failed"; }
        t ours1 ours 1 2>"$work/err1" || { tail "$work/err1" >&2; bench_fail "olvex failed"; }
        bcftools view --no-version -f PASS "$work/calls.vcf.gz" -Oz -o "$work/pass.vcf.gz"
        snvs "$work/pass.vcf.gz" "$ref" >"$work/ours"
      fi

      peer() {
        bcftools mpileup --no-version -f "$ref" -a AD,ADF,ADR -q 1 -Q 13 -d 100000 -Ou "$data/tumor.bam" \
          "$data/normal.bam" 2>/dev/null |
          bcftools norm --no-version -m -any -f "$ref" - 2>/dev/null |
          bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%AD\t]\n' - | tee "$work/peer_ad" | peer_filter 3
      }
      peer_filter() {  # MIN_ALT_READS: the peer's tumor/normal filter over the AD lines on stdin
        awk -F '\t' -v k="$1" '$4 != "<*>" && length($3) == 1 && length($4) == 1 {
          split($5, t, ","); split($6, n, ",");
          td = t[1] + t[2]; nd = n[1] + n[2];
          if (t[2] >= k && td > 0 && t[2] / td >= 0.03 && n[2] == 0 && nd >= 8) print $1 "\t" $2 "\t" $3 "\t" $4 }' |
          sort -u
      }
      export -f ours peer peer_filter
      export olvex ref data work
      t peer peer >"$work/peer"
      for k in 4 5 6; do peer_filter "$k" <"$work/peer_ad" >"$work/peer_alt$k"; done

      for caller in $(want somapile && echo ours) peer peer_alt4 peer_alt5 peer_alt6; do
        awk -F '\t' -v caller="$caller" '
          FNR == NR { truth[$1 "\t" $2 "\t" $3 "\t" $4] = 1; bin[$1]++; next }
          { n++; if (($1 "\t" $2 "\t" $3 "\t" $4) in truth) { tp++; hit[$1]++ } }
          END {
            printf "%s: %d PASS SNVs, precision %.4f\n", caller, n, n ? tp / n : 0
            for (b in bin) printf "  %s recall %.3f (%d/%d)\n", b, hit[b] / bin[b], hit[b], bin[b] }' \
          "$work/truth" "$work/$caller" | sort
      done
      awk '{ print }' "$data/bins.txt" | tr '\n' ' ' | sed 's/^/  bins (contig VAF): /;s/$/\n/'

      if want somassem2; then
        # Somassem2: SNVs and indels, over all records and those with TLOD >= 6.3,
        # against the peer (indels: the same filter over its indel lines).
        s2() {  # THREADS OUT
          "$olvex" -t "$1" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
            --algo Somassem2 --tumor_sample T --normal_sample N "$2"
        }
        export -f s2
        t s2_8 s2 8 "$work/s2_t8.vcf.gz" 2>"$work/s2err8" || { tail "$work/s2err8" >&2; bench_fail "Somassem2 failed"; }
        t s2_1 s2 1 "$work/s2_t1.vcf.gz" 2>"$work/s2err1" || { tail "$work/s2err1" >&2; bench_fail "Somassem2 failed"; }
        bcftools norm --no-version -c e -f "$ref" -o /dev/null "$work/s2_t8.vcf.gz" ||
          bench_fail "Somassem2: a REF differs from the reference"
        tabix -f -p vcf "$work/s2_t8.vcf.gz"
        cmp -s <(bcftools view --no-version -H "$work/s2_t1.vcf.gz") <(bcftools view --no-version -H "$work/s2_t8.vcf.gz") ||
          bench_fail "Somassem2: records differ between -t 1 and -t 8"
        # Shard sizes: each VCF sorted and indexable, no record twice; how many
        # records differ from the 1 Mb run.
        # The 1 Mb run also counts the posterior rounds of the evidence per
        # scored site (debug bit 512; untimed, as its region lines cost).
        for shard in 1000000 100000 10000; do
          dbg=
          [ "$shard" = 1000000 ] && dbg='*#512'
          env ${dbg:+"dbgloc=$dbg"} "$olvex" -t 8 --traverse_param "$shard" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
            --algo Somassem2 --tumor_sample T --normal_sample N "$work/s2_shard.vcf.gz" 2>"$work/s2_shard_err" ||
            { tail "$work/s2_shard_err" >&2; bench_fail "Somassem2 failed"; }
          [ -z "$dbg" ] || sed -n 's/^Somassem2 evidence rounds per site: /  somassem2 evidence rounds per site: /p' \
            "$work/s2_shard_err"
          tabix -f -p vcf "$work/s2_shard.vcf.gz" || bench_fail "Somassem2: shard size $shard gives an unsorted VCF"
          bcftools view --no-version -H "$work/s2_shard.vcf.gz" >"$work/s2_shard_$shard"
          [ -z "$(cut -f1,2,4,5 "$work/s2_shard_$shard" | sort | uniq -d)" ] ||
            bench_fail "Somassem2: shard size $shard writes a record twice"
          echo "  somassem2 shard size $shard: $(wc -l <"$work/s2_shard_$shard") records," \
            "$(comm -3 <(sort "$work/s2_shard_1000000") <(sort "$work/s2_shard_$shard") | wc -l) differ from the 1 Mb run"
        done
        bcftools view --no-version -i 'TLOD>=6.3' "$work/s2_t8.vcf.gz" -Oz -o "$work/s2_hi.vcf.gz"
        for set in s2_t8 s2_hi; do
          typed "$work/$set.vcf.gz" "$ref" snps >"$work/${set}_snv"
          typed "$work/$set.vcf.gz" "$ref" indels >"$work/${set}_indel"
        done
        peer_indel_filter 3 <"$work/peer_ad" >"$work/peer_indel"
        for pair in "truth s2_t8_snv" "truth s2_hi_snv" "truth peer" "truth_indel s2_t8_indel" \
          "truth_indel s2_hi_indel" "truth_indel peer_indel"; do
          set -- $pair
          score "$2" "$work/$1" "$work/$2"
        done
        # SNV recall and precision at several TLOD cuts beside the peer's
        # filters, and the stage that lost each planted SNV a peer filter
        # calls and Somassem2 misses at TLOD >= 6.3.
        python3 "$(dirname "$0")/somassem2_misses.py" "$data" "$olvex" "$work/truth" "$work/s2_t8.vcf.gz" \
          "$work/peer_ad" peer="$work/peer" peer_alt4="$work/peer_alt4" peer_alt5="$work/peer_alt5" \
          peer_alt6="$work/peer_alt6" |
          sed 's/^/  /'
        read -r sw8 su8 ss8 sm8 <"$work/s2_8.time"
        read -r sw1 su1 ss1 sm1 <"$work/s2_1.time"
        w8='' u8=0 s8=0 w1='' u1=0 s1=0
        if want somapile; then
          read -r w8 u8 s8 m8 <"$work/ours8.time"
          read -r w1 u1 s1 m1 <"$work/ours1.time"
        fi
        read -r wp up sp mp <"$work/peer.time"
        awk -v w1="$sw1" -v c1="$(echo "$su1 + $ss1" | bc)" -v m1="$sm1" -v w8="$sw8" -v c8="$(echo "$su8 + $ss8" | bc)" \
          -v m8="$sm8" -v wp="$wp" -v cp="$(echo "$up + $sp" | bc)" -v pw1="$w1" -v pc1="$(echo "$u1 + $s1" | bc)" \
          -v pw8="$w8" 'BEGIN {
          printf "  somassem2 -t 1: wall %.2f s cpu %.2f s peak %d MB\n", w1, c1, m1 / 1024
          printf "  somassem2 -t 8: wall %.2f s cpu %.2f s peak %d MB\n", w8, c8, m8 / 1024
          printf "  ratios somassem2/peer: wall -t1 %.2f, -t8 %.2f, cpu -t1 %.2f\n", w1 / wp, w8 / wp, c1 / cp
          if (pw1 != "")
            printf "  ratios somassem2/somapile: wall -t1 %.2f, -t8 %.2f, cpu -t1 %.2f\n", w1 / pw1, w8 / pw8, c1 / pc1 }'
      fi
      if want somassem; then
        # Somassem: its VCF checked as Somassem2's, SNV and indel recall per VAF
        # bin and precision of its PASS records beside the peer, wall, CPU and
        # peak memory at -t 1 and -t 8 against the peer and Somassem2, and the
        # call_region timer's share of the -t 1 run's CPU time.
        sa() {  # THREADS OUT
          "$olvex" -t "$1" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
            --algo Somassem --tumor_sample T --normal_sample N "$2"
        }
        export -f sa
        t sa_8 sa 8 "$work/sa_t8.vcf.gz" 2>"$work/saerr8" || { tail "$work/saerr8" >&2; bench_fail "Somassem failed"; }
        t sa_1 sa 1 "$work/sa_t1.vcf.gz" 2>"$work/saerr1" || { tail "$work/saerr1" >&2; bench_fail "Somassem failed"; }
        bcftools view --no-version -o /dev/null "$work/sa_t8.vcf.gz" || bench_fail "Somassem: bcftools cannot read its VCF"
        bcftools norm --no-version -c e -f "$ref" -o /dev/null "$work/sa_t8.vcf.gz" ||
          bench_fail "Somassem: a REF differs from the reference"
        tabix -f -p vcf "$work/sa_t8.vcf.gz"
        cmp -s <(bcftools view --no-version -H "$work/sa_t1.vcf.gz") <(bcftools view --no-version -H "$work/sa_t8.vcf.gz") ||
          bench_fail "Somassem: records differ between -t 1 and -t 8"
        bcftools view --no-version -f PASS "$work/sa_t8.vcf.gz" -Oz -o "$work/sa_pass.vcf.gz"
        typed "$work/sa_pass.vcf.gz" "$ref" snps >"$work/sa_pass_snv"
        typed "$work/sa_pass.vcf.gz" "$ref" indels >"$work/sa_pass_indel"
        score sa_pass_snv "$work/truth" "$work/sa_pass_snv"
        score sa_pass_indel "$work/truth_indel" "$work/sa_pass_indel"
        read -r aw8 au8 as8 am8 <"$work/sa_8.time"
        read -r aw1 au1 as1 am1 <"$work/sa_1.time"
        sw1='' su1=0 ss1=0 sw8=''
        if want somassem2; then
          read -r sw1 su1 ss1 sm1 <"$work/s2_1.time"
          read -r sw8 su8 ss8 sm8 <"$work/s2_8.time"
        fi
        read -r wp up sp mp <"$work/peer.time"
        awk -v w1="$aw1" -v c1="$(echo "$au1 + $as1" | bc)" -v m1="$am1" -v w8="$aw8" -v c8="$(echo "$au8 + $as8" | bc)" \
          -v m8="$am8" -v wp="$wp" -v cp="$(echo "$up + $sp" | bc)" -v sw1="$sw1" -v sc1="$(echo "$su1 + $ss1" | bc)" \
          -v sw8="$sw8" 'BEGIN {
          printf "  somassem -t 1: wall %.2f s cpu %.2f s peak %d MB\n", w1, c1, m1 / 1024
          printf "  somassem -t 8: wall %.2f s cpu %.2f s peak %d MB\n", w8, c8, m8 / 1024
          printf "  ratios somassem/peer: wall -t1 %.2f, -t8 %.2f, cpu -t1 %.2f\n", w1 / wp, w8 / wp, c1 / cp
          if (sw1 != "")
            printf "  ratios somassem/somassem2: wall -t1 %.2f, -t8 %.2f, cpu -t1 %.2f\n", w1 / sw1, w8 / sw8, c1 / sc1 }'
        awk '{ for (i = 1; i <= NF; i++) if ($i == "call_region:" || $i == "overall:") t[$i] = $(i + 3) + $(i + 5) }
          END { if (t["overall:"] > 0) printf "  somassem call_region share of cpu (-t 1): %.1f%%\n",
            100 * t["call_region:"] / t["overall:"] }' "$work/saerr1"
      fi
      if want somscan; then
        # Somscan's small variants beside freebayes on the tumor less the
        # normal's calls, and the peer.
        sc() {  # THREADS OUT [OPTION...]
          "$olvex" -t "$1" -r "$ref" -i "$data/tumor.bam" -i "$data/normal.bam" \
            --algo Somscan --tumor_sample T --normal_sample N --disable_detector sv "${@:3}" "$2"
        }
        fb() {  # BAM OUT
          freebayes -f "$ref" "$1" >"$2"
        }
        export -f sc fb
        t sc_8 sc 8 "$work/sc_t8.vcf.gz" 2>"$work/scerr8" || { tail "$work/scerr8" >&2; bench_fail "Somscan failed"; }
        t sc_1 sc 1 "$work/sc_t1.vcf.gz" 2>"$work/scerr1" || { tail "$work/scerr1" >&2; bench_fail "Somscan failed"; }
        bcftools view --no-version -o /dev/null "$work/sc_t8.vcf.gz" || bench_fail "Somscan: bcftools cannot read its VCF"
        bcftools norm --no-version -c e -f "$ref" -o /dev/null "$work/sc_t8.vcf.gz" ||
          bench_fail "Somscan: a REF differs from the reference"
        tabix -f -p vcf "$work/sc_t8.vcf.gz"
        cmp -s <(bcftools view --no-version -H "$work/sc_t1.vcf.gz") <(bcftools view --no-version -H "$work/sc_t8.vcf.gz") ||
          bench_fail "Somscan: records differ between -t 1 and -t 8"
        # The stricter syn mode beside the default run: its VCF read and
        # indexed, its PASS records scored as the default run's.
        t scs_8 sc 8 "$work/scs_t8.vcf.gz" --syn_mode 2>"$work/scserrs" ||
          { tail "$work/scserrs" >&2; bench_fail "Somscan --syn_mode failed"; }
        bcftools view --no-version -o /dev/null "$work/scs_t8.vcf.gz" 2>"$work/scs_view" ||
          { cat "$work/scs_view" >&2; bench_fail "Somscan --syn_mode: bcftools cannot read its VCF"; }
        bcftools norm --no-version -c e -f "$ref" -o /dev/null "$work/scs_t8.vcf.gz" ||
          bench_fail "Somscan --syn_mode: a REF differs from the reference"
        tabix -f -p vcf "$work/scs_t8.vcf.gz" || bench_fail "Somscan --syn_mode: tabix cannot index its VCF"
        for run in sc scs; do
          bcftools view --no-version -f PASS "$work/${run}_t8.vcf.gz" -Oz -o "$work/${run}_pass.vcf.gz"
          label=$([ "$run" = sc ] && echo somscan || echo somscan_syn)
          echo "$label: $(bcftools view --no-version -H "$work/${run}_t8.vcf.gz" | wc -l) records," \
            "$(bcftools view --no-version -H "$work/${run}_pass.vcf.gz" | wc -l) PASS"
          typed "$work/${run}_pass.vcf.gz" "$ref" snps >"$work/${run}_pass_snv"
          typed "$work/${run}_pass.vcf.gz" "$ref" indels >"$work/${run}_pass_indel"
          score "${label}_pass_snv" "$work/truth" "$work/${run}_pass_snv"
          score "${label}_pass_indel" "$work/truth_indel" "$work/${run}_pass_indel"
        done
        [ -s "$work/scs_pass_snv" ] || bench_fail "Somscan --syn_mode: no PASS SNV"
        t fb_t fb "$data/tumor.bam" "$work/fb_t.vcf"
        fb "$data/normal.bam" "$work/fb_n.vcf"
        for s in t n; do
          bcftools norm --no-version -m -any -f "$ref" "$work/fb_$s.vcf" -Oz -o "$work/fb_${s}n.vcf.gz" 2>/dev/null
          tabix -f -p vcf "$work/fb_${s}n.vcf.gz"
        done
        bcftools isec --no-version -C -w 1 "$work/fb_tn.vcf.gz" "$work/fb_nn.vcf.gz" -Oz -o "$work/fb_somatic.vcf.gz"
        bcftools view --no-version -f PASS "$work/sc_t8.vcf.gz" -Oz -o "$work/sc_pass.vcf.gz"
        for kind in snps indels; do
          typed "$work/sc_pass.vcf.gz" "$ref" "$kind" >"$work/sc_$kind"
          typed "$work/fb_somatic.vcf.gz" "$ref" "$kind" >"$work/fb_$kind"
        done
        f1 somscan_snv "$work/truth" "$work/sc_snps"
        f1 freebayes_snv "$work/truth" "$work/fb_snps"
        f1 peer_snv "$work/truth" "$work/peer"
        f1 somscan_indel "$work/truth_indel" "$work/sc_indels"
        f1 freebayes_indel "$work/truth_indel" "$work/fb_indels"
        # Every planted SNV at VAF 0.1 and above that Somscan's PASS set
        # misses, traced read by read through Somscan's debug lines, with the
        # rule that lost it and the peers that call it.
        python3 "$(dirname "$0")/somscan_misses.py" "$data" "$olvex" "$work/truth" "$work/sc_snps" \
          "$work/sc_t8.vcf.gz" "$(awk '$2 >= 0.1 { print $1 }' "$data/bins.txt" | paste -sd, -)" \
          freebayes="$work/fb_snps" peer="$work/peer" | sed 's/^/  /'
        read -r cw8 cu8 cs8 cm8 <"$work/sc_8.time"
        read -r cw1 cu1 cs1 cm1 <"$work/sc_1.time"
        read -r yw8 yu8 ys8 ym8 <"$work/scs_8.time"
        read -r fw fu fs fm <"$work/fb_t.time"
        awk -v w1="$cw1" -v c1="$(echo "$cu1 + $cs1" | bc)" -v m1="$cm1" -v w8="$cw8" -v c8="$(echo "$cu8 + $cs8" | bc)" \
          -v m8="$cm8" -v wf="$fw" -v cf="$(echo "$fu + $fs" | bc)" -v mf="$fm" -v yw8="$yw8" \
          -v yc8="$(echo "$yu8 + $ys8" | bc)" -v ym8="$ym8" 'BEGIN {
          printf "  somscan -t 1: wall %.2f s cpu %.2f s peak %d MB\n", w1, c1, m1 / 1024
          printf "  somscan -t 8: wall %.2f s cpu %.2f s peak %d MB\n", w8, c8, m8 / 1024
          printf "  somscan --syn_mode -t 8: wall %.2f s cpu %.2f s peak %d MB\n", yw8, yc8, ym8 / 1024
          printf "  freebayes (tumor): wall %.2f s cpu %.2f s peak %d MB\n", wf, cf, mf / 1024
          printf "  ratios somscan/freebayes: wall -t1 %.2f, -t8 %.2f, cpu -t1 %.2f\n", w1 / wf, w8 / wf, c1 / cf }'
        awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^(pairhmm|assemble_region|realign|call_region|overall):$/) t[$i] = $(i + 3) + $(i + 5) }
          END { if (t["overall:"] > 0) printf "  somscan timer shares of cpu (-t 1): pairhmm %.1f%% assemble_region %.1f%% realign %.1f%% call_region %.1f%%\n",
            100 * t["pairhmm:"] / t["overall:"], 100 * t["assemble_region:"] / t["overall:"], 100 * t["realign:"] / t["overall:"],
            100 * t["call_region:"] / t["overall:"] }' "$work/scerr1"
      fi
      if want somapile; then
        python3 "$(dirname "$0")/somatic_trace.py" "$data" "$work/cs.txt" "$work/ours" "$work/peer" >"$work/trace"
        sed -n 's/^# /  trace: /p' "$work/trace"
        if ! grep -q '^# disagreements with Somapile: 0$' "$work/trace"; then
          grep -e DIFFERS -e '^contig' "$work/trace" >&2
          bench_fail "Somapile's outcomes differ from the recomputation from the reads"
        fi

        read -r w8 u8 s8 m8 <"$work/ours8.time"
        read -r w1 u1 s1 m1 <"$work/ours1.time"
        read -r wp up sp mp <"$work/peer.time"
        awk -v w1="$w1" -v c1="$(echo "$u1 + $s1" | bc)" -v m1="$m1" -v w8="$w8" -v c8="$(echo "$u8 + $s8" | bc)" \
          -v m8="$m8" -v wp="$wp" -v cp="$(echo "$up + $sp" | bc)" -v mp="$mp" 'BEGIN {
          printf "  somapile -t 1: wall %.2f s cpu %.2f s peak %d MB\n", w1, c1, m1 / 1024
          printf "  somapile -t 8: wall %.2f s cpu %.2f s peak %d MB\n", w8, c8, m8 / 1024
          printf "  peer         : wall %.2f s cpu %.2f s peak %d MB\n", wp, cp, mp / 1024
          printf "  ratios peer/ours: wall -t1 %.2f, -t8 %.2f; cpu -t1 %.2f\n", wp / w1, wp / w8, cp / c1 }'
        awk '$1 ~ /^(stage1|stage2|stage3|Engine_exec):$/ { t[$1] = $4 + $6 }
          END { e = t["Engine_exec:"]; if (e > 0) printf "  timer shares of Engine_exec: stage1 %.1f%% stage2 %.1f%% stage3 %.1f%%\n",
            100 * t["stage1:"] / e, 100 * t["stage2:"] / e, 100 * t["stage3:"] / e }' "$work/err1"
      fi
    done
  done
done

#!/usr/bin/env bash
# The Snakemake workflow (workflow/Snakefile) on the bundled data, checked
# against whole runs. The commands of README.md's section "Past one machine"
# (its ```sh workflow block) run as they stand, from a folder that sees the
# repository's workflow/ and tests/: the germline road of the two example
# samples on this machine, and the tumor/normal calling of the bundled pair
# through the cluster profile, whose `sbatch` is a stand-in here that starts
# each job script on this machine. Every step runs as partial runs over
# genome ranges joined by --merge. Then one whole run of every step with the
# same inputs, and each joined output must equal the whole run's:
#   the duplication metrics, the calibration table, the contamination table:
#       byte for byte but the command-line line of the metrics;
#   the calls, the GVCFs, the joint calls, the somatic calls: the VCF text
#       byte for byte but its ##ZelkorinCommandLine lines;
#   the marked reads: the records of the partial BAMs one after the other
#       equal those of the whole run's BAM (their headers name other runs).
# The joined VCFs must read back with bcftools view and tabix.
#   bash scripts/scatter_gather.sh   OLVEX=path runs that executable instead
#                                    of building build/release; OUT=folder
#                                    (default scatter-output/; an earlier
#                                    run's outputs are removed first, and a
#                                    path with a control character, a file,
#                                    a symbolic link or a folder that holds
#                                    anything else, or an output changed
#                                    since, is refused, as is a folder
#                                    another run holds; what a step makes is
#                                    what the executable reports it made and
#                                    what the step names; the workflow runs
#                                    in a staging folder whose outputs are
#                                    moved into work/, its own working files
#                                    removed with it; see
#                                    scripts/output_folder.sh);
#                                    OLVEX_FOLDER=name: the folder in OUT
#                                    through which the workflow runs the
#                                    executable (default bin). The test names
#                                    it with a blank and a quote, so that a
#                                    job whose command line does not quote a
#                                    configured path fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
caller=$PWD # where a relative OUT or OLVEX lies
cd "$top"

command -v snakemake >/dev/null || { echo "scatter_gather: snakemake is missing (bash scripts/setup.sh)" >&2; exit 1; }
source "$top/scripts/output_folder.sh"
olvex_folder=${OLVEX_FOLDER:-bin}
case $olvex_folder in
  "" | . | .. | */* | work | whole | logs | *[[:cntrl:]]*)
    echo "scatter_gather: OLVEX_FOLDER '$olvex_folder' is not a folder name beside work, whole and logs" >&2
    exit 1
    ;;
esac
made=(work whole logs bin)
[ "$olvex_folder" = bin ] || made+=("$olvex_folder")
take_output_folder "${OUT:-$top/scatter-output}" OUT "name a new or empty folder in OUT" "${made[@]}"
out=$output_folder
work=$out/work whole=$out/whole
find_olvex
# The executable the workflow runs, by a path in OUT (see OLVEX_FOLDER).
linked=$out/$olvex_folder/olvex

# The links the whole runs start among, and the stand-in for sbatch: the job
# script (its last argument) runs in the background on this machine; the job
# id goes to standard output, as `sbatch --parsable` prints it.
set_up() {
  ln -s "$top/workflow" "$top/tests" "$work/"
  ln -s "$olvex" "$linked"
  cat >"$out/bin/sbatch" <<'EOF'
#!/usr/bin/env bash
script=${!#}
bash "$script" </dev/null >"$script.out" 2>&1 &
echo $!
EOF
  chmod +x "$out/bin/sbatch"
}
output_step --makes "$work/workflow" --makes "$work/tests" --makes "$linked" --makes "$out/bin/sbatch" set_up

# The README's commands, one a line, with the executable to use added.
mapfile -t commands < <(awk '/^```/ && fence { fence = 0; next } /^```sh workflow$/ { fence = 1; next } fence' README.md)
[ "${#commands[@]}" -eq 2 ] || { echo "scatter_gather: README.md's workflow block holds ${#commands[@]} commands, not 2" >&2; exit 1; }
# run_workflow STAGE N COMMAND: the workflow's command N, run in STAGE (a
# staging folder in work/ that sees the repository's workflow/ and tests/ as
# work/ does), its log in logs/. What it writes in workflow-output/ goes to
# work/ when it ends; Snakemake's own working files go with the staging
# folder.
run_workflow() {
  ln -s "$top/workflow" "$top/tests" "$1/"
  (cd "$1" && export PATH="$out/bin:$PATH" && eval "$3 --config olvex=$(printf '%q' "$linked")" >"$out/logs/snakemake.$2.log" 2>&1)
}
n=0
for command in "${commands[@]}"; do
  n=$((n + 1))
  echo "$command"
  if ! output_staged --only workflow-output --makes "$out/logs/snakemake.$n.log" "$work" run_workflow "$n" "$command"; then
    tail -n 30 "$out/logs/snakemake.$n.log" >&2
    find "$work/workflow-output" -name '*.log' -newer "$out/logs/snakemake.$n.log" -exec tail -n 5 {} + >&2 2>/dev/null || true
    echo "scatter_gather: the workflow failed (log: $out/logs/snakemake.$n.log)" >&2
    exit 1
  fi
done
germline=$work/workflow-output/germline somatic=$work/workflow-output/somatic
jobs() { awk '$1 == "total" && $2 ~ /^[0-9]+$/ { print $2; exit }' "$1"; }
echo "the germline road: $(jobs "$out/logs/snakemake.1.log") jobs on this machine, the reads steps in" \
  "$(ls "$germline/example/parts" | grep -c 'dedup.*bam$') partial runs; the pair: $(jobs "$out/logs/snakemake.2.log")" \
  "jobs through the profile, the calls in $(ls "$somatic/pair/parts" | grep -c 'vcf.gz$') partial runs"

# whole NAME CMD...: one whole run of a step, its outputs in whole/, its
# log in logs/NAME.log.
whole() {
  local name=$1
  shift
  output_step --makes "$out/logs/$name.log" whole_logged "$name" "$@" || {
    tail -n 20 "$out/logs/$name.log" >&2
    echo "scatter_gather: the whole run $name failed" >&2
    exit 1
  }
}
whole_logged() {
  local name=$1
  shift
  "$@" 2>"$out/logs/$name.log"
}

# The whole runs start in the workflow's folder with the paths of the
# example configurations, so that the VCF header lines that name an input
# are the same.
cd "$work"
data=tests/data ref=tests/data/example/ref.fa
for s in example example2; do
  bam=$data/example/sim.bam
  [ "$s" = example2 ] && bam=$data/example/sim2.bam
  whole "$s.pairtally" "$olvex" -t 2 -i "$bam" --algo Pairtally "$whole/$s.score.txt.gz"
  whole "$s.twinflag" "$olvex" -t 2 -i "$bam" --algo Twinflag --score_info "$whole/$s.score.txt.gz" \
    --metrics "$whole/$s.dedup.metrics.txt" "$whole/$s.dedup.bam"
  whole "$s.phredmend" "$olvex" -t 2 -r "$ref" -i "$whole/$s.dedup.bam" --algo Phredmend \
    -k "$data/example/known.vcf.gz" "$whole/$s.recal.table"
  whole "$s.assemcall" "$olvex" -t 2 -r "$ref" -i "$whole/$s.dedup.bam" -q "$whole/$s.recal.table" \
    --algo Assemcall "$whole/$s.vcf.gz" --algo Assemcall --emit_mode gvcf "$whole/$s.g.vcf.gz"
done
whole jointcall "$olvex" -t 2 -r "$ref" --algo Jointcall "$whole/joint.vcf.gz" "$whole/example.g.vcf.gz" \
  "$whole/example2.g.vcf.gz"
whole taintrate "$olvex" -t 2 -r "$data/sim/ref.fa" -i "$data/somatic/tumor.bam" --algo Taintrate \
  --pop_vcf "$data/taintrate/pop.vcf.gz" --genotype_vcf "$data/taintrate/geno.vcf.gz" "$whole/contamination.txt"
whole somassem2 "$olvex" -t 2 -r "$data/sim/ref.fa" -i "$data/somatic/tumor.bam" -i "$data/somatic/normal.bam" \
  --algo Somassem2 --tumor_sample T --normal_sample N --germline_vcf "$data/somatic/germline.vcf.gz" \
  --tumor_contamination_frac "$(awk -F '\t' 'NR == 2 { print $4 / 100 }' "$whole/contamination.txt")" \
  "$whole/somatic.vcf.gz"
cd "$top"

# same WHAT WHOLE JOINED FILTER: stops unless both outputs, read through
# FILTER (a command reading standard input), are equal.
same() {
  if ! cmp -s <(eval "$4" <"$2") <(eval "$4" <"$3"); then
    echo "scatter_gather: $1 differs between the whole run and the joined partial runs" >&2
    diff <(eval "$4" <"$2") <(eval "$4" <"$3") | head -n 10 >&2
    exit 1
  fi
  echo "  $1: ${3#"$out"/} equals ${2#"$out"/}"
}
vcf_text() { gzip -dc | grep -v '^##ZelkorinCommandLine'; }

# records S: the records of sample S's partial BAMs one after the other,
# and of its whole run's BAM.
records() {
  for b in "$germline/$1"/parts/dedup.*.bam; do samtools view "$b"; done >"$out/$1.joined.sam"
  samtools view "$whole/$1.dedup.bam" >"$out/$1.whole.sam"
}

echo "joined outputs against one whole run of each step:"
for s in example example2; do
  output_step --makes "$out/$s.joined.sam" --makes "$out/$s.whole.sam" records "$s"
  same "$s: marked reads" "$out/$s.whole.sam" "$out/$s.joined.sam" cat
  same "$s: duplication metrics" "$whole/$s.dedup.metrics.txt" "$germline/$s/dedup.metrics.txt" \
    "grep -v '^#ZelkorinCommandLine'"
  same "$s: calibration table" "$whole/$s.recal.table" "$germline/$s/recal.table" cat
  same "$s: calls" "$whole/$s.vcf.gz" "$germline/$s/calls.vcf.gz" vcf_text
  same "$s: GVCF" "$whole/$s.g.vcf.gz" "$germline/$s/calls.g.vcf.gz" vcf_text
done
same "joint calls" "$whole/joint.vcf.gz" "$germline/joint.vcf.gz" vcf_text
same "pair: contamination" "$whole/contamination.txt" "$somatic/pair/contamination.txt" cat
same "pair: somatic calls" "$whole/somatic.vcf.gz" "$somatic/pair/somatic.vcf.gz" vcf_text
for vcf in "$germline"/*/calls.vcf.gz "$germline"/*/calls.g.vcf.gz "$germline/joint.vcf.gz" "$somatic/pair/somatic.vcf.gz"; do
  bcftools view --no-version "$vcf" >/dev/null && tabix -l "$vcf" >/dev/null || {
    echo "scatter_gather: $vcf does not read back with bcftools view and tabix" >&2
    exit 1
  }
done
# Nothing in the folder but what the steps made.
output_check_whole || exit 1
echo "Every joined output equals the whole run's; the joined VCFs read back with bcftools view and tabix."

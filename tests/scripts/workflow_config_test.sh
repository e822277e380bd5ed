#!/usr/bin/env bash
# workflow/Snakefile refuses, before any job, a configuration whose sample,
# pair or outdir names its file paths cannot hold (braces that Snakemake
# would read as wildcards, '/', '.', '..', empty, control characters, the
# workflow's own entries under outdir) or that lacks a key a step needs,
# with a message naming the key; names its paths can hold (blanks, quotes,
# dots) still plan their jobs inside outdir. The table of cases goes through
# the Snakefile's check (workflow/config_check.py) on the bundled germline
# configuration with one more configuration on top; a few go through
# Snakemake itself (`snakemake -n`), which must print the same message and
# no traceback.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v snakemake >/dev/null || { echo "FAIL snakemake is missing (bash scripts/setup.sh)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$top/tests/data/example
cat >"$work/base.yaml" <<YAML
olvex: olvex
reference: $data/ref.fa
outdir: $work/out
known_sites: $data/known.vcf.gz
range_size: 50000
samples:
  example: $data/sim.bam
YAML
failed=0

# Each case: the added configuration, then the message its check must give
# (none: accepted).
cases=(
  "outdir: 'a{b}'|workflow configuration: outdir 'a{b}' holds a brace"
  "outdir: ''|workflow configuration: outdir '' is empty"
  "outdir: \"out\\tdir\"|workflow configuration: outdir 'out\\tdir' holds a control character"
  "samples: {'x{y}': s.bam}|workflow configuration: samples: the name 'x{y}' holds a brace"
  "samples: {'..': s.bam}|workflow configuration: samples: the name '..' would name outdir itself or the folder above it"
  "samples: {'.': s.bam}|workflow configuration: samples: the name '.' would name outdir itself"
  "samples: {'a/b': s.bam}|workflow configuration: samples: the name 'a/b' holds '/'"
  "samples: {'': s.bam}|workflow configuration: samples: the name '' is empty"
  "samples: {\"a\\nb\": s.bam}|workflow configuration: samples: the name 'a\\nb' holds a control character"
  "samples: {7: s.bam}|workflow configuration: samples: the name 7 is not text"
  "samples: {logs: s.bam}|workflow configuration: samples: the name 'logs' is the name of the workflow's own folder"
  "samples: {joint.vcf.gz: s.bam}|workflow configuration: samples: the name 'joint.vcf.gz' is the name of the workflow's own file"
  "samples: [s.bam]|workflow configuration: samples must map names to their inputs"
  "pairs: {'}': {tumor: t.bam}}|workflow configuration: pairs: the name '}' holds a brace"
  "pairs: {'../up': {tumor: t.bam}}|workflow configuration: pairs: the name '../up' holds '/'"
  "pairs: {p: {tumor: t.bam, normal: n.bam, tumor_sample: T}}|workflow configuration: pairs: 'p' lacks normal_sample"
  "pairs: {p: {tumor: t.bam, normal: n.bam, tumor_sample: T, normal_sample: N, pop_vcf: p.vcf.gz}}|workflow configuration: pairs: 'p' has pop_vcf but lacks genotype_vcf"
  "reference: ''|workflow configuration: reference is not given"
  "threads: 0|workflow configuration: threads 0 is not a whole number of at least 1"
  "ranges: chr1|workflow configuration: ranges 'chr1' is not a list of regions"
  "ranges: [chr1, '']|workflow configuration: ranges ['chr1', ''] is not a list of regions"
  "ranges: [chr1, chr2:1-60000]|"
  "range_size: 1e6|workflow configuration: range_size '1e6' is not a whole number of at least 1"
  "samples: {'a b': s.bam, \"it's\": s.bam, 'x.y-': s.bam}|"
)

printf '%s\n' "${cases[@]}" >"$work/cases"
python3 - "$top/workflow" "$work/base.yaml" "$work/cases" <<'PY' || failed=1
import sys
import yaml
sys.path.insert(0, sys.argv[1])
from config_check import ConfigFault, check_config

def merged(base, added):
    # As Snakemake lays configuration files over each other.
    for key, value in added.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            merged(base[key], value)
        else:
            base[key] = value
    return base

failed = False
for line in open(sys.argv[3]).read().splitlines():
    added, want = line.split("|", 1)
    config = merged(yaml.safe_load(open(sys.argv[2])), yaml.safe_load(added))
    try:
        check_config(config)
        got = ""
    except ConfigFault as e:
        got = str(e)
    if want and not got.startswith(want):
        print("FAIL %s: %r, not the message %r" % (added, got or "accepted", want))
        failed = True
    elif not want and got:
        print("FAIL %s refused: %s" % (added, got))
        failed = True
    else:
        print("ok %s: %s" % (added, got or "accepted"))
sys.exit(1 if failed else 0)
PY

# Through Snakemake, side by side, each in a folder of its own.
dry=(
  "samples: {'..': s.bam}|workflow configuration: samples: the name '..' would name outdir itself or the folder above it"
  "outdir: 'a{b}'|workflow configuration: outdir 'a{b}' holds a brace"
  "samples: {'a b': $data/sim.bam, \"it's\": $data/sim2.bam}|"
)
n=0
for case in "${dry[@]}"; do
  n=$((n + 1))
  mkdir -p "$work/$n"
  printf '%s\n' "${case%%|*}" >"$work/$n/added.yaml"
  (cd "$work/$n" && snakemake -s "$top/workflow/Snakefile" --configfile "$work/base.yaml" "$work/$n/added.yaml" -n \
    >log 2>&1; echo $? >rc) &
done
wait
n=0
for case in "${dry[@]}"; do
  n=$((n + 1))
  want=${case#*|}
  if [ -z "$want" ]; then
    if [ "$(cat "$work/$n/rc")" != 0 ]; then
      echo "FAIL snakemake -n refused '${case%%|*}':"
      cat "$work/$n/log"
      failed=1
    elif ! grep -qF "$work/out/a b/calls.vcf.gz" "$work/$n/log" || ! grep -qF "$work/out/it's/calls.vcf.gz" "$work/$n/log"; then
      echo "FAIL snakemake -n of '${case%%|*}' plans no calls in outdir:"
      tail -n 20 "$work/$n/log"
      failed=1
    else
      echo "ok snakemake -n plans '${case%%|*}' inside outdir"
    fi
  elif [ "$(cat "$work/$n/rc")" = 0 ]; then
    echo "FAIL snakemake -n accepted '${case%%|*}'"
    failed=1
  elif ! grep -qF -- "$want" "$work/$n/log" || grep -q 'Traceback\|WildcardError\|KeyError' "$work/$n/log"; then
    echo "FAIL snakemake -n of '${case%%|*}': not the message \"$want\":"
    cat "$work/$n/log"
    failed=1
  elif [ -e "$work/out" ] || [ -e "$work/$n/a{b}" ]; then
    echo "FAIL snakemake -n of '${case%%|*}' left an output folder"
    failed=1
  else
    echo "ok snakemake -n refuses '${case%%|*}': $want"
  fi
done
exit $failed

#!/usr/bin/env bash
# workflow/Snakefile refuses, before any job, a configuration whose sample,
# pair or outdir names its file paths cannot hold (braces that Snakemake
# would read as wildcards, '/', '.', '..', empty, control characters, the
# workflow's own entries under outdir) or that lacks a key a step needs,
# with a message naming the key; names its paths can hold (blanks, quotes,
# dots) still plan their jobs inside outdir; ranges that leave a stretch of
# the reference uncovered are refused naming the first gap, ranges that
# overlap naming both, and ranges on contigs the reference lacks naming
# the contig, since every step's join takes the whole genome once only. The table of cases goes through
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
  "threads: 4.0|workflow configuration: threads 4.0 is not a whole number of at least 1"
  "threads: '-2'|workflow configuration: threads '-2' is not a whole number of at least 1"
  "threads: 0x10|workflow configuration: threads '0x10' is not a whole number of at least 1 written in decimal digits"
  "threads: 010|workflow configuration: threads '010' is not a whole number of at least 1 written in decimal digits"
  "threads: +4|workflow configuration: threads '+4' is not a whole number of at least 1 written in decimal digits"
  "range_size: 1_000|workflow configuration: range_size '1_000' is not a whole number of at least 1 written in decimal digits"
  "range_size: 1:30|workflow configuration: range_size '1:30' is not a whole number of at least 1 written in decimal digits"
  "range_size: '٣'|workflow configuration: range_size '٣' is not a whole number of at least 1"
  "threads: '8'|"
  "ranges: [chr1:0-5]|workflow configuration: ranges: the region 'chr1:0-5' starts at no position from 1 to 4294967295"
  "ranges: [chr1:1-1e6]|workflow configuration: ranges: the region 'chr1:1-1e6' ends at no whole number"
  "ranges: [chr1:-5]|workflow configuration: ranges: the region 'chr1:-5' starts at no position"
  "ranges: [chr1:10-5]|workflow configuration: ranges: the region 'chr1:10-5' ends before it starts"
  "ranges: [chr1:1-4294967296]|workflow configuration: ranges: the region 'chr1:1-4294967296' ends before it starts or past"
  "ranges: [chr1:4294967296]|workflow configuration: ranges: the region 'chr1:4294967296' starts at no position"
  "ranges: [':5']|workflow configuration: ranges: the region ':5' names no contig"
  "ranges: [chr1:1+5, chr1:6-, 'chr2:', chr1:10-9]|"
  "ranges: [chr1, chr2, chr3:7-]|workflow configuration: ranges: the region 'chr3:7-' names the contig 'chr3', which the reference lacks"
  "ranges: [chr1, chr2, 'HLA-A*01:01']|workflow configuration: ranges: the region 'HLA-A*01:01' names the contig 'HLA-A*01', which the reference lacks"
  "ranges: [chr1, chr2, chr20]|workflow configuration: ranges: the region 'chr20' names the contig 'chr20', which the reference lacks"
  "ranges: [chr1, chr2, NO_COOR]|workflow configuration: ranges: the region 'NO_COOR' is the unmapped reads, which the workflow adds"
  "ranges: [chr1:1-30000, chr2]|workflow configuration: ranges leave a gap in the reference: none covers chr1:30001-60000"
  "ranges: [chr1:1-100, chr1:201-60000, chr2]|workflow configuration: ranges leave a gap in the reference: none covers chr1:101-200"
  "ranges: [chr2, chr1:2-60000]|workflow configuration: ranges leave a gap in the reference: none covers chr1:1-1"
  "ranges: [chr1]|workflow configuration: ranges leave a gap in the reference: none covers chr2:1-40000"
  "ranges: [chr1:1-30000, chr1:30001-60000, chr2:1+40000]|"
  "ranges: [chr1:1-30000, chr1:20000-60000, chr2:1+40000]|workflow configuration: ranges 'chr1:1-30000' and 'chr1:20000-60000' overlap: both cover chr1:20000-30000"
  "ranges: [chr2, chr1:30001-60000, chr1, chr2:5-5]|workflow configuration: ranges 'chr1' and 'chr1:30001-60000' overlap: both cover chr1:30001-60000"
  "ranges: [chr1:1-30000, chr1, chr2]|workflow configuration: ranges 'chr1:1-30000' and 'chr1' overlap: both cover chr1:1-30000"
  "ranges: [chr1:1-60000, chr1:60000-70000, chr2]|workflow configuration: ranges 'chr1:1-60000' and 'chr1:60000-70000' overlap: both cover chr1:60000-60000"
  "ranges: [chr1:1-100, chr1:50-60, chr1:70-200, chr1:201-60000, chr2]|workflow configuration: ranges 'chr1:1-100' and 'chr1:50-60' overlap: both cover chr1:50-60"
  "thread: 4|workflow configuration: unknown key 'thread'; the keys are olvex, reference, outdir, threads,"
  "pairs: {p: {tumor: t.bam, normal: n.bam, tumor_sample: T, normal_sample: N, germline_vfc: g.vcf.gz}}|workflow configuration: pairs: 'p' has the unknown key 'germline_vfc'; its keys are tumor,"
)

printf '%s\n' "${cases[@]}" >"$work/cases"
python3 - "$top/workflow" "$work/base.yaml" "$work/cases" "$work/added.yaml" <<'PY' || failed=1
import sys
import yaml
sys.path.insert(0, sys.argv[1])
from config_check import ConfigFault, check_config, written_values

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
    with open(sys.argv[4], "w", encoding="utf-8") as f:
        f.write(added + "\n")
    config = merged(yaml.safe_load(open(sys.argv[2])), yaml.safe_load(added))
    try:
        check_config(config, written_values([sys.argv[2], sys.argv[4]]))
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

# The reference's index, which cuts the genome into ranges: every length
# read whole, a bad one named with its file and line.
python3 - "$top/workflow" "$work" <<'PY' || failed=1
import sys
sys.path.insert(0, sys.argv[1])
from config_check import ConfigFault, fai_contigs

rows = [
    ("chr1\t60000\t6\t60\t61\nchr2\t40000\t61018\t60\t61\n", None, [("chr1", 60000), ("chr2", 40000)]),
    ("chr1\t6e4\t6\t60\t61\n", "line 1: length '6e4' of chr1 is not a whole number", None),
    ("chr1\t60000\t6\t60\t61\nchr2\t-5\t61018\t60\t61\n", "line 2: length '-5' of chr2", None),
    ("chr1\t 60000\t6\t60\t61\n", "line 1: length ' 60000' of chr1", None),
    ("chr1\t60_000\t6\t60\t61\n", "line 1: length '60_000' of chr1", None),
    ("chr1\t4294967296\t6\t60\t61\n", "line 1: length '4294967296' of chr1", None),
    ("chr1\n", "line 1 has no contig and length", None),
]
failed = False
for n, (text, want, contigs) in enumerate(rows):
    path = "%s/fai%d" % (sys.argv[2], n)
    with open(path, "w") as f:
        f.write(text)
    try:
        got, message = fai_contigs(path), ""
    except ConfigFault as e:
        got, message = None, str(e)
    if want is None and got != contigs:
        print("FAIL %r: %r, not %r" % (text, message or got, contigs))
        failed = True
    elif want is not None and (want not in message or path not in message):
        print("FAIL %r: %r, not the message %r naming %s" % (text, message or got, want, path))
        failed = True
    else:
        print("ok %r: %s" % (text, message or got))
sys.exit(1 if failed else 0)
PY

# Through Snakemake, side by side, each in a folder of its own.
mkdir -p "$work/badfai"
cp "$data/ref.fa" "$work/badfai/ref.fa"
sed '1s/\t[0-9]*\t/\t6e4\t/' "$data/ref.fa.fai" >"$work/badfai/ref.fa.fai"
dry=(
  "samples: {'..': s.bam}|workflow configuration: samples: the name '..' would name outdir itself or the folder above it"
  "outdir: 'a{b}'|workflow configuration: outdir 'a{b}' holds a brace"
  "threads: 0x10|workflow configuration: threads '0x10' is not a whole number of at least 1 written in decimal digits"
  "reference: $work/badfai/ref.fa|workflow configuration: reference index $work/badfai/ref.fa.fai line 1: length '6e4'"
  "ranges: [chr1:1-100, chr1:201-60000, chr2]|workflow configuration: ranges leave a gap in the reference: none covers chr1:101-200"
  "ranges: [chr1:1-30000, chr1:20000-60000, chr2]|workflow configuration: ranges 'chr1:1-30000' and 'chr1:20000-60000' overlap: both cover chr1:20000-30000"
  "ranges: [chr1, chr2, chr3]|workflow configuration: ranges: the region 'chr3' names the contig 'chr3', which the reference lacks"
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

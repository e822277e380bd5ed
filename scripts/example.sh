#!/usr/bin/env bash
# The roads of README.md on the bundled data. Each road's commands are read
# from its section of README.md (the ```sh blocks tagged road=NAME; blocks
# tagged file=NAME are written to that file first) and run as they stand, in
# a folder of their own in which the input names of the commands are links to
# the files under tests/data that the section's block tagged `inputs` names
# (a line each: NAME PATH); `olvex` is build/release/olvex, built first. Each
# step prints what its outputs hold; at the end every BAM must pass
# `samtools quickcheck`, every VCF `bcftools view` and `tabix`, every score
# file `tabix` and every panel of normals `h5dump`. The road's folder,
# example-output/ROAD, is emptied first so that nothing of an earlier run
# passes for this one's: only what the earlier run provably made goes (the
# folder's mark records each output as its step made it), and a folder that
# holds anything else, or an output changed since, is refused
# (scripts/output_folder.sh). A step makes what the executable reports it
# made, its log, and what its other commands name (see made_by); the road
# ends by checking that the folder holds nothing else, and a run into the
# folder while this one goes is refused, naming this one.
#   bash scripts/example.sh [ROAD]   ROAD: germline (the default), somatic,
#                                    sv, copynumber, filtering, evaluation,
#                                    metrics
#   bash scripts/example.sh --list   the roads README.md holds
# OLVEX=PATH runs that executable instead of building build/release (the
# test command runs its sanitizer build so); OUT=FOLDER (relative to the
# folder the script is started in) writes there instead of
# example-output/ROAD (a path with a control character, a file, a symbolic
# link, the root or a home folder, a folder another run holds or one that
# holds anything but an earlier run's outputs as it made them is refused,
# not emptied);
# JOBS=N sets the build jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
caller=$PWD # where a relative OUT or OLVEX lies
cd "$top"
readme=$top/README.md
data=$top/tests/data

# road_names: the roads of README.md, in the order they first appear.
road_names() { grep -o '^```[a-z]* .*road=[a-z0-9]*' "$readme" | sed 's/.*road=//' | awk '!seen[$0]++'; }

if [ "${1:-}" = --list ]; then
  road_names
  exit 0
fi
road=${1:-germline}
if ! [[ $road =~ ^[a-z0-9]+$ ]] || ! grep -qE '^```[a-z]* .*road='"$road"'( |$)' "$readme"; then
  echo "example: README.md has no road named '$road'; the roads: $(road_names | tr '\n' ' ')" >&2
  exit 2
fi

source "$top/scripts/output_folder.sh"
take_output_folder "${OUT:-$top/example-output/$road}" OUT "name a new or empty folder in OUT" logs
out=$output_folder
shown=${out#"$top"/}
find_olvex
# The road's blocks and the executable's link, in a scratch folder of this
# run's (not in OUT).
scratch=$(mktemp -d)
on_exit 'rm -rf -- "$scratch"'
readme_blocks=$scratch/readme
mkdir "$readme_blocks" "$scratch/bin"
ln -s "$olvex" "$scratch/bin/olvex"
export PATH=$scratch/bin:$PATH

# The road's blocks, numbered in README order: NN.sh holds commands, NN.file
# a file's text and NN.name its name; the block tagged `inputs` (which
# bundled file stands for each input name) goes to inputs.
awk -v road="$road" -v dir="$readme_blocks" '
  /^```/ && !fence {
    fence = 1; keep = 0; file = ""; inputs = 0
    n = split(substr($0, 4), w, " ")
    for (i = 2; i <= n; i++) {
      if (w[i] == "road=" road) keep = 1
      if (w[i] ~ /^file=/) file = substr(w[i], 6)
      if (w[i] == "inputs") inputs = 1
    }
    if (keep && inputs) {
      out = dir "/inputs"
      printf "" >>out
    } else if (keep) {
      out = sprintf("%s/%02d.%s", dir, ++k, file == "" ? "sh" : "file")
      printf "" >out
      if (file != "") print file >(dir sprintf("/%02d.name", k))
    }
    next
  }
  /^```/ && fence { fence = 0; keep = 0; next }
  keep { print >out }
' "$readme"

# link_inputs: the road's input names (a path under the road's folder) as
# links to the bundled files the README's inputs block names for them, each
# with the index files found beside it (.fai, .bai, .tbi); a step's command
# that names each folder and link before it makes it.
link_inputs() {
  local name file path ext up n=0
  while read -r name file; do
    case $name in '' | '#'*) continue ;; esac
    path=$top/$file
    if [[ $file != tests/data/* || $name == /* || $name == *..* ]] || [ ! -e "$path" ]; then
      echo "example: README.md's inputs of road $road: '$name $file' is no bundled file under tests/data" >&2
      exit 1
    fi
    up=$name
    while [[ $up == */* ]]; do
      up=${up%/*}
      [ -d "$out/$up" ] || output_makes "$out/$up"
    done
    mkdir -p "$(dirname "$out/$name")"
    output_makes "$out/$name"
    ln -s "$path" "$out/$name"
    for ext in .fai .bai .tbi; do
      if [ -e "$path$ext" ]; then
        output_makes "$out/$name$ext"
        ln -s "$path$ext" "$out/$name$ext"
      fi
    done
    n=$((n + 1))
  done < <(cat "$readme_blocks/inputs" 2>/dev/null)
  [ "$n" -gt 0 ] || { echo "example: README.md names no inputs for road $road (a block tagged inputs)" >&2; exit 1; }
}

records() { if [[ $1 == *.gz ]]; then gzip -dc "$1"; else cat "$1"; fi | grep -vc '^#' || true; }
count() { bcftools view --no-version -H "$@" | wc -l; }

# dims H5 DATASET: the first dimension of a dataset of an HDF5 file.
dims() { h5dump -H -d "$2" "$1" | grep -o 'SIMPLE { ( [0-9]*' | grep -o '[0-9]*$'; }

# describe FILE: one line of what an output holds.
describe() {
  local f=$1 first
  case $f in
  *.g.vcf.gz)
    echo "$(records "$f") records, $(count "$f" -i 'GT="alt"') of them variant sites, the rest reference blocks"
    ;;
  *.vcf.gz | *.vcf) describe_vcf "$f" ;;
  *.bam)
    echo "$(samtools view -c "$f") records, $(samtools view -c -f 1024 "$f") flagged as duplicates"
    ;;
  *.score.txt.gz) echo "$(records "$f") reads with a distant mate recorded" ;;
  *.recal.table)
    awk -F '\t' '/RecalTable0/ { t = 1; next }
      t && $2 == "M" { printf "calibration table: %d bases, empirical quality %.1f against %.1f reported\n", $5, $3, $4; exit }' "$f"
    ;;
  *.h5)
    echo "panel of normals (HDF5): $(dims "$f" /fnt_control_matrix/axis0) samples, $(dims "$f" /target_factors/values)" \
      "of its $(dims "$f" /raw_targets/index) targets kept, $(dims "$f" /reduced_pon/block0_values) eigen-samples"
    ;;
  *_tumor.het) echo "the tumor's allele counts at $(grep -vc '^CONTIG' "$f") of those sites" ;;
  *.het) echo "$(grep -vc '^CONTIG' "$f") heterozygous sites of the normal with their allele counts" ;;
  *.tranches)
    echo "$(grep -c '^[0-9]' "$f") tranches; truth sensitivity $(awk -F, '/^99.00,/ { print $11 }' "$f") at the" \
      "99 % tranche, VQSLOD from $(awk -F, '/^99.00,/ { print $6 }' "$f")"
    ;;
  *.param) echo "posterior summary of $(($(wc -l <"$f") - 1)) model parameters" ;;
  *.model) echo "sealed model file, $(wc -c <"$f") bytes" ;;
  *)
    first=$(head -n 1 "$f")
    if [[ $first == name$'\t'population* ]]; then
      awk -F '\t' 'NR > 1 { printf "contamination %s %% (95 %% interval %s-%s %%) from %d sites\n", $4, $6, $7, $8 }' "$f"
    elif [[ $first == '#:GATKReport'* ]]; then
      awk -F '\t' '$1 == "ValidationReport" && $2 == "comp" && $5 == "all" {
        printf "against the truth: %d of %d found (sensitivity %s %%), %d false, PPV %s %%\n", $7, $6, $11, $8, $13 }' "$f"
    elif [[ $first == Sample$'\t'Chromosome* ]]; then
      describe_segments "$f"
    elif [[ $f == *.targetWeights || $f == *.tn.tsv || $f == *.tsv ]]; then
      awk -F '\t' '/^#/ { next } !head { head = 1; s = NF - 4; next } { n++ }
        END { printf "per-target table: %d targets x %d sample%s\n", n, s, s == 1 ? "" : "s" }' "$f"
    else
      describe_table "$f"
    fi
    ;;
  esac
}

describe_vcf() {
  local f=$1 n snvs indels filters samples not_sv=()
  n=$(records "$f")
  if [ "$(bcftools query -f '%ALT\n' "$f" | grep -c '^<VQSR>$')" = "$n" ]; then
    echo "$n sites scored (VQSLOD)"
    return
  fi
  local svs="" text
  if bcftools view -h "$f" | grep -q '^##INFO=<ID=SVTYPE'; then
    not_sv=(-e 'INFO/SVTYPE!="."')
    svs=$(bcftools query -i 'INFO/SVTYPE!="."' -f '%SVTYPE %ALT\n' "$f" | awk '{ n[$1]++; if ($2 ~ /[][]/) m++ }
      END { for (t in n) printf "%s%d %s", s ? ", " : "", n[t], t; s = 1; if (m) printf " (%d with their mate)", m }')
  fi
  snvs=$(count "$f" -v snps "${not_sv[@]}") indels=$(count "$f" -v indels "${not_sv[@]}")
  text="$n records ($snvs SNVs, $indels indels${svs:+, $svs})"
  filters=$(bcftools query -f '%FILTER\n' "$f" | sort | uniq -c | sort -k1,1nr -k2 | awk '$2 != "." { printf "%s%d %s", s, $1, $2; s = ", " }')
  if [ -n "$filters" ]; then text+="; FILTER: $filters"; fi
  samples=$(bcftools query -l "$f" | wc -l)
  if [ "$samples" -gt 1 ]; then
    local s i=0 per=""
    for s in $(bcftools query -l "$f"); do
      per+="${per:+, }$s $(count "$f" -i "GT[$i]=\"alt\"")"
      i=$((i + 1))
    done
    text+="; variant genotypes: $per"
  fi
  echo "$text"
}

# sv_check VCF TRUTH: which planted somatic structural variants of TRUTH
# (the breakends of a translocation taken as one event) have a breakend or
# structural-variant record of VCF within 20 bases of one of their ends.
sv_check() {
  awk 'NR == FNR { at[$1] = at[$1] " " $2; next }
    { kind = $3 == "BND" ? "translocation" : $3; if (!(kind in seen)) { seen[kind] = 1; order[++k] = kind }
      n = split(at[$1], p, " "); for (i = 1; i <= n; i++) for (j = 2; j <= 4; j += 2) if ($j != "." && p[i] - $j <= 20 && $j - p[i] <= 20) hit[kind] = 1 }
    END { for (i = 1; i <= k; i++) { printf "%s%s %s", s, order[i], hit[order[i]] ? "found" : "missed"; s = ", "; f += hit[order[i]] > 0 }
      printf " (%d of %d)", f, k }' \
    <(bcftools query -f '%CHROM %POS %ALT %INFO/SVTYPE\n' "$1" | awk '$3 ~ /[][]/ || ($4 != "." && $4 != "") { print $1, $2 }') \
    <(bcftools query -i 'INFO/SOMATIC=1 && INFO/SVTYPE!="."' -f '%CHROM %POS %INFO/SVTYPE %INFO/END\n' "$2")
}

# truth_check VCF TRUTH: how many of the planted variants of TRUTH the calls
# of VCF (FILTER PASS or ".") hold, at the same position with the same REF
# and ALT, and how many calls are not planted.
truth_check() {
  local f=$1 truth=$2
  awk 'NR == FNR { want[$0] = 1; n++; next } ($0 in want) { hit++; next } { other++ }
    END { printf "%d of the %d planted variants, %d calls not planted", hit, n, other }' \
    <(bcftools query -f '%CHROM %POS %REF %ALT\n' "$truth") \
    <(bcftools query -i 'FILTER="PASS" || FILTER="."' -f '%CHROM %POS %REF %ALT\n' "$f")
}

describe_segments() {
  local f=$1
  if head -n 1 "$f" | grep -q 'MAF_Post_Mode'; then
    awk -F '\t' 'NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "Segment_Mean_Post_Mode") m = i; if ($i == "MAF_Post_Mode") a = i } next }
      { printf "%s%s:%d-%d log2 ratio %.2f, minor-allele fraction %.2f", s, $2, $3, $4, $m, $a; s = "; " }
      END { printf " (%d segments)\n", NR - 1 }' "$f"
  else
    awk -F '\t' 'NR > 1 { n++; if ($7 == "+") g++; else if ($7 == "-") l++; else z++ }
      END { printf "%d segments: %d gained, %d lost, %d neutral\n", n, g, l, z }' "$f"
  fi
}

# A metrics table: a few telling columns of its first row, else its size.
describe_table() {
  local f=$1
  if [ ! -s "$f" ]; then
    echo "empty"
    return
  fi
  awk -F '\t' 'BEGIN {
      n = split("PCT_PF_READS_ALIGNED MEAN_INSERT_SIZE MEAN_COVERAGE PCT_10X MEAN_TARGET_COVERAGE " \
        "PCT_SELECTED_BASES FOLD_ENRICHMENT AT_DROPOUT GC_DROPOUT TOTAL_SNPS PCT_DBSNP TOTAL_INDELS TOTAL_BASES " \
        "PRO_REF_BASES TOTAL_QSCORE_ERRORS", want, " ")
    }
    /^#/ || !NF { next }
    { lines++ }
    !head { for (i = 1; i <= NF; i++) col[$i] = i; head = 1; next }
    !row { for (i = 1; i <= NF; i++) value[i] = $i; row = 1 }
    END {
      if ("READ_PAIR_DUPLICATES" in col) {
        printf "%s of %s pairs flagged as duplicates (%.1f %%)\n", value[col["READ_PAIR_DUPLICATES"]],
          value[col["READ_PAIRS_EXAMINED"]], 100 * value[col["PERCENT_DUPLICATION"]]
        exit
      }
      for (k = 1; k <= n; k++) if (want[k] in col) { printf "%s%s %s", s, want[k], value[col[want[k]]]; s = ", " }
      if (s == "") printf "table of %d rows", lines - 1
      printf "\n"
    }' "$f"
}

# files DIR: the regular files under DIR that a step may have written (not
# the logs, nor the folder's mark and holder record).
files() { find "$1" -path "$out/logs" -prune -o -name '.olvex-output*' -prune -o -type f -print | sort; }

# owner FILE COMMAND LABEL: the algo whose segment of COMMAND names FILE, or
# the start of its name (outputs named from a prefix); LABEL otherwise.
owner() {
  awk -v file="$(basename "$1")" -v label="$3" '{ for (i = 1; i <= NF; i++) {
      if ($i == "--algo") { algo = $(i + 1); continue }
      if (algo != "" && length($i) > best && (file == $i || index(file, $i ".") == 1 || index(file, $i "_") == 1)) {
        best = length($i); who = algo } } }
    END { print who != "" ? who : label }' <<<"${2//\\$'\n'/ }"
}

# logged LOG COMMAND: evaluates COMMAND in this shell, its output in LOG.
logged() { eval "$2" >"$1" 2>&1; }

# made_by COMMAND: what a README command names as written besides the
# executable's outputs (which the executable reports itself), NUL-terminated
# paths relative to the folder it runs in: the file of each output
# redirection (">NAME", ">>NAME", "2>NAME"; not a descriptor or /dev/...),
# and the index tabix writes beside the file it indexes (NAME.tbi, NAME.csi
# with -C or --csi). Words are split at blanks, as the README's commands
# write them. A command that writes anything else leaves it unnamed, and the
# road's last check names it.
made_by() {
  local word next="" tool="" csi="" last="" target end
  local -a words
  read -r -a words <<<"${1//\\$'\n'/ }"
  for word in "${words[@]}" ";"; do
    end=""
    if [[ $word == ?*';' ]]; then word=${word%;} end=";"; fi
    if [ "$next" = redirect ] || [ "$next" = value ]; then
      if [ "$next" = redirect ]; then made_by_target "$word"; fi
      next=""
    else
      case $word in
      '&&' | '||' | ';' | '|' | '&') end=$word ;;
      [0-9]'>' | [0-9]'>>' | '>' | '>>') next=redirect ;;
      [0-9]'>'* | '>'*)
        target=${word#[0-9]} target=${target#>}
        made_by_target "${target#>}"
        ;;
      *)
        if [ -z "$tool" ]; then
          tool=${word##*/}
        elif [ "$tool" = tabix ]; then
          case $word in
          -C | --csi) csi=csi ;;
          -[pbesScm] | --preset | --sequence | --begin | --end | --skip-lines | --comment | --min-shift) next=value ;;
          -*) ;;
          *) last=$word ;;
          esac
        fi
        ;;
      esac
    fi
    if [ -n "$end" ]; then
      if [ "$tool" = tabix ] && [ -n "$last" ]; then printf '%s\0' "$last.${csi:-tbi}"; fi
      tool="" csi="" last="" next=""
    fi
  done
}

# made_by_target WORD: the file an output redirection to WORD writes, when
# it writes one.
made_by_target() {
  local target=${1#[\"\']}
  target=${target%[\"\']}
  [[ $target == '&'* || $target == /dev/* || -z $target ]] || printf '%s\0' "$target"
}

# step DIR LABEL COMMAND: runs one README command in DIR (in this shell, so
# that a variable it sets stays for the next commands) with its standard
# error in logs/, then describes each new output (a file that appeared
# meanwhile but is not the step's is named as such). A failed command shows
# its log's end and stops the road.
step=0
run_step() {
  local dir=$1 label=$2 command=$3 log before after f
  step=$((step + 1))
  log=$out/logs/$(printf '%02d' "$step").$label.log
  before=$(files "$dir")
  local -a makes=(--makes "$log")
  while IFS= read -r -d '' f; do makes+=(--makes "$dir/$f"); done < <(made_by "$command")
  cd "$dir"
  if ! output_step "${makes[@]}" logged "$log" "$command"; then
    tail -n 20 "$log" >&2
    echo "example: step $step of road $road failed (log: $log):" >&2
    echo "  $command" >&2
    exit 1
  fi
  cd "$top"
  after=$(files "$dir")
  if [[ $command =~ ^([A-Za-z_][A-Za-z0-9_]*)= ]]; then
    printf '  %-12s %s=%s\n' "" "${BASH_REMATCH[1]}" "${!BASH_REMATCH[1]}"
  fi
  while read -r f; do
    case $f in '' | *.tbi | *.bai | *.crai | *.idx) continue ;; esac
    if ! output_made "$f"; then
      printf '  %-12s %s: appeared while the step ran, not made by it (kept)\n' "" "${f#"$top"/}"
      continue
    fi
    printf '  %-12s %s: %s\n' "$(owner "$f" "$command" "$label")" "${f#"$top"/}" "$(describe "$f")"
  done < <(comm -13 <(echo "$before") <(echo "$after"))
}

# run_block N DIR [SED]: the commands of the road's block N, run in DIR in
# order; SED, when given, rewrites each command first. A file block is
# written into DIR instead.
run_block() {
  local n=$1 dir=$2 sed_script=${3:-} block label command
  block=$readme_blocks/$(printf '%02d' "$n")
  output_step --makes "$dir" mkdir -p "$dir"
  if [ -e "$block.file" ]; then
    output_step --makes "$dir/$(cat "$block.name")" cp "$block.file" "$dir/$(cat "$block.name")"
    return
  fi
  [ -e "$block.sh" ] || { echo "example: README.md lacks block $n of road $road" >&2; exit 1; }
  # One command per entry: comment lines dropped, continued lines joined.
  local -a commands=()
  command=""
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -z "$command" ] && [[ $line =~ ^[[:space:]]*(#.*)?$ ]]; then continue; fi
    command+=$line$'\n'
    if [[ $line != *\\ ]]; then
      commands+=("$command")
      command=""
    fi
  done <"$block.sh"
  for command in "${commands[@]}"; do
    command=${command%$'\n'}
    if [ -n "$sed_script" ]; then command=$(sed "$sed_script" <<<"$command"); fi
    label=$(grep -o -- '--algo [A-Za-z0-9]*' <<<"$command" | awk '{ print $2 }' | awk '!seen[$0]++' | paste -sd, || true)
    if [ -z "$label" ]; then label=$(awk '{ print $1; exit }' <<<"$command" | sed 's/=.*//'); fi
    run_step "$dir" "$label" "$command"
  done
}

# The roads: which block runs where.
output_step link_inputs
case $road in
germline)
  echo "sample1 (tests/data/example/sim.bam):"
  run_block 1 "$out"
  echo "sample2 (tests/data/example/sim2.bam; the same commands with sample2 for sample1):"
  run_block 1 "$out" 's/sample1/sample2/g'
  echo "both samples:"
  run_block 2 "$out"
  echo "Against the simulation's variants (tests/data/example/sim*.mutations.vcf):"
  echo "  sample1.vcf.gz: $(truth_check "$out/sample1.vcf.gz" "$data/example/sim.mutations.vcf")"
  echo "  sample2.vcf.gz: $(truth_check "$out/sample2.vcf.gz" "$data/example/sim2.mutations.vcf")"
  ;;
somatic)
  echo "the pair (tests/data/somatic):"
  run_block 1 "$out"
  echo "a random forest trained on a pair with known somatic variants (training/: tests/data/sv), applied to the pair:"
  run_block 2 "$out"
  run_block 3 "$out"
  echo "Against the simulation's somatic SNVs (tests/data/somatic/somatic.vcf), calls of FILTER PASS or \".\":"
  for f in somatic.vcf.gz somapile.vcf.gz somassem.vcf.gz filtered.vcf.gz; do
    echo "  $f: $(truth_check "$out/$f" "$data/somatic/somatic.vcf")"
  done
  ;;
sv)
  echo "the pair (tests/data/sv):"
  run_block 1 "$out"
  echo "Against the simulation's somatic structural variants (tests/data/sv/truth.vcf):"
  for f in somatic.vcf.gz breakends.vcf.gz sv.vcf.gz; do
    echo "  $f: $(sv_check "$out/$f" "$data/sv/truth.vcf")"
  done
  ;;
copynumber)
  echo "the pair (tests/data/cnv):"
  run_block 1 "$out"
  ;;
filtering)
  echo "calibration of a call set (tests/data/mixscore):"
  run_block 1 "$out"
  echo "the model-assisted caller and its filter (tests/data/somatic/normal.bam):"
  run_block 2 "$out"
  ;;
evaluation)
  echo "calls of sample example against the simulation's truth (tests/data/example):"
  run_block 1 "$out"
  ;;
metrics)
  echo "a capture sample (tests/data/metrics):"
  run_block 1 "$out"
  ;;
*)
  echo "example: road '$road' is in README.md but not here" >&2
  exit 1
  ;;
esac

# Read back every output with an independent reader.
bams=0 vcfs=0 scores=0 panels=0
while read -r f; do
  case $f in
  *.bam)
    samtools quickcheck "$f" || { echo "example: $f fails samtools quickcheck" >&2; exit 1; }
    bams=$((bams + 1))
    ;;
  *.vcf.gz)
    bcftools view --no-version "$f" >/dev/null && tabix -l "$f" >/dev/null || {
      echo "example: $f does not read back with bcftools view and tabix" >&2
      exit 1
    }
    vcfs=$((vcfs + 1))
    ;;
  *.score.txt.gz)
    tabix -l "$f" >/dev/null || { echo "example: $f does not read back with tabix" >&2; exit 1; }
    scores=$((scores + 1))
    ;;
  *.h5)
    h5dump -H "$f" >/dev/null || { echo "example: $f does not read back with h5dump" >&2; exit 1; }
    panels=$((panels + 1))
    ;;
  esac
done < <(files "$out")
read_back=""
for kind in "BAM $bams (samtools quickcheck)" "VCF $vcfs (bcftools view, tabix)" "score file $scores (tabix)" \
  "panel of normals $panels (h5dump)"; do
  if [[ $kind != *" 0 ("* ]]; then read_back+="${read_back:+, }$kind"; fi
done
# Nothing in the folder but what the road's steps made.
output_check_whole || exit 1
echo
if [ -n "$read_back" ]; then echo "Every output read back: $read_back."; else echo "Every output is a text table."; fi
echo "Outputs in $shown (logs with each run's command line, progress and statistics in $shown/logs)."

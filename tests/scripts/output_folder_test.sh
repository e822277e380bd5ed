#!/usr/bin/env bash
# scripts/example.sh and scripts/scatter_gather.sh empty their output folder
# before a run. An OUT that names anything but a new path, an empty folder or
# a folder of an earlier run (a file, a symbolic link to a file or a folder,
# a folder of someone else's files) is refused with a message naming it, and
# stays as it was; an empty folder and a folder of an earlier run are
# emptied and marked. Needs OLVEX (the executable the scripts would run).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# state PATH: what a path is and holds, links not followed at the top, so
# that a refused OUT can be compared before and after.
state() {
  if [ -L "$1" ]; then
    echo "link to $(readlink "$1")"
    state "$(readlink -f "$1")"
  elif [ -d "$1" ]; then
    (cd "$1" && find . -print0 | sort -z | xargs -0 -r ls -ld --time-style=+ | awk '{ $2 = ""; print }' &&
      find . -type f -print0 | sort -z | xargs -0 -r md5sum)
  elif [ -e "$1" ]; then
    md5sum <"$1"
  else
    echo missing
  fi
}

# make_case KIND PATH: lays out an OUT of one refused kind at PATH.
make_case() {
  local kind=$1 path=$2
  mkdir -p "$(dirname "$path")/targets"
  local target
  target=$(dirname "$path")/targets/$(basename "$path")
  case $kind in
  file) echo precious >"$path" ;;
  empty-file) : >"$path" ;;
  link-to-file)
    echo precious >"$target"
    ln -s "$target" "$path"
    ;;
  link-to-folder)
    # Even a folder of an earlier run is not reached through a link: the
    # link would be replaced by a folder.
    mkdir -p "$target/.readme" "$target/whole" "$target/logs"
    : >"$target/.olvex-output"
    echo precious >"$target/notes.txt"
    ln -s "$target" "$path"
    ;;
  dangling-link) ln -s "$target.absent" "$path" ;;
  foreign-folder)
    mkdir -p "$path"
    echo precious >"$path/notes.txt"
    ;;
  foreign-folder-with-a-folder-name)
    # One folder named as a script's own is no sign of an earlier run.
    mkdir -p "$path/.readme" "$path/whole"
    echo precious >"$path/whole/notes.txt"
    ;;
  esac
}

n=0
for script in example.sh scatter_gather.sh; do
  for kind in file empty-file link-to-file link-to-folder dangling-link foreign-folder \
    foreign-folder-with-a-folder-name; do
    n=$((n + 1))
    out=$work/case$n/out
    mkdir -p "$work/case$n"
    make_case "$kind" "$out"
    before=$(state "$out")
    if OUT=$out bash "$top/scripts/$script" evaluation >"$work/log" 2>&1; then
      fail "$script ran into OUT $kind"
    elif ! grep -qF "OUT $out " "$work/log"; then
      fail "$script: OUT $kind refused without a message naming it:"
      cat "$work/log"
    elif [ "$(state "$out")" != "$before" ]; then
      fail "$script changed or removed OUT $kind that it refused:"
      diff <(echo "$before") <(state "$out")
    else
      echo "ok $script refuses OUT $kind and keeps it: $(head -n 1 "$work/log")"
    fi
  done
done

# A relative OUT names a path in the folder the script is started in (not in
# the repository): a file there is refused and kept, and nothing is made at
# that name in the repository.
for script in example.sh scatter_gather.sh; do
  mkdir -p "$work/here.$script"
  echo precious >"$work/here.$script/important-$$.txt"
  if (cd "$work/here.$script" && OUT=important-$$.txt bash "$top/scripts/$script" evaluation >"$work/log" 2>&1); then
    fail "$script ran into a relative OUT naming a file"
  elif ! grep -qF "OUT $work/here.$script/important-$$.txt " "$work/log" ||
    [ "$(cat "$work/here.$script/important-$$.txt")" != precious ] || [ -e "$top/important-$$.txt" ]; then
    fail "$script: a relative OUT naming a file not refused by its path, or changed:"
    cat "$work/log"
  else
    echo "ok $script refuses a relative OUT naming a file where it was started, and keeps it"
  fi
done

# Accepted: a new path, an empty folder, a marked folder of an earlier run
# and one from before the mark: each is emptied and marked. The shared
# function of both scripts is called alone for each, with each script's own
# folder names.
for script in example scatter_gather; do
  if [ "$script" = example ]; then own=(.readme logs); else own=(whole logs); fi
  for kind in new empty earlier earlier-unmarked; do
    out=$work/$script.$kind
    case $kind in
    empty) mkdir -p "$out" ;;
    earlier)
      mkdir -p "$out"
      : >"$out/.olvex-output"
      echo old >"$out/stale.vcf.gz"
      ;;
    earlier-unmarked)
      for d in "${own[@]}"; do mkdir -p "$out/$d"; done
      echo old >"$out/stale.vcf.gz"
      ;;
    esac
    if ! bash -c 'source "$1/scripts/output_folder.sh"; shift; fresh_output "$@"' "$script" "$top" "$out" "${own[@]}" \
      >"$work/log" 2>&1; then
      fail "$script.sh refused OUT $kind:"
      cat "$work/log"
    elif [ -e "$out/stale.vcf.gz" ] || [ ! -f "$out/.olvex-output" ] || [ -L "$out/.olvex-output" ]; then
      fail "$script.sh did not empty and mark OUT $kind"
    else
      echo "ok $script.sh takes OUT $kind, emptied and marked"
    fi
  done
done

# Each script runs into the folder of an earlier run: emptied and marked
# before the first step (here an executable that fails at once, which keeps
# the test cheap).
for script in example.sh scatter_gather.sh; do
  if [ "$script" = example.sh ]; then stopped='step 2 of road evaluation failed'; else stopped='the workflow failed'; fi
  out=$work/$script.run
  mkdir -p "$out"
  : >"$out/.olvex-output"
  echo old >"$out/stale.vcf.gz"
  OUT=$out OLVEX=$(type -P false) bash "$top/scripts/$script" evaluation >"$work/log" 2>&1
  if ! grep -q "$stopped" "$work/log"; then
    fail "$script did not run into the folder of an earlier run:"
    tail -n 20 "$work/log"
  elif [ -e "$out/stale.vcf.gz" ] || [ ! -f "$out/.olvex-output" ]; then
    fail "$script did not empty and mark the folder of an earlier run"
  else
    echo "ok $script runs into the folder of an earlier run, emptied and marked"
  fi
done
exit $failed

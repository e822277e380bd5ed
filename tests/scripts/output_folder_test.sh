#!/usr/bin/env bash
# The folder scripts/example.sh and scripts/scatter_gather.sh write into and
# a benchmark's run folder (bench_run_dir of bench/bench_lib.sh) go through
# one guard. Each of them refuses, with a message naming the folder as the
# file system resolves it and every file left as it was (in the folder and
# beside it), an OUT that is a file or a symbolic link, and a folder that
# holds anything the mark of an earlier run does not list: a user's file
# beside the folders the script makes or among an earlier run's outputs, a
# folder without a mark, anything but the script's own folders in one whose
# mark lists nothing, a listed file now a folder or a link, a mark that is
# no regular file, is cut short or lists a path outside the folder. The
# guard takes a new path, an empty folder, a folder that holds nothing but a
# mark, and an earlier run's folder (also one reached through symbolic
# links, or left by a run a signal ended): the earlier outputs go, nothing
# outside the folder is touched. Each script runs into a folder of a run
# that did not list, twice into its own folder, and refuses it once a
# user saved a file there (the executable fails at once, which keeps the
# runs cheap).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(cd -P "$work" && pwd -P)
no_olvex=$(type -P false)
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# state PATH: what lies at PATH and under it (inodes, kinds, modes, sizes,
# times of the last change to 1 ns, link targets), links not followed, so
# that a refused OUT and what lies beside it can be compared before and
# after.
state() { find "$1" -printf '%i %y %m %s %T@ %C@ %l %p\n' | sort; }

# entries FOLDER: the folder's entries, their kind and path, one a line.
entries() { find "$1" -mindepth 1 -printf '%y %P\n' | sort; }

# make_earlier PATH: the folder of an earlier run at PATH, made by the guard
# in a shell that writes outputs and exits: files in folders, a name with a
# blank and one with a newline, a link, an empty folder. earlier PATH: a
# copy of one made once.
make_earlier() {
  bash -c 'set -euo pipefail
    source "$1/scripts/output_folder.sh"
    take_output_folder "$2" OUT "name another" && cd "$output_folder"
    mkdir -p logs "a b" .bin parts
    echo log >logs/01.step.log
    echo old >stale.vcf.gz
    echo old >"a b/c d.txt"
    echo old >"odd"$'\''\n'\''"name"
    ln -s "$3" .bin/olvex' _ "$top" "$1" "$no_olvex" >"$work/earlier.log" 2>&1 ||
    { fail "could not make an earlier run's folder at $1:"; cat "$work/earlier.log"; }
}
make_earlier "$work/earlier"
earlier() { mkdir -p "$(dirname "$1")" && cp -a "$work/earlier" "$1"; }

# refuse_case KIND CASE: lays out an OUT of one refused kind at CASE/out,
# with what lies beside it in CASE; sets `named` to the path the refusal
# must name (CASE/out unless symbolic links lead elsewhere) and `out` to the
# OUT given.
refuse_case() {
  local kind=$1 case=$2
  out=$case/out named=$case/out
  mkdir -p "$case/targets"
  echo precious >"$case/victim.txt"
  case $kind in
  file) echo precious >"$out" ;;
  empty-file) : >"$out" ;;
  link-to-file)
    echo precious >"$case/targets/file"
    ln -s "$case/targets/file" "$out"
    ;;
  link-to-earlier-folder)
    # Not even an earlier run's folder is reached through a link at OUT.
    earlier "$case/targets/out"
    ln -s "$case/targets/out" "$out"
    ;;
  dangling-link) ln -s "$case/targets/absent" "$out" ;;
  foreign-folder)
    mkdir -p "$out"
    echo precious >"$out/notes.txt"
    ;;
  foreign-folder-with-a-folder-name)
    mkdir -p "$out/.readme" "$out/whole"
    echo precious >"$out/whole/notes.txt"
    ;;
  made-folders-and-notes)
    # Every folder either script makes, and a user's notes beside them.
    mkdir -p "$out/.readme" "$out/.bin" "$out/logs" "$out/whole" "$out/work" "$out/bin"
    echo precious >"$out/notes.txt"
    ;;
  made-folders-without-mark) mkdir -p "$out/.readme" "$out/logs" "$out/whole" ;;
  mark-listing-nothing-made-folders-and-notes)
    # A run's that did not list, a user's notes beside its folders.
    mkdir -p "$out/.readme" "$out/.bin" "$out/logs" "$out/whole" "$out/work" "$out/bin"
    : >"$out/.olvex-output"
    echo old >"$out/logs/01.step.log"
    echo precious >"$out/notes.txt"
    ;;
  mark-listing-nothing-made-folder-is-link)
    mkdir -p "$out" "$case/targets/logs"
    : >"$out/.olvex-output"
    echo precious >"$case/targets/logs/01.step.log"
    ln -s "$case/targets/logs" "$out/logs"
    ;;
  mark-listing-nothing-made-name-is-file)
    mkdir -p "$out"
    : >"$out/.olvex-output"
    echo precious >"$out/logs"
    ;;
  mark-listing-nothing-and-outputs)
    # A folder of a run that did not list (one that was killed).
    mkdir -p "$out/logs"
    : >"$out/.olvex-output"
    echo old >"$out/logs/01.step.log"
    echo old >"$out/calls.vcf.gz"
    ;;
  earlier-and-notes)
    earlier "$out"
    echo precious >"$out/notes.txt"
    ;;
  earlier-and-notes-inside)
    earlier "$out"
    echo precious >"$out/logs/notes.txt"
    ;;
  earlier-and-notes-with-blank)
    earlier "$out"
    echo precious >"$out/a b/my notes.txt"
    ;;
  earlier-file-now-empty-folder)
    earlier "$out"
    rm "$out/stale.vcf.gz"
    mkdir "$out/stale.vcf.gz"
    ;;
  earlier-file-now-link)
    earlier "$out"
    ln -sf "$case/victim.txt" "$out/stale.vcf.gz"
    ;;
  earlier-folder-now-link)
    # Through the link lie the very names the mark lists.
    earlier "$out"
    mv "$out/logs" "$case/targets/logs"
    ln -s "$case/targets/logs" "$out/logs"
    ;;
  mark-is-link)
    earlier "$out"
    mv "$out/.olvex-output" "$case/targets/mark"
    ln -s "$case/targets/mark" "$out/.olvex-output"
    ;;
  mark-is-folder) mkdir -p "$out/.olvex-output" ;;
  mark-lists-parent)
    earlier "$out"
    printf 'f ../victim.txt\0' >>"$out/.olvex-output"
    ;;
  mark-lists-absolute)
    earlier "$out"
    printf 'f %s\0' "$case/victim.txt" >>"$out/.olvex-output"
    ;;
  mark-cut-short)
    earlier "$out"
    head -c -1 "$out/.olvex-output" >"$case/targets/mark"
    cat "$case/targets/mark" >"$out/.olvex-output"
    ;;
  mark-of-names)
    # Names alone, without their kind: no mark the guard writes.
    earlier "$out"
    find "$out" -mindepth 1 -printf '%P\0' >"$case/targets/mark"
    cat "$case/targets/mark" >"$out/.olvex-output"
    ;;
  earlier-and-notes-via-linked-parent)
    mkdir -p "$case/real"
    ln -s real "$case/link"
    earlier "$case/real/out"
    echo precious >"$case/real/out/notes.txt"
    out=$case/link/out named=$case/real/out
    ;;
  *) fail "no refused case $kind" ;;
  esac
}

# refuse TAKER OUT: TAKER (example.sh, scatter_gather.sh or bench) is given
# OUT; the message in $work/log. Succeeds when it ran anyway.
refuse() {
  case $1 in
  example.sh | scatter_gather.sh) OUT=$2 OLVEX=$no_olvex bash "$top/scripts/$1" evaluation >"$work/log" 2>&1 ;;
  bench) bash -c 'set -euo pipefail; source "$1/bench/bench_lib.sh"; bench_run_dir "$2"' _ "$top" "$2" >"$work/log" 2>&1 ;;
  esac
}

# Each case is laid out once and given to every taker in turn.
n=0
for kind in file empty-file link-to-file link-to-earlier-folder dangling-link foreign-folder \
  foreign-folder-with-a-folder-name made-folders-and-notes made-folders-without-mark \
  mark-listing-nothing-and-outputs mark-listing-nothing-made-folders-and-notes \
  mark-listing-nothing-made-folder-is-link mark-listing-nothing-made-name-is-file earlier-and-notes earlier-and-notes-inside earlier-and-notes-with-blank \
  earlier-file-now-empty-folder earlier-file-now-link earlier-folder-now-link mark-is-link \
  mark-is-folder mark-lists-parent mark-lists-absolute mark-cut-short mark-of-names \
  earlier-and-notes-via-linked-parent; do
  n=$((n + 1))
  mkdir -p "$work/case$n"
  refuse_case "$kind" "$work/case$n"
  before=$(state "$work/case$n")
  for taker in example.sh scatter_gather.sh bench; do
    if [ "$taker" = bench ]; then what="run folder"; else what=OUT; fi
    if refuse "$taker" "$out"; then
      fail "$taker ran into OUT $kind"
    elif ! grep -qF "$what $named " "$work/log"; then
      fail "$taker: OUT $kind refused without a message naming $named:"
      cat "$work/log"
    elif [ "$(state "$work/case$n")" != "$before" ]; then
      fail "$taker changed or removed files of OUT $kind that it refused:"
      diff <(echo "$before") <(state "$work/case$n")
    else
      echo "ok $taker refuses OUT $kind and keeps it: $(head -n 1 "$work/log")"
    fi
  done
done

# A relative OUT names a path in the folder the script is started in (not in
# the repository): a file there is refused and kept, and nothing is made at
# that name in the repository.
for script in example.sh scatter_gather.sh; do
  mkdir -p "$work/here.$script"
  echo precious >"$work/here.$script/important-$$.txt"
  if (cd "$work/here.$script" && OUT=important-$$.txt OLVEX=$no_olvex bash "$top/scripts/$script" evaluation >"$work/log" 2>&1); then
    fail "$script ran into a relative OUT naming a file"
  elif ! grep -qF "OUT $work/here.$script/important-$$.txt " "$work/log" ||
    [ "$(cat "$work/here.$script/important-$$.txt")" != precious ] || [ -e "$top/important-$$.txt" ]; then
    fail "$script: a relative OUT naming a file not refused by its path, or changed:"
    cat "$work/log"
  else
    echo "ok $script refuses a relative OUT naming a file where it was started, and keeps it"
  fi
done

# Taken: each case lays out CASE and names OUT (relative to `here`), the
# folder the guard must take (`taken`) and what beside it must stay as it
# was (`kept`). The guard runs as the scripts call it (bench_run_dir is the
# same call), in a shell that then writes new.txt and exits: the folder
# must hold nothing but new.txt and the mark.
take_case() {
  local kind=$1 case=$2
  out=$case/out taken=$case/out here=$case kept=$case/beside
  mkdir -p "$case/beside"
  echo precious >"$case/beside/victim.txt"
  case $kind in
  new-path) out=$case/new/folders/out taken=$out ;;
  empty-folder) mkdir -p "$out" ;;
  mark-alone) mkdir -p "$out" && : >"$out/.olvex-output" ;;
  earlier) earlier "$out" ;;
  earlier-twice)
    earlier "$out"
    make_earlier "$out"
    ;;
  earlier-via-linked-parent)
    mkdir -p "$case/real"
    ln -s real "$case/link"
    earlier "$case/real/out"
    out=$case/link/out taken=$case/real/out
    ;;
  relative-via-linked-start)
    # Started in a link to deep/sub, "../out" is deep/out, not CASE/out.
    mkdir -p "$case/deep/sub"
    ln -s deep/sub "$case/here"
    earlier "$case/deep/out"
    here=$case/here out=../out taken=$case/deep/out
    ;;
  link-listed-in-mark)
    # A link the earlier run made goes, what it leads to stays.
    earlier "$out"
    ln -s "$case/beside" "$out/linked"
    printf 'l linked\0' >>"$out/.olvex-output"
    ;;
  ended-by-sigterm | ended-by-sigint | ended-by-sighup)
    local signal=${kind#ended-by-sig}
    local status
    # (The braces keep this shell's note of the death off the log.)
    {
      bash -c 'set -euo pipefail
        source "$1/scripts/output_folder.sh"
        take_output_folder "$2" OUT "name another"
        mkdir -p "$2/logs" && echo partial >"$2/logs/01.step.log"
        kill -"$3" $$
        sleep 5' _ "$top" "$out" "${signal^^}" >"$work/earlier.log" 2>&1
      status=$?
    } 2>/dev/null
    # The signal took effect: the shell died of it, its mark lists the log.
    if [ "$status" -le 128 ] || ! tr '\0' '\n' <"$out/.olvex-output" | grep -qx 'f logs/01.step.log'; then
      fail "a run ended by SIG${signal^^} did not die of it (status $status) or did not list its files"
    fi
    ;;
  *) fail "no taken case $kind" ;;
  esac
}

n=0
for kind in new-path empty-folder mark-alone earlier earlier-twice earlier-via-linked-parent \
  relative-via-linked-start link-listed-in-mark ended-by-sigterm ended-by-sigint ended-by-sighup; do
  n=$((n + 1))
  case=$work/take$n
  mkdir -p "$case"
  take_case "$kind" "$case"
  before=$(state "$kept")
  if ! (cd "$here" && bash -c 'set -euo pipefail
    source "$1/scripts/output_folder.sh"
    take_output_folder "$2" OUT "name a new or empty folder in OUT"
    echo "$output_folder"
    echo new >"$output_folder/new.txt"' _ "$top" "$out") >"$work/log" 2>&1; then
    fail "OUT $kind refused:"
    cat "$work/log"
  elif [ "$(cat "$work/log")" != "$taken" ]; then
    fail "OUT $kind taken as $(cat "$work/log"), not $taken"
  elif [ "$(entries "$taken")" != "$(printf 'f .olvex-output\nf new.txt')" ] || [ -L "$taken/.olvex-output" ]; then
    fail "OUT $kind not emptied of the earlier outputs:"
    entries "$taken"
  elif [ "$(state "$kept")" != "$before" ] || { [ "$taken" != "$case/out" ] && [ -e "$case/out" ]; }; then
    fail "what lies beside OUT $kind was touched"
  else
    echo "ok OUT $kind taken: the earlier outputs gone, nothing beside them touched"
  fi
done

# A benchmark's run folder and its scratch folder: both are seen to at its
# end (the scratch folder removed, the run folder's mark written), and a
# subshell that takes a folder of its own runs neither at its end.
bash -c 'set -euo pipefail
  source "$1/bench/bench_lib.sh"
  bench_run_dir "$2/run"
  bench_workdir
  echo "$work" >"$2/scratch"
  echo out >"$2/run/out.txt"
  (bench_run_dir "$2/sub" && echo out >"$2/sub/out.txt")
  [ -d "$work" ] || echo "the scratch folder went with the subshell"' _ "$top" "$work/bench" >"$work/log" 2>&1
if [ -s "$work/log" ] || [ ! -s "$work/bench/scratch" ] || [ -e "$(cat "$work/bench/scratch")" ]; then
  fail "a benchmark's scratch folder was removed too early or not at all:"
  cat "$work/log"
elif ! bash -c 'source "$1/bench/bench_lib.sh"; bench_run_dir "$2/run"; bench_run_dir "$2/sub"' _ "$top" "$work/bench" \
  >"$work/log" 2>&1 || [ -e "$work/bench/run/out.txt" ] || [ -e "$work/bench/sub/out.txt" ]; then
  fail "a benchmark's run folders did not list their outputs:"
  cat "$work/log"
else
  echo "ok a benchmark lists its run folders and removes its scratch folder at its end, a subshell neither"
fi

# Each script runs into a folder of one of its runs that did not list
# (a mark that lists nothing, the folders it always makes holding outputs
# and a link to a file beside), then again into its own (emptied and marked
# before the first step), and refuses it once a user saved a file into it,
# keeping everything.
for script in example.sh scatter_gather.sh; do
  if [ "$script" = example.sh ]; then
    stopped='step 2 of road evaluation failed' made=(.readme .bin logs)
  else
    stopped='the workflow failed' made=(work whole logs bin)
  fi
  out=$work/$script.run
  mkdir -p "${made[@]/#/$out/}" "$work/$script.beside"
  : >"$out/.olvex-output"
  echo precious >"$work/$script.beside/victim.txt"
  for folder in "${made[@]}"; do
    echo old >"$out/$folder/old output"
    ln -s "$work/$script.beside/victim.txt" "$out/$folder/link"
  done
  beside=$(state "$work/$script.beside")
  for run in first second; do
    OUT=$out OLVEX=$no_olvex bash "$top/scripts/$script" evaluation >"$work/log" 2>&1
    if ! grep -q "$stopped" "$work/log"; then
      fail "$script did not run ($run run) into its own output folder:"
      tail -n 20 "$work/log"
      continue 2
    fi
    if [ -n "$(find "$out" -name 'old output' -o -name link)" ] || [ "$(state "$work/$script.beside")" != "$beside" ]; then
      fail "$script left an earlier run's outputs in its folder ($run run) or touched what lies beside"
      continue 2
    fi
  done
  echo precious >"$out/logs/notes.txt"
  before=$(state "$out")
  if OUT=$out OLVEX=$no_olvex bash "$top/scripts/$script" evaluation >"$work/log" 2>&1 ||
    ! grep -qF "OUT $out holds logs/notes.txt" "$work/log"; then
    fail "$script ran into its earlier output folder that holds a user's file:"
    tail -n 20 "$work/log"
  elif [ "$(state "$out")" != "$before" ]; then
    fail "$script changed its earlier output folder that it refused"
    diff <(echo "$before") <(state "$out")
  else
    echo "ok $script runs into an unlisted earlier output folder, twice into its own, and refuses it once a user saved a file there"
  fi
done
exit $failed

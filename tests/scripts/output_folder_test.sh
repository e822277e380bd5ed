#!/usr/bin/env bash
# The folder scripts/example.sh and scripts/scatter_gather.sh write into, a
# benchmark's run folder (bench_run_dir of bench/bench_lib.sh) and its data
# folders go through one guard. Each of them refuses, with a message naming
# the folder as the file system resolves it (and the entries at fault) and
# every file left as it was (in the folder and beside it), an OUT with a
# control character, an OUT that is a file or a symbolic link, the root
# folder, a home folder or one that holds one (before anything walks it), a
# folder another run holds (naming that run), and a folder that holds
# anything its mark does not prove an earlier run made: a user's file beside
# the folders the script makes or among an earlier run's outputs, one saved
# after a run was killed by SIGKILL, one another program wrote while a step
# ran or between steps, the draft of a mark or a staging folder a killed run
# left, a folder without a mark or whose mark lists nothing, a listed output
# edited or replaced (same size and time, another inode), a copy of an
# earlier run's folder (cp -a, cp -al), a mark of an older form, a mark that
# is no regular file, is cut short or lists a path outside the folder. The
# guard takes a new path, an empty folder, a folder that holds nothing but a
# mark, and an earlier run's folder (also one reached through symbolic links,
# or left by a run a signal ended, or renamed, or hard-linked into a backup,
# whose mark stays as it was): the earlier outputs go, nothing outside the
# folder is touched. Each script keeps, and its next run refuses naming it, a
# user's file saved while one of its steps provably runs (the executable's
# stand-in holds until the test has saved it: into OUT while a road's step
# runs, into whole/ while a whole run of scatter_gather.sh does); of two
# runs into one new folder that provably overlap, one takes it and the other
# is refused at once naming it, and the mark lists nothing the other made;
# each script runs twice into its own folder, the earlier outputs gone and
# what lies beside untouched, and refuses its folder after being killed
# there by SIGKILL once a user saved a file; each benchmark data set refuses
# a data folder holding a user's ref.fa. A folder taken inside another in
# one of its steps leaves the outer one its next run takes; one a take made
# in it since is left to its own mark by a take with --keep. No benchmark or
# script removes a path but in a scratch folder of its own (a scan of every
# rm). (The executable fails at once, sleeps or stands in for a run, which
# keeps the runs cheap; what the executable itself reports is tested in
# tests/main/CreatedList_test.cpp.)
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
# after (in the order of the folders' entries, which stays while they do).
state() { find "$1" -printf '%i %y %m %s %T@ %C@ %l %p\n'; }

# entries FOLDER: the folder's entries, their kind and path, one a line.
entries() { find "$1" -mindepth 1 -printf '%y %P\n' | sort; }

# earlier PATH: the folder of an earlier run at PATH, made by the guard in
# a shell whose staged step writes outputs and exits: files in folders, a
# name with a blank and one with a newline, a link, an empty folder.
earlier() {
  (
    set -euo pipefail
    source "$top/scripts/output_folder.sh"
    take_output_folder "$1" OUT "name another"
    outputs() {
      mkdir -p "$1/logs" "$1/a b" "$1/.bin" "$1/parts"
      echo log >"$1/logs/01.step.log"
      echo old >"$1/stale.vcf.gz"
      echo old >"$1/a b/c d.txt"
      echo old >"$1/odd"$'\n'"name"
      ln -s "$no_olvex" "$1/.bin/olvex"
    }
    output_staged "$output_folder" outputs
  ) >"$work/earlier.log" 2>&1 || { fail "could not make an earlier run's folder at $1:"; cat "$work/earlier.log"; }
}

# guarded PATH SCRIPT: runs SCRIPT (bash) in a shell that took PATH as the
# scripts do, its output in $work/guarded.log; its status.
guarded() {
  bash -c 'set -uo pipefail
    source "$1/scripts/output_folder.sh"
    take_output_folder "$2" OUT "name another" && cd "$output_folder" || exit
    eval "$3"' _ "$top" "$1" "$2" >"$work/guarded.log" 2>&1
}

# refuse_case KIND CASE: lays out an OUT of one refused kind at CASE/out,
# with what lies beside it in CASE; sets `named` to the path the refusal
# must name (CASE/out unless symbolic links lead elsewhere), `entries` to
# the entries at fault it must name too and `out` to the OUT given.
# A case that injects a fault checks that it took effect.
refuse_case() {
  local kind=$1 case=$2 status
  out=$case/out named=$case/out entries=()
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
    # A run's mark that lists nothing, a user's notes beside its folders.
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
    # A mark that lists nothing (a run killed before it listed) and outputs.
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
    find "$case/victim.txt" -printf 'f %i %s %T@ ../victim.txt\0' >>"$out/.olvex-output"
    ;;
  mark-lists-absolute)
    earlier "$out"
    find "$case/victim.txt" -printf 'f %i %s %T@ %p\0' >>"$out/.olvex-output"
    ;;
  mark-of-older-form)
    # Kinds and names alone: a file saved over an output cannot be told.
    earlier "$out"
    find "$out" -mindepth 1 ! -name .olvex-output -printf '%y %P\0' >"$case/targets/mark"
    cat "$case/targets/mark" >"$out/.olvex-output"
    ;;
  killed-then-notes)
    # SIGKILL in a step: what the step made is unlisted, and so is the
    # user's file saved afterwards.
    {
      guarded "$out" 'output_step --makes logs --makes logs/01.step.log eval "mkdir logs && echo partial >logs/01.step.log && kill -KILL \$\$"'
      status=$?
    } 2>/dev/null
    if [ "$status" != 137 ] || tr '\0' '\n' <"$out/.olvex-output" | grep -q 01.step.log; then
      fail "a run in a step was not killed by SIGKILL (status $status), or listed what the step made"
    fi
    echo precious >"$out/my-annotations.txt"
    entries=(my-annotations.txt)
    ;;
  written-outside-steps)
    # Another program writes beside what the step names while the step
    # runs, and into the folder between steps: neither is the run's, and
    # the run's closing check names both.
    guarded "$out" 'output_step --makes logs --makes logs/01.step.log eval "mkdir logs && echo log >logs/01.step.log && echo precious >notes.txt"
      echo precious >between.txt
      output_made "$PWD/logs/01.step.log" && ! output_made "$PWD/notes.txt" && ! output_made "$PWD/between.txt" || exit 3
      ! output_check_whole' || fail "a run of two writers failed, or called their files its own: $(cat "$work/guarded.log")"
    for name in between.txt notes.txt; do
      grep -qF "$out holds " "$work/guarded.log" && grep -qF "$name" "$work/guarded.log" ||
        fail "the closing check did not name $name: $(cat "$work/guarded.log")"
    done
    entries=(between.txt notes.txt)
    ;;
  draft-mark)
    # A run killed while it writes its mark (its rename of the draft is
    # where it dies) leaves the draft, and what the step made unlisted.
    {
      guarded "$out" 'mv() { kill -KILL $$; }
        output_step --makes made.txt eval "echo made >made.txt"'
      status=$?
    } 2>/dev/null
    entries=("$(cd "$out" && ls -d .olvex-output.[0-9]* 2>/dev/null)" made.txt)
    if [ "$status" != 137 ] || [ -z "${entries[0]}" ] || [ ! -s "$out/${entries[0]}" ]; then
      fail "a run was not killed while writing its mark (status $status), or left no draft: $(ls -a "$out")"
    fi
    entries+=("the draft of a mark that a run killed while writing it left")
    ;;
  stage-left)
    # A run killed by SIGKILL during a staged step leaves the staging
    # folder, with what the step made in it.
    {
      guarded "$out" 'made() { echo made >"$1/made.txt" && kill -KILL $$; }
        output_staged "$output_folder" made'
      status=$?
    } 2>/dev/null
    entries=("$(cd "$out" && ls -d .olvex-stage.* 2>/dev/null)")
    if [ "$status" != 137 ] || [ -z "${entries[0]}" ] || [ ! -e "$out/${entries[0]}/made.txt" ]; then
      fail "a run was not killed in a staged step (status $status), or left no staging folder: $(ls -a "$out")"
    fi
    entries+=("the staging folder of a step that a run killed while it ran left")
    ;;
  copy-of-earlier | linked-copy-of-earlier)
    earlier "$case/targets/out"
    if [ "$kind" = copy-of-earlier ]; then cp -a "$case/targets/out" "$out"; else cp -al "$case/targets/out" "$out"; fi
    if ! diff -r "$case/targets/out" "$out" >/dev/null || [ "$(stat -c %i "$out")" = "$(stat -c %i "$case/targets/out")" ]; then
      fail "$kind is no copy"
    fi
    ;;
  earlier-output-edited)
    earlier "$out"
    echo precious >>"$out/stale.vcf.gz"
    entries=(stale.vcf.gz)
    ;;
  earlier-output-replaced)
    # A file of the same size and time saved over the output.
    earlier "$out"
    mv "$out/stale.vcf.gz" "$case/targets/stale"
    cp -p "$case/targets/stale" "$out/stale.vcf.gz"
    if [ "$(stat -c '%s %.9Y' "$out/stale.vcf.gz")" != "$(stat -c '%s %.9Y' "$case/targets/stale")" ] ||
      tr '\0' '\n' <"$out/.olvex-output" | grep -q "^f $(stat -c %i "$out/stale.vcf.gz") "; then
      fail "the replaced output differs in size or time, or kept its inode"
    fi
    entries=(stale.vcf.gz)
    ;;
  newline | tab | escape)
    declare -A controls=([newline]=$'\n' [tab]=$'\t' [escape]=$'\e')
    out=$case/out${controls[$kind]}put named=$(printf '%q' "$out")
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
  bench) bash -c 'set -euo pipefail; source "$1/bench/bench_lib.sh"; bench_run_dir "$2" run' _ "$top" "$2" >"$work/log" 2>&1 ;;
  esac
}

# names_all LOG NAME...: whether the refusal in LOG names every NAME.
names_all() {
  local log=$1 name
  shift
  for name in "$@"; do grep -qF -- "$name" "$log" || return 1; done
}

# Each case is laid out once and given to every taker in turn, or to the
# one taker named after it (KIND:TAKER): the judgements of the guard's one
# function on what a folder holds, spread over the takers.
n=0
for kind in file empty-file link-to-file link-to-earlier-folder dangling-link foreign-folder \
  foreign-folder-with-a-folder-name made-folders-and-notes made-folders-without-mark \
  mark-listing-nothing-and-outputs mark-listing-nothing-made-folders-and-notes \
  mark-listing-nothing-made-folder-is-link mark-listing-nothing-made-name-is-file earlier-and-notes earlier-and-notes-inside earlier-and-notes-with-blank \
  earlier-file-now-empty-folder earlier-file-now-link earlier-folder-now-link mark-is-link \
  mark-is-folder mark-lists-parent mark-lists-absolute mark-cut-short mark-of-names \
  earlier-and-notes-via-linked-parent newline tab:bench escape:example.sh mark-of-older-form:bench \
  killed-then-notes:scatter_gather.sh written-outside-steps:example.sh copy-of-earlier:scatter_gather.sh \
  linked-copy-of-earlier:example.sh earlier-output-edited:bench earlier-output-replaced:scatter_gather.sh \
  draft-mark:example.sh stage-left:bench; do
  takers=(example.sh scatter_gather.sh bench)
  if [[ $kind == *:* ]]; then takers=("${kind#*:}") kind=${kind%%:*}; fi
  n=$((n + 1))
  mkdir -p "$work/case$n"
  refuse_case "$kind" "$work/case$n"
  before=$(state "$work/case$n")
  for taker in "${takers[@]}"; do
    if [ "$taker" = bench ]; then what="run folder"; else what=OUT; fi
    if refuse "$taker" "$out"; then
      fail "$taker ran into OUT $kind"
    elif ! grep -qF "$what $named " "$work/log" || ! names_all "$work/log" "${entries[@]}"; then
      fail "$taker: OUT $kind refused without a message naming $named ${entries[*]}:"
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
    earlier "$out"
    ;;
  earlier-moved)
    # A folder renamed keeps its inode, and is its run's still.
    earlier "$case/elsewhere"
    mv "$case/elsewhere" "$out"
    ;;
  earlier-linked-into-backup)
    # A backup of hard links (cp -al, rsync --link-dest) shares the mark:
    # the backup keeps it and every file as they were.
    earlier "$out"
    cp -al "$out" "$case/beside/backup"
    [ "$(stat -c %h "$out/.olvex-output")" = 2 ] || fail "the backup does not share the mark"
    compare=contents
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
    find "$out/linked" -printf 'l %i %s %T@ linked\0' >>"$out/.olvex-output"
    ;;
  ended-by-sigterm | ended-by-sigint | ended-by-sighup)
    local signal=${kind#ended-by-sig}
    local status
    # (The braces keep this shell's note of the death off the log.)
    {
      bash -c 'set -euo pipefail
        source "$1/scripts/output_folder.sh"
        take_output_folder "$2" OUT "name another"
        step() {
          mkdir -p "$2/logs" && echo partial >"$2/logs/01.step.log"
          kill -"$3" $$
          sleep 5
        }
        output_step --makes "$2/logs" --makes "$2/logs/01.step.log" step "$@"' _ "$top" "$out" "${signal^^}" >"$work/earlier.log" 2>&1
      status=$?
    } 2>/dev/null
    # The signal took effect: the shell died of it, its mark lists the log
    # its step made.
    if [ "$status" -le 128 ] || ! tr '\0' '\n' <"$out/.olvex-output" | grep -q '^f .* logs/01.step.log$'; then
      fail "a run ended by SIG${signal^^} did not die of it (status $status) or did not list its files"
    fi
    ;;
  *) fail "no taken case $kind" ;;
  esac
}

# contents PATH: what lies at PATH and under it, but the times of the last
# change to an inode (a link count changes them), with every file's bytes.
contents() {
  find "$1" -printf '%i %y %m %s %T@ %l %p\n' | sort
  find "$1" -type f -exec md5sum {} + | sort
}

n=0
for kind in new-path empty-folder mark-alone earlier earlier-twice earlier-moved earlier-linked-into-backup \
  earlier-via-linked-parent relative-via-linked-start link-listed-in-mark ended-by-sigterm ended-by-sigint \
  ended-by-sighup; do
  n=$((n + 1))
  case=$work/take$n
  mkdir -p "$case"
  compare=state
  take_case "$kind" "$case"
  before=$($compare "$kept")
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
  elif [ "$($compare "$kept")" != "$before" ] || { [ "$taken" != "$case/out" ] && [ -e "$case/out" ]; }; then
    fail "what lies beside OUT $kind was touched"
  else
    echo "ok OUT $kind taken: the earlier outputs gone, nothing beside them touched"
  fi
done

# A benchmark's run folder and its scratch folder: both are seen to at its
# end (the scratch folder removed; what the benchmark wrote into the run
# folder's staging folder moved into it, as the run's), and a subshell that
# takes a folder of its own runs neither at its end, but its own.
bash -c 'set -euo pipefail
  source "$1/bench/bench_lib.sh"
  bench_run_dir "$2/run" run
  bench_workdir
  echo "$work" >"$2/scratch"
  echo out >"$run/out.txt"
  (bench_run_dir "$2/sub" sub && echo out >"$sub/out.txt")
  [ -d "$work" ] || echo "the scratch folder went with the subshell"
  [ ! -e "$2/run/out.txt" ] || echo "the run folder took its outputs before the end"' _ "$top" "$work/bench" >"$work/log" 2>&1
if [ -s "$work/log" ] || [ ! -s "$work/bench/scratch" ] || [ -e "$(cat "$work/bench/scratch")" ]; then
  fail "a benchmark's scratch folder was removed too early or not at all:"
  cat "$work/log"
elif [ "$(entries "$work/bench/run")" != "$(printf 'f .olvex-output\nf out.txt')" ] ||
  [ "$(entries "$work/bench/sub")" != "$(printf 'f .olvex-output\nf out.txt')" ]; then
  fail "a benchmark's run folders do not hold what it wrote, and nothing else:"
  entries "$work/bench"
elif ! bash -c 'source "$1/bench/bench_lib.sh"; bench_run_dir "$2/run" run; bench_run_dir "$2/sub" sub' _ "$top" \
  "$work/bench" >"$work/log" 2>&1 || [ -e "$work/bench/run/out.txt" ] || [ -e "$work/bench/sub/out.txt" ]; then
  fail "a benchmark's run folders did not list their outputs:"
  cat "$work/log"
else
  echo "ok a benchmark lists its run folders and removes its scratch folder at its end, a subshell neither"
fi

# A folder taken inside another in one of its steps (a data set made
# within a data folder): every later step of the shell ends the inner
# folder before the outer one, whose mark then records the inner mark as it
# stays; the outer folder is taken again, with --keep, as its run left it.
nested() {
  bash -c 'set -euo pipefail
    source "$1/scripts/output_folder.sh"
    take_output_folder '"$1"' "$2/outer" OUT "name another"
    inner() {
      take_output_folder "$2/outer/in" OUT "name another"
      output_step --makes "$output_folder/made.txt" eval "echo made >\"\$output_folder/made.txt\""
    }
    output_step inner "$@"
    output_step --makes "$2/outer/more.txt" eval "echo more >\"$2/outer/more.txt\""' _ "$top" "$work/nested" \
    >"$work/log" 2>&1
}
if ! nested "" || ! nested --keep || [ "$(entries "$work/nested/outer")" != "$(printf 'd in\nf .olvex-output\nf in/.olvex-output\nf in/made.txt\nf more.txt\n' | sort)" ]; then
  fail "a folder taken inside another in one of its steps left the outer one that its next run refuses:"
  cat "$work/log"
else
  echo "ok a folder taken inside another in one of its steps leaves the outer one its next run takes"
fi
# A folder another take made in it since, its mark naming it, is judged by
# that mark alone: a take with --keep keeps it whole, a user's file in it
# too; a copy of it (its mark naming another folder) is refused.
earlier "$work/nested/outer/later"
echo precious >"$work/nested/outer/later/notes.txt"
before=$(state "$work/nested/outer/later")
keep_take() {
  bash -c 'source "$1/scripts/output_folder.sh"; take_output_folder --keep "$2" OUT "name another"' _ "$top" "$1" \
    >"$work/log" 2>&1
}
if ! keep_take "$work/nested/outer" || [ "$(state "$work/nested/outer/later")" != "$before" ]; then
  fail "a take with --keep refused or touched a folder in it that its own mark names:"
  cat "$work/log"
elif cp -a "$work/nested/outer/later" "$work/nested/outer/copy" && keep_take "$work/nested/outer" ||
  ! grep -qF "holds copy," "$work/log"; then
  fail "a take with --keep kept a copy of a marked folder in it:"
  cat "$work/log"
else
  echo "ok a take with --keep leaves a folder in it to the mark that names it, and refuses a copy of it"
fi

# The root folder, this user's home folder and a folder that holds a home
# folder, however they are spelt, are refused before anything walks them:
# at once, naming them, and nothing made there (not even a folder the path
# names on its way).
homes=(/ /. "$(cd -P "$HOME" && pwd -P)" "$HOME/" "$HOME/not-made-$$/..")
holder=$(getent passwd | awk -F: '$6 ~ /^\/[^/]+\/./ { print $6 }' | while read -r home; do
  [ -d "$(dirname "$home")" ] && { cd -P "$(dirname "$home")" && pwd -P; } && break
done)
[ -z "$holder" ] || homes+=("$holder")
for out in "${homes[@]}"; do
  for taker in example.sh scatter_gather.sh bench; do
    if [ "$taker" = bench ]; then what="run folder"; else what=OUT; fi
    SECONDS=0
    if refuse "$taker" "$out"; then
      fail "$taker ran into OUT $out"
    elif shown=$out && while [[ $shown == */ && $shown != / ]]; do shown=${shown%/}; done &&
      ! grep -qF "$what $shown is " "$work/log" ||
      ! grep -qE " is (/[^,]*, )?(the root folder|the home folder of|a folder that holds the home folder of)" "$work/log"; then
      fail "$taker: OUT $out refused without a message naming it as a home or the root:"
      cat "$work/log"
    elif [ -e "$out/.olvex-output" ] || [ -e "$out/.olvex-output.lock" ] || [ -e "$HOME/not-made-$$" ] ||
      [ "$SECONDS" -gt 20 ]; then
      fail "$taker: OUT $out was marked or walked before it was refused ($SECONDS s)"
    else
      echo "ok $taker refuses OUT $out at once: $(head -n 1 "$work/log")"
    fi
  done
done

# The executable's stand-in for the scripts' runs: it makes each output its
# command line names (a word ending .gz, .bam, .txt, .table or .part that
# does not exist yet, in a folder that does; with its index beside a .gz or
# .bam) as an empty file, and reports them in ZELKORIN_CREATED_LIST as the
# executable reports what it made. The first run whose command line holds
# a word containing HOLD_FOR first writes HOLD_STARTED and waits until the
# test opens the FIFO HOLD_FIFO for writing, then goes on; so the test acts
# while a step of the script provably runs.
stand_in=$work/stand-in
cat >"$stand_in" <<'EOF'
#!/usr/bin/env bash
if [ -n "${HOLD_FOR:-}" ] && [ ! -e "$HOLD_STARTED" ]; then
  for word in "$@"; do
    if [[ $word == *"$HOLD_FOR"* ]]; then
      : >"$HOLD_STARTED"
      : <"$HOLD_FIFO"
      break
    fi
  done
fi
made=()
for word in "$@"; do
  case $word in *.gz | *.bam | *.txt | *.table | *.part) ;; *) continue ;; esac
  [ ! -e "$word" ] && [ -d "$(dirname "$word")" ] || continue
  : >"$word"
  made+=("$word")
  case $word in
  *.gz) : >"$word.tbi" && made+=("$word.tbi") ;;
  *.bam) : >"$word.bai" && made+=("$word.bai") ;;
  esac
done
if [ -n "${ZELKORIN_CREATED_LIST:-}" ]; then
  for file in "${made[@]}"; do
    printf 'f %s %s/%s\0' "$(stat -c '%d %i %s' -- "$file")" "$(cd -P -- "$(dirname -- "$file")" && pwd -P)" \
      "$(basename -- "$file")"
  done >>"$ZELKORIN_CREATED_LIST"
fi
EOF
chmod +x "$stand_in"
# Snakemake's stand-in (first on the PATH of scatter_gather.sh's runs here):
# in the folder it runs in, a working folder of its own as Snakemake keeps,
# and the workflow's outputs that the script reads afterwards as empty
# files (a partial BAM of each germline sample, a part of the pair's calls);
# a job count on standard output. The real workflow runs in the Workflow test.
mkdir "$work/fakebin"
cat >"$work/fakebin/snakemake" <<'EOF'
#!/usr/bin/env bash
mkdir -p .snakemake && : >.snakemake/lock
case " $* " in
*germline*)
  for s in example example2; do mkdir -p "workflow-output/germline/$s/parts" && : >"workflow-output/germline/$s/parts/dedup.1.bam"; done
  ;;
*) mkdir -p workflow-output/somatic/pair/parts && : >workflow-output/somatic/pair/parts/somatic.1.vcf.gz ;;
esac
echo "total 2"
EOF
chmod +x "$work/fakebin/snakemake"

# held SCRIPT OUT WORD: starts SCRIPT (road evaluation) into OUT in the
# background with the stand-in, which holds in the step whose command names
# WORD; sets `pid` and returns once the step holds (fails when it never
# did). release: the held step goes on; `status` is the run's.
held() {
  rm -f "$work/held.started" "$work/held.fifo"
  mkfifo "$work/held.fifo"
  HOLD_FOR=$3 HOLD_STARTED=$work/held.started HOLD_FIFO=$work/held.fifo OUT=$2 OLVEX=$stand_in PATH=$work/fakebin:$PATH \
    bash "$top/scripts/$1" evaluation >"$work/held.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [ ! -e "$work/held.started" ] || return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
release() {
  : >"$work/held.fifo"
  {
    wait "$pid"
    status=$?
  } 2>/dev/null
}

# listed_only OUT: whether OUT holds nothing but what its mark lists (its
# mark and holder record aside), and the mark lists only what it holds.
listed_only() {
  diff <(find "$1" -mindepth 1 ! -name .olvex-output ! -name .olvex-output.lock -printf '%P\n' | sort) \
    <(tr '\0' '\n' <"$1/.olvex-output" | tail -n +2 | sed 's/^[^ ]* [^ ]* [^ ]* [^ ]* //' | sort)
}

# refuses_keeping SCRIPT OUT NAME CASE: SCRIPT refuses OUT (what CASE
# says), naming NAME, and changes nothing there.
refuses_keeping() {
  local script=$1 out=$2 name=$3 case=$4 before
  before=$(state "$out")
  if OUT=$out OLVEX=$no_olvex bash "$top/scripts/$script" evaluation >"$work/log" 2>&1 ||
    ! grep -qF "OUT $out holds " "$work/log" || ! grep -qF "$name" "$work/log"; then
    fail "$script ran into $case, or did not name $name:"
    tail -n 20 "$work/log"
  elif [ "$(state "$out")" != "$before" ]; then
    fail "$script changed $case, which it refused:"
    diff <(echo "$before") <(state "$out")
  else
    echo "ok $script refuses $case, naming $name, and keeps it: $(head -n 1 "$work/log")"
  fi
}

# Each script keeps a user's file saved into its folder while one of its
# steps provably runs (example.sh: the road's step that calls; into whole/
# while scatter_gather.sh's first whole run runs): the run goes on (and
# fails, when a read-back meets the stand-in's empty outputs); example.sh
# names the file, as the step ends, as none of its outputs; the next run
# refuses the folder naming the file. With the file gone, the script runs into its
# folder again: the earlier run's outputs go (a backup of hard links keeps
# them: every output of the second run is another file), what lies beside
# stays as it was, and the folder holds only what its mark lists; the
# stand-ins take each script through its steps (example.sh's road,
# scatter_gather.sh's workflow and whole runs) as far as their outputs,
# empty files, let it. Two runs into one new folder provably overlap: the
# second, started while the first holds in a step, is refused at once
# naming the first, and the folder holds only what its mark lists.
for script in example.sh scatter_gather.sh; do
  if [ "$script" = example.sh ]; then
    hold=calls.vcf.gz saved=my-annotations.txt
  else
    hold=/whole/ saved=whole/my-annotations.txt
  fi
  mkdir -p "$work/during.$script"
  echo precious >"$work/during.$script/beside.txt"
  out=$work/during.$script/out
  if ! held "$script" "$out" "$hold"; then
    fail "$script did not reach the step that holds:"
    tail -n 20 "$work/held.log"
    continue
  fi
  echo precious >"$out/$saved"
  release
  if [ "$status" = 0 ] || [ "$(cat "$out/$saved")" != precious ] ||
    { [ "$script" = example.sh ] && ! grep -qF "$saved: appeared while the step ran, not made by it (kept)" "$work/held.log"; }; then
    fail "$script ended well with a file saved while its step ran, did not name it, or lost it (status $status):"
    tail -n 20 "$work/held.log"
  fi
  if tr '\0' '\n' <"$out/.olvex-output" | grep -q " $saved\$"; then
    fail "$script's mark lists $saved, saved while its step ran"
  fi
  refuses_keeping "$script" "$out" "$saved" "its folder holding a file saved while one of its steps ran"

  rm "$out/$saved"
  backup=$work/during.$script/backup
  cp -al "$out" "$backup"
  before=$(state "$work/during.$script/beside.txt"; contents "$backup")
  OUT=$out OLVEX=$stand_in PATH=$work/fakebin:$PATH bash "$top/scripts/$script" evaluation >"$work/log" 2>&1
  reused=$(cd "$out" && find . -type f ! -name '.olvex-output*' -printf '%i %P\n' | sort |
    join - <(cd "$backup" && find . -type f ! -name '.olvex-output*' -printf '%i %P\n' | sort))
  if grep -q 'OUT .* holds\|is held by' "$work/log" || ! grep -q 'Concordex\|joined outputs against' "$work/log"; then
    fail "$script did not run through its steps into its own folder again:"
    tail -n 20 "$work/log"
  elif [ -n "$reused" ] || [ "$(state "$work/during.$script/beside.txt"; contents "$backup")" != "$before" ]; then
    fail "$script's second run kept an earlier output ($reused) or touched what lies beside"
  elif ! listed_only "$out" || [ "$(entries "$out" | wc -l)" -lt 10 ]; then
    fail "$script's folder holds other than what its mark lists, or too little: $(entries "$out")"
  else
    echo "ok $script runs into its own folder again: $(entries "$out" | wc -l) entries anew, nothing beside touched"
  fi

  if ! held "$script" "$work/$script.both" "$hold"; then
    fail "$script did not reach the step that holds in a new folder:"
    tail -n 20 "$work/held.log"
    continue
  fi
  first=$pid
  OUT=$work/$script.both OLVEX=$stand_in PATH=$work/fakebin:$PATH bash "$top/scripts/$script" evaluation >"$work/log" 2>&1 &
  second=$!
  SECONDS=0
  {
    wait "$second"
    second_status=$?
  } 2>/dev/null
  release
  if [ "$second_status" = 0 ] || [ "$SECONDS" -gt 20 ] ||
    ! grep -qF "OUT $work/$script.both is held by another run, pid $first: bash $top/scripts/$script" "$work/log"; then
    fail "$script ran into a folder another run held, or was not refused at once naming it ($SECONDS s):"
    cat "$work/log"
  elif ! listed_only "$work/$script.both"; then
    fail "$script: the folder two runs were started into holds other than what its mark lists"
  else
    echo "ok $script refuses a folder another run holds, at once naming it: $(head -n 1 "$work/log")"
  fi
done

# Two runs started at once into one new folder: one takes it, the other is
# refused at once naming it (whichever wins the lock).
rm -rf "$work/race"
mkfifo "$work/race.fifo"
pids=()
for k in 1 2; do
  HOLD_FOR=calls.vcf.gz HOLD_STARTED=$work/race.started HOLD_FIFO=$work/race.fifo OUT=$work/race OLVEX=$stand_in \
    bash "$top/scripts/example.sh" evaluation >"$work/race.$k.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 600); do [ -e "$work/race.started" ] && break; sleep 0.1; done
# The run that holds waits in its step; the other ends at once.
loser=""
for _ in $(seq 200); do
  for k in 0 1; do kill -0 "${pids[k]}" 2>/dev/null || loser=$k; done
  [ -z "$loser" ] || break
  sleep 0.1
done
: >"$work/race.fifo"
wait "${pids[@]}" 2>/dev/null
if [ -z "$loser" ] || [ ! -e "$work/race.started" ] ||
  ! grep -qF "OUT $work/race is held by another run, pid ${pids[1 - loser]}:" "$work/race.$((loser + 1)).log" ||
  ! listed_only "$work/race"; then
  fail "of two runs started at once into one folder, not one took it and the other was refused naming it:"
  cat "$work/race.1.log" "$work/race.2.log"
else
  echo "ok of two runs started at once into one folder, one takes it and the other is refused naming it"
fi

# A benchmark's run folder another benchmark holds is refused at once,
# naming it.
mkfifo "$work/bench.fifo"
bash -c 'source "$1/bench/bench_lib.sh"; bench_run_dir "$2" run; : >"$3.started"; : <"$3"' _ "$top" \
  "$work/bench/held" "$work/bench.fifo" >"$work/bench.held.log" 2>&1 &
first=$!
for _ in $(seq 300); do [ -e "$work/bench.fifo.started" ] && break; sleep 0.1; done
refuse bench "$work/bench/held"
second_status=$?
: >"$work/bench.fifo"
wait "$first"
if [ "$second_status" = 0 ] || ! grep -qF "run folder $work/bench/held is held by another run, pid $first: bash -c" "$work/log"; then
  fail "a benchmark took a run folder another one held, or did not name it:"
  cat "$work/log"
else
  echo "ok a benchmark refuses a run folder another one holds: $(head -n 1 "$work/log")"
fi

# Killed by SIGKILL with everything it started once the executable started
# (the workflow, or the road halfway), each script leaves its folder to a
# user who saves a file there: the next run refuses it naming the file,
# keeping everything.
sleeper=$work/sleeper
printf '#!/usr/bin/env bash\n: >"$OUT.started"\nexec sleep 30\n' >"$sleeper"
chmod +x "$sleeper"
for script in example.sh scatter_gather.sh; do
  if [ "$script" = example.sh ]; then saved=my-annotations.txt; else saved=whole/my-annotations.txt; fi
  out=$work/$script.killed
  OUT=$out OLVEX=$sleeper PATH=$work/fakebin:$PATH setsid bash "$top/scripts/$script" evaluation >"$work/log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do [ -e "$out.started" ] && break; sleep 0.1; done
  kill -KILL -- -"$pid"
  {
    wait "$pid"
    status=$?
  } 2>/dev/null
  echo precious >"$out/$saved"
  if [ "$status" != 137 ] || [ ! -e "$out.started" ]; then
    fail "$script did not run into its own folder or was not killed by SIGKILL halfway (status $status):"
    tail -n 20 "$work/log"
  else
    refuses_keeping "$script" "$out" "$saved" "its own folder, killed there by SIGKILL, once a user saved a file"
  fi
done

# Each benchmark data set refuses a data folder that holds a user's ref.fa,
# and keeps it.
data=$work/data
mkdir -p "$data"
echo precious >"$data/ref.fa"
before=$(state "$data")
bash "$top/bench/calibration_set.sh" "$data" >"$work/log" 2>&1
echo "calibration_set.sh $?" >"$work/makers"
# The makers of bench_lib.sh, each in a subshell of one shell.
bash -c 'set -uo pipefail
  source "$1/bench/bench_lib.sh"
  cd "$3"
  for maker in "bench_sim_genome 1000 1" "bench_metrics_genome 1 1" "bench_sim_tumor_normal 1000 1 1" \
    "bench_sim_somatic 1000 1 1 1 0.1" "bench_sim_sv 1 1 1 1"; do
    (
      set -e
      ${maker%% *} "$2" ${maker#* }
    ) 2>"$3/log.${maker%% *}"
    echo "${maker%% *} $?"
  done' _ "$top" "$data" "$work" >>"$work/makers" 2>&1
while read -r maker status; do
  log=$work/log.$maker
  [ "$maker" != calibration_set.sh ] || log=$work/log
  if [ "$status" = 0 ] || ! grep -qF "data folder $data holds ref.fa" "$log"; then
    fail "$maker took a data folder that holds a user's ref.fa:"
    tail -n 5 "$log"
  else
    echo "ok $maker refuses a data folder that holds a user's ref.fa"
  fi
done <"$work/makers"
[ "$(grep -c ' ' "$work/makers")" = 6 ] || fail "not every data set maker was tried: $(cat "$work/makers")"
[ "$(state "$data")" = "$before" ] || fail "a data set maker changed a data folder that it refused"

# No benchmark or script removes a path by name but in a scratch folder it
# made itself (a variable set from mktemp or bench_scratch, bench_workdir's
# $work, or an entry of theirs a loop walks): what lies in a folder its user
# named goes only through the guard (scripts/output_folder.sh). A scan of
# every `rm` command, which must find the scratch folders' own.
python3 - "$top" >"$work/log" <<'PY'
import glob, os, re, sys
top = sys.argv[1]
checked, bad = 0, []
for path in sorted(glob.glob(top + '/bench/*.sh') + glob.glob(top + '/scripts/*.sh')):
    if path.endswith('/scripts/output_folder.sh'):
        continue
    text = open(path).read()
    scratch = set(re.findall(r'\b(\w+)=\$\((?:mktemp|bench_scratch)\b', text))
    if re.search(r'^\s*bench_workdir\b', text, re.M):
        scratch.add('work')
    for v, w in re.findall(r'\bfor (\w+) in "\$\{?(\w+)\}?"?/', text):
        if w in scratch:
            scratch.add(v)
    # Continued lines joined, each marked to keep the count of lines.
    start = 1
    for line in re.sub(r'\\\n', ' \x01', text).split('\n'):
        n, start = start, start + 1 + line.count('\x01')
        if line.lstrip().startswith('#'):
            continue
        for m in re.finditer(r"""(?:^|[\s;&|('{])rm((?:[ \t]+[^\s;&|)'}]+)*)""", line):
            checked += 1
            ops = [op for op in m.group(1).split() if not op.startswith('-')]
            names = [re.match(r'"?\$\{?(\w+)', op) for op in ops]
            if not ops or not all(v and v.group(1) in scratch for v in names):
                bad.append('%s:%d: %s' % (os.path.relpath(path, top), n, line.replace('\x01', '').strip()))
print('\n'.join(bad) if bad or checked < 20 else checked)
PY
if ! grep -qx '[0-9][0-9]*' "$work/log"; then
  fail "a benchmark or script removes a path outside a scratch folder of its own (or the scan found too few rm):"
  cat "$work/log"
else
  echo "ok every rm of the benchmarks and scripts ($(cat "$work/log")) removes within a scratch folder of their own"
fi
# One door for a claim: every entry a mark records as a run's was recorded
# by output_claim, called only where the step's command provably made it
# (what the executable reported, what the step named, what a staged step
# made in its staging folder, what the take made itself), or kept by a take
# from an earlier run's mark. A scan of the guard names (file:line) any
# other place that records a claim; a scan of every other script and
# benchmark names any use of the guard's inner state, or of the list the
# executable reports to, that would pass by the door.
python3 - "$top" >"$work/log" <<'PY'
import glob, os, re, sys
top = sys.argv[1]
guard = 'scripts/output_folder.sh'
# Where a claim may be recorded, one place a line, with its reason.
allowed = {
    ('claims', 'output_claim'): 'the door itself',
    ('claims', 'take_output_folder'): 'keeps (--keep) what an earlier run\'s mark proves that run made',
    ('claim', 'output_claim_paths'): 'what the guard itself made: the taken folder, its holder record and '
                                     'folders, a mark',
    ('claim', 'output_end_step'): 'what the executable reported it made, and what the step named',
    ('claim', 'output_move_in'): 'what a staged step made in its staging folder, moved in by name',
    ('claim', 'output_move_children'): 'what a staged step made in its staging folder, moved in by name',
    ('paths', 'take_output_folder'): 'the taken folder, its holder record and the folders it makes',
    ('paths', 'output_write_marks'): 'the mark it has just written',
}
ways = {
    'claims': re.compile(r'\boutput_claims\[[^]]*\]\+?='),
    'claim': re.compile(r'(?:^|[\s;&|({])output_claim\s'),
    'paths': re.compile(r'(?:^|[\s;&|({])output_claim_paths\s'),
}
bad, used, function = [], set(), None
for n, line in enumerate(open(os.path.join(top, guard)), 1):
    m = re.match(r'^(\w+)\(\) \{', line)
    if m:
        function = m.group(1)
    if line.lstrip().startswith('#'):
        continue
    for way, pattern in ways.items():
        if pattern.search(line):
            if (way, function) in allowed:
                used.add((way, function))
            else:
                bad.append('%s:%d: %s records a claim (%s) outside the door: %s' % (guard, n, function, way,
                                                                                    line.strip()))
for way, function in sorted(set(allowed) - used):
    bad.append('%s: the exception for %s (%s) serves nothing any more' % (guard, function, way))
inner = re.compile(r'\b(output_claims?|output_claim_paths|output_named|output_name_paths|output_folders|'
                   r'output_folder_ids|output_pending_stages|output_stage_(?:idents|into|only)|output_step_list|'
                   r'output_end_step|output_write_marks?|output_move_in|output_move_children|'
                   r'output_finish_stage|output_make_stage|output_lock_fds|ZELKORIN_CREATED_LIST)\b')
checked = 0
for path in sorted(glob.glob(top + '/scripts/*.sh') + glob.glob(top + '/bench/*.sh')):
    if path.endswith('/' + guard):
        continue
    checked += 1
    for n, line in enumerate(open(path), 1):
        if not line.lstrip().startswith('#') and inner.search(line):
            bad.append('%s:%d: reaches into the guard: %s' % (os.path.relpath(path, top), n, line.strip()))
print('\n'.join(bad) if bad or checked < 20 else checked)
PY
if ! grep -qx '[0-9][0-9]*' "$work/log"; then
  fail "a claim is recorded outside the guard's door, or a script reaches into the guard (or too few scripts):"
  cat "$work/log"
else
  echo "ok every claim passes the guard's door; no script or benchmark ($(cat "$work/log")) reaches into the guard"
fi
exit $failed

# Sourced by scripts/example.sh and scripts/scatter_gather.sh (the executable
# they run and the folder they write) and by bench/bench_lib.sh (the
# benchmarks' run folders): one guard for every folder a script writes into.

# find_olvex: sets olvex to $OLVEX as an absolute path (a relative one taken
# from the folder the script was started in, $caller), or builds
# build/release (scripts/release_build.sh) and sets it to that executable.
find_olvex() {
  if [ -n "${OLVEX:-}" ]; then
    olvex=$(cd "${caller:-.}" && cd "$(dirname "$OLVEX")" && pwd)/$(basename "$OLVEX")
  else
    bash "$top/scripts/release_build.sh" >&2
    olvex=$top/build/release/olvex
  fi
  [ -x "$olvex" ] || { echo "$(basename "$0" .sh): no executable at $olvex" >&2; exit 1; }
}

# on_exit COMMAND: COMMAND is evaluated when this shell exits, however it
# ends (done, failed, or stopped by SIGINT, SIGTERM or SIGHUP), after the
# commands given before it. A failing COMMAND turns a success into exit
# status 1. A subshell starts its own list: the commands of the shell it
# was forked from (a scratch folder's removal) never run at its end. A
# later plain `trap ... EXIT` replaces them all.
on_exit() {
  if [ "${on_exit_shell:-}" != "$BASHPID" ]; then
    on_exit_shell=$BASHPID
    on_exit_commands=()
    trap 'run_on_exit $?' EXIT
  fi
  on_exit_commands+=("$1")
}

run_on_exit() {
  local status=$1 command
  for command in "${on_exit_commands[@]}"; do
    eval "$command" || [ "$status" != 0 ] || status=1
  done
  # Exiting only to change the status keeps a death by signal one.
  if [ "$status" != "$1" ]; then exit "$status"; fi
}

# The mark of a folder these scripts write into: a regular file at its top,
# written when a run takes the folder and replaced (a new file renamed over
# it, never written through, so that a hard link of it elsewhere keeps what
# it held) whenever one of the run's steps ends. NUL-terminated records:
# first "olvex-output 2 DEVICE INODE", the folder's own, then one for each
# entry the run made, "TYPE INODE SIZE MTIME PATH": TYPE the letter of
# `find -printf %y` (f file, d folder, l symbolic link, ...), MTIME in
# seconds to the nanosecond, SIZE and MTIME "-" for a folder (what it holds
# is listed entry by entry), PATH relative to the folder, any bytes but NUL.
# What a run made is what appeared in the folder while one of its steps ran
# (output_step), in the places the step names; what appeared between steps
# is not the run's, nor is an entry the run made that changed between
# steps. An entry is its run's while it is what the mark records, kind,
# size, time and inode alike, in the folder the mark names: a copy of the
# folder, a file saved over an output or edited, and whatever a run killed
# by SIGKILL (or a power loss) made in its last step is no run's.
output_mark=.olvex-output
output_mark_head="olvex-output 2"

# output_list FOLDER: every entry under FOLDER, children before their
# folder, as "TYPE INODE SIZE MTIME PATH" records; read as
# `< <(output_list F)`, then `wait $!` gives its status.
output_list() {
  exec find "$1" -depth -mindepth 1 \( -type d -printf 'd %i - - %P\0' \) -o -printf '%y %i %s %T@ %P\0'
}

# output_names NAME...: the names for a message, five at most, a name with
# a control character quoted as the shell would.
output_names() {
  local name text="" n=0
  for name in "$@"; do
    n=$((n + 1))
    if [ "$n" -gt 5 ]; then
      text+=" and $(($# - 5)) more"
      break
    fi
    if [[ $name == *[[:cntrl:]]* ]]; then name=$(printf '%q' "$name"); fi
    text+=${text:+, }$name
  done
  echo "$text"
}

# output_outermost ARRAY: the paths of ARRAY (an indexed array) but those
# under a folder it names, so that a message names a folder no run made
# and not each entry in it.
output_outermost() {
  local -n paths=$1
  local -A named=()
  local -a outer=()
  local entry up
  for entry in "${paths[@]}"; do named[$entry]=1; done
  for entry in "${paths[@]}"; do
    up=$entry
    while [[ $up == */* ]]; do
      up=${up%/*}
      [ -z "${named[$up]+x}" ] || continue 2
    done
    outer+=("$entry")
  done
  paths=("${outer[@]}")
}

# take_output_folder [--keep] [--open] PATH WHAT ADVICE [MADE...]: makes
# PATH the folder of this run's outputs, marked as this run's from now on,
# with the folders MADE (the names of the folders the script always makes at
# its top) made in it, and sets output_folder to it. PATH relative lies in
# $caller (the folder the script was started in; else the current one). It
# is resolved as the file system resolves it (the folders that hold it made
# if missing, symbolic links among them followed) before anything is
# decided; the result, output_folder, is that physical path. Taken are a new
# path, an empty folder, a folder that holds nothing but a mark that lists
# nothing, and a folder whose every entry is one its mark proves an earlier
# run made (see output_mark): those entries are removed (files and links
# with rm, folders with rmdir, deepest first, the entries found in the
# folder, never the paths the mark names), or with --keep kept as this
# run's, for a script that goes on with what an earlier run left; a folder
# in it whose own mark names it (one another take holds, such as a run
# folder inside a data folder) is then left to that mark, kept whole and
# not this run's. With
# --open the rest of the run is one step (output_step): what appears in the
# folder until the shell exits is the run's. Anything else ends the script
# with a message that names WHAT and the path (and the entries at fault),
# followed by ADVICE, and leaves every file as it was: a path with a control
# character, a symbolic link or a file at PATH, an entry the mark does not
# list or that differs from what it records, a mark of another folder (a
# copy), a mark of an older form (it records no size, time or inode: what
# was saved over an output cannot be told apart), a mark that is not a
# regular file, is cut short or lists a path outside the folder.
take_output_folder() {
  local keep=0 open=0
  while [[ ${1:-} == --* ]]; do
    case $1 in
    --keep) keep=1 ;;
    --open) open=1 ;;
    esac
    shift
  done
  local path=$1 what=$2 advice=$3 prog parent base mark record entry ident id status="" i top
  local -A listed=()
  local -a files=() folders=() kept=() unknown=() changed=()
  prog=${0##*/} && prog=${prog%.sh}
  shift 3
  [ -n "$path" ] || { echo "$prog: $what is empty; $advice" >&2; exit 1; }
  output_refuse_control "$path"
  [[ $path == /* ]] || path=${caller:-$PWD}/$path
  while [[ $path == */ && $path != / ]]; do path=${path%/}; done
  base=${path##*/} parent=${path%/*}
  if [ "$path" = / ] || [ "$base" = . ] || [ "$base" = .. ]; then parent=$path base=""; fi
  output_refuse_control "$parent"
  if ! { { [ -d "${parent:-/}" ] || mkdir -p -- "${parent:-/}"; } && parent=$(cd -P -- "${parent:-/}" && pwd -P); }; then
    echo "$prog: $what $path: cannot make or enter the folder that holds it; $advice" >&2
    exit 1
  fi
  if [ -z "$base" ]; then path=$parent; else path=${parent%/}/$base; fi
  output_refuse_control "$path"

  if [ -L "$path" ]; then
    refuse_output_folder "is a symbolic link"
  elif [ -e "$path" ] && [ ! -d "$path" ]; then
    refuse_output_folder "exists and is not a folder"
  elif [ -d "$path" ]; then
    mark=$path/$output_mark
    id=$(stat -c '%d %i' -- "$path") || refuse_output_folder "cannot be examined"
    if [ -e "$mark" ] || [ -L "$mark" ]; then
      { [ -f "$mark" ] && [ ! -L "$mark" ]; } || refuse_output_folder "has a mark $output_mark that is not a regular file"
      [ -r "$mark" ] || refuse_output_folder "has a mark $output_mark that cannot be read"
      local first=1
      while IFS= read -r -d '' record; do
        if [ "$first" = 1 ]; then
          first=0
          [ "$record" != "$output_mark_head $id" ] || continue
          if [[ $record == "$output_mark_head "* ]]; then
            refuse_output_folder "has the mark $output_mark of another folder (a copy, or one restored from a copy), which proves nothing of what lies here"
          elif [[ $record == [a-zA-Z]\ ?* ]]; then
            refuse_output_folder "has a mark $output_mark of an older form, which records no size, time or inode of what its run made (a file saved over one of them cannot be told apart)"
          fi
          refuse_output_folder "has a mark $output_mark that no script wrote"
        fi
        [[ $record =~ ^[a-zA-Z]\ [0-9]+\ ([0-9]+\ [0-9]+(\.[0-9]+)?|-\ -)\ (.+)$ ]] ||
          refuse_output_folder "has a mark $output_mark that no script wrote"
        entry=${BASH_REMATCH[3]}
        # The mark decides nothing but which of the entries found in the
        # folder may go; a path that leaves the folder is no run's.
        if [[ $entry == /* || /$entry/ == */./* || /$entry/ == */../* || /$entry/ == *//* ]]; then
          refuse_output_folder "has a mark $output_mark that lists a path outside the folder, $(output_names "$entry")"
        fi
        listed[$entry]=${record%" $entry"}
      done <"$mark"
      [ -z "$record" ] || refuse_output_folder "has a mark $output_mark that is cut short"
    fi
    local -a records=()
    local -A inner=()
    while IFS= read -r -d '' record; do records+=("$record"); done < <(output_list "$path")
    wait $! || refuse_output_folder "cannot be listed whole"
    if [ "$keep" = 1 ]; then
      for record in "${records[@]}"; do
        entry=${record#* * * * }
        if [[ ${record:0:1} == f && $entry == */"$output_mark" ]] && output_marks_own "$path/${entry%/*}"; then
          inner[${entry%/*}]=1
        fi
      done
    fi
    for record in "${records[@]}"; do
      entry=${record#* * * * }
      ident=${record%" $entry"}
      if [ "$entry" = "$output_mark" ] || { [ "${#inner[@]}" -gt 0 ] && output_in_inner "$entry"; }; then
        continue
      elif [ -z "${listed[$entry]+x}" ]; then
        unknown+=("$entry")
      elif [ "${listed[$entry]}" != "$ident" ]; then
        changed+=("$entry")
      elif [ "${ident:0:1}" = d ]; then
        folders+=("$path/$entry") kept+=("$entry")
      else
        files+=("$path/$entry") kept+=("$entry")
      fi
    done
    local fault=""
    if [ "${#unknown[@]}" -gt 0 ]; then
      output_outermost unknown
      fault="holds $(output_names "${unknown[@]}"), which no mark $output_mark of an earlier run lists"
    fi
    if [ "${#changed[@]}" -gt 0 ]; then
      fault+="${fault:+, and }holds $(output_names "${changed[@]}"), changed since the run that made it (its kind, size, time or inode differ from what the mark $output_mark records)"
    fi
    if [ -n "$fault" ]; then
      echo "$prog: $what $path $fault; $advice" >&2
      # Every entry at fault, when the line could not name them all.
      if [ "$((${#unknown[@]} + ${#changed[@]}))" -gt 5 ]; then
        for entry in "${unknown[@]}" "${changed[@]}"; do echo "  $(output_names "$entry")" >&2; done
      fi
      exit 1
    fi
    # Until the last entry is gone the mark lists what is left, so that a
    # run stopped here leaves a folder the next one takes.
    if [ "$keep" = 0 ]; then
      kept=()
      if [ "${#files[@]}" -gt 0 ]; then
        printf '%s\0' "${files[@]}" | xargs -0 rm -f -- || refuse_output_folder "could not be emptied"
      fi
      if [ "${#folders[@]}" -gt 0 ]; then
        printf '%s\0' "${folders[@]}" | xargs -0 rmdir -- || refuse_output_folder "could not be emptied"
      fi
    fi
  fi
  { [ -d "$path" ] || mkdir -- "$path"; } && id=$(stat -c '%d %i' -- "$path") || refuse_output_folder "could not be made"
  if [ "${output_folders_shell:-}" != "$BASHPID" ]; then
    output_folders_shell=$BASHPID
    output_folders=() output_folder_ids=() output_open=()
    declare -gA output_claims=() output_before=() output_seen=() output_places=()
    on_exit output_end_steps
  fi
  # A folder taken again by this shell is this take's alone.
  for i in "${!output_folders[@]}"; do
    if [ "${output_folders[i]}" = "$path" ]; then
      output_folders[i]=""
      unset 'output_open[i]'
    fi
  done
  i=${#output_folders[@]}
  output_folders+=("$path") output_folder_ids+=("$id")
  for entry in "${kept[@]}"; do output_claims["$i/$entry"]=${listed[$entry]}; done
  # The MADE folders are made as a step's outputs.
  local -a missing=()
  for top in "$@"; do [ -n "${output_claims["$i/$top"]+x}" ] || missing+=("$path/$top"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    output_open_folder "$i" "$@"
    mkdir -- "${missing[@]}" || refuse_output_folder "could not be made"
    output_close_folder "$i" || refuse_output_folder "could not be marked"
  else
    output_write_mark "$i" || refuse_output_folder "could not be marked"
  fi
  output_folder=$path
  if [ "$open" = 1 ]; then output_open_folder "$i"; fi
}

# output_marks_own FOLDER: whether FOLDER (no symbolic link) holds a mark
# that names FOLDER itself: a folder a take of these scripts holds.
output_marks_own() {
  local head
  [ ! -L "$1" ] && [ -f "$1/$output_mark" ] && [ ! -L "$1/$output_mark" ] &&
    IFS= read -r -d '' head <"$1/$output_mark" && [ "$head" = "$output_mark_head $(stat -c '%d %i' -- "$1")" ]
}

# output_in_inner ENTRY: whether ENTRY is, or lies under, a folder of
# take_output_folder's `inner` (whose locals it reads).
output_in_inner() {
  local up=$1
  while :; do
    [ -z "${inner[$up]+x}" ] || return 0
    [[ $up == */* ]] || return 1
    up=${up%/*}
  done
}

# output_refuse_control PATH: ends the script with the message of
# take_output_folder (whose locals it reads) when PATH holds a control
# character, a newline or a tab among them, which every message and every
# command line that names the folder would mangle.
output_refuse_control() {
  if [[ $1 == *[[:cntrl:]]* ]]; then
    echo "$prog: $what $(printf '%q' "$1") holds a control character (a newline, a tab or another); $advice" >&2
    exit 1
  fi
}

# refuse_output_folder REASON: ends the script with the message of
# take_output_folder, whose locals (prog, what, path, advice) it reads.
refuse_output_folder() {
  echo "$prog: $what $path $1; $advice" >&2
  exit 1
}

# output_write_mark I: the mark of the I-th folder this shell took lists
# what the run made there, written as a new file renamed over the old one.
output_write_mark() {
  local i=$1 folder=${output_folders[$1]} tmp key noclobber=$-
  # A name of this shell's, made anew (noclobber opens it O_EXCL).
  tmp=$folder/$output_mark.$BASHPID
  set -C
  if ! : >"$tmp"; then
    tmp=$(mktemp -- "$folder/$output_mark.XXXXXX") || return 1
  fi 2>/dev/null
  [[ $noclobber == *C* ]] || set +C
  if {
    printf '%s %s\0' "$output_mark_head" "${output_folder_ids[i]}"
    for key in "${!output_claims[@]}"; do
      if [[ $key == "$i/"* ]]; then printf '%s %s\0' "${output_claims[$key]}" "${key#"$i/"}"; fi
    done
  } >"$tmp" && mv -fT -- "$tmp" "$folder/$output_mark"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# output_read I ARRAY: ARRAY (an associative array) holds, keyed "I/PATH",
# the "TYPE INODE SIZE MTIME" of each entry now in the I-th folder this
# shell took, its mark aside; fails when the folder cannot be listed whole.
output_read() {
  local i=$1 record entry
  local -n into=$2
  while IFS= read -r -d '' record; do
    entry=${record#* * * * }
    if [ "$entry" != "$output_mark" ]; then into["$i/$entry"]=${record%" $entry"}; fi
  done < <(output_list "${output_folders[i]}")
  wait $!
}

# output_open_folder I [PLACE...]: a step starts in the I-th folder this
# shell took: what it holds now is noted, and where the step's new entries
# may lie.
output_open_folder() {
  local i=$1 key place
  shift
  for key in "${!output_before[@]}" "${!output_places[@]}"; do
    if [[ $key == "$i/"* ]]; then unset 'output_before[$key]' 'output_places[$key]'; fi
  done
  output_read "$i" output_before || true
  for place in "$@"; do output_places["$i/${place%/}"]=1; done
  output_open[i]=$#
}

# output_in_place I PATH: whether PATH lies at or under a place of the open
# step of the I-th folder (anywhere when it names none).
output_in_place() {
  local i=$1 path=$2
  [ "${output_open[i]}" != 0 ] || return 0
  while [ -n "$path" ]; do
    [ -z "${output_places["$i/$path"]+x}" ] || return 0
    [[ $path == */* ]] || return 1
    path=${path%/*}
  done
  return 1
}

# output_close_folder I: the open step of the I-th folder ends: its new
# entries at its places become the run's, an entry of the run that it
# changed is recorded anew (one that changed before it began is not), an
# entry of the run that is gone leaves the list, and the mark is replaced.
output_close_folder() {
  local i=$1 key ok=0
  # A folder the run removed (a scratch folder) needs no mark.
  if [ -L "${output_folders[i]}" ] || [ ! -d "${output_folders[i]}" ]; then
    unset 'output_open[i]'
    return 0
  fi
  output_seen=()
  output_read "$i" output_seen || ok=1
  for key in "${!output_seen[@]}"; do
    if [ -n "${output_claims[$key]+x}" ]; then
      if [ "${output_before[$key]-}" = "${output_claims[$key]}" ]; then output_claims[$key]=${output_seen[$key]}; fi
    elif [ -z "${output_before[$key]+x}" ] && output_in_place "$i" "${key#"$i/"}"; then
      output_claims[$key]=${output_seen[$key]}
    fi
  done
  for key in "${!output_claims[@]}"; do
    if [[ $key == "$i/"* ]] && [ -z "${output_seen[$key]+x}" ]; then unset 'output_claims[$key]'; fi
  done
  unset 'output_open[i]'
  output_write_mark "$i" || ok=1
  if [ "$ok" != 0 ]; then
    echo "${0##*/}: could not record what this run made in ${output_folders[i]} in its mark $output_mark; a later run will refuse what it cannot tell" >&2
  fi
  return $ok
}

# output_step [--in PLACE]... COMMAND...: runs COMMAND as a step of this
# run, returning its status: what appears while it runs in the folders this
# shell took (at a PLACE, a path relative to the folder, or under it; with
# no PLACE anywhere) is the run's, recorded in their marks when the step
# ends, or when the shell exits during it, however it ends but by SIGKILL
# or a power loss (then the next run refuses what the step made: it cannot
# be told from what was saved there since). A folder whose step is open
# already stays in that step. In a subshell COMMAND just runs.
output_step() {
  # Long names: COMMAND may assign variables of the caller's (eval).
  local -a output_step_places=() output_step_opened=()
  local output_step_i output_step_status
  while [ "${1:-}" = --in ]; do
    output_step_places+=("$2")
    shift 2
  done
  if [ "${output_folders_shell:-}" != "$BASHPID" ]; then
    "$@"
    return
  fi
  for output_step_i in "${!output_folders[@]}"; do
    if [ -n "${output_folders[output_step_i]}" ] && [ -z "${output_open[output_step_i]+x}" ]; then
      output_open_folder "$output_step_i" "${output_step_places[@]}"
      output_step_opened+=("$output_step_i")
    fi
  done
  "$@"
  output_step_status=$?
  output_inner_first output_step_opened
  for output_step_i in "${output_step_opened[@]}"; do
    output_close_folder "$output_step_i" || [ "$output_step_status" != 0 ] || output_step_status=1
  done
  return $output_step_status
}

# output_inner_first ARRAY: ARRAY (indices of folders this shell took)
# ordered with the longest path first, so that a folder taken inside
# another one closes, and its mark is replaced, before the outer folder's
# mark records it.
output_inner_first() {
  local -n order=$1
  local k j key
  for ((k = 1; k < ${#order[@]}; k++)); do
    key=${order[k]}
    for ((j = k - 1; j >= 0; j--)); do
      [ "${#output_folders[order[j]]}" -lt "${#output_folders[key]}" ] || break
      order[j + 1]=${order[j]}
    done
    order[j + 1]=$key
  done
}

# output_end_steps: at the shell's exit, the steps still open end.
output_end_steps() {
  local i failed=0
  local -a open=("${!output_open[@]}")
  output_inner_first open
  for i in "${open[@]}"; do output_close_folder "$i" || failed=1; done
  return $failed
}

# Sourced by scripts/example.sh and scripts/scatter_gather.sh (the executable
# they run and the folder they write) and by bench/bench_lib.sh (the
# benchmarks' run and data folders): one guard for every folder a script writes into.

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
# A run made only what one of its steps provably made: a path the step names
# exactly (output_step --makes), a file or folder the executable reports it
# created and kept (the list ZELKORIN_CREATED_LIST of src/base/RunFiles.h),
# an entry a step made in a staging folder of its own, which only this run
# knows, moved into place by name (output_staged), and the folders the take
# makes. Never what merely appeared in the folder: a file someone saved
# there at any moment, during a step or between steps, is no run's, nor is
# an entry of the run changed since, nor what a run killed by SIGKILL (or a
# power loss) made in its last step. An entry is its run's while it is what
# the mark records, kind, size, time and inode alike, in the folder the
# mark names: a copy of the folder, a file saved over an output or edited
# is no run's.
output_mark=.olvex-output
output_mark_head="olvex-output 2"
# A run holds its folder from its take to its end with an exclusive lock
# (flock) of the folder itself, which the system drops when the run (with
# every program it started) ends, however it ends; a second run into the
# folder meanwhile is refused at once. The holder is recorded beside the
# lock in this file at the folder's top ("pid PID: COMMAND"), removed when
# the run ends; one a killed run left is replaced by the next.
output_holder=$output_mark.lock
# A staged step's private folder (mktemp -d, mode 0700), made in a folder a
# run took and removed when the step ends.
output_stage_prefix=.olvex-stage.

# output_list FOLDER: every entry under FOLDER, children before their
# folder, as "TYPE INODE SIZE MTIME PATH" records, then the record "."
# (which no entry's can be) when find listed it whole. Read through
# output_listing: the status of a process substitution is not to be had
# (bash's `wait $!` for one that has ended may answer -1, now and then).
output_list() {
  find "$1" -depth -mindepth 1 \( -type d -printf 'd %i - - %P\0' \) -o -printf '%y %i %s %T@ %P\0' && printf '.\0'
}

# output_listing ARRAY FOLDER: ARRAY (an indexed array) set to the records
# of output_list FOLDER; fails when FOLDER could not be listed whole.
output_listing() {
  local -n output_listed=$1
  local output_record
  output_listed=()
  while IFS= read -r -d '' output_record; do output_listed+=("$output_record"); done < <(output_list "$2")
  [ "${#output_listed[@]}" -gt 0 ] && [ "${output_listed[-1]}" = . ] || return 1
  unset 'output_listed[-1]'
}

# output_list_paths PATH...: the same record for each PATH that exists, its
# PATH as given (absolute); nothing for one that does not.
output_list_paths() {
  [ "$#" -gt 0 ] || return 0
  find "$@" -maxdepth 0 \( -type d -printf 'd %i - - %p\0' \) -o -printf '%y %i %s %T@ %p\0' 2>/dev/null || true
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

# output_staged_in ENTRY: whether ENTRY (a path relative to a folder) is
# or lies in a staging folder; output_stage_of is then that folder.
output_staged_in() {
  local up=$1
  output_stage_of=""
  [[ /$1/ == */"$output_stage_prefix"??????/* ]] || return 1
  while :; do
    if [[ ${up##*/} == "$output_stage_prefix"?????? ]]; then output_stage_of=$up; fi
    [[ $up == */* ]] || break
    up=${up%/*}
  done
}

# take_output_folder [--keep] PATH WHAT ADVICE [MADE...]: makes PATH the
# folder of this run's outputs, held by this run alone until it ends and
# marked as this run's from now on, with the folders MADE (the names of the
# folders the script always makes at its top) made in it, and sets
# output_folder to it. PATH relative lies in $caller (the folder the script
# was started in; else the current one). It is resolved as the file system
# resolves it (the folders that hold it made if missing, symbolic links
# among them followed) before anything is decided; the result,
# output_folder, is that physical path. The root folder, a user's home
# folder and a folder that holds one are refused before anything walks
# them. A new path is made and locked; an existing folder is locked first
# (see output_holder: a folder another run holds is refused at once, naming
# that run), then judged. Taken are a new path, an empty folder, a folder
# that holds nothing but a mark that lists nothing, and a folder whose every
# entry is one its mark proves an earlier run made (see output_mark): those
# entries are removed (files and links with rm, folders with rmdir, deepest
# first, the entries found in the folder, never the paths the mark names),
# or with --keep kept as this run's, for a script that goes on with what an
# earlier run left; a folder in it whose own mark names it (one another take
# holds, such as a run folder inside a data folder) is then left to that
# mark, kept whole and not this run's. Anything else ends the script with a
# message that names WHAT and the path (and the entries at fault), followed
# by ADVICE, and leaves every file as it was: a path with a control
# character, a symbolic link or a file at PATH, an entry the mark does not
# list or that differs from what it records, a draft of a mark or a staging
# folder that a run killed meanwhile left, a mark of another folder (a
# copy), a mark of an older form (it records no size, time or inode: what
# was saved over an output cannot be told apart), a mark that is not a
# regular file, is cut short or lists a path outside the folder.
take_output_folder() {
  local keep=0
  while [[ ${1:-} == --* ]]; do
    case $1 in
    --keep) keep=1 ;;
    *)
      echo "take_output_folder: no option $1" >&2
      exit 2
      ;;
    esac
    shift
  done
  local path=$1 what=$2 advice=$3 prog parent base mark record entry ident id status="" i top
  local -A listed=()
  local -a files=() folders=() kept=() unknown=() changed=() drafts=() stages=()
  prog=${0##*/} && prog=${prog%.sh}
  shift 3
  [ -n "$path" ] || { echo "$prog: $what is empty; $advice" >&2; exit 1; }
  output_refuse_control "$path"
  [[ $path == /* ]] || path=${caller:-$PWD}/$path
  while [[ $path == */ && $path != / ]]; do path=${path%/}; done
  output_refuse_home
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
  fi
  if [ "${output_folders_shell:-}" != "$BASHPID" ]; then
    output_folders_shell=$BASHPID
    output_folders=() output_folder_ids=() output_pending_stages=()
    output_step_list="" output_step_saved_list="" output_scratch=""
    declare -gA output_claims=() output_named=()
    on_exit output_end
  fi
  # A new folder is made before it is judged, so that it is locked as an
  # existing one is: of two runs started at once, one holds it.
  if [ ! -e "$path" ]; then mkdir -- "$path" 2>/dev/null || true; fi
  { [ -d "$path" ] && [ ! -L "$path" ]; } || refuse_output_folder "could not be made"
  output_lock_folder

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
  local -A inner=() staged=()
  output_listing records "$path" || refuse_output_folder "cannot be listed whole"
  if [ "$keep" = 1 ]; then
    for record in "${records[@]}"; do
      entry=${record#* * * * }
      if [[ ${record:0:1} == f && $entry == */"$output_mark" ]] && output_marks_own "$path/${entry%/*}"; then
        inner[${entry%/*}]=1
      fi
    done
  fi
  local stage
  for record in "${records[@]}"; do
    entry=${record#* * * * }
    ident=${record%" $entry"}
    if [ "$entry" = "$output_mark" ] || { [ "$entry" = "$output_holder" ] && [ "${ident:0:1}" = f ]; } ||
      { [ "${#inner[@]}" -gt 0 ] && output_in_inner "$entry"; }; then
      continue
    elif [ -z "${listed[$entry]+x}" ]; then
      if output_staged_in "$entry"; then
        stage=$output_stage_of
        [ -n "${staged[$stage]+x}" ] || stages+=("$stage")
        staged[$stage]=1
      elif [[ ${entry##*/} =~ ^\.olvex-output\.([0-9]+|[A-Za-z0-9]{6})$ && ${entry##*/} != "$output_holder" && ${ident:0:1} == f ]]; then
        # The names output_write_mark drafts a mark under.
        drafts+=("$entry")
      else
        unknown+=("$entry")
      fi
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
  if [ "${#drafts[@]}" -gt 0 ]; then
    fault+="${fault:+, and }holds $(output_names "${drafts[@]}"), the draft of a mark that a run killed while writing it left"
  fi
  if [ "${#stages[@]}" -gt 0 ]; then
    fault+="${fault:+, and }holds $(output_names "${stages[@]}"), the staging folder of a step that a run killed while it ran left (what the step made lies in it)"
  fi
  if [ -n "$fault" ]; then
    output_unlock_folder
    echo "$prog: $what $path $fault; $advice" >&2
    # Every entry at fault, when the line could not name them all.
    if [ "$((${#unknown[@]} + ${#changed[@]} + ${#drafts[@]} + ${#stages[@]}))" -gt 5 ]; then
      for entry in "${unknown[@]}" "${changed[@]}" "${drafts[@]}" "${stages[@]}"; do echo "  $(output_names "$entry")" >&2; done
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
  output_record_holder || refuse_output_folder "could not be marked as held"
  # A folder taken again by this shell is this take's alone.
  for i in "${!output_folders[@]}"; do
    if [ "${output_folders[i]}" = "$path" ]; then output_folders[i]=""; fi
  done
  i=${#output_folders[@]}
  output_folders+=("$path") output_folder_ids+=("$id")
  for entry in "${kept[@]}"; do output_claims["$i/$entry"]=${listed[$entry]}; done
  # What the take makes itself is the run's in every folder this shell took
  # that holds it (a folder taken in another one's step).
  if output_held_by_another "$i"; then output_claim_paths "$path" "$path/$output_holder"; fi
  local -a missing=()
  for top in "$@"; do [ -n "${output_claims["$i/$top"]+x}" ] || missing+=("$path/$top"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    mkdir -- "${missing[@]}" || refuse_output_folder "could not be made"
    output_claim_paths "${missing[@]}"
  fi
  output_write_marks || refuse_output_folder "could not be marked"
  output_folder=$path
}

# output_refuse_home: ends the script with the message of take_output_folder
# (whose locals it reads) when its `path` is, as the file system resolves
# it (symbolic links followed, ".." taken, what does not exist yet as
# named), the root folder, a user's home folder (every one `getent passwd`
# lists, and $HOME) or a folder that holds one: what a user keeps there is
# no run's to judge, and none of it is walked or made.
output_refuse_home() {
  local -a users=() homes=()
  local user home real="" is="" k=-1
  while IFS=: read -r user _ _ _ _ home _; do
    if [[ $home == /* ]]; then users+=("${user:-this user}") homes+=("$home"); fi
  done < <(getent passwd 2>/dev/null; printf '%s:x:0:0::%s:\n' "${USER:-}" "${HOME:-}")
  while IFS= read -r -d '' home; do
    if [ "$k" = -1 ]; then
      real=$home k=0
      [ "$real" = "$path" ] || is="$real, "
      [ "$real" != / ] || refuse_output_folder "is ${is}the root folder"
      continue
    fi
    if [ "$home" = "$real" ]; then
      refuse_output_folder "is ${is}the home folder of ${users[k]}"
    elif [[ $home == "$real"/* ]]; then
      refuse_output_folder "is ${is}a folder that holds the home folder of ${users[k]}, $home"
    fi
    k=$((k + 1))
  done < <(realpath -m -z -- "$path" "${homes[@]}")
}

# output_lock_folder: this process holds the folder `path` of
# take_output_folder (whose locals it reads) with an exclusive lock until it
# ends (see output_holder); a shell forked from one that holds it holds it
# too. A folder another run holds ends the script with a message naming that
# run: at once when its holder is recorded, else once it has had a moment to
# record itself (it may be judging the folder still, and leave it).
output_lock_folder() {
  local fd held="" k
  if [ -z "${output_lock_fds+x}" ]; then declare -gA output_lock_fds=(); fi
  [ -z "${output_lock_fds[$path]+x}" ] || return 0
  exec {fd}<"$path" || refuse_output_folder "cannot be opened to be locked"
  for ((k = 0; ; k++)); do
    flock -n "$fd" && break
    held=$(output_holder_of "$path" "$k")
    if [ -n "$held" ]; then
      exec {fd}<&-
      refuse_output_folder "is held by another run, $held, until it ends (a run holds its folder from its start to its end)"
    fi
    sleep 0.1
  done
  output_lock_fds[$path]=$fd
}

# output_holder_of FOLDER TRIES: who holds FOLDER, as its record says, when
# the pid it names lives; after 100 TRIES (ten seconds: a holder on a loaded
# machine may take a while to record itself) whatever the record says, or
# that none is recorded. Nothing while it may still be recorded.
output_holder_of() {
  local record="" pid
  if [ -f "$1/$output_holder" ] && [ ! -L "$1/$output_holder" ]; then
    IFS= read -r record <"$1/$output_holder" || true
  fi
  if [[ $record =~ ^pid\ ([0-9]+):\ ? ]]; then
    pid=${BASH_REMATCH[1]}
    if kill -0 "$pid" 2>/dev/null || [ -d "/proc/$pid" ]; then
      echo "$(output_names "$record")"
      return
    fi
  fi
  [ "$2" -ge 100 ] || return 0
  if [ -n "$record" ]; then
    echo "one that $(output_names "$record") started (that process has ended; what it started still holds the folder)"
  else
    echo "one that has not recorded itself in $output_holder"
  fi
}

# output_unlock_folder: a folder take_output_folder refuses (its `path`) is
# no longer held.
output_unlock_folder() {
  local fd=${output_lock_fds[$path]:-}
  if [ -n "$fd" ]; then
    unset 'output_lock_fds[$path]'
    exec {fd}<&-
  fi
}

# output_record_holder: the folder `path` of take_output_folder records this
# run as its holder (a record another run left, killed, is replaced).
output_record_holder() {
  local record=$path/$output_holder command="" word noclobber=$- pid=$BASHPID
  local -a words=()
  mapfile -d '' words <"/proc/$pid/cmdline" 2>/dev/null || words=("${0##*/}")
  for word in "${words[@]}"; do command+=${command:+ }${word//[[:cntrl:]]/ }; done
  if [ -e "$record" ] || [ -L "$record" ]; then rm -f -- "$record" || return 1; fi
  set -C
  printf 'pid %s: %s\n' "$pid" "$command" >"$record" || { [[ $noclobber == *C* ]] || set +C; return 1; }
  [[ $noclobber == *C* ]] || set +C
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

# output_claim IDENT PATH: the entry at PATH (absolute), as IDENT ("TYPE
# INODE SIZE MTIME") records it, is the run's in every folder this shell
# took that holds it, but the folder's own mark and holder record, and
# what lies in a staging folder (what it holds is the run's once moved).
output_claim() {
  local ident=$1 path=$2 i folder entry
  for i in "${!output_folders[@]}"; do
    folder=${output_folders[i]}
    [ -n "$folder" ] && [[ $path == "$folder"/* ]] || continue
    entry=${path#"$folder"/}
    [ "$entry" != "$output_mark" ] && [ "$entry" != "$output_holder" ] && [[ /$entry/ != */"$output_stage_prefix"??????/* ]] || continue
    output_claims["$i/$entry"]=$ident
  done
}

# output_claim_paths PATH...: each PATH (absolute) that exists is the
# run's, as it stands now (output_claim).
output_claim_paths() {
  local record entry
  while IFS= read -r -d '' record; do
    entry=${record#* * * * }
    output_claim "${record%" $entry"}" "$entry"
  done < <(output_list_paths "$@")
}

# output_held_by_another I: whether another folder this shell took holds
# the I-th one.
output_held_by_another() {
  local k
  for k in "${!output_folders[@]}"; do
    if [ "$k" != "$1" ] && [ -n "${output_folders[k]}" ] && [[ ${output_folders[$1]} == "${output_folders[k]}"/* ]]; then
      return 0
    fi
  done
  return 1
}

# output_write_marks: the mark of each folder this shell took lists what
# the run made there; an inner folder's first, so that the mark of a folder
# taken inside another is recorded as it stays in the outer one's.
output_write_marks() {
  local -a output_marked=()
  local i failed=0
  for i in "${!output_folders[@]}"; do
    if [ -n "${output_folders[i]}" ]; then output_marked+=("$i"); fi
  done
  output_inner_first output_marked
  for i in "${output_marked[@]}"; do
    # A folder the run removed (a scratch folder) needs no mark.
    [ ! -L "${output_folders[i]}" ] && [ -d "${output_folders[i]}" ] || continue
    if output_write_mark "$i"; then
      if output_held_by_another "$i"; then output_claim_paths "${output_folders[i]}/$output_mark"; fi
    else
      echo "${0##*/}: could not record what this run made in ${output_folders[i]} in its mark $output_mark; a later run will refuse what it cannot tell" >&2
      failed=1
    fi
  done
  return $failed
}

# output_write_mark I: the mark of the I-th folder this shell took lists
# what the run made there, written as a new file renamed over the old one.
output_write_mark() {
  local i=$1 folder=${output_folders[$1]} tmp key noclobber=$-
  # A name of this shell's, made anew (noclobber opens it O_EXCL).
  tmp=$folder/$output_mark.$BASHPID
  set -C
  if ! : >"$tmp"; then
    tmp=$(mktemp -- "$folder/$output_mark.XXXXXX") || { [[ $noclobber == *C* ]] || set +C; return 1; }
  fi 2>/dev/null
  [[ $noclobber == *C* ]] || set +C
  if {
    printf '%s %s\0' "$output_mark_head" "${output_folder_ids[i]}"
    for key in "${!output_claims[@]}"; do
      if [[ $key == "$i/"* ]]; then printf '%s %s\0' "${output_claims[$key]}" "${key#"$i/"}"; fi
    done
  } >|"$tmp" && mv -fT -- "$tmp" "$folder/$output_mark"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# output_inner_first ARRAY: ARRAY (indices of folders this shell took)
# ordered with the longest path first, so that a folder taken inside
# another one has its mark written before the outer folder's mark records
# it.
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

# output_step [--makes PATH]... COMMAND...: runs COMMAND as a step of this
# run, returning its status. What the step provably made becomes the run's
# in the folders this shell took, recorded in their marks when the step
# ends, or when the shell exits during it however it ends, but by SIGKILL
# or a power loss (then the next run refuses it: it cannot be told from
# what was saved there since):
#   - each PATH (absolute, or relative to the current folder) that exists
#     when the step ends and did not exist when it was named here, or was
#     then the run's as the mark records it (a folder, a file, a link: the
#     entry at PATH alone, not what a folder holds);
#   - each file and folder the executable reports it created and kept, as
#     it reported it: the step's commands run with ZELKORIN_CREATED_LIST
#     naming a list of this run's (src/base/RunFiles.h), so that every run
#     of the executable in the step, whatever starts it, reports there.
# Nothing else, whoever made it and whenever: whatever else appears in a
# folder is refused by the next run, naming it. A step inside a step
# belongs to the outer one; in a subshell COMMAND just runs (in the outer
# step's list). An entry of the run that a step removed leaves the mark.
output_step() {
  # Long names: COMMAND may assign variables of the caller's (eval).
  local -a output_step_paths=()
  local output_step_status output_step_outer=0
  while [ "${1:-}" = --makes ]; do
    output_step_paths+=("$2")
    shift 2
  done
  if [ "${output_folders_shell:-}" != "$BASHPID" ]; then
    "$@"
    return
  fi
  if [ -z "$output_step_list" ]; then
    # What the executable reports it made goes to a list in a scratch
    # folder of this shell's, emptied at each step's start.
    if [ -z "$output_scratch" ]; then output_scratch=$(mktemp -d) || output_scratch=""; fi
    if [ -z "$output_scratch" ] || ! : >|"$output_scratch/created"; then
      echo "${0##*/}: no list for what the step makes could be made in a scratch folder" >&2
      return 1
    fi
    output_step_list=$output_scratch/created
    output_step_saved_list=${ZELKORIN_CREATED_LIST-unset:}
    export ZELKORIN_CREATED_LIST=$output_step_list
    output_step_outer=1
  fi
  output_name_paths "${output_step_paths[@]}"
  "$@"
  output_step_status=$?
  if [ "$output_step_outer" = 1 ]; then
    output_end_step || [ "$output_step_status" != 0 ] || output_step_status=1
  fi
  return $output_step_status
}

# output_makes PATH...: within a step's command, names PATH as output_step
# --makes does, before the command makes it (a step whose paths are known
# only as it runs). Outside a step of the shell that took the folders it
# fails (a subshell's names are lost: it runs outside the step's state).
output_makes() {
  if [ "${output_folders_shell:-}" != "$BASHPID" ] || [ -z "$output_step_list" ]; then
    echo "${0##*/}: output_makes $(output_names "$@") outside a step" >&2
    return 1
  fi
  output_name_paths "$@"
}

# output_name_paths PATH...: the open step names PATH (see output_step):
# noted, absolute, with what stands there now ("" for nothing).
output_name_paths() {
  local path record entry here=""
  local -a absolute=()
  [ "$#" -gt 0 ] || return 0
  for path in "$@"; do
    if [[ $path != /* ]]; then
      [ -n "$here" ] || here=$(pwd -P)
      path=$here/$path
    fi
    while [[ $path == */ && $path != / ]]; do path=${path%/}; done
    if [ -z "${output_named[$path]+x}" ]; then
      output_named[$path]=""
      absolute+=("$path")
    fi
  done
  while IFS= read -r -d '' record; do
    entry=${record#* * * * }
    output_named[$entry]=${record%" $entry"}
  done < <(output_list_paths "${absolute[@]}")
}

# output_end_step: the open step ends: the entries it provably made become
# the run's, an entry of the run that is gone leaves the list, and every
# mark is replaced. Fails when a mark could not be written.
output_end_step() {
  local i folder key record entry kind dev inode size path failed=0
  local -a listed=()
  local -A seen=()
  if [ "$output_step_saved_list" = unset: ]; then unset ZELKORIN_CREATED_LIST; else export ZELKORIN_CREATED_LIST=$output_step_saved_list; fi
  for i in "${!output_folders[@]}"; do
    folder=${output_folders[i]}
    [ -n "$folder" ] && [ ! -L "$folder" ] && [ -d "$folder" ] || continue
    output_listing listed "$folder" || failed=1
    for record in "${listed[@]}"; do
      entry=${record#* * * * }
      seen["$i/$entry"]=${record%" $entry"}
    done
  done
  # What the executable reported, where it stands as reported.
  while IFS= read -r -d '' record; do
    [[ $record =~ ^([fd])\ ([0-9]+)\ ([0-9]+)\ ([0-9]+|-)\ (/.*)$ ]] || continue
    kind=${BASH_REMATCH[1]} dev=${BASH_REMATCH[2]} inode=${BASH_REMATCH[3]} size=${BASH_REMATCH[4]} path=${BASH_REMATCH[5]}
    for i in "${!output_folders[@]}"; do
      folder=${output_folders[i]}
      [ -n "$folder" ] && [[ $path == "$folder"/* ]] && [ "${output_folder_ids[i]% *}" = "$dev" ] || continue
      key=$i/${path#"$folder"/}
      if [[ ${seen[$key]-} == "$kind $inode $size "* ]]; then output_claim "${seen[$key]}" "$path"; fi
    done
  done <"$output_step_list"
  # What the step named, made by it or the run's before it began.
  for path in "${!output_named[@]}"; do
    for i in "${!output_folders[@]}"; do
      folder=${output_folders[i]}
      [ -n "$folder" ] && [[ $path == "$folder"/* ]] || continue
      key=$i/${path#"$folder"/}
      [ -n "${seen[$key]+x}" ] || continue
      if [ -z "${output_named[$path]}" ] || [ "${output_claims[$key]-}" = "${output_named[$path]}" ]; then
        output_claim "${seen[$key]}" "$path"
      fi
    done
  done
  for key in "${!output_claims[@]}"; do
    i=${key%%/*}
    folder=${output_folders[i]}
    if [ -z "$folder" ] || { [ -d "$folder" ] && [ -z "${seen[$key]+x}" ]; }; then unset 'output_claims[$key]'; fi
  done
  output_step_list="" output_named=()
  if [ "${output_marks_later:-0}" = 0 ]; then output_write_marks || failed=1; fi
  return $failed
}

# output_staged [--only NAME] [--makes PATH]... FOLDER COMMAND [ARG...]:
# runs `COMMAND STAGE ARG...` as a step (output_step, which the PATHs are
# given), STAGE a new private folder in FOLDER (a
# folder this shell took, or one in it) that only this run knows; when the
# step ends, what STAGE holds (with --only, what lies at STAGE/NAME, which
# goes to FOLDER/NAME) is moved into FOLDER by name and is the run's, as it
# lay in STAGE, and STAGE with whatever else it holds is removed. A name
# that FOLDER holds already takes the new entry only when it is the run's
# own, as the mark records it: a folder takes what it holds entry by entry,
# a file or a link is replaced; anything else there is kept, named, and the
# step fails. For a command that writes many files, or files whose names
# it chooses: what it reads from FOLDER it reads there, what it makes it
# makes in STAGE. A shell that exits during the step (a failure under set
# -e, a signal) still moves what STAGE holds, but by SIGKILL: then STAGE
# stays, and the next run refuses the folder naming it.
output_staged() {
  local only="" into stage status
  local -a makes=()
  while [ "${1:-}" = --only ] || [ "${1:-}" = --makes ]; do
    if [ "$1" = --only ]; then only=$2; else makes+=(--makes "$2"); fi
    shift 2
  done
  into=$1
  shift
  output_make_stage stage "$into" "$only" || return 1
  # The marks are written once what the stage holds is in place.
  output_marks_later=1
  output_step "${makes[@]}" "$1" "$stage" "${@:2}"
  status=$?
  output_marks_later=0
  output_finish_stage "$stage" "$into" "$only" || [ "$status" != 0 ] || status=1
  return $status
}

# output_stage_until_exit FOLDER VAR: sets VAR to a new staging folder in
# FOLDER (a folder this shell took, or one in it), as output_staged makes
# one, whose content is moved into FOLDER as output_staged moves it when
# this shell exits (however it ends, but by SIGKILL): for a run that writes
# its outputs into one folder throughout, reading none of its earlier runs'.
# In the shell that took FOLDER only.
output_stage_until_exit() {
  local output_made_stage
  if [ "${output_folders_shell:-}" != "$BASHPID" ]; then
    echo "${0##*/}: a staging folder in $1 until the exit of a shell that took no folder" >&2
    return 1
  fi
  output_make_stage output_made_stage "$1" "" || return 1
  printf -v "$2" '%s' "$output_made_stage"
}

# output_make_stage VAR FOLDER ONLY: sets VAR to a new staging folder in
# FOLDER, to be moved in by output_finish_stage (at the latest when the
# shell that took the folders exits).
output_make_stage() {
  local -n output_new_stage=$1
  output_new_stage=$(mktemp -d -- "$2/$output_stage_prefix"XXXXXX) || {
    echo "${0##*/}: no staging folder could be made in $2" >&2
    return 1
  }
  if [ "${output_folders_shell:-}" = "$BASHPID" ]; then
    output_pending_stages+=("$output_new_stage")
    declare -gA output_stage_into output_stage_only
    output_stage_into[$output_new_stage]=$2 output_stage_only[$output_new_stage]=$3
  fi
}

# output_finish_stage STAGE FOLDER ONLY: what the staging folder STAGE
# holds is moved into FOLDER (see output_staged), STAGE removed, the marks
# replaced.
output_finish_stage() {
  local stage=$1 into=$2 only=$3 ok=0 k record entry
  local -a staged=()
  local -A output_stage_idents=()
  for k in "${!output_pending_stages[@]}"; do
    if [ "${output_pending_stages[k]}" = "$stage" ]; then unset 'output_pending_stages[k]'; fi
  done
  # What the step made, as it lies in STAGE (a rename keeps what the mark
  # records of it). A staging folder that cannot be listed whole stays as
  # it is, and the next run refuses the folder naming it.
  if ! output_listing staged "$stage"; then
    echo "${0##*/}: $(output_names "$stage") could not be listed whole: what a step made stays in it" >&2
    if [ "${output_folders_shell:-}" = "$BASHPID" ]; then output_write_marks; fi
    return 1
  fi
  for record in "${staged[@]}"; do
    entry=${record#* * * * }
    output_stage_idents[$entry]=${record%" $entry"}
  done
  if [ -n "$only" ]; then
    output_move_in "$only" || ok=1
  else
    output_move_children "" || ok=1
  fi
  rm -rf -- "$stage"
  if [ "${output_folders_shell:-}" = "$BASHPID" ]; then output_write_marks || ok=1; fi
  return $ok
}

# output_move_in ENTRY: the entry at ENTRY in output_finish_stage's staging
# folder (whose locals it reads) goes to the same place in its folder by
# rename, and is the run's as it lay in the staging folder; see
# output_staged for what may lie there already. Fails, naming the place,
# when the entry cannot go there.
output_move_in() {
  local from=$stage/$1 to=$into/$1 now="" claim="" record key ok=0 i folder
  [ -n "${output_stage_idents[$1]+x}" ] || return 0
  if [ ! -e "$to" ] && [ ! -L "$to" ]; then
    if ! mv -nT -- "$from" "$to" 2>/dev/null || [ -e "$from" ] || [ -L "$from" ]; then
      echo "${0##*/}: $(output_names "$to") could not take what a step made (it is removed with the staging folder)" >&2
      return 1
    fi
    if [ "${output_folders_shell:-}" = "$BASHPID" ]; then
      for key in "${!output_stage_idents[@]}"; do
        if [ "$key" = "$1" ] || [[ $key == "$1"/* ]]; then output_claim "${output_stage_idents[$key]}" "$into/$key"; fi
      done
    fi
    return 0
  fi
  while IFS= read -r -d '' record; do now=${record%" $to"}; done < <(output_list_paths "$to")
  # The claim of the place in the innermost folder this shell took that holds it.
  for i in "${!output_folders[@]}"; do
    folder=${output_folders[i]}
    if [ -n "$folder" ] && [[ $to == "$folder"/* ]] && [ -n "${output_claims["$i/${to#"$folder"/}"]+x}" ]; then
      claim=${output_claims["$i/${to#"$folder"/}"]}
    fi
  done
  if [ "$claim" != "$now" ]; then
    echo "${0##*/}: $(output_names "$to") is not what this run made there (it is kept): what a step made to take its place is removed" >&2
    return 1
  fi
  if [[ $now == d* ]] && [[ ${output_stage_idents[$1]} == d* ]]; then
    output_move_children "$1"
    return
  fi
  if [[ $now == d* ]] || [[ ${output_stage_idents[$1]} == d* ]]; then
    echo "${0##*/}: $(output_names "$to") is of another kind than what a step made to take its place (it is kept; the new one is removed)" >&2
    return 1
  fi
  mv -fT -- "$from" "$to" || return 1
  if [ "${output_folders_shell:-}" = "$BASHPID" ]; then output_claim "${output_stage_idents[$1]}" "$to"; fi
}

# output_move_children ENTRY: output_move_in for each entry in the folder
# ENTRY of the staging folder ("" for the staging folder itself): those
# whose place is free go in one rename each, by one mv.
output_move_children() {
  local key name ok=0 dir=${1:+$1/}
  local -a free=()
  for key in "${!output_stage_idents[@]}"; do
    [[ $key == "$dir"* ]] || continue
    name=${key#"$dir"}
    [[ $name != */* ]] || continue
    if [ -e "$into/$key" ] || [ -L "$into/$key" ]; then
      output_move_in "$key" || ok=1
    else
      free+=("$key")
    fi
  done
  [ "${#free[@]}" -gt 0 ] || return $ok
  mv -n -t "$into/${1:-.}" -- "${free[@]/#/$stage/}" 2>/dev/null || true
  for key in "${free[@]}"; do
    if [ -e "$stage/$key" ] || [ -L "$stage/$key" ]; then
      echo "${0##*/}: $(output_names "$into/$key") could not take what a step made (it is removed with the staging folder)" >&2
      ok=1
    elif [ "${output_folders_shell:-}" = "$BASHPID" ]; then
      for name in "${!output_stage_idents[@]}"; do
        if [ "$name" = "$key" ] || [[ $name == "$key"/* ]]; then output_claim "${output_stage_idents[$name]}" "$into/$name"; fi
      done
    fi
  done
  return $ok
}

# output_made PATH: whether the entry at PATH (absolute) is this run's as it
# stands now: a step provably made it, and it is as it was made.
output_made() {
  local record entry i folder
  while IFS= read -r -d '' record; do
    entry=${record#* * * * }
    for i in "${!output_folders[@]}"; do
      folder=${output_folders[i]}
      [ -n "$folder" ] && [[ $entry == "$folder"/* ]] || continue
      [ "${output_claims["$i/${entry#"$folder"/}"]-}" != "${record%" $entry"}" ] || return 0
    done
  done < <(output_list_paths "$1")
  return 1
}

# output_check_whole: whether every folder this shell took holds nothing but
# what the run made, as it made it; when not, a message naming the rest
# (kept: the next run into the folder refuses it until it is moved away).
# A script's last step: what a command made that its step did not name, or
# that someone saved meanwhile, is said at once.
output_check_whole() {
  local i folder record entry ident failed=0
  local -a foreign=() listed=()
  for i in "${!output_folders[@]}"; do
    folder=${output_folders[i]}
    [ -n "$folder" ] && [ ! -L "$folder" ] && [ -d "$folder" ] || continue
    foreign=()
    if ! output_listing listed "$folder"; then
      echo "${0##*/}: $folder could not be listed whole, to check that it holds only what this run made" >&2
      failed=1
      continue
    fi
    for record in "${listed[@]}"; do
      entry=${record#* * * * }
      ident=${record%" $entry"}
      [ "$entry" != "$output_mark" ] && [ "$entry" != "$output_holder" ] || continue
      [ "${output_claims["$i/$entry"]-}" = "$ident" ] || foreign+=("$entry")
    done
    if [ "${#foreign[@]}" -gt 0 ]; then
      output_outermost foreign
      echo "${0##*/}: $folder holds $(output_names "${foreign[@]}"), which this run did not make (or changed since it made it): kept, and the next run into the folder refuses it until it is moved away" >&2
      failed=1
    fi
  done
  return $failed
}

# output_end: at the shell's exit, the staging folders still pending are
# emptied into place, the open step ends, and the folders this shell took
# no longer name it as their holder.
output_end() {
  local stage i failed=0 record
  output_marks_later=0
  for stage in "${output_pending_stages[@]}"; do
    output_finish_stage "$stage" "${output_stage_into[$stage]}" "${output_stage_only[$stage]}" || failed=1
  done
  if [ -n "$output_step_list" ]; then output_end_step || failed=1; fi
  for i in "${!output_folders[@]}"; do
    [ -n "${output_folders[i]}" ] || continue
    record=""
    IFS= read -r record <"${output_folders[i]}/$output_holder" 2>/dev/null || true
    if [[ $record == "pid $BASHPID:"* ]]; then rm -f -- "${output_folders[i]}/$output_holder"; fi
  done
  if [ -n "$output_scratch" ]; then rm -rf -- "$output_scratch"; fi
  return $failed
}

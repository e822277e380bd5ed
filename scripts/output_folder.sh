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

# The mark of a folder these scripts write into: a regular file at its top.
# When the run that took the folder ends, however it ends, the mark lists
# every entry then in the folder, which are the run's own (the folder was
# empty when the run took it): NUL-terminated records "TYPE PATH", TYPE the
# letter of `find -printf %y` (f file, d folder, l symbolic link, ...) and
# PATH relative to the folder, any bytes but NUL. A mark that lists nothing
# comes from a run that did not list (one killed by SIGKILL before it
# could): such a folder is taken only while it holds nothing but the
# folders the script always makes (the MADE of take_output_folder).
output_mark=.olvex-output

# take_output_folder PATH WHAT ADVICE [MADE...]: makes PATH the folder of
# this run's outputs, empty but for its mark and the folders MADE (the
# names of the folders the script always makes at its top, made here), and
# sets output_folder to it. PATH relative lies in $caller (the folder the
# script was started in; else the current one). It is resolved as the file
# system resolves it (the folders that hold it made if missing, symbolic
# links among them followed) before anything is decided; the result,
# output_folder, is that physical path. Taken are a new path, an empty
# folder, a folder whose mark lists every entry in it (an earlier run's
# outputs, removed: its files and links with rm, its folders with rmdir,
# deepest first, the entries found in the folder, never the paths the mark
# names), and a folder whose mark lists nothing while it holds nothing but
# folders named in MADE (an earlier run's that did not list, emptied alike:
# what lies inside those folders cannot be told apart, it is the run's).
# Anything else ends the script with a message that names WHAT and the
# path, followed by ADVICE, and leaves every file as it was: a symbolic
# link or a file at PATH, a folder that holds an entry its mark does not
# list (a user's file beside an earlier run's outputs or saved among them,
# a listed file now a folder or a link, anything in a folder without a
# mark, anything but the MADE folders in one whose mark lists nothing), a
# mark that is not a regular file or that lists a path outside the folder.
# Nobody else is assumed to write into the folder while a script takes it.
take_output_folder() {
  local path=$1 what=$2 advice=$3 prog parent base mark record top found="" status="" unlisted=0
  local -A listed=() made=()
  local -a files=() folders=()
  prog=$(basename "$0" .sh)
  shift 3
  for top in "$@"; do made[$top]=1; done
  [ -n "$path" ] || { echo "$prog: $what is empty; $advice" >&2; exit 1; }
  [[ $path == /* ]] || path=${caller:-$PWD}/$path
  while [[ $path == */ && $path != / ]]; do path=${path%/}; done
  base=${path##*/} parent=${path%/*}
  if [ "$path" = / ] || [ "$base" = . ] || [ "$base" = .. ]; then parent=$path base=""; fi
  if ! { mkdir -p -- "${parent:-/}" && parent=$(cd -P -- "${parent:-/}" && pwd -P); }; then
    echo "$prog: $what $path: cannot make or enter the folder that holds it; $advice" >&2
    exit 1
  fi
  if [ -z "$base" ]; then path=$parent; else path=${parent%/}/$base; fi

  if [ -L "$path" ]; then
    refuse_output_folder "is a symbolic link"
  elif [ -e "$path" ] && [ ! -d "$path" ]; then
    refuse_output_folder "exists and is not a folder"
  elif [ -d "$path" ]; then
    mark=$path/$output_mark
    if [ -f "$mark" ] && [ ! -L "$mark" ]; then
      [ -r "$mark" ] || refuse_output_folder "has a mark $output_mark that cannot be read"
      [ -s "$mark" ] || unlisted=1
      while IFS= read -r -d '' record; do
        [[ $record == [a-zA-Z]\ ?* ]] || refuse_output_folder "has a mark $output_mark that no script wrote"
        # The mark decides nothing but which of the entries found in the
        # folder may go; a path that leaves the folder is no run's.
        if [[ ${record:2} == /* || /${record:2}/ == */./* || /${record:2}/ == */../* || /${record:2}/ == *//* ]]; then
          refuse_output_folder "has a mark $output_mark that lists a path outside the folder, ${record:2}"
        fi
        listed[$record]=1
      done <"$mark"
      [ -z "$record" ] || refuse_output_folder "has a mark $output_mark that is cut short"
    fi
    # Every entry, children before their folder, as "TYPE PATH" records,
    # then find's exit status as "=N" (never an entry's: those have a blank
    # second).
    while IFS= read -r -d '' record; do
      case $record in
      "f $output_mark") ;;
      =*) status=${record#=} ;;
      *)
        # A mark that lists nothing lets go the MADE folders alone, whole
        # (their own entries come first, their folder's kind is checked
        # when it comes).
        top=${record:2} && top=${top%%/*}
        if [ -z "${listed[$record]+x}" ] &&
          ! { [ "$unlisted" = 1 ] && [ -n "${made[$top]+x}" ] && [[ $record == "d $top" || $record == ?\ "$top"/* ]]; }; then
          found=${record:2}
          break
        fi
        if [ "${record:0:1}" = d ]; then folders+=("$path/${record:2}"); else files+=("$path/${record:2}"); fi
        ;;
      esac
    done < <(
      find "$path" -depth -mindepth 1 -printf '%y %P\0'
      printf '=%d\0' "$?"
    )
    [ -z "$found" ] || refuse_output_folder "holds $found, which no mark $output_mark of an earlier run lists"
    [ "$status" = 0 ] || refuse_output_folder "cannot be listed whole"
    # The mark lists what is left until the last entry is gone, so that a
    # run stopped here leaves a folder the next one takes.
    if [ "${#files[@]}" -gt 0 ]; then
      printf '%s\0' "${files[@]}" | xargs -0 rm -f -- || refuse_output_folder "could not be emptied"
    fi
    if [ "${#folders[@]}" -gt 0 ]; then
      printf '%s\0' "${folders[@]}" | xargs -0 rmdir -- || refuse_output_folder "could not be emptied"
    fi
  fi
  mkdir -p -- "$path" && : >"$path/$output_mark" || refuse_output_folder "could not be made and marked"
  for top in "$@"; do mkdir -- "$path/$top" || refuse_output_folder "could not be made"; done
  output_folder=$path
  if [ "${output_folders_shell:-}" != "$BASHPID" ]; then
    output_folders_shell=$BASHPID
    output_folders=()
    on_exit list_output_folders
  fi
  output_folders+=("$path")
}

# refuse_output_folder REASON: ends the script with the message of
# take_output_folder, whose locals (prog, what, path, advice) it reads.
refuse_output_folder() {
  echo "$prog: $what $path $1; $advice" >&2
  exit 1
}

# list_output_folders: the mark of each folder this shell took lists what
# the folder now holds. A folder its run removed (a scratch folder) needs
# no list.
list_output_folders() {
  local folder failed=0
  for folder in "${output_folders[@]}"; do
    if [ -L "$folder" ] || [ ! -d "$folder" ]; then continue; fi
    if ! { rm -f -- "$folder/$output_mark" && find "$folder" -depth -mindepth 1 -printf '%y %P\0' >"$folder/$output_mark"; }; then
      echo "$(basename "$0" .sh): could not list the files of $folder in its mark $output_mark; a later run will refuse the folder" >&2
      failed=1
    fi
  done
  return $failed
}

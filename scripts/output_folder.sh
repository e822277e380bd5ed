# Sourced by scripts/example.sh and scripts/scatter_gather.sh: the executable
# they run and the folder they write.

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

# fresh_output FOLDER EARLIER...: empties FOLDER, so that nothing of an
# earlier run passes for this one's, and marks it as written by these
# scripts. Only a new path, an empty folder or a folder of an earlier run is
# emptied: one that bears the mark, or (runs from before the mark) holds
# every one of the folders EARLIER that the script always makes. Anything
# else that OUT may name (a file, a symbolic link to a file or a folder, a
# folder of other files) is left as it is and ends the run, so that a
# mistyped OUT loses nobody's files.
fresh_output() {
  local folder=$1 script entries name earlier=1
  script=$(basename "$0" .sh)
  shift
  [ $# -gt 0 ] || earlier=0
  if [ -L "$folder" ]; then
    echo "$script: OUT $folder is a symbolic link; name a new or empty folder in OUT" >&2
    exit 1
  elif [ -e "$folder" ] && [ ! -d "$folder" ]; then
    echo "$script: OUT $folder exists and is not a folder; name a new or empty folder in OUT" >&2
    exit 1
  elif [ -d "$folder" ]; then
    # An unreadable folder must not pass for an empty one.
    entries=$(ls -A -- "$folder") || {
      echo "$script: cannot list OUT $folder; name a new or empty folder in OUT" >&2
      exit 1
    }
    for name in "$@"; do
      if [ -L "$folder/$name" ] || [ ! -d "$folder/$name" ]; then earlier=0; fi
    done
    if [ -n "$entries" ] && { [ -L "$folder/.olvex-output" ] || [ ! -f "$folder/.olvex-output" ]; } &&
      [ "$earlier" = 0 ]; then
      echo "$script: OUT $folder holds files that no earlier run of this script wrote; name a new or empty folder in OUT" >&2
      exit 1
    fi
  fi
  rm -rf -- "$folder"
  mkdir -p -- "$folder"
  : >"$folder/.olvex-output"
}

# Sourced by scripts/example.sh and scripts/scatter_gather.sh: the executable
# they run and the folder they write.

# find_olvex: sets olvex to $OLVEX as an absolute path, or builds
# build/release (scripts/release_build.sh) and sets it to that executable.
find_olvex() {
  if [ -n "${OLVEX:-}" ]; then
    olvex=$(cd "$(dirname "$OLVEX")" && pwd)/$(basename "$OLVEX")
  else
    bash "$top/scripts/release_build.sh" >&2
    olvex=$top/build/release/olvex
  fi
  [ -x "$olvex" ] || { echo "$(basename "$0" .sh): no executable at $olvex" >&2; exit 1; }
}

# fresh_output FOLDER DEFAULT EARLIER: empties FOLDER, so that nothing of an
# earlier run passes for this one's, and marks it as written by these
# scripts. OUT may name any folder: one that holds files but is not DEFAULT,
# bears no mark and lacks EARLIER (what the script's runs before the mark
# left there) is left as it is and ends the run, so that a mistyped OUT
# loses nobody's files.
fresh_output() {
  local folder=$1 default=$2 earlier=$3
  if [ -d "$folder" ] && [ -n "$(ls -A "$folder")" ] && [ ! -e "$folder/.olvex-output" ] &&
    [ ! -e "$folder/$earlier" ] && [ "$(realpath -m "$folder")" != "$(realpath -m "$default")" ]; then
    echo "$(basename "$0" .sh): $folder holds files that no earlier run of this script wrote; name a new or empty folder in OUT" >&2
    exit 1
  fi
  rm -rf "$folder"
  mkdir -p "$folder"
  : >"$folder/.olvex-output"
}

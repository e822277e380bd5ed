#!/usr/bin/env bash
# scripts/example.sh and scripts/scatter_gather.sh empty their output folder
# before a run: an OUT that holds anyone else's files is refused with a
# message naming it, and those files stay; a folder of an earlier run is
# emptied. Needs OLVEX (the executable the scripts would run).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

for script in example.sh scatter_gather.sh; do
  mkdir -p "$work/$script"
  echo kept >"$work/$script/notes.txt"
  if OUT=$work/$script bash "$top/scripts/$script" evaluation >"$work/log" 2>&1; then
    echo "FAIL $script ran into a folder of someone else's files"
    failed=1
  elif ! grep -q "$work/$script holds files that no earlier run of this script wrote" "$work/log"; then
    echo "FAIL $script: no message naming the folder:"
    cat "$work/log"
    failed=1
  elif [ "$(cat "$work/$script/notes.txt")" != kept ]; then
    echo "FAIL $script removed or changed a file of the folder it refused"
    failed=1
  else
    echo "ok $script refuses a folder of other files and keeps them"
  fi
done

# A folder an earlier run marked is emptied and marked again before the
# road's first step (here an executable that fails at once, which keeps the
# test cheap).
mkdir -p "$work/earlier"
: >"$work/earlier/.olvex-output"
echo old >"$work/earlier/stale.vcf.gz"
OUT=$work/earlier OLVEX=$(type -P false) bash "$top/scripts/example.sh" evaluation >"$work/log" 2>&1
if ! grep -q 'step 2 of road evaluation failed' "$work/log"; then
  echo "FAIL example.sh did not run into the folder of an earlier run:"
  tail -n 20 "$work/log"
  failed=1
elif [ -e "$work/earlier/stale.vcf.gz" ] || [ ! -e "$work/earlier/.olvex-output" ]; then
  echo "FAIL example.sh did not empty and mark the folder of an earlier run"
  failed=1
else
  echo "ok example.sh empties the folder of an earlier run"
fi
exit $failed

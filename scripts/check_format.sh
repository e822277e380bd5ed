#!/usr/bin/env bash
# Fails, naming the files, when a C++ source of the tree differs from what
# clang-format makes of it under the repository's .clang-format, or includes
# one header twice (clang-format folds a repeat only within one block).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
command -v clang-format >/dev/null || { echo "check_format: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(find src tests bench \( -name '*.cpp' -o -name '*.h' \) -type f | sort)
# --dry-run names every file it would change in a warning "FILE:LINE:COL: ...".
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run 2>&1 || true)
bad=$(grep -o '^[^:]*\.\(cpp\|h\):[0-9]*:[0-9]*: ' <<<"$report" | cut -d: -f1 | sort -u || true)
if [ -n "$bad" ]; then
  echo "check_format: these files are not formatted (run clang-format -i on them):" >&2
  sed 's/^/  /' <<<"$bad" >&2
  exit 1
fi
if grep -q . <<<"$report"; then
  echo "check_format: clang-format failed:" >&2
  echo "$report" >&2
  exit 1
fi
repeated=$(printf '%s\0' "${files[@]}" | xargs -0 awk '
  FNR == 1 { split("", seen) }
  /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
    match($0, /[<"][^>"]*[>"]/)
    h = substr($0, RSTART, RLENGTH)
    if (h in seen) print "  " FILENAME ":" FNR ": " h " again (first on line " seen[h] ")"
    else seen[h] = FNR
  }')
if [ -n "$repeated" ]; then
  echo "check_format: these files include a header twice:" >&2
  echo "$repeated" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"

#!/usr/bin/env bash
# Makes tests/data/pmnd/golden_table.txt anew after a deliberate change of the
# calibration-table text: runs the golden test, which leaves the writer's text
# beside it when the two differ, has check_pmnd_table.py recompute that text
# independently, and only then copies it over the golden file.
#   bash scripts/regen_pmnd_golden.sh [BUILD_DIR]   (default build/asan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:-build/asan}
golden=tests/data/pmnd/golden_table.txt

cmake --build "$build" -j4
find "$build" -name pmnd_golden_table.actual.txt -delete
if (cd "$build" && ctest -R '^PmndTableFiles\.GoldenTextTable$' --output-on-failure >/dev/null); then
  echo "regen: the writer already writes $golden" >&2
  exit 0
fi
actual=$(find "$build" -name pmnd_golden_table.actual.txt | head -n 1)
if [ -z "$actual" ]; then
  echo "regen: the golden test failed without writing a new text; see ctest -R PmndTableFiles" >&2
  exit 1
fi
if ! /usr/bin/python3 tests/algo/pmnd/check_pmnd_table.py "$actual" --shared rgA,rgB; then
  echo "regen: check_pmnd_table.py refuses $actual; $golden left unchanged" >&2
  exit 1
fi
cp "$actual" "$golden"
git --no-pager diff --stat -- "$golden"

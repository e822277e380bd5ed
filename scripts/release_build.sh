#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh) and builds the optimised olvex
# in build/release with JOBS build jobs (default: every core). The scripts
# that run the bundled example start with it.
#   bash scripts/release_build.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target olvex

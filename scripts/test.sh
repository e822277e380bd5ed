#!/usr/bin/env bash
# Installs what is missing, builds olvex with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=${OLVEX_TEST_BUILD:-build/asan}
jobs=$(nproc)
# -Og: the product's sanitized code compiles in two thirds of -O1's time and
# the suite runs as fast (measured on two cores from a clean clone).
# OLVEX_UNITY compiles the product's areas in batches, a translation unit a
# batch, which takes more than half off their compile; OLVEX_WERROR fails the
# build on a compiler warning in src/. The build also links every benchmark
# of bench/ into one executable, so that a broken benchmark fails here.
# OLVEX_UBSAN_TRAP stops at undefined behaviour with a trap, whose stack
# AddressSanitizer prints: without UBSan's descriptors a sanitized process
# starts and ends in half the time, and the tests start some ten thousand
# (-DOLVEX_UBSAN_TRAP=OFF gives UBSan's own reports, dynamic types checked).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVEX_SANITIZE=ON -DOLVEX_TESTS=ON \
  -DOLVEX_UNITY=ON -DOLVEX_WERROR=ON -DOLVEX_UBSAN_TRAP=ON -DCMAKE_CXX_FLAGS_DEBUG="-Og -g" >/dev/null
echo "test.sh: building $build (areas in unity batches, warnings in src/ are errors)" >&2
cmake --build "$build" -j "$jobs"

# One fuzzing harness is built (not run) with clang, so that the harnesses
# and the areas they link (base, http, readdata, CRAM) keep compiling and
# linking with clang. It is never run, so it is compiled without
# optimisation, debug information, coverage hooks or sanitizer checks (a
# quarter of the time of scripts/fuzz.sh's instrumented -O1 -g), in a folder
# of its own that fuzz.sh does not use. As in the gcc build, a clang warning
# in src/ fails it.
fuzz_build=${OLVEX_FUZZ_BUILD:-build/fuzz-check}
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DOLVEX_FUZZ=ON -DOLVEX_FUZZ_INSTRUMENT=OFF -DOLVEX_TESTS=OFF -DOLVEX_UNITY=ON \
  -DOLVEX_WERROR=ON >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target fuzz_rans

# samtools fetches a CRAM's reference by its M5 digest from a public server
# when no local path names it: the tests never reach out.
export REF_PATH=${REF_PATH:-$top/$build/no-ref-path} REF_CACHE=${REF_CACHE:-$top/$build/no-ref-path}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# ctest closes with the time of each test binary's suites (their label);
# the slowest tests follow.
rc=0
ctest --output-on-failure -j "$jobs" --timeout 900 --output-junit ctest-report.xml "$@" || rc=$?
python3 "$top/scripts/slowest_tests.py" ctest-report.xml 20 || true
exit $rc

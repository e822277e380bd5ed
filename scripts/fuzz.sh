#!/usr/bin/env bash
# Runs one libFuzzer harness of tests/fuzz for a given time:
#     scripts/fuzz.sh NAME SECONDS [libFuzzer options...]
#     scripts/fuzz.sh --list
# NAME is a harness (bam_record, bgzf_block, bai, crai, tbi, interval_file,
# region_string, vcf_header, vcf_line, rans, sam_header, cram_container,
# cram_codecs, cram_slice, model_text).
# The harnesses are built with clang in build/fuzz (-DOLVEX_FUZZ=ON). The
# run starts from the committed corpus tests/fuzz/corpus/NAME and grows a working copy in build/fuzz/corpus/NAME,
# so the repository's corpus changes only when someone copies an input in.
# Inputs that crash, leak or hang land in build/fuzz/artifacts/NAME/.
# FUZZ_KEEP_GOING=1 keeps fuzzing past findings (libFuzzer's fork mode);
# FUZZ_JOBS sets the build's parallelism (default 2).
# A unit that runs past 120 s counts as a hang (a loaded machine can stall
# a process for many seconds); pass -timeout=N to change it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
harnesses=(bai bam_record bgzf_block crai cram_codecs cram_container cram_slice interval_file model_text rans region_string sam_header tbi vcf_header vcf_line)

if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${harnesses[@]}"
  exit 0
fi
if (($# < 2)); then
  echo "usage: $0 NAME SECONDS [libFuzzer options...]   (names: ${harnesses[*]})" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
known=0
for h in "${harnesses[@]}"; do [[ $h == "$name" ]] && known=1; done
if ((!known)); then
  echo "$0: unknown harness $name (names: ${harnesses[*]})" >&2
  exit 2
fi
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: SECONDS must be a whole number above 0, not $seconds" >&2
  exit 2
fi

if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DOLVEX_FUZZ=ON -DOLVEX_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "fuzz_$name"

corpus=$build/corpus/$name
artifacts=$build/artifacts/$name
mkdir -p "$corpus" "$artifacts"
cp -n "$root/tests/fuzz/corpus/$name"/* "$corpus"/

options=(-max_total_time="$seconds" -timeout=120 -rss_limit_mb=4096 -max_len=262144
  -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=3)
if [[ ${FUZZ_KEEP_GOING:-0} == 1 ]]; then
  options+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
fi
# Leaks are findings too, but the readers keep a few process-wide caches.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$artifacts"
exec "$build/fuzz_$name" "${options[@]}" "$@" "$corpus"

#!/usr/bin/env bash
# The bundled example end to end: installs what is missing (scripts/setup.sh),
# builds the optimised olvex in build/release, and runs the main job on the
# simulated example (tests/data/example: a 100 kb reference and 15,000 read
# pairs at about 30x): germline SNVs and indels called by the local-assembly
# caller Assemcall into an indexed VCF.
# Outputs go to example-output/ in the repository root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target olvex

out=example-output
mkdir -p "$out"
rm -f "$out/example.vcf.gz" "$out/example.vcf.gz.tbi"
"$build/olvex" -t "${JOBS:-$(nproc)}" -r tests/data/example/ref.fa -i tests/data/example/sim.bam \
  --algo Assemcall "$out/example.vcf.gz" 2>"$out/olvex.log" || {
  cat "$out/olvex.log" >&2
  echo "example: olvex failed (log: $top/$out/olvex.log)" >&2
  exit 1
}

records=$(gzip -dc "$out/example.vcf.gz" | grep -vc "^#" || true)
echo
echo "Assemcall called $records variants (the simulation placed 92)."
echo "Outputs:"
echo "  $top/$out/example.vcf.gz      SNV and indel calls (bgzipped VCF)"
echo "  $top/$out/example.vcf.gz.tbi  its index"
echo "  $top/$out/olvex.log           the run's log (command line, progress, statistics)"

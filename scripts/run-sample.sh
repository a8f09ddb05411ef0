#!/usr/bin/env bash
# Installs what is needed, builds runfold and converts the bundled sample run
# folder (examples/sample_run: one lane, two tiles of 1,000 clusters, reads
# 51+8+8+51, four dual-indexed samples, CBCL files) into FASTQ files.
#   bash scripts/run-sample.sh [OUTPUT_DIR]     (default: ./sample_output)
# An existing output folder is reused (--force).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-$root/sample_output}
# Only what building and running runfold needs: no test framework or servers.
bash scripts/install-deps.sh
bash scripts/build.sh program runfold
runfold=$root/build-program/src/host/vardex_api/file_io/bcl/runfold
"$runfold" --bcl-input-directory "$root/examples/sample_run" --output-directory "$out" --force
echo
echo "FASTQ files (in $out):"
find "$out" -name '*.fastq.gz' | sort
echo "Reports: $out/Reports   Logs: $out/Logs"

#!/usr/bin/env bash
# Installs what is needed, builds runfold and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release runfold
./build-release/src/host/vardex_api/file_io/bcl/runfold --version

#!/usr/bin/env bash
# Installs what is needed, builds and runs every test tier:
#   1. release build: all tests (unit, concurrency, end-to-end)
#   2. ASan+UBSan build: unit and concurrency tests
#   3. TSan build: concurrency tests
#   4. clang -Wthread-safety build: lock annotations must check clean
# Set RUNFOLD_TIERS to a subset (e.g. "release asan") to run fewer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
tiers=${RUNFOLD_TIERS:-"release asan tsan clang-tsa"}
jobs=${RUNFOLD_JOBS:-$(nproc)}
status=0
run_ctest() {  # build-dir, ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}
for tier in $tiers; do
  echo "=== tier: $tier"
  case "$tier" in
    release) bash scripts/build.sh release && run_ctest build-release ;;
    asan)    bash scripts/build.sh asan && ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan -L 'unit|tsan' ;;
    tsan)    bash scripts/build.sh tsan && TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan -L tsan ;;
    clang-tsa) bash scripts/build.sh clang-tsa || status=1 ;;
    *) echo "unknown tier $tier" >&2; status=1 ;;
  esac
done
if [ $status -ne 0 ]; then echo "TESTS FAILED"; fi
exit $status

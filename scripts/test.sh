#!/usr/bin/env bash
# Installs what is needed, builds and runs every test tier:
#   release   release build: every test (unit, concurrency, end-to-end)
#   asan      ASan+UBSan build of the unit and concurrency tests, which it runs
#   tsan      TSan build of the concurrency tests only (label tsan)
#   clang-tsa clang -Wthread-safety build of the runfold executable, the
#             libraries it links, the hardware layer and the read
#             compression library: lock annotations must check clean
# Set RUNFOLD_TIERS to a subset (e.g. "release asan") to run fewer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
tiers=${RUNFOLD_TIERS:-"release asan tsan clang-tsa"}
jobs=${RUNFOLD_JOBS:-$(nproc)}
status=0
failed=()
run_ctest() {  # build-dir, ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || { status=1; failed+=("$dir"); }
}
# Test programs carry the names of their targets: build just those of a label.
label_targets() {  # build-dir, label
  (cd "$1" && ctest -N -L "$2" | sed -n 's/^ *Test *#[0-9]*: //p')
}
build() {  # kind, targets...
  bash scripts/build.sh "$@" || { status=1; failed+=("$1 build"); return 1; }
}
for tier in $tiers; do
  echo "=== tier: $tier ($(date -u +%T))"
  case "$tier" in
    release)
      build release && run_ctest build-release ;;
    asan)
      build asan runfold_test_support &&
        mapfile -t targets < <(label_targets build-asan 'unit|tsan') &&
        build asan "${targets[@]}" &&
        ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan -L 'unit|tsan' ;;
    tsan)
      build tsan runfold_test_support &&
        mapfile -t targets < <(label_targets build-tsan tsan) &&
        build tsan "${targets[@]}" &&
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -L tsan ;;
    clang-tsa)
      build clang-tsa runfold veva veva_connection veva_axi read_compression ;;
    *) echo "unknown tier $tier" >&2; status=1 ;;
  esac || true
done
echo "=== done ($(date -u +%T))"
if [ $status -ne 0 ]; then echo "TESTS FAILED in: ${failed[*]}"; fi
exit $status

#!/usr/bin/env bash
# Configures and builds one flavour of the project into build-<kind>/.
#   release   optimised build with tests and benchmarks (default)
#   program   optimised build without tests and benchmarks (what
#             scripts/run-sample.sh builds: needs only scripts/install-deps.sh)
#   debug     -O0 -g
#   asan      AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan      ThreadSanitizer
#   clang-tsa clang with -Wthread-safety (lock annotations checked)
#   fuzz      clang libFuzzer targets with ASan+UBSan, lock annotations checked
# Extra arguments name the targets to build (default: all).
set -euo pipefail
kind=${1:-release}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RUNFOLD_JOBS:-$(nproc)}
args=(-G Ninja -S "$root" -B "$root/build-$kind")
case "$kind" in
  release)   args+=(-DCMAKE_BUILD_TYPE=Release) ;;
  program)   args+=(-DCMAKE_BUILD_TYPE=Release -DRUNFOLD_BUILD_TESTS=OFF -DRUNFOLD_BUILD_BENCH=OFF) ;;
  debug)     args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # Sanitizer builds carry line tables for readable reports. ASan+UBSan
  # builds at -O0, which halves its compile time (the largest share of CI);
  # TSan needs -O1 to run the concurrency tests at a usable speed.
  asan)      args+=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O0 -g1" "-DCMAKE_C_FLAGS=-O0 -g1"
                    -DRUNFOLD_SANITIZE=asan -DRUNFOLD_BUILD_BENCH=OFF) ;;
  tsan)      args+=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1"
                    -DRUNFOLD_SANITIZE=tsan -DRUNFOLD_BUILD_BENCH=OFF) ;;
  clang-tsa) args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
                    -DRUNFOLD_THREAD_SAFETY=ON -DRUNFOLD_BUILD_BENCH=OFF) ;;
  # The fuzz flavour also checks lock annotations, so that one clang build
  # serves both (CI's time goes mostly to compiling). -O1 keeps the fuzzers
  # fast enough at a fraction of -O2's compile time.
  fuzz)      args+=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1"
                    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DRUNFOLD_FUZZ=ON
                    -DRUNFOLD_THREAD_SAFETY=ON -DRUNFOLD_SANITIZE=asan -DRUNFOLD_BUILD_TESTS=OFF
                    -DRUNFOLD_BUILD_BENCH=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake "${args[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$root/build-$kind" -j "$jobs" --target "$@"
else
  cmake --build "$root/build-$kind" -j "$jobs"
fi

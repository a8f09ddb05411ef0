#!/usr/bin/env bash
# Installs what is needed, builds and runs every test tier:
#   release   release build of the runfold program, the benchmarks and the
#             tests no other tier runs (end-to-end, label e2e), plus those
#             labelled release, which it runs
#   asan      ASan+UBSan build of the unit and concurrency tests, which it runs
#   tsan      TSan build of the concurrency tests only (label tsan)
#   clang-tsa clang -Wthread-safety build of the runfold executable, the
#             libraries it links, the hardware layer and the read
#             compression library: lock annotations must check clean
#   fuzz      one clang build (ASan+UBSan, libFuzzer coverage, -Wthread-safety)
#             of what clang-tsa checks plus the fuzz targets; each target
#             then runs a few seconds ($RUNFOLD_FUZZ_SECONDS, default 5) over a
#             scratch copy of its seed corpus (fuzz/corpus/), $RUNFOLD_JOBS at
#             a time. It does clang-tsa's job, so the default list has only it.
# Set RUNFOLD_TIERS to a subset (e.g. "release asan") to run fewer.
# At the end it prints each tier's build and test time and the slowest tests
# of every tier, so that a test or build that grows shows in every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
setup_started=$(date +%s)
bash scripts/install-deps.sh
bash scripts/install-test-deps.sh
tiers_started=$(date +%s)
tiers=${RUNFOLD_TIERS:-"release asan tsan fuzz"}
fuzz_seconds=${RUNFOLD_FUZZ_SECONDS:-5}
jobs=${RUNFOLD_JOBS:-$(nproc)}
status=0
failed=()
timings=()   # "tier build-seconds test-seconds"
slowest=$(mktemp)  # "seconds tier test" per test run
trap 'rm -f "$slowest"' EXIT
# Runs the tier's tests; each test's time (from ctest's summary lines, kept
# in <build-dir>/ctest-output.log) goes into the slowest-tests list.
run_ctest() {  # tier, build-dir, ctest args...
  local tier=$1 dir=$2; shift 2
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee ctest-output.log) ||
    { status=1; failed+=("$dir"); }
  sed -n 's/^ *[0-9]*\/[0-9]* *Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 '"$tier"' \1/p' \
    "$dir/ctest-output.log" >>"$slowest"
}
# Seconds since the epoch, for the tier times.
now() { date +%s; }
# Test programs carry the names of their targets: build just those of a label.
label_targets() {  # build-dir, label
  (cd "$1" && ctest -N -L "$2" | sed -n 's/^ *Test *#[0-9]*: //p')
}
# The release tier's tests: those that neither sanitizer tier runs (labels
# unit and tsan), and those labelled release.
release_targets() {  # build-dir
  { label_targets "$1" release
    (cd "$1" && ctest -N -LE 'unit|tsan' | sed -n 's/^ *Test *#[0-9]*: //p'); } | sort -u
}
build() {  # kind, targets...
  bash scripts/build.sh "$@" || { status=1; failed+=("$1 build"); return 1; }
}
# Seeds of a fuzz target: corpus/<target>, corpus/<target without _fuzz>, or
# the folder its fuzz/CMakeLists.txt comment names for it.
fuzz_corpus() {  # target
  local name=$1 dir
  for dir in "fuzz/corpus/$name" "fuzz/corpus/${name%_fuzz}"; do
    if [ -d "$dir" ]; then echo "$dir"; return; fi
  done
  case "$name" in
    sample_sheet_load_fuzz) echo fuzz/corpus/sample_sheet_reader ;;
  esac
}
# What the lock-annotation check compiles: the converter with everything it
# links, the hardware layer, the read compression library, the converter's
# compressed-file writers and the transfer manager.
tsa_targets=(runfold veva veva_connection veva_ipdriver veva_axi veva_cloud veva_xilinx veva_dma veva_dma_host_bo
             veva_dma_runtime veva_vfio veva_layer veva_sim_board read_compression vardex_ozx_writers
             object_transfer)
# Runs one fuzz target over a scratch copy of its seeds, writing its report
# to <results>/<target>.ok or <results>/<target>.finding.
fuzz_one() {  # target, results folder
  local target=$1 results=$2 corpus scratch leaks=1 seconds=$fuzz_seconds
  corpus=$(fuzz_corpus "$target")
  scratch=$(mktemp -d)
  if [ -n "$corpus" ]; then cp -r "$corpus"/. "$scratch"/; fi
  # The conversion keeps its run description until the process ends, as the
  # program does: leaks are not findings there. One conversion takes a few
  # seconds under the sanitizers, so it gets more time to get past its seeds.
  if [ "$target" = conversion_fuzz ]; then leaks=0; seconds=$((fuzz_seconds * 6)); fi
  # Inputs that crash, leak or run slow are written to the build folder, never
  # into the source tree; a finding's log names the file.
  mkdir -p build-fuzz/artifacts
  if "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
       -detect_leaks=$leaks -print_final_stats=0 -artifact_prefix="build-fuzz/artifacts/$target-" \
       "$scratch" >"$results/$target.log" 2>&1; then
    mv "$results/$target.log" "$results/$target.ok"
  else
    mv "$results/$target.log" "$results/$target.finding"
  fi
  rm -rf "$scratch"
}
run_fuzz() {
  local targets target results
  mapfile -t targets < <(sed -n 's/^runfold_fuzz(\([a-z_0-9]*\) .*/\1/p' fuzz/CMakeLists.txt)
  build fuzz "${tsa_targets[@]}" "${targets[@]}" || return 1
  mark_built
  results=$(mktemp -d)
  # The conversion runs longest: it starts first, the others fill the slots.
  local order=(conversion_fuzz)
  for target in "${targets[@]}"; do [ "$target" = conversion_fuzz ] || order+=("$target"); done
  for target in "${order[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    fuzz_one "$target" "$results" &
  done
  wait
  for target in "${targets[@]}"; do
    if [ -f "$results/$target.ok" ]; then
      echo "--- $target: ok"
    else
      echo "--- $target: FINDING"; tail -50 "$results/$target.finding" 2>/dev/null || true
      status=1; failed+=("fuzz $target")
    fi
  done
  rm -rf "$results"
}
# The end of a tier's build: what follows counts as its test time.
mark_built() { built_at=$(now); }
for tier in $tiers; do
  echo "=== tier: $tier ($(date -u +%T))"
  started=$(now)
  built_at=
  case "$tier" in
    release)
      build release runfold_test_support &&
        mapfile -t targets < <(release_targets build-release) &&
        build release runfold benchmarks "${targets[@]}" && mark_built &&
        run_ctest release build-release -R "^($(IFS='|'; echo "${targets[*]}"))\$" ;;
    asan)
      build asan runfold_test_support &&
        mapfile -t targets < <(label_targets build-asan 'unit|tsan') &&
        build asan "${targets[@]}" && mark_built &&
        ASAN_OPTIONS=detect_leaks=1 run_ctest asan build-asan -L 'unit|tsan' ;;
    tsan)
      build tsan runfold_test_support &&
        mapfile -t targets < <(label_targets build-tsan tsan) &&
        build tsan "${targets[@]}" && mark_built &&
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest tsan build-tsan -L tsan ;;
    clang-tsa)
      build clang-tsa "${tsa_targets[@]}" && mark_built ;;
    fuzz)
      run_fuzz ;;
    *) echo "unknown tier $tier" >&2; status=1 ;;
  esac || true
  ended=$(now)
  if [ -n "$built_at" ]; then
    timings+=("$tier $((built_at - started)) $((ended - built_at))")
  else
    timings+=("$tier $((ended - started)) -")
  fi
done
echo "=== done ($(date -u +%T))"
echo "=== time per tier (seconds; set-up before the tiers: $((tiers_started - setup_started)))"
printf '%-10s %8s %8s\n' tier build tests
for entry in "${timings[@]}"; do
  read -r name build_s test_s <<<"$entry"
  printf '%-10s %8s %8s\n' "$name" "$build_s" "$test_s"
done
echo "=== slowest tests (seconds, tier, test)"
# awk reads the whole list: head would end the pipe early, and under
# pipefail sort's broken pipe (status 141) would fail a green run.
sort -rn "$slowest" | awk -v n="${RUNFOLD_SLOWEST:-20}" 'NR <= n { printf "%8.1f  %-8s %s\n", $1, $2, $3 }'
if [ $status -ne 0 ]; then echo "TESTS FAILED in: ${failed[*]}"; fi
exit $status

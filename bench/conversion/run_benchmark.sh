#!/usr/bin/env bash
# Conversion benchmark over a matrix of run shapes (not a test, not run by CI).
#
# For every shape it generates a run folder (make_run_folder; reads
# 151+8+8+151 by default), converts it with the release runfold and prints
# one line: wall time, user and system CPU (and the system share), minor page
# faults (and peak RSS in pages beside them), peak RSS, the uncompressed FASTQ
# rate, and, on the same FASTQ text in the same run, the rate of
# `pigz -1 -p <cores>`, runfold's ratio to it, CPU-seconds per GB of both,
# and the member ceiling: <cores> threads deflating independent 1 MiB members
# at level 1 with the deflate engine the converter uses (member_ceiling).
# Beside them: the average number of busy cores of the conversion (its
# CPU-seconds over its wall time), the CPU-seconds per GB of the deflate
# engine alone on the same text (the ceiling's run), and runfold's CPU per GB
# as a multiple of the engine's.
# Under each line, where runfold's CPU went and when, by stage (reading of
# input files, tile loading, conversion and demultiplexing, deflate, writes,
# the main thread's start and end): CPU-seconds, the span in which the stage
# kept a tenth of a core or more busy, its busy cores in that span, and the
# pipeline's fill (start to the first deflate) and tail (last deflate to the
# end). They are sampled from the threads' names every BENCH_SAMPLE_MS
# (stage_profile.py).
# Rates vary up to 2x on a shared machine: compare figures within one run.
#
#   bash bench/conversion/run_benchmark.sh [--full] [WORKDIR]
#
# Shapes are "LANES:CLUSTERS:SAMPLES:LAYOUT:QUALITIES". The default matrix
# runs in a few minutes; --full runs every combination of one and four lanes,
# tiles of 100,000, 250,000 and 1,000,000 clusters, 8 and 384 samples, CBCL
# and gzip BCL, binned and full-range qualities (CBCL holds only four
# quality bins, so full-range qualities come in gzip BCL only).
#
# Settings (environment): BENCH_SHAPES (a list of shapes instead of the
# matrix), BENCH_TILES (tiles per lane, default 4; 16 for the memory goal of
# a 16-tile lane), BENCH_READS (151+8+8+151), BENCH_CORES (all CPU threads),
# BENCH_ENGINE (engine of the ceiling: isal, the converter's; zlib;
# libdeflate), BENCH_PIGZ_BYTES (pigz and the ceiling take at most this many
# bytes of the FASTQ text, default 2 GB, so large shapes need no full copy),
# BENCH_RUNFOLD (the runfold to measure, default the release build's),
# BENCH_BASELINE (a second runfold measured on the same input in the same
# run, its line marked "base"), BENCH_KEEP=1 keeps folders and outputs,
# BENCH_SAMPLE_MS (stage sampling interval, default 100; 0 turns it off),
# BENCH_TIMELINE=1 (also prints each sample's busy cores per stage),
# BENCH_BASE_FIRST=1 (the baseline runs before the measured runfold: on a
# machine where fresh memory is slow, the second run of a shape reuses the
# pages the first freed, so compare runs made in both orders).
#
# The work folder is emptied at the start; it needs the largest shape's
# input, output and up to BENCH_PIGZ_BYTES of FASTQ text.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
full=0
if [ "${1:-}" = "--full" ]; then
  full=1
  shift
fi
work=${1:-${TMPDIR:-/tmp}/runfold-bench}
tiles=${BENCH_TILES:-4}
reads=${BENCH_READS:-151+8+8+151}
cores=${BENCH_CORES:-$(nproc)}
engine=${BENCH_ENGINE:-isal}
pigz_bytes=${BENCH_PIGZ_BYTES:-2000000000}
keep=${BENCH_KEEP:-0}
sample_ms=${BENCH_SAMPLE_MS:-100}
timeline=()
if [ "${BENCH_TIMELINE:-0}" = 1 ]; then timeline=(--timeline); fi
profiler=$(cd "$(dirname "$0")" && pwd)/stage_profile.py

if [ -n "${BENCH_SHAPES:-}" ]; then
  shapes=$BENCH_SHAPES
elif [ "$full" = 1 ]; then
  shapes=""
  for lanes in 1 4; do
    for clusters in 100000 250000 1000000; do
      for samples in 8 384; do
        shapes+=" $lanes:$clusters:$samples:cbcl:binned $lanes:$clusters:$samples:bcl.gz:binned"
        shapes+=" $lanes:$clusters:$samples:bcl.gz:full"
      done
    done
  done
else
  # One of each value of every dimension, on shapes of 0.3 to 3 GB of FASTQ.
  shapes="1:250000:384:cbcl:binned 1:1000000:8:cbcl:binned 4:100000:8:cbcl:binned
          1:250000:8:bcl.gz:binned 1:250000:8:bcl.gz:full 4:100000:384:bcl.gz:binned"
fi

for tool in pigz /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/install-test-deps.sh)" >&2; exit 1; }
done

cd "$root"
echo "== building runfold, make_run_folder and member_ceiling (release)"
RUNFOLD_JOBS=${RUNFOLD_JOBS:-$cores} bash scripts/build.sh release runfold make_run_folder member_ceiling >/dev/null
runfold=${BENCH_RUNFOLD:-$root/build-release/src/host/vardex_api/file_io/bcl/runfold}
maker=$root/build-release/bench/run_folder_maker/make_run_folder
ceiling_tool=$root/build-release/bench/conversion/member_ceiling
page_kb=$(($(getconf PAGESIZE) / 1024))

rm -rf "$work"
mkdir -p "$work"
echo "== $(date -u +%FT%TZ) $(nproc) CPU threads, using $cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   $tiles tiles per lane, reads $reads; shape = lanes:clusters per tile:samples:layout:qualities"
echo "   MB = 10^6 bytes of uncompressed FASTQ; CPU/GB = CPU-seconds per GB of it; faults = minor page faults"
header="%-5s %-30s %7s %7s %6s %5s %5s %9s %9s %7s %7s %7s %6s %7s %7s %7s %7s %5s %6s\n"
row="%-5s %-30s %7.2f %7.2f %6.2f %4.1f%% %5.2f %9d %9d %7.0f %7.1f %7.1f %6.2f %7.1f %7.1f %7.1f %7.1f %5.2f %6.3f\n"
# shellcheck disable=SC2059
printf "$header" who shape wall_s user_s sys_s sys% cores faults rss_pages rss_MiB MB/s pigzMB/s ratio CPU/GB pigzCPU \
  ceilMB/s engCPU cpuX gzRat

status=0
measure() {  # measure WHO BINARY SHAPE RUN OUT
  local who=$1 bin=$2 shape=$3 run=$4 out=$5
  rm -rf "$out"
  if ! python3 "$profiler" --interval-ms "$sample_ms" "${timeline[@]}" "$work/runfold_$who.profile" -- "$bin" \
      --bcl-input-directory "$run" --output-directory "$out" >"$work/runfold_$who.log" 2>&1; then
    echo "   $who runfold failed on $shape; last lines of $work/runfold_$who.log:" >&2
    tail -n 20 "$work/runfold_$who.log" >&2
    status=1
    return 1
  fi
  head -n 1 "$work/runfold_$who.profile" >"$work/runfold.time"
  read -r wall user sys faults rss_kb <"$work/runfold.time"
}

# Prints a run's stage lines (see the top) under its benchmark line.
print_stages() {  # print_stages PROFILE
  awk '
    $1 == "stage" { printf "      %-8s %6.2f CPU-s  active %5.2f-%5.2f s  %5.2f cores  %4d threads\n", $2, $3, $4, $5,
                    $6, $7 }
    $1 == "fill_s" || $1 == "tail_s" || $1 == "unsampled_cpu_s" { printf "      %s %s\n", $1, $2 }
    $1 == "t" { print "      " $0 }' "$1"
}

for shape in $shapes; do
  IFS=: read -r lanes clusters samples layout quals <<<"$shape"
  run=$work/run
  rm -rf "$run" "$work/out_new" "$work/out_base"
  "$maker" --output "$run" --layout "$layout" --lanes "$lanes" --tiles-per-swath "$tiles" --clusters "$clusters" \
    --reads "$reads" --samples "$samples" --qualities "$quals" --threads "$cores" >/dev/null
  sync
  lines=()
  order="new base"
  if [ "${BENCH_BASE_FIRST:-0}" = 1 ]; then order="base new"; fi
  for who in $order; do
    bin=$runfold
    if [ "$who" = base ]; then
      [ -n "${BENCH_BASELINE:-}" ] || continue
      bin=$BENCH_BASELINE
    fi
    measure "$who" "$bin" "$shape" "$run" "$work/out_$who" || continue
    lines+=("$who $wall $user $sys $faults $rss_kb")
  done
  [ "${#lines[@]}" -gt 0 ] || continue
  # The FASTQ text (files in name order), capped for pigz and the ceiling.
  out=$work/out_new
  [ -d "$out" ] || out=$work/out_base
  fastq=$work/fastq
  bytes=$(find "$out" -name '*.fastq.gz' -print0 | sort -z | xargs -0 pigz -dc | wc -c)
  gz_bytes=$(find "$out" -name '*.fastq.gz' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  # head ends the pipe early on large shapes: pigz's broken pipe is expected.
  find "$out" -name '*.fastq.gz' -print0 | sort -z | xargs -0 pigz -dc 2>/dev/null | head -c "$pigz_bytes" >"$fastq" ||
    true
  sample=$(stat -c %s "$fastq")
  cat "$fastq" >/dev/null  # pigz reads from the page cache, as runfold wrote from memory
  /usr/bin/time -f "%e %U %S" -o "$work/pigz.time" pigz -1 -p "$cores" -c "$fastq" >/dev/null
  read -r pwall puser psys <"$work/pigz.time"
  ceiling=0
  ceiling_cpu=0
  read -r ceiling_cpu ceiling < <("$ceiling_tool" "$fastq" "$cores" "$engine" |
    sed -n 's/.*cpu=\([0-9.]*\) mb_s=\([0-9.]*\).*/\1 \2/p') || true
  for line in "${lines[@]}"; do
    read -r who wall user sys faults rss_kb <<<"$line"
    awk -v who="$who" -v shape="$shape" -v wall="$wall" -v user="$user" -v sys="$sys" -v faults="$faults" \
        -v rss="$rss_kb" -v page="$page_kb" -v bytes="$bytes" -v gz="$gz_bytes" -v sample="$sample" \
        -v pwall="$pwall" -v puser="$puser" -v psys="$psys" -v ceiling="$ceiling" -v ceilcpu="$ceiling_cpu" \
        -v fmt="$row" '
      BEGIN {
        rate = bytes / wall / 1e6; prate = sample / pwall / 1e6
        cpugb = (user + sys) / bytes * 1e9; engcpu = ceilcpu / sample * 1e9
        printf fmt, who, shape, wall, user, sys, 100 * sys / (user + sys), (user + sys) / wall, faults,
               rss / page, rss / 1024, rate, prate, rate / prate, cpugb, (puser + psys) / sample * 1e9, ceiling,
               engcpu, (engcpu > 0 ? cpugb / engcpu : 0), gz / bytes
      }'
    if [ "$sample_ms" != 0 ]; then print_stages "$work/runfold_$who.profile"; fi
  done
  rm -f "$fastq"
  if [ "$keep" = 1 ]; then
    mv "$run" "$work/run_${shape//:/_}"
    # Only this shape's outputs: a glob would also rename the kept ones.
    for who in new base; do
      if [ -d "$work/out_$who" ]; then mv "$work/out_$who" "$work/out_${who}_${shape//:/_}"; fi
    done
  fi
done
echo "== load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== goals: ratio >= 1.3 on every shape (2 on a 16-tile lane); cores near $cores; cpuX <= 1.5;"
echo "   CPU/GB <= pigz's; sys < 10%; faults near rss_pages; peak RSS <= 2048 MiB on every shape"
exit $status

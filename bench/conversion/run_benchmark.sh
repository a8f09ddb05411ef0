#!/usr/bin/env bash
# Conversion benchmark (not a test, not run by CI).
#
# Generates a large run folder per input layout (default 2 lanes x 8 tiles x
# 500,000 clusters, reads 151+8+8+151, 96 samples; CBCL and gzip BCL),
# converts it with the release runfold and reports wall time, CPU time, peak
# RSS and the uncompressed FASTQ rate. Beside it, in the same run, it times
# `pigz -1 -p <cores>` compressing the same FASTQ bytes (runfold's output,
# decompressed), and the real ceiling of a conversion on those bytes:
# `member_ceiling` deflating independent 1 MiB gzip members at zlib level 1
# on the same number of threads (on an 8-thread machine here pigz kept 7.7
# threads busy at ~475 MB/s; independent members reached ~510 MB/s).
#
#   bash bench/conversion/run_benchmark.sh [WORKDIR]
#
# Settings (environment): BENCH_LAYOUTS (default "cbcl bcl.gz"; also bcl,
# bgzf), BENCH_LANES (2), BENCH_SURFACES (2), BENCH_TILES_PER_SWATH (4),
# BENCH_CLUSTERS (500000 per tile), BENCH_READS (151+8+8+151),
# BENCH_SAMPLES (96), BENCH_CORES (all CPU threads), BENCH_KEEP=1 keeps the
# generated folders and outputs, BENCH_RUNFOLD another runfold binary to
# measure (default: the release build's). Targets: conversion rate >= 75% of the pigz
# rate, peak RSS < 6 GiB.
#
# The work folder needs about 2 GB per input layout plus the output and its
# decompressed copy (~6 GB for the default run); it is emptied at the start.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/runfold-bench}
layouts=${BENCH_LAYOUTS:-"cbcl bcl.gz"}
lanes=${BENCH_LANES:-2}
surfaces=${BENCH_SURFACES:-2}
tiles_per_swath=${BENCH_TILES_PER_SWATH:-4}
clusters=${BENCH_CLUSTERS:-500000}
reads=${BENCH_READS:-151+8+8+151}
samples=${BENCH_SAMPLES:-96}
cores=${BENCH_CORES:-$(nproc)}
keep=${BENCH_KEEP:-0}

for tool in pigz /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/install-deps.sh)" >&2; exit 1; }
done

cd "$root"
echo "== building runfold and make_run_folder (release)"
RUNFOLD_JOBS=${RUNFOLD_JOBS:-$cores} bash scripts/build.sh release runfold make_run_folder member_ceiling >/dev/null
runfold=${BENCH_RUNFOLD:-$root/build-release/src/host/vardex_api/file_io/bcl/runfold}
maker=$root/build-release/bench/run_folder_maker/make_run_folder
ceiling_tool=$root/build-release/bench/conversion/member_ceiling

rm -rf "$work"
mkdir -p "$work"
echo "== $(date -u +%FT%TZ) $(nproc) CPU threads, using $cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   run: $lanes lanes x $((surfaces * tiles_per_swath)) tiles x $clusters clusters, reads $reads, $samples samples"

summary=()
status=0
for layout in $layouts; do
  run=$work/run_$layout
  out=$work/out_$layout
  echo "== layout $layout"
  /usr/bin/time -f "%e" -o "$work/gen.time" "$maker" --output "$run" --layout "$layout" --lanes "$lanes" \
    --surfaces "$surfaces" --tiles-per-swath "$tiles_per_swath" --clusters "$clusters" --reads "$reads" \
    --samples "$samples" --threads "$cores" >/dev/null
  echo "   generated in $(cat "$work/gen.time") s: $(du -sh "$run" | cut -f1)"
  sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/runfold.time" "$runfold" --bcl-input-directory "$run" \
      --output-directory "$out" >"$work/runfold_$layout.log" 2>&1; then
    echo "   runfold failed; last lines of $work/runfold_$layout.log:" >&2
    tail -n 20 "$work/runfold_$layout.log" >&2
    status=1
    continue
  fi
  read -r wall user sys rss_kb <"$work/runfold.time"
  fastq=$work/fastq_$layout.fastq
  find "$out" -name '*.fastq.gz' -print0 | sort -z | xargs -0 pigz -dc >"$fastq"
  bytes=$(stat -c %s "$fastq")
  gz_bytes=$(find "$out" -name '*.fastq.gz' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  files=$(find "$out" -name '*.fastq.gz' | wc -l)
  cat "$fastq" >/dev/null  # pigz reads from the page cache, as runfold wrote from memory
  /usr/bin/time -f "%e %U %S" -o "$work/pigz.time" pigz -1 -p "$cores" -c "$fastq" >/dev/null
  read -r pwall puser psys <"$work/pigz.time"
  ceiling=0 ceiling_cpu=0
  read -r ceiling ceiling_cpu < <("$ceiling_tool" "$fastq" "$cores" | sed -n 's/.*cpu=\([0-9.]*\) mb_s=\([0-9.]*\)/\2 \1/p') || true
  awk -v layout="$layout" -v wall="$wall" -v user="$user" -v sys="$sys" -v rss="$rss_kb" -v bytes="$bytes" \
      -v gz="$gz_bytes" -v files="$files" -v pwall="$pwall" -v puser="$puser" -v psys="$psys" \
      -v cores="$cores" -v ceiling="$ceiling" -v ceiling_cpu="$ceiling_cpu" '
    BEGIN {
      rate = bytes / wall / 1e6; prate = bytes / pwall / 1e6; ratio = rate / prate
      printf "   runfold:  wall %.2f s, CPU %.2f s (user %.2f + sys %.2f), peak RSS %.2f GiB\n",
             wall, user + sys, user, sys, rss / 1048576
      printf "   output:   %d FASTQ files, %.1f MB uncompressed, %.1f MB gzip (ratio %.3f)\n",
             files, bytes / 1e6, gz / 1e6, gz / bytes
      printf "   rate:     %.1f MB/s uncompressed FASTQ\n", rate
      printf "   pigz -1 -p %d on the same bytes: wall %.2f s, CPU %.2f s, %.1f MB/s\n", cores, pwall, puser + psys, prate
      printf "   zlib-1 member ceiling (%d threads, 1 MiB members) on the same bytes: %.1f MB/s, CPU %.2f s\n",
             cores, ceiling, ceiling_cpu
      # CPU seconds hardly depend on what else runs on a shared machine.
      printf "   CPU per GB of FASTQ: runfold %.1f s, pigz %.1f s, ceiling %.1f s\n",
             (user + sys) / bytes * 1e9, (puser + psys) / bytes * 1e9, ceiling_cpu / bytes * 1e9
      printf "   runfold / pigz: %.1f%% (target >= 75%%): %s; runfold / ceiling: %.0f%%; peak RSS target < 6 GiB: %s\n",
             100 * ratio, (ratio >= 0.75 ? "met" : "MISSED"), (ceiling > 0 ? 100 * rate / ceiling : 0),
             (rss < 6 * 1048576 ? "met" : "MISSED")
    }'
  summary+=("$layout wall=${wall}s cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')s rss_kb=$rss_kb fastq_bytes=$bytes pigz_wall=${pwall}s ceiling_mb_s=$ceiling")
  rm -f "$fastq"
  if [ "$keep" != 1 ]; then rm -rf "$run" "$out"; fi
done
echo "== summary"
for line in "${summary[@]}"; do echo "   $line"; done
exit $status

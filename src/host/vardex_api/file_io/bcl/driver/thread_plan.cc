/*
 * Settles the thread plan of one conversion: how many tiles run in parallel and how many
 * conversion, compression and decompression threads are used, from the settings, the flow cell and
 * the hardware thread count. plan_conversion_threads calls one planner per number. Only the
 * threads-per-tile planner uses another result, the parallel tile count, so that count is planned
 * first. Settings left automatic arrive as -1 and become counts derived from the hardware threads
 * and the hardware compressor counts. Explicit values that cannot work log an error and fail an
 * assertion; others are capped or refused with a warning.
 */
#include "vardex_api/file_io/bcl/driver/thread_plan.h"

#include <algorithm>

#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/output_buffer_sizes.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/thread_plan.cc";
}  // namespace

namespace {

// Queue numbers of the many-file writer layout must stay below 64, and it
// uses one queue per compression thread plus one.
constexpr int kMaxCompressionThreadsManyFiles = 63;
// Matches the -1 that GetThreadSetting stores when a thread option is not given.
constexpr int kAutomatic = -1;

// One lane with first-tile-only or per-lane BGZF input returns 1 before the output-format
// assertion is checked. CBCL and demux-map output always get 1 and accept only an explicit 1 or
// automatic. Otherwise an explicit count is used as is, and automatic gives 1 for per-lane BGZF
// input and 4 for anything else.
int PlanParallelTiles(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  const bool oneLane = settings.onlyLane > 0 || fc.laneCount == 1;
  const bool perLaneBgzf = fc.bclFileFormat == AggregatedBgzfBCLFileFormat;
  if (oneLane && (settings.firstTileOnly || perLaneBgzf)) return 1;
  VARDEX_ASSERT_AT(kSourceUnit, 22,
                   (settings.outputFormat != CBCLSeqFormat and settings.outputFormat != DemuxMapFormat) or
                       settings.numParallelTiles == 1 or settings.numParallelTiles == -1);
  if (settings.outputFormat == CBCLSeqFormat || settings.outputFormat == DemuxMapFormat) return 1;
  if (settings.numParallelTiles > 0) return settings.numParallelTiles;
  return perLaneBgzf ? 1 : 4;
}

// Automatic splits the hardware threads evenly over the parallel tiles, rounding down. For
// example, hw=32 and P=4 give 8. P=48 with hw=32 gives 1 rather than 0.
int PlanThreadsPerTile(const BCLConversionSettings& settings, int P, int hw, int largestLane) {
  const int t = settings.numConversionThreads;
  if (t >= 1) return t;
  if (t != kAutomatic) {
    clog_error("bcl-num-conversion-threads must be at least one, but is set to %d\n", t);
    VARDEX_ASSERT_AT(kSourceUnit, 34, false);
  }
  // Lanes with very many samples spend their memory on per-sample buffers:
  // one thread per tile keeps those few.
  if (largestLane > kManyFilesThreshold) return 1;
  if (P > hw) return 1;
  return hw / P;
}

// Automatic Z depends on the hardware compressor count hwc. Values up to 2, including the -1
// automatic default, give hw. Otherwise hw<=16 gives 0, hwc 3..5 gives hw/2, hwc 6..8 gives hw/4,
// and more gives 0. For example, hw=32 and hwc=4 give 16.
int PlanCompressionThreads(const BCLConversionSettings& settings, int hw, int largestLane) {
  const int z = settings.numCompressionThreads;
  const int hwc = settings.numHwCompressors;
  int Z = z;
  if (z == kAutomatic) {
    if (hwc <= 2) {
      Z = hw;
    } else if (hw <= 16) {
      Z = 0;
    } else if (hwc <= 5) {
      Z = hw / 2;
    } else if (hwc <= 8) {
      Z = hw / 4;
    } else {
      Z = 0;
    }
  } else if (z < 1) {
    if (settings.compressFastq) {
      clog_error("Number of compression threads must be at least one, set to %d\n", z);
      VARDEX_ASSERT_AT(kSourceUnit, 62, false);
    }
    Z = 0;  // uncompressed output needs no compression thread
  }
  // The cap applies to explicit and automatic counts alike, but only when the largest lane has
  // more samples than kManyFilesThreshold. For example, Z=96 becomes 63.
  if (Z > kMaxCompressionThreadsManyFiles && largestLane > kManyFilesThreshold) {
    clog_warning(
        "Number of compression threads being limited to 63 due to limitations on # of queues with high sample "
        "counts\n");
    Z = kMaxCompressionThreadsManyFiles;
  }
  return Z;
}

// Automatic gives 0 when hardware decompressors are requested and hw/2 otherwise. An explicit
// count greater than 0 is dropped to 0, with a warning, whenever hwd>0.
int PlanDecompressionThreads(const BCLConversionSettings& settings, const FlowCellInfo& fc, int hw) {
  const int d = settings.numDecompressionThreads;
  const int hwd = settings.numHwDecompressors;
  if (d == kAutomatic) return hwd > 0 ? 0 : hw / 2;
  if (d < 1) {
    // Uncompressed BCL input has nothing to decompress.
    if (fc.bclFileFormat != NonaggregatedUncompressedBCLFileFormat) {
      clog_error("Number of decompression threads must be at least one, set to %d\n", d);
      VARDEX_ASSERT_AT(kSourceUnit, 83, false);
    }
    return 0;
  }
  if (hwd > 0) {
    clog_warning(
        "HW Decompressors cannot be used simultaneously with software decompression threads.\nSet "
        "'--bcl-num-hw-decompressors 0' when using '--bcl-num-decompression-threads' > 0\nSetting software "
        "decompression threads to 0\n");
    return 0;
  }
  return d;
}

}  // namespace

ConversionThreadPlan plan_conversion_threads(const BCLConversionSettings& settings, const FlowCellInfo& flowcell,
                                             unsigned hw) {
  const int threads = static_cast<int>(hw);
  // The sample count of the largest lane, limited to onlyLane when that is set, drives the
  // many-files limits of the threads-per-tile and compression planners.
  const int largestLane = flowcell.LargestNumSamplesPerLane(settings.onlyLane);
  ConversionThreadPlan plan;
  plan.parallelTiles = PlanParallelTiles(settings, flowcell);
  plan.threadsPerTile = PlanThreadsPerTile(settings, plan.parallelTiles, threads, largestLane);
  plan.compressionThreads = PlanCompressionThreads(settings, threads, largestLane);
  plan.decompressionThreads = PlanDecompressionThreads(settings, flowcell, threads);
  clog_info("Parallel Tiles: %d. Threads Per Tile: %d\n", plan.parallelTiles, plan.threadsPerTile);
  clog_info("SW compressors: %d\n", plan.compressionThreads);
  clog_info("SW decompressors: %d\n", plan.decompressionThreads);
  return plan;
}

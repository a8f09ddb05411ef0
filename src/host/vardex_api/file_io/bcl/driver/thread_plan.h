// The thread plan of one input folder of a conversion: P tiles converted in
// parallel (one worker each, and the size of the tile queue), T conversion
// threads per tile, Z software compression threads of the gzip writer and
// D software decompression threads of the tile input.
//
// Settled from the folder's working copy of the settings (its onlyLane is
// the folder's lane), the flow cell (lane count, input layout, the sample
// count of the largest lane) and hw, the machine's hardware threads as the
// driver counts them. Reports the plan as info lines ("Parallel Tiles: %d.
// Threads Per Tile: %d", "SW compressors: %d", "SW decompressors: %d") and
// the warnings of a capped or refused setting. Settings that cannot work
// write an error line and raise Assertion. Runs on the driver's thread.
#pragma once

struct BCLConversionSettings;
struct FlowCellInfo;

struct ConversionThreadPlan {
  int parallelTiles = 1;            // P
  int threadsPerTile = 1;           // T
  int compressionThreads = 1;       // Z
  int decompressionThreads = 0;     // D
};

[[nodiscard]] ConversionThreadPlan plan_conversion_threads(const BCLConversionSettings& settings,
                                                           const FlowCellInfo& flowcell, unsigned hw);

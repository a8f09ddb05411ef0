// Readers of the run folder's XML files and the run-folder probe.
//
// ParseBCLRunInfoFile reads RunInfo.xml: the run's identity, flow-cell
// layout, tile naming and tile list, and the reads with their cycles, and
// checks the order of the reads and where index reads may stand.
// ParseConfigXMLFile reads the tile selection of the base-calls folder's
// config.xml. DetectSeqType probes a run folder for the kind of its
// base-call and position files without reading them.
//
// Failures: user errors (missing RunInfo.xml, reads out of order, a
// flow-cell count that is not a whole number, ...) are written to the customer log and end the run with
// RunExit(1). Any other failure while reading a file (malformed XML, a
// missing element or attribute, a value that is not an integer) is logged
// as "in file <path>: <what>" and the XML library's exception is rethrown
// unchanged. Fields filled before a failure keep their values. Main thread
// only (the customer log is shared).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/read_info.h"

// Reads `path` (a local file) into the given fields; readInfos and
// runInfoTiles are appended to. Counts that tile and file names cannot
// express (more than 9 surfaces or swaths, more than 99 tiles per swath,
// more than 999 lanes, or negative ones), a run without lanes and reads of
// more than 2048 cycles in all are refused, each naming its field.
void ParseBCLRunInfoFile(const std::string& path, int& laneCount, int& surfaceCount, int& swathCount, int& tileCount,
                         int& sectionPerLane, int& lanePerSection, int& runNumber, std::string& instrument,
                         std::string& flowcell, std::vector<ReadInfo>& readInfos, bool& fiveDigitTiles,
                         std::vector<std::string>& runInfoTiles);

// Adds the tiles config.xml selects per lane (position = lane Index) to
// configTilesByLane, growing it as needed; a missing file changes nothing.
// A lane Index outside 0 to 999 is refused.
void ParseConfigXMLFile(const std::string& path, std::vector<std::vector<int>>& configTilesByLane);

// What DetectSeqType finds in a run folder. The values are the probe's
// established kind codes; the per-tile kinds name the position files found
// and share the position layouts' values.
enum SeqType : int32_t {
  PerTileNoPositionsSeqType = UndetectedPositionFileFormat,  // per-tile base calls, no position file found
  PerTileClocsSeqType = ClocsPerTilePositionFileFormat,      // per-tile base calls, per-tile clocs
  PerTileLocsSeqType = LocsPerTilePositionFileFormat,        // per-tile base calls, per-tile locs
  PerTileSingleLocsSeqType = SingleLocsPositionFileFormat,   // per-tile base calls, one s.locs for the run
  PerLaneBgzfSeqType = 3,                                    // per-lane block-gzip base calls
  CbclSeqType = 4,                                           // CBCL base calls
};
// The lane DetectSeqType probes when given no lane: lane 1.
constexpr int kDetectSeqTypeAnyLane = -1;

// Probes `runFolder` for lane `lane` (kDetectSeqTypeAnyLane probes lane 1):
// per-lane block-gzip or CBCL base calls, otherwise per-tile base calls
// (compressed tells .bcl.gz from .bcl) with the positions found. No per-tile
// base calls at all is a run error.
[[nodiscard]] SeqType DetectSeqType(const std::string& runFolder, int lane, bool& compressed);

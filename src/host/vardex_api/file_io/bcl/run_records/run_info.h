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

#include <string>
#include <vector>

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

// Probes `runFolder` for lane `lane` (-1 probes lane 1): 3 per-lane
// block-gzip base calls, 4 CBCL base calls; otherwise per-tile base calls
// (compressed tells .bcl.gz from .bcl) with positions 2 (s.locs), 0 (clocs),
// 1 (locs) or -1 (none found). No per-tile base calls at all is a run error.
[[nodiscard]] int DetectSeqType(const std::string& runFolder, int lane, bool& compressed);

// Shared helpers of the sample-sheet loading tests: a flow cell with a given
// read layout, and one call of LoadSampleSheet on a sheet written to a
// scratch file, with what it printed and whether it ended the run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet.h"
#include "vardex_api/run_exit.h"

namespace sample_sheet_test {

// Reads given as cycle counts; negative counts are index reads, and an index
// count with `reverse` set marks the read reverse-complemented.
struct ReadDesc {
  int cycles;
  bool index;
  bool reverse;
};

inline FlowCellInfo MakeFlowCell(int laneCount, const std::vector<ReadDesc>& reads) {
  FlowCellInfo fc;
  fc.laneCount = laneCount;
  int cycle = 1;
  for (const ReadDesc& desc : reads) {
    ReadInfo read;
    read.startCycle = cycle;
    read.endCycle = cycle + desc.cycles - 1;
    read.templateStart = 1;
    read.templateLength = desc.cycles;
    read.usedStart = 1;
    read.usedLength = desc.cycles;
    read.isIndexRead = desc.index;
    read.isReverseComplement = desc.reverse;
    fc.readInfos.push_back(read);
    cycle += desc.cycles;
  }
  return fc;
}

// 151 + 8 + 8 + 151 cycles on two lanes.
inline FlowCellInfo DualIndexRun(int laneCount = 2, bool index2Reverse = false) {
  return MakeFlowCell(laneCount, {{151, false, false}, {8, true, false}, {8, true, index2Reverse}, {151, false, false}});
}
inline FlowCellInfo NoIndexRun() { return MakeFlowCell(2, {{151, false, false}, {151, false, false}}); }
inline FlowCellInfo SingleReadRun() { return MakeFlowCell(2, {{151, false, false}, {8, true, false}}); }

struct LoadResult {
  bool exited = false;   // ended the run with RunExit
  bool asserted = false; // raised Assertion
  std::string path;
  std::string err;       // standard error while loading
  std::string out;       // standard output while loading
  std::vector<int> numbers, lanes, groups;
  std::vector<std::string> ids, projects, index1, index2;
  SettingsMap settings;
  std::vector<std::string> readKeys, readValues;
  bool hasLaneColumn = false;

  // True when standard error holds the error line exactly.
  bool HasError(const std::string& line) const { return err.find("ERROR: " + line) != std::string::npos; }
};

inline LoadResult Load(const std::string& sheet, FlowCellInfo& fc) {
  runfold_test::TempDir dir;
  LoadResult r;
  r.path = dir.file("SampleSheet.csv");
  runfold_test::WriteFile(r.path, sheet);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  try {
    LoadSampleSheet(&fc, r.path, r.numbers, r.lanes, r.ids, r.projects, r.index1, r.index2, r.groups,
                    fc.dataColumnsByLane, r.settings, r.readKeys, r.readValues, r.hasLaneColumn);
  } catch (const RunExit& e) {
    r.exited = true;
    EXPECT_EQ(e.status(), 1);
  } catch (const Assertion&) {
    r.asserted = true;
  }
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Replaces every "%PATH%" of the text by the path.
inline std::string WithPath(std::string text, const std::string& path) {
  const std::string marker = "%PATH%";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + path.size())) {
    text.replace(at, marker.size(), path);
  }
  return text;
}

}  // namespace sample_sheet_test

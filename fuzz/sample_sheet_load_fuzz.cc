// Feeds arbitrary bytes as a sample sheet to the whole loader, for a
// dual-index run of two lanes. Ending the run (RunExit) or a refused setting
// value (Assertion) are accepted outcomes; a crash, a sanitizer report or
// any other exception is a finding. An accepted sheet must give parallel
// entry lists and lanes within the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet.h"
#include "vardex_api/run_exit.h"

static FlowCellInfo DualIndexRun() {
  FlowCellInfo fc;
  fc.laneCount = 2;
  const int cycles[] = {151, 8, 8, 151};
  int cycle = 1;
  for (int i = 0; i < 4; ++i) {
    ReadInfo read;
    read.startCycle = cycle;
    read.endCycle = cycle + cycles[i] - 1;
    read.templateLength = read.usedLength = cycles[i];
    read.isIndexRead = i == 1 || i == 2;
    read.isReverseComplement = i == 2;
    fc.readInfos.push_back(read);
    cycle += cycles[i];
  }
  return fc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/sample_sheet_load_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);

  FlowCellInfo fc = DualIndexRun();
  std::vector<int> numbers, lanes, groups;
  std::vector<std::string> ids, projects, index1, index2, keys, values;
  SettingsMap settings;
  bool hasLane = false;
  try {
    LoadSampleSheet(&fc, path, numbers, lanes, ids, projects, index1, index2, groups, fc.dataColumnsByLane, settings,
                    keys, values, hasLane);
  } catch (const RunExit&) {
    return 0;
  } catch (const Assertion&) {
    return 0;
  }
  const size_t n = ids.size();
  if (numbers.size() != n || lanes.size() != n || groups.size() != n || index1.size() > n || index2.size() > n ||
      (!projects.empty() && projects.size() != n)) {
    std::abort();
  }
  for (size_t i = 0; i < n; ++i) {
    if (lanes[i] < 1 || lanes[i] > fc.laneCount) std::abort();
    if (groups[i] < 0 || static_cast<size_t>(groups[i]) >= fc.settingsGroups.size()) std::abort();
  }
  return 0;
}

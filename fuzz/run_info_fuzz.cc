// Feeds arbitrary bytes to the RunInfo.xml and config.xml readers (one file,
// read both ways). The readers' own run errors (RunExit) and the XML
// library's errors are accepted outcomes; a crash, a sanitizer report or any
// other exception is a finding. A file that reads must give a consistent
// read list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/exceptions.hpp>

#include "infra/util/sys_logger.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/run_info.h"
#include "vardex_api/run_exit.h"

namespace {

std::string ScratchFile() {
  SysLogger::SetSinkForTesting([](int, const std::string&) {});
  char path[] = "/tmp/run_info_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  return path;
}

template <typename Read>
bool Accepted(Read read) {
  try {
    read();
    return true;
  } catch (const RunExit&) {
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const boost::bad_lexical_cast&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = ScratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  FlowCellInfo fc;
  const bool read = Accepted([&] {
    ParseBCLRunInfoFile(path, fc.laneCount, fc.surfaceCount, fc.swathCount, fc.tileCount, fc.sectionPerLane,
                        fc.lanePerSection, fc.runNumber, fc.instrument, fc.flowcell, fc.readInfos, fc.fiveDigitTiles,
                        fc.runInfoTiles);
  });
  if (read) {
    int next = 1;
    for (const ReadInfo& r : fc.readInfos) {
      if (r.startCycle != next || r.endCycle < r.startCycle) std::abort();
      next = r.endCycle + 1;
    }
    (void)fc.IsIndexCycle(fc.NumCycles());
  }
  (void)Accepted([&] { ParseConfigXMLFile(path, fc.configTilesByLane); });
  return 0;
}

// The conversion itself is not part of this build yet. The validate-only
// mode is complete here (the run set-up has checked everything; only the
// read mask is left to write); any other run fails with a customer error
// line so that the entry never reports a conversion that did not happen.
#include <cstdio>
#include <string>

#include "infra/util/customer_log.h"
#include "vardex_api/file_io/bcl/runfold.h"

namespace {

// "G151,I8,I8,G151": per read its kind and cycle count, no line end.
int write_readmask(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  const std::string path = settings.reportsDir + "readmask";
  std::string text;
  for (const ReadInfo& r : fc.readInfos) {
    if (!text.empty()) text += ",";
    text += (r.isIndexRead ? "I" : "G") + std::to_string(r.endCycle - r.startCycle + 1);
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr) ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    clog_error("Could not write file '%s'\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int runfold(BCLConversionSettings& settings, FlowCellInfo& flowCell, ReadSender* /*downstream*/) {
  if (settings.validateSampleSheetOnly) return write_readmask(settings, flowCell);
  clog_error("Conversion is not available in this build\n");
  return 1;
}

#include "vardex_api/file_io/bcl/sample_sheet/sample_read_groups.h"

#include <vector>

#include "infra/util/vardex_exception.h"
#include "vardex_api/read_group_list.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/sample_read_groups.cc";
}  // namespace

namespace {

const std::string& EntryOrEmpty(const std::vector<std::string>& list, size_t i) {
  static const std::string kEmpty;
  return i < list.size() ? list[i] : kEmpty;
}

}  // namespace

std::string sample_read_group_name(const FlowCellInfo& flowCell, int lane, size_t sample) {
  const std::string& index1 = EntryOrEmpty(LaneEntry(flowCell.sampleBarcodesByLane1, lane), sample);
  const std::vector<std::string>& index2 = LaneEntry(flowCell.sampleBarcodesByLane2, lane);
  std::string name;
  if (!index1.empty()) name += index1 + ".";
  if (!index2.empty()) name += EntryOrEmpty(index2, sample) + ".";
  return name + std::to_string(lane);
}

void register_sample_read_groups(FlowCellInfo& flowCell, int onlyLane, int totalNumSamples, ReadGroupList& registry) {
  // Ids are 16-bit; the mapping side keeps a few of them for its own groups.
  VARDEX_ASSERT_AT(kSourceUnit, 28, totalNumSamples <= 65500,
                   "When streaming to map-align, only 65500 samples is supported");
  const int laneEntries = static_cast<int>(flowCell.sampleIDsByLane.size());
  flowCell.sampleReadGroupsByLane.resize(static_cast<size_t>(laneEntries));
  const int first = onlyLane != -1 ? onlyLane : 1;
  const int last = onlyLane != -1 ? onlyLane : laneEntries - 1;
  for (int l = first; l <= last; ++l) {
    if (l < 0 || l >= laneEntries) continue;
    const std::vector<std::string>& ids = flowCell.sampleIDsByLane[static_cast<size_t>(l)];
    std::vector<uint16_t>& groups = flowCell.sampleReadGroupsByLane[static_cast<size_t>(l)];
    groups.resize(ids.size());
    const std::string laneText = std::to_string(l);
    for (size_t s = 0; s < ids.size(); ++s)
      groups[s] = registry.addReadGroup(sample_read_group_name(flowCell, l, s), ids[s], "UnknownLibrary", laneText,
                                        false);
  }
}

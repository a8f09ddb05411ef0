/*
 * Answers questions about the run from its read list and lane tables, grows the lane tables so any
 * lane can be indexed, and finds or creates settings groups. Per-lane counts go through LaneEntry,
 * so a lane past a table's end reads as empty. Settings groups are matched by value and only ever
 * appended, so a group number, once returned, keeps pointing at the same settings.
 */
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

#include <algorithm>

#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_flowcell_info.cc";
}  // namespace

// Reads 1-151 and 152-159 give 159.
int FlowCellInfo::NumCycles() const { return readInfos.empty() ? 0 : readInfos.back().endCycle; }

int FlowCellInfo::NumIndexReads() const {
  return static_cast<int>(readInfos.size()) - ::NumNonIndexReads(readInfos);
}

int FlowCellInfo::NumNonIndexReads() const { return ::NumNonIndexReads(readInfos); }

int FlowCellInfo::NumSamplesForLane(int lane) const {
  return static_cast<int>(LaneEntry(sampleIDsByLane, lane).size());
}

int FlowCellInfo::TotalNumSamples(int lane) const {
  if (lane >= 1) return NumSamplesForLane(lane);
  int total = 0;
  // Lanes above maxSampleLane are never counted, even when the tables hold entries for them.
  for (int l = 1; l <= maxSampleLane; ++l) total += NumSamplesForLane(l);
  return total;
}

int FlowCellInfo::LargestNumSamplesPerLane(int lane) const {
  if (lane >= 1) return NumSamplesForLane(lane);
  int largest = 0;
  for (int l = 1; l <= maxSampleLane; ++l) largest = std::max(largest, NumSamplesForLane(l));
  return largest;
}

bool FlowCellInfo::SampleIDDuplicationExists() const {
  for (const std::vector<std::string>& ids : sampleIDsByLane) {
    // Only equal neighbours count: A,B,A within one lane is not reported, and equal ids in
    // different lanes never are.
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return true;
  }
  return false;
}

bool FlowCellInfo::IsIndexCycle(int cycle) const {
  for (const ReadInfo& read : readInfos) {
    // When reads overlap, the first one in list order decides.
    if (read.startCycle <= cycle && cycle <= read.endCycle) return read.isIndexRead;
  }
  VARDEX_ASSERT_AT(kSourceUnit, 44, false, "Did not find cycle ", cycle, " in RunInfo layout");
  return false;  // not reached
}

void FlowCellInfo::SizeLaneTables() {
  // Clamping at 0 keeps a negative count from wrapping the size_t. laneCount 4 and maxSampleLane 2
  // give 5 entries: lanes 1 to 4 plus entry 0.
  const size_t lanes = static_cast<size_t>(std::max({laneCount, maxSampleLane, 0})) + 1;
  auto grow = [lanes](auto& table) {
    // Tables only grow: one already longer keeps its extra lanes.
    if (table.size() < lanes) table.resize(lanes);
  };
  grow(dataColumnsByLane);
  grow(sampleNumbersByLane);
  grow(sampleIDsByLane);
  grow(sampleProjectsByLane);
  grow(sampleBarcodesByLane1);
  grow(sampleBarcodesByLane2);
  grow(sampleReadGroupsByLane);
  // A new lane starts with one entry, group 0, filling the lane's Undetermined slot [0].
  if (sampleSettingsGroupByLane.size() < lanes) sampleSettingsGroupByLane.resize(lanes, std::vector<int>{0});
}

int settingsgroup_for_settings(FlowCellInfo* fc, const char* overrideCycles, int barcodeMismatchesIndex1,
                               int barcodeMismatchesIndex2, const std::vector<std::vector<std::string>>& adapters,
                               float adapterStringency, bool trimAdapters) {
  const std::string cycles = overrideCycles != nullptr ? overrideCycles : "";
  // A linear search: every existing group is compared field by field, and the first match wins.
  for (size_t i = 0; i < fc->settingsGroups.size(); ++i) {
    const BCLSampleSettingsGroup& group = fc->settingsGroups[i];
    // Float equality on purpose: the same sheet text gives the same float,
    // and a NaN never matches, so it never shares a group.
    if (group.overrideCycles == cycles && group.barcodeMismatchesIndex1 == barcodeMismatchesIndex1 &&
        group.barcodeMismatchesIndex2 == barcodeMismatchesIndex2 && group.adapters == adapters &&
        group.adapterStringency == adapterStringency && group.trimAdapters == trimAdapters) {
      return static_cast<int>(i);
    }
  }
  // No group matched: the new group sets only these six fields, and the rest keep their zero or
  // empty defaults.
  BCLSampleSettingsGroup group;
  group.overrideCycles = cycles;
  group.barcodeMismatchesIndex1 = barcodeMismatchesIndex1;
  group.barcodeMismatchesIndex2 = barcodeMismatchesIndex2;
  group.adapters = adapters;
  group.adapterStringency = adapterStringency;
  group.trimAdapters = trimAdapters;
  // settingsGroups is a deque, so appending keeps references to earlier groups valid.
  fc->settingsGroups.push_back(std::move(group));
  return static_cast<int>(fc->settingsGroups.size()) - 1;
}

/*
 * Builds, when FindAdaptersWithIndels is set, one adapter locator per adapter sequence of every
 * settings group. A process-wide store guarded by a mutex owns each locator, and the groups keep
 * only raw pointers to them.
 */
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_groups.h"

namespace {

// Keeps every adapter locator until the process ends: groups only point at
// them, and copies of a flow-cell description share them.
class AdapterLocatorStore {
 public:
  // The unique_ptr's target does not move when the vector grows, so the returned pointer stays
  // valid for as long as the store lives.
  AdapterLocatorWithIndels* Keep(std::unique_ptr<AdapterLocatorWithIndels> locator) {
    infra::MutexLock lock(m_mutex);
    m_locators.push_back(std::move(locator));
    return m_locators.back().get();
  }

 private:
  infra::Mutex m_mutex;
  std::vector<std::unique_ptr<AdapterLocatorWithIndels>> m_locators GUARDED_BY(m_mutex);
};

AdapterLocatorStore& LocatorStore() {
  // A function-local static is built on first use and lives until the process ends.
  static AdapterLocatorStore store;
  return store;
}

}  // namespace

void CreateGroupAdapterLocators(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings) {
  bool present = false;
  // An absent or false setting leaves every group untouched.
  if (!GetBool_Map(sampleSheetSettings, "FindAdaptersWithIndels", false, present)) return;
  for (BCLSampleSettingsGroup& group : fc->settingsGroups) {
    // This resets the group's lists; adapterLocators[list][k] then matches adapters[list][k], each
    // built with the group's stringency.
    group.adapterLocators.assign(group.adapters.size(), {});
    for (std::size_t list = 0; list < group.adapters.size(); ++list) {
      for (const std::string& sequence : group.adapters[list]) {
        group.adapterLocators[list].push_back(LocatorStore().Keep(
            std::make_unique<AdapterLocatorWithIndels>(sequence, group.adapterStringency, 0u)));
      }
    }
  }
}

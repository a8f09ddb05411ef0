/*
 * Holds the hardware layer's process-wide settings and decides them from the environment, the
 * dispatcher daemon's pid file and the driver pool's version file. VEVA_CheckDriverVersion is the
 * main path: it settles the VFIO and huge-page tri-states, VFIO first because it forces huge
 * pages. It then records whether the Xilinx runtime has devices and, if not, runs the
 * installed-version check once under g_driverVersionOnceFlag. Board selection calls write the
 * index, count and single-application mode, and VEVA_InitDatabase fills the register lists once
 * through a builder registered beforehand.
 */
#include "veva/core/veva_state.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "infra/debug/process_utils.h"
#include "infra/linux/memory_info.h"
#include "infra/public/mutex.h"
#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/internal/console.h"
#include "veva/internal/driver_version.h"
#include "veva/internal/system_bridge.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

std::atomic<int> g_boardSpecIndex{-1};
std::atomic<int> g_boardSpecCount{-1};
std::atomic<bool> g_singleAppMode{true};
std::atomic<int> g_useHugePages{kUndecided};
std::atomic<int> g_useVfioDriver{kUndecided};
std::atomic<bool> g_useXrt{false};
std::atomic<bool> g_legacyDriver{false};
// Only read in this file: with it set, the version check reads no driver pool files.
std::atomic<bool> g_swMode{false};
std::atomic<int> g_driverVersionMajor{0};
std::atomic<int> g_driverVersionMinor{0};
std::atomic<int> g_driverVersionPatch{0};
std::atomic<int> g_swVersionMajor{0};
std::atomic<int> g_swVersionMinor{0};

std::vector<VardexRegister> g_regList;
VardexParameterList g_paramList;
std::atomic<int> g_databaseInitialized{0};

const char* const kExpectedDriverVersion = "1.4.5";
const char* const kLegacyDriverVersion = "1.3.2";

namespace {

constexpr const char* kMultiAppVariable = "VARDEX_MP";
constexpr const char* kVfioVariable = "USE_VFIO";
constexpr const char* kHugePagesVariable = "USE_HP";
constexpr const char* kVersionFileName = "version";
constexpr const char* kSlaveText = "application will run as slave, disabling single app mode";
// Number of bit positions vints2mask may set in its unsigned mask; a value of 32 or more is
// refused.
constexpr unsigned kBoardInstanceLimit = 32;
constexpr unsigned kBytesPerKiB = 1024;

// Guards the version part of the driver check: done once it has completed.
struct OnceGuard {
  infra::Mutex mutex;
  bool done GUARDED_BY(mutex) = false;
};
OnceGuard g_driverVersionOnceFlag;
// Serialises the one filling of the register database.
infra::Mutex g_databaseMutex;
// Null until a builder registers; each VEVA_InitDatabase call reads it once under g_databaseMutex.
std::atomic<RegisterDatabaseBuilder> g_databaseBuilder{nullptr};

bool EnvEquals(const char* name, const char* value) {
  const char* v = std::getenv(name);
  // An unset variable never matches, and the comparison is exact, so " 1" or "true" count as not
  // "1".
  return v != nullptr && std::string(v) == value;
}

// The message names the expected major.minor, so it relies on CheckInstalledVersion having stored
// g_swVersionMajor and g_swVersionMinor before any call.
[[noreturn]] void FailInstallation(Site site) {
  veva_fail(site, "VEVA driver version check failed, please check that driver ", g_swVersionMajor.load(), ".",
            g_swVersionMinor.load(), ".x is installed");
}

void DecideVfio() {
  // Any value of 0 or 1 counts as decided: an earlier call or a test that set the flag wins, and
  // the environment is not read again.
  if (g_useVfioDriver.load() >= 0) return;
  if (EnvEquals(kVfioVariable, "1")) {
    g_useVfioDriver = 1;
    // VFIO implies huge pages. Setting the flag here makes DecideHugePages return early, which is
    // why VEVA_CheckDriverVersion calls DecideVfio first.
    g_useHugePages = 1;
    PrintLine("INFO: will be using VFIO driver + force huge pages");
  } else {
    g_useVfioDriver = 0;
  }
}

void DecideHugePages() {
  if (g_useHugePages.load() >= 0) return;
  int pid = 0;
  // A running dispatcher daemon takes precedence over USE_HP: if its pid file names a live
  // process, huge pages are used whatever the variable says. A missing file or a dead pid falls
  // through to the variable.
  if (system_bridge::ReadPidFile(PlatformPaths::Instance().DispatcherPidFile(), pid) && isProcessRunning(pid)) {
    g_useHugePages = 1;
    SysLogger::Instance()->LogInfo("INFO: will be using huge pages from vardexd");
    return;
  }
  if (EnvEquals(kHugePagesVariable, "1")) {
    g_useHugePages = 1;
    uint32_t total = 0, free = 0;
    (void)infra::GetHugePageStatus(total, free);
    char line[160];
    // The size is printed in KiB: for a page of 2097152 bytes the line shows size=2048kB.
    std::snprintf(line, sizeof line, "INFO: will be using huge pages: size=%ukB, free=%u, total=%u",
                  infra::GetHugePageSize() / kBytesPerKiB, free, total);
    PrintLine(line);
  } else {
    g_useHugePages = 0;
  }
}

// Reads and checks the installed driver version; throws on failure.
void CheckInstalledVersion() {
  int major = 0, minor = 0, patch = 0;
  // The build's own expectation is decoded first; its major and minor become the reference an
  // installed driver is compared with.
  if (!state_internal::DecodeDriverVersion(kExpectedDriverVersion, major, minor, patch)) {
    PrintLine(std::string("Unable to decode SW build DMA driver version ") + kExpectedDriverVersion);
    veva_fail(Site::kDriverSwBuildVersion, "VEVA driver version check failed");
  }
  g_swVersionMajor = major;
  g_swVersionMinor = minor;

  // In software mode the recorded driver version is the build's own expected version.
  if (g_swMode.load()) {
    if (!state_internal::DecodeDriverVersion(kExpectedDriverVersion, major, minor, patch)) {
      PrintLine(std::string("Unable to decode DMA driver version ") + kExpectedDriverVersion);
      veva_fail(Site::kDriverSwModeVersion, "VEVA driver version check failed");
    }
  } else {
    // Pool 0's directory must exist before its version file is read; each missing step fails with
    // its own Site.
    const std::string dir = PlatformPaths::Instance().DriverPoolDir(0);
    if (!infra::FileUtils::DirectoryExists(dir, infra::FileUtils::kHostUnknown)) {
      PrintLine("Directory " + dir + " doesn't exist");
      FailInstallation(Site::kDriverPoolDirMissing);
    }
    const std::string path = PlatformPaths::Instance().DriverPoolFile(0, kVersionFileName);
    std::ifstream in;
    // The stream is opened only when the file exists; otherwise it stays closed and the next test
    // fails.
    if (infra::FileUtils::FileExists(path, infra::FileUtils::kHostUnknown)) in.open(path);
    if (!in.is_open()) {
      PrintLine("File " + path + " doesn't exist or is not accessible");
      FailInstallation(Site::kDriverVersionFileMissing);
    }
    std::string line;
    // Only the first line is read, and an empty file fails. With this build's 1.4.5, a line
    // "1.4.7" passes and records patch 7, while "1.5.0" fails the minor comparison below.
    if (!std::getline(in, line) || !state_internal::DecodeDriverVersion(line, major, minor, patch)) {
      PrintLine("Unable to decode DMA driver version from " + path + " (" + line + ")");
      FailInstallation(Site::kDriverVersionUndecodable);
    }
    // The legacy release is matched by exact text and is exempt from the major/minor comparison;
    // nothing here clears the flag once it is set.
    if (line == kLegacyDriverVersion) g_legacyDriver = true;
    if (!g_legacyDriver.load() && (major != g_swVersionMajor.load() || minor != g_swVersionMinor.load())) {
      PrintLine(gen_string_("Incorrect DMA driver installed", ", expected ", g_swVersionMajor.load(), ".",
                            g_swVersionMinor.load(), ".x", ", found ", line, " (", major, ".", minor, ".x)"));
      FailInstallation(Site::kDriverVersionMismatch);
    }
  }
  // Reached only when every step succeeded; a failure above leaves the previously recorded version
  // untouched.
  g_driverVersionMajor = major;
  g_driverVersionMinor = minor;
  g_driverVersionPatch = patch;
}

}  // namespace

namespace state_internal {

// Checks the shape before the generic decoder: three runs of one to nine digits joined by single
// points. "1.4.5" passes, "1..5" fails on the empty second run, and "1.4" fails because no point
// follows the 4. Nine digits keep a run below 10^9, inside int. The loop does not look past the
// third run.
bool DecodeDriverVersion(const std::string& text, int& major, int& minor, int& patch) {
  constexpr std::size_t kMaxDigits = 9;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == from || i - from > kMaxDigits) return false;
    if (part < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return infra::StringUtils::DecodeSwVersion(text, major, minor, patch);
}

}  // namespace state_internal

// Returns the builder registered before, or null on the first registration.
RegisterDatabaseBuilder SetRegisterDatabaseBuilder(RegisterDatabaseBuilder builder) {
  return g_databaseBuilder.exchange(builder);
}

void VEVA_InitDatabase() {
  // The lock makes concurrent first callers wait, so the builder runs at most once while the flag
  // is 0.
  infra::MutexLock lock(g_databaseMutex);
  if (g_databaseInitialized.load() != 0) return;
  const RegisterDatabaseBuilder builder = g_databaseBuilder.load();
  // With no builder the flag stays 0, so a call after a later registration still fills the
  // database.
  if (builder == nullptr) return;
  builder();
  g_databaseInitialized = 1;
}

std::vector<VardexRegister>* VEVA_GetRegistersList() { return &g_regList; }

VardexParameterList* VEVA_GetParameterList() { return &g_paramList; }

// Index and count are stored unchecked. An unset VARDEX_MP leaves single-application mode as it
// was, which is false if VEVA_SelectBoardsSlaveApp ran before.
void VEVA_SelectBoards(int index, int count) {
  g_boardSpecIndex = index;
  g_boardSpecCount = count;
  const char* mp = std::getenv(kMultiAppVariable);
  if (mp == nullptr) return;
  const std::string value = mp;
  if (value == "0") {
    g_singleAppMode = true;
  } else if (value == "1") {
    PrintLine("INFO: VARDEX multiapp mode enabled");
    g_singleAppMode = false;
  } else {
    g_singleAppMode = true;
    PrintLine(gen_string_("WARNING: Invalid value for environment variable ", kMultiAppVariable,
                          ", expected 0 or 1, got ", value, ". Assuming single app mode"));
  }
}

// Unlike VEVA_SelectBoards, this ignores VARDEX_MP and always leaves single-application mode.
void VEVA_SelectBoardsSlaveApp(int index, int count) {
  g_boardSpecIndex = index;
  g_boardSpecCount = count;
  PrintLine(std::string("INFO: ") + kSlaveText);
  SysLogger::Instance()->LogInfo(kSlaveText);
  g_singleAppMode = false;
}

void VEVA_GetSelectedBoards(int& index, int& count) {
  index = g_boardSpecIndex.load();
  count = g_boardSpecCount.load();
}

int VEVA_GetSelectedBoardsCount() { return g_boardSpecCount.load(); }

bool VEVA_SingleAppMode() { return g_singleAppMode.load(); }

// g_useXrt is recomputed on every call. When runtime devices are present, the version check is
// skipped and 0 is returned, even after an earlier check has recorded a version.
int VEVA_CheckDriverVersion() {
  DecideVfio();
  DecideHugePages();
  g_useXrt = system_bridge::XrtDeviceCount() != 0;
  if (g_useXrt.load()) return 0;
  {
    // Concurrent first callers wait here for one run. done is set only after CheckInstalledVersion
    // returns, so a thrown failure releases the lock with done still false.
    infra::MutexLock lock(g_driverVersionOnceFlag.mutex);
    if (!g_driverVersionOnceFlag.done) {
      CheckInstalledVersion();  // a failure leaves the guard open
      g_driverVersionOnceFlag.done = true;
    }
  }
  // For 1.4.5 this gives (1 << 16) | (4 << 8) | 5 = 0x010405.
  return (g_driverVersionMajor.load() << 16) | (g_driverVersionMinor.load() << 8) | g_driverVersionPatch.load();
}

bool VEVA_UseHugePages() { return g_useHugePages.load() > 0; }

bool VEVA_UseVfioDriver() { return g_useVfioDriver.load() > 0; }

bool VEVA_UseXrt() { return g_useXrt.load(); }

bool VEVA_DetectXrt() { return system_bridge::XrtDeviceCount() != 0; }

// For {0, 3} the mask is 1 | 8 = 9, and duplicates set the same bit again. An empty list gives 0,
// and the first out-of-range value fails before later ones are read.
unsigned vints2mask(const std::vector<int>& values) {
  unsigned mask = 0;
  for (const int v : values) {
    if (v < 0 || static_cast<unsigned>(v) >= kBoardInstanceLimit) {
      veva_fail(Site::kBoardInstanceMask, "Invalid board instance ID ", v);
    }
    mask |= 1u << v;
  }
  return mask;
}

// The builder registration is kept, so the next VEVA_InitDatabase refills the lists from it. The
// two locks are taken one after the other, never together.
void ResetLayerStateForTesting() {
  g_boardSpecIndex = -1;
  g_boardSpecCount = -1;
  g_singleAppMode = true;
  g_useHugePages = kUndecided;
  g_useVfioDriver = kUndecided;
  g_useXrt = false;
  g_legacyDriver = false;
  g_swMode = false;
  g_driverVersionMajor = 0;
  g_driverVersionMinor = 0;
  g_driverVersionPatch = 0;
  g_swVersionMajor = 0;
  g_swVersionMinor = 0;
  {
    infra::MutexLock lock(g_driverVersionOnceFlag.mutex);
    g_driverVersionOnceFlag.done = false;
  }
  infra::MutexLock lock(g_databaseMutex);
  g_regList.clear();
  g_paramList.m_parameters.clear();
  g_databaseInitialized = 0;
}

}  // namespace veva

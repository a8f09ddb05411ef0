// The hardware layer's process-wide state and the calls that set and read it
// without any board object: the board selection of the process, the
// single-application mode, the driver check that decides how boards are
// driven (VFIO, huge pages, the Xilinx runtime, the kernel DMA driver and its
// version), the flag queries and the board-instance mask helper.
//
// State: plain process-wide values, written by initialisation, selection and
// the driver check and read by the rest of the layer (atomics, so readers on
// other threads see whole values). The tri-state decisions move once from -1
// to 0 or 1. Only the version part of the driver check is serialised: it
// completes at most once per process, concurrent first callers wait for it,
// and a failed run leaves it to be tried again by the next check.
//
// Environment: VARDEX_MP ("0" single-application mode, "1" multi-application
// mode) is read by VEVA_SelectBoards; USE_VFIO and USE_HP ("1") by the driver
// check while its decisions are open. Files: the dispatcher daemon's pid file
// and the driver's "version" file in pool 0, both through PlatformPaths.
//
// Failures are the layer's errors (veva_error.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "veva/public/veva_registers.h"

namespace veva {

// Flags of VEVA_Init, VEVA_InitAuto and the board constructors.
enum InitFlag : int {
  kInitDetectAfu = 0x08,
  kInitHardwareMode = 0x10,
  kInitSoftwareMode = 0x20,
  kInitMaintenance = 0x40,
  kInitNoClientRegistration = 0x100,
};

// Tri-state decisions.
constexpr int kUndecided = -1;

extern std::atomic<int> g_boardSpecIndex;   // -1: none given
extern std::atomic<int> g_boardSpecCount;   // -1: all boards from the index on
extern std::atomic<bool> g_singleAppMode;
extern std::atomic<int> g_useHugePages;     // -1, 0, 1
extern std::atomic<int> g_useVfioDriver;    // -1, 0, 1
extern std::atomic<bool> g_useXrt;          // the runtime had devices at the last check
extern std::atomic<bool> g_legacyDriver;    // the installed driver reports exactly "1.3.2"
extern std::atomic<bool> g_swMode;          // software mode; only ever set
extern std::atomic<int> g_driverVersionMajor;
extern std::atomic<int> g_driverVersionMinor;
extern std::atomic<int> g_driverVersionPatch;
extern std::atomic<int> g_swVersionMajor;   // the driver version this build expects
extern std::atomic<int> g_swVersionMinor;

// The DMA driver version this build expects.
extern const char* const kExpectedDriverVersion;   // "1.4.5"
// The one driver release that takes the legacy paths.
extern const char* const kLegacyDriverVersion;     // "1.3.2"

// Register database: filled at most once per process by the database
// builder (the generated register tables), which registers itself with
// SetRegisterDatabaseBuilder. While none is registered VEVA_InitDatabase
// leaves the lists empty and the database unfilled. The lists live until
// process exit.
extern std::vector<VardexRegister> g_regList;
extern VardexParameterList g_paramList;
extern std::atomic<int> g_databaseInitialized;
using RegisterDatabaseBuilder = void (*)();
RegisterDatabaseBuilder SetRegisterDatabaseBuilder(RegisterDatabaseBuilder builder);
void VEVA_InitDatabase();
[[nodiscard]] std::vector<VardexRegister>* VEVA_GetRegistersList();
[[nodiscard]] VardexParameterList* VEVA_GetParameterList();

// Board selection.
void VEVA_SelectBoards(int index, int count);
void VEVA_SelectBoardsSlaveApp(int index, int count);
void VEVA_GetSelectedBoards(int& index, int& count);
[[nodiscard]] int VEVA_GetSelectedBoardsCount();
[[nodiscard]] bool VEVA_SingleAppMode();

// Driver check: the packed installed driver version (major << 16 | minor << 8
// | patch), or 0 when the Xilinx runtime has devices.
[[nodiscard]] int VEVA_CheckDriverVersion();
[[nodiscard]] bool VEVA_UseHugePages();
[[nodiscard]] bool VEVA_UseVfioDriver();
[[nodiscard]] bool VEVA_UseXrt();
// Whether the Xilinx runtime reports a device; changes no state.
[[nodiscard]] bool VEVA_DetectXrt();

// Bit v set for every value v (0 to 31) of the list.
[[nodiscard]] unsigned vints2mask(const std::vector<int>& values);

// Puts every value above back to its state at program start and forgets a
// completed version check. Test programs only.
void ResetLayerStateForTesting();

}  // namespace veva

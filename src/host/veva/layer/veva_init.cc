/*
 * Brings a process into the layer: sets the mode, starts the board manager, attaches the shared
 * registry, cleans orphaned clients and registers the process, then gives the signal handler its
 * crash hooks. g_registered records whether registration is live; VEVA_Shutdown clears it, and the
 * exit-time Context deregisters only while it is still set. The selection lookups turn the
 * selected index and count into board-manager indexes. VEVA_GetAllSelectedBoards stops at the
 * first empty or out-of-range entry. The remaining functions pass straight through to the
 * registry.
 */
#include "veva/layer/veva_init.h"

#include <atomic>

#include "infra/crypto/version.h"
#include "infra/debug/vardex_signal_handler.h"
#include "veva/connection/veva_poller.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/layer/veva_reset.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_selection.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

// When neither bit is set, ApplyMode picks hardware mode.
constexpr int kModeBits = kInitHardwareMode | kInitSoftwareMode;
// Every bit set, so VEVA_InitAuto asks the manager for every board index.
constexpr unsigned kAllBoardsMask = 0xFFFFFFFFu;
// FirstPresentBoard searches indexes 0 to 7 and VEVA_GetAllBoardInstances lists them, whatever the
// manager holds.
constexpr int kBoardIndexes = 8;
// Version registered when no board is present.
constexpr const char* kNoVersion = "noversion";

// Whether this process registered itself and has not shut down since.
std::atomic<bool> g_registered{false};

// Made by the first VEVA_Init; its destruction at normal process exit stops
// the poller and deregisters the process (when it is still registered: a
// process that shut down, or never registered, does not reopen the registry
// at exit).
class Context {
 public:
  Context() = default;
  // The poller stops before deregistration. The exchange both tests and clears the flag, so
  // deregistration happens only while registration is live and is not repeated.
  ~Context() {
    try {
      Poller::Shutdown();
      if (g_registered.exchange(false)) (void)SHMEM_DeregisterClient(true);
    } catch (...) {
      // Process exit: nothing is left to report to.
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// The Context is built on the first call only and is destroyed at normal exit with the other
// statics.
void EnsureContext() { static Context context; }

int ApplyMode(int flags) {
  // Runs on every init; a software bit sets g_swMode, which nothing here clears.
  VEVA_InitDatabase();
  if ((flags & kModeBits) == 0) flags |= kInitHardwareMode;
  if ((flags & kInitSoftwareMode) != 0) g_swMode = true;
  return flags;
}

void InstallCrashHooks() {
  VardexSignalHandler::HardwareHooks hooks;
  // The handler gets callbacks, not a snapshot, so on a crash it reads the selection of that
  // moment and converts each int32_t instance to int for marking.
  hooks.selectedBoards = [] { return VEVA_GetAllSelectedBoardInstances(); };
  hooks.markForReset = [](const std::vector<int32_t>& boards, std::string& error) {
    (void)VEVA_MarkForReset(std::vector<int>(boards.begin(), boards.end()), error);
  };
  VardexSignalHandler::Instance().SetHardwareHooks(std::move(hooks));
}

// Returns the board at the lowest index, or null when indexes 0 to 7 hold only empty slots or
// nothing.
Board* FirstPresentBoard() {
  for (int i = 0; i < kBoardIndexes; ++i) {
    if (Board* board = VEVA_GetBoard(i)) return board;
  }
  return nullptr;
}

std::string VersionOf(const Board* board) {
  // The registered version follows the type of the first present board.
  return board == nullptr ? kNoVersion : getHostVersion(static_cast<int>(board->GetType()));
}

}  // namespace

void VEVA_Init(int flags, unsigned boardMask) {
  flags = ApplyMode(flags);
  // Start runs before SHMEM_Init, so a start refused for attached connections fails before the
  // registry is touched.
  BoardManager::Start(flags, boardMask);
  SHMEM_Init();
  if ((flags & kInitMaintenance) != 0) {
    // Maintenance cleans crashing clients too and never registers, so g_registered keeps its
    // value.
    SHMEM_CleanupOrphans(true);
  } else if ((flags & kInitNoClientRegistration) == 0) {
    // The version is taken from the first present board before orphans are cleaned.
    const std::string version = VersionOf(FirstPresentBoard());
    SHMEM_CleanupOrphans(false);
    if (!SHMEM_RegisterClient(version)) {
      veva_fail(Site::kInitTooManyUsers, "Unable to register application: too many users");
    }
    // Set only after registration succeeds, so a refused registration leaves nothing for exit to
    // deregister.
    g_registered = true;
  }
  EnsureContext();
  InstallCrashHooks();
}

Board* VEVA_InitAuto(int flags) {
  flags = ApplyMode(flags);
  BoardManager::Start(flags, kAllBoardsMask);
  SHMEM_Init();
  SHMEM_CleanupOrphans(false);
  Board* board = FirstPresentBoard();
  // A failed registration is not reported; g_registered simply stays unset.
  if ((flags & kInitNoClientRegistration) == 0 && SHMEM_RegisterClient(VersionOf(board))) g_registered = true;
  InstallCrashHooks();
  return board;
}

void VEVA_Shutdown() {
  Poller::Shutdown();
  // Cleared before deregistering, so the exit-time Context does not deregister a second time.
  g_registered = false;
  (void)SHMEM_DeregisterClient(true);
}

Board* VEVA_GetSelectedBoard(int n) {
  int index = -1;
  int count = -1;
  VEVA_GetSelectedBoards(index, count);
  // Only both unset is an error; an index without a count, or a count without an index, is
  // accepted.
  if (index < 0 && count < 0) veva_fail(Site::kNoBoardSelected, "No board selected");
  // The 64-bit sum keeps index + n from overflowing. With index 2 and count 3 the limit is 5, so n
  // = 2 gives 4 and n = 3 gives null.
  const int64_t p = n < 0 ? index : int64_t{index} + n;
  // Without a count, the limit is the size of the manager's list.
  const int64_t limit = count >= 0 ? int64_t{index} + count : VEVA_GetBoardsCount();
  if (p < 0 || p >= limit) return nullptr;
  return VEVA_GetBoard(static_cast<int>(p));
}

void VEVA_PrintBoardMemoryInfo() { VEVA_PrintBoardMemoryInfo(VEVA_GetSelectedBoard(0)); }

std::vector<Board*> VEVA_GetAllSelectedBoards() {
  std::vector<Board*> boards;
  // The loop stops at the first null, so an empty slot inside the selection ends the list early.
  for (int n = 0;; ++n) {
    Board* board = VEVA_GetSelectedBoard(n);
    if (board == nullptr) break;
    boards.push_back(board);
  }
  return boards;
}

std::vector<int> VEVA_GetAllBoardInstances() {
  std::vector<int> all;
  // Always 0 to 7, not the boards the manager actually holds.
  for (int i = 0; i < kBoardIndexes; ++i) all.push_back(i);
  return all;
}

std::vector<int> VEVA_GetCrashingProcesses() { return SHMEM_GetCrashingProcesses(); }
void VEVA_CleanupClients(const std::vector<int>& pids) { SHMEM_CleanupClients(pids); }
void VEVA_DumpStatus(std::ostream& out, bool echo) { SHMEM_DumpStatus(out, echo); }
void VEVA_DumpState(std::ostream& out) {
  SHMEM_DumpState(out);
  FpgaLock::DumpState(out);
}
std::vector<int> VEVA_GetClients() { return SHMEM_GetClients(); }
bool VEVA_GetClientInfo(int pid, std::string& name, std::string& user) {
  return SHMEM_GetClientInfo(pid, name, user);
}
void VEVA_CleanupOrphans(bool includeCrashing) { SHMEM_CleanupOrphans(includeCrashing); }

}  // namespace veva

/*
 * Reset, partial reconfiguration and PCI rescan of boards, each wrapped in registry bookkeeping.
 * Boards are first requested for reset or reserved for reconfiguration, then worked on, then
 * cleared or released so other processes see them free again. Work on several boards goes through
 * RunWorkers, one thread per item, with the first failure rethrown only after every thread is
 * joined. VEVA_MarkForReset is the crash path's entry: it stops the poller and marks boards, which
 * VEVA_DeferredReset later resets one at a time and then forgets. SetServiceControl can replace
 * the service stop and start used around a rescan.
 */
#include "veva/layer/veva_reset.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "infra/linux/system_info.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "veva/connection/veva_poller.h"
#include "veva/internal/console.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/layer/veva_init.h"
#include "veva/public/veva_error.h"
#include "infra/linux/ipc/shared_recursive_lock.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_selection.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

// Modes of SHMEM_UpdateBoardsForReset.
constexpr int kResetClear = 0;
// Mark records boards for a later reset. Request asks the registry for leave to reset now, and a
// non-zero result with a reason means it was declined.
constexpr int kResetMark = 1;
constexpr int kResetRequest = 2;
// Passed to SHMEM_GetBoardsForReset so that every board is considered.
constexpr uint32_t kAllBoardsMask = 0xFFFFFFFFu;
// One-second step, used both for PR polling and for the rescan boot wait.
constexpr int kWaitStepMs = 1000;
// PR waiting is logged every third step: at 3 s, 6 s, 9 s and so on.
constexpr int kWaitReportMs = 3000;
// The rescan waits five steps, about five seconds, between device removal and rescan.
constexpr int kBootWaitSteps = 5;
// Service stopped before a rescan and started again after it.
constexpr const char* kMonitorService = "vardex_mond";

bool DefaultServiceStop(const char* name) { return infra::ServiceStop(name); }
bool DefaultServiceStart(const char* name) { return infra::ServiceStart(name); }
// Both hooks are atomic and never null, because SetServiceControl replaces a null with the
// default.
std::atomic<bool (*)(const char*)> g_serviceStop{&DefaultServiceStop};
std::atomic<bool (*)(const char*)> g_serviceStart{&DefaultServiceStart};

void Log(const std::string& text) { SysLogger::Instance()->LogInfo(text); }

std::string HexMask(const std::vector<int>& boards) { return gen_string_(std::hex, vints2mask(boards)); }

// Runs one task per item on its own thread, joins them all in start order,
// then raises the first failure (in start order) on the calling thread.
template <typename Item, typename Task>
void RunWorkers(std::vector<Item>& items, Task task) {
  // Each slot is written only by its own thread and read only after every join, so no lock is
  // needed.
  std::vector<std::exception_ptr> failures(items.size());
  std::vector<std::thread> workers;
  workers.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Captures items, task and failures by reference; all of them outlive the threads, which are
    // joined below.
    workers.emplace_back([&, i] {
      try {
        task(items[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  // Every worker is joined even when one failed, so no thread outlives the call.
  for (std::thread& t : workers) t.join();
  for (const std::exception_ptr& failure : failures) {
    // Only the first failure in start order is raised; later failures are dropped.
    if (failure) std::rethrow_exception(failure);
  }
}

// Resets one board under its FPGA lock with signals masked.
void ResetUnderLock(Board& board, unsigned flags) {
  // WAIT blocks until the board's FPGA lock is free; the mask and the lock are released in reverse
  // order on return.
  FpgaLock lock(static_cast<int>(board.GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  PrintLine(gen_string_("Resetting board #", board.GetInstance()));
  board.ConfigReset(flags);
}

void PrintOut(const std::string& text) {
  std::cout << text << std::flush;
}

}  // namespace

ServiceControl SetServiceControl(ServiceControl control) {
  ServiceControl before{g_serviceStop.load(), g_serviceStart.load()};
  // A null field restores that default. The previous pair is returned so a caller can put it back.
  g_serviceStop = control.stop == nullptr ? &DefaultServiceStop : control.stop;
  g_serviceStart = control.start == nullptr ? &DefaultServiceStart : control.start;
  return before;
}

int VEVA_MarkForReset(const std::vector<int>& boards, std::string& reason) {
  // The poller stops before the boards are marked.
  Poller::Instance()->StopForCrash();
  return SHMEM_UpdateBoardsForReset(boards, kResetMark, reason);
}

int VEVA_MarkForReset(int board, std::string& reason) { return VEVA_MarkForReset(std::vector<int>{board}, reason); }

int VEVA_Reset(unsigned flags) {
  int index = -1;
  int count = -1;
  VEVA_GetSelectedBoards(index, count);
  // Only a single selected board narrows the init mask to its bit, so index 3 with count 1 gives
  // 0x8; any other selection starts every board.
  const unsigned mask = (count == 1 && index >= 0) ? (1u << index) : kAllBoardsMask;
  // Maintenance init cleans crashing clients and does not register this process.
  VEVA_Init(kInitMaintenance, mask);
  const std::vector<int32_t> selected = VEVA_GetAllSelectedBoardInstances();
  const std::vector<int> list(selected.begin(), selected.end());
  std::string reason;
  // A declined request returns 0 with no reset and no clear; the reason is only logged.
  if (SHMEM_UpdateBoardsForReset(list, kResetRequest, reason) != 0) {
    Log("RESET declined: " + reason);
    return 0;
  }
  Log("RESET: OK to proceed");
  std::vector<Board*> boards;
  for (const int instance : list) {
    // Selected instances with no board in the manager are skipped.
    if (Board* board = VEVA_GetBoard(instance)) boards.push_back(board);
  }
  // Workers write this concurrently; compare_exchange keeps only the first non-zero reload result.
  std::atomic<int> result{0};
  const bool reload = (flags & kResetReload) != 0;
  const bool publicBitstream = (flags & kResetPublicBitstream) != 0;
  std::exception_ptr failure;
  try {
    RunWorkers(boards, [&](Board* board) {
      const unsigned instance = board->GetInstance();
      // Each worker holds its board's FPGA lock with signals masked through both the reset and the
      // reload.
      FpgaLock lock(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
      SignalMask masked;
      PrintLine(gen_string_("Resetting board #", instance));
      Log(gen_string_("RESET: board ", instance));
      board->ConfigReset(flags);
      // Without the reload flag, the worker ends after ConfigReset.
      if (!reload) return;
      const std::string text = gen_string_("Reloading HW board #", instance);
      Log(text);
      std::cerr << text << std::endl;
      board->ConfigEnablePublicBitstream(publicBitstream);
      if (board->HasFeaturePartialReconfig()) {
        const int rc = board->PartialReconfigReloadImage();
        int expected = 0;
        if (rc != 0) (void)result.compare_exchange_strong(expected, rc);
      }
    });
  } catch (...) {
    // The failure is held so that the registry is cleared before it is rethrown.
    failure = std::current_exception();
  }
  reason.clear();
  // Clearing runs whether or not a worker failed; a failure to clear is only logged.
  if (SHMEM_UpdateBoardsForReset(list, kResetClear, reason) != 0) {
    Log("RESET: epilog failed: " + reason);
  } else {
    Log("RESET: epilog OK");
  }
  if (failure) std::rethrow_exception(failure);
  // Returns 0, or the first non-zero reload result recorded by a worker.
  return result.load();
}

void VEVA_DeferredReset() {
  std::vector<int> list;
  try {
    // A positive pid means a live process prevents the reset, a negative one is a registry error,
    // and zero with a list gives the boards to reset.
    const int pid = SHMEM_GetBoardsForReset(list, kAllBoardsMask);
    if (pid > 0) {
      std::string name, user;
      (void)SHMEM_GetClientInfo(pid, name, user);
      Log(gen_string_("deferred RESET: prevented by ", pid, ", ", name, ", ", user));
      return;
    }
    if (pid < 0) {
      Log(gen_string_("deferred RESET: error pid ", pid));
      return;
    }
    if (list.empty()) {
      Log("deferred RESET: no board in list");
      return;
    }
    const std::string head = "deferred RESET on boards 0x" + HexMask(list);
    Log(head + ": started");
    std::string reason;
    if (SHMEM_UpdateBoardsForReset(list, kResetRequest, reason) != 0) {
      Log(head + " failed: " + reason);
      return;
    }
    // Boards are reset one after another here, not in parallel as in VEVA_Reset.
    for (const int instance : list) {
      Board* board = VEVA_GetBoard(instance);
      VEVA_CHECK(Site::kResetWorker, board);
      ResetUnderLock(*board, kDeferredResetFlags);
    }
    std::string clearReason;
    (void)SHMEM_UpdateBoardsForReset(list, kResetClear, clearReason);
    // The crashed clients' boards are reset now: forget them, so that the
    // next call does not reset the same boards again.
    SHMEM_ClearCrashedClientsUsedBoards(list);
  } catch (const VardexException& e) {
    // Only VardexException is caught and logged; any other exception type passes to the caller.
    Log(std::string("deferred RESET caught exception: ") + e.what());
  }
}

void VEVA_Resume() {
  std::vector<Board*> boards = VEVA_GetAllSelectedBoards();
  // Detects AFUs on every selected board in parallel; the first failure is rethrown after all
  // workers finish.
  RunWorkers(boards, [](Board* board) { (void)board->ConfigDetectAfu(-1); });
}

bool VEVA_PartialReconfig(std::vector<prjob>& jobs, std::string& reason) {
  const std::vector<int32_t> selected = VEVA_GetAllSelectedBoardInstances();
  // The set removes duplicates and sorts the instances, so the reservation list is ascending.
  std::set<int> boards(selected.begin(), selected.end());
  for (const prjob& job : jobs) {
    // Jobs without a board are skipped here and never run.
    if (job.board == nullptr) continue;
    const int instance = static_cast<int>(job.board->GetInstance());
    // A job on a board outside the selection fails before anything is reserved.
    if (boards.count(instance) == 0) {
      veva_fail(Site::kPrOutsideSelection, "Board ", instance, " is not selected for PR");
    }
  }
  const std::vector<int> list(boards.begin(), boards.end());
  int waitedMs = 0;
  for (;;) {
    // Polls every second until the registry grants all boards: 0 proceeds, a negative result fails
    // with the registry's reason, and a positive one waits.
    const int rc = SHMEM_ReserveBoardsForPR(list, false, reason);
    if (rc == 0) break;
    if (rc < 0) veva_fail(Site::kPrRegistry, reason);
    LayerSleepMs(kWaitStepMs);
    waitedMs += kWaitStepMs;
    if (waitedMs % kWaitReportMs == 0) Log(gen_string_("Waiting for PR after ", waitedMs / 1000, "s: ", reason));
  }
  Log(gen_string_("Ready for PR, waited ", waitedMs / 1000, "s"));
  std::vector<prjob*> running;
  for (prjob& job : jobs) {
    if (job.board != nullptr) running.push_back(&job);
  }
  std::exception_ptr failure;
  try {
    RunWorkers(running, [](prjob* job) {
      // Each job writes only its own result, so the workers share no state.
      job->result = job->board->PartialReconfigLoadImage(job->image, job->flags, job->message);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  bool outcome = true;
  // True only when every job's result is 0; a job without a board keeps the result it came in
  // with.
  for (const prjob& job : jobs) outcome = outcome && job.result == 0;
  // Boards are released before any worker failure is rethrown, so a failing load does not leave
  // them reserved.
  const int rc = SHMEM_ReleaseBoardsForPR(list, false, reason);
  if (failure) std::rethrow_exception(failure);
  // A negative release result fails; a positive one only warns.
  if (rc < 0) veva_fail(Site::kPrRegistry, reason);
  if (rc > 0) PrintLine("WARNING: PR epilog failed: " + reason);
  return outcome;
}

bool VEVA_PciRescan(Board* board) {
  std::vector<int> list;
  if (board != nullptr) {
    list.push_back(static_cast<int>(board->GetInstance()));
  } else {
    const std::vector<int32_t> selected = VEVA_GetAllSelectedBoardInstances();
    list.assign(selected.begin(), selected.end());
  }
  // With no board given and nothing selected, no service is stopped and the call succeeds.
  if (list.empty()) {
    PrintLine("No board selected, no PCI rescan needed");
    return true;
  }
  PrintLine("Stopping daemons:");
  // If the monitor service cannot be stopped, nothing else is done and false is returned.
  if (!g_serviceStop.load()(kMonitorService)) {
    PrintLine("  vardex_mond        : FAIL");
    return false;
  }
  PrintLine("  vardex_mond        : OK");
  bool restart = true;
  PrintLine("Reboot board:");
  std::string request;
  std::string message;
  // A declined request skips the reboot, but the clear below and the service restart still run.
  if (SHMEM_UpdateBoardsForReset(list, kResetRequest, request) != 0) {
    Log("RESCAN declined: " + request);
  } else {
    Log("RESCAN: OK to proceed");
    std::vector<Board*> boards;
    for (const int instance : list) {
      Board* b = VEVA_GetBoard(instance);
      VEVA_CHECK(Site::kRescanNoBoard, b);
      boards.push_back(b);
    }
    // Every link is reset before any device is removed.
    for (Board* b : boards) b->PciResetLink();
    PrintLine("  reset PCI link     : OK");
    bool removeFailed = false;
    for (Board* b : boards) {
      // Only the first removal failure is printed; removal is still tried on the later boards.
      if (!b->PciRemove(message)) {
        if (!removeFailed) PrintLine("  remove PCI device  : failed, " + message);
        removeFailed = true;
      }
    }
    // After a failed removal no rescan runs, and the service is not started again.
    if (removeFailed) {
      restart = false;
    } else {
      PrintLine("  remove PCI device  : OK");
      PrintOut("  wait for board boot");
      for (int i = 0; i < kBootWaitSteps; ++i) {
        PrintOut(".");
        LayerSleepMs(kWaitStepMs);
      }
      PrintLine("");
      for (Board* b : boards) {
        // One line per board, OK or failed; a failed rescan does not change the return value.
        if (b->PciRescan(message)) {
          PrintLine("  PCI rescan         : OK");
        } else {
          PrintLine("  PCI rescan         : failed, " + message);
        }
      }
    }
  }
  // Clearing runs after the request whether it was declined or not; message is reused to hold the
  // reason.
  if (SHMEM_UpdateBoardsForReset(list, kResetClear, message) != 0) {
    Log("RESCAN: epilog failed: " + message);
  } else {
    Log("RESCAN: epilog OK");
  }
  if (!restart) return false;
  PrintLine("Starting daemons:");
  if (g_serviceStart.load()(kMonitorService)) {
    PrintLine("  vardex_mond        : OK");
    return true;
  }
  PrintLine("  vardex_mond        : FAIL");
  return false;
}

}  // namespace veva

/*
 * Holds an application's boards against other processes for as long as the object lives. In
 * single-application mode the constructor reads the selection, and WaitForBoards then polls the
 * shared-memory registry until every selected board is reserved for this process. In either mode
 * the constructor then marks m_boards as used and turns on the signal handler's reset. The
 * destructor undoes these steps in the same order: the single-application reservation, then the
 * used status, then the reset.
 */
#include "veva/core/veva_board_lock.h"

#include <unistd.h>

#include <string>

#include "infra/debug/process_utils.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/debug/watchdog.h"
#include "infra/linux/system_info.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_selection.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

constexpr int kRetryPauseMs = 1000;
constexpr uint32_t kMsPerMinute = 60000;
constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kMsPerSecond = 1000;

// The system log at information level and the run log, echoed on standard
// output.
void Report(const std::string& line) {
  SysLogger::Instance()->LogInfo(line);
  VardexRunLog::Instance()->log(line.c_str(), true, false);
}

// The layer's report of a failure that cannot be thrown (a destructor).
void ReportOnly(Site site, const std::string& text) {
  PrintLine("VEVA error: " + LocationPrefix(site) + text);
}

// Registers the waiting process with the watchdog for one wait and deregisters it on destruction,
// so a wait that ends in an exception is deregistered as well.
class WatchDogRegistration {
 public:
  WatchDogRegistration()
      : m_id(WatchDog::Instance().Register("boardlock:" + infra::getExecutableName(), 0, true)) {}
  ~WatchDogRegistration() { WatchDog::Instance().Deregister(m_id); }
  WatchDogRegistration(const WatchDogRegistration&) = delete;
  WatchDogRegistration& operator=(const WatchDogRegistration&) = delete;
  void Checkin() { WatchDog::Instance().Checkin(m_id); }

 private:
  uint32_t m_id;
};

}  // namespace

BoardLock::BoardLock() {
  if (VEVA_SingleAppMode()) {
    int index = -1;
    int count = -1;
    VEVA_GetSelectedBoards(index, count);
    // A negative index after the query means that no board is selected.
    if (index < 0) veva_fail(Site::kBoardLockNoSelection, "BoardLock cannot be created before selecting board(s)");
    m_boards = VEVA_GetAllSelectedBoardInstances();
    WaitForBoards();
  }
  // The reservation comes first, so the reset is armed and the boards are marked used only once
  // they are held.
  SysLogger::Instance()->LogInfo("Locking VARDEX Zyrtan Processor, enabling reset/crash");
  VardexSignalHandler::Instance().SetReset(true);
  std::string text;
  if (SHMEM_SetBoardsStatusUsed(m_boards, text) != 0) veva_fail(Site::kBoardLockUsedBoards, text);
}

void BoardLock::WaitForBoards() {
  const int me = getpid();
  WatchDogRegistration watchdog;
  uint32_t waitedMs = 0;
  uint32_t lastReportedSeconds = 0;
  for (;;) {
    std::string holderText;
    // Zero means every board is now reserved. A positive result is the pid of a process holding
    // one of them, and that process is checked for being alive before the next try. A negative
    // result ends the wait.
    const int rc = SHMEM_ReserveBoardsForSingleApp(m_boards, false, holderText);
    if (rc == 0) break;
    if (rc < 0) vardex_throw_msg("Some process has crashed, please run vardex_reset manually");
    if (!isProcessRunning(rc)) {
      vardex_throw_msg(gen_string_("Process ", rc, " has crashed, please run vardex_reset manually"));
    }
    // Only the first refused try reports at once; after that, reports come once per full minute.
    if (waitedMs == 0) Report(gen_string_("Process ", me, " in single app mode waiting to run: ", holderText));
    LayerSleepMs(kRetryPauseMs);
    waitedMs += kRetryPauseMs;
    // The minute count of the wait is compared with that of the last report. At 60000 ms, 1
    // differs from 0/60 = 0, so it reports and stores 60 s. At 61000 ms, 1 equals 60/60 = 1, so
    // nothing is reported until 120000 ms.
    if (waitedMs / kMsPerMinute != lastReportedSeconds / kSecondsPerMinute) {
      watchdog.Checkin();
      lastReportedSeconds = waitedMs / kMsPerSecond;
      Report(gen_string_("Process ", me, " in single app mode waiting to run after ", lastReportedSeconds,
                         "s: ", holderText));
    }
  }
  const std::string line =
      gen_string_("Process ", me, " in single app mode, waited ", waitedMs / kMsPerSecond, "s for HW, now running");
  SysLogger::Instance()->LogInfo(line);
  // A run that never waited is logged only to the system log.
  if (waitedMs != 0) VardexRunLog::Instance()->log(line.c_str(), true, false);
}

BoardLock::~BoardLock() {
  std::string text;
  if (VEVA_SingleAppMode() && SHMEM_ReleaseBoardsForSingleApp(m_boards, false, text) < 0) {
    ReportOnly(Site::kBoardLockRelease, text);
  }
  // Cleared so that the second report carries only the used-status text.
  text.clear();
  if (SHMEM_ClearBoardsStatusUsed(m_boards, text) != 0) ReportOnly(Site::kBoardLockClear, text);
  SysLogger::Instance()->LogInfo("Unlocking VARDEX Zyrtan Processor, disabling reset/crash");
  VardexSignalHandler::Instance().SetReset(false);
}

}  // namespace veva

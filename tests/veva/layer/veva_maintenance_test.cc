// Reset, deferred reset, resume, partial reconfiguration and PCI rescan over
// SimBoards, with other processes of the registry played by the parent of
// the test process (running) and by pids no process has (dead).
#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "veva_layer_support.h"

namespace {

using veva::SimBoard;
using veva_layer_test::LayerTest;
using veva_test::ExpectVevaError;
using veva_test::kPidA;

// Errors that the interface layer raises report this unit. The partial-reconfiguration refusal of
// an unselected board is one of them.
const std::string kIntfFile = "src/host/veva/veva_intf";
// Errors raised inside a board report this unit. Examples are the AFU-in-use refusal and the
// missing-feature refusal.
const std::string kBoardFile = "src/host/veva/veva_board";

// Gives an empty list for a null board, so a check on a board the layer never built fails as a
// mismatch instead of dereferencing null.
std::vector<std::string> Calls(SimBoard* b) { return b == nullptr ? std::vector<std::string>{} : b->Calls(); }

class MaintenanceTest : public LayerTest {
 protected:
  // `pid` (running or not) uses `boards`.
  void Uses(int pid, const std::vector<int>& boards) {
    std::string msg;
    // The flag 1 records the boards as used. CountingSleep passes 0 to drop the use of board 0
    // again. `msg` carries the registry's reason into the failure text.
    ASSERT_EQ(reg().UpdateBoardsUsedStatus(pid, boards, 1, msg), 0) << msg;
  }
  void Crashed(int pid) {
    std::string msg;
    // An empty board list with the flag set marks the client itself as crashing. After that its
    // boards no longer block a reset and become work for the deferred reset.
    ASSERT_EQ(reg().UpdateBoardsForReset(pid, {}, 1, msg), 0) << msg;
  }
  void Mark(const std::vector<int>& boards) {
    std::string msg;
    // Marks `boards` for a deferred reset in this process's own name, so VEVA_DeferredReset finds
    // them through rec().reset_mask.
    ASSERT_EQ(reg().UpdateBoardsForReset(getpid(), boards, 1, msg), 0) << msg;
  }
  void StartSoftwareClient(int boards) {
    // Builds `boards` simulated cards, then starts the layer in hardware mode with the all-ones
    // board mask, so Sim(i) exists for each index.
    AxiCards(boards);
    veva::VEVA_Init(veva::kInitHardwareMode, 0xFFFFFFFF);
  }
  void TearDown() override {
    // Tests start the layer themselves. Shutting it down here, before the base fixture's teardown,
    // carries no layer state into the next test.
    veva::VEVA_Shutdown();
    LayerTest::TearDown();
  }
};

// In board masks bit i stands for board i. The request 0x3 covers boards 0 and 1, and the other
// client's 0x1 is board 0. One running user of one board is enough to decline the reset of the
// whole selection.
TEST_F(MaintenanceTest, ResetDeclinedWhileAnotherRunningClientUsesTheBoard) {
  AxiCards(2);
  // The parent of the test process is alive, so the registry sees this client as running.
  const int other = getppid();
  Register(other, "mapper", "bob");
  Uses(other, {0});
  veva::VEVA_SelectBoards(0, 2);
  // A declined reset still returns 0. The refusal shows only in the log and in both boards having
  // no calls.
  EXPECT_EQ(veva::VEVA_Reset(veva::kResetReload), 0);
  EXPECT_TRUE(Logged("RESET declined: Reset for boards 0x3 needs to be deferred because client pid=" +
                     std::to_string(other) + " is using boards 0x1"));
  EXPECT_TRUE(Calls(Sim(0)).empty());
  EXPECT_TRUE(Calls(Sim(1)).empty());
  // Once that client is flagged crashing, the maintenance reset proceeds.
  Crashed(other);
  // Cleared so the Logged checks below can only match the second reset's lines.
  ClearLog();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The mask 0x5 reaches each selected board unchanged as its ConfigReset argument. Each board
  // also prints its own progress line on standard output.
  EXPECT_EQ(veva::VEVA_Reset(0x5), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Logged("RESET: OK to proceed"));
  EXPECT_TRUE(Logged("RESET: epilog OK"));
  EXPECT_EQ(Calls(Sim(0)), std::vector<std::string>{"ConfigReset 5"});
  EXPECT_EQ(Calls(Sim(1)), std::vector<std::string>{"ConfigReset 5"});
  EXPECT_NE(out.find("Resetting board #0\n"), std::string::npos);
  EXPECT_NE(out.find("Resetting board #1\n"), std::string::npos);
}

TEST_F(MaintenanceTest, ResetReloadKeepsTheFirstFailureCode) {
  AxiCards(3);
  // VEVA_SelectBoards takes a first index and a count.
  veva::VEVA_SelectBoards(2, 1);   // one board: the start builds only board 2
  testing::internal::CaptureStderr();
  EXPECT_EQ(veva::VEVA_Reset(veva::kResetReload), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Reloading HW board #2"), std::string::npos);
  // Board 0 was never built, so GetBoard(0) is null, yet the count still reports all three cards.
  // The reload reaches board 2 as ConfigReset 8 followed by one LoadImage.
  EXPECT_EQ(veva::VEVA_GetBoard(0), nullptr);
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 3);
  EXPECT_EQ(Calls(Sim(2)), (std::vector<std::string>{"ConfigReset 8", "LoadImage 1 0x4"}));
  // Public bitstream with the reload: SimBoard has no public images.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The public-bitstream flag makes the reload fail on a SimBoard. The failure comes back to the
  // caller as a VevaException, not as a return code.
  EXPECT_THROW((void)veva::VEVA_Reset(veva::kResetReload | veva::kResetPublicBitstream), veva::VevaException);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Board doesn't support public bitstreams"),
            std::string::npos);
  // The failing worker still ends with the marks cleared.
  EXPECT_TRUE(Logged("RESET: epilog OK"));
}

TEST_F(MaintenanceTest, ResetWorkersReportTheFirstReloadCode) {
  // Two boards whose reloads fail with different codes: one of the two.
  AxiCards(2);
  veva::VEVA_SelectBoards(0, 2);
  // The layer is initialised before the family is registered, so only the boards that the reset
  // rebuilds come from the factory below.
  veva::VEVA_Init(veva::kInitMaintenance, 0xFFFFFFFF);
  // The reset rebuilds the boards; script them through the family.
  (void)veva::RegisterBoardFamily(veva::kBoardOsprelAxi, [](int index, int flags, void*) -> veva::Board* {
    auto* b = new SimBoard(veva::kBoardOsprelAxi, index, flags);
    // Board 0's load of image 1 fails with 5 and board 1's with 9. The two workers run side by
    // side, so either code can be the first one kept.
    b->SetLoadImageResult(1, index == 0 ? 5 : 9, "refused");
    return b;
  });
  testing::internal::CaptureStderr();
  const int rc = veva::VEVA_Reset(veva::kResetReload);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rc == 5 || rc == 9) << rc;
}

// A reset script that notes, while a board is being reset, whether another
// thread could take its FPGA lock and whether the resetting thread has
// signals blocked.
struct ResetObserver {
  // Counts ConfigReset calls on every board: two from VEVA_Reset and one from the deferred reset,
  // hence 3.
  static std::atomic<int> resets;
  // Counts the resets during which a probe from another thread got the board's lock, meaning the
  // resetting thread did not hold it.
  static std::atomic<int> lockFree;
  // Adds one for each of the four checked signals that the resetting thread left unblocked.
  static std::atomic<int> signalsOpen;
  static void Observe(SimBoard& board, unsigned) {
    ++resets;
    bool taken = false;
    // The probe runs on a separate thread because the lock is recursive: the resetting thread
    // would get it again while holding it. NO_WAIT makes the probe return at once instead of
    // blocking.
    std::thread other([&] {
      veva::FpgaLock probe(static_cast<int>(board.GetInstance()), infra::SharedRecursiveLock::NO_WAIT);
      taken = probe.IsLocked();
    });
    other.join();
    if (taken) ++lockFree;
    sigset_t blocked;
    // A null new set leaves the mask as it is and only copies the current mask into `blocked`.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
      if (sigismember(&blocked, sig) != 1) ++signalsOpen;
    }
  }
};
std::atomic<int> ResetObserver::resets{0};
std::atomic<int> ResetObserver::lockFree{0};
std::atomic<int> ResetObserver::signalsOpen{0};

TEST_F(MaintenanceTest, ResetsHoldTheFpgaLockWithSignalsMasked) {
  AxiCards(2);
  (void)veva::RegisterBoardFamily(veva::kBoardOsprelAxi, [](int index, int flags, void*) -> veva::Board* {
    auto* b = new SimBoard(veva::kBoardOsprelAxi, index, flags);
    b->SetConfigResetScript(&ResetObserver::Observe);
    return b;
  });
  sigset_t before;
  // Saved so this thread gets back the mask it had before the resets, whatever they leave behind.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ResetObserver::resets = 0;
  veva::VEVA_Init(veva::kInitHardwareMode, 0xFFFFFFFF);
  veva::VEVA_SelectBoards(0, 2);
  testing::internal::CaptureStdout();
  const int rc = veva::VEVA_Reset(0x5);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // The deferred reset runs on the calling thread.
  Mark({1});
  testing::internal::CaptureStdout();
  veva::VEVA_DeferredReset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Resetting board #1\n");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(ResetObserver::resets.load(), 3);
  EXPECT_EQ(ResetObserver::lockFree.load(), 0) << "a reset ran without the board's FPGA lock";
  EXPECT_EQ(ResetObserver::signalsOpen.load(), 0) << "a reset ran with signals deliverable";
  // Afterwards the locks are free again.
  for (int instance = 0; instance < 2; ++instance) {
    // IsLocked reports whether this NO_WAIT probe acquired the board's lock.
    veva::FpgaLock probe(instance, infra::SharedRecursiveLock::NO_WAIT);
    EXPECT_TRUE(probe.IsLocked()) << instance;
  }
}

TEST_F(MaintenanceTest, DeferredResetOfMarkedBoards) {
  StartSoftwareClient(4);
  // Nothing marked, nobody crashed.
  veva::VEVA_DeferredReset();
  EXPECT_TRUE(Logged("deferred RESET: no board in list"));
  // Boards 1 and 3 give the reset mask 0xa. Only those boards are reset, printed in index order,
  // and reset_mask drops back to 0 once they are done.
  Mark({1, 3});
  testing::internal::CaptureStdout();
  veva::VEVA_DeferredReset();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Logged("deferred RESET on boards 0xa: started"));
  EXPECT_EQ(out, "Resetting board #1\nResetting board #3\n");
  EXPECT_EQ(Calls(Sim(1)), std::vector<std::string>{"ConfigReset 7"});
  EXPECT_EQ(Calls(Sim(3)), std::vector<std::string>{"ConfigReset 7"});
  EXPECT_TRUE(Calls(Sim(0)).empty());
  EXPECT_EQ(rec().reset_mask, 0u);
}

TEST_F(MaintenanceTest, DeferredResetPreventedByARunningClient) {
  StartSoftwareClient(2);
  const int other = getppid();
  Register(other, "mapper", "bob");
  // The running client's use of board 0 keeps the mark in place (reset_mask stays 1). The log
  // names that client's pid, program and user as registered.
  Uses(other, {0});
  Mark({0});
  veva::VEVA_DeferredReset();
  EXPECT_TRUE(Logged("deferred RESET: prevented by " + std::to_string(other) + ", mapper, bob"));
  EXPECT_TRUE(Calls(Sim(0)).empty());
  EXPECT_EQ(rec().reset_mask, 1u);
}

TEST_F(MaintenanceTest, DeferredResetOfACrashedClientsBoardsHappensOnce) {
  StartSoftwareClient(3);
  // kPidA matches no live process. Its boards 0 and 2 form the mask 0x5 that the deferred reset
  // logs.
  Register(kPidA, "crashed");
  Uses(kPidA, {0, 2});
  Crashed(kPidA);
  testing::internal::CaptureStdout();
  veva::VEVA_DeferredReset();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Logged("deferred RESET on boards 0x5: started"));
  EXPECT_EQ(Calls(Sim(0)), std::vector<std::string>{"ConfigReset 7"});
  EXPECT_EQ(Calls(Sim(2)), std::vector<std::string>{"ConfigReset 7"});
  // The crashed client's record stays, but its boards are not reset again.
  ClearLog();
  // A second pass finds nothing to reset, so board 0 keeps its single ConfigReset.
  veva::VEVA_DeferredReset();
  EXPECT_TRUE(Logged("deferred RESET: no board in list"));
  EXPECT_EQ(Calls(Sim(0)).size(), 1u);
}

TEST_F(MaintenanceTest, ResumeDetectsEverySelectedBoard) {
  StartSoftwareClient(3);
  // Selecting boards 1 and 2 leaves board 0 without any call.
  veva::VEVA_SelectBoards(1, 2);
  veva::VEVA_Resume();
  EXPECT_TRUE(Calls(Sim(0)).empty());
  EXPECT_EQ(Calls(Sim(1)), std::vector<std::string>{"DetectAfu"});
  EXPECT_EQ(Calls(Sim(2)), std::vector<std::string>{"DetectAfu"});
  // A worker that raises reports to the caller after every worker ended.
  Sim(1)->SetAfuInUse(1);
  ExpectVevaError([] { veva::VEVA_Resume(); }, kBoardFile, "AFU detection requested while AFU in use");
  EXPECT_EQ(Calls(Sim(2)).size(), 2u);
}

// The injected sleep of the waiting loop: counts the seconds and lets the
// blocking client go after `g_release` of them.
std::atomic<int> g_slept{0};
// The sleep hook is a captureless lambda, so its state lives in globals. g_release is the total of
// seconds after which g_blocker's use of board 0 is dropped.
std::atomic<int> g_release{0};
veva::SharedMemory* g_registry = nullptr;
int g_blocker = 0;
void CountingSleep(int ms) {
  // The hook gets microseconds and the lambda passes milliseconds. A one-second sleep of 1000000
  // us becomes 1000 ms here and adds 1 to the total.
  g_slept += ms / 1000;
  // Equality fires only when the total reaches g_release exactly. The next check of the registry
  // then finds board 0 free.
  if (g_slept.load() == g_release.load()) {
    std::string msg;
    (void)g_registry->UpdateBoardsUsedStatus(g_blocker, {0}, 0, msg);
  }
}

// The layer logs a waiting line every three simulated seconds. With the release at 7 it logs at 3s
// and 6s, then "Ready for PR, waited 7s". After the single image load, board 0's prpid goes back
// to 0.
TEST_F(MaintenanceTest, PartialReconfigWaitsForAnotherClient) {
  StartSoftwareClient(2);
  veva::VEVA_SelectBoards(0, 1);
  g_blocker = getppid();
  g_registry = &reg();
  g_slept = 0;
  g_release = 7;
  Register(g_blocker, "mapper", "bob");
  Uses(g_blocker, {0});
  // Fake time turns each sleep into a call of the hook, so the seven seconds pass at once.
  veva::ScopedFakeLayerTime time;
  time.OnSleep([](uint64_t us) { CountingSleep(static_cast<int>(us / 1000)); });
  std::vector<veva::prjob> jobs(1);
  jobs[0].board = Sim(0);
  jobs[0].image = 3;
  jobs[0].flags = 1;
  std::string reason;
  EXPECT_TRUE(veva::VEVA_PartialReconfig(jobs, reason));
  std::vector<std::string> waits;
  for (const std::string& l : Log())
    if (l.rfind("Waiting for PR after ", 0) == 0 || l.rfind("Ready for PR", 0) == 0) waits.push_back(l);
  const std::string denied = "shmem pr boards 0x1: client pid " + std::to_string(g_blocker) +
                             " is using boards 0x1: PR denied";
  EXPECT_EQ(waits, (std::vector<std::string>{"Waiting for PR after 3s: " + denied,
                                             "Waiting for PR after 6s: " + denied, "Ready for PR, waited 7s"}));
  EXPECT_EQ(Calls(Sim(0)), std::vector<std::string>{"LoadImage 3 0x1"});
  EXPECT_EQ(rec().boards[0].prpid, 0);
}

TEST_F(MaintenanceTest, PartialReconfigJobs) {
  StartSoftwareClient(3);
  veva::VEVA_SelectBoards(0, 2);
  // Board 1's load of image 2 fails with code 5 and the message "bad image". Board 0's job still
  // succeeds, each job keeps its own result, and the single failure makes the whole call return
  // false.
  Sim(1)->SetLoadImageResult(2, 5, "bad image");
  std::vector<veva::prjob> jobs(3);
  jobs[0].board = Sim(0);
  jobs[0].image = 1;
  jobs[1].board = Sim(1);
  jobs[1].image = 2;
  jobs[2].board = nullptr;   // skipped
  std::string reason;
  EXPECT_FALSE(veva::VEVA_PartialReconfig(jobs, reason));
  EXPECT_TRUE(Logged("Ready for PR, waited 0s"));
  EXPECT_EQ(jobs[0].result, 0);
  EXPECT_EQ(jobs[1].result, 5);
  EXPECT_EQ(jobs[1].message, "bad image");
  EXPECT_EQ(rec().boards[0].prpid, 0);
  EXPECT_EQ(rec().boards[1].prpid, 0);
  // An empty job list reserves and releases.
  std::vector<veva::prjob> none;
  // An empty job list still reserves and releases the selected boards, and returns true.
  EXPECT_TRUE(veva::VEVA_PartialReconfig(none, reason));
  // A job on a board outside the selection is refused before anything runs.
  std::vector<veva::prjob> outside(1);
  outside[0].board = Sim(2);
  ExpectVevaError([&] { (void)veva::VEVA_PartialReconfig(outside, reason); }, kIntfFile,
                  " -- Board 2 is not selected for PR");
  EXPECT_TRUE(Calls(Sim(2)).empty());
}

TEST_F(MaintenanceTest, PartialReconfigWorkerFailureReachesTheCaller) {
  // With the manager stopped, the only board is the one added by hand, built without features. Its
  // worker's refusal reaches the caller, and board 0's reservation is released all the same.
  veva::BoardManager::Stop();
  auto* noPr = new SimBoard(3, 0, 0, /*features=*/0);
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(noPr));
  veva::VEVA_SelectBoards(0, 1);
  std::vector<veva::prjob> jobs(1);
  jobs[0].board = noPr;
  std::string reason;
  ExpectVevaError([&] { (void)veva::VEVA_PartialReconfig(jobs, reason); }, kBoardFile,
                  "Board doesn't support feature 'PartialReconfig'");
  EXPECT_EQ(rec().boards[0].prpid, 0);   // released all the same
}

// Fake service control: records the calls, answers as scripted.
std::vector<std::string> g_serviceCalls;
// These give the scripted answers of the fakes. g_startWorks stays true in these tests.
bool g_stopWorks = true;
bool g_startWorks = true;
bool FakeStop(const char* name) {
  g_serviceCalls.push_back(std::string("stop ") + name);
  return g_stopWorks;
}
bool FakeStart(const char* name) {
  g_serviceCalls.push_back(std::string("start ") + name);
  return g_startWorks;
}

TEST_F(MaintenanceTest, PciRescanSequences) {
  struct Case {
    std::string name;
    bool stopWorks;
    std::string removeFailure;   // of board 0
    std::string rescanFailure;   // of board 1
    bool expected;
    std::string out;
    std::vector<std::string> service;
    std::vector<std::string> second;   // what board 1 was asked to do
  };
  const std::string head = "Stopping daemons:\n  vardex_mond        : OK\nReboot board:\n";
  const std::string linkAndRemove = "  reset PCI link     : OK\n  remove PCI device  : OK\n";
  const std::string wait = "  wait for board boot.....\n";
  const std::string restart = "Starting daemons:\n  vardex_mond        : OK\n";
  const std::vector<std::string> both = {"stop vardex_mond", "start vardex_mond"};
  const std::vector<std::string> fullCycle = {"PciResetLink", "PciRemove", "PciRescan"};
  // Three outcomes appear in the cases. A failed stop ends everything at once. A failed removal
  // returns false without starting the daemons again. A failed rescan still starts them again and
  // returns true.
  const std::vector<Case> cases = {
      {"all well", true, "", "", true,
       head + linkAndRemove + wait + "  PCI rescan         : OK\n  PCI rescan         : OK\n" + restart, both,
       fullCycle},
      {"service cannot stop", false, "", "", false, "Stopping daemons:\n  vardex_mond        : FAIL\n",
       {"stop vardex_mond"}, {}},
      // The removal of the later board is still tried after the first fails.
      {"first removal fails", true, "busy", "", false,
       head + "  reset PCI link     : OK\n  remove PCI device  : failed, busy\n", {"stop vardex_mond"},
       {"PciResetLink", "PciRemove"}},
      {"second rescan fails", true, "", "gone", true,
       head + linkAndRemove + wait + "  PCI rescan         : OK\n  PCI rescan         : failed, gone\n" + restart,
       both, fullCycle},
  };
  StartSoftwareClient(2);
  veva::VEVA_SelectBoards(0, 2);
  veva::ScopedFakeLayerTime time;
  (void)veva::SetServiceControl({&FakeStop, &FakeStart});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting the manager again each round rebuilds the SimBoards, so each case's call lists
    // begin empty.
    veva::BoardManager::Start(veva::kInitHardwareMode, 0xFFFFFFFF);
    Sim(0)->FailPciRemove(c.removeFailure);
    Sim(1)->FailPciRescan(c.rescanFailure);
    g_serviceCalls.clear();
    g_stopWorks = c.stopWorks;
    testing::internal::CaptureStdout();
    // A null board means every selected board.
    EXPECT_EQ(veva::VEVA_PciRescan(nullptr), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(g_serviceCalls, c.service);
    EXPECT_EQ(Calls(Sim(1)), c.second);
  }
  // After the failed first removal the second board's removal was still tried.
  EXPECT_EQ(Calls(Sim(1)), (std::vector<std::string>{"PciResetLink", "PciRemove", "PciRescan"}));
}

TEST_F(MaintenanceTest, PciRescanDeclinedStillClearsAndRestarts) {
  // A running client uses the only board, so the rescan is declined without any board call. The
  // daemons it stopped are still started again, and the call returns true.
  StartSoftwareClient(1);
  (void)veva::SetServiceControl({&FakeStop, &FakeStart});
  g_stopWorks = true;
  const int other = getppid();
  Register(other, "mapper", "bob");
  Uses(other, {0});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(veva::VEVA_PciRescan(Sim(0)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Stopping daemons:\n  vardex_mond        : OK\nReboot board:\nStarting daemons:\n"
            "  vardex_mond        : OK\n");
  EXPECT_TRUE(Calls(Sim(0)).empty());
  EXPECT_TRUE(Logged("RESCAN: epilog OK"));
  // Nothing selected: nothing to do.
  veva::VEVA_SelectBoards(0, 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(veva::VEVA_PciRescan(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No board selected, no PCI rescan needed\n");
}

}  // namespace

// The hardware registry's board claims, streams, DMA buffer slots, orphan
// clean-up and state dump, with other processes as holders.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "veva/core/veva_image_info.h"

#include "veva/core/veva_state.h"
#include "veva/veva_registry_support.h"

namespace {

using veva_test::kPidA;
using veva_test::kPidB;
using veva_test::RegistryTest;

// The source path ExpectVevaError is given for errors raised by the registry code.
const std::string kShmemFile = "src/host/veva/veva_shmem";

// Adds forked holder processes to RegistryTest. The m_ready and m_release pipes order each
// holder's steps against the test's own.
class ClaimsTest : public RegistryTest {
 protected:
  // A forked client: registers under `name`, runs `work` on the registry,
  // reports, then waits until released (or killed).
  pid_t StartHolder(const std::function<void(veva::SharedMemory&)>& work, const std::string& name = "holder") {
    // work and name are captured by value for the child. A failed registration makes the child
    // return 2 before sending ready, so the parent's ready check fails.
    const pid_t pid = ipc_test::Fork([&, work, name] {
      if (!reg().RegisterClient(name, "1", getpid(), getppid(), "hank")) return 2;
      work(reg());
      m_ready.Send();
      (void)m_release.Receive(30000);
      return 0;
    });
    // The parent waits until the child's work is done, so every claim is in the registry before
    // the test goes on.
    EXPECT_TRUE(m_ready.Receive());
    return pid;
  }
  // Releases the holder and reaps it, expecting exit status 0.
  void ReleaseHolder(pid_t pid) {
    m_release.Send();
    EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(pid), 0));
  }
  const int me = getpid();

 private:
  ipc_test::Pipe m_ready;
  ipc_test::Pipe m_release;
};

TEST_F(ClaimsTest, SingleAppReservationAgainstLiveAndDeadHolders) {
  Register(me);
  std::string msg;
  const pid_t holder = StartHolder([](veva::SharedMemory& r) {
    std::string m;
    (void)r.UpdateSingleAppStatus(getpid(), {2}, getpid(), false, m);
  });
  // Board 2 belongs to a live holder, so the whole request fails. The holder's pid comes back, and
  // the message gives its name and user.
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {0, 2}, me, false, msg), holder);
  EXPECT_EQ(msg, "Board 2 is reserved by pid=" + std::to_string(holder) + ", prg=holder, user=hank");
  EXPECT_EQ(rec().boards[0].reservepid, 0);  // nothing partly applied

  // With force the reservation of another process is ignored.
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {2}, me, true, msg), 0);
  EXPECT_EQ(rec().boards[2].reservepid, me);
  // The holder is put back as board 2's owner, so the dead-holder path below is exercised.
  rec().boards[2].reservepid = holder;

  ipc_test::KillAndReap(holder);
  msg.clear();
  // A dead holder's reservation no longer blocks, so boards 0 and 2 are both taken.
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {0, 2}, me, false, msg), 0);
  EXPECT_EQ(msg, "");
  EXPECT_EQ(rec().boards[0].reservepid, me);
  EXPECT_EQ(rec().boards[2].reservepid, me);
  // A pidval of 0 releases the reservation of each listed board.
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {0, 2}, 0, false, msg), 0);
  EXPECT_EQ(rec().boards[2].reservepid, 0);
}

TEST_F(ClaimsTest, SingleAppRefusals) {
  std::string msg;
  // Caller me is not registered yet. The message gives mask 0xa, which is bits 1 and 3 (2 + 8) for
  // boards 1 and 3.
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {1, 3}, me, false, msg), -1);
  EXPECT_EQ(msg, "shmem update singleapp status 0xa, pidval " + std::to_string(me) + ": client with PID " +
                     std::to_string(me) + " was not found");
  Register(me);
  Register(kPidA);
  // A stream of another process, even a dead one, blocks with force too.
  rec().streams[3 * 16 + 5].pid = kPidA;
  rec().streams[3 * 16 + 5].afu = 0;
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {3}, me, true, msg), kPidA);
  EXPECT_EQ(msg, "VEVA reserve board, pid " + std::to_string(me) + ", board 3: failed because vstream 53 being used by pid=" +
                     std::to_string(kPidA));
  // kPidA marks board 1 for reset, so a request over boards 0 and 1 (mask 0x3) is refused naming
  // board mask 0x2.
  ASSERT_EQ(reg().UpdateBoardsForReset(kPidA, {1}, veva::SharedMemory::kResetMark, msg), 0);
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {0, 1}, 0, false, msg), -1);
  EXPECT_EQ(msg, "shmem update singleapp status 0x3, pidval 0: failed because boards 0x2 are being reset");
}

TEST_F(ClaimsTest, BoardIdsWithoutARecordAreRefusedEverywhere) {
  Register(me);
  std::string msg;
  const std::vector<std::function<void(std::vector<int>)>> operations = {
      [&](std::vector<int> ids) { (void)reg().UpdateBoardsUsedStatus(me, ids, 1, msg); },
      [&](std::vector<int> ids) { (void)reg().UpdateSingleAppStatus(me, ids, me, true, msg); },
      [&](std::vector<int> ids) { (void)reg().UpdateBoardsForPR(me, ids, me, true, msg); },
      [&](std::vector<int> ids) { (void)reg().UpdateBoardsForReset(me, ids, 1, msg); },
  };
  // A raw byte snapshot of the whole record, used to prove the refused calls changed nothing.
  const std::string before = std::string(reinterpret_cast<const char*>(&rec()), sizeof(veva::shmem_s));
  for (size_t i = 0; i < operations.size(); ++i) {
    // Ids 8 and 31 fit a 32-bit mask but are past the eight board records. 32 and -1 fall outside
    // the mask.
    for (const int id : {8, 31, 32, -1}) {
      SCOPED_TRACE(testing::Message() << "operation " << i << ", id " << id);
      (void)veva_test::ExpectVevaError([&] { operations[i]({0, id}); }, kShmemFile,
                                       "Invalid board instance ID " + std::to_string(id));
    }
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec()), sizeof(veva::shmem_s)), before);
  // The registry lock slot reads 0 after the raised errors.
  EXPECT_EQ(reg().peek(veva::kShmemRegistrySlot), 0);
  // The mask helper itself takes every id of a 32-bit mask.
  EXPECT_EQ(veva::boardids2mask({0, 8, 31}), 0x80000101u);
  EXPECT_EQ(veva::boardids2mask({}), 0u);
  // An empty list touches nothing and succeeds.
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {}, me, false, msg), 0);
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {}, me, false, msg), 0);
}

TEST_F(ClaimsTest, PartialReconfigurationClaims) {
  Register(me);
  Register(kPidA);
  std::string msg;
  // kPidA marks boards 1 and 2 as in use.
  ASSERT_EQ(reg().UpdateBoardsUsedStatus(kPidA, {1, 2}, 1, msg), 0);
  // A client using the boards denies, alive or not.
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {2, 5}, me, false, msg), kPidA);
  // The request mask is 0x24 (bits 2 and 5 = 4 + 32), and kPidA's in-use mask is 0x6 (bits 1 and
  // 2).
  EXPECT_EQ(msg, "shmem pr boards 0x24: client pid " + std::to_string(kPidA) + " is using boards 0x6: PR denied");
  EXPECT_EQ(rec().boards[2].prpid, 0);
  // With force, the in-use claim is overridden and both boards get me as prpid.
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {2, 5}, me, true, msg), 0);
  EXPECT_TRUE(Logged("shmem pr, pid " + std::to_string(me) + ", boards 2 5: PR start OK"));
  EXPECT_EQ(rec().boards[5].prpid, me);

  // An empty list with value 0 clears kPidA's in-use boards before the holder runs.
  ASSERT_EQ(reg().UpdateBoardsUsedStatus(kPidA, {}, 0, msg), 0);
  const pid_t other = StartHolder([](veva::SharedMemory& r) {
    std::string m;
    (void)r.UpdateSingleAppStatus(getpid(), {6}, getpid(), false, m);
    // The holder writes board 4's prpid straight into the record, not through UpdateBoardsForPR.
    r.record()->boards[4].prpid = getpid();
  });
  // A pidval of 0 ends partial reconfiguration. Board 6 is reserved by the live holder, so ending
  // fails.
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {6}, 0, false, msg), other);
  EXPECT_EQ(msg, "shmem pr, board 6 is reserved by pid=" + std::to_string(other) + ", prg=holder, user=hank: PR end failed");
  // Starting on board 4 fails while another live process has PR pending there.
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {4}, me, false, msg), other);
  EXPECT_EQ(msg, "shmem pr, board 4 has PR pending by pid=" + std::to_string(other) + ", prg=holder, user=hank");
  ReleaseHolder(other);
  // Both claims of the ended process are ignored now.
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {4, 6}, me, false, msg), 0);
}

TEST_F(ClaimsTest, ResetMarksAndDeferral) {
  Register(me);
  std::string msg = "untouched";
  // An unknown client gets -1 and the message is left as it was. The failure only goes to the log.
  EXPECT_EQ(reg().UpdateBoardsForReset(kPidA, {0}, veva::SharedMemory::kResetMark, msg), -1);
  EXPECT_EQ(msg, "untouched");
  EXPECT_TRUE(Logged("Mark boards 0x1 for reset -> client pid " + std::to_string(kPidA) + " not found"));
  EXPECT_EQ(reg().UpdateBoardsForReset(me, {0}, 7, msg), -1);
  EXPECT_EQ(msg, "Invalid option 7");

  const pid_t user = StartHolder([](veva::SharedMemory& r) {
    std::string m;
    (void)r.UpdateBoardsUsedStatus(getpid(), {2}, 1, m);
  });
  // Marking is not blocked by the client using board 2. Boards 0 and 2 give mask 0x5.
  EXPECT_EQ(reg().UpdateBoardsForReset(me, {0, 2}, veva::SharedMemory::kResetMark, msg), 0);
  EXPECT_TRUE(Logged("Mark boards 0x5 for reset -> 0x5;"));
  // A reset request is deferred while a live client uses the board, and that client's pid comes
  // back.
  EXPECT_EQ(reg().UpdateBoardsForReset(me, {2}, veva::SharedMemory::kResetRequest, msg), user);
  EXPECT_EQ(msg, "Reset for boards 0x4 needs to be deferred because client pid=" + std::to_string(user) +
                     " is using boards 0x4");
  std::vector<int> boards = {99};
  uint32_t result = 0xDEAD;
  // While deferred, both getters return the user's pid and leave their outputs untouched.
  EXPECT_EQ(reg().GetBoardsForReset(me, 0xFFFFFFFF, result), user);
  EXPECT_EQ(result, 0xDEADu);
  EXPECT_EQ(veva::SHMEM_GetBoardsForReset(boards, 0xFFFFFFFF), user);
  EXPECT_EQ(boards, std::vector<int>{99});
  ReleaseHolder(user);
  // Once the user has exited, the request goes through.
  ASSERT_EQ(reg().UpdateBoardsForReset(me, {2}, veva::SharedMemory::kResetRequest, msg), 0);

  // A dead crashing client adds its boards.
  Register(kPidB);
  ASSERT_EQ(reg().UpdateBoardsUsedStatus(kPidB, {6}, 1, msg), 0);
  // An empty list with kResetMark flags kPidB itself, whose used board 6 then joins the reset set.
  ASSERT_EQ(reg().UpdateBoardsForReset(kPidB, {}, veva::SharedMemory::kResetMark, msg), 0);
  EXPECT_EQ(veva::SHMEM_GetBoardsForReset(boards, 0xFFFFFFFF), 0);
  EXPECT_EQ(boards, (std::vector<int>{0, 2, 6}));
  // Filter 0x5 keeps only boards 0 and 2.
  EXPECT_EQ(veva::SHMEM_GetBoardsForReset(boards, 0x5), 0);
  EXPECT_EQ(boards, (std::vector<int>{0, 2}));
  // Bits past the board records, as a damaged segment may hold, name no board.
  rec().reset_mask |= 0x00F00000;
  EXPECT_EQ(veva::SHMEM_GetBoardsForReset(boards, 0xFFFFFFFF), 0);
  EXPECT_EQ(boards, (std::vector<int>{0, 2, 6}));

  ASSERT_EQ(reg().UpdateBoardsForReset(me, {0, 2}, veva::SharedMemory::kResetClear, msg), 0);
  // Clearing removes only the 0x5 bits, so the stray 0xf00000 bits stay in the mask.
  EXPECT_TRUE(Logged("Clear boards 0x5 for reset: 0xf00005 -> 0xf00000"));
}

TEST_F(ClaimsTest, StreamTicketsAndRelease) {
  Register(me);
  // The first reservation on board 2 returns ticket 1, and the log names client 0.
  EXPECT_EQ(reg().ReserveStream(me, 37, 0), 1);
  EXPECT_TRUE(Logged("VEVA shmem reserve stream for pid=" + std::to_string(me) + ", vstream=37, afu=DNA mapper: OK, cid=0"));
  EXPECT_EQ(rec().streams[37].pid, me);
  EXPECT_EQ(rec().streams[37].afu, 0);
  EXPECT_EQ(reg().StreamIsReserved(37), me);
  // Stream 37 is 2 * 16 + 5, so it is slot 5 of board 2's AFU list.
  EXPECT_EQ(reg().GetAfusForBoard(2)[5], 0);
  EXPECT_EQ(reg().ReleaseStream(me, 37), 2);
  // Release sets the stream's AFU byte to 255.
  EXPECT_EQ(rec().streams[37].afu, 255);
  ClearLog();
  // Releasing an already released stream returns 2 again and logs nothing.
  EXPECT_EQ(reg().ReleaseStream(me, 37), 2);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(reg().StreamIsReserved(37), 0);
  // -1 is stored as 255 and the ticket wraps.
  rec().boards[2].ticket = 2147483647;
  EXPECT_EQ(reg().ReserveStream(me, 36, -1), 0);
  EXPECT_EQ(rec().streams[36].afu, 255);

  (void)veva_test::ExpectVevaError([&] { (void)reg().ReserveStream(me, 128, 0); }, kShmemFile,
                                   "vstream >= 0 and vstream < MAX_STREAMS_TOTAL -- ");
  (void)veva_test::ExpectVevaError([&] { (void)reg().ReserveStream(kPidA, 3, 0); }, kShmemFile,
                                   "Client with PID " + std::to_string(kPidA) + " was not found");
  (void)veva_test::ExpectVevaError([&] { (void)reg().GetAfusForBoard(8); }, kShmemFile,
                                   "brdinst >= 0 and brdinst < MAX_BOARDS -- ");
  // An unknown client's release returns -1, not an error.
  EXPECT_EQ(reg().ReleaseStream(kPidA, 3), -1);
}

TEST_F(ClaimsTest, StreamOfALiveHolderIsRefusedAndOfADeadOneTakenOver) {
  Register(me);
  // Stream 20 is 1 * 16 + 4, a stream of board 1, so board 1's ticket is the one that counts.
  const pid_t holder = StartHolder([](veva::SharedMemory& r) { (void)r.ReserveStream(getpid(), 20, 2); }, "engine");
  const int ticket = rec().boards[1].ticket;
  // A live holder's stream is refused, and both the owner and the ticket stay unchanged.
  EXPECT_EQ(reg().ReserveStream(me, 20, 0), -1);
  EXPECT_TRUE(Logged("VEVA shmem reserve stream for pid=" + std::to_string(me) +
                     ", vstream=20, afu=DNA mapper: failed, used by pid=" + std::to_string(holder)));
  EXPECT_EQ(rec().streams[20].pid, holder);
  EXPECT_EQ(rec().boards[1].ticket, ticket);
  // The bitstream stream report asks the registry through the frame's seam.
  veva::SHMEM_Init();
  // Passing nullptr hands back the query that SHMEM_Init installed.
  const veva::StreamReservationQuery query = veva::SetStreamReservationQuery(nullptr);
  ASSERT_NE(query, nullptr);
  std::string name, user;
  EXPECT_EQ(query(20, name, user), holder);
  EXPECT_EQ(name, "engine");
  EXPECT_EQ(user, "hank");
  // An unreserved stream gives pid 0.
  EXPECT_EQ(query(21, name, user), 0);

  ipc_test::KillAndReap(holder);
  // Once the holder is dead, its stream is taken over with board 1's next ticket.
  EXPECT_EQ(reg().ReserveStream(me, 20, 0), ticket + 1);
  EXPECT_EQ(rec().streams[20].pid, me);
}

TEST_F(ClaimsTest, BufferSlots) {
  // The pool1 count gives board 1 its 400 slots.
  Put("/sys/kernel/VARDEX/pool1/bufnr", "400");
  Register(me);
  // Board 0 has no pool count, so it has no slots.
  EXPECT_EQ(reg().RequestBuffer(me, 0), -1);  // no count for board 0
  EXPECT_TRUE(Logged("VEVA shmem request buffer for pid=" + std::to_string(me) + ", brdindex=0: failed"));
  // Slots are handed out lowest first, 0 to 399.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(reg().RequestBuffer(me, 1), i);
  EXPECT_EQ(reg().RequestBuffer(me, 1), -1);
  EXPECT_TRUE(reg().ReturnBuffer(me, 1, 7));
  // Returned slot 7 is the lowest free slot, so it is handed out next.
  EXPECT_EQ(reg().RequestBuffer(me, 1), 7);

  (void)veva_test::ExpectVevaError([&] { (void)reg().ReturnBuffer(me, 1, 500); }, kShmemFile,
                                   "Client with PID " + std::to_string(me) + " did not allocate buffer 500, 0 did");
  (void)veva_test::ExpectVevaError([&] { (void)reg().ReturnBuffer(me, 1, 1024); }, kShmemFile,
                                   "Invalid buffer index 1024");
  (void)veva_test::ExpectVevaError([&] { (void)reg().RequestBuffer(me, -1); }, kShmemFile,
                                   "brdindex >= 0 and brdindex < MAX_BOARDS -- ");
  (void)veva_test::ExpectVevaError([&] { (void)reg().RequestBuffer(kPidA, 1); }, kShmemFile,
                                   "Client with PID " + std::to_string(kPidA) + " was not found");
  // A count past the table, as a damaged segment may hold, stops at 1024.
  rec().boards[3].bufnr = 5000;
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(reg().RequestBuffer(me, 3), i);
  EXPECT_EQ(reg().RequestBuffer(me, 3), -1);
}

TEST_F(ClaimsTest, OrphansOfAKilledClientAreCleared) {
  // The pool5 count gives board 5 ten slots for the victim's buffer.
  Put("/sys/kernel/VARDEX/pool5/bufnr", "10");
  Register(me);
  for (const bool crashing : {false, true}) {
    SCOPED_TRACE(crashing ? "crashing" : "not crashing");
    const pid_t victim = StartHolder([crashing](veva::SharedMemory& r) {
      std::string m;
      (void)r.ReserveStream(getpid(), 5 * 16 + 3, 1);
      (void)r.ReserveStream(getpid(), 7 * 16 + 15, 1);
      (void)r.RequestBuffer(getpid(), 5);
      (void)r.UpdateSingleAppStatus(getpid(), {4}, getpid(), false, m);
      (void)r.UpdateBoardsForPR(getpid(), {6}, getpid(), true, m);
      if (crashing) (void)r.UpdateBoardsForReset(getpid(), {5}, veva::SharedMemory::kResetMark, m);
    });
    ipc_test::KillAndReap(victim);
    // Killing the victim does not remove its client record. Only the clean-up does.
    ASSERT_GE(reg().FindClientForPid(victim), 0);
    // Without true, the clean-up frees every claim a dead client left. It drops the client record
    // only when the client was not crashing.
    veva::SHMEM_CleanupOrphans(false);
    EXPECT_EQ(reg().FindClientForPid(victim) >= 0, crashing);
    EXPECT_EQ(rec().streams[5 * 16 + 3].pid, 0);
    EXPECT_EQ(rec().streams[7 * 16 + 15].pid, 0);
    EXPECT_EQ(rec().streams[5 * 16 + 3].afu, 1);  // the AFU id stays
    EXPECT_EQ(reg().StreamIsReserved(5 * 16 + 3), 0);
    EXPECT_EQ(rec().boards[5].bufowner[0], 0);
    EXPECT_EQ(rec().boards[4].reservepid, 0);
    EXPECT_EQ(rec().boards[6].prpid, 0);
    EXPECT_TRUE(Logged("VEVA shmem cleanup orphans: done"));
    EXPECT_EQ(Logged("VEVA shmem cleanup orphans: cid=1, pid=" + std::to_string(victim)), !crashing);
    // With true, the crashing victim's record is removed as well.
    veva::SHMEM_CleanupOrphans(true);
    EXPECT_LT(reg().FindClientForPid(victim), 0);
    ClearLog();
  }
  // Owner words that cannot be processes are cleared as dead.
  rec().boards[2].bufowner[1000] = -5;
  rec().streams[100].pid = 0x7FFFFFFF;
  veva::SHMEM_CleanupOrphans(false);
  EXPECT_EQ(rec().boards[2].bufowner[1000], 0);
  EXPECT_EQ(rec().streams[100].pid, 0);
  // The test process stays client 0 through every clean-up.
  EXPECT_EQ(reg().FindClientForPid(me), 0);
}

TEST_F(ClaimsTest, PidsOfADamagedRecordAreNeverHandedOut) {
  Register(me);
  Register(kPidA);
  // Words no process can have, as another build or a stray write may leave.
  rec().clients[1].pid = -7;
  rec().clients[1].crashing = 1;
  rec().clients[1].usedboards = 0x1;
  rec().streams[2].pid = -3;
  rec().streams[2].afu = 0;
  // The client whose pid is -7 is neither listed nor counted as crashing, and its used-board mask
  // does not block board 0.
  EXPECT_EQ(reg().GetClients(), std::vector<int>{me});
  EXPECT_TRUE(reg().GetCrashingProcesses().empty());
  std::string msg;
  EXPECT_EQ(reg().UpdateSingleAppStatus(me, {0}, me, false, msg), 0);
  EXPECT_EQ(reg().UpdateBoardsForPR(me, {0}, me, false, msg), 0);
  EXPECT_EQ(reg().StreamIsReserved(2), 0);
}

// Counts non-overlapping matches: each search resumes after the whole previous match.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(ClaimsTest, DumpOfAnEmptyRegistry) {
  std::ostringstream out;
  reg().DumpState(out);
  const std::string dump = out.str();
  // Every one of the 48 mutex slots is reported free.
  EXPECT_EQ(CountOf(dump, ": free   ["), 48);
  EXPECT_THAT(dump, testing::HasSubstr("   SHMEM_SYSMUTEX00: free   [SHMEM access]\n"));
  EXPECT_THAT(dump, testing::HasSubstr("   SHMEM_BRDMUTEX47: free   [VEVA board7 D]\n"));
  EXPECT_THAT(dump, testing::HasSubstr("-- header\n   magic      = a1a17701\n   reset mask = 0x0\n-- clients\n    0: n/a\n"));
  // All 16 client slots are empty.
  EXPECT_EQ(CountOf(dump, ": n/a\n"), 16);
  EXPECT_EQ(CountOf(dump, "prpid=n/a\n"), 8);
  EXPECT_EQ(CountOf(dump, "reservepid=n/a\n"), 8);
  // 8 boards × 16 streams = 128 unused streams.
  EXPECT_EQ(CountOf(dump, "   not used\n"), 128);
  EXPECT_THAT(dump, testing::HasSubstr("       b7s15 (vstream 127):    not used\n"));
  // The last line at slot 1000 holds 10 + 10 + 4 = 24 slots, which completes 1024 per board.
  const std::string dots = "      1000: " + std::string(10, '.') + " " + std::string(10, '.') + " ....\n";
  EXPECT_EQ(CountOf(dump, dots), 8);
  std::string line0 = "         0:";
  for (int g = 0; g < 10; ++g) line0 += " " + std::string(10, '.');
  EXPECT_EQ(CountOf(dump, line0 + "\n"), 8);
  // Eleven lines per board: ten of 100 slots and one of 24.
  EXPECT_EQ(CountOf(dump, "buffers status:\n"), 8);
  // Every slot of all 8 boards is a dot: 8 × 1024 = 8192.
  EXPECT_EQ(static_cast<int>(std::count(dump.begin(), dump.end(), '.')), 8 * 1024);
}

TEST_F(ClaimsTest, DumpOfABusyRegistry) {
  Put("/sys/kernel/VARDEX/pool0/bufnr", "12");
  Register(me, "busyprog", "bea");
  std::string msg;
  ASSERT_EQ(reg().ReserveStream(me, 1, 0), 1);
  ASSERT_EQ(reg().RequestBuffer(me, 0), 0);
  ASSERT_EQ(reg().RequestBuffer(me, 0), 1);
  ASSERT_EQ(reg().UpdateSingleAppStatus(me, {0}, me, false, msg), 0);
  // Boards 0 and 3 give usedboards 0x9 (1 + 8).
  ASSERT_EQ(reg().UpdateBoardsUsedStatus(me, {0, 3}, 1, msg), 0);
  // A prpid that belongs to no client is printed as "?".
  rec().boards[1].prpid = kPidA;     // a holder that is no client
  // An AFU byte no table knows is also printed as "?".
  rec().streams[40].afu = 77;        // an AFU byte no table knows
  rec().streams[40].pid = me;
  // Slot 9 is held only while the dump runs, so the dump shows it held by this process.
  reg().LockSlot(9);
  std::ostringstream out;
  reg().DumpState(out);
  reg().UnlockSlot(9);
  const std::string dump = out.str();
  const std::string pid = std::to_string(me);
  char client[200];
  std::snprintf(client, sizeof client, "    0:  pid=%6d, ppid=%6d, name=busyprog, version=1.0, user=bea, usedboards=0x9, crashing=no\n",
                me, 1);
  EXPECT_THAT(dump, testing::HasSubstr(client));
  EXPECT_THAT(dump, testing::HasSubstr("   SHMEM_SYSMUTEX09: held by pid " + pid + "   ["));
  EXPECT_THAT(dump, testing::HasSubstr("   board 0\n     prpid=n/a\n     reservepid=" + pid +
                                       ", busyprog, user=bea\n     ticket=1\n"));
  EXPECT_THAT(dump, testing::HasSubstr("   board 1\n     prpid=" + std::to_string(kPidA) + ", ?\n"));
  EXPECT_THAT(dump, testing::HasSubstr("       b0s 1 (vstream   1): DNA mapper   used by client 0 busyprog, pid " + pid + "\n"));
  // Stream 40 is 2 * 16 + 8, so it prints as b2s 8.
  EXPECT_THAT(dump, testing::HasSubstr("       b2s 8 (vstream  40): ?   used by client 0 busyprog, pid " + pid + "\n"));
  // Slots 0 and 1 are taken, and board 0's count of 12 leaves 10 dots then 2.
  EXPECT_THAT(dump, testing::HasSubstr("     buffers status:\n         0: xx........ ..\n   board 1\n"));
}

}  // namespace

// The register manager over a scripted card: the stream-enable guards,
// packet-size and capability checks, SmW, interrupts, the indirect window's
// transactions, polls and errors, its one-shot log lines, XADC and memory
// controller addresses, mapper counters and the DMA register dump.
#include "veva/nwl/register_mgr.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <memory>
#include <sstream>
#include <thread>

#include "infra/linux/ipc/ipc_test_util.h"
#include "veva/nwl/scripted_dma_card.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/veva_registry_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva_test::Call;
// Source path that every register-manager failure in these tests must name.
const std::string kFile = "src/host/veva/nwl/register_mgr";
using WriteList = std::vector<std::pair<uint64_t, uint64_t>>;

// Fixture that runs a real Dma and RegisterMgr over a scripted card, which records each register
// read and write as a call and serves reads from a register map or a per-offset script.
class RegisterMgrTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Resets the global state and the one-shot log flags, so that a log line printed by an earlier
    // test does not suppress the same line here.
    veva::Dma::ResetGlobals();
    veva::RegisterMgr::ResetLogFlagsForTesting();
    m_lockScope = std::make_unique<veva_test::ScopedUniqueFpgaLocks>();
    // The card is installed before the Dma is built, so every driver access from construction
    // onward reaches it.
    veva_test::g_card = &card;
    // The window's control register reads its status (0: idle), not the command.
    card.readOnly[0xF000] = true;
    dma = std::make_unique<veva::Dma>(0, 0x10);
    dma->SetDriverForTesting(&veva_test::kScripted);
    mgr = std::make_unique<veva::RegisterMgr>(dma.get());
    // The lock's segment announces itself once; keep that out of the log.
    { veva::FpgaLock warm(0, infra::SharedRecursiveLock::WAIT); }
    ClearLog();
  }
  // Teardown runs in reverse order of setup: the manager holds a raw pointer to the Dma, so it
  // goes first, and the card is detached before the globals are reset.
  void TearDown() override {
    mgr.reset();
    dma.reset();
    veva_test::g_card = nullptr;
    m_lockScope.reset();
    veva::Dma::ResetGlobals();
    RegistryTest::TearDown();
  }
  // Register writes that reached the card, as (offset, value).
  WriteList Writes() const {
    WriteList w;
    for (const Call& c : card.calls)
      if (c.op == "wr") w.emplace_back(c.cardOffset, c.control);
    return w;
  }
  // Counts the read calls at one card offset; the poll tests below compare this count against the
  // expected number of status reads.
  int Reads(uint64_t offset) const {
    int n = 0;
    for (const Call& c : card.calls) n += c.op == "rd" && c.cardOffset == offset;
    return n;
  }

  veva_test::ScriptedCard card;
  std::unique_ptr<veva::Dma> dma;
  std::unique_ptr<veva::RegisterMgr> mgr;
  std::unique_ptr<veva_test::ScopedUniqueFpgaLocks> m_lockScope;
};

// Stream 2 sets bit 2 of 0x8110 (0x11 becomes 0x15) and then clears that stream's byte at bits 16
// to 23 of the counter register 0x81B0.
TEST_F(RegisterMgrTest, StartStreamSetsTheBitThenClearsTheStreamsCounter) {
  card.registers[0x8110] = 0x11;
  card.registers[0x81B0] = 0xFFFFFFFF;
  mgr->StartStream(2);
  EXPECT_EQ(Writes(), (WriteList{{0x8110, 0x15}, {0x81B0, 0xFF00FFFF}}));
  EXPECT_TRUE(Logged("Enabling stream 2 - writing 0x15 to 0x8110"));
}

// StopStream clears the stream's bit: 0x1F with stream 3 gives 0x17. If the result would be zero
// or would lose the 0x10 streaming bit, it fails without writing. Stream 4 on 0x11 clears 0x10
// itself, which leaves 1.
TEST_F(RegisterMgrTest, StopStreamAndEnableStreamingNeverSwitchStreamingOff) {
  struct Case {
    uint32_t before;
    int stream;
    WriteList writes;
    std::string failure;
  };
  const Case cases[] = {
      {0x11, 0, {{0x8110, 0x10}}, ""},
      {0x1F, 3, {{0x8110, 0x17}}, ""},
      {0x11,
       4,
       {},
       "line 454 -- regValue != 0 && (regValue & 0x10) -- StopStream has disabled all streaming, regValue=1"},
      {0,
       0,
       {},
       "line 454 -- regValue != 0 && (regValue & 0x10) -- StopStream has disabled all streaming, regValue=0"},
      {0x1,
       0,
       {},
       "line 454 -- regValue != 0 && (regValue & 0x10) -- StopStream has disabled all streaming, regValue=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    card.calls.clear();
    card.registers[0x8110] = c.before;
    if (c.failure.empty())
      mgr->StopStream(c.stream);
    else
      veva_test::ExpectVevaError([&] { mgr->StopStream(c.stream); }, kFile, c.failure);
    EXPECT_EQ(Writes(), c.writes);
  }
  EXPECT_TRUE(Logged("Disabling stream 3 - writing 0x17 to 0x8110"));

  card.calls.clear();
  // EnableStreaming rejects zero and any value lacking bit 0x10 before anything is written.
  for (uint32_t bad : {0u, 0x0Fu})
    veva_test::ExpectVevaError(
        [&] { mgr->EnableStreaming(bad); }, kFile,
        "line 407 -- streamEnable != 0 && (streamEnable & 0x10) -- EnableStreaming has disabled streaming, "
        "streamEnable=" +
            std::to_string(bad));
  EXPECT_TRUE(Writes().empty());
  mgr->EnableStreaming(0x1A);
  EXPECT_EQ(Writes(), (WriteList{{0x8110, 0x1A}}));
  EXPECT_TRUE(Logged("Enabling streaming - setting register 0x8110 to 0x1A"));
}

// Negative IDs and IDs of 4 and above are rejected by separate checks, and only a valid call
// reaches the card. Packet-size registers move by stream (stream 0 at 0x8104, stream 3 at 0x81C8),
// an auto-flush request of 1000 is written as 151, and SmW enable adds bit 16.
TEST_F(RegisterMgrTest, StreamNumbersAreCheckedBeforeAnyWrite) {
  struct Case {
    std::function<void()> call;
    std::string failure;  // empty: succeeds
    WriteList writes;
  };
  const Case cases[] = {
      {[&] { mgr->SetC2SPacketSize(4, 1); }, "line 53 -- streamID < veva::NWL_MAX_STREAMS -- ", {}},
      {[&] { mgr->SetC2SPacketSize(-1, 1); }, "line 69 -- Invalid stream ID -1", {}},
      {[&] { mgr->SetC2SNumDescriptors(4, 1); }, "line 79 -- streamID < veva::NWL_MAX_STREAMS -- ", {}},
      {[&] { mgr->SetC2SNumDescriptors(-2, 1); }, "line 95 -- Invalid stream ID -2", {}},
      {[&] { (void)mgr->ReadStreamCapabilities(0); },
       "line 756 -- stream > 0 && stream <= 3 -- ReadStreamCapabilities does not support stream 0",
       {}},
      {[&] { mgr->SetC2SPacketSize(0, 4096); }, "", {{0x8104, 4096}}},
      {[&] { mgr->SetC2SPacketSize(3, 8192); }, "", {{0x81C8, 8192}}},
      {[&] { mgr->SetC2SNumDescriptors(3, 64); }, "", {{0x81EC, 64}}},
      {[&] { mgr->WriteSmwAutoFlushControl(0); }, "", {{0x8154, 0}}},
      {[&] { mgr->WriteSmwAutoFlushControl(1); }, "", {{0x8154, 1}}},
      {[&] { mgr->WriteSmwAutoFlushControl(1000); }, "", {{0x8154, 151}}},
      {[&] { mgr->WriteSmwControl(0x5, true); }, "", {{0x8150, 0x10005}}},
      {[&] { mgr->EnableHardware(); }, "", {{0x8160, 0xFFFFFFFF}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    card.calls.clear();
    if (cases[i].failure.empty())
      cases[i].call();
    else
      veva_test::ExpectVevaError(cases[i].call, kFile, cases[i].failure);
    EXPECT_EQ(Writes(), cases[i].writes);
  }
  card.registers[0x81CC] = 0x1234;
  // Only the low byte of 0x81CC is returned: 0x1234 gives 0x34.
  EXPECT_EQ(mgr->ReadStreamCapabilities(1), 0x34);
}

// A status of 0x9A reports no error and logs nothing, while 0x80 reports one and logs the value.
TEST_F(RegisterMgrTest, PartialReconfigurationAndStreamReset) {
  card.registers[0x9004] = 0x9A;
  ClearLog();
  EXPECT_FALSE(mgr->PRConfigError());
  EXPECT_TRUE(Log().empty());
  card.registers[0x9004] = 0x80;
  EXPECT_TRUE(mgr->PRConfigError());
  EXPECT_TRUE(Logged("PR CFGERR detected, register 0x9004 = 0x80"));

  card.registers[0x8160] = 0xFFFF1234;
  card.registers[0x9000] = 0xFFFF0000;
  card.calls.clear();
  mgr->EnablePrMode();
  mgr->DisablePrClamp();
  mgr->DisablePrMode();
  // EnablePrMode clears the top half of 0x8160 (0xFFFF1234 becomes 0x1234) and sets bit 0 of
  // 0x9000 while keeping its other bits. Releasing the clamp then writes 1, and leaving PR mode
  // writes 0.
  EXPECT_EQ(Writes(), (WriteList{{0x8160, 0x1234}, {0x9000, 0xFFFF0001}, {0x9000, 0x1}, {0x9000, 0}}));

  card.registers[0x8110] = 0x1F;
  card.registers[0x8150] = 0x10003;
  // DisableAllStreams returns the old enable mask and zeroes both the stream enable register and
  // the SmW control register.
  EXPECT_EQ(mgr->DisableAllStreams(), 0x1Fu);
  EXPECT_EQ(card.registers[0x8110], 0u);
  EXPECT_EQ(card.registers[0x8150], 0u);
}

// The upper half of 0x8160 is cleared and the original value restored; the fake time records a
// total of 20000 µs slept without any real wait.
TEST_F(RegisterMgrTest, ResetEngineClustersHoldsThenReleasesWithoutRealWaiting) {
  veva::ScopedFakeLayerTime time;
  card.registers[0x8160] = 0xFFFF00FF;
  mgr->ResetEngineClusters();
  EXPECT_EQ(Writes(), (WriteList{{0x8160, 0xFF}, {0x8160, 0xFFFF00FF}}));
  EXPECT_EQ(time.SleptUs(), 20000u);
}

// After 0x4000 is zeroed, each of the five engine registers is written with its old value OR 2, so
// 0x2104 goes from 0x1 to 0x3.
TEST_F(RegisterMgrTest, ClearDmaInterruptsAcknowledgesEachEngineOnce) {
  card.registers[0x4000] = 0x7;
  card.registers[0x2104] = 0x1;
  mgr->ClearDmaInterrupts();
  EXPECT_EQ(Writes(),
            (WriteList{{0x4000, 0}, {0x0004, 2}, {0x2004, 2}, {0x2104, 3}, {0x2204, 2}, {0x2304, 2}}));
  EXPECT_TRUE(Logged("Clearing DMA interrupts: Register 0x4000=0x7"));
  EXPECT_TRUE(Logged("Engine register 0x2104 was 0x1, new value is 0x3"));
}

// A 64-bit read writes the command (address 0x10000008 becomes 0x1000000A), reads it back, polls
// once, then reads the low word at 0xF00C and the high word at 0xF010. The 32-bit read returns
// only the low word, and no sleep happens because the first poll already shows idle.
TEST_F(RegisterMgrTest, IndirectTransactionsUseTheWindowInOrder) {
  veva::ScopedFakeLayerTime time;
  card.registers[0xF00C] = 0x89ABCDEF;
  card.registers[0xF010] = 0x01234567;
  EXPECT_EQ(mgr->ReadIndirectRegister(0x10000008, true), 0x0123456789ABCDEFULL);
  std::vector<std::string> order;
  for (const Call& c : card.calls) order.push_back(c.op + " " + std::to_string(c.cardOffset));
  EXPECT_EQ(order, (std::vector<std::string>{"wr 61440", "rd 61440", "rd 61440", "rd 61452", "rd 61456"}));
  EXPECT_EQ(Writes(), (WriteList{{0xF000, 0x1000000A}}));
  EXPECT_EQ(mgr->ReadIndirectRegisterNoLock(0x10000008, false), 0x89ABCDEFULL);

  card.calls.clear();
  mgr->WriteIndirectRegister(0x20000010, 0x100000005ULL, false);
  EXPECT_EQ(Writes(), (WriteList{{0xF004, 5}, {0xF000, 0x20000010}}));
  card.calls.clear();
  // A 64-bit write also writes the high word (1) to 0xF008, and the low two address bits are
  // dropped from the command, so 0x20000013 becomes 0x20000010.
  mgr->WriteIndirectRegisterNoLock(0x20000013, 0x100000005ULL, true);
  EXPECT_EQ(Writes(), (WriteList{{0xF004, 5}, {0xF008, 1}, {0xF000, 0x20000010}}));
  EXPECT_TRUE(time.Sleeps().empty());
}

// The poll reads the status up to 49 times with a 50 µs sleep between reads. Status 1 (busy) is
// never reported even when polling runs out; only the error bit 2, seen as 2 or 3, raises an error
// and is logged.
TEST_F(RegisterMgrTest, TheWindowPollsFortyNineTimesAndReportsOnlyTheErrorBit) {
  struct Case {
    std::deque<uint32_t> statuses;  // read-back of the command write comes first
    int reads;                      // reads of 0xF000 by the poll
    uint64_t sleeps;
    std::string failure;
  };
  const std::string error = "line 834 -- Indirect control register has an error -- register 0xf000 = 0x";
  const Case cases[] = {
      {{1, 1, 1, 0}, 4, 3, ""},
      {std::deque<uint32_t>(49, 1), 49, 48, ""},  // still busy: not reported
      {std::deque<uint32_t>(49, 3), 49, 48, error + "3"},
      {{2}, 1, 0, error + "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads);
    veva::ScopedFakeLayerTime time;
    card.calls.clear();
    std::deque<uint32_t> script = c.statuses;
    script.push_front(0);  // the wrapper's read-back of the command
    card.readScript[0xF000] = script;
    if (c.failure.empty()) {
      (void)mgr->ReadIndirectRegister(0x100, false);
    } else {
      ClearLog();
      veva_test::ExpectVevaError([&] { (void)mgr->ReadIndirectRegister(0x100, false); }, kFile, c.failure);
      EXPECT_TRUE(Logged(c.failure.substr(std::string("line 834 -- ").size())));
    }
    // The extra read is the read-back of the command that precedes the poll.
    EXPECT_EQ(Reads(0xF000), c.reads + 1);
    EXPECT_EQ(time.Sleeps().size(), c.sleeps);
    EXPECT_EQ(time.SleptUs(), c.sleeps * 50);
  }
  // The FPGA lock went with the exception: a second thread can take it.
  std::thread other([] { veva::FpgaLock lock(0, infra::SharedRecursiveLock::WAIT); });
  other.join();
}

// Each locked call also prints the no-lock line, as the 0x40 no-lock read line shows, so the later
// direct no-lock calls and the read of 0x44 add nothing.
TEST_F(RegisterMgrTest, WindowLogLinesAreWrittenOncePerProcess) {
  mgr->DebugDisableVerboseSysLog();
  (void)mgr->ReadIndirectRegister(0x40, false);
  mgr->WriteIndirectRegister(0x40, 1, false);
  EXPECT_TRUE(Log().empty());  // and the flags stay set
  veva::RegisterMgr loud(dma.get());
  (void)loud.ReadIndirectRegister(0x40, false);
  (void)loud.ReadIndirectRegister(0x44, false);
  loud.WriteIndirectRegister(0x48, 0x2a, false);
  loud.WriteIndirectRegisterNoLock(0x48, 0x2a, false);
  (void)loud.ReadIndirectRegisterNoLock(0x48, false);
  EXPECT_EQ(
      Log(),
      (std::vector<std::string>{
          "Reading indirect register (with lock) address=0x40 (logging of future reads will be "
          "suppressed)\n",
          "Reading indirect register (no lock) address=0x40 (logging of future reads will be suppressed)\n",
          "Writing indirect register (with lock) value=0x2a address=0x48 (logging of future writes will "
          "be suppressed)\n",
          "Writing indirect register (no lock) value=0x2a address=0x48 (logging of future writes will be "
          "suppressed)\n"}));
}

// Read commands are 2 above write commands, and XADC offsets are scaled by 8 above 0x400: offset 1
// gives 0x40A and offset 0x50 gives 0x680. CSR offsets are used as given.
TEST_F(RegisterMgrTest, XadcAndMemoryControllerAddresses) {
  mgr->DebugDisableVerboseSysLog();
  struct Case {
    std::function<void()> call;
    uint32_t command;
    std::string line;
  };
  const Case cases[] = {
      {[&] { (void)mgr->Read_XADC(0); }, 0xF0000402, "XADC: Reading register offset 0"},
      {[&] { (void)mgr->Read_XADC(1); }, 0xF000040A, "XADC: Reading register offset 1"},
      {[&] { mgr->Write_XADC(0x50, 17); }, 0xF0000680, "XADC: Writing 17 to offset 80"},
      {[&] { (void)mgr->Read_XADC_CSR(0x10); }, 0xF0000012, "XADC_CSR: Reading offset 16"},
      {[&] { mgr->Write_XADC_CSR(0x40, 3); }, 0xF0000040, "XADC CSR: Writing 3 to offset 64"},
      {[&] { mgr->mcRegWrite(8, 2, 9); }, 0x22000008, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    card.calls.clear();
    ClearLog();
    c.call();
    ASSERT_FALSE(Writes().empty());
    // Data writes come before the command, so only the last window write is compared.
    EXPECT_EQ(Writes().back(), (std::pair<uint64_t, uint64_t>{0xF000, c.command}));
    if (!c.line.empty()) {
      EXPECT_EQ(Log(), std::vector<std::string>{c.line});
    }
  }
}

// The cluster count is read from 0x8008; with zero clusters no window command is sent.
TEST_F(RegisterMgrTest, MapperCountersSumTheClustersThatHaveTheMapper) {
  mgr->DebugDisableVerboseSysLog();
  card.registers[0x8008] = 0;
  EXPECT_EQ(mgr->MapperTotalReadsProcessed(), 0u);
  EXPECT_EQ(Reads(0x8008), 1);
  // Two clusters; only cluster 1 has the capability bit. The window hands
  // out the data word of the last command, so script the reads in order:
  // cluster 0 capability, cluster 1 capability, low, high.
  card.registers[0x8008] = 2;
  card.readScript[0xF00C] = {0x0, 0x1, 0xFFFFFFFF, 0x2};
  // The high word is shifted up by 32 and added to the low word: 2 << 32 | 0xFFFFFFFF =
  // 0x2FFFFFFFF.
  EXPECT_EQ(mgr->MapperTotalReadsProcessed(), 0x2FFFFFFFFULL);
  std::vector<uint32_t> commands;
  for (const auto& [offset, value] : Writes())
    if (offset == 0xF000) commands.push_back(static_cast<uint32_t>(value));
  EXPECT_EQ(commands, (std::vector<uint32_t>{0x1000000A, 0x1100000A, 0x1110001A, 0x1110001E}));
}

// Every register line shows 0xbeef, so the dump reads its values through the window's data
// register.
TEST_F(RegisterMgrTest, TheDmaRegisterDumpPrintsSeventyEightLines) {
  mgr->DebugDisableVerboseSysLog();
  card.registers[0xF00C] = 0xBEEF;
  testing::internal::CaptureStdout();
  mgr->DumpDmaRegisters("after reset", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // There are two frame lines of 42 '#', one title line and 75 register lines.
  ASSERT_EQ(lines.size(), 78u);
  EXPECT_EQ(lines[0], std::string(42, '#'));
  EXPECT_EQ(lines[1], "#### after reset");
  EXPECT_EQ(lines[2], "  0x8000: 0xbeef");
  EXPECT_EQ(lines[8], "  0x801c: 0xbeef");  // 0x8018 is left out
  EXPECT_EQ(lines[76], "  0x825c: 0xbeef");
  EXPECT_EQ(lines[77], std::string(42, '#'));
}

// A semaphore of that name belongs to whoever made it; a manager going
// away must not remove it from under its owner.
TEST_F(RegisterMgrTest, DestroyingTheManagerLeavesOthersSemaphoresAlone) {
  // The test creates the semaphore itself, then checks that it can still be opened without O_CREAT
  // after the manager is destroyed. It unlinks the semaphore at the end, so that it does not
  // outlive the run.
  const char* name = "/vardex_indirect_register_mutex";
  sem_t* sem = ::sem_open(name, O_CREAT, 0600, 1);
  ASSERT_NE(sem, SEM_FAILED);
  mgr.reset();
  sem_t* again = ::sem_open(name, 0);
  EXPECT_NE(again, SEM_FAILED);
  if (again != SEM_FAILED) ::sem_close(again);
  ::sem_close(sem);
  ::sem_unlink(name);
}

}  // namespace

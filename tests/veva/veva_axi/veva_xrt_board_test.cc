/*
 * Tests for BoardXrt against a simulated card: a SimCard holds the registers and engine words, and
 * a RuntimeCard wraps it, counting device opens, contexts, image loads and buffer syncs. A probe
 * function reports the device count, and a shell script under the test root prints the query
 * output. The fixtures build on one another: XrtBoardTest prepares the device; XrtImageTest adds a
 * board and its bitstream path; XrtConfigTest makes RoutedXrt boards with a preset stream table;
 * XrtDetectTest writes engine descriptors into indirect space; XrtMemoryTest and XrtSendConfigTest
 * add managed boards. A test that attaches registers its process and hands the board to
 * BoardManager, which owns it from then on; TearDown stops the manager before the runtime card is
 * released.
 */
#include "veva/veva_axi/xrt/veva_xrt_board.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_packet.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/dma/runtime_buffer_objects.h"
#include "veva/internal/system_bridge.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/connection/veva_connection.h"
#include "veva/veva_afu.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/veva_axi/xrt/card/runtime_device_card.h"
#include "veva/veva_time.h"

namespace {

using testing::HasSubstr;
using veva::BoardXrt;
using veva_test::CaptureVevaError;
using veva_test::ExpectVevaError;

// Unit prefix that every expected VEVA error is matched against.
const std::string kUnit = "src/host/veva/veva_axi/veva_xrt_board";
// Thirty-six characters; the loaded-image test expects the context id built from it to start with
// byte 0x01 and end with 0xef, so the board turns the hex text into 16 bytes.
const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";
// Default board flags for Make and Routed.
constexpr int kHardware = 0x10;
// Flags that make the board act as inside the reset tool: it logs "vardex_reset detected" and runs
// the engine reset instead of skipping it.
constexpr int kResetCall = 0x50;

// Device count the probe reports; a test sets it to 0 to make construction fail, and SetUp puts it
// back to 1.
unsigned g_devices = 1;
// Installed as the XRT probe, so the board sees whatever g_devices holds at construction.
unsigned Devices() { return g_devices; }

class XrtBoardTest : public veva_layer_test::LayerTest {
 protected:
  // Order matters: the layer base first, then the probe, then the RuntimeCard over card, and last
  // the default query output, which every construction reads.
  void SetUp() override {
    LayerTest::SetUp();
    // A test that set zero devices must not leak that count into the next one.
    g_devices = 1;
    // The returned probe is kept and restored in TearDown.
    m_previousProbe = veva::system_bridge::SetXrtProbeForTesting(&Devices);
    runtime = std::make_unique<veva::RuntimeCard>(card);
    // Default output carries the "Xclbin UUID" header followed by kUuid on the next line, so a
    // board made without further setup opens a context.
    Query("Xclbin UUID\n" + kUuid + "\n");
  }
  // Teardown runs in reverse order of setup, and the query tool and card stay in place until the
  // boards are gone.
  void TearDown() override {
    // Boards the manager holds close their device before the card goes.
    veva::BoardManager::Stop();
    // DMA buffers are released after the boards that used them and before the runtime card goes.
    veva::DmaPool::Shutdown();
    // Resetting explicitly, rather than relying on member destruction, keeps the runtime card
    // alive until the pool has shut down.
    runtime.reset();
    (void)veva::system_bridge::SetXrtProbeForTesting(m_previousProbe);
    LayerTest::TearDown();
  }
  // The query tool: a script that prints `output`.
  void Query(const std::string& output) {
    // The tool path lies under root(), so cutting root().size() characters gives the relative path
    // Put expects; the script only cats the data file, so changing the output means rewriting that
    // file.
    const std::string tool = veva::PlatformPaths::Instance().XrtQueryTool();
    const std::string data = tool + ".out";
    // exec cat replaces the shell, so the board reads exactly the bytes of the data file.
    Put(tool.substr(root().size()), "#!/bin/sh\nexec cat '" + data + "'\n");
    Put(data.substr(root().size()), output);
    // Without the execute bit the tool cannot run; a failed ASSERT here returns only from Query,
    // not from the test.
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  // Device index 0 and a null third argument; flags default to the hardware flag.
  std::unique_ptr<BoardXrt> Make(int flags = kHardware) { return std::make_unique<BoardXrt>(0, flags, nullptr); }
  // Prefix match: rfind(head, 0) can only match at position 0.
  bool LoggedStarting(const std::string& head) {
    for (const auto& l : Log())
      if (l.rfind(head, 0) == 0) return true;
    return false;
  }

  // The simulated card that register, indirect and memory accesses reach; tests read and seed it
  // directly.
  veva::SimCard card;
  // Created in SetUp over card and reset in TearDown after the boards are stopped.
  std::unique_ptr<veva::RuntimeCard> runtime;

 private:
  // Probe in place before this fixture installed Devices.
  veva::system_bridge::XrtProbe m_previousProbe = nullptr;
};

// ---------------------------------------------------------------- device and identity

TEST_F(XrtBoardTest, NoRuntimeDeviceFailsConstructionWithoutOpeningOne) {
  // With no device the constructor raises on its numDevices check, and no device may be left open
  // after the failure.
  g_devices = 0;
  (void)ExpectVevaError([&] { (void)Make(); }, kUnit, " -- numDevices > 0 -- ");
  EXPECT_EQ(runtime->OpenDevices(), 0);
}

// An open refused by the runtime makes the constructor raise "Unable to open device".
TEST_F(XrtBoardTest, ADeviceThatCannotBeOpenedFailsConstruction) {
  runtime->RefuseOpen(true);
  (void)ExpectVevaError([&] { (void)Make(); }, kUnit, " -- Unable to open device");
}

// SetDeviceInfo {2, 7, 61}: the hardware version combines the first two values as 2 << 16 | 7 =
// 0x20007.
TEST_F(XrtBoardTest, TheLoadedImageIdOpensASharedContextAndDestructionReleasesEverything) {
  runtime->SetDeviceInfo({2, 7, 61});
  {
    auto board = Make();
    // A single shared context is opened on the image id parsed from the query output.
    EXPECT_EQ(runtime->ContextsHeld(), 1);
    const auto id = runtime->LastContextId();
    EXPECT_EQ(id[0], 0x01);
    EXPECT_EQ(id[15], 0xef);
    EXPECT_EQ(board->ConfigGetHwVersion(), 0x20007u);
    EXPECT_TRUE(Log().empty()) << "a good construction logs nothing";
  }
  // Destruction closes both the context and the device.
  EXPECT_EQ(runtime->ContextsHeld(), 0);
  EXPECT_EQ(runtime->OpenDevices(), 0);
}

// Both failures here only warn: the board is still built, but without a context.
TEST_F(XrtBoardTest, WithoutAnImageIdOrWithARefusedContextTheBoardIsStillBuilt) {
  // The output has no "Xclbin UUID" header, so no id is found.
  Query("Platform  u250\nXclbin  none\n");
  {
    auto board = Make();
    EXPECT_TRUE(Logged("Warning: Unable to parse UUID"));
    EXPECT_FALSE(board->HasContextImage());
    EXPECT_EQ(runtime->ContextOpens(), 0);
    EXPECT_EQ(board->ConfigGetHwVersion(), 0u);
  }
  // Without a context, destruction closes only the device.
  EXPECT_EQ(runtime->ContextCloses(), 0) << "no context, so none closed";
  EXPECT_EQ(runtime->Closes(), 1);

  // The id is back, but the runtime refuses contexts with -16, and the board logs that code as a
  // warning.
  Query("Xclbin UUID\n" + kUuid + "\n");
  runtime->RefuseContexts(-16);
  ClearLog();
  auto board = Make();
  EXPECT_TRUE(Logged("Warning: xclOpenContext -16"));
  EXPECT_EQ(runtime->ContextsHeld(), 0);
}

// Removing the script makes running the tool fail; the error carries errno 2, ENOENT.
TEST_F(XrtBoardTest, AQueryToolThatCannotRunFailsWithItsErrno) {
  ASSERT_EQ(::unlink(veva::PlatformPaths::Instance().XrtQueryTool().c_str()), 0);
  (void)ExpectVevaError([&] { (void)Make(); }, kUnit,
                        " -- cmdFile -- Failed to execute command: No such file or directory errno=2");
}

// Reads the id with the static reader straight from a FILE*, with no board involved.
TEST(XrtQueryOutput, TheIdIsTheLineAfterAHeaderAtTheStartOfALine) {
  // 130 characters come before the header on the same line; the reader splits that line, so the
  // header starts a chunk but not a line and must not be taken.
  const std::string longLine = std::string(130, 'x') + "Xclbin UUID\nnot-an-id\n";
  struct Case {
    const char* name;
    std::string output;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"plain", "a\nXclbin UUID\n" + kUuid + "\n", kUuid},
      {"header inside a line split by the reader", longLine, ""},
      {"longer id line cut at 36", "Xclbin UUID\n" + kUuid + "-and-more\n", kUuid},
      {"no header", "nothing here\n", ""},
      {"header at the end", "Xclbin UUID\n", ""},
  };
  for (const auto& c : cases) {
    // A temporary stream holds each case's output, rewound so the reader starts at the beginning.
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.output.c_str(), f);
    std::rewind(f);
    // 36 id characters plus the terminator; an id line longer than 36 is cut to fit.
    char text[37];
    BoardXrt::ReadXclbinIdFromQuery(f, text);
    std::fclose(f);
    EXPECT_EQ(std::string(text), c.id) << c.name;
  }
}

// ConfigQuery prints each key's value, so stdout is captured per key and only checked to contain
// the expected text.
TEST_F(XrtBoardTest, QueryKeysIdentityAndSensor) {
  // The third value, 58, is what the temperature sensor reports below.
  runtime->SetDeviceInfo({1, 0, 58});
  auto board = Make();
  struct Key {
    const char* key;
    const char* value;
  };
  const std::vector<Key> keys = {
      {"board-name", "u250"},         {"hw-ip", "21"},
      {"ip", "21"},                   {"hw-memory-support", "true"},
      {"hw-pr-support", "true"},      {"hw-sensor-support", "true"},
      {"hw-eeprom-support", "false"}, {"hw-flash-support", "false"},
      {"hw-blank-support", "false"},  {"hw-retention-support", "false"},
      {"base-bitstream", "00000000"}, {"hw-bitstream-version", "00000000"},
      {"board-index", "0"},
  };
  for (const auto& k : keys) {
    std::string out;
    testing::internal::CaptureStdout();
    board->ConfigQuery(k.key);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(k.value)) << k.key;
  }
  std::string text;
  EXPECT_TRUE(board->GetSerialNumber(text));
  EXPECT_EQ(text, "XRT-SN0");
  EXPECT_TRUE(board->GetProductNumber(text));
  EXPECT_EQ(text, "XRT-PN0");
  // The chip id is the DNA value printed as 16 upper-case hex digits: 0x00000ABC00000001 gives
  // "00000ABC00000001".
  veva::SimChipInfo chip;
  chip.dna = 0x00000ABC00000001ull;
  card.SetChipInfo(chip);
  EXPECT_TRUE(board->GetChipId(text));
  EXPECT_EQ(text, "00000ABC00000001");
  (void)ExpectVevaError([&] { (void)board->SetSerialNumber("x"); }, kUnit, " -- Not Implemented");
  EXPECT_EQ(board->SensorRead(0), 58);
  // Outputs start at 1 so the test can see that SensorReadSet writes all three: the temperature
  // and two zeros.
  int a = 1, b = 1, c = 1;
  board->SensorReadSet(0, a, b, c);
  EXPECT_EQ(a, 58);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  (void)ExpectVevaError([&] { (void)board->SensorRead(1); }, kUnit, " -- Sensor 1 not supported");
}

// Syncs pass the runtime an offset within the buffer object, found by subtracting the object's
// base address from the memory address: paddr + 0x100 becomes offset 0x100.
TEST_F(XrtBoardTest, SyncsAddressTheMemoryWithinItsBufferObject) {
  auto board = Make();
  // The test owns this host-only buffer object of 8192 bytes and frees it at the end.
  const uint32_t bo = veva::runtime_bo::AllocBO(board->DeviceHandle(), 8192, veva::runtime_bo::kHostOnlyBankFlags);
  uint64_t paddr = 0;
  ASSERT_EQ(veva::runtime_bo::GetBOPaddr(board->DeviceHandle(), bo, paddr), 0);
  // Direction 0 goes to the device and 1 comes from it; the sizes pass through unchanged.
  EXPECT_EQ(board->SyncToDevice(veva::Memory(nullptr, paddr + 0x100, 0x200, -1, bo)), 0);
  EXPECT_EQ(board->SyncFromDevice(veva::Memory(nullptr, paddr, 0x40, -1, bo)), 0);
  const auto syncs = runtime->Syncs();
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].direction, 0);
  EXPECT_EQ(syncs[0].offset, 0x100u);
  EXPECT_EQ(syncs[0].size, 0x200u);
  EXPECT_EQ(syncs[1].direction, 1);
  EXPECT_EQ(syncs[1].offset, 0u);
  (void)ExpectVevaError([&] { (void)board->SyncToDevice(veva::Memory(nullptr, 0, 4, -1, 0x7777)); }, kUnit,
                        " -- propResp == 0 -- ");
  // Freed by the test, since the board never took the object over.
  veva::runtime_bo::FreeBO(board->DeviceHandle(), bo);
}

// ------------------------------------------------------------------- register access

TEST_F(XrtBoardTest, IndirectAccessPollsFiftyTimesAndReportsErrorsAndTimeouts) {
  // Indirect accesses poll the card's control register at 0xF000 until the busy state clears,
  // sleeping 50 us between polls on layer time.
  auto board = Make();
  // Seeds the indirect word the first read returns.
  card.IndirectWrite(0x10123450, 0x55);
  {
    // Fake time records sleeps instead of waiting, so the 49 x 50 us = 2450 us can be checked
    // exactly.
    veva::ScopedFakeLayerTime time;
    // 49 busy polls still succeed within the limit; 50 busy polls use it up and raise a timeout.
    card.SetIndirectBusyPolls(49);
    EXPECT_EQ(board->PciIndirectRead(0x10123450, true), 0x55u);
    EXPECT_EQ(time.SleptUs(), 49u * 50);
    card.SetIndirectBusyPolls(50);
    (void)ExpectVevaError([&] { (void)board->PciIndirectRead(0x10123450, true); }, kUnit,
                          " -- Timeout during last indirect operation -- indirect control register 0xf000 = 0x" +
                              [&] {
                                char t[16];
                                // The message shows the control word as the card holds it with bit
                                // 0 set.
                                std::snprintf(t, sizeof t, "%x", card.Read(0xF000) | 1u);
                                return std::string(t);
                              }());
    // Cleared before the fake time ends, so later accesses answer at once.
    card.SetIndirectBusyPolls(0);
  }
  // An indirect command that fails is both raised and logged, with the address printed as eight
  // hex digits and the control word 0x2.
  card.FailNextIndirectCommand();
  (void)ExpectVevaError([&] { (void)board->PciIndirectRead(0x123453, true); }, kUnit,
                        " -- Access to indirect register 0x00123453 caused an error -- control register 0xf000 = 0x2");
  EXPECT_TRUE(LoggedStarting("Access to indirect register 0x00123453 caused an error"));
  // A 64-bit indirect write puts the low word at the address and the high word 4 bytes above it;
  // the 64-bit read joins them back.
  board->PciIndirectWrite64(0x10000010, 0x1122334455667788ull, true);
  EXPECT_EQ(card.IndirectRead(0x10000010), 0x55667788u);
  EXPECT_EQ(card.IndirectRead(0x10000014), 0x11223344u);
  EXPECT_EQ(board->PciIndirectRead64(0x10000010, true), 0x1122334455667788ull);
}

// BAR accesses go through the runtime's register calls; a failing call only warns and the
// operation still reaches the card.
TEST_F(XrtBoardTest, DirectAccessSplitsWordsAndAFailingRuntimeCallOnlyWarns) {
  auto board = Make();
  // 0xAAAABBBBCCCCDDDD splits into 0xCCCCDDDD at 0x8200 and 0xAAAABBBB at 0x8204.
  board->PciBarWrite64(0x8200, 0xAAAABBBBCCCCDDDDull, true);
  EXPECT_EQ(card.Read(0x8200), 0xCCCCDDDDu);
  EXPECT_EQ(card.Read(0x8204), 0xAAAABBBBu);
  EXPECT_EQ(board->PciBarRead64(0x8200, true), 0xAAAABBBBCCCCDDDDull);
  // From here on, every register call reports -5, which appears in the warnings.
  runtime->FailRegisterCalls(-5);
  board->PciBarWrite(0x8210, 0x1f);
  EXPECT_TRUE(Logged("Warning: xclRegWrite(0x8210, 0x1f) returned error -5"));
  EXPECT_EQ(card.Read(0x8210), 0x1fu) << "the operation went on";
  (void)board->PciBarRead(0x8214);
  EXPECT_TRUE(Logged("Warning: xclRegRead(0x8214) returned error -5"));
}

// MAKE_ENGINEID packs the cluster into the high nibble and the engine into the low one: (15, 15)
// gives 0xFF, and 16 in either place raises.
TEST_F(XrtBoardTest, EngineIdsAndTheAccessorsThisBoardLacks) {
  auto board = Make();
  EXPECT_EQ(veva::MAKE_ENGINEID(15, 15), 0xFFu);
  (void)ExpectVevaError([] { (void)veva::MAKE_ENGINEID(16, 0); }, kUnit,
                        " -- c < MAX_CLUSTERS_PER_BOARD -- Cluster ID 16 too large");
  (void)ExpectVevaError([] { (void)veva::MAKE_ENGINEID(0, 16); }, kUnit,
                        " -- e < MAX_ENGINES_PER_BOARD -- Engine ID 16 too large");
  uint32_t v = 0;
  (void)ExpectVevaError([&] { (void)board->ConfigRead(0, v, nullptr); }, kUnit, " -- Not implemented");
  (void)ExpectVevaError([&] { (void)board->StatusRead(4, v, nullptr); }, kUnit, " -- Not implemented");
}

// --------------------------------------------------------------------- image loading

class XrtImageTest : public XrtBoardTest {
 protected:
  // One board per test; its path prefix for image 1 must lie under root() so Image can write the
  // file through a relative path.
  void SetUp() override {
    XrtBoardTest::SetUp();
    board = Make();
    prefix = board->GetBitstreamPathPrefix(1, 4);
    ASSERT_FALSE(prefix.empty());
    ASSERT_EQ(prefix.rfind(root(), 0), 0u);
  }
  void TearDown() override {
    board.reset();
    XrtBoardTest::TearDown();
  }
  // The image file is the prefix plus ".xclbin"; an empty content gives a zero-size file.
  void Image(const std::string& content) { Put((prefix + ".xclbin").substr(root().size()), content); }
  // SIG_SETMASK with a null new set only reads the thread's mask; SIGSEGV being in it shows that
  // the board blocked signals around a load.
  static bool SignalsBlocked() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGSEGV) == 1;
  }
  std::unique_ptr<BoardXrt> board;
  std::string prefix;
};

// A missing file is retried ten times, each attempt logged with its count, and then reported as -2
// without any runtime load call.
TEST_F(XrtImageTest, AMissingImageIsTriedTenTimesThenReported) {
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, error), -2);
  (void)testing::internal::GetCapturedStdout();
  const std::string file = prefix + ".xclbin";
  EXPECT_EQ(error, "Error loading xclbin " + file);
  for (int n = 1; n <= 10; ++n) {
    EXPECT_TRUE(Logged("PartialReconfig Failed (-2: Unable to open file: " + file + "), retrying (" +
                       std::to_string(n) + ")"))
        << n;
  }
  EXPECT_FALSE(Logged("PartialReconfig Failed (-2: Unable to open file: " + file + "), retrying (11)"));
  EXPECT_EQ(runtime->LoadCalls(), 0);
  // Image 0 would clear the FPGA, which this platform refuses with -1, as it does for an image id
  // it does not know.
  EXPECT_EQ(board->PartialReconfigLoadImage(0, 0, error), -1);
  EXPECT_EQ(error, "Clearing FPGA not supported for this platform");
  EXPECT_EQ(board->PartialReconfigLoadImage(15, 0, error), -1);
  EXPECT_EQ(error, "Image ID 15 not supported");
  // An existing but empty file fails with -3, naming its size.
  Image("");
  EXPECT_EQ(board->PartialReconfigLoadImage(file, 0, error), -3);
  EXPECT_EQ(error, "Invalid file size (0) for file: " + file);
}

// The first four loads fail with -22 and the fifth succeeds, so five load calls reach the runtime.
TEST_F(XrtImageTest, ASuccessfulLoadShowsTheBannerReopensTheContextAndEnablesTheHardware) {
  Image("xclbin-bytes");
  runtime->FailLoads(4, -22);
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, error), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The banner is framed by two rules of 66 '=' characters.
  const std::string rule(66, '=');
  EXPECT_THAT(out, HasSubstr("\n" + rule + "\nDownloading HW bitstream from " + prefix +
                             ".xclbin - do not interrupt\n" + rule + "\n"));
  EXPECT_THAT(out, HasSubstr("Partial Reconfiguration Complete\n"));
  // With no cloud plugin file present, register 0x8124 is neither written nor printed.
  EXPECT_THAT(out, testing::Not(HasSubstr("Register 0x8124")));
  EXPECT_EQ(card.Read(BoardXrt::kRegAzurePlugin), 0u) << "no plugin, no write";
  EXPECT_EQ(runtime->LoadCalls(), 5);
  const auto image = runtime->LastImage();
  EXPECT_EQ(std::string(image.begin(), image.end()), "xclbin-bytes");
  // The load drops the old context before opening one on the new image, so one close and one held
  // context remain.
  EXPECT_EQ(runtime->ContextsHeld(), 1);
  EXPECT_EQ(runtime->ContextCloses(), 1) << "the old context was released first";
  // All ones in the soft reset register takes the engines out of reset after the load.
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0xFFFFFFFFu);
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
  EXPECT_FALSE(SignalsBlocked());
}

// Only the plugin file's presence matters; an empty file makes the load set register 0x8124 to 1
// and print it.
TEST_F(XrtImageTest, WithTheCloudPluginInstalledRegister8124IsSetAndShown) {
  Image("x");
  Put(veva::PlatformPaths::Instance().XrtAzurePlugin().substr(root().size()), "");
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(prefix + ".xclbin", 0, error), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Register 0x8124 = 0x1\n"));
}

// A load the runtime refuses every time is tried five times, then reported with the runtime's code
// while the caller's error string stays as it was.
TEST_F(XrtImageTest, ALoadTheRuntimeRefusesLeavesNoContextAndUnmasksSignals) {
  Image("x");
  runtime->FailLoads(veva::RuntimeCard::kForEver, -5);
  bool maskedWhileLoading = true;
  // Runs inside every load call, so the flag ends true only if signals were blocked during each
  // attempt.
  runtime->OnLoad([&] { maskedWhileLoading = maskedWhileLoading && SignalsBlocked(); });
  std::string error = "before";
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(prefix + ".xclbin", 0, error), -5);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Partial Reconfiguration Failed: -5\n"));
  EXPECT_TRUE(Logged("Partial Reconfiguration Failed: -5"));
  EXPECT_EQ(error, "before");
  EXPECT_TRUE(maskedWhileLoading);
  EXPECT_EQ(runtime->LoadCalls(), 5);
  // The old context was dropped before the load and none is reopened after the failure, so the
  // hardware version reads 0.
  EXPECT_EQ(runtime->ContextsHeld(), 0);
  EXPECT_EQ(board->ConfigGetHwVersion(), 0u);
  EXPECT_FALSE(SignalsBlocked());
  unsigned afu = 9, reg = 9;
  testing::internal::CaptureStdout();
  // With no image loaded, the prolog prints a notice and zeroes both outputs, which start at 9 to
  // show the writes.
  board->PartialReconfigProlog(afu, reg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: No bitstream loaded\n");
  EXPECT_EQ(afu, 0u);
  EXPECT_EQ(reg, 0u);
}

// A group-writable image (mode 0664) is refused before anything is released or loaded, so the
// context stays held.
TEST_F(XrtImageTest, AnImageOthersCouldReplaceIsRefused) {
  Image("x");
  const std::string file = prefix + ".xclbin";
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  std::string error;
  (void)ExpectVevaError([&] { (void)board->PartialReconfigLoadImage(file, 0, error); }, kUnit,
                        "it must be owned by root or the running user and not writable by group or others");
  EXPECT_EQ(runtime->LoadCalls(), 0);
  EXPECT_EQ(runtime->ContextsHeld(), 1) << "nothing was released";
}

// ----------------------------------------------------------------- configuration

// The board with a stream table and architecture as routing would leave them.
class RoutedXrt : public BoardXrt {
 public:
  using BoardXrt::BoardXrt;
  // Gives the board n empty stream descriptors, architecture 21, and an AFU mask with the RNA
  // mapper and simple loopback bits, as routing would leave them.
  void Streams(size_t n) {
    m_streamsInfo.assign(n, veva::IpDriver::stream_desc_t{});
    m_archVersion = 21;
    m_afuMask = 1u << veva::kAfuRnaMapper | 1u << veva::kAfuSimpleLoopback;
  }
  // operator[] adds an empty value for a missing key, so an unknown key reads as "".
  std::string Key(const std::string& key) { return m_queryMap[key]; }
  void AddAfus(uint32_t mask) { m_afuMask |= mask; }
  void Arch(int version) { m_archVersion = version; }
  // The image number that detection or a load recorded.
  uint32_t Image() const { return m_currentImage; }
};

// Builds routed boards that the test owns, outside BoardManager unless a test adds them.
class XrtConfigTest : public XrtBoardTest {
 protected:
  // Four streams, matching the simulated card's default queue blocks.
  std::unique_ptr<RoutedXrt> Routed(int flags = kHardware) {
    auto b = std::make_unique<RoutedXrt>(0, flags, nullptr);
    b->Streams(4);
    return b;
  }
  // Four 4 KiB buffers each way.
  static veva::rxtx_config_t SmallBuffers() {
    // 4 KiB is a power of two, which the attach tests need for a valid buffer configuration.
    veva::rxtx_config_t config;
    config.txBufferSize = 4096;
    config.txNumBuffers = 4;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 4;
    return config;
  }
};

// Streams 0 and 1 belong to other users; this board's own opened mask is kept apart from the
// shared enable register.
TEST_F(XrtConfigTest, StreamEnableAndDisableKeepOtherStreamsBitsAndLogTheChange) {
  auto board = Routed();
  card.EnableStream(0, true);
  card.EnableStream(1, true);
  // One status byte per stream: enabling stream 2 clears byte 2, so 0x44332211 becomes 0x44002211.
  card.SetWord(BoardXrt::kRegS2CBufferStatus, 0x44332211);
  board->ConfigEnableStream(2);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0x7u);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CBufferStatus), 0x44002211u);
  EXPECT_TRUE(Logged("Enabling stream 2 - changing register 0x8110 from 0x3 to 0x7 (opened mask so far 0x4)"));
  // Stream 5 gets an enable bit but has no status byte, so the status word stays as it was.
  board->ConfigEnableStream(5);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CBufferStatus), 0x44002211u) << "a stream past the status bytes";
  // Register 0x27 (streams 0, 1, 2, 5) loses bit 2 and becomes 0x23; the opened mask keeps only
  // 0x20.
  board->ConfigDisableStream(2);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0x23u);
  EXPECT_TRUE(Logged("Disabling stream 2 - changing register 0x8110 from 0x27 to 0x23 (opened mask now 0x20)"));
  // Disabling all clears only this board's opened bits: 0x23 & ~0x20 = 0x3, and the mask 0x20 is
  // returned.
  EXPECT_EQ(board->ConfigDisableAllStreams(), 0x20);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0x3u) << "streams of other processes stay enabled";
  EXPECT_TRUE(Logged("Disabling streams 20: change register 0x8110 from 0x23 to 0x3"));

  // Inside the reset tool, disabling all writes 0 over every stream's bit and returns 0.
  auto reset = Routed(kResetCall);
  ClearLog();
  EXPECT_EQ(reset->ConfigDisableAllStreams(), 0);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0u);
  EXPECT_TRUE(Logged("Disabling all streams because vardex_reset detected, writing 0x0 to 0x8110"));
}

// Level 1 is a no-op; level 2 outside the reset tool flushes only the streams this board opened
// and leaves the engines alone.
TEST_F(XrtConfigTest, AResetOutsideTheResetToolFlushesTheOpenStreamsAndSkipsTheEngineReset) {
  auto board = Routed();
  card.SetWord(BoardXrt::kRegSoftReset, 0x5);
  board->ConfigReset(1);
  EXPECT_TRUE(Log().empty()) << "level 1 does nothing";
  // Streams 1 and 3 give the opened mask 0xa logged by the flush.
  board->ConfigEnableStream(1);
  board->ConfigEnableStream(3);
  ClearLog();
  board->ConfigReset(2);
  EXPECT_TRUE(Logged("flush HW queues 0xa"));
  EXPECT_TRUE(Logged("XRT: engine reset skipped because not a vardex_reset call"));
  EXPECT_EQ(card.Flushes(1), 1u);
  EXPECT_EQ(card.Flushes(3), 1u);
  EXPECT_EQ(card.Flushes(0), 0u);
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0x5u) << "the soft reset is left alone";
  EXPECT_EQ(board->GetConnectCount(), 0);
}

// Inside the reset tool, a reset waits until the status has one bit set per memory controller:
// four controllers need 0xF.
TEST_F(XrtConfigTest, TheResetToolsResetWaitsForCalibrationAndATimeoutFailsIt) {
  auto board = Routed(kResetCall);
  card.SetWord(BoardXrt::kRegNumMemc, 4);
  card.SetWord(BoardXrt::kRegMemcStatus, 0xF);
  {
    veva::ScopedFakeLayerTime time;
    testing::internal::CaptureStdout();
    // The status already reads 0xF, so the wait ends without sleeping and reports 0ms.
    board->ConfigReset(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: MEMCs calibrated in 0ms\n");
  }
  EXPECT_TRUE(Logged("XRT: engine reset start"));
  EXPECT_TRUE(Logged("XRT: engine reset done"));
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0xFFFFFFFFu);
  for (unsigned s = 0; s < 4; ++s) EXPECT_EQ(card.Flushes(s), 1u) << "every stream is flushed by the tool";

  // 0x7 lacks controller 3's bit, so the wait runs the full 3000 ms on fake time and raises.
  card.SetWord(BoardXrt::kRegMemcStatus, 0x7);
  card.SetWord(BoardXrt::kRegSoftReset, 0);
  ClearLog();
  veva::ScopedFakeLayerTime time;
  const std::string out = ExpectVevaError([&] { board->ConfigReset(2); }, kUnit,
                                          " -- MEMC calibration not complete after 3000ms with status 00000007");
  EXPECT_THAT(out, HasSubstr("WARNING: MEMC calibration not complete after 3000ms with status 00000007, giving up\n"
                             "         FPGA hardware may be in a bad state\n"));
  EXPECT_GE(time.SleptUs(), 3000000u) << "the wait is on layer time";
  EXPECT_FALSE(Logged("XRT: engine reset done"));
  // The soft reset write that comes after calibration never happens, so the engines stay held in
  // reset.
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0u) << "engines stay held in reset";
  EXPECT_EQ(board->GetConnectCount(), 0) << "the connect count comes back on failure";
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGSEGV), 0) << "signals come back on failure";
}

// The controller count is checked before any polling: 0 and 32 both fall outside 1 to 31.
TEST_F(XrtConfigTest, AControllerCountOutsideOneToThirtyOneFailsTheCalibrationWait) {
  auto board = Routed(kResetCall);
  card.SetWord(BoardXrt::kRegMemcStatus, 0);
  veva::ScopedFakeLayerTime time;
  for (const uint32_t count : {0u, 32u}) {
    card.SetWord(BoardXrt::kRegNumMemc, count);
    (void)ExpectVevaError([&] { board->EmbeddedMemoryWaitForMemc(); }, kUnit,
                          " -- Memory controller count " + std::to_string(count) + " is outside 1-31");
  }
}

// A flush failure on stream 0 is kept while streams 1 to 3 are still flushed, and the error is
// raised after the loop.
TEST_F(XrtConfigTest, AQueueThatDoesNotFlushFailsTheFlushAfterTryingEveryStream) {
  auto board = Routed();
  card.FailFlush(0);
  veva::ScopedFakeLayerTime time;
  const std::string out =
      ExpectVevaError([&] { board->FlushAllHwQueues(0xFF, "test"); }, kUnit, " -- Flush all HW queues (test) failed");
  EXPECT_THAT(out, HasSubstr("HW queue flush failed: "));
  EXPECT_EQ(card.Flushes(3), 1u) << "later streams are still flushed";
  // Queue blocks start at 0x2000 with a 0x100 stride: stream 3 gives 0x2000 + 3 x 0x100 = 0x2300.
  EXPECT_EQ(board->PciBarGetHwQueueBase(3), 0x2300u);
}

// ConfigPhase1 copies the S2C packet size and packs the per-stream allocation values 3 and 2 into
// one word, read back as 0x302.
TEST_F(XrtConfigTest, PacketSettingsAndDigestsReachTheirRegisters) {
  auto board = Routed();
  veva::PacketSettings settings;
  settings.m_s2cPacketSize = 0x8000;
  settings.AddStream(1, 3, 0, 0);
  settings.AddStream(4, 2, 0, 0);
  board->ConfigPhase1(settings);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CPacketSize), 0x8000u);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CAllocation), 0x302u);
  board->ConfigSetReferenceDigest(0xfeed);
  EXPECT_EQ(card.Read(BoardXrt::kRegMemoryDigest), 0xfeedu);
  // Clearing the register shows that the getter returns the board's stored copy of the digest.
  card.SetWord(BoardXrt::kRegMemoryDigest, 0);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xfeedu) << "the stored digest, not the register";
  EXPECT_EQ(board->ConfigGetCrc32cDigest(), 0u) << "no memory connection";
}

// ------------------------------------------------------------------------- attach

TEST_F(XrtConfigTest, AttachSetsTheEngineClockAndLoopsPacketsBackInOrder) {
  // Board::Attach serves only registered processes, and the manager owns the board after release;
  // the raw pointer is kept for checks.
  Register(getpid());
  auto owned = Routed();
  RoutedXrt* board = owned.get();
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  // DMA buffers come from the host buffer-object memory, which the card reads and writes.
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  const veva::rxtx_config_t config = SmallBuffers();
  struct Clock {
    int afu;
    uint32_t hz;
  };
  // Attaching sets the reference clock per AFU before the connection is built: 300 MHz for the RNA
  // mapper and 250 MHz for the loopback.
  for (const Clock& c : {Clock{veva::kAfuRnaMapper, 300000000u}, Clock{veva::kAfuSimpleLoopback, 250000000u}}) {
    veva::Connection* conn = veva::Board::Attach(c.afu, 1, config, false);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(card.Read(BoardXrt::kRegRefClock), c.hz) << c.afu;
    if (c.afu != veva::kAfuSimpleLoopback) {
      veva::Board::Detach(conn);
      continue;
    }
    // Twelve packets of sizes 100 to 111, each filled with its own index, so order, size and
    // content can all be checked.
    constexpr int kPackets = 12;
    // Sending on its own thread lets the loopback hand packets back while the main thread
    // receives, since both sides wait on buffers.
    std::thread sender([&] {
      for (int i = 0; i < kPackets; ++i) {
        veva::packet_t p;
        p.flags = veva::kPacketWait;
        p.size = 100 + i;
        ASSERT_TRUE(conn->GetSendBuffer(p));
        std::memset(p.ptr, i, p.size);
        // Size and flags are set again after GetSendBuffer, which may change them.
        p.size = 100 + i;
        p.flags = veva::kPacketWait;
        ASSERT_TRUE(conn->SendBuffer(p));
      }
    });
    for (int i = 0; i < kPackets; ++i) {
      veva::packet_t p;
      p.flags = veva::kPacketWait;
      ASSERT_TRUE(conn->ReceiveBuffer(p));
      EXPECT_EQ(p.size, static_cast<uint32_t>(100 + i));
      EXPECT_EQ(std::count(p.ptr, p.ptr + p.size, static_cast<uint8_t>(i)), static_cast<long>(p.size));
      // Each received buffer is returned so the receive ring does not run dry over twelve packets.
      conn->ReturnReceiveBuffer(p.buf);
    }
    sender.join();
    veva::Board::Detach(conn);
  }
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

// Each case fails Attach at a different step; the check is that the failure is printed, the stream
// disabled again, and nothing left attached.
TEST_F(XrtConfigTest, AConnectionThatCannotBeSetUpIsReportedAndLeavesNothingAttached) {
  Register(getpid());
  auto owned = Routed();
  RoutedXrt* board = owned.get();
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  struct Case {
    const char* name;
    unsigned stream;
    std::function<void(veva::rxtx_config_t&)> arrange;
    std::string cause;
  };
  // A 3000-byte buffer is not a power of two, stream 2's input queue gets zero slots, and stream
  // 3's flush fails.
  const std::vector<Case> cases = {
      {"buffer size not a power of two", 1, [](veva::rxtx_config_t& c) { c.txBufferSize = 3000; },
       " -- Invalid buffer configuration\n"},
      {"queue without input slots", 2, [&](veva::rxtx_config_t&) { card.SetCapacity(2, 0, 8, 8); },
       "Input descriptor queue has invalid size 0"},
      {"queue that does not flush", 3, [&](veva::rxtx_config_t&) { card.FailFlush(3); },
       " -- HW queue flush failed when attaching to AFU Simple loopback stream#3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veva::rxtx_config_t config = SmallBuffers();
    c.arrange(config);
    card.SetWord(BoardXrt::kRegRefClock, 0);
    // A non-null start value shows that a failed Attach really writes null.
    veva::Connection* conn = reinterpret_cast<veva::Connection*>(1);
    std::string out;
    {
      veva::ScopedFakeLayerTime time;
      testing::internal::CaptureStdout();
      conn = veva::Board::Attach(veva::kAfuSimpleLoopback, static_cast<int>(c.stream), config, false);
      out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(conn, nullptr);
    EXPECT_THAT(out, HasSubstr("VEVA error: "));
    EXPECT_THAT(out, HasSubstr(c.cause));
    EXPECT_THAT(out, testing::EndsWith("Attach failed\n"));
    // The register is zeroed before each case, so reading 250 MHz shows the clock was set before
    // the failing step.
    EXPECT_EQ(card.Read(BoardXrt::kRegRefClock), 250000000u) << "the clock is set before the connection";
    EXPECT_FALSE(card.StreamEnabled(c.stream)) << "the stream is disabled again";
    EXPECT_EQ(board->GetAttachedCount(), 0);
  }
  // Nothing of the failed attaches stays reserved: the first stream attaches
  // and carries a packet.
  veva::Connection* conn = veva::Board::Attach(veva::kAfuSimpleLoopback, 1, SmallBuffers(), false);
  // After three failed attaches, stream 1 still attaches and carries a 64-byte packet, so no
  // buffers or bookkeeping were left behind.
  ASSERT_NE(conn, nullptr);
  veva::packet_t p;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->GetSendBuffer(p));
  std::memset(p.ptr, 7, 64);
  p.size = 64;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->SendBuffer(p));
  veva::packet_t r;
  r.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->ReceiveBuffer(r));
  EXPECT_EQ(r.size, 64u);
  conn->ReturnReceiveBuffer(r.buf);
  veva::Board::Detach(conn);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

// ------------------------------------------------------------- mapper configuration

// A configuration connection that keeps what is sent on it and reports its
// send side busy for a number of status polls after each send.
struct SentConfig {
  // What each send carried: the connection's vstream and AFU ids, the packet flags and the payload
  // bytes.
  int vstream;
  int afu;
  uint32_t flags;
  std::string data;
};
// Shared state, held by reference by ConfigXrt and every ConfigConnection, through which the test
// arranges and observes the config sends; a case resets it by assigning a fresh ConfigLine.
struct ConfigLine {
  std::vector<SentConfig> sent;
  int attaches = 0;
  // Constructed minus destroyed connections; 0 means every connection the board made was deleted.
  int live = 0;
  int refuseAt = -1;      // the send (counted over all) that is refused
  int busyPolls = 0;      // busy status polls after each send
  int reportedVstream = -1;  // the connection's id, when not the attached one
  bool noConnection = false;
  std::vector<veva::rxtx_config_t> configs;
  veva::Connection* last = nullptr;                   // the latest attached
  std::function<void(veva::Connection*)> beforeSend;  // runs at every send
};
// The board builds this connection in place of a real DMA connection; a send is kept in the shared
// line instead of reaching the card.
class ConfigConnection : public veva::SimConnection {
 public:
  // The buffer has txBufferSize bytes, which the board sizes to the packet size.
  ConfigConnection(int afu, int vstream, const veva::rxtx_config_t& config, ConfigLine& line)
      : SimConnection(afu, vstream, config), m_line(line), m_buffer(config.txBufferSize) {
    ++m_line.live;
  }
  ~ConfigConnection() override { --m_line.live; }
  // The buffer is zeroed and offered at full size, so a short last chunk has zeros after its data.
  bool GetSendBuffer(veva::packet_t& p) override {
    std::fill(m_buffer.begin(), m_buffer.end(), 0);
    p.ptr = m_buffer.data();
    p.size = static_cast<uint32_t>(m_buffer.size());
    return true;
  }
  // The hook runs before the refusal check, so it can act even on a refused send.
  bool SendBuffer(veva::packet_t& p) override {
    if (m_line.beforeSend) m_line.beforeSend(this);
    // refuseAt counts sends accepted so far: 1 accepts the first send and refuses the second; -1
    // never matches.
    if (static_cast<int>(m_line.sent.size()) == m_line.refuseAt) return false;
    m_line.sent.push_back({GetVstreamId(), AfuId(), p.flags, std::string(reinterpret_cast<char*>(p.ptr), p.size)});
    // Each accepted send makes the next busyPolls status polls report a used buffer.
    m_busy = m_line.busyPolls;
    return true;
  }
  // Eight free slots of eight; while m_busy is above 0, each poll uses up one busy report, so
  // busyPolls 100 gives exactly 100 busy polls.
  void GetSendStatus(status_t& st) const override {
    st = status_t{};
    st.hwQueueSize = 8;
    st.hwQueueFree = 8;
    if (m_busy > 0) {
      --m_busy;
      st.buffersUsed = 1;
    }
  }

 private:
  ConfigLine& m_line;
  std::vector<uint8_t> m_buffer;
  // Mutable because GetSendStatus is const but counts the busy polls down.
  mutable int m_busy = 0;
};

// Routes the board's attaches to ConfigConnection and records each attach's configuration.
class ConfigXrt : public RoutedXrt {
 public:
  ConfigXrt(ConfigLine& line) : RoutedXrt(0, kHardware, nullptr), m_line(line) {}
  // Replaces the stream table with one descriptor per mask; the table's size becomes the number of
  // masks.
  void Afus(const std::vector<uint32_t>& masks) {
    m_streamsInfo.assign(masks.size(), veva::IpDriver::stream_desc_t{});
    for (size_t s = 0; s < masks.size(); ++s) m_streamsInfo[s].afumask = masks[s];
  }
  // Every call counts as an attach, even one that then returns null.
  veva::Connection* DoAttach(int afu, int stream, const veva::rxtx_config_t& config, bool) override {
    ++m_line.attaches;
    m_line.configs.push_back(config);
    if (m_line.noConnection) return nullptr;
    // reportedVstream lets a case hand back a connection whose id differs from the stream asked
    // for.
    m_line.last =
        new ConfigConnection(afu, m_line.reportedVstream >= 0 ? m_line.reportedVstream : stream, config, m_line);
    return m_line.last;
  }

 private:
  ConfigLine& m_line;
};

class XrtSendConfigTest : public XrtConfigTest {
 protected:
  // Two streams with mask 0x1 and one with 0x2 are where the board sends DNA and RNA mapper
  // configurations; stream 0's 0x100 carries neither.
  void SetUp() override {
    XrtConfigTest::SetUp();
    Register(::getpid());
    auto owned = std::make_unique<ConfigXrt>(line);
    board = owned.get();
    // Streams(4) also sets architecture 21; the masks are replaced right after.
    board->Streams(4);
    // Streams 1 and 3 serve DNA mappers, stream 2 an RNA mapper.
    board->Afus({0x100, 0x1, 0x2, 0x1});
    // The manager owns the board from here on; board keeps a raw pointer for the test.
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
    // The config file is cut into chunks of this packet size, 1000 bytes.
    card.SetWord(BoardXrt::kRegS2CPacketSize, 1000);
  }
  // Sends root() + name with 7 as the second argument; the board prints the file path, which the
  // captured output shows.
  std::string Send(const std::string& name, bool rna = false) {
    testing::internal::CaptureStdout();
    board->ConfigSendConfig(root() + name, 7, rna);
    return testing::internal::GetCapturedStdout();
  }
  ConfigLine line;
  ConfigXrt* board = nullptr;
};

// 2500 bytes go as chunks of 1000, 1000 and 500 on each of streams 1 and 3, six sends in all.
TEST_F(XrtSendConfigTest, TheFileGoesInChunksOfThePacketSizeOnEveryMapperStream) {
  std::string text(2500, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Put("/cfg/map.bin", text);
  EXPECT_EQ(Send("/cfg/map.bin"), root() + "/cfg/map.bin\n");
  ASSERT_EQ(line.sent.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const auto& p = line.sent[i];
    EXPECT_EQ(p.vstream, i < 3 ? 1 : 3);
    EXPECT_EQ(p.afu, veva::kAfuDnaConfig);
    // The low 16 bits of the flags read 5; the whole flags word stays the same within one stream.
    EXPECT_EQ(p.flags & 0xFFFFu, 5u);
    EXPECT_EQ(p.flags, line.sent[i < 3 ? 0 : 3].flags) << "one job id per stream";
    EXPECT_EQ(p.data, text.substr(1000 * (i % 3), 1000)) << i;
  }
  EXPECT_EQ(line.sent[2].data.size(), 500u);
  // One attach per mapper stream; the connection's configuration is one buffer each way, transmit
  // sized to the 1000-byte packet and receive 1024 bytes.
  ASSERT_EQ(line.configs.size(), 2u);
  const auto& c = line.configs[0];
  EXPECT_EQ(std::vector<uint32_t>({c.rxPacketSize, c.rxHwBuffers, c.rxBufferSize, c.rxNumBuffers, c.txPacketSize,
                                   c.txHwBuffers, c.txBufferSize, c.txNumBuffers}),
            std::vector<uint32_t>({1024, 1, 1024, 1, 1000, 1, 1000, 1}));
  // Both configuration connections were deleted and detached again.
  EXPECT_EQ(line.live, 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);

  // The RNA flag picks the stream with mask 0x2, stream 2 only, so three chunks go out.
  line.sent.clear();
  (void)Send("/cfg/map.bin", true);
  ASSERT_EQ(line.sent.size(), 3u);
  EXPECT_EQ(line.sent[0].vstream, 2);
  EXPECT_EQ(line.sent[0].afu, veva::kAfuRnaConfig);

  // An empty file is no configuration: it fails naming the file before
  // anything is attached.
  Put("/cfg/empty.bin", "");
  // Counters reset so the empty-file failure can be shown to attach nothing.
  line.sent.clear();
  line.attaches = 0;
  (void)ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/empty.bin", 0, false); }, kUnit,
                        " -- Mapper configuration file " + root() + "/cfg/empty.bin is empty");
  EXPECT_EQ(line.attaches, 0);
  EXPECT_TRUE(line.sent.empty());
  EXPECT_EQ(line.live, 0);
}

// 1500 bytes make two chunks per stream on two streams; after each chunk the board polls the send
// status every 10 ms until the send side is free.
TEST_F(XrtSendConfigTest, EachChunkWaitsForTheSendSideAndABusyOneTimesOut) {
  Put("/cfg/map.bin", std::string(1500, 'x'));
  // 100 busy polls per chunk stay within the limit: 4 chunks x 100 x 10000 us of fake sleep.
  line.busyPolls = 100;
  {
    veva::ScopedFakeLayerTime time;
    (void)Send("/cfg/map.bin");
    EXPECT_EQ(line.sent.size(), 4u);
    EXPECT_EQ(time.SleptUs(), 4u * 100 * 10000) << "100 busy polls of 10 ms per chunk";
  }
  // One more busy poll than the limit: the first chunk's wait gives up after 100 polls and nothing
  // else is sent.
  line.busyPolls = 101;
  line.sent.clear();
  veva::ScopedFakeLayerTime time;
  EXPECT_EQ(ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/map.bin", 0, false); }, kUnit,
                            " -- Timeout waiting for memory write to complete"),
            root() + "/cfg/map.bin\n");
  // The path is printed before the failure, as the returned output shows.
  EXPECT_EQ(line.sent.size(), 1u) << "nothing more after the first chunk";
  EXPECT_EQ(time.SleptUs(), 100u * 10000);
  EXPECT_EQ(line.live, 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

// Each case fails at a different step; attaches shows whether it failed before or after attaching,
// and live and the attached count show that the connection was given back.
TEST_F(XrtSendConfigTest, FailuresNameTheirCauseAndGiveTheConnectionBack) {
  Put("/cfg/map.bin", std::string(1500, 'x'));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string file;
    std::string message;
    int attaches;
  };
  // Packet size zero and a table with no mapper mask fail before any attach; the others fail after
  // the first stream's attach.
  const std::vector<Case> cases = {
      {"no packet size", [&] { card.SetWord(BoardXrt::kRegS2CPacketSize, 0); }, "/cfg/map.bin",
       " -- maxPacketSize > 0 -- ", 0},
      {"no mapper stream", [&] { board->Afus({0x100, 0x40}); }, "/cfg/map.bin", " -- No mapper stream found", 0},
      {"attach refused", [&] { line.noConnection = true; }, "/cfg/map.bin", " -- mconn -- ", 1},
      {"other vstream", [&] { line.reportedVstream = 5; }, "/cfg/map.bin", " -- Inconsistent vstream values 5 and 1",
       1},
      {"missing file", [] {}, "/cfg/none.bin", " -- cfgFile.gcount() > 0 -- Read from " + root() + "/cfg/none.bin failed",
       1},
      {"send refused", [&] { line.refuseAt = 1; }, "/cfg/map.bin", " -- Failed to send mapper config", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh line and restored settings keep one case's arrangement out of the next.
    line = ConfigLine{};
    card.SetWord(BoardXrt::kRegS2CPacketSize, 1000);
    board->Afus({0x100, 0x1, 0x2, 0x1});
    c.arrange();
    (void)ExpectVevaError([&] { board->ConfigSendConfig(root() + c.file, 0, false); }, kUnit, c.message);
    EXPECT_EQ(line.attaches, c.attaches);
    EXPECT_EQ(line.live, 0);
    EXPECT_EQ(board->GetAttachedCount(), 0);
  }
}

// UpdateAfuDataForClose runs on the first send, so the board's later detach fails on its
// bookkeeping and the connection stays with the test.
TEST_F(XrtSendConfigTest, AConfigurationConnectionThatCannotBeDetachedIsReportedNotFatal) {
  Put("/cfg/map.bin", std::string(1500, 'x'));
  // The connection's bookkeeping is closed early, so its detach fails
  // ("More closed than opened") and leaves the connection to the test.
  struct Case {
    int refuseAt;
    std::string raised;  // what the caller gets
    bool logged;         // the detach failure went to the system log
  } cases[] = {{-1, "More closed than opened connections", false}, {0, "Failed to send mapper config", true}};
  // With refuseAt -1 every send succeeds and the detach failure itself is raised; with 0 the send
  // failure is raised and the detach failure only logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuseAt);
    line = ConfigLine{};
    line.refuseAt = c.refuseAt;
    // The init-capture flag makes the hook act on the first send only.
    line.beforeSend = [&, spoiled = false](veva::Connection* conn) mutable {
      if (!spoiled) board->UpdateAfuDataForClose(conn);
      spoiled = true;
    };
    ClearLog();
    std::string printed;
    const std::string what =
        CaptureVevaError([&] { board->ConfigSendConfig(root() + "/cfg/map.bin", 0, false); }, &printed);
    // Only the tail of the raised text is compared, because of the prefix before it.
    EXPECT_THAT(what, testing::EndsWith(c.raised));
    EXPECT_EQ(line.attaches, 1) << "nothing after the first stream";
    bool logged = false;
    for (const auto& l : Log()) {
      logged = logged || (l.rfind("Detaching a connection after a failure failed too: ", 0) == 0 &&
                          l.find("More closed than opened connections") != std::string::npos);
    }
    EXPECT_EQ(logged, c.logged);
    // The board did not delete the connection, so the test does, bringing live back to 0.
    ASSERT_NE(line.last, nullptr);
    delete line.last;
    EXPECT_EQ(line.live, 0);
  }
}

// ------------------------------------------------------------ detection and routing

TEST(XrtRoutingPlan, MasksPerImageAndAfu) {
  using V = std::vector<uint32_t>;
  // RoutingPlan gives, for an image and an AFU, the list of per-stream AFU masks routing aims for.
  struct Case {
    uint32_t image;
    int afu;
    V masks;
  };
  const std::vector<Case> cases = {
      {1, 8, {0x100, 0x60}},  {1, 0, {0x1, 0x60}},     {2, 8, {0x100, 0x60}},
      {2, 1, {0x2, 0x60}},    {3, 4, {0x10, 0x100, 0x80, 0x2000, 0x40, 0x820}},
      {4, 6, {0x40, 0x20}},   {4, 5, {0x20, 0x40}},    {4, 0, {0x60}},
      {5, 3, {0x100, 0x8}},   {6, 0, {0x100, 0x8000, 0x20, 0x40}},
      {0, -1, {0x60}},        {0, 7, {0x80}},
  };
  // Each pair is compared as a whole list, so both the order and the number of streams count.
  for (const auto& c : cases) EXPECT_EQ(BoardXrt::RoutingPlan(c.image, c.afu), c.masks) << c.image << "/" << c.afu;
}

// Writes engine descriptors into the card's indirect space so detection, routing and dumps find
// engines there.
class XrtDetectTest : public XrtConfigTest {
 protected:
  // An engine: its variant, type, capability, version and (engine 0) the
  // cluster's engine count.
  void Engine(uint32_t c, uint32_t e, uint32_t type, uint32_t variant, uint32_t capability, uint32_t version = 0) {
    // Cluster in bits 24 and up, engine in bits 20 and up: cluster 1, engine 2 gives 0x11200000.
    const uint32_t base = 0x10000000u | c << 24 | e << 20;
    card.IndirectWrite(base | BoardXrt::kEngineType, type);
    card.IndirectWrite(base | BoardXrt::kEngineVariant, variant);
    card.IndirectWrite(base | BoardXrt::kEngineCapability, capability);
    card.IndirectWrite(base | BoardXrt::kEngineVersion, version);
    // The cluster's engine count lives at cluster base + kEngineCount.
    const uint32_t countAt = 0x10000000u | c << 24 | BoardXrt::kEngineCount;
    // Raised to at least e + 1, so engines can be added in any order and the count ends at the
    // highest index plus one.
    card.IndirectWrite(countAt, std::max(card.IndirectRead(countAt), e + 1));
  }
  // Stream s's route word, where the value holds the cluster in the high nibble and the engine in
  // the low one, and 0xFFFFFFFF means unrouted.
  uint32_t Route(unsigned s) { return card.Read(BoardXrt::kQueueBase + BoardXrt::kQueueStride * s + BoardXrt::kQueueRoute); }
  // A DNA mapper image: cluster 0 a memory-capable mapper, an unzip and a zip
  // engine; cluster 1 a mapper.
  void DnaImage() {
    // Two clusters, four streams; the three routable engines leave one stream free.
    veva::SimChipInfo chip;
    chip.clusters = 2;
    chip.streams = 4;
    card.SetChipInfo(chip);
    Engine(0, 0, 0, 0, 3, 0x1234abcd);
    Engine(0, 1, 9, 0, 2);
    Engine(0, 2, 10, 0, 2);
    Engine(1, 0, 0, 0, 2);
  }
};

// Detecting for memory puts memory on the memory-capable mapper, then routes the unzip and zip
// engines on the next streams.
TEST_F(XrtDetectTest, DetectionFindsTheImageAndRoutesMemoryFirstThenUnzipAndZip) {
  DnaImage();
  auto board = Routed();
  // Detection records image 1 and takes engine 0's version 0x1234abcd as the bitstream keys.
  EXPECT_EQ(board->ConfigDetectAfu(veva::kAfuMemory), 0);
  EXPECT_EQ(board->Image(), 1u);
  EXPECT_EQ(board->GetArchVersion(), 21);
  EXPECT_EQ(board->Key("base-bitstream"), "1234abcd");
  EXPECT_EQ(board->Key("hw-bitstream-version"), "1234abcd");
  // Route 0x00 is cluster 0, engine 0; stream 3 stays unrouted.
  EXPECT_EQ(Route(0), 0x00u) << "memory on the memory-capable mapper";
  EXPECT_EQ(Route(1), 0x01u);
  EXPECT_EQ(Route(2), 0x02u);
  EXPECT_EQ(Route(3), 0xFFFFFFFFu);
  // Stream masks follow the routes: 0x100 on the mapper stream, 0x20 and 0x40 on unzip and zip, 0
  // on the free stream.
  const auto& streams = board->ConfigGetStreamsInfo();
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].afumask, 0x100u);
  EXPECT_EQ(streams[1].afumask, 0x20u);
  EXPECT_EQ(streams[2].afumask, 0x40u);
  EXPECT_EQ(streams[3].afumask, 0u);
  // Register address of engine 1 in cluster 0: 0x10000000 | 1 << 20 | 0xFF000 = 0x101FF000.
  EXPECT_EQ(streams[1].regaddr, 0x101FF000u);
  EXPECT_EQ(board->EngineStreams().size(), 3u);
  // Cluster 0's capabilities combine its three engines; cluster 1 has only its mapper.
  EXPECT_EQ(board->ConfigGetClusterCapabilities(0), 0x161u);
  EXPECT_EQ(board->ConfigGetClusterCapabilities(1), 0x1u);
  (void)ExpectVevaError([&] { (void)board->ConfigGetClusterCapabilities(2); }, kUnit,
                        " -- static_cast<uint32_t>(clusterid) < m_clustersInfo.size() -- ");

  // A second process adopts the routes the card holds.
  auto joined = Routed();
  // A board detecting with -1 routes nothing new and reads the routes the card already holds;
  // stream 0's mask then carries the memory bit too.
  EXPECT_EQ(joined->ConfigDetectAfu(-1), 0);
  EXPECT_EQ(joined->ConfigGetStreamsInfo()[0].afumask, 0x101u) << "mapper engine that serves memory";
  EXPECT_EQ(joined->ConfigGetStreamsInfo()[2].afumask, 0x40u);
  EXPECT_EQ(joined->ConfigGetStreamsInfo()[3].afumask, 0u);
  EXPECT_EQ(joined->EngineStreams().size(), 3u);
}

// Detecting for AFU 0 routes both mappers first (0x00, 0x10), then unzip and zip; zip lands on
// stream 3 as 0x02.
TEST_F(XrtDetectTest, RoutingOneStreamAndAGivenEngineAndClearingOne) {
  DnaImage();
  auto board = Routed();
  // Route 0x10 is cluster 1, engine 0.
  EXPECT_EQ(board->ConfigDetectAfu(0), 0);
  EXPECT_EQ(Route(0), 0x00u);
  EXPECT_EQ(Route(1), 0x10u) << "both mappers, then unzip and zip";
  EXPECT_EQ(Route(3), 0x02u);
  // With all four streams routed, no stream is free for another AFU.
  EXPECT_EQ(board->RouteOneStream(veva::kAfuHmm), -1) << "every stream carries an AFU";
  testing::internal::CaptureStdout();
  // Arguments run stream, engine, cluster, AFU; engine 2 of cluster 0 already has a stream, and
  // stream 4 is past the four streams.
  EXPECT_FALSE(board->RouteStreamToEngine(3, 2, 0, 6));
  EXPECT_FALSE(board->RouteStreamToEngine(4, 0, 1, 0));
  board->RouteClearOneStream(4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: Requested engine already routed to stream!\n"
            "Error: Requested stream is out of range of available streams!\n"
            "Error: Stream ID 4 is out of bounds!\n");
  // Clearing stream 3 also recomputes the loaded AFU mask from the streams left: 0x21.
  board->RouteClearOneStream(3);
  EXPECT_EQ(Route(3), 0xFFFFFFFFu);
  EXPECT_EQ(board->GetLoadedAfuMask(), 0x21u) << "recomputed from the streams left";
  // Type 3 with capability 0 is printed as HMM and refused.
  Engine(1, 1, 3, 0, 0);  // an HMM engine that cannot be routed
  testing::internal::CaptureStdout();
  EXPECT_FALSE(board->RouteStreamToEngine(3, 1, 1, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "C1 E1  type=00000003 cewcapa=00000000 HMM -> not attachable\n");
  // With stream 3 free again, the zip engine can be routed back there.
  EXPECT_TRUE(board->RouteStreamToEngine(3, 2, 0, 6));
  EXPECT_EQ(Route(3), 0x02u);
  EXPECT_EQ(board->RouteOneStream(veva::kAfuHmm), -1);
}

// A type past the AFU table fails detection; a cluster 0 whose engine count reads 0xDEADBEEF
// counts as absent and marks architecture 11.
TEST_F(XrtDetectTest, AnUnknownEngineTypeFailsDetectionAndAnAbsentClusterZeroIsGenerationEleven) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  card.SetWord(BoardXrt::kRegNumStreams, 2);
  Engine(0, 0, 40, 0, 2);
  auto board = Routed();
  (void)ExpectVevaError([&] { (void)board->ConfigDetectAfu(-1); }, kUnit,
                        " -- type < AFUS_COUNT_MAX -- Engine type 40 not supported");
  // Once cluster 0 reads as absent, its unknown engine is no longer seen.
  card.IndirectWrite(0x10000000u | BoardXrt::kEngineCount, 0xDEADBEEF);
  card.SetWord(BoardXrt::kRegNumStreams, 0x10000);
  EXPECT_EQ(board->ConfigDetectAfu(-1), 0);
  // 0x10000 streams are cut to the 16 queue blocks the board addresses.
  EXPECT_EQ(board->ConfigGetStreamsInfo().size(), 16u) << "a reported count past the queue blocks is bounded";
  EXPECT_EQ(board->GetArchVersion(), 11);
  EXPECT_EQ(board->Key("hw-ip"), "11");
  EXPECT_EQ(board->Image(), 4u) << "nothing detected";
}

// ---------------------------------------------------------------------- card memory

constexpr uint64_t kGiB = 1ull << 30;

// A managed board over a 64 GiB card whose engine 0 serves memory; each test opens its own memory
// connection.
class XrtMemoryTest : public XrtDetectTest {
 protected:
  // Detecting for memory routes stream 0 to the memory engine before any memory call.
  void SetUp() override {
    XrtDetectTest::SetUp();
    DnaImage();
    card.SetCardMemorySize(64 * kGiB);
    card.SetEngine(0, veva::SimCard::Engine::kMemory);
    card.SetHostMemory(&veva::HostBufferObjectMemory);
    Register(::getpid());
    auto owned = Routed();
    board = owned.get();
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
    ASSERT_EQ(board->ConfigDetectAfu(veva::kAfuMemory), 0);
    config.txBufferSize = 0x100000;
    config.txNumBuffers = 4;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 4;
  }
  // The memory connection is closed before the base teardown stops the manager, then no host
  // buffer object may remain.
  void TearDown() override {
    if (board->GetMemoryConnection() != nullptr) board->EmbeddedMemoryClose();
    XrtDetectTest::TearDown();
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
  }
  // Each byte is seed + 7i + i / 256 modulo 256, so a chunk written at the wrong offset shows as a
  // mismatch.
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
  }
  RoutedXrt* board = nullptr;
  veva::rxtx_config_t config;
};

// Memory writes go in packets no larger than the send buffer, and reads send a request flagged
// with bit 60.
TEST_F(XrtMemoryTest, WritesGoInPacketsOfOneMegabyteAndReadsAskWithTheLastFlag) {
  uint8_t byte[1] = {};
  (void)ExpectVevaError([&] { board->EmbeddedMemoryWriteData(byte, 0, 1); }, kUnit,
                        " -- m_memConn -- Memory Connection is not set");
  // Options 0x30 reach the connection, and init writes the controller mask 15.
  board->EmbeddedMemoryInit(config, 0x30);
  ASSERT_NE(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(board->GetMemoryConnection()->Options() & 0x30, 0x30u);
  EXPECT_EQ(card.Read(BoardXrt::kRegMemcMask), 15u);
  EXPECT_EQ(board->EmbeddedMemoryGetSize(), 64 * kGiB);
  EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), 16u);
  (void)ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit,
                        " -- Connection to memory already created");

  // An unaligned address 3 bytes past 40 GiB.
  const uint64_t at = 40 * kGiB + 3;
  // 0xEE bytes where the second packet lands show what that packet overwrites.
  card.SetCardMemory(at + 0x100000, std::vector<uint8_t>(8, 0xEE));
  const std::vector<uint8_t> data = Pattern(0x100001, 1);
  // 0x100001 bytes give one full packet of 0x100000 and one of the single remaining byte, padded
  // to 8.
  board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data.data()), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  // The padding writes zeros over the seven 0xEE bytes after the last data byte.
  EXPECT_EQ(card.CardMemory(at + 0x100001, 7), std::vector<uint8_t>(7, 0)) << "the short packet is zero-filled";
  auto commands = card.MemoryCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].size, 0x100000u);
  EXPECT_EQ(commands[1].size, 8u);
  EXPECT_EQ(commands[1].mem, at + 0x100000);
  // Bit 60 of a command's flags asks the card to send data back; writes leave it clear.
  constexpr uint64_t kFromCard = 1ull << 60;
  EXPECT_EQ(commands[0].flags & kFromCard, 0u);

  uint8_t three[3] = {};
  board->EmbeddedMemoryReadData(three, at, 3);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 3), std::vector<uint8_t>(data.begin(), data.begin() + 3));
  commands = card.MemoryCommands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].size, 3u);
  EXPECT_NE(commands[2].flags & kFromCard, 0u) << "a read request";
  // A zero-length write returns without a command.
  board->EmbeddedMemoryWriteData(three, at, 0);
  EXPECT_EQ(card.MemoryCommands().size(), 3u) << "an empty write moves nothing";
  board->EmbeddedMemoryClose();
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
}

// With 4 KiB send buffers, 0x10000 bytes go as 16 packets of 4096.
TEST_F(XrtMemoryTest, WritesAreCutToTheSendBufferSize) {
  config.txBufferSize = 4096;
  board->EmbeddedMemoryInit(config, 0);
  const uint64_t at = 40 * kGiB;
  const std::vector<uint8_t> data = Pattern(0x10000, 5);
  board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data.data()), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  const auto commands = card.MemoryCommands();
  // Exactly 16 packets, all full, since 0x10000 is a multiple of 4096.
  ASSERT_EQ(commands.size(), 16u);
  for (size_t k = 0; k < commands.size(); ++k) EXPECT_EQ(commands[k].size, 4096u) << k;
}

// 3 MiB + 5 bytes written from several threads must land intact, and each thread's send buffer
// must come back afterwards.
TEST_F(XrtMemoryTest, TheMultiThreadedWriteFillsCardMemoryAndGivesEverySendBufferBack) {
  board->EmbeddedMemoryInit(config, 0);
  const std::vector<uint8_t> data = Pattern(3 * 0x100000 + 5, 9);
  board->EmbeddedMemoryWriteDataMultiThreaded(const_cast<uint8_t*>(data.data()), 48 * kGiB, data.size());
  EXPECT_EQ(card.CardMemory(48 * kGiB, data.size()), data);

  // buffersUsed 0 shows that no send buffer was still held once the write returned.
  veva::Connection::status_t tx;
  board->GetMemoryConnection()->GetSendStatus(tx);
  EXPECT_EQ(tx.buffersUsed, 0u) << "every send buffer came back";
}

// The self-test runs the memory tester over the controllers installed on the card.
TEST_F(XrtMemoryTest, TheSelfTestRunsTheMemoryTesterOverTheBoard) {
  auto memc = veva::InstallMemoryControllers(card, 1);
  veva::selftest_params_t params;
  // -1 leaves the address width to the board, which picks 31 bits for this 64 GiB card.
  params.addressBits = -1;
  params.addressPattern = 1;
  params.dataPattern = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->EmbeddedMemorySelfTest(params), 0);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(memc.engines[0]->singleRuns.empty()) << "the tester ran over this board's controllers";
  // The run record keeps the address-bit count above bit 12.
  EXPECT_EQ(memc.engines[0]->singleRuns[0] >> 12, 31u) << "31 address bits on a 64 GiB card";
}

// ------------------------------------------------------------- statistics and dumps

TEST_F(XrtConfigTest, StreamCountersKeepEachReportsOwnScaling) {
  // Two streams in both the board's table and the card, so stream 2 is out of range.
  auto board = Routed();
  board->Streams(2);
  card.SetWord(BoardXrt::kRegNumStreams, 2);
  // Stream 1's counters: words 0x20E0.. of its block.
  const uint32_t words[8] = {0x1237, 0x21, 0x32, 0x10, 0x40, 0x50, 0x60, 0x1237};
  // Stream 1's block is 0x2100; its counters start at 0xE0 in the block, at 0x21E0.
  for (unsigned k = 0; k < 8; ++k) card.Write(0x21E0 + 4 * k, words[k]);
  veva::IpDriver::stream_stats_t st;
  EXPECT_TRUE(board->DebugGetStreamStats(st, 1));
  // The active counter drops its low 4 bits: 0x1237 becomes 0x1230; the wait 0x21 becomes 0x20.
  EXPECT_EQ(st.active_ctr, 0x1230u);
  EXPECT_EQ(st.iwait_desc, 0x20u);
  // Byte counters drop the low 4 bits and count 64-byte units: 0x10 gives 1024 and 0x1237 gives
  // 0x1230 x 64 = 0x48C00.
  EXPECT_EQ(st.ibytes, 16u * 64) << "a byte counter word of 16 is 16 x 64";
  EXPECT_EQ(st.obytes, 0x1230ull << 6);
  (void)ExpectVevaError([&] { (void)board->DebugGetStreamStats(st, 2); }, kUnit, " -- Invalid stream 2 (max is 2)");
  // The output struct is zeroed before the range check, so a rejected stream leaves zeros.
  EXPECT_EQ(st.active_ctr, 0u) << "zeroed before the check";

  // "dma-a" prints the struct's values one per line, the last without a line end.
  const std::string all = board->DumpStats("dma-a");
  EXPECT_EQ(all.substr(all.size() - 11), "\n0x00048c00") << "obytes of the last stream, no line end";
  EXPECT_THAT(all, HasSubstr("0x00001230\n0x00000020\n0x00000030\n0x00000400\n"));
  // The plain DMA dump scales differently: the three output waits 0x40 + 0x50 + 0x60 = 0xF0, and
  // output bytes (0x1237 >> 4) << 6 = 0x48C0.
  const std::string dma = board->DumpStats("");
  // Stream 1: active, the three output waits summed, (word >> 4) << 6 bytes.
  EXPECT_THAT(dma, testing::EndsWith("\n0x00001230\n0x000000f0\n0x000048c0"));
  // "dma-" gives only the column labels, eight per stream.
  EXPECT_EQ(board->DumpStats("dma-"),
            "B0S0 ACTV,B0S0 WAIT DESC IN,B0S0 WAIT SYS IN,B0S0 TPUT IN,B0S0 WAIT BUF OUT,B0S0 WAIT QUEUE OUT,"
            "B0S0 WAIT SYS OUT,B0S0 TPUT OUT,B0S1 ACTV,B0S1 WAIT DESC IN,B0S1 WAIT SYS IN,B0S1 TPUT IN,"
            "B0S1 WAIT BUF OUT,B0S1 WAIT QUEUE OUT,B0S1 WAIT SYS OUT,B0S1 TPUT OUT\n");
  // Names are compared exactly, so "DMA2" matches nothing and returns empty.
  EXPECT_EQ(board->DumpStats("DMA2"), "");
  EXPECT_THAT(board->DumpStats("dma2labels"), testing::StartsWith("engine,active_ctr(b0s0),iwait_desc(b0s0)"));
  runtime->SetDeviceInfo({1, 0, 47});
  // The temperature comes from the runtime's device info, whose third value is 47.
  EXPECT_EQ(board->DumpStats("temp"), "FPGA(C) 47\n");
  testing::internal::CaptureStderr();
  // An unknown name is reported on stderr and gives an empty string.
  EXPECT_EQ(board->DumpStats("foo"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Board statistics 'foo' not supported\n");
}

TEST_F(XrtDetectTest, MapperValuesAndTheBarWordDump) {
  DnaImage();
  auto board = Routed();
  // Mapper 1 is engine 0 of cluster 1.
  card.IndirectWrite(0x11000000u | 0xFF01C, 0x1);
  // Mapper 1 is at 0x11000000; its 64-bit count joins the high word at 0xFF01C (1) and the low
  // word at 0xFF018 (2): 0x100000002.
  card.IndirectWrite(0x11000000u | 0xFF018, 0x2);
  EXPECT_EQ(board->DumpStats("mapper-reads1"), "0x100000002");
  EXPECT_EQ(board->DumpStats("MAPPER-reads1"), "n/a") << "the names compare exactly";
  // Mapper indexes run 0 and 1 here, so "reads2" has no engine.
  EXPECT_EQ(board->DumpMapperValue("mapper-reads2"), "n/a") << "only two mappers";

  // Each word holds 0xA0000000 plus its address, so the dump's values show their place.
  for (uint32_t a = 0; a < 0x40; a += 4) card.SetWord(a, 0xA0000000u | a);
  testing::internal::CaptureStdout();
  // The end address is not dumped: 0x3C is missing, and rows hold eight words under a four-digit
  // row address.
  board->DebugDumpRegisters(0, 0x3C);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0000 | a0000000 a0000004 a0000008 a000000c a0000010 a0000014 a0000018 a000001c\n"
            "0020 | a0000020 a0000024 a0000028 a000002c a0000030 a0000034 a0000038");
  testing::internal::CaptureStdout();
  // A start inside a row pads the words before it with blanks: 0x20 is left blank.
  board->DebugDumpRegisters(0x24, 0x30);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0020 |          a0000024 a0000028 a000002c\n");
}

// Three mappers: engines 0 and 1 of cluster 0 and engine 0 of cluster 1, taken in cluster order.
TEST_F(XrtDetectTest, MapperStatisticsReadTheSelectedEnginesForBothMates) {
  card.SetWord(BoardXrt::kRegNumClusters, 2);
  Engine(0, 0, 0, 0, 2);
  Engine(0, 1, 0, 3, 2);
  Engine(1, 0, 0, 0, 2);
  // Each engine's read count is 0x100000005 (high word 1, low word 5) and its aux count 7.
  for (uint32_t base : {0x10000000u, 0x10100000u, 0x11000000u}) {
    card.IndirectWrite(base + 0x18, 5);
    card.IndirectWrite(base + 0x1C, 1);
    card.IndirectWrite(base + 0x20, 7);
    // The histogram word reads 3 whichever mate is selected, so each mate's entry gets 3 from each
    // chosen engine.
    card.IndirectWrite(base + 0x417B0, 3);  // first entry of histogram 4, either mate
  }
  auto board = Routed();
  veva::IpDriver::mapper_stats_t stats;
  stats.clear();
  // Mask 0b101 picks the first and third mappers: reads 2 x 0x100000005 and aux 7 + 7 = 14.
  board->GetMapperStats(stats, 0b101);
  EXPECT_EQ(stats.reads, 2 * 0x100000005ull) << "engines one and three";
  EXPECT_EQ(stats.aux_count, 14u);
  ASSERT_EQ(stats.trimmer.hist3.size(), 2u);
  // Both mates of both chosen engines: 3 + 3 = 6 in each half of the pair.
  EXPECT_EQ(stats.trimmer.hist3[0], std::make_pair(uint64_t{6}, uint64_t{6})) << "both mates of both engines";
  // The stats walk selects the first mate, then the second, at 0x80350 of each engine, so the last
  // engine's select ends at 1.
  EXPECT_EQ(card.IndirectRead(0x11000000u + 0x80350), 1u) << "the mate select ends on the second mate";
  EXPECT_EQ(stats.trimmer.hist0[0].first, 0u) << "read statistics not wanted: histograms 1 to 3 untouched";
  (void)ExpectVevaError([&] {
    veva::IpDriver::hmm_config_t config;
    board->GetHmmConfig(config, 0);
  }, kUnit, " -- No HMM cluster found");
}

// ----------------------------------------------------------------- register dumps

// A sink that keeps what a dump hands it: titles, and registers with names.
class RecordingDumper : public veva::Board::RegDumper {
 public:
  // Titles come in order; each register is tagged with the latest title as its section.
  void BeginSection(const std::string& title) override { titles.push_back(title); }
  void NamedValue(const std::string&, const std::string&) override {}
  // Registers before any title get an empty section.
  void Register(uint32_t address, uint32_t value, const std::string& name) override {
    registers.push_back({address, value, name, titles.empty() ? "" : titles.back()});
  }
  // One recorded register with the section it was dumped under.
  struct Entry {
    uint32_t address;
    uint32_t value;
    std::string name;
    std::string section;
  };
  // True if any section dumped this address.
  bool Has(uint32_t address) const {
    return std::any_of(registers.begin(), registers.end(), [&](const Entry& e) { return e.address == address; });
  }
  // Registers in dump order for one section title.
  std::vector<Entry> In(const std::string& section) const {
    std::vector<Entry> out;
    for (const auto& e : registers)
      if (e.section == section) out.push_back(e);
    return out;
  }
  std::vector<std::string> titles;
  std::vector<Entry> registers;
};

// Queue-block words that remember every offset read; unset words read as
// their offset.
class QueueWords : public veva::SimRegion {
 public:
  // Every read is logged so the test can check which offsets the dumps touched.
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    const auto it = words.find(offset);
    // An unset word reads 0x2000 + offset, which for a region at 0x2000 is its card address, so
    // dumped values equal their addresses.
    return it == words.end() ? 0x2000 + offset : it->second;
  }
  void Write(uint32_t offset, uint32_t value) override { words[offset] = value; }
  std::vector<uint32_t> reads;
  std::map<uint32_t, uint32_t> words;
};

// The queue blocks come from QueueWords mapped at 0x2000 through 0x2FFF, with no QCB in the
// layout.
TEST_F(XrtDetectTest, QueueBlockAndCommonDumpsNeverPopADescriptor) {
  veva::SimImageLayout layout;
  // Without a QCB, DebugDumpQcbRegisters(-1) has nothing to print.
  layout.qcbBase = veva::SimImageLayout::kNoQcb;
  card.SetLayout(layout);
  auto queues = std::make_shared<QueueWords>();
  // 16 blocks of 0x100 fit in the 0x1000 bytes from 0x2000.
  card.AddRegion(0x2000, 0x1000, queues);
  card.SetWord(BoardXrt::kRegNumStreams, 3);
  // Stream 2's first word reads 0xDEADBEEF, which marks its block as absent.
  queues->words[0x200] = 0xDEADBEEF;  // stream 2 has no block
  auto board = Routed();

  testing::internal::CaptureStdout();
  // -1 with no QCB prints nothing at all.
  board->DebugDumpQcbRegisters(-1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string want;
  char word[16];
  // The expected dump of stream 1: eight rows of eight words from 0x2100, each value its address.
  for (uint32_t row = 0; row < 8; ++row) {
    want += " |";
    for (uint32_t k = 0; k < 8; ++k) {
      std::snprintf(word, sizeof word, " %08x", 0x2100 + 4 * (row * 8 + k));
      want += word;
    }
    want += "\n";
  }
  testing::internal::CaptureStdout();
  board->DebugDumpQcbRegisters(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want + "\n");

  // The common dump must not read offset 0xC0 of any queue block, the word a read would pop a
  // descriptor from.
  queues->reads.clear();
  RecordingDumper dumper;
  board->DebugDumpCommonRegisters(dumper);
  ASSERT_FALSE(queues->reads.empty());
  for (const uint32_t offset : queues->reads) EXPECT_NE(offset & 0xFFu, 0xC0u) << std::hex << offset;
  ASSERT_FALSE(dumper.titles.empty());
  EXPECT_EQ(dumper.titles.back(), "HW queues");
  const auto hw = dumper.In("HW queues");
  // Each present block gives 64 words less the skipped 0xC0 one, 63; stream 2 stops at its first
  // word.
  EXPECT_EQ(hw.size(), 2u * 63) << "two streams of 63 words; stream 2 stops at its first word";
  std::vector<std::string> names;
  for (const auto& e : hw) {
    EXPECT_EQ(e.value, e.address);
    if (!e.name.empty()) names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Stream 0 input desc", "Stream 0 output buffer", "Stream 0 output desc",
                                             "Stream 0 perf", "Stream 1 input desc", "Stream 1 output buffer",
                                             "Stream 1 output desc", "Stream 1 perf"}));

  // A card claiming more streams than the board addresses: only the queue blocks.
  card.SetWord(BoardXrt::kRegNumStreams, 0x40);
  // A count of 0x40 is cut to the 16 blocks below 0x3000; stream 2's absent block leaves 15 x 63
  // words.
  RecordingDumper many;
  board->DebugDumpCommonRegisters(many);
  const auto all = many.In("HW queues");
  EXPECT_EQ(all.size(), 15u * 63);
  for (const auto& e : all) EXPECT_LT(e.address, 0x3000u);
  // With no streams, the section title still comes but holds no registers.
  card.SetWord(BoardXrt::kRegNumStreams, 0);
  RecordingDumper none;
  board->DebugDumpCommonRegisters(none);
  EXPECT_EQ(none.titles.back(), "HW queues");
  EXPECT_TRUE(none.In("HW queues").empty());
}

// The cluster dump walks each engine's common words, then its AFU-specific block; an unknown type
// gets a "?afutype?" title and no registers.
TEST_F(XrtDetectTest, ClusterDumpWalksEachEngineAndItsAfuBlock) {
  card.SetWord(BoardXrt::kRegNumClusters, 3);
  Engine(0, 0, 3, 0, 2);     // HMM
  Engine(0, 1, 0x25, 0, 2);  // no such AFU
  Engine(0, 2, 12, 0, 2);    // SmW
  // Engine bases: cluster 0, engines 0 and 1.
  const uint32_t e0 = 0x10000000u;
  const uint32_t e1 = 0x10100000u;
  // Engine 1's common words end at its fifth.
  card.IndirectWrite(e1 + 0xFF010, 0xDEADBEEF);
  // HMM: a hole ends the first range; the last ranges end before 0x2000 and 0x2500.
  card.IndirectWrite(e0 + 0x20, 0xDEADBEEF);
  // A word at 0x2500 shows that the HMM walk stops before it.
  card.IndirectWrite(e0 + 0x2500, 7);
  // Cluster 1's engine count reads 0xDEADBEEF, so it is dumped as having no engines.
  card.IndirectWrite(0x11000000u | BoardXrt::kEngineCount, 0xDEADBEEF);
  auto board = Routed();
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  EXPECT_EQ(dumper.titles, (std::vector<std::string>{"ARCH2 Cluster #0, engine #0 common registers",
                                                     "ARCH2 Cluster #0, engine #0 HMM-specific registers",
                                                     "HMM (ARCH2 common)", "HMM",
                                                     "ARCH2 Cluster #0, engine #1 common registers",
                                                     "ARCH2 Cluster #0, engine #1 ?afutype?-specific registers",
                                                     "ARCH2 Cluster #0, engine #2 common registers",
                                                     "ARCH2 Cluster #0, engine #2 SmW-specific registers",
                                                     "SMW (ARCH2 common)", "SWM"}));
  // Engine 0's common block has 128 words; engine 1's ends at the 0xDEADBEEF word, after four.
  EXPECT_EQ(dumper.In("ARCH2 Cluster #0, engine #0 common registers").size(), 128u);
  EXPECT_EQ(dumper.In("ARCH2 Cluster #0, engine #1 common registers").size(), 4u);
  EXPECT_EQ(dumper.In("HMM (ARCH2 common)").size(), 64u);
  const auto hmm = dumper.In("HMM");
  // HMM ranges: 8 words before the 0x20 hole, then 32, 0x400 and 0x140 words, the last two ending
  // at 0x1FFC and 0x24FC.
  EXPECT_EQ(hmm.size(), 8u + 32 + 0x400 + 0x140);
  EXPECT_TRUE(dumper.Has(e0 + 0x1FFC));
  EXPECT_TRUE(dumper.Has(e0 + 0x24FC));
  EXPECT_FALSE(dumper.Has(e0 + 0x2500));
  // The SmW block has 14 words.
  EXPECT_EQ(dumper.In("SWM").size(), 14u);
  EXPECT_TRUE(dumper.In("ARCH2 Cluster #0, engine #1 ?afutype?-specific registers").empty());

  RecordingDumper none;
  // Neither an unreadable count, an empty cluster, nor a cluster past the card's count produces
  // any output.
  board->DebugDumpClusterRegisters(1, none);  // engine count reads 0xDEADBEEF
  board->DebugDumpClusterRegisters(2, none);  // no engines
  board->DebugDumpClusterRegisters(3, none);  // past the card's clusters
  EXPECT_TRUE(none.titles.empty());
  EXPECT_TRUE(none.registers.empty());
}

TEST_F(XrtDetectTest, ClusterDumpOfRansGraphAndDeepEnginesLeavesAbsentAndEmptyWordsOut) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  Engine(0, 0, 5, 0, 2);  // rANS
  Engine(0, 1, 6, 0, 2);  // graph
  Engine(0, 2, 7, 0, 2);  // deep engine
  // Engine bases of cluster 0: engines 0, 1 and 2.
  const uint32_t rans = 0x10000000u;
  const uint32_t graph = 0x10100000u;
  const uint32_t deep = 0x10200000u;
  // rANS: its range 0-0x80 stops at the first absent word.
  card.IndirectWrite(rans + 0x44, 0xDEADBEEF);
  // Graph: absent words are left out, the walk goes on to the 1024th word.
  card.IndirectWrite(graph + 0x10, 0xDEADBEEF);
  card.IndirectWrite(graph + 0xFFC, 0xDEADBEEF);
  card.IndirectWrite(graph + 0x1000, 5);
  // Deep engine: 15 pages of 256 words; empty and absent words left out.
  card.IndirectWrite(deep, 0xFADED007);
  // A 0xDEADBEEF word in the last page is left out.
  card.IndirectWrite(deep + 0xE000 + 0x3FC, 0xDEADBEEF);
  // Page 1 has 256 words, 0x1000 to 0x13FC, so 0x1400 lies outside it.
  card.IndirectWrite(deep + 0x1400, 5);  // past page 1's words
  card.IndirectWrite(deep + 0xF000, 5);  // a sixteenth page
  auto board = Routed();
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  auto title = [](int e, int afu) {
    return "ARCH2 Cluster #0, engine #" + std::to_string(e) + " " + veva::VEVA_GetAfuName(afu) + "-specific registers";
  };
  EXPECT_EQ(dumper.titles, (std::vector<std::string>{
                               "ARCH2 Cluster #0, engine #0 common registers", title(0, veva::kAfuRans),
                               "rANS (ARCH2 common)", "rANS", "ARCH2 Cluster #0, engine #1 common registers",
                               title(1, veva::kAfuGraph), "ARCH2 Cluster #0, engine #2 common registers",
                               title(2, veva::kAfuDeepKpz)}));
  EXPECT_EQ(dumper.In("rANS (ARCH2 common)").size(), 64u);
  // The rANS range stops at 0x44: the 17 words 0x0 through 0x40.
  EXPECT_EQ(dumper.In("rANS").size(), 17u) << "words 0-0x40, then the absent word ends the range";

  const auto g = dumper.In(title(1, veva::kAfuGraph));
  // The graph walk covers 1024 words and leaves out the two 0xDEADBEEF words: 1022, ending at
  // 0xFF8.
  EXPECT_EQ(g.size(), 1022u);
  EXPECT_EQ(g.front().address, graph);
  EXPECT_EQ(g.back().address, graph + 0xFF8);
  EXPECT_FALSE(dumper.Has(graph + 0x10));

  const auto d = dumper.In(title(2, veva::kAfuDeepKpz));
  // 15 pages of 256 words at a 4 KiB step, less the first word and the 0xDEADBEEF word.
  EXPECT_EQ(d.size(), 15u * 256 - 2);
  EXPECT_FALSE(dumper.Has(deep));
  EXPECT_TRUE(dumper.Has(deep + 0x4));
  EXPECT_TRUE(dumper.Has(deep + 0x13FC));
  // Only the first 256 words of each 4 KiB page are dumped, and the sixteenth page at 0xF000 is
  // skipped.
  EXPECT_FALSE(dumper.Has(deep + 0x1400)) << "a page is 256 words of a 4 KiB step";
  EXPECT_TRUE(dumper.Has(deep + 0xE3F8));
  EXPECT_FALSE(dumper.Has(deep + 0xF000));
}

// The mapper's CRC and trimmer-statistics tables are dumped only when the dumper's m_dumpAll is
// set.
TEST_F(XrtDetectTest, MapperEngineDumpLeavesTheTablesOutUnlessAllIsAsked) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  Engine(0, 0, 0, 0, 2);
  auto board = Routed();
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  ASSERT_GE(dumper.titles.size(), 3u);
  EXPECT_EQ(dumper.titles[1], "ARCH2 Cluster #0, engine #0 DNA mapper-specific registers");
  auto has = [](const RecordingDumper& d, const std::string& part) {
    return std::any_of(d.titles.begin(), d.titles.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  // The default dump leaves both tables out.
  EXPECT_FALSE(has(dumper, "CRC Table"));
  EXPECT_FALSE(has(dumper, "Trimmer Read Stats"));
  RecordingDumper all;
  // With m_dumpAll set, the tables come in with registers of their own.
  all.m_dumpAll = true;
  board->DebugDumpClusterRegisters(0, all);
  EXPECT_TRUE(has(all, "CRC Table"));
  EXPECT_GT(all.registers.size(), dumper.registers.size());
  // Each CRC table section must hold registers, not just a title.
  for (const auto& t : all.titles) {
    if (t.find("CRC Table") != std::string::npos) {
      EXPECT_FALSE(all.In(t).empty()) << t;
    }
  }
}

// Attaching sets the HMM and SmW engines' flush periods by AFU; an AFU that does not use an engine
// gets 0 there.
TEST_F(XrtDetectTest, AttachSetsTheSmwAndHmmFlushControlsByAfu) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  Engine(0, 0, 3, 0, 2);   // HMM
  Engine(0, 1, 12, 0, 2);  // SmW
  const uint32_t hmm = 0x10000000u;
  const uint32_t smw = 0x10100000u;
  // SmW control starts at 9 so the test can see the attach overwrite it.
  card.IndirectWrite(smw + BoardXrt::kEngineControl, 9);
  Register(getpid());
  auto owned = Routed();
  // The board's AFU mask must hold the HMM bit and bit 2 for those attaches to be allowed.
  owned->AddAfus(1u << veva::kAfuHmm | 1u << 2);
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  veva::rxtx_config_t config = SmallBuffers();
  config.rxPacketSize = 0x40;
  // The HMM attach writes 1000 x 250 to the HMM engine and 100 x 250 to the SmW engine, and the
  // receive packet size 0x40 as the HMM parameter.
  veva::Connection* conn = veva::Board::Attach(veva::kAfuHmm, 1, config, false);
  ASSERT_NE(conn, nullptr);
  // 250000 is 1000 x 250.
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineConfig), 250000u) << "1000 x 250";
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineHmmParameter), 0x40u) << "the receive packet size";
  EXPECT_EQ(card.IndirectRead(smw + BoardXrt::kEngineConfig), 25000u) << "100 x 250";
  EXPECT_EQ(card.IndirectRead(smw + BoardXrt::kEngineControl), 0u) << "no SmW cluster routed";
  veva::Board::Detach(conn);

  // A different packet size on the second attach shows whether the parameter is written again.
  config.rxPacketSize = 0x80;
  // AFU 2 gets zero periods on both engines, and a zero period leaves the HMM parameter at 0x40.
  conn = veva::Board::Attach(2, 1, config, false);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineConfig), 0u);
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineHmmParameter), 0x40u) << "a zero period leaves it alone";
  EXPECT_EQ(card.IndirectRead(smw + BoardXrt::kEngineConfig), 0u);
  veva::Board::Detach(conn);
}

// ConfigSimpleLoopback writes 0xFF020 of engine 0 in the cluster that stream's route names; an
// unrouted stream uses cluster 0.
TEST_F(XrtDetectTest, SimpleLoopbackWritesEngineZeroOfTheStreamsCluster) {
  auto board = Routed();
  // Engine id 0x13 is cluster 1, so the write goes to 0x11000000 + 0xFF020 = 0x110FF020.
  card.SetEngineId(2, 0x13);  // cluster 1
  board->ConfigSimpleLoopback(2, 0x5);
  // The cluster is taken from the route; the engine part, 3, is ignored.
  EXPECT_EQ(card.IndirectRead(0x110FF020u), 0x5u);
  card.SetEngineId(3, 0xFFFFFFFFu);
  board->ConfigSimpleLoopback(3, 0x6);
  EXPECT_EQ(card.IndirectRead(0x100FF020u), 0x6u) << "an unrouted stream means cluster 0";
  (void)ExpectVevaError([&] { board->ConfigSimpleLoopback(4, 1); }, kUnit, " -- Invalid stream 4 (max is 4)");
  // An image before the second architecture has no such control: nothing is
  // written, not even for a stream the board does not have.
  board->Arch(20);
  // Below architecture 21 the call returns before its stream check: nothing is written even for
  // stream 9, and no error is raised.
  card.ClearIndirectWrites();
  board->ConfigSimpleLoopback(2, 0x7);
  board->ConfigSimpleLoopback(9, 0x7);
  EXPECT_TRUE(card.IndirectWrites().empty());
}

TEST_F(XrtDetectTest, LoopbackCountersComeFromTheClusterServingTheStream) {
  auto board = Routed();
  // Counter words 0xFF140-0xFF15C of both clusters; 0xFF148 is not a counter.
  for (uint32_t c = 0; c < 2; ++c) {
    // Cluster c's eight words at 0xFF140 + 4k hold c << 8 | k, so each read shows its cluster and
    // word.
    for (uint32_t k = 0; k < 8; ++k) card.IndirectWrite(0x100FF140u + (c << 24) + 4 * k, c << 8 | k);
  }
  card.SetEngineId(1, 0x12);         // cluster 1, engine 2
  card.SetEngineId(2, 0xFFFFFFFFu);  // unrouted: cluster 0
  struct Case {
    unsigned stream;
    uint32_t cluster;
  };
  // Stream 1 is routed to cluster 1 and stream 2 is unrouted, which means cluster 0.
  for (const Case& c : {Case{1, 1}, Case{2, 0}}) {
    veva::IpDriver::loopback_stats_t stats;
    EXPECT_TRUE(board->DebugGetLoopbackStats(stats, c.stream));
    const uint32_t g = c.cluster << 8;
    // The expected counters take words 0, 0, 1, 3, 4, 5, 6, 7: word 2, at 0xFF148, is not among
    // them.
    const std::vector<uint64_t> want = {g | 0, g | 0, g | 1, g | 3, g | 4, g | 5, g | 6, g | 7};
    EXPECT_EQ(std::vector<uint64_t>(std::begin(stats.counters), std::end(stats.counters)), want) << c.stream;
  }
  veva::IpDriver::loopback_stats_t stats;
  stats.counters[0] = 9;
  (void)ExpectVevaError([&] { (void)board->DebugGetLoopbackStats(stats, 4); }, kUnit,
                        " -- Invalid stream 4 (max is 4)");
  // Zeroed before the stream check, as with the stream statistics.
  EXPECT_EQ(stats.counters[0], 0u) << "zeroed before the check";
  // Below architecture 21 the call returns false and leaves zeroed counters.
  board->Arch(20);
  stats.counters[3] = 9;
  EXPECT_FALSE(board->DebugGetLoopbackStats(stats, 1));
  EXPECT_EQ(stats.counters[3], 0u);
}

// Mapper controls go to every mapper engine in cluster order and skip non-mapper engines.
TEST_F(XrtDetectTest, MapperControlsReachEveryMapperEngineInClusterOrder) {
  card.SetWord(BoardXrt::kRegNumClusters, 2);
  Engine(0, 0, 0, 0, 2);  // DNA mapper
  Engine(0, 1, 3, 0, 2);  // HMM
  Engine(1, 0, 0, 3, 2);  // RNA mapper
  Engine(1, 1, 0, 0, 2);  // DNA mapper
  // Mapper bases in cluster order: c0e0, c1e0, c1e1; the HMM engine at c0e1 is not among them.
  const std::vector<uint32_t> mappers = {0x10000000u, 0x11000000u, 0x11100000u};
  const uint32_t hmm = 0x10100000u;
  auto board = Routed();
  auto words = [&](uint32_t offset) {
    std::vector<uint32_t> v;
    for (uint32_t b : mappers) v.push_back(card.IndirectRead(b + offset));
    return v;
  };
  using V = std::vector<uint32_t>;
  // Tags number the mappers from 1 in cluster order.
  board->ConfigEnableEnTags(true);
  EXPECT_EQ(words(BoardXrt::kEngineTagId), (V{1, 2, 3}));
  board->ConfigEnableEnTags(false);
  EXPECT_EQ(words(BoardXrt::kEngineTagId), (V{0, 0, 0}));

  struct Clusters {
    int count;
    uint32_t value;
  };
  // The count becomes a mask of that many low bits: 3 gives 0x7, 32 gives all ones, and 0 or -1
  // give 0.
  for (const Clusters& c : {Clusters{0, 0}, Clusters{3, 0x7}, Clusters{31, 0x7FFFFFFF}, Clusters{32, 0xFFFFFFFF},
                            Clusters{-1, 0}}) {
    board->ConfigEnableClusters(c.count);
    EXPECT_EQ(words(BoardXrt::kEngineControl), (V{c.value, c.value, c.value})) << c.count;
  }

  // The configuration bits only accumulate: "off" writes the word again as it is.
  struct Step {
    const char* name;
    std::function<void()> call;
    uint32_t config;
  };
  // Each step writes the board's stored configuration word, so "off" leaves the bit set: 0x1, then
  // 0x1 | 0x10000.
  const std::vector<Step> steps = {
      {"order on", [&] { board->ConfigPreserveMapAlignOrder(true); }, 0x1},
      {"order off", [&] { board->ConfigPreserveMapAlignOrder(false); }, 0x1},
      {"new input format on", [&] { board->ConfigUseNewInputVBAMFormat(true); }, 0x10001},
      {"new input format off", [&] { board->ConfigUseNewInputVBAMFormat(false); }, 0x10001},
  };
  for (const auto& step : steps) {
    // Overwriting mapper 1 shows that the word is written from the stored value, not read back
    // from the engine.
    card.IndirectWrite(mappers[1] + BoardXrt::kEngineConfig, 0xAAAA);
    step.call();
    EXPECT_EQ(words(BoardXrt::kEngineConfig), (V{step.config, step.config, step.config})) << step.name;
    EXPECT_EQ(board->MapperConfig(), step.config) << step.name;
  }
  // The HMM engine's tag, control and configuration words are never written.
  for (uint32_t offset : {BoardXrt::kEngineTagId, BoardXrt::kEngineControl, BoardXrt::kEngineConfig}) {
    EXPECT_EQ(card.IndirectRead(hmm + offset), 0u) << "the HMM engine is no mapper: " << std::hex << offset;
  }
}

// Quality histograms of a mapper engine: where each lies and how many
// 64-bit entries it has, in the order the record lists them.
struct QcHistogram {
  // Pointer to the record's vector for this histogram.
  std::vector<uint64_t> veva::IpDriver::fastqc_data_t::*counts;
  uint32_t offset;
  size_t entries;
};
// Listed in record order, not address order: the 101a histogram lies above the 101b one.
const std::vector<QcHistogram> kQcHistograms = {
    {&veva::IpDriver::fastqc_data_t::counts64, 0x41400, 64},
    {&veva::IpDriver::fastqc_data_t::counts1024, 0x42000, 1024},
    {&veva::IpDriver::fastqc_data_t::counts1280, 0x44000, 1280},
    {&veva::IpDriver::fastqc_data_t::counts256, 0x46800, 256},
    {&veva::IpDriver::fastqc_data_t::counts101a, 0x47400, 101},
    {&veva::IpDriver::fastqc_data_t::counts101b, 0x47000, 101},
    {&veva::IpDriver::fastqc_data_t::counts4096, 0x48000, 4096},
    {&veva::IpDriver::fastqc_data_t::counts16384, 0x60000, 16384},
};

// Mapper 0 and mapper 1 each add their counts; the HMM engine's header 0x99 must not reach the
// result.
TEST_F(XrtDetectTest, QualityHistogramsAddUpEveryMapperEngineForTheAskedMate) {
  card.SetWord(BoardXrt::kRegNumClusters, 2);
  Engine(0, 0, 0, 0, 2);  // DNA mapper
  Engine(0, 1, 3, 0, 2);  // HMM: never read
  Engine(1, 0, 0, 3, 2);  // RNA mapper
  const std::vector<uint32_t> mappers = {0x10000000u, 0x11000000u};
  // Mapper m writes header 0x70 + m and flags 1 << m.
  for (size_t m = 0; m < mappers.size(); ++m) {
    const uint32_t b = mappers[m];
    card.IndirectWrite(b + 0x8034C, 0x70 + static_cast<uint32_t>(m));
    card.IndirectWrite(b + 0x417A8, 1u << m);
    // The first and the last entry of each histogram; the word after the
    // last belongs to no histogram of this one.
    for (const auto& h : kQcHistograms) {
      card.IndirectWrite(b + h.offset, static_cast<uint32_t>(m + 1));
      card.IndirectWrite(b + h.offset + 4, 1);
      // Entries are 64-bit, so the last lies at offset + 8 x (entries - 1); the low word of the
      // first entry holds m + 1 and its high word 1.
      card.IndirectWrite(b + h.offset + static_cast<uint32_t>(8 * (h.entries - 1)), 10);
    }
  }
  // The HMM engine's header word, which a read of non-mapper engines would show.
  card.IndirectWrite(0x10100000u + 0x8034C, 0x99);
  auto board = Routed();
  // Sizes each histogram to its entry count and zeroes it, so the sums start from zero.
  auto fresh = [] {
    veva::IpDriver::fastqc_data_t data;
    for (const auto& h : kQcHistograms) (data.*h.counts).assign(h.entries, 0);
    data.counts16.assign(16, 0);
    return data;
  };
  struct Case {
    const char* name;
    int arch;
    int mask;
    bool firstMate;
    bool read;
  };
  // The data is read only with architecture 21 and bit 0 of the mask; other mask bits are ignored.
  const std::vector<Case> cases = {
      {"first mate", 21, 1, true, true},       {"second mate, other bits ignored", 21, 0xF, false, true},
      {"bit 0 clear", 21, 2, true, false},     {"older image", 20, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board->Arch(c.arch);
    card.ClearIndirectWrites();
    veva::IpDriver::fastqc_data_t data = fresh();
    data.flags = 0x100;
    board->GetFastQcData(data, c.firstMate, c.mask);
    if (!c.read) {
      EXPECT_TRUE(card.IndirectWrites().empty());
      EXPECT_EQ(data.header, veva::IpDriver::kFastQcEmptyHeader);
      EXPECT_EQ(data.flags, 0x100u);
      EXPECT_EQ(data.counts64[0], 0u);
      continue;
    }
    using W = std::pair<unsigned, uint32_t>;
    // The mate select is written to 0x80350 of each mapper, in order, before its histograms are
    // read.
    const uint32_t mate = c.firstMate ? 0 : 1;
    // Exactly two writes, the mate selects; reading never writes anything else.
    EXPECT_THAT(card.IndirectWrites(), testing::ElementsAre(W{mappers[0] + 0x80350, mate}, W{mappers[1] + 0x80350, mate}));
    EXPECT_EQ(data.header, 0x71u) << "the last engine's header";
    EXPECT_EQ(data.flags, 0x103u) << "flags of both engines added to what was there";
    for (const auto& h : kQcHistograms) {
      const auto& counts = data.*h.counts;
      // The first entries sum to (1 << 32 | 1) + (1 << 32 | 2), and the last to 10 + 10 = 20;
      // every other entry stays 0.
      EXPECT_EQ(counts[0], (1ull << 32 | 1) + (1ull << 32 | 2)) << h.offset;
      EXPECT_EQ(counts[h.entries - 1], 20u) << h.offset;
      EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), static_cast<long>(h.entries - 2)) << h.offset;
    }
    EXPECT_EQ(std::count(data.counts16.begin(), data.counts16.end(), 0u), 16) << "not a mapper histogram";
  }
}

// RouteStream routes a free stream for the AFU and attaches only when asked; with no engine to
// route it returns null without attaching.
TEST_F(XrtDetectTest, RouteStreamAttachesTheStreamItRoutesOnlyWhenAsked) {
  DnaImage();
  Register(getpid());
  auto owned = Routed();
  RoutedXrt* board = owned.get();
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  // Detecting for AFU 0 routes all four streams; clearing stream 3 leaves one free.
  ASSERT_EQ(board->ConfigDetectAfu(0), 0);
  board->RouteClearOneStream(3);
  const veva::rxtx_config_t config = SmallBuffers();
  EXPECT_EQ(board->RouteStream(veva::kAfuHmm, config, true), nullptr) << "no HMM engine to route";
  EXPECT_EQ(board->GetAttachedCount(), 0);
  // Routing without attaching still writes the route, zip's 0x02 on stream 3, but returns null.
  EXPECT_EQ(board->RouteStream(6, config, false), nullptr) << "routed but not attached";
  EXPECT_EQ(Route(3), 0x02u);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  board->RouteClearOneStream(3);
  // After clearing stream 3 again, the attaching call gets a connection on vstream 3 for AFU 6,
  // with the loopback clock of 250 MHz.
  veva::Connection* conn = board->RouteStream(6, config, true);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Route(3), 0x02u);
  EXPECT_EQ(conn->GetVstreamId(), 3);
  EXPECT_EQ(conn->AfuId(), 6);
  EXPECT_EQ(card.Read(BoardXrt::kRegRefClock), 250000000u);
  EXPECT_EQ(board->GetAttachedCount(), 1);
  veva::Board::Detach(conn);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

}  // namespace

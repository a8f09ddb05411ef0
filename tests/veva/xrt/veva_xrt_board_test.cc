/*
 * Tests the runtime-backed board against a simulated runtime device. It covers construction and
 * its failures, reading the loaded image id from the query tool's output, query keys, identity and
 * sensor values, buffer syncs, register access, and image loading by partial reconfiguration. The
 * fixture's runtime counts open devices, contexts held and opened, load calls and syncs, while
 * card exposes the registers written. XrtImageTest builds one board per test in SetUp, so each
 * image test starts with the context opened at construction.
 */
#include "veva/xrt/veva_xrt_board.h"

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
#include "veva/core/veva_afu.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/xrt/card/runtime_device_card.h"
#include "veva/core/veva_time.h"
#include "veva/xrt/xrt_board_test_support.h"

namespace xrt_board_test {
namespace {

// ---------------------------------------------------------------- device and identity

TEST_F(XrtBoardTest, NoRuntimeDeviceFailsConstructionWithoutOpeningOne) {
  // With no devices, construction fails on its count check and no device is opened.
  g_devices = 0;
  (void)ExpectVevaError([&] { (void)Make(); }, kUnit, " -- numDevices > 0 -- ");
  EXPECT_EQ(runtime->OpenDevices(), 0);
}

TEST_F(XrtBoardTest, ADeviceThatCannotBeOpenedFailsConstruction) {
  runtime->RefuseOpen(true);
  (void)ExpectVevaError([&] { (void)Make(); }, kUnit, " -- Unable to open device");
}

TEST_F(XrtBoardTest, TheLoadedImageIdOpensASharedContextAndDestructionReleasesEverything) {
  // The first two values become the hardware version 0x20007, with 2 in the upper half and 7 in
  // the lower. The third is what SensorRead(0) returns, as with 58 in the key test below.
  runtime->SetDeviceInfo({2, 7, 61});
  {
    auto board = Make();
    // Construction opens one context on the loaded image's id, of which the first and last of its
    // 16 bytes are checked.
    EXPECT_EQ(runtime->ContextsHeld(), 1);
    const auto id = runtime->LastContextId();
    EXPECT_EQ(id[0], 0x01);
    EXPECT_EQ(id[15], 0xef);
    EXPECT_EQ(board->ConfigGetHwVersion(), 0x20007u);
    EXPECT_TRUE(Log().empty()) << "a good construction logs nothing";
  }
  // Leaving the scope releases both the context and the device.
  EXPECT_EQ(runtime->ContextsHeld(), 0);
  EXPECT_EQ(runtime->OpenDevices(), 0);
}

TEST_F(XrtBoardTest, WithoutAnImageIdOrWithARefusedContextTheBoardIsStillBuilt) {
  // With no id header in the query output, the board is built anyway, with a warning, no context
  // and version 0. Destroying it closes only the device.
  Query("Platform  u250\nXclbin  none\n");
  {
    auto board = Make();
    EXPECT_TRUE(Logged("Warning: Unable to parse UUID"));
    EXPECT_FALSE(board->HasContextImage());
    EXPECT_EQ(runtime->ContextOpens(), 0);
    EXPECT_EQ(board->ConfigGetHwVersion(), 0u);
  }
  EXPECT_EQ(runtime->ContextCloses(), 0) << "no context, so none closed";
  EXPECT_EQ(runtime->Closes(), 1);

  Query("Xclbin UUID\n" + kUuid + "\n");
  // The id is found but the context is refused with -16, so construction warns and holds no
  // context.
  runtime->RefuseContexts(-16);
  ClearLog();
  auto board = Make();
  EXPECT_TRUE(Logged("Warning: xclOpenContext -16"));
  EXPECT_EQ(runtime->ContextsHeld(), 0);
}

TEST_F(XrtBoardTest, AQueryToolThatCannotRunFailsWithItsErrno) {
  // Deleting the query tool makes running it fail, and construction reports that errno.
  ASSERT_EQ(::unlink(veva::PlatformPaths::Instance().XrtQueryTool().c_str()), 0);
  (void)ExpectVevaError([&] { (void)Make(); }, kUnit,
                        " -- cmdFile -- Failed to execute command: No such file or directory errno=2");
}

TEST(XrtQueryOutput, TheIdIsTheLineAfterAHeaderAtTheStartOfALine) {
  // The header follows 130 characters on the same line. Although the reader splits that long line,
  // the header is not taken as starting a line.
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
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.output.c_str(), f);
    std::rewind(f);
    // 36 characters plus the terminating NUL, which is why longer id lines are cut to 36.
    char text[37];
    BoardXrt::ReadXclbinIdFromQuery(f, text);
    std::fclose(f);
    EXPECT_EQ(std::string(text), c.id) << c.name;
  }
}

TEST_F(XrtBoardTest, QueryKeysIdentityAndSensor) {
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
  // Each key is queried in turn, and its printed output must contain the listed value.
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
  veva::SimChipInfo chip;
  // The chip id prints the 64-bit DNA as 16 hex digits.
  chip.dna = 0x00000ABC00000001ull;
  card.SetChipInfo(chip);
  EXPECT_TRUE(board->GetChipId(text));
  EXPECT_EQ(text, "00000ABC00000001");
  (void)ExpectVevaError([&] { (void)board->SetSerialNumber("x"); }, kUnit, " -- Not Implemented");
  EXPECT_EQ(board->SensorRead(0), 58);
  int a = 1, b = 1, c = 1;
  // SensorReadSet fills the first output with the same reading and sets the other two to 0.
  board->SensorReadSet(0, a, b, c);
  EXPECT_EQ(a, 58);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  (void)ExpectVevaError([&] { (void)board->SensorRead(1); }, kUnit, " -- Sensor 1 not supported");
}

TEST_F(XrtBoardTest, SyncsAddressTheMemoryWithinItsBufferObject) {
  auto board = Make();
  // An 8 KiB host-only buffer object; its physical address anchors the sync offsets below.
  const uint32_t bo = veva::runtime_bo::AllocBO(board->DeviceHandle(), 8192, veva::runtime_bo::kHostOnlyBankFlags);
  uint64_t paddr = 0;
  ASSERT_EQ(veva::runtime_bo::GetBOPaddr(board->DeviceHandle(), bo, paddr), 0);
  // Syncs are given by address, and the board turns them into offsets within the BO: paddr + 0x100
  // becomes offset 0x100. Direction 0 means to the device and 1 from it. A handle the runtime does
  // not know fails its property query.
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
  veva::runtime_bo::FreeBO(board->DeviceHandle(), bo);
}

// ------------------------------------------------------------------- register access

TEST_F(XrtBoardTest, IndirectAccessPollsFiftyTimesAndReportsErrorsAndTimeouts) {
  auto board = Make();
  card.IndirectWrite(0x10123450, 0x55);
  {
    veva::ScopedFakeLayerTime time;
    // With 49 busy polls the read still succeeds after 50 µs per poll (2450 µs). With 50 the limit
    // is exhausted and the timeout quotes the control register at 0xF000 with bit 0 set.
    card.SetIndirectBusyPolls(49);
    EXPECT_EQ(board->PciIndirectRead(0x10123450, true), 0x55u);
    EXPECT_EQ(time.SleptUs(), 49u * 50);
    card.SetIndirectBusyPolls(50);
    (void)ExpectVevaError([&] { (void)board->PciIndirectRead(0x10123450, true); }, kUnit,
                          " -- Timeout during last indirect operation -- indirect control register 0xf000 = 0x" +
                              [&] {
                                char t[16];
                                std::snprintf(t, sizeof t, "%x", card.Read(0xF000) | 1u);
                                return std::string(t);
                              }());
    card.SetIndirectBusyPolls(0);
  }
  // A failed indirect command is raised and also logged, with the control register reading 0x2.
  card.FailNextIndirectCommand();
  (void)ExpectVevaError([&] { (void)board->PciIndirectRead(0x123453, true); }, kUnit,
                        " -- Access to indirect register 0x00123453 caused an error -- control register 0xf000 = 0x2");
  EXPECT_TRUE(LoggedStarting("Access to indirect register 0x00123453 caused an error"));
  // A 64-bit indirect write puts the low word at the address and the high word at address + 4; the
  // 64-bit read joins them again.
  board->PciIndirectWrite64(0x10000010, 0x1122334455667788ull, true);
  EXPECT_EQ(card.IndirectRead(0x10000010), 0x55667788u);
  EXPECT_EQ(card.IndirectRead(0x10000014), 0x11223344u);
  EXPECT_EQ(board->PciIndirectRead64(0x10000010, true), 0x1122334455667788ull);
}

TEST_F(XrtBoardTest, DirectAccessSplitsWordsAndAFailingRuntimeCallOnlyWarns) {
  auto board = Make();
  // Direct BAR access splits the same way, low word first.
  board->PciBarWrite64(0x8200, 0xAAAABBBBCCCCDDDDull, true);
  EXPECT_EQ(card.Read(0x8200), 0xCCCCDDDDu);
  EXPECT_EQ(card.Read(0x8204), 0xAAAABBBBu);
  EXPECT_EQ(board->PciBarRead64(0x8200, true), 0xAAAABBBBCCCCDDDDull);
  // With register calls failing, the board logs a warning naming the call and its error and
  // carries on; the simulated card still takes the write.
  runtime->FailRegisterCalls(-5);
  board->PciBarWrite(0x8210, 0x1f);
  EXPECT_TRUE(Logged("Warning: xclRegWrite(0x8210, 0x1f) returned error -5"));
  EXPECT_EQ(card.Read(0x8210), 0x1fu) << "the operation went on";
  (void)board->PciBarRead(0x8214);
  EXPECT_TRUE(Logged("Warning: xclRegRead(0x8214) returned error -5"));
}

TEST_F(XrtBoardTest, EngineIdsAndTheAccessorsThisBoardLacks) {
  auto board = Make();
  // Cluster and engine each range over 0–15: (15, 15) packs to 0xFF, and 16 in either place raises
  // an error naming its limit.
  EXPECT_EQ(veva::MAKE_ENGINEID(15, 15), 0xFFu);
  (void)ExpectVevaError([] { (void)veva::MAKE_ENGINEID(16, 0); }, kUnit,
                        " -- c < MAX_CLUSTERS_PER_BOARD -- Cluster ID 16 too large");
  (void)ExpectVevaError([] { (void)veva::MAKE_ENGINEID(0, 16); }, kUnit,
                        " -- e < MAX_ENGINES_PER_BOARD -- Engine ID 16 too large");
  // ConfigRead and StatusRead are not implemented on this board and always raise.
  uint32_t v = 0;
  (void)ExpectVevaError([&] { (void)board->ConfigRead(0, v, nullptr); }, kUnit, " -- Not implemented");
  (void)ExpectVevaError([&] { (void)board->StatusRead(4, v, nullptr); }, kUnit, " -- Not implemented");
}

// --------------------------------------------------------------------- image loading

class XrtImageTest : public XrtBoardTest {
 protected:
  // The path prefix for image 1 must lie under the fixture root, so that Image() can write the
  // file through Put.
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
  void Image(const std::string& content) { Put((prefix + ".xclbin").substr(root().size()), content); }
  // Reports whether SIGSEGV is in this thread's blocked set.
  static bool SignalsBlocked() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGSEGV) == 1;
  }
  std::unique_ptr<BoardXrt> board;
  std::string prefix;
};

TEST_F(XrtImageTest, AMissingImageIsTriedTenTimesThenReported) {
  std::string error;
  testing::internal::CaptureStdout();
  // A missing file is tried ten times, each failure logged with its retry number. The call then
  // returns -2 with the file named in error, and the runtime is never asked to load.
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
  // Ids 0 (clearing) and 15 are rejected with -1 and their own messages.
  EXPECT_EQ(board->PartialReconfigLoadImage(0, 0, error), -1);
  EXPECT_EQ(error, "Clearing FPGA not supported for this platform");
  EXPECT_EQ(board->PartialReconfigLoadImage(15, 0, error), -1);
  EXPECT_EQ(error, "Image ID 15 not supported");
  // An empty file fails its size check with -3.
  Image("");
  EXPECT_EQ(board->PartialReconfigLoadImage(file, 0, error), -3);
  EXPECT_EQ(error, "Invalid file size (0) for file: " + file);
}

TEST_F(XrtImageTest, ASuccessfulLoadShowsTheBannerReopensTheContextAndEnablesTheHardware) {
  Image("xclbin-bytes");
  // The first four loads fail with -22 and the fifth succeeds, so the call returns 0 after five
  // load calls.
  runtime->FailLoads(4, -22);
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, error), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The banner is framed by rules of 66 '=' characters.
  const std::string rule(66, '=');
  EXPECT_THAT(out, HasSubstr("\n" + rule + "\nDownloading HW bitstream from " + prefix +
                             ".xclbin - do not interrupt\n" + rule + "\n"));
  EXPECT_THAT(out, HasSubstr("Partial Reconfiguration Complete\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("Register 0x8124")));
  EXPECT_EQ(card.Read(BoardXrt::kRegAzurePlugin), 0u) << "no plugin, no write";
  EXPECT_EQ(runtime->LoadCalls(), 5);
  const auto image = runtime->LastImage();
  EXPECT_EQ(std::string(image.begin(), image.end()), "xclbin-bytes");
  EXPECT_EQ(runtime->ContextsHeld(), 1);
  // The context from construction is closed before the new one opens, leaving one held.
  EXPECT_EQ(runtime->ContextCloses(), 1) << "the old context was released first";
  // Afterwards the soft-reset register reads all ones and the current image is 1.
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0xFFFFFFFFu);
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
  // Signals are unmasked again once the load is over.
  EXPECT_FALSE(SignalsBlocked());
}

TEST_F(XrtImageTest, WithTheCloudPluginInstalledRegister8124IsSetAndShown) {
  Image("x");
  // An empty file at the plugin path is enough to make the load write 1 to register 0x8124 and
  // print it.
  Put(veva::PlatformPaths::Instance().XrtAzurePlugin().substr(root().size()), "");
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(prefix + ".xclbin", 0, error), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Register 0x8124 = 0x1\n"));
}

TEST_F(XrtImageTest, ALoadTheRuntimeRefusesLeavesNoContextAndUnmasksSignals) {
  Image("x");
  // Every load fails with -5, so the call gives up after five tries, returns -5 and leaves error
  // unchanged. OnLoad checks that SIGSEGV was blocked during each load.
  runtime->FailLoads(veva::RuntimeCard::kForEver, -5);
  bool maskedWhileLoading = true;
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
  // The old context was released for the load and none is reopened, so the version reads 0. The
  // prolog then reports no bitstream and zeroes both outputs.
  EXPECT_EQ(runtime->ContextsHeld(), 0);
  EXPECT_EQ(board->ConfigGetHwVersion(), 0u);
  EXPECT_FALSE(SignalsBlocked());
  unsigned afu = 9, reg = 9;
  testing::internal::CaptureStdout();
  board->PartialReconfigProlog(afu, reg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: No bitstream loaded\n");
  EXPECT_EQ(afu, 0u);
  EXPECT_EQ(reg, 0u);
}

TEST_F(XrtImageTest, AnImageOthersCouldReplaceIsRefused) {
  Image("x");
  const std::string file = prefix + ".xclbin";
  // A group-writable image is refused without loading, and the context from construction stays
  // held.
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  std::string error;
  (void)ExpectVevaError([&] { (void)board->PartialReconfigLoadImage(file, 0, error); }, kUnit,
                        "it must be owned by root or the running user and not writable by group or others");
  EXPECT_EQ(runtime->LoadCalls(), 0);
  EXPECT_EQ(runtime->ContextsHeld(), 1) << "nothing was released";
}

}  // namespace
}  // namespace xrt_board_test

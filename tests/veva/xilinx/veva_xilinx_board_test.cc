/*
 * Tests the Xilinx board driver against a simulated card. Each test builds a board through the
 * fixture's Make, sets words on the card or state in the shell's ICAP, reset switch, timer and
 * EEPROM, then checks what the board read, wrote, printed or logged. Time comes from a fake clock,
 * so waits are measured exactly through NowUs and sleeps can run hooks. The groups cover
 * construction, BAR routing and PCIe settings; then image loading through the ICAP with its
 * retries; then the reset switch, memory size and calibration. The last fixture adds a board to
 * the layer and runs a loopback that advances only when the test's own thread steps the card.
 */
#include "veva/xilinx/veva_xilinx_board.h"


#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/sim_board/sim_spi_nor.h"
#include "veva/sim_board/sim_xilinx.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/xilinx/veva_xiic.h"
#include "veva/xilinx/veva_xilinx_cms.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/xilinx/xilinx_test_support.h"

namespace veva_xilinx_test {
namespace {

// ------------------------------------------------------------ the board

TEST_F(XilinxTest, PciIdsGiveTheCardTypeAndUnknownIdsAreRefused) {
  struct Row {
    uint16_t vendor;
    uint16_t device;
    uint32_t type;
  };
  // Two different pairs can give the same type: 0x10EE:0x903F and 0xFFFF:0x0101 both give 6, so
  // the type follows the full vendor and device pair.
  for (const Row& r : {Row{0x10EE, 0x903F, 6}, Row{0xFFFF, 0x0101, 6}, Row{0x10EE, 0x4B27, 7}, Row{0xFFFF, 0x0100, 7},
                       Row{0xFFFF, 0x0103, 10}}) {
    id.vendor = r.vendor;
    id.device = r.device;
    EXPECT_EQ(Make()->GetType(), r.type) << std::hex << r.vendor << ":" << r.device;
  }
  // An unknown device id under a known vendor makes construction itself throw, so there is no
  // board left to query.
  id = {0x10EE, 0x1234, id.syspath};
  veva_test::ExpectVevaError([&] { (void)Make(); }, kUnit, "Xilinx board doesn't support PCI device ID 0x1234");
}

TEST_F(XilinxTest, InstancesZeroToSevenOnly) {
  // These are the edges of the accepted range: 0 and 7 construct and GetInstance returns the
  // argument unchanged, while 8 is the first value refused.
  for (int instance : {0, 7}) EXPECT_EQ(Make(-1, instance)->GetInstance(), static_cast<uint32_t>(instance));
  veva_test::ExpectVevaError([&] { (void)Make(-1, 8); }, kUnit, "BoardXilinx supports a maximum of 8 instances\n");
}

TEST_F(XilinxTest, AFailedInitGivesItsCode) {
  // Removing instance 3's driver entry under the test root makes the board's init fail, and the
  // error carries init's code, -1 here.
  ASSERT_EQ(::unlink((root() + "/proc/VARDEX3/driver").c_str()), 0);
  veva_test::ExpectVevaError([&] { (void)Make(-1, 3); }, kUnit, "BoardXilinx init failed with error -1");
}

TEST_F(XilinxTest, ConstructionReleasesIsolationAndStartsTheController) {
  auto board = Make();
  // After construction the isolation word at 0x10000 reads all ones; the later tests treat that as
  // the released state.
  EXPECT_EQ(card.Read(0x10000), 0xFFFFFFFFu) << "region released";
  EXPECT_TRUE(board->HasCmc());
  EXPECT_TRUE(board->HasIcapCrc());
  EXPECT_TRUE(board->HasAutoPrecharge());
  EXPECT_FALSE(board->HasResetStatus());
  EXPECT_FALSE(board->RetentionFlag());
  // Exactly one controller release happens while the board is being built.
  EXPECT_EQ(shell->cmc->Releases(), 1u);
  // A released region is left alone: no second write.
  card.SetWord(0x10000, 0x1);
  board->Deisolate(true);
  EXPECT_EQ(card.Read(0x10000), 0x1u);
  // Isolate does write, clearing the word to 0.
  board->Isolate(true);
  EXPECT_EQ(card.Read(0x10000), 0u);
}

TEST_F(XilinxTest, OlderShellHasNoControllerAndTheResetStatusFollowsTheTypeArgument) {
  // Shell version 0x18101307 at 0xD0008 is one for which the board finds no controller.
  card.SetWord(0xD0008, 0x18101307);
  auto board = Make(10);
  EXPECT_EQ(board->GetType(), 6u) << "the PCI ids decide the type";
  EXPECT_TRUE(board->HasResetStatus()) << "the constructor's type argument decides the reset switch";
  EXPECT_FALSE(board->HasCmc());
  EXPECT_EQ(shell->cmc->Releases(), 0u) << "no controller register touched";
  // Enabling an absent controller returns false rather than throwing.
  EXPECT_FALSE(board->CMC_Enable(true));
}

TEST_F(XilinxTest, AControllerThatNeverStartsTimesOutAfterASecond) {
  // With a controller that never starts, construction polls until the fake clock passes one
  // second, prints the timeout and still returns a board.
  shell->cmc->NeverStart(true);
  std::unique_ptr<BoardXilinxDefault> board;
  const std::string out = Stdout([&] { board = Make(); });
  EXPECT_THAT(out, HasSubstr("XILINX: timeout waiting for CMC\n"));
  // The window from 1 s up to 1.1 s pins the wait to about one second on the fake clock.
  EXPECT_GE(time.NowUs(), 1000000u);
  EXPECT_LT(time.NowUs(), 1100000u);
}

TEST_F(XilinxTest, BarOffsetsBelowTheDeviceSpaceReachTheAxiBlock) {
  auto board = Make();
  // Cleared so that only the reads caused by the next call are seen.
  port.reads.clear();
  (void)board->PciBarRead(0xFFFF);
  ASSERT_FALSE(port.reads.empty());
  // An offset below 0x10000 goes through the AXI block: 0xFFFF reaches the port as 0xFFFF +
  // 0x100000 = 0x10FFFF.
  EXPECT_EQ(port.reads.back(), 0x10FFFFu);
  // Offset 0x10000 itself is not shifted, so it returns the isolation word.
  EXPECT_EQ(board->PciBarRead(0x10000), 0xFFFFFFFFu) << "the isolation word";
  // A write to BAR offset 0x8044 lands at kAxi + 0x8044 on the card.
  board->PciBarWrite(0x8000 + 0x44, 7);
  EXPECT_EQ(card.Read(kAxi + 0x8044), 7u);
  card.SetWord(0x20004, 0x11223344);
  card.SetWord(0x20000, 0x55667788);
  // With true, the word at +4 becomes the upper half: 0x11223344 and 0x55667788 give
  // 0x1122334455667788.
  EXPECT_EQ(board->DeviceRead64(0x20000, true), 0x1122334455667788u);
  port.reads.clear();
  (void)board->DeviceRead64(0x20000, false);
  // With false, the 64-bit read is two port reads, and the upper address 0x20004 comes before
  // 0x20000.
  EXPECT_THAT(port.reads, ElementsAre(0x20004u, 0x20000u)) << "upper half first";
}

TEST_F(XilinxTest, MappedQueueBlocksSitBehindTheShell) {
  auto board = Make();
  // Queue blocks are mapped at 0x102000 plus 0x100 per queue. Queue 3 therefore maps 0x102300, and
  // its host address is 0x300 past queue 0's.
  EXPECT_EQ(board->PciBarGetHwQueueBase(0), reinterpret_cast<uint64_t>(port.queueBlocks));
  EXPECT_EQ(board->PciBarGetHwQueueBase(3), reinterpret_cast<uint64_t>(port.queueBlocks + 0x300));
  EXPECT_THAT(port.maps, ElementsAre(0x102000u, 0x102300u));
}

TEST_F(XilinxTest, PcieSettingsAreWrittenOnTheFirstAttach) {
  auto board = Make();
  const std::string file = "/proc/VARDEX0/pciconfig";
  // Any exception from the attach is dropped, so the test sees only the registers and the log the
  // settings step left.
  auto attach = [&] {
    try {
      (void)board->DoAttach(99, 99, veva::rxtx_config_t{}, false);
    } catch (const std::exception&) {
      // Only the settings step matters here.
    }
  };
  // An unknown key such as Other.Key is ignored; the two DevCtl keys alone produce the value
  // checked below.
  Put(file, "DevCtl.MaxPayload 5 bytes\nDevCtl.MaxReadReq 2 bytes\nOther.Key 7 x\n");
  (void)Stdout(attach);
  // The same attach also writes 300000000 to 0x8168.
  EXPECT_EQ(card.Read(kAxi + 0x8128), 0x80000025u);
  EXPECT_EQ(card.Read(kAxi + 0x8168), 300000000u);
  EXPECT_TRUE(Logged("Xilinx board: write 0x80000025 to register 0x8128"));

  // Both contents are rejected: the first has no MaxReadReq and the second gives MaxReadReq 11.
  // The register keeps the 0 set before the attach, and the log records the rejection.
  for (const std::string& content : {std::string("DevCtl.MaxPayload 5 bytes\n"),
                                     std::string("DevCtl.MaxPayload 5 b\nDevCtl.MaxReadReq 11 b\n")}) {
    card.SetWord(kAxi + 0x8128, 0);
    ClearLog();
    Put(file, content);
    (void)Stdout(attach);
    EXPECT_EQ(card.Read(kAxi + 0x8128), 0u) << content;
    EXPECT_TRUE(Logged("Xilinx board: invalid PCIe settings")) << content;
  }
  // Without the config file the attach throws, and the error gives the full path under the test
  // root.
  ASSERT_EQ(::unlink((root() + file).c_str()), 0);
  veva_test::ExpectVevaError([&] { (void)board->DoAttach(0, 0, veva::rxtx_config_t{}, false); }, kUnit,
                             "PCI config file " + root() + file + " not found");
}

// ---------------------------------------------------------- image loading

TEST_F(XilinxTest, ImagesGoOutInBurstsOfSixtyWords) {
  auto board = Make();
  std::string error;
  // For example, 240 bytes are 60 words and go out in one burst, while 244 bytes are 61 words and
  // go out as 60 then 1. 480 bytes make two full bursts, and 0 bytes make none.
  for (const auto& [bytes, bursts] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {240, {60}}, {244, {60, 1}}, {480, {60, 60}}, {0, {}}}) {
    shell->icap->Clear();
    const std::string image(bytes, '\1');
    const std::string out = Stdout([&] { EXPECT_EQ(board->LoadBitFileData(image, error, false), 0); });
    EXPECT_EQ(shell->icap->Bursts(), bursts) << bytes;
    // The word count is bytes / 4, so every byte of an aligned image is sent.
    EXPECT_EQ(shell->icap->Words().size(), bytes / 4);
    EXPECT_EQ(out.back(), '\n') << "the line of dots ends, also for an empty image";
  }
}

TEST_F(XilinxTest, TheOpcodeSplitsTheImageIntoFourChunks) {
  // The opcode word sits third, at byte offset 8, which is what FindSivOpcode returns.
  std::string image = Words({0xFFFFFFFF, 0xAA995566, 0x30016004});
  image += std::string(1000 - image.size(), '\0');
  EXPECT_EQ(BoardXilinxDefault::FindSivOpcode(image), 8u);
  // A match at offset 0 yields 0, the same value as no match.
  EXPECT_EQ(BoardXilinxDefault::FindSivOpcode(Words({0x30016004, 0})), 0u) << "offset 0 is not found";
  auto board = Make();
  const std::string path = File("a.bin", image);
  std::string error;
  // The byte chunks of 8, 200, 240 and 552 become 2, 50, 60 and 138 words. The 138 go out as 60 +
  // 60 + 18, so no burst crosses a chunk boundary.
  const std::string out = Stdout([&] { EXPECT_EQ(board->PartialReconfigLoadImage(path, 0, error), 0) << error; });
  // [0, 8), [8, 208), [208, 448) and [448, 1000), each in bursts of 60 words.
  EXPECT_THAT(shell->icap->Bursts(), ElementsAre(2u, 50u, 60u, 60u, 60u, 18u));
  EXPECT_THAT(out, HasSubstr("Downloading HW bitstream from " + path + " - do not interrupt\n"));
  EXPECT_THAT(out, HasSubstr("Partial Reconfiguration Complete: Version 21062215\n"));
  // After a successful load the isolation word is back at all ones.
  EXPECT_EQ(card.Read(0x10000), 0xFFFFFFFFu) << "released after the load";
}

TEST_F(XilinxTest, BadImageFilesFailWithTheirTexts) {
  auto board = Make();
  struct Case {
    std::string name;
    std::string content;
    int result;
    std::string text;
  };
  // An empty file returns -2 and a size not a multiple of 4 returns -3. Each case puts the same
  // text in error and on stdout, and sends nothing to the ICAP.
  for (const Case& c : {Case{"empty.bin", "", -2, " is empty"},
                        Case{"six.bin", "abcdef", -3, " has size 6 which is not 32-bit aligned"}}) {
    const std::string path = File(c.name, c.content);
    std::string error;
    const std::string out = Stdout([&] { EXPECT_EQ(board->LoadBitFile(path, 0, error, true), c.result); });
    EXPECT_EQ(error, "PR file " + path + c.text);
    EXPECT_EQ(out, error + "\n");
    EXPECT_TRUE(shell->icap->Words().empty());
  }
  // A path that cannot be read (a folder) fails instead of streaming nothing.
  MakeDirs("/img/dir.bin");
  const std::string folder = root() + "/img/dir.bin";
  ::chmod(folder.c_str(), 0755);
  std::string error;
  // Taken before the load so the retry pauses can be measured on the fake clock.
  const uint64_t before = time.NowUs();
  (void)Stdout([&] { EXPECT_EQ(board->LoadBitFile(folder, 0, error, true), -2); });
  EXPECT_EQ(error, "PR file " + folder + " can't be read");
  EXPECT_EQ(time.NowUs() - before, 300000u) << "three reads, 100 ms apart";
  EXPECT_TRUE(shell->icap->Words().empty());
}

TEST_F(XilinxTest, AnImageReadableWithinTheRereadsIsLoaded) {
  auto board = Make();
  const std::string path = File("late.bin", Words({1, 2, 3}));
  // Until the first pause the name is a folder, which cannot be read.
  const std::string early = path + ".part";
  // The file is moved aside and a folder takes its name, so the first read fails.
  ASSERT_EQ(::rename(path.c_str(), early.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  std::vector<uint64_t> sleeps;
  // The hook runs on every sleep; on the first it puts the file back, so the next read finds the
  // image.
  time.OnSleep([&](uint64_t us) {
    if (sleeps.empty()) {
      (void)::rmdir(path.c_str());
      (void)::rename(early.c_str(), path.c_str());
    }
    sleeps.push_back(us);
  });
  std::string error;
  (void)Stdout([&] { EXPECT_EQ(board->LoadBitFile(path, 0, error, true), 0) << error; });
  ASSERT_FALSE(sleeps.empty());
  // The first pause is 100 ms, the same step as in the folder case.
  EXPECT_EQ(sleeps.front(), 100000u);
  EXPECT_EQ(shell->icap->Words().size(), 3u) << "the whole image went out";
}

TEST_F(XilinxTest, AnImageOthersCouldReplaceIsRefusedBeforeTheCardIsTouched) {
  auto board = Make();
  const std::string path = File("open.bin", Words({1}));
  ::chmod(path.c_str(), 0666);
  std::string error;
  veva_test::ExpectVevaError([&] { (void)board->LoadBitFile(path, 0, error, true); },
                             "src/host/veva/veva_axi/veva_osprelaxi_board",
                             ": it must be owned by root or the running user and not writable by group or others");
  EXPECT_EQ(shell->icap->Starts(), 0u);
  EXPECT_EQ(card.Read(0x10000), 0xFFFFFFFFu) << "never isolated";
}

TEST_F(XilinxTest, AMissingFileFailsFiveTimesThenReportsTheFailure) {
  auto board = Make();
  const std::string path = root() + "/img/none.bin";
  std::string error;
  // A missing file gets five attempts, each printing the same line, before the load returns -1
  // with the final FAIL line.
  const std::string out = Stdout([&] { EXPECT_EQ(board->PartialReconfigLoadImage(path, 0, error), -1); });
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "File " + path + " doesn't exist or is not accessible\n";
  EXPECT_EQ(out, expected + "1024: FAIL\n");
}

TEST_F(XilinxTest, FailedResetsAndStuckFifosAreRetriedAndTheCardIsPutBack) {
  // Device 0x0103 with type argument 10 selects the board variant that has the reset status
  // switch.
  id.device = 0x0103;
  auto board = Make(10);
  const std::string path = File("b.bin", Words({1, 2, 3}));
  // The switch is preset to 0xFF so its final value shows what the load left behind.
  shell->reset->Set(0xFF);
  // The ICAP never drains, so every one of the five tries fails on the flush.
  shell->icap->FailDrain(true);
  std::string error;
  const std::string stuck = Stdout([&] { EXPECT_EQ(board->LoadBitFile(path, 0, error, false), -1); });
  EXPECT_EQ(error, "PR failed after 5 tries, giving up");
  EXPECT_THAT(stuck, HasSubstr("PR: ICAP flush failed @ c / c: vacancy=0000000a / 0x3f\n"));
  EXPECT_THAT(stuck, HasSubstr("PR failed: ICAP flush failed, retrying...\n"));
  EXPECT_THAT(stuck, HasSubstr("PR failed: ICAP flush failed, giving up\n"));
  EXPECT_EQ(card.Read(0x10000), 0xFFFFFFFFu) << "region released after a failed load";
  EXPECT_EQ(shell->reset->Output(), 0xDFu) << "engines released, reset gate open";

  // A controller whose reset never completes leaves the transfer unfinished:
  // the load raises, and the card is still put back.
  shell->icap->FailDrain(false);
  shell->icap->FailReset(true);
  const std::string out = veva_test::ExpectVevaError([&] { (void)board->LoadBitFile(path, 0, error, false); }, kUnit,
                                                     "ICAP still busy after 1000ms");
  EXPECT_THAT(out, HasSubstr("ICAP reset failed after 1000ms, retrying\n"));
  EXPECT_THAT(out, HasSubstr("PR failed: ICAP reset failed, giving up\n"));
  // The throwing path restores the isolation word and the switch just as the returning path did.
  EXPECT_EQ(card.Read(0x10000), 0xFFFFFFFFu);
  EXPECT_EQ(shell->reset->Output(), 0xDFu);
}

TEST_F(XilinxTest, LoadingByIdZeroIsRefusedWithoutTouchingTheCard) {
  auto board = Make();
  std::string error;
  // Id 0 returns -1 at once, and the ICAP is never started.
  EXPECT_EQ(board->PartialReconfigLoadImage(0, 0, error), -1);
  EXPECT_EQ(error, "Clearing FPGA not supported for this platform");
  EXPECT_EQ(shell->icap->Starts(), 0u);
}

TEST_F(XilinxTest, LoadingByIdStreamsTheBlankImageFirstAndNamesTheImage) {
  auto board = Make();
  // Images live under the bitstream directory for type 6's hardware version. host is the same path
  // without the test root, the form Put takes here.
  const std::string dir = veva::PlatformPaths::Instance().BitstreamDir() + getHardwareVersion(6) + "/";
  const std::string host = dir.substr(root().size());
  Put(host + "0099.bin", Words({0xB1, 0xB2}));
  Put(host + "0000.bin", Words({0x11, 0x12, 0x13}));
  ::chmod((root() + host).c_str(), 0755);
  std::string error;
  const std::string out = Stdout([&] { EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, error), 0) << error; });
  // The blank image's words go out first, then the requested image's.
  EXPECT_THAT(shell->icap->Words(), ElementsAre(0xB1u, 0xB2u, 0x11u, 0x12u, 0x13u));
  EXPECT_THAT(out, HasSubstr(std::string("Downloading ") + veva::VEVA_GetImageName(1) + " HW bitstream - do not"));
  EXPECT_THAT(out, HasSubstr("INFO: " + dir + "0099.bin\nINFO: " + dir + "0000.bin\n\n"));
  // After success the board reports the loaded id and the blank image's path.
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
  EXPECT_EQ(board->BlankBitstream(), dir + "0099.bin");
  // An image that is not there: the error names the file.
  (void)Stdout([&] { EXPECT_EQ(board->PartialReconfigLoadImage(2, 0, error), -1); });
  EXPECT_EQ(error, "Error loading bitfile " + dir + "0010.bin");
}

TEST_F(XilinxTest, LinkResetReprogramsFromFlashWithTheOldShellsNoOperations) {
  // Shell 0x18101307 gets 55 no-op words before the reprogram sequence; 0x18101308 gets only 1.
  for (auto [version, nops] : std::vector<std::pair<uint32_t, size_t>>{{0x18101307, 55}, {0x18101308, 1}}) {
    shell->icap->Clear();
    card.SetWord(0xD0008, version);
    auto board = Make();
    (void)Stdout([&] { board->PciResetLink(); });
    const auto& words = shell->icap->Words();
    // That is the no-op count plus the fixed eight-word sequence checked below.
    ASSERT_EQ(words.size(), nops + 8) << std::hex << version;
    EXPECT_EQ(std::count(words.begin(), words.begin() + static_cast<long>(nops), 0x20000000u),
              static_cast<long>(nops));
    EXPECT_THAT(std::vector<uint32_t>(words.end() - 8, words.end()),
                ElementsAre(0xFFFFFFFFu, 0xAA995566u, 0x20000000u, 0x30020001u, 0u, 0x30008001u, 0xFu, 0x20000000u));
    // One ICAP start for each link reset.
    EXPECT_EQ(shell->icap->Starts(), 1u);
  }
  // A FIFO that takes no words is tried five times.
  shell->icap->Clear();
  shell->icap->FailDrain(true);
  auto board = Make();
  const std::string out = Stdout([&] { board->PciResetLink(); });
  EXPECT_THAT(out, HasSubstr("FIFO not functional after ICAP reset (5/5)\n"));
  // After the fifth failed try the reprogram is dropped, and the ICAP is never started.
  EXPECT_EQ(shell->icap->Starts(), 0u);
}

TEST_F(XilinxTest, TheU250StartsTheTimerForTheRescan) {
  id.device = 0x0103;
  auto board = Make(10);
  (void)Stdout([&] { board->PciResetLink(); });
  // The rescan timer is loaded with 1500 × 50000 = 75,000,000.
  EXPECT_EQ(shell->timer->Load(), 1500u * 50000u);
  EXPECT_TRUE(shell->timer->Running());
  // A timer that refuses to start makes TMR0_StartForRescan throw.
  shell->timer->FailStart(true);
  veva_test::ExpectVevaError([&] { board->TMR0_StartForRescan(10); }, kUnit, "Failed to start ICAP timer");
}

// ------------------------------------------------------ reset and memory

TEST_F(XilinxTest, TheResetSwitchIsReadModifiedWrittenOnTheU250Only) {
  auto plain = Make();
  plain->EnginesResetOn();
  plain->EnginesResetOff();
  plain->SetDDR4ResetGate();
  // On the plain board nothing is read first. EnginesResetOn writes 0, EnginesResetOff writes all
  // ones, and SetDDR4ResetGate writes nothing.
  EXPECT_THAT(shell->reset->Writes(), ElementsAre(0u, 0xFFFFFFFFu));

  auto fat = Make(10);
  struct Case {
    // A member pointer lets each case run a different step on the same board.
    void (BoardXilinxDefault::*step)();
    uint32_t before;
    uint32_t written;
  };
  for (const Case& c : {Case{&BoardXilinxDefault::UnsetDDR4ResetGate, 0xFFFFFF3F, 0x1F},
                        Case{&BoardXilinxDefault::SetDDR4ResetGate, 0x1F, 0x3F},
                        Case{&BoardXilinxDefault::EnginesResetOn, 0xFFFFFF3F, 0xFFFFFF20},
                        Case{&BoardXilinxDefault::EnginesResetOff, 0x20, 0x3F}}) {
    // Each step reads the switch and writes a value derived from it. For example, 0xFFFFFF3F
    // becomes 0x1F after UnsetDDR4ResetGate but 0xFFFFFF20 after EnginesResetOn.
    shell->reset->Set(c.before);
    ((*fat).*c.step)();
    EXPECT_EQ(shell->reset->Writes().back(), c.written) << std::hex << c.before;
  }
}

TEST_F(XilinxTest, AutoPrechargeFollowsTheMapperEngines) {
  auto board = Make();
  // Cleared so that only ConfigureAutoPrecharge's writes remain.
  card.ClearIndirectWrites();
  board->ConfigureAutoPrecharge();
  std::vector<std::pair<unsigned, uint32_t>> expected;
  // There is one indirect write of 0 per mapper engine, at 0x20000000 | c << 24, so engine 2 uses
  // 0x22000000.
  for (unsigned c = 0; c < 4; ++c) expected.push_back({0x20000000u | c << 24, 0u});
  EXPECT_EQ(card.IndirectWrites(), expected);
}

TEST_F(XilinxTest, MemorySizeComesFromTheProductNumber) {
  for (auto [product, bytes] : std::vector<std::pair<std::string, uint64_t>>{
           {"A-U200-A64G-PQ64G", 64ull << 30}, {std::string("32G") + std::string(14, '\0'), 32ull << 30}}) {
    shell->iic->LoadEeprom(0, product.substr(0, 17));
    auto board = Make();
    EXPECT_EQ(board->EmbeddedMemoryGetSize(), bytes) << product;
    // The module size is 8 in both cases.
    EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), 8u);
  }
  // "16G" is not accepted, and the size query throws with the field's text.
  shell->iic->LoadEeprom(0, std::string("16G") + std::string(14, '\0'));
  auto board = Make();
  veva_test::ExpectVevaError([&] { (void)board->EmbeddedMemoryGetSize(); }, kUnit,
                             "Can't determine memory size from 16G");
}

TEST_F(XilinxTest, CalibrationRestoreNeedsExactlyOneWindow) {
  auto board = Make();
  std::vector<uint32_t> words;
  // The word at 0x130004 is index 1 of the window, since 4 / 4 = 1.
  card.SetWord(0x130004, 9);
  board->SaveCalibrationData(0x130000, words);
  // One calibration window is 4096 words.
  EXPECT_EQ(words.size(), 4096u);
  EXPECT_EQ(words[1], 9u);
  // A second save appends to the vector instead of replacing it, giving 8192 words, so restore
  // refuses.
  board->SaveCalibrationData(0x130000, words);
  veva_test::ExpectVevaError([&] { board->RestoreCalibrationData(0x130000, words); }, kUnit,
                             "Incorrect amount of DDR calibration data, expected 4096 got 8192");
  // Cut back to one window. Word 2 then lands at 0x150000 + 2 × 4 = 0x150008.
  words.resize(4096);
  words[2] = 5;
  board->RestoreCalibrationData(0x150000, words);
  EXPECT_EQ(card.Read(0x150008), 5u);
}

TEST_F(XilinxTest, WithoutTheRetentionFlagNoMarkerIsWrittenOrBelieved) {
  auto board = Make();
  const std::string marker = veva::PlatformPaths::Instance().CalibrationDir() + "ddr_cal_0.tmp";
  MakeDirs("/run/vardex");
  // Without the flag, marking bank 0 calibrated creates no marker.
  board->SetMemoryCalibrated(0);
  EXPECT_FALSE(board->MemoryCalibrated(0));
  // MemoryCalibrated still reads a marker made by hand, but self refresh stays unsupported and
  // saving keeps no words.
  Put("/run/vardex/ddr_cal_0.tmp", "");
  EXPECT_TRUE(board->MemoryCalibrated(0));
  EXPECT_FALSE(board->EmbeddedMemorySelfRefreshSupported());
  board->SaveCalibrationData();
  EXPECT_TRUE(board->CalibrationWords(0).empty());
}

// The retention flag is never set by the card today; a board that has it
// keeps its calibration marker and carries the calibration across a load.
class RetainingBoard : public BoardXilinxDefault {
 public:
  using BoardXilinxDefault::BoardXilinxDefault;
  // Sets the member that RetentionFlag reports.
  void Retain() { m_selfRefresh = true; }
};

TEST_F(XilinxTest, WithTheRetentionFlagTheMarkerAndCalibrationAreKept) {
  // Built directly rather than through Make, to get the subclass.
  RetainingBoard board(0, kHardware, &id, &port);
  board.Retain();
  ASSERT_TRUE(board.RetentionFlag());
  MakeDirs("/run/vardex");
  const std::string marker = veva::PlatformPaths::Instance().CalibrationDir() + "ddr_cal_0.tmp";
  EXPECT_FALSE(board.EmbeddedMemorySelfRefreshSupported()) << "no marker yet";
  board.SetMemoryCalibrated(0);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The marker is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(board.MemoryCalibrated(0));
  EXPECT_TRUE(board.EmbeddedMemorySelfRefreshSupported());
  // Banks 0, 2 and 3 are saved from their windows and written back.
  for (uint32_t window : {0x130000u, 0x150000u, 0x170000u}) card.SetWord(window + 8, window | 7);
  board.SaveCalibrationData();
  EXPECT_EQ(board.CalibrationWords(0).size(), 4096u);
  // Bank 1 has no window, so nothing is saved for it.
  EXPECT_TRUE(board.CalibrationWords(1).empty());
  for (uint32_t window : {0x130000u, 0x150000u, 0x170000u}) card.SetWord(window + 8, 0);
  board.RestoreCalibrationData();
  for (uint32_t window : {0x130000u, 0x150000u, 0x170000u}) EXPECT_EQ(card.Read(window + 8), window | 7) << window;
  EXPECT_TRUE(board.CalibrationWords(0).empty()) << "restored words are dropped";
  board.ClearMemoryCalibrated(0);
  // Clearing removes the marker file, and self refresh becomes unsupported again.
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
  EXPECT_FALSE(board.EmbeddedMemorySelfRefreshSupported());
}

TEST_F(XilinxTest, ResetOutsideTheResetToolOnlyLogs) {
  auto board = Make();
  // Reset type 1 is ignored without a log line; type 2 only logs the skip and leaves the switch
  // untouched.
  board->ConfigReset(1);
  EXPECT_FALSE(Logged("XLX: engine reset skipped because not a vardex_reset call"));
  (void)Stdout([&] { board->ConfigReset(2); });
  EXPECT_TRUE(Logged("XLX: engine reset skipped because not a vardex_reset call"));
  EXPECT_TRUE(shell->reset->Writes().empty());
}

TEST_F(XilinxTest, TheResetToolPulsesTheEnginesAndWaitsForTheMemoryControllers) {
  id.device = 0x0103;
  auto memc = veva::InstallMemoryControllers(card, 3, 4);
  // With the extra hardware flag, ConfigReset(2) performs the reset instead of only logging it.
  auto board = Make(10, 0, kHardware | 0x40);
  shell->reset->Set(0xFF);
  const std::string out = Stdout([&] { board->ConfigReset(2); });
  EXPECT_TRUE(Logged("XLX: engine reset start"));
  EXPECT_TRUE(Logged("XLX: engine reset done"));
  // From 0xFF the switch drops to 0xE0 while the engines are held, then goes back to 0xFF.
  EXPECT_THAT(shell->reset->Writes(), ElementsAre(0xE0u, 0xFFu)) << "engines held, then released";
  EXPECT_THAT(out, HasSubstr("INFO: MEMCs calibrated in 400ms\n"));

  // Controllers that never calibrate fail the reset, and the switch is
  // already released.
  memc.calibration->NeverCalibrate(1);
  // The wait gives up after 3000 ms, and the switch is already back at 0xFF when the error is
  // thrown.
  veva_test::ExpectVevaError([&] { board->ConfigReset(2); }, "src/host/veva/veva_axi/veva_osprelaxi_board",
                             "MEMC calibration not complete after 3000ms with status 00000005");
  EXPECT_EQ(shell->reset->Output(), 0xFFu);
}

TEST_F(XilinxTest, ALoadWaitsForTheMemoryControllersAndFailsWhenTheyNeverCalibrate) {
  auto memc = veva::InstallMemoryControllers(card, 2, 2);
  auto board = Make();
  const std::string path = File("c.bin", Words({7, 8}));
  std::string error;
  // The load waits for the memory controllers, then prints the calibration time and the CRC.
  std::string out = Stdout([&] { EXPECT_EQ(board->LoadBitFile(path, 0, error, false), 0); });
  EXPECT_THAT(out, HasSubstr("INFO: MEMCs calibrated in 200ms\n"));
  EXPECT_THAT(out, HasSubstr("INFO: Bitstream CRC: 0x0\n"));
  memc.calibration->NeverCalibrate(0);
  out = veva_test::ExpectVevaError([&] { (void)board->LoadBitFile(path, 0, error, false); },
                                   "src/host/veva/veva_axi/veva_osprelaxi_board",
                                   "MEMC calibration not complete after 3000ms with status 00000002");
  // The isolation word is released even though the load threw.
  EXPECT_EQ(card.Read(0x10000), 0xFFFFFFFFu);
}

}  // namespace

namespace {

TEST_F(XilinxTest, TheFamilyRegistersTypesSixAndTen) {
  (void)veva::RegisterXilinxBoardFamily();
  // Types 6 and 10 each get a factory, and type 7 has no entry of its own.
  EXPECT_EQ(veva::BoardFamilyFor(6), &veva::MakeXilinxBoard);
  EXPECT_EQ(veva::BoardFamilyFor(10), &veva::MakeXilinxFatBoard);
  EXPECT_EQ(veva::BoardFamilyFor(7), nullptr) << "type 7 is built through type 6's factory";
  // Over the device's own mapping (all zeros: an old shell, region isolated).
  id.device = 0x0103;
  // No port is passed, so the board runs over the device's own mapping, which starts as all zeros.
  std::unique_ptr<veva::Board> fat(veva::MakeXilinxFatBoard(1, kHardware, &id));
  auto* board = dynamic_cast<BoardXilinxDefault*>(fat.get());
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->GetType(), 10u);
  EXPECT_TRUE(board->HasResetStatus());
  // It reads all ones because construction released the region.
  EXPECT_EQ(board->DeviceRead(0x10000, true), 0xFFFFFFFFu) << "released in the mapping";
  id.device = 0x0100;
  std::unique_ptr<veva::Board> kcu(veva::MakeXilinxBoard(2, kHardware, &id));
  // The type-6 factory with device 0x0100 gives type 7, which has no reset status switch.
  EXPECT_EQ(kcu->GetType(), 7u);
  EXPECT_FALSE(dynamic_cast<BoardXilinxDefault*>(kcu.get())->HasResetStatus());
}

// ------------------------------------------------------ a stepped loopback

// The board registered with the layer over the card's mapped queue blocks,
// DMA buffers in host memory. The card works only when stepped; the layer's
// sleeps on the test's thread step it, as time passing would.
class XilinxLoopbackTest : public XilinxTest {
 protected:
  // Exposes the loaded AFU mask so the layer sees the loopback AFU as present.
  class LoadedBoard : public BoardXilinxDefault {
   public:
    using BoardXilinxDefault::BoardXilinxDefault;
    void SetLoadedAfus(uint32_t mask) { m_afuMask = mask; }
  };
  void SetUp() override {
    XilinxTest::SetUp();
    // DMA buffers come from host buffer objects that the simulated card can reach.
    card.SetHostMemory(&veva::HostBufferObjectMemory);
    port.mapCard = true;
    // The mapped block is memory the card reads only when stepped, so its
    // STATUS word offers a slot the host has just filled until the next
    // step, and a second pass before it writes over the first command (a
    // card's register counts the command on the write). The poller runs
    // passes back to back: asked to exit, it polls nothing, and the test
    // runs one pass per step. Only the test's own thread steps the card: a
    // step racing the connection's writes would see half a command.
    veva::Poller::Instance()->RequestExit();
    // The thread id is captured here, so sleeps on other threads leave the card alone.
    time.OnSleep([this, self = std::this_thread::get_id()](uint64_t) {
      if (std::this_thread::get_id() == self) card.Step();
    });
    // These PCIe settings are consumed by the first attach.
    Put("/proc/VARDEX0/pciconfig", "DevCtl.MaxPayload 1 bytes\nDevCtl.MaxReadReq 2 bytes\n");
    Register(::getpid());
    (void)veva::DmaPool::Instance(&m_device);
    board = new LoadedBoard(0, kHardware, &id, &port);
    board->SetLoadedAfus(1u << veva::kAfuSimpleLoopback);
    // The board must be in the manager before Attach can find it.
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(board));
    // Eight 4 KiB buffers in each direction.
    config.txBufferSize = 4096;
    config.txNumBuffers = 8;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 8;
  }
  void TearDown() override {
    // The poller is stopped first so no pass holds buffers during the leak check.
    veva::Poller::Instance()->ShutdownThis();
    // Every host buffer object must have been given back.
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
    veva::DmaPool::Shutdown();
    XilinxTest::TearDown();
  }
  static size_t SendBuffersUsed(veva::Connection* conn) {
    veva::Connection::status_t s;
    conn->GetSendStatus(s);
    return s.buffersUsed;
  }

  // Sends six packets and runs passes until they are back; each buffer is
  // given back as it arrives, or only at the end (`returnAtEnd`).
  void LoopSixPackets(veva::Connection* conn, bool returnAtEnd) {
    // The concrete connection is needed to call PollHw.
    auto* axi = dynamic_cast<veva::ConnectionAxi*>(conn);
    ASSERT_NE(axi, nullptr);
    constexpr int kPackets = 6;
    for (int i = 0; i < kPackets; ++i) {
      veva::packet_t p;
      p.flags = veva::kPacketWait;
      // Sizes 200 to 205 and fills 0x20 to 0x25 tell the six packets apart.
      p.size = 200 + i;
      ASSERT_TRUE(conn->GetSendBuffer(p)) << i;
      std::memset(p.ptr, 0x20 + i, p.size);
      p.size = 200 + i;
      p.flags = veva::kPacketWait;
      ASSERT_TRUE(conn->SendBuffer(p)) << i;
    }
    std::vector<std::pair<uint32_t, bool>> got;  // size, every byte its fill
    std::vector<veva::buffer_t> held;
    // At most 60 passes. Each pass polls once, steps the card once and takes at most one packet.
    for (int pass = 0; pass < 60 && got.size() < kPackets; ++pass) {
      axi->PollHw();
      card.Step();
      veva::packet_t p;
      if (!conn->ReceiveBuffer(p)) continue;
      // The expected fill comes from the arrival count, so a packet arriving out of order fails
      // the byte check.
      const auto fill = static_cast<uint8_t>(0x20 + got.size());
      got.emplace_back(p.size, std::count(p.ptr, p.ptr + p.size, fill) == static_cast<long>(p.size));
      if (returnAtEnd) {
        held.push_back(p.buf);
      } else {
        conn->ReturnReceiveBuffer(p.buf);
      }
    }
    // Every receive buffer out of the pool is on the card or with the
    // consumer: no post was lost.
    veva::Connection::status_t rx;
    conn->GetReceiveStatus(rx);
    EXPECT_EQ(rx.buffersUsed, card.BuffersPosted(1) + held.size());
    // Held buffers are returned only after the count check, so they are counted as with the
    // consumer.
    for (veva::buffer_t b : held) conn->ReturnReceiveBuffer(b);
    ASSERT_EQ(got.size(), static_cast<size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].first, 200u + i);
      EXPECT_TRUE(got[i].second) << "the packet's own bytes, in order";
    }
    // Up to four more passes let the last send completions come back.
    for (int pass = 0; pass < 4 && SendBuffersUsed(conn) != 0; ++pass) {
      axi->PollHw();
      card.Step();
    }
    EXPECT_EQ(SendBuffersUsed(conn), 0u);
    EXPECT_EQ(card.BadAddresses(), 0u);
  }

  LoadedBoard* board = nullptr;
  veva::rxtx_config_t config;

 private:
  // Its address is what DmaPool::Instance is given.
  int m_device = 0;
};

TEST_F(XilinxLoopbackTest, ALoopbackThroughTheMappedQueueBlockComesBackInOrder) {
  std::string out;
  veva::Connection* conn = nullptr;
  // Attaches the loopback AFU on stream 1 with the configured buffers.
  out = Stdout([&] { conn = veva::Board::Attach(veva::kAfuSimpleLoopback, 1, config, false); });
  ASSERT_NE(conn, nullptr) << out;
  // Written from the MaxPayload 1 and MaxReadReq 2 set in SetUp.
  EXPECT_EQ(card.Read(kAxi + 0x8128), 0x80000021u) << "the first attach wrote the PCIe settings";
  EXPECT_THAT(port.maps, testing::Contains(0x102100u)) << "stream 1's block";
  auto* axi = dynamic_cast<veva::ConnectionAxi*>(conn);
  ASSERT_NE(axi, nullptr);
  // With a one-slot queue the host can post one command per pass.
  EXPECT_EQ(axi->IdescCapacity(), 1u) << "a mapped queue is one slot deep";
  LoopSixPackets(conn, false);
  veva::Board::Detach(conn);
  // The flush from the detach has emptied queue 1 on the card.
  EXPECT_TRUE(card.QueueIdle(1)) << "the detach flush reached the card";
  // Detach brings the attached count back to zero.
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

// A consumer that holds every packet until the last one has come: the card
// must keep all the receive buffers the connection posted.
TEST_F(XilinxLoopbackTest, ReceiveBuffersHeldUntilTheEndStillAllReachTheCard) {
  veva::Connection* conn = nullptr;
  // The attach is the same as before; only the consumer's return timing differs.
  const std::string out = Stdout([&] { conn = veva::Board::Attach(veva::kAfuSimpleLoopback, 1, config, false); });
  ASSERT_NE(conn, nullptr) << out;
  LoopSixPackets(conn, true);
  veva::Board::Detach(conn);
  EXPECT_TRUE(card.QueueIdle(1));
}

}  // namespace

}  // namespace veva_xilinx_test

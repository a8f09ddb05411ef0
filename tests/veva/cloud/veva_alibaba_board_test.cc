// The Alibaba cloud board over the software card, with the cloud service
// played by a stand-in metadata service on 127.0.0.1 and a stand-in FPGA
// tool (a script that logs its arguments and prints prepared replies), and
// all waits on the layer's fake time.
#include "veva/cloud/veva_alibaba_board.h"

#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/storage/cloud_services.h"
#include "infra/util/vardex_exception.h"
#include "support/cloud/metadata_server.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/sim_board/sim_card.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"
#include "veva/axi/card_backed_board.h"

namespace {

using infra::CloudServices;
using testing::HasSubstr;
using veva::BoardAlibaba;

// The source name the board's errors are reported under; the .h form is used for errors raised in
// the header.
const std::string kUnit = "src/host/veva/veva_axi/veva_alibaba_board";
constexpr int kHardware = 0x10;
// Entry 4 of the private bitstream table, the Zip image; its id is 42 characters long.
const std::string kZip = BoardAlibaba::g_bitstreams_private[4].id;

using CardAlibaba = veva_axi_test::CardBacked<BoardAlibaba>;

class AlibabaBoardTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // Eight driver nodes, one per allowed instance, each grown to 0x100000 bytes.
    for (int i = 0; i < 8; ++i) {
      const std::string node = "/proc/VARDEX" + std::to_string(i) + "/driver";
      Put(node, "");
      ASSERT_EQ(::truncate((root() + node).c_str(), 0x100000), 0);
    }
    // The cloud service state is reset and the current settings saved, so TearDown can put them
    // back after the tool path and metadata endpoint are replaced.
    CloudServices::ResetAlibabaForTesting();
    m_saved = CloudServices::GetAlibabaSettings();
    infra::AlibabaSettings settings;
    settings.toolPath = RUNFOLD_FPGA_TOOL_STUB;
    settings.metadataEndpoint = s_server->Endpoint();
    CloudServices::SetAlibabaSettings(settings);
    ::setenv("FPGA_STUB_DIR", m_tool.path().c_str(), 1);
    // Default replies: one instance with one FPGA, a valid status with another image on shell 2,
    // and a download request that names the Zip image.
    s_server->Reply("/latest/meta-data/instance-id", "i-123");
    s_server->Reply("/latest/meta-data/region-id", "cn-hangzhou");
    ToolReply("list_instances", R"({"Instances":{"instance":[{"ShellUUID":"sh-1","FpgaUUID":"fpga-1"}]}})");
    Status("valid", "old-image", "2");
    Accepts(kZip);
  }
  void TearDown() override {
    CloudServices::SetAlibabaSettings(m_saved);
    CloudServices::ResetAlibabaForTesting();
    LayerTest::TearDown();
  }
  // Each command's reply is a JSON file plus an exit status file, both named after the command.
  void ToolReply(const std::string& command, const std::string& json, int status = 0) {
    runfold_test::WriteFile(m_tool.file(command + ".json"), json);
    runfold_test::WriteFile(m_tool.file(command + ".status"), std::to_string(status));
  }
  void Status(const std::string& task, const std::string& image, const std::string& shell) {
    ToolReply("fpga_status", R"({"InstanceId":"i-123","FpgaUUID":"fpga-1","shellUUID":")" + shell +
                                 R"(","FpgaImageUUID":")" + image + R"(","TaskStatus":")" + task + "\"}");
  }
  // The first word of each tool run.
  std::vector<std::string> Commands() {
    std::vector<std::string> runs;
    if (!boost::filesystem::exists(m_tool.file("calls.log"))) return runs;
    bool first = true;
    for (const auto& line : Split(runfold_test::ReadFile(m_tool.file("calls.log")))) {
      if (line == "--") {
        first = true;
      } else if (first) {
        runs.push_back(line);
        first = false;
      }
    }
    return runs;
  }
  // Splits on newlines with no trailing empty element: "a\nb\n" gives two lines and an empty text
  // gives none, while an empty line between two others is kept.
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return lines;
  }
  std::unique_ptr<CardAlibaba> Board(int instance = 0) {
    return std::make_unique<CardAlibaba>(instance, kHardware, &id, card);
  }
  // Drops the final character, the newline the query prints. For empty output, size()-1 wraps to
  // npos and substr still gives an empty string.
  std::string Query(veva::Board& board, const std::string& key) {
    testing::internal::CaptureStdout();
    board.ConfigQuery(key);
    const std::string v = testing::internal::GetCapturedStdout();
    return v.substr(0, v.size() - 1);
  }
  static bool LockFree(int instance) { return veva_axi_test::LockFreeToOthers(instance); }
  // Layer time in whole milliseconds, used to count the waits in the load tests.
  uint64_t NowMs() const { return time.NowUs() / 1000; }
  void InstanceId(const std::string& id) { s_server->Reply("/latest/meta-data/instance-id", id); }
  // One metadata service for the suite: starting it is what takes time.
  static void SetUpTestSuite() { s_server = new runfold_test::MetadataServer(); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  static runfold_test::MetadataServer* s_server;
  void Accepts(const std::string& image) {
    ToolReply("download_image", R"({"InstanceId":"i-123","FpgaUUID":"fpga-1","FpgaImageUUID":")" + image + "\"}");
  }

  veva::ScopedFakeLayerTime time;
  veva::SimCard card;
  veva::pci_id_t id{0x10ee, 0xd308, "/sys/bus/pci/devices/0000:07:00.0"};

 private:
  runfold_test::TempDir m_tool;
  infra::AlibabaSettings m_saved;
};

runfold_test::MetadataServer* AlibabaBoardTest::s_server = nullptr;

TEST_F(AlibabaBoardTest, InstancesIdentityMemoryAndRefusals) {
  EXPECT_EQ(Board(7)->GetInstance(), 7u);
  // Instances 0 to 7 are allowed; 8 and -1 are refused with the same message.
  for (int instance : {8, -1}) {
    veva_test::ExpectVevaError([&] { (void)Board(instance); }, kUnit,
                               "BoardAlibaba supports a maximum of 8 instances\n");
  }
  // A device that cannot be opened is named with its cause.
  const std::string driver = root() + "/proc/VARDEX5/driver";
  // Removing instance 5's node makes construction fail with the open error and its cause.
  ASSERT_EQ(::unlink(driver.c_str()), 0);
  veva_test::ExpectVevaError([&] { (void)Board(5); }, kUnit,
                             "BoardAlibaba init failed with error -1: Unable to open " + driver +
                                 ": No such file or directory");
  auto board = Board(3);
  std::string text;
  // The identity strings end in the instance number, 3 here.
  EXPECT_EQ(board->GetSerialNumber(text), 1);
  EXPECT_EQ(text, "ALIBABA-SN3");
  EXPECT_EQ(board->GetProductNumber(text), 1);
  EXPECT_EQ(text, "ALIBABA-PN3");
  EXPECT_EQ(board->GetProductRev(text), 1);
  EXPECT_EQ(text, "ALIBABA-PR3");
  // 0x400000000 bytes is 16 GiB.
  EXPECT_EQ(board->EmbeddedMemoryGetSize(), 0x400000000ull);
  EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), 8u);
  EXPECT_FALSE(board->ConfigBackupImageLoaded());
  veva_test::ExpectVevaError([&] { (void)board->SetSerialNumber("X"); }, kUnit, "Set board S/N not supported");
  veva_test::ExpectVevaError([&] { (void)board->FlashValidate("f"); }, kUnit + ".h", "Operation not supported");
  veva_test::ExpectVevaError([&] { board->PartialReconfigCrcError(0); }, kUnit, "API not supported");
  // The chip id is the FPGA id from the instance listing.
  EXPECT_EQ(board->GetChipId(text), 1);
  EXPECT_EQ(text, "fpga-1");
}

TEST_F(AlibabaBoardTest, QueryKeysForPrivateAndPublicImages) {
  auto board = Board();
  EXPECT_EQ(Query(*board, "board-name"), "Alibaba");
  EXPECT_EQ(Query(*board, "ip"), "arch1.5");
  // Only the Zip entry has a private id; the DNA key prints empty.
  EXPECT_EQ(Query(*board, "yib-bitstream"), kZip);
  EXPECT_EQ(Query(*board, "dna-bitstream"), "");
  EXPECT_EQ(kZip.size(), 42u);
  // In public mode every image key prints empty.
  board->ConfigEnablePublicBitstream(true);
  for (const char* key : {"dna-bitstream", "rna-bitstream", "vc-bitstream", "yib-bitstream", "diag-bitstream",
                          "dkpz-bitstream"}) {
    EXPECT_EQ(Query(*board, key), "") << key;
  }
  std::string name;
  EXPECT_EQ(board->GetBitstreamId(4, &name), "");
  EXPECT_EQ(name, "Zip/Unzip     (public)");
  // Indexes 7 and -1 return empty without touching the name.
  name = "kept";
  EXPECT_EQ(board->GetBitstreamId(7, &name), "");
  EXPECT_EQ(board->GetBitstreamId(-1, &name), "");
  EXPECT_EQ(name, "kept");
}

TEST_F(AlibabaBoardTest, DmaStatistics) {
  veva::SimImageLayout layout;
  layout.qcbBase = veva::SimImageLayout::kNoQcb;  // the counters are plain words
  card.SetLayout(layout);
  auto board = Board();
  // With fewer than four streams every key yields the same message, which is also logged. The
  // labels key with a capital D does not get it.
  card.SetWord(0x8044, 3);
  EXPECT_EQ(board->DumpStats("dma"), "Number of Streams less than 4 : 3\n");
  EXPECT_EQ(board->DumpStats("anything"), "Number of Streams less than 4 : 3\n");
  EXPECT_TRUE(Logged("Number of Streams less than 4 : 3\n"));
  EXPECT_THAT(board->DumpStats("Dma2labels"), testing::Not(HasSubstr("less than 4")));
  card.SetWord(0x8044, 4);
  // With four streams, the label and mapper keys give empty strings on this board.
  EXPECT_EQ(board->DumpStats("dma-labels"), "");
  EXPECT_EQ(board->DumpStats("mapper-reads0"), "");
  card.SetWord(0x21FC, 0x100);
  card.SetWord(0x21E0, 0x35);
  card.SetWord(0x20EC, 0x100);
  card.SetWord(0x2010 + 0x100 * 2 + 0xE0, 0x20);  // stream 2's first output wait
  // 15 lines: three for stream 0's input, then three per stream. 0x100 prints as 0x800, eight
  // times larger, and 0x35 prints as 0x30 with its low four bits cleared.
  const std::vector<std::string> lines = Split(board->DumpStats("dma"));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[2], "0x00000800");  // stream 0's input throughput, factor fixed
  for (unsigned s = 0; s < 4; ++s) {
    EXPECT_EQ(lines[3 + 3 * s], "0x00000030") << s;      // stream 1's activity for every stream
    EXPECT_EQ(lines[3 + 3 * s + 2], "0x00000800") << s;  // stream 1's output throughput
  }
  EXPECT_EQ(lines[3 + 3 * 2 + 1], "0x00000020");  // output waits are each stream's own
  // Stream 1's own wait word was never set, so it prints zero.
  EXPECT_EQ(lines[3 + 3 * 1 + 1], "0x00000000");
}

TEST_F(AlibabaBoardTest, ShellVersionFromTheFirstFpga) {
  auto board = Board();
  card.SetWord(0x8044, 4);
  board->ConfigDetectAfu(-1);  // runs the cloud services' set-up first
  // The shell field is parsed as a number: 123 gives 123, and abc throws std::invalid_argument.
  Status("valid", "img", "123");
  EXPECT_EQ(board->ConfigGetHwVersion(), 123u);
  Status("valid", "img", "abc");
  EXPECT_THROW((void)board->ConfigGetHwVersion(), std::invalid_argument);
  // The FPGA lock is free again after these calls.
  EXPECT_TRUE(LockFree(0));
}

TEST_F(AlibabaBoardTest, PrologReportsWhatIsLoaded) {
  auto board = Board();
  ASSERT_TRUE(CloudServices::AlibabaInit());
  card.IndirectWrite(0x10000020, 0x77);
  // Starting both at 9 makes the zeroes and values written below visible.
  unsigned mask = 9, version = 9;
  Status("valid", "X", "2");
  testing::internal::CaptureStdout();
  board->PartialReconfigProlog(mask, version);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bitstream currently Loaded X, shell 2\n");
  EXPECT_EQ(version, 0x77u);
  EXPECT_EQ(board->GetConnectCount(), 0);
  Status("busy", "X", "2");
  testing::internal::CaptureStdout();
  // A status other than valid prints the status, shell and image, then sets mask to 0 and version
  // to the shell number 2.
  board->PartialReconfigProlog(mask, version);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PR prolog returned unexpected status busy, shell 2, image X\n");
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(version, 2u);
}

TEST_F(AlibabaBoardTest, ACommittedImageIsLoadedAndTheHardwareEnabled) {
  auto board = Board();
  ASSERT_TRUE(CloudServices::AlibabaInit());
  Status("committed", kZip, "2");
  card.SetWord(0x8000, 0x00021000);
  std::string message = "untouched";
  testing::internal::CaptureStdout();
  // Success returns 0, prints one dot and the download line, and leaves the message unchanged.
  EXPECT_EQ(board->PartialReconfigLoadImage(kZip, 0, message), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ".\nAGFI: Downloaded HW bitstream " + kZip + "\n");
  EXPECT_EQ(message, "untouched");
  EXPECT_TRUE(Logged("Downloading HW bitstream " + kZip + ", board 0: OK"));
  EXPECT_EQ(board->GetArchVersion(), 21);
  // 0x8160 ends with every bit set.
  EXPECT_EQ(card.Read(0x8160), 0xFFFFFFFFu);
}

TEST_F(AlibabaBoardTest, AWrongImageInPlaceFailsAtOnce) {
  auto board = Board();
  ASSERT_TRUE(CloudServices::AlibabaInit());
  Status("valid", "B", "2");
  Accepts("A");
  std::string message;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage("A", 0, message), -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Downloading HW bitstream A, board 0: PR attempt failed, requested A, got B");
  // The mismatch fails after a single 100 ms wait, with no retry.
  EXPECT_EQ(NowMs(), 100u);
}

TEST_F(AlibabaBoardTest, ARequestRefusedTenTimes) {
  auto board = Board();
  ASSERT_TRUE(CloudServices::AlibabaInit());
  // Exit status 1 makes every download request fail.
  ToolReply("download_image", "", 1);
  std::string message;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(kZip, 0, message), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '#'), 10);
  EXPECT_EQ(message, "Downloading HW bitstream " + kZip + ", board 0: PR attempt failed, requested " + kZip + ", got ");
  int retries = 0;
  for (const auto& line : Log()) retries += line == "Downloading HW bitstream " + kZip + ", board 0: retrying PR";
  EXPECT_EQ(retries, 10);
  // Ten refused requests, each marked by a #, logged as a retry and followed by 1000 ms of layer
  // time. The status is never queried.
  EXPECT_EQ(NowMs(), 10000u);
  const auto commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "fpga_status"), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "download_image"), 10);
}

TEST_F(AlibabaBoardTest, StatusPollingEndsAfterTenSecondsOfLayerTime) {
  auto board = Board();
  ASSERT_TRUE(CloudServices::AlibabaInit());
  Status("downloading", kZip, "2");
  std::string message;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(kZip, 0, message), -1);
  // The status never leaves downloading: eleven dots and ten status queries for one download
  // request, ending at 10100 ms.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(11, '.'));
  EXPECT_EQ(message, "Downloading HW bitstream " + kZip + ", board 0: PR attempt failed too many times, giving up");
  EXPECT_EQ(NowMs(), 10100u);
  const auto commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "fpga_status"), 10);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "download_image"), 1);
}

TEST_F(AlibabaBoardTest, LoadsByImageNumber) {
  auto board = Board(2);
  ASSERT_TRUE(CloudServices::AlibabaInit());
  Status("valid", kZip, "2");
  std::string message;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(4, 0, message), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(66, '=');
  // The banner before the first dot names the image, the board number and the image id.
  EXPECT_EQ(out.substr(0, out.find('.')), "\n" + rule + "\nDownloading Zip/Unzip HW bitstream (board 2, " + kZip +
                                               ") - do not interrupt\n" + rule + "\n");
  EXPECT_EQ(board->PartialReconfigGetImage(), 4u);
  testing::internal::CaptureStdout();
  // Image 1 has no private id here, so nothing prints and -1 is returned.
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, message), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(message, "Image DNA mapper (ID 1) not supported");
  Status("valid", "B", "2");
  testing::internal::CaptureStdout();
  // A different image in place gives -1 and resets the recorded image to 0.
  EXPECT_EQ(board->PartialReconfigLoadImage(4, 0, message), -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "PR failed with status -1");
  EXPECT_EQ(board->PartialReconfigGetImage(), 0u);
  // Image numbers outside 0 up to IMAGES_COUNT_MAX fail a range check in the interface.
  veva_test::ExpectVevaError([&] { (void)board->PartialReconfigLoadImage(20, 0, message); }, veva_test::kIntfFile,
                             "(imageid >= 0) and (imageid < veva::IMAGES_COUNT_MAX) -- ");
  EXPECT_TRUE(LockFree(2));
}

TEST_F(AlibabaBoardTest, ALoadTheServiceFailsLeavesSignalsUnmaskedAndTheLockFree) {
  auto board = Board();
  ASSERT_TRUE(CloudServices::AlibabaInit());
  // A failing status command throws InfraException out of the load.
  ToolReply("fpga_status", "", 1);
  std::string message;
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)board->PartialReconfigLoadImage(4, 0, message), infra::InfraException);
  (void)testing::internal::GetCapturedStdout();
  // After the exception a new mask call returns 1 and the unmask returns 0, and instance 0's lock
  // is free.
  EXPECT_EQ(VardexSignalHandler::Instance().MaskSignals(), 1);
  EXPECT_EQ(VardexSignalHandler::Instance().UnmaskSignals(), 0);
  EXPECT_TRUE(LockFree(0));
}

TEST_F(AlibabaBoardTest, AnIdThatFailsItsCheckIsRefusedBeforeAnyCommandRuns) {
  // An FPGA id with a character the checks refuse: only the listing ran.
  ToolReply("list_instances", R"({"Instances":{"instance":[{"ShellUUID":"sh-1","FpgaUUID":"fpga-1;reboot"}]}})");
  auto board = Board();
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)board->ConfigDetectAfu(-1), infra::InfraException);
  std::string message;
  EXPECT_THROW((void)board->PartialReconfigLoadImage(kZip, 0, message), infra::InfraException);
  (void)testing::internal::GetCapturedStdout();
  // Both the detection and the load throw, and the call log holds the listing alone.
  EXPECT_EQ(Commands(), std::vector<std::string>{"list_instances"});
}

TEST_F(AlibabaBoardTest, AnInstanceIdThatFailsItsCheckRunsNothing) {
  InstanceId("i-1;rm -rf /");
  auto board = Board();
  std::string text = "kept";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The chip id lookup returns 0 and leaves text unchanged. The call log stays empty, so not even
  // the listing ran.
  EXPECT_EQ(board->GetChipId(text), 0);
  (void)testing::internal::GetCapturedStderr();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(AlibabaBoardTest, TheFamilyIsRegisteredForTypeFive) {
  // Registering returns the factory held before, which the test puts back at its end for other
  // tests.
  const veva::BoardFactory before = veva::RegisterAlibabaBoardFamily();
  std::unique_ptr<veva::Board> board(veva::MakeAlibabaBoard(1, kHardware, &id));
  ASSERT_NE(dynamic_cast<BoardAlibaba*>(board.get()), nullptr);
  // The board reports type 5.
  EXPECT_EQ(board->GetType(), 5u);
  (void)veva::RegisterBoardFamily(veva::kBoardAlibaba, before);
}

}  // namespace

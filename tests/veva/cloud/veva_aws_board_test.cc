// The cloud instance board over the software card: its registers are the
// card's, its management mailbox the shell model on the same card, and all
// time is the layer's fake time.
#include "veva/cloud/veva_aws_board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "infra/debug/vardex_signal_handler.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/sim_board/sim_aws_shell.h"
#include "veva/sim_board/sim_card.h"
#include "veva/cloud/veva_aws_fpga.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"
#include "veva/axi/card_backed_board.h"

namespace {

using testing::HasSubstr;
using veva::AwsFpga;
using veva::BoardAws;
using veva::SimAwsShell;

// Unit name that ExpectVevaError matches against the source of a raised error; refusals thrown
// from the board's header are matched with ".h" appended to it, as the flash calls below show.
const std::string kUnit = "src/host/veva/veva_axi/veva_aws_board";
// Flags passed to every board built through Board() unless a test passes its own.
constexpr int kHardware = 0x10;
// Card address at which SetUp adds the shell model's region, and the base that every mailbox
// window made by the window source reads and writes from.
constexpr uint32_t kShellBase = 0xA0000;
// Row 1 of each table is what "dna-bitstream" reports for the selected table, so these two ids
// change with ConfigEnablePublicBitstream.
const std::string kDnaPrivate = BoardAws::g_bitstreams_private[1].id;
const std::string kDnaPublic = BoardAws::g_bitstreams_public[1].id;

// The board over the card; a load by cloud id can be made to throw.
class CardAws : public veva_axi_test::CardBacked<BoardAws> {
 public:
  using CardBacked::CardBacked;
  // Stands between the by-id load and the base board so a test can make it throw; the
  // using-declaration after it keeps the by-image-number overload visible, which this override
  // would otherwise hide.
  int PartialReconfigLoadImage(const std::string& imageId, unsigned flags, std::string& error) override {
    // Throwing here, inside a load started by image number, lets the test check that the signal
    // mask and the FPGA lock are undone as the load unwinds.
    if (throwOnLoad) throw veva::VevaException("card gone");
    return BoardAws::PartialReconfigLoadImage(imageId, flags, error);
  }
  using BoardAws::PartialReconfigLoadImage;
  // An engine-layout image whose stream offers card memory.
  void OfferMemoryOn(unsigned stream) {
    // Written only when they change: the poller reads them for a connection
    // already attached.
    if (m_archVersion != 21) m_archVersion = 21;
    // The guard keeps a table already of four entries, so a second call for stream 1 keeps the
    // memory offer already set on stream 0.
    if (m_streamsInfo.size() != 4) m_streamsInfo.assign(4, veva::IpDriver::stream_desc_t{});
    m_streamsInfo[stream].afumask = 1u << 8;
    m_streamsInfo[stream].index = stream;
    // Called once the descriptor fields are set, so the table is synced in its finished state.
    SyncStreamTable();
  }
  // Off by default, so every other load reaches the base board.
  bool throwOnLoad = false;
};

// Collects what a dump writes.
class Dumper : public veva::Board::RegDumper {
 public:
  // Each section title becomes a line starting with "# ", which is how the metrics test tells
  // titles from values.
  void BeginSection(const std::string& title) override { lines.push_back("# " + title); }
  // Name and value are joined with "=", so a dumped metric reads like "int_status=0x00000005".
  void NamedValue(const std::string& name, const std::string& value) override { lines.push_back(name + "=" + value); }
  // Register rows are dropped: only titles and named values are compared.
  void Register(uint32_t, uint32_t, const std::string&) override {}
  std::vector<std::string> lines;
};

// One board at a time over the software card: SetUp writes the eight proc node pairs, adds the
// shell model to the card and points the mailbox window source at it, all under fake layer time.
class AwsBoardTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // Instances 0 to 7 get nodes, matching the eight-instance limit the first test checks.
    for (int i = 0; i < 8; ++i) Node(i);
    shell = std::make_shared<SimAwsShell>();
    // From here on the shell model answers card accesses from kShellBase up to kShellBase +
    // kWindowBytes.
    card.AddRegion(kShellBase, SimAwsShell::kWindowBytes, shell);
    (void)AwsFpga::SetWindowSourceForTesting([this](const std::string& path, int) -> std::shared_ptr<veva::MailboxWindow> {
      // Any path naming "VARDEX6" gets no window, which makes instance 6 the board with an
      // unreachable mailbox in the tests below.
      if (path.find("VARDEX6") != std::string::npos) return nullptr;  // a slot whose window cannot be mapped
      return std::make_shared<veva::SimMailboxWindow>(card, kShellBase);
    });
    // With no busy time a command finishes at once; only tests that call SetBusy see a busy slot.
    shell->SetBusyTime(0);
  }
  void TearDown() override {
    (void)AwsFpga::SetWindowSourceForTesting(nullptr);
    LayerTest::TearDown();
  }
  // Creates the driver and mgmt nodes of one instance under the test root.
  void Node(int instance) {
    const std::string dir = "/proc/VARDEX" + std::to_string(instance);
    Put(dir + "/driver", "");
    // truncate grows the empty driver node to 0x100000 zero bytes, so the board opens a file of
    // that size.
    ASSERT_EQ(::truncate((root() + dir + "/driver").c_str(), 0x100000), 0);
    Put(dir + "/mgmt", "");
  }
  // Every board shares the fixture's card, shell and PCI id, so two boards of different instances
  // see the same registers and slot.
  std::unique_ptr<CardAws> Board(int instance = 0, int flags = kHardware) {
    return std::make_unique<CardAws>(instance, flags, &id, card);
  }
  // Reads the calling thread's signal mask without changing it (the new set is null) and reports
  // whether SIGSEGV is blocked.
  static bool FaultsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGSEGV) == 1;
  }
  static bool LockFree(int instance) { return veva_axi_test::LockFreeToOthers(instance); }
  // Splits text on '\n' and keeps the lines that begin with head, since rfind(head, 0) only
  // matches at position 0; a last line without a newline is still checked, so "a\nb" with head "b"
  // gives {"b"}.
  std::vector<std::string> Lines(const std::string& text, const std::string& head) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      // For the last line end is npos, and substr then takes the rest of the text.
      const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (line.rfind(head, 0) == 0) out.push_back(line);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }
  // Fake time in whole milliseconds, truncated: 1999 us reads as 1.
  uint64_t NowMs() const { return time.NowUs() / 1000; }

  veva::ScopedFakeLayerTime time;
  veva::SimCard card;
  std::shared_ptr<SimAwsShell> shell;
  veva::pci_id_t id{0xFFFF, 0xFF02, "/sys/bus/pci/devices/0000:05:00.0"};
};

// Valid instances are 0 to 7; a missing management node and a directory in its place are refused
// with the same message, and a driver node that cannot be opened is reported with errno's text.
TEST_F(AwsBoardTest, InstancesZeroToSevenAndTheManagementNode) {
  EXPECT_EQ(Board(7)->GetInstance(), 7u);
  for (int instance : {8, -1}) {
    veva_test::ExpectVevaError([&] { (void)Board(instance); }, kUnit, "BoardAws supports a maximum of 8 instances\n");
  }
  // The path is built under the test root, so unlinking it removes the node Node(3) wrote.
  const std::string node = veva::PlatformPaths::Instance().BoardMgmtNode(3);
  EXPECT_EQ(node, root() + "/proc/VARDEX3/mgmt");
  ASSERT_EQ(::unlink(node.c_str()), 0);
  veva_test::ExpectVevaError([&] { (void)Board(3); }, kUnit, "AWS management driver " + node + " not found");
  ASSERT_EQ(::mkdir(node.c_str(), 0755), 0);
  veva_test::ExpectVevaError([&] { (void)Board(3); }, kUnit, "AWS management driver " + node + " not found");
  // Instance 2's nodes are untouched, so it still builds and reports its management path.
  EXPECT_EQ(Board(2)->MgmtPath(), root() + "/proc/VARDEX2/mgmt");
  // A device that cannot be opened is named with its cause.
  const std::string driver = root() + "/proc/VARDEX4/driver";
  // With the driver node gone, opening it fails with ENOENT, whose text ends the expected message.
  ASSERT_EQ(::unlink(driver.c_str()), 0);
  veva_test::ExpectVevaError([&] { (void)Board(4); }, kUnit,
                             "BoardAws init failed with error -1: Unable to open " + driver +
                                 ": No such file or directory");
}

// Identity strings are a fixed prefix plus the instance number, so instance 3 gives "AWS-SN3",
// "AWS-PN3" and "AWS-PR3", each getter returning 1.
TEST_F(AwsBoardTest, SyntheticIdentityFixedAnswersAndRefusals) {
  auto board = Board(3);
  std::string text;
  EXPECT_EQ(board->GetSerialNumber(text), 1);
  EXPECT_EQ(text, "AWS-SN3");
  EXPECT_EQ(board->GetProductNumber(text), 1);
  EXPECT_EQ(text, "AWS-PN3");
  EXPECT_EQ(board->GetProductRev(text), 1);
  EXPECT_EQ(text, "AWS-PR3");
  // 0x1000000000 bytes is 64 GiB, reported as a module size of 8.
  EXPECT_EQ(board->EmbeddedMemoryGetSize(), 0x1000000000ull);
  EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), 8u);
  EXPECT_FALSE(board->EmbeddedMemorySelfRefreshSupported());
  EXPECT_FALSE(board->ConfigBackupImageLoaded());
  EXPECT_EQ(board->GetType(), 4u);
  EXPECT_FALSE(board->HasFeatureEEProm());
  EXPECT_FALSE(board->HasFeatureFlash());
  EXPECT_TRUE(board->HasFeaturePci());
  // Set S/N and the CRC error call throw from the unit's source, the flash calls from its header,
  // hence the two unit names.
  veva_test::ExpectVevaError([&] { (void)board->SetSerialNumber("X"); }, kUnit, "Set board S/N not supported");
  veva_test::ExpectVevaError([&] { (void)board->FlashProgram("f"); }, kUnit + ".h", "Operation not supported");
  veva_test::ExpectVevaError([&] { (void)board->FlashClose(); }, kUnit + ".h", "Operation not supported");
  veva_test::ExpectVevaError([&] { board->PartialReconfigCrcError(1); }, kUnit, "API not supported");
  // Only expected not to throw.
  board->PciResetLink();
}

TEST_F(AwsBoardTest, QueryKeysFollowTheSelectedTable) {
  auto board = Board();
  // Captures what ConfigQuery prints and drops its last character, the newline every key ends
  // with, so an empty result means only a newline was printed.
  auto query = [&](const std::string& key) {
    testing::internal::CaptureStdout();
    board->ConfigQuery(key);
    std::string v = testing::internal::GetCapturedStdout();
    return v.substr(0, v.size() - 1);
  };
  EXPECT_EQ(query("board-name"), "AWS");
  EXPECT_EQ(query("hw-blank-support"), "true");
  EXPECT_EQ(query("dna-bitstream"), kDnaPrivate);
  EXPECT_EQ(query("yib-bitstream"), BoardAws::g_bitstreams_private[4].id);
  // Keys with no image in the private table print just the newline.
  EXPECT_EQ(query("diag-bitstream"), "");
  EXPECT_EQ(query("dkpz-bitstream"), "");
  // After the switch the same keys read from the public table.
  board->ConfigEnablePublicBitstream(true);
  EXPECT_EQ(query("dna-bitstream"), kDnaPublic);
  EXPECT_EQ(query("vc-bitstream"), BoardAws::g_bitstreams_public[3].id);
  std::string name = "kept";
  // Row 3 of the public table: its id comes back and its display name is written through the
  // pointer.
  EXPECT_EQ(board->GetBitstreamAgfi(3, &name), BoardAws::g_bitstreams_public[3].id);
  EXPECT_EQ(name, "HMM           (public)");
  name = "kept";
  // Rows out of range, 7 and -1, give "" and leave name as it was.
  EXPECT_EQ(board->GetBitstreamAgfi(7, &name), "");
  EXPECT_EQ(board->GetBitstreamAgfi(-1, &name), "");
  EXPECT_EQ(name, "kept");
  // The configured ids have the provider's form.
  for (const auto* table : {BoardAws::g_bitstreams_private, BoardAws::g_bitstreams_public}) {
    // Rows 1 to 4 of both tables hold "agfi-" followed by 17 lowercase hex digits.
    for (int row = 1; row <= 4; ++row) EXPECT_THAT(table[row].id, testing::MatchesRegex("agfi-[0-9a-f]{17}"));
  }
}

// Each case loads the same image with different PR flags and checks the log line that names them
// and the flags of the last load command the shell saw: 0xC names reload and retention and gives
// load flag 8, while retention alone gives 0 on shell version 0.
TEST_F(AwsBoardTest, PrFlagsChooseTheLoadFlagsAndAreLoggedByName) {
  auto board = Board();
  struct Case {
    unsigned prFlags;
    std::string line;
    uint32_t loadFlags;
  };
  const std::vector<Case> cases = {
      {0, "AWS PR board 0, prflags=none: use default", 0},
      {0xC, "AWS PR board 0, prflags=reload,retention: use shell reload, ignore retention", 8},
      {0x8, "AWS PR board 0, prflags=retention: ignore retention (not supported on shell 0x0)", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    testing::internal::CaptureStdout();
    EXPECT_EQ(board->PartialReconfigLoadImage(kDnaPrivate, c.prFlags, error), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("\nAGFI: Downloaded HW bitstream " + kDnaPrivate + "\n"));
    EXPECT_TRUE(Logged(c.line)) << c.line;
    const auto commands = shell->Commands();
    // Searched from the back so each case checks its own load command, not one sent by an earlier
    // case.
    auto load = std::find_if(commands.rbegin(), commands.rend(), [](const auto& m) { return m.op == 1; });
    ASSERT_NE(load, commands.rend());
    EXPECT_EQ(load->flags, c.loadFlags);
    // The result line of every case carries OK twice.
    EXPECT_TRUE(Logged("Downloading HW bitstream " + kDnaPrivate + ", board 0: OK (OK)"));
  }
}

// The shell fails the next two load commands, the board retries until the third succeeds, and each
// failure prints one "FPGA error board" line with the status the shell reported.
TEST_F(AwsBoardTest, FailedAttemptsAreRetriedAfterTheSlotIsIdle) {
  auto board = Board();
  std::string error;
  shell->FailLoads(2, SimAwsShell::kLoadFailed, "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(kDnaPrivate, 0, error), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto lines = Lines(out, "FPGA error board");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "FPGA error board 0, 2 (cmd failed): PR failed for board 0 with FPGA status 7 (load failed)");
  EXPECT_EQ(shell->SlotImage(), kDnaPrivate);
  EXPECT_EQ(error, "");
  // Five failures give up with -99; by image number that is -1.
  shell->FailLoads(5, SimAwsShell::kLoadFailed, "");
  testing::internal::CaptureStdout();
  // Five failures in a row end the load with -99 and an error naming the give-up, one error line
  // per attempt.
  EXPECT_EQ(board->PartialReconfigLoadImage(kDnaPrivate, 0, error), -99);
  EXPECT_EQ(Lines(testing::internal::GetCapturedStdout(), "FPGA error board").size(), 5u);
  EXPECT_EQ(error, "Downloading HW bitstream " + kDnaPrivate + ", board 0: PR attempt failed too many times, giving up");
  shell->FailLoads(5, SimAwsShell::kLoadFailed, "");
  testing::internal::CaptureStdout();
  // The by-number load wraps the by-id one: -99 becomes -1, the error carries the status, the
  // cached image drops to 0 and memory is marked corrupted.
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, error), -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "PR failed with status -99 (invalid), memory marked corrupted");
  EXPECT_EQ(board->PartialReconfigGetImage(), 0u);
  EXPECT_TRUE(board->EmbeddedMemoryIsCorrupted());
}

// The slot never frees within the test, so no load command is sent; five attempts each report busy
// and the four waits between them each print 299 progress lines and advance fake time 299 s, 4 ×
// 299 × 1000 = 1196000 ms in all.
TEST_F(AwsBoardTest, ASlotThatStaysBusyIsQueried300TimesAfterAFailedAttempt) {
  auto board = Board();
  std::string error;
  // The slot reports a loaded id that neither table holds.
  shell->SetBusy(10000000, SimAwsShell::kLoaded, "agfi-0123456789abcdef0");
  const uint64_t start = NowMs();
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(kDnaPrivate, 0, error), -99);
  const std::string out = testing::internal::GetCapturedStdout();
  // Each of the four waits: 299 progress lines and 299 s.
  const auto waits = Lines(out, "Downloading HW bitstream " + kDnaPrivate + ", board 0: waiting for non-busy FPGA (");
  EXPECT_EQ(waits.size(), 4u * 299u);
  // The counter in brackets starts at 0, so the 299th line of the first wait shows 298.
  EXPECT_EQ(waits[298], "Downloading HW bitstream " + kDnaPrivate + ", board 0: waiting for non-busy FPGA (298 = busy)");
  EXPECT_EQ(NowMs() - start, 4u * 299u * 1000u);
  EXPECT_EQ(shell->CommandsOfOp(1), 0u);
  EXPECT_EQ(Lines(out, "FPGA error board 0, 1 (busy): PR attempted while FPGA busy").size(), 5u);
}

// The banner is the image's name and id framed by two rules of 66 '=', printed before the download
// line; afterwards the image number is cached, status is 0 and memory is marked corrupted because
// shell 0 lacks self-refresh.
TEST_F(AwsBoardTest, LoadsByImageNumber) {
  std::string error;
  auto two = Board(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(two->PartialReconfigLoadImage(4, 0, error), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(66, '=');
  EXPECT_EQ(out.substr(0, out.find("\nAGFI")),
            "\n" + rule + "\nDownloading Zip/Unzip HW bitstream (board 2, " + BoardAws::g_bitstreams_private[4].id +
                ") - do not interrupt\n" + rule + "\n");
  EXPECT_EQ(two->PartialReconfigGetImage(), 4u);
  EXPECT_EQ(two->FpgaStatus(), 0u);
  EXPECT_TRUE(two->EmbeddedMemoryIsCorrupted());
  EXPECT_TRUE(Logged("VEVA: mark reference corruption because AWS shell 0 doesn't support self-refresh"));
  // Image 0 clears the slot.
  auto zero = Board(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zero->PartialReconfigLoadImage(0, 0, error), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Downloading blank HW bitstream (blank) - do not"));
  EXPECT_EQ(shell->CommandsOfOp(3), 1u);
  EXPECT_EQ(zero->PartialReconfigGetImage(), 0u);
  // Images without a cloud image: no banner, no mask.
  for (int image : {5, 6, 7, 10, 11}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(zero->PartialReconfigLoadImage(image, 0, error), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(error, gen_string_("Image ", veva::VEVA_GetImageName(image), " (ID ", image, ") not supported"));
  }
  // Image 20 lies outside the image range and trips the interface's assertion instead of returning
  // an error.
  veva_test::ExpectVevaError([&] { (void)zero->PartialReconfigLoadImage(20, 0, error); }, veva_test::kIntfFile,
                             "(imageid >= 0) and (imageid < veva::IMAGES_COUNT_MAX) -- ");
  // The lock is released after every failed and refused load.
  EXPECT_TRUE(LockFree(0));
}

TEST_F(AwsBoardTest, ALoadThatThrowsLeavesSignalsUnmaskedAndTheLockFree) {
  auto board = Board();
  board->throwOnLoad = true;
  std::string error;
  testing::internal::CaptureStdout();
  // The throw leaves through the by-number load, so anything that load set up must be undone on
  // the way out.
  EXPECT_THROW((void)board->PartialReconfigLoadImage(1, 0, error), veva::VevaException);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(FaultsBlocked());
  // A fresh mask then unmask are expected to return 1 and 0, the values when the throw left no
  // mask behind.
  EXPECT_EQ(VardexSignalHandler::Instance().MaskSignals(), 1);
  EXPECT_EQ(VardexSignalHandler::Instance().UnmaskSignals(), 0);
  EXPECT_TRUE(LockFree(0));
  // A mailbox that cannot be reached: -1 with its reason, and the client let go.
  auto six = Board(6);
  testing::internal::CaptureStdout();
  EXPECT_EQ(six->PartialReconfigLoadImage(1, 0, error), -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "PR failed with status -1 (invalid), memory marked corrupted");
  EXPECT_TRUE(LockFree(6));
}

// The prolog reads the loaded id from the shell: nothing loaded gives mask and version 0; an id
// found in the selected table gives that row's mask, with the version and reference digest read
// from card registers.
TEST_F(AwsBoardTest, PrologReportsTheLoadedImage) {
  auto board = Board();
  unsigned mask = 7, version = 7;
  testing::internal::CaptureStdout();
  board->PartialReconfigProlog(mask, version);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: Loaded empty agfi\n");
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(board->GetConnectCount(), 0);
  shell->SetSlot(SimAwsShell::kLoaded, BoardAws::g_bitstreams_private[3].id);
  // Version and digest are planted on the card, 0x1234 and 0xD1, and read back through the prolog.
  card.IndirectWrite(0x10000020, 0x1234);
  card.SetWord(0x8164, 0xD1);
  testing::internal::CaptureStdout();
  board->PartialReconfigProlog(mask, version);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("INFO: AGFI currently loaded ") + BoardAws::g_bitstreams_private[3].id + "\n");
  // Row 3's image gives mask 0x90.
  EXPECT_EQ(mask, 0x90u);
  EXPECT_EQ(version, 0x1234u);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xD1u);
  // The prolog does not attach: the connect count stays 0.
  EXPECT_EQ(board->GetConnectCount(), 0);
  // After the switch to public images a private id is no longer known.
  shell->SetSlot(SimAwsShell::kLoaded, BoardAws::g_bitstreams_private[1].id);
  board->ConfigEnablePublicBitstream(true);
  testing::internal::CaptureStdout();
  board->PartialReconfigProlog(mask, version);
  (void)testing::internal::GetCapturedStdout();
  // A private row-1 id is not found in the public table, so the mask is not row 1's 0x1.
  EXPECT_NE(mask, 0x1u);
  shell->SetSlot(SimAwsShell::kLoaded, kDnaPublic);
  testing::internal::CaptureStdout();
  board->PartialReconfigProlog(mask, version);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(mask, 0x1u);
  // A slot that stays busy fails the prolog after five queries.
  shell->SetBusy(1000000, SimAwsShell::kLoaded, kDnaPublic);
  const std::string out = veva_test::ExpectVevaError([&] { board->PartialReconfigProlog(mask, version); }, kUnit,
                                                     "PR prolog failed with error ");
  EXPECT_EQ(Lines(out, "WARNING: PR prolog failed with error").size(), 4u);
}

// The hardware version is read only from a loaded slot, while FpgaStatus and ShellVersion are
// cached and change only through GetFpgaInfo.
TEST_F(AwsBoardTest, HardwareVersionStatusAndDetection) {
  auto board = Board();
  shell->SetShellVersion(0x04261818);
  EXPECT_EQ(board->ConfigGetHwVersion(), 0u);  // nothing loaded
  shell->SetSlot(SimAwsShell::kLoaded, kDnaPrivate);
  EXPECT_EQ(board->ConfigGetHwVersion(), 0x04261818u);
  // The cached status is still what it was before any GetFpgaInfo.
  EXPECT_EQ(board->FpgaStatus(), 8u);  // the cached fields are not changed
  std::string image, error;
  board->GetFpgaInfo(image, error);
  EXPECT_EQ(board->FpgaStatus(), 0u);
  EXPECT_EQ(board->ShellVersion(), 0x04261818u);
  EXPECT_EQ(image, kDnaPrivate);
  // For instance 6 GetFpgaInfo cannot reach the mailbox, leaving status 8 and shell version 0.
  auto six = Board(6);
  testing::internal::CaptureStdout();
  six->GetFpgaInfo(image, error);
  EXPECT_EQ(six->ConfigGetHwVersion(), 0u);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(six->FpgaStatus(), 8u);
  EXPECT_EQ(six->ShellVersion(), 0u);
  // A slot not loaded is not probed: only the two keys are written.
  shell->SetSlot(SimAwsShell::kCleared, "");
  auto fresh = Board(1);
  card.SetWord(0x8000, 0xDEAD);
  EXPECT_EQ(fresh->ConfigDetectAfu(-1), 0);
  auto query = [&](const std::string& key) {
    testing::internal::CaptureStdout();
    fresh->ConfigQuery(key);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(query("hw-bitstream-version"), query("base-bitstream"));
  EXPECT_EQ(query("boards-count"), "0\n");
  EXPECT_EQ(fresh->GetArchVersion(), -1);
}

TEST_F(AwsBoardTest, DetectionOfALoadedSlotPublishesTheEngineVersion) {
  shell->SetSlot(SimAwsShell::kLoaded, kDnaPrivate);
  // An engine-layout image: one cluster with one DNA mapper engine, four
  // unrouted streams.
  veva::SimImageLayout layout;
  // The layout without a QCB is the engine layout the comment above describes.
  layout.qcbBase = veva::SimImageLayout::kNoQcb;
  card.SetLayout(layout);
  card.SetWord(0x8008, 1);
  card.SetWord(0x8044, 4);
  for (unsigned s = 0; s < 4; ++s) card.SetWord(0x2000 + s * 0x100 + 0xD8, 0xFFFFFFFF);
  card.IndirectWrite(0x100FF040, 1);
  card.IndirectWrite(0x100FF000, 0);
  card.IndirectWrite(0x100FF004, 0);
  card.IndirectWrite(0x100FF044, 3);
  // The version detection reads, printed by both keys as eight hex digits: 0000abcd.
  card.IndirectWrite(0x100FF010, 0xABCD);
  auto board = Board();
  auto query = [&](const std::string& key) {
    testing::internal::CaptureStdout();
    board->ConfigQuery(key);
    return testing::internal::GetCapturedStdout();
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->ConfigDetectAfu(0), 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(board->FpgaStatus(), 0u);
  EXPECT_EQ(query("base-bitstream"), "0000abcd\n");
  EXPECT_EQ(query("hw-bitstream-version"), "0000abcd\n");
  // A negative cluster adds nothing of its own: the version is what the
  // AXI detection left, copied.
  card.IndirectWrite(0x100FF010, 0x1111);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->ConfigDetectAfu(-1), 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(query("hw-bitstream-version"), query("base-bitstream"));
}

TEST_F(AwsBoardTest, MetricsDump) {
  // The metric set here reads back as int_status=0x00000005.
  shell->SetMetric(0, 5, 4);
  auto board = Board();
  Dumper full;
  board->DebugDumpMisc(full);
  // A title and 26 name=value lines, the last being the fourth DDR interface's read count.
  ASSERT_EQ(full.lines.size(), 27u);
  EXPECT_EQ(full.lines[0], "# AWS FPGA instance #0 metrics");
  EXPECT_EQ(full.lines[1], "int_status=0x00000005");
  EXPECT_EQ(full.lines[26], "ddr_ifs[3].read_count=0x0000000000000000");
  // After an error reply the dump holds the title and one error line.
  shell->ErrorReplies(1, 14);
  Dumper failed;
  board->DebugDumpMisc(failed);
  EXPECT_EQ(failed.lines, (std::vector<std::string>{"# AWS FPGA instance #0 metrics", "error=AWS unspecified error"}));
  // Instance 6's dump holds only its title.
  auto six = Board(6);
  Dumper unreachable;
  testing::internal::CaptureStdout();
  six->DebugDumpMisc(unreachable);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(unreachable.lines, std::vector<std::string>{"# AWS FPGA instance #6 metrics"});
  EXPECT_TRUE(LockFree(0));
}

// Level 1 sends no clear command; level 2 sends exactly one command, with flags 4, and zeroes the
// whole metrics block.
TEST_F(AwsBoardTest, ResetsOfLevelTwoAndAboveAlsoClearTheSlotMetrics) {
  auto board = Board();
  shell->SetMetric(0, 9, 4);
  board->ConfigReset(1);
  EXPECT_EQ(shell->CommandsOfOp(2), 0u);
  board->ConfigReset(2);
  ASSERT_EQ(shell->Commands().size(), 1u);
  EXPECT_EQ(shell->Commands()[0].flags, 4u);
  EXPECT_EQ(shell->MetricsBlock(), std::vector<uint8_t>(SimAwsShell::kMetricsBytes, 0));
  EXPECT_TRUE(LockFree(0));
  // Without a reachable mailbox the metrics are left alone.
  auto six = Board(6);
  testing::internal::CaptureStdout();
  six->ConfigReset(3);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(shell->Commands().size(), 1u);
}

// The read hook records, at each register read, whether instance 1's lock could be taken by
// others; every entry must be false, and the lock must be free afterwards.
TEST_F(AwsBoardTest, EveryRegisterAccessHoldsTheSlotLock) {
  auto board = Board(1);
  card.IndirectWrite(0x20000000, 0x11111111);
  card.IndirectWrite(0x20000004, 0x22222222);
  std::vector<bool> freeDuringAccess;
  board->onRead = [&](unsigned) { freeDuringAccess.push_back(LockFree(1)); };
  // A 64-bit indirect read joins two words, low from 0x20000000 and high from 0x20000004:
  // 0x2222222211111111.
  EXPECT_EQ(board->PciIndirectRead64(0x20000000, false), 0x2222222211111111ull);
  (void)board->PciBarRead(0x8000);
  (void)board->PciBarRead64(0x8000, false);
  board->onRead = nullptr;
  ASSERT_FALSE(freeDuringAccess.empty());
  for (bool free : freeDuringAccess) EXPECT_FALSE(free);
  EXPECT_TRUE(LockFree(1));
}

TEST_F(AwsBoardTest, RegisterAccessesTakeTheSlotLockBeforeTheRegisterMutex) {
  // Another thread holds the register mutex: each access must already hold
  // the FPGA lock while it waits for it, the order of every path of the board.
  struct Case {
    const char* name;
    std::function<void(CardAws&)> call;
  } cases[] = {{"indirect read 64", [](CardAws& b) { (void)b.PciIndirectRead64(0x20000000, false); }},
               {"indirect read", [](CardAws& b) { (void)b.PciIndirectRead(0x20000000, false); }},
               {"indirect write 64", [](CardAws& b) { b.PciIndirectWrite64(0x20000000, 1, false); }},
               {"bar read 64", [](CardAws& b) { (void)b.PciBarRead64(0x8000, false); }},
               {"bar write", [](CardAws& b) { b.PciBarWrite(0x8100, 1); }}};
  auto board = Board(1);
  for (const auto& c : cases) {
    // Holding the register mutex here stops the caller thread inside the access; LockTakenSoon
    // then shows it already held the FPGA lock while waiting.
    std::unique_lock<std::recursive_mutex> held(board->RegisterLock());
    std::thread caller([&] { c.call(*board); });
    EXPECT_TRUE(veva_axi_test::LockTakenSoon(1)) << c.name;
    // Unlocking lets the access finish; the join comes before the next case reuses the board.
    held.unlock();
    caller.join();
    EXPECT_TRUE(LockFree(1)) << c.name;
  }
}

// A loaded slot whose image offers card memory on stream 0, the board
// registered with the board manager, DMA buffers in host memory.
class AwsMemoryTest : public AwsBoardTest {
 protected:
  void SetUp() override {
    AwsBoardTest::SetUp();
    // Four streams, 64 GiB of card memory on engine 0, and host buffer objects backing DMA.
    card.SetWord(0x8044, 4);
    card.SetCardMemorySize(64ull << 30);
    card.SetEngine(0, veva::SimCard::Engine::kMemory);
    card.SetHostMemory(&veva::HostBufferObjectMemory);
    shell->SetSlot(SimAwsShell::kLoaded, kDnaPrivate);
    Register(::getpid());
    (void)veva::DmaPool::Instance(&m_device);
    // The board goes to the board manager by raw pointer, and AddBoard must accept it.
    board = new CardAws(0, kHardware, &id, card);
    board->OfferMemoryOn(0);
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(board));
    // Two 64 KiB transmit buffers and two 4 KiB receive buffers per connection.
    config.txBufferSize = 0x10000;
    config.txNumBuffers = 2;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 2;
    veva_axi_test::KeepUpWithThePoller(time);
  }
  void TearDown() override {
    // Every host buffer object must be released before the pool shuts down.
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
    veva::DmaPool::Shutdown();
    AwsBoardTest::TearDown();
  }

  // A second connection, on stream 1, which leaves the clock register alone.
  veva::Connection* SecondAttachOnStreamOne() {
    // The clock register is zeroed first, so a nonzero read after the attach would show that the
    // second attach wrote it.
    card.SetWord(0x8168, 0);
    board->OfferMemoryOn(1);
    veva::Connection* second = veva::Board::Attach(8, 1, config, false);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(card.Read(0x8168), 0u);
    return second;
  }

  CardAws* board = nullptr;
  veva::rxtx_config_t config;

 private:
  int m_device = 0;
};

// Memory init attaches the memory connection, which as the first attach sets the clock to
// 300000000 and the mask to 0xF.
TEST_F(AwsMemoryTest, TheFirstAttachSetsTheClockAndTheMemoryMaskMustHold) {
  board->EmbeddedMemoryInit(config, 0);
  ASSERT_NE(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(card.Read(0x8168), 300000000u);
  EXPECT_EQ(card.Read(0x810C), 0xFu);
  veva::Board::Detach(SecondAttachOnStreamOne());
  board->EmbeddedMemoryClose();
  // A mask word that does not hold its value refuses the memory.
  card.SetWord(0x810C, 0);
  card.SetReadOnlyBits(0x810C, 0xFFFFFFFF);
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit, "Could not write mask 810c");
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

// Only the first attach writes the clock; once all connections detach, the next attach counts as
// first again.
TEST_F(AwsMemoryTest, APlainFirstAttachSetsTheClockAgainOnceAllAreDetached) {
  veva::Connection* first = veva::Board::Attach(8, 0, config, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(card.Read(0x8168), 300000000u);
  EXPECT_EQ(board->GetAttachedCount(), 1);
  veva::Board::Detach(SecondAttachOnStreamOne());
  veva::Board::Detach(first);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  veva::Connection* again = veva::Board::Attach(8, 1, config, false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(card.Read(0x8168), 300000000u);
  veva::Board::Detach(again);
}

TEST_F(AwsBoardTest, TheFamilyIsRegisteredForTypeFour) {
  // Registration returns the previous factory, restored at the end so later tests see it
  // unchanged.
  const veva::BoardFactory before = veva::RegisterAwsBoardFamily();
  EXPECT_EQ(veva::BoardFamilyFor(veva::kBoardAws), &veva::MakeAwsCloudBoard);
  // The factory builds a BoardAws for instance 5 with the fixture's PCI id.
  std::unique_ptr<veva::Board> board(veva::MakeAwsBoard(5, kHardware, &id));
  ASSERT_NE(dynamic_cast<BoardAws*>(board.get()), nullptr);
  EXPECT_EQ(board->GetInstance(), 5u);
  (void)veva::RegisterBoardFamily(veva::kBoardAws, before);
}

}  // namespace

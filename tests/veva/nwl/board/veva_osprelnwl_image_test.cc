// NWL board image loading: downloads by image id over the stand-in kernel
// module and the card's PR block (black boxes, then the image, file names
// from the bitstream folder), the single-file load, the user-id check, the
// configuration-error retries, the failures and what they leave on the card
// (also when a board call throws), and software mode, which loads nothing.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/debug/vardex_signal_handler.h"
#include "infra/util/vardex_run_log.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/sim_board/sim_pr.h"
#include "veva/core/veva_image_check.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"
#include "veva/veva_test_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva::BoardOsprelNwl;
using veva_test::ExpectVevaError;

// The bitstream folder, under the test root, where the file-name paths are built.
const std::string kBoardUnit = "src/host/veva/veva_osprelnwl/veva_osprelnwl_board";
const std::string kDir = "/opt/talvek/bitstream/";
constexpr int kHardware = 0x10;
constexpr int kSoftware = 0x20;
// Combined with kHardware to make a verbose board.
constexpr int kTrace = 0x2;
// Written to 0x8000 in SetUp; the user-id check compares the bit file's id with it.
constexpr uint32_t kBaseId = 0x1230456;
// The completion banner prints this value as "Version 0x0A0B0C0D".
constexpr uint32_t kClusterVersion = 0x0A0B0C0D;
// The restore leaves this indirect address at 1; FreshCard sets 0x77 so a restore is visible.
constexpr uint32_t kFence = 0xF0000018;
// The initial 0x8160 value; a restored card reads 0xFFFF0000 | 0x3.
constexpr uint32_t kResetsInitially = 0x3;
constexpr uint32_t kFirstWord = 0x30008001;
// "0099" is the black box; the other three serve image ids 1, 2 and 3 in order.
const char* const kImageCodes[] = {"0099", "0000", "0010", "0020"};

// A .bit file: header with the user id, the sync word, two configuration
// words (the second one tells the files apart).
std::string BitImage(uint32_t tag, const std::string& userId = "01230456") {
  std::string s = "\x01\x09\x0f\xf0header;UserID=" + userId + ";Version=2023.1\xFF\xFF\xFF\xFF";
  s += std::string("\xAA\x99\x55\x66", 4);
  // Words are appended most significant byte first: 0x30008001 becomes 30 00 80 01.
  for (uint32_t w : {kFirstWord, tag}) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((w >> shift) & 0xFF);
  }
  return s;
}

// The tag of a cluster's file of an image code.
uint32_t Tag(const std::string& code, int cluster) {
  // The hex code goes above the cluster byte: code "0010", cluster 2 gives 0x10 << 8 | 2 = 0x1002.
  return static_cast<uint32_t>(std::stoul(code, nullptr, 16)) << 8 | static_cast<uint32_t>(cluster);
}

std::string Name(const std::string& code, int clusters, int cluster) {
  // Three-cluster cards use ".0005.", all others ".0006.": Name("0000", 4, 1) is
  // "0000.0006.1.bit".
  return code + (clusters == 3 ? ".0005." : ".0006.") + std::to_string(cluster) + ".bit";
}

// What the ICAP port receives for a file.
void AddFileWords(std::vector<uint32_t>& words, uint32_t tag) {
  // The sync word is listed already in port form; the two configuration words go through the
  // board's own SwapBits.
  words.push_back(0x5599AA66);
  words.push_back(BoardOsprelNwl::SwapBits(kFirstWord));
  words.push_back(BoardOsprelNwl::SwapBits(tag));
}

// Open signal-mask brackets of this thread.
int OpenBrackets() {
  // Opening one more bracket and closing it at once leaves the count unchanged; the depth it
  // returns includes the new bracket, hence the minus one.
  const int n = VardexSignalHandler::Instance().MaskSignals();
  (void)VardexSignalHandler::Instance().UnmaskSignals();
  return n - 1;
}

class NwlImageTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // The thread's signal mask is saved here and put back in TearDown, so a test that leaves
    // signals masked cannot affect the next.
    pthread_sigmask(SIG_SETMASK, nullptr, &m_signals);
    veva::Dma::ResetGlobals();
    veva::ResetDmaDriverForTesting();
    veva::ResetMockDriverForTesting();
    module = std::make_unique<veva::FakeDmaModule>();
    std::vector<uint64_t> caps(64, 0);
    caps[0] = 0x31;  // send, addressable
    caps[1] = 0x13;  // receive
    module->AddCard(0, caps);
    // Base id, four clusters, the initial reset bits, and the cluster version read for the banner.
    card().SetWord(0x8000, kBaseId);
    card().SetWord(0x8008, 4);
    card().SetWord(0x8160, kResetsInitially);
    card().IndirectWrite(0x10000020, kClusterVersion);
    // Fake time is made last and released first.
    time = std::make_unique<veva::ScopedFakeLayerTime>();
  }
  void TearDown() override {
    time.reset();
    module.reset();
    veva::ResetDmaDriverForTesting();
    veva::ResetMockDriverForTesting();
    veva::Dma::ResetGlobals();
    pthread_sigmask(SIG_SETMASK, &m_signals, nullptr);
    LayerTest::TearDown();
  }

  veva::SimCard& card() { return module->Decoder(0); }
  veva::SimPrBlock& pr() { return module->PrBlock(0); }
  std::string Path(const std::string& name) { return root() + kDir + name; }
  // Black boxes and the three images for a card of `clusters` clusters.
  void PutAllImages(int clusters) {
    for (const char* code : kImageCodes) {
      for (int c = 0; c < clusters; ++c) Put(kDir + Name(code, clusters, c), BitImage(Tag(code, c)));
    }
  }
  // Starts a case on a card of `clusters` clusters, out of PR mode.
  void FreshCard(int clusters) {
    // Cluster count, reset bits, fence and the PR block's control, ICAP record, sync count and
    // error setting all return to a known start, and the log is cleared.
    card().SetWord(0x8008, static_cast<uint32_t>(clusters));
    card().SetWord(0x8160, kResetsInitially);
    card().IndirectWrite(kFence, 0x77);
    pr().control = 0;
    pr().icap.clear();
    pr().syncs = 0;
    pr().errorUntilSync = 0;
    ClearLog();
  }
  std::vector<std::string> LogStartingWith(const std::vector<std::string>& heads) {
    std::vector<std::string> out;
    for (const std::string& line : Log()) {
      for (const std::string& head : heads) {
        // rfind from 0 is a prefix test; the break keeps a line once even when it matches several
        // heads, and the log's order is kept.
        if (line.rfind(head, 0) == 0) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  int Count(const std::string& head) { return static_cast<int>(LogStartingWith({head}).size()); }
  // The card after a load or a failure once clamped: out of PR mode,
  // unclamped, clusters out of reset, fence raised, the board disconnected
  // and no signal bracket left open.
  void ExpectRestored(BoardOsprelNwl& board, const std::string& what) {
    EXPECT_EQ(pr().control, 0u) << what;
    EXPECT_EQ(card().Read(0x8160), 0xFFFF0000u | kResetsInitially) << what;
    EXPECT_EQ(card().IndirectRead(kFence), 1u) << what;
    EXPECT_EQ(board.GetConnectCount(), 0) << what;
    EXPECT_EQ(OpenBrackets(), 0) << what;
  }

  std::unique_ptr<veva::FakeDmaModule> module;
  std::unique_ptr<veva::ScopedFakeLayerTime> time;

 private:
  sigset_t m_signals;
};

TEST_F(NwlImageTest, DownloadsLoadEveryBlackBoxThenTheImageAndEndUnclamped) {
  const struct {
    int image;
    int clusters;
    const char* code;
    const char* banner;
  } cases[] = {
      {1, 4, "0000", "Downloading DNA Map/Align HW bitstream"},
      {2, 3, "0010", "Downloading RNA Map/Align HW bitstream"},
      {3, 4, "0020", "Downloading HMM HW bitstream"},
  };
  // The banner is framed by two rules of 66 '=' characters.
  const std::string rule(66, '=');
  for (const auto& c : cases) {
    PutAllImages(c.clusters);
    FreshCard(c.clusters);
    BoardOsprelNwl board(0, kHardware, nullptr);
    const std::size_t sleepsBefore = time->Sleeps().size();
    testing::internal::CaptureStdout();
    board.PartialReconfigLoadImage(c.image);
    // Two dots per cluster: one for its black box and one for its image file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n" + rule + "\n" + c.banner + " - do not interrupt\n" + rule + "\n" +
                  std::string(2 * static_cast<std::size_t>(c.clusters), '.') +
                  "\nPartial Reconfiguration Complete: Version 0x0A0B0C0D\n")
        << c.banner;

    std::vector<uint32_t> words;
    std::vector<std::string> log = {c.banner};
    // All clusters' black boxes reach the port first, then the image's files, each group in
    // cluster order.
    for (const std::string code : {"0099", c.code}) {
      for (int k = 0; k < c.clusters; ++k) {
        AddFileWords(words, Tag(code, k));
        log.push_back("Starting Partial Reconfiguration with " + Path(Name(code, c.clusters, k)));
      }
    }
    log.push_back("Partial Reconfiguration Complete");
    EXPECT_EQ(pr().icap, words) << c.banner;
    EXPECT_EQ(LogStartingWith({"Downloading", "Starting", "Partial"}), log) << c.banner;
    // 100 us after lowering the fence, 10 ms after each file, two cluster
    // resets of 2 x 10 ms, 100 us around raising the fence.
    std::vector<uint64_t> sleeps = {100};
    sleeps.insert(sleeps.end(), 2 * static_cast<std::size_t>(c.clusters) + 4, 10000);
    sleeps.insert(sleeps.end(), {100, 100});
    const std::vector<uint64_t> all = time->Sleeps();
    EXPECT_EQ(std::vector<uint64_t>(all.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), all.end()), sleeps)
        << c.banner;
    ExpectRestored(board, c.banner);
    EXPECT_EQ(board.PartialReconfigGetImage(), static_cast<uint32_t>(c.image));
    // BitFilePath names the last file loaded, the image file of the highest cluster.
    EXPECT_EQ(board.BitFilePath(), Path(Name(c.code, c.clusters, c.clusters - 1)));
  }
}

TEST_F(NwlImageTest, SingleFileLoadChecksTheUserIdAgainstTheBaseDesign) {
  std::vector<uint32_t> loaded;
  AddFileWords(loaded, 0x42);
  const struct {
    const char* name;
    std::string content;  // empty: no file
    uint32_t base;
    int result;
    std::string error;
    std::vector<uint32_t> words;
  } cases[] = {
      // Eight decimal digits read as the same hexadecimal digits.
      {"user id matches", BitImage(0x42, "01230456"), 0x1230456, 0, "", loaded},
      {"user id differs", BitImage(0x42, "01230456"), 0xABCDEF, 1,
       "Bit file ID 1230456 does not match base image ID ABCDEF", {}},
      {"no sync word", "header;UserID=01230456 and no sync word", 0x1230456, 1,
       "Sync word was not detected in the bit file!", {}},
      {"no file", "", 0x1230456, 1, "Unable to read bitstream file " + Path("one.bit") + ": No such file or directory",
       {}},
  };
  for (const auto& c : cases) {
    ::unlink(Path("one.bit").c_str());
    if (!c.content.empty()) Put(kDir + "one.bit", c.content);
    FreshCard(4);
    card().SetWord(0x8000, c.base);
    BoardOsprelNwl board(0, kHardware, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(board.PartialReconfigLoadImage(Path("one.bit")), c.result) << c.name;
    // Without the trace flag the single-file load prints nothing, and the "done" line is logged
    // even on failure.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(pr().icap, c.words) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(Logged(c.error)) << c.name;
    }
    EXPECT_TRUE(Logged("Downloading HW bitstream " + Path("one.bit") + ": done")) << c.name;
    ExpectRestored(board, c.name);
    // The single-file load records no image.
    EXPECT_EQ(board.PartialReconfigGetImage(), 0u) << c.name;
  }

  // Verbose boards say how far the port got, in the run log and on
  // standard output.
  MakeDirs("/runlog");
  // The run log is pointed at a folder under the test root before logging is turned on.
  VardexRunLog::setLogDirOverride(root() + "/runlog", true);
  VardexRunLog::Instance()->enableLogging();
  Put(kDir + "one.bit", BitImage(0x42));
  FreshCard(4);
  BoardOsprelNwl verbose(0, kHardware | kTrace, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(verbose.PartialReconfigLoadImage(Path("one.bit")), 0);
  // (The trace flag also has the driver library trace every access.)
  const std::string out = testing::internal::GetCapturedStdout();
  // Each line is searched for from where the previous one was found, so they must appear in this
  // order.
  std::size_t at = 0;
  for (const std::string& line :
       {"Starting Partial Reconfiguration with " + Path("one.bit") + "\n",
        std::string("\nPR: Completed downloading bitfile through ICAPE interface, sleeping 10ms...\n"),
        std::string("Total number of ICAPE2 writes: 3\n")}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }
}

TEST_F(NwlImageTest, AConfigurationErrorIsRetriedAndTheFifthFailureIsFatal) {
  PutAllImages(4);
  FreshCard(4);
  BoardOsprelNwl board(0, kHardware, nullptr);
  // Connected by hand because loadBitFile is called directly, and disconnected afterwards.
  board.Connect();
  // The error clears with the seventh sync word: the third attempt.
  pr().errorUntilSync = 7;
  const std::string file = Path(Name("0000", 4, 0));
  // One sync for the first load, then two per retry: 1 + 2 + 2 + 2 = 7 at attempt 2, where the
  // error clears.
  EXPECT_EQ(board.loadBitFile(file), 0u);
  EXPECT_EQ(pr().syncs, 7u);
  EXPECT_EQ(LogStartingWith({"Reloading bitstream"}),
            std::vector<std::string>({"Reloading bitstream twice to fix config error - attempt 0",
                                      "Reloading bitstream twice to fix config error - attempt 1",
                                      "Reloading bitstream twice to fix config error - attempt 2"}));
  // Two of the retries' own lines and the register manager's first one.
  EXPECT_EQ(LogStartingWith({"PR CFGERR detected"}),
            std::vector<std::string>(3, "PR CFGERR detected, register 0x9004 = 0x10"));
  EXPECT_EQ(Count("PR config error has been cleared"), 1);
  board.Disconnect();

  // Never clearing: five attempts, then the download fails and the card is
  // restored.
  FreshCard(4);
  pr().errorUntilSync = 1000;
  ExpectVevaError([&] { board.PartialReconfigLoadImage(1); }, kBoardUnit,
                  " line 634 -- An unrecoverable error occurred during hardware configuration -- please power "
                  "cycle this system");
  // 1 + 5 × 2 = 11 syncs: the first load and five double retries.
  EXPECT_EQ(pr().syncs, 11u);
  EXPECT_EQ(Count("Reloading bitstream twice to fix config error - attempt "), 5);
  EXPECT_EQ(Count("PR config error has been cleared"), 0);
  ExpectRestored(board, "fifth failure");
  EXPECT_EQ(board.PartialReconfigGetImage(), 0u);
}

TEST_F(NwlImageTest, DownloadFailuresNameTheirFileAndLeaveTheCardRestored) {
  const struct {
    const char* name;
    int image;
    int clusters;
    std::string breakFile;  // the file made missing, unsafe or unusable
    int how;                // 0 missing, 1 group-writable, 2 without sync word
    std::string tail;
  } cases[] = {
      {"missing black box", 1, 4, Name("0099", 4, 2), 0, " line 852 -- File does not exist: " + Path(Name("0099", 4, 2))},
      {"missing DNA image", 1, 3, Name("0000", 3, 0), 0, " line 923 -- File does not exist: " + Path(Name("0000", 3, 0))},
      {"missing RNA image", 2, 4, Name("0010", 4, 1), 0, " line 1040 -- File does not exist: " + Path(Name("0010", 4, 1))},
      {"missing HMM image", 3, 4, Name("0020", 4, 3), 0, " line 1157 -- File does not exist: " + Path(Name("0020", 4, 3))},
      {"black box without sync word", 3, 4, Name("0099", 4, 0), 2, " line 856 -- Partial reconfiguration failed."},
      {"DNA image without sync word", 1, 4, Name("0000", 4, 1), 2, " line 927 -- Partial reconfiguration failed."},
      {"RNA image without sync word", 2, 3, Name("0010", 3, 2), 2, " line 1044 -- Partial reconfiguration failed."},
      {"HMM image without sync word", 3, 4, Name("0020", 4, 0), 2, " line 1161 -- Partial reconfiguration failed."},
      {"image others may change", 1, 4, Name("0000", 4, 3), 1,
       " line 571 -- Refusing bitstream file " + Path(Name("0000", 4, 3)) +
           ": it must be owned by root or the running user and not writable by group or others"},
  };
  for (const auto& c : cases) {
    PutAllImages(c.clusters);
    const std::string path = Path(c.breakFile);
    // Each case breaks one file: removes it, makes it writable by others, or replaces it with a
    // file without a sync word.
    if (c.how == 0) ::unlink(path.c_str());
    if (c.how == 1) ::chmod(path.c_str(), 0666);
    if (c.how == 2) Put(kDir + c.breakFile, "header;UserID=01230456 and no sync word");
    FreshCard(c.clusters);
    BoardOsprelNwl board(0, kHardware, nullptr);
    (void)ExpectVevaError([&] { board.PartialReconfigLoadImage(c.image); }, kBoardUnit, c.tail);
    ExpectRestored(board, c.name);
    EXPECT_EQ(board.PartialReconfigGetImage(), 0u) << c.name;
    ::chmod(path.c_str(), 0644);
  }

  // A card count without images fails before anything is written.
  const struct {
    int image;
    const char* tail;
  } counts[] = {{1, " line 903 -- Invalid number of engines. Partial reconfiguration failed."},
                {2, " line 1020 -- Invalid number of engines. Partial reconfiguration failed."},
                {3, " line 1137 -- Invalid number of engines. Partial reconfiguration failed."}};
  for (const auto& c : counts) {
    FreshCard(2);
    BoardOsprelNwl board(0, kHardware, nullptr);
    (void)ExpectVevaError([&] { board.PartialReconfigLoadImage(c.image); }, kBoardUnit, c.tail);
    EXPECT_TRUE(pr().icap.empty());
    EXPECT_EQ(pr().control, 0u);
    EXPECT_EQ(card().Read(0x8160), kResetsInitially);
    EXPECT_EQ(card().IndirectRead(kFence), 0x77u);
    EXPECT_EQ(board.GetConnectCount(), 0);
    EXPECT_EQ(OpenBrackets(), 0);
  }
  FreshCard(4);
  BoardOsprelNwl board(0, kHardware, nullptr);
  (void)ExpectVevaError([&] { (void)board.downloadEngineBlackBoxBitstreams(5); }, kBoardUnit,
                        " line 845 -- Invalid number of engines. Partial reconfiguration failed.");
  // Valid ids are 1 to 3, so 0 and 4 are refused and no image is recorded.
  for (int id : {0, 4}) {
    (void)ExpectVevaError([&] { board.PartialReconfigLoadImage(id); }, kBoardUnit,
                          " line 542 -- Invalid image ID " + std::to_string(id));
  }
  EXPECT_EQ(board.PartialReconfigGetImage(), 0u);
  EXPECT_EQ(OpenBrackets(), 0);
}

// A board whose hardware-version read throws at a chosen call, noting the
// signal brackets open and the sleeps made by then.
class ThrowingBoard : public BoardOsprelNwl {
 public:
  ThrowingBoard(int throwAt, veva::ScopedFakeLayerTime& time)
      : BoardOsprelNwl(0, kHardware, nullptr), m_throwAt(throwAt), m_time(time) {}
  uint32_t ConfigGetHwVersion() override {
    // Calls count from 1, so m_throwAt 6 throws on the sixth call; the bracket depth and sleep
    // count are recorded before throwing.
    if (++m_calls == m_throwAt) {
      bracketsAtThrow = OpenBrackets();
      sleepsAtThrow = m_time.Sleeps().size();
      throw std::runtime_error("card gone");
    }
    return BoardOsprelNwl::ConfigGetHwVersion();
  }
  int bracketsAtThrow = -1;
  std::size_t sleepsAtThrow = 0;

 private:
  int m_throwAt;
  int m_calls = 0;
  veva::ScopedFakeLayerTime& m_time;
};

TEST_F(NwlImageTest, ABoardCallThatThrowsStillLeavesClampsResetsAndSignalsRestored) {
  PutAllImages(4);
  // The sixth file: the DNA image of cluster 1, after the black boxes.
  {
    FreshCard(4);
    ThrowingBoard download(6, *time);
    testing::internal::CaptureStdout();
    EXPECT_THROW(download.PartialReconfigLoadImage(1), std::runtime_error);
    (void)testing::internal::GetCapturedStdout();
    // One bracket was open at the throw, so the load was running with signals masked;
    // ExpectRestored then shows it closed.
    EXPECT_EQ(download.bracketsAtThrow, 1);
    // The restore resets the clusters once.
    const std::vector<uint64_t> sleeps = time->Sleeps();
    EXPECT_EQ(
        std::vector<uint64_t>(sleeps.begin() + static_cast<std::ptrdiff_t>(download.sleepsAtThrow), sleeps.end()),
        std::vector<uint64_t>({10000, 10000}));
    ExpectRestored(download, "download");
    EXPECT_EQ(download.PartialReconfigGetImage(), 0u);
    // Five syncs are the four black boxes and cluster 0's image; the sixth file raised before its
    // sync.
    EXPECT_EQ(pr().syncs, 5u);
  }
  {
    FreshCard(4);
    ThrowingBoard single(1, *time);
    // The single-file load throws at the first call, before anything reaches the port.
    EXPECT_THROW((void)single.PartialReconfigLoadImage(Path(Name("0000", 4, 0))), std::runtime_error);
    EXPECT_EQ(single.bracketsAtThrow, 1);
    ExpectRestored(single, "single file");
    EXPECT_TRUE(pr().icap.empty());
  }
}

TEST_F(NwlImageTest, SoftwareModeLoadsNothingAndStillRecordsTheImage) {
  PutAllImages(4);
  BoardOsprelNwl board(0, kSoftware, nullptr);
  for (int image : {1, 2, 3}) {
    testing::internal::CaptureStdout();
    // Software mode prints nothing and sends nothing to the port, yet it records each id.
    board.PartialReconfigLoadImage(image);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << image;
    EXPECT_EQ(board.PartialReconfigGetImage(), static_cast<uint32_t>(image));
  }
  EXPECT_EQ(board.downloadEngineBlackBoxBitstreams(2), 0);
  EXPECT_EQ(Count("Starting Partial Reconfiguration"), 0);
  EXPECT_EQ(Count("Downloading"), 0);
  EXPECT_TRUE(pr().icap.empty());
  EXPECT_EQ(board.GetConnectCount(), 0);
  (void)ExpectVevaError([&] { board.PartialReconfigLoadImage(4); }, kBoardUnit, " line 542 -- Invalid image ID 4");
  // The refused id 4 leaves the last recorded image, 3, in place.
  EXPECT_EQ(board.PartialReconfigGetImage(), 3u);
  EXPECT_EQ(OpenBrackets(), 0);
}

}  // namespace

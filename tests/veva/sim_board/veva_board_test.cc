// The board base through the stand-in board: identity and names, the
// defaults of the virtual interface (stub notices, feature checks, "Call not
// supported"), connects, the stream owner table, AFU masks, the dump, the
// simulated sensor, and the file and path helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "veva/public/veva_registers.h"
#include "veva/sim_board/sim_board.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_version.h"
#include "veva/veva_test_support.h"

namespace {

using veva::Board;
using veva::SimBoard;
using veva_test::ExpectVevaError;

// Source file names expected in error messages: the first for the board base, the second for calls
// refused by the public interface.
const std::string kBoardFile = "src/host/veva/veva_board";
const std::string kBoardPublicFile = "src/host/veva/public/veva_board";

std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The notice must match in full, its fixed file and line included.
std::string Stub(const std::string& function) {
  return "VEVA stub file src/host/veva/veva_board, line 1024: function " + function + " not implemented\n";
}

class BoardTest : public veva_test::HardwareLayerTest {};

TEST_F(BoardTest, IdsNamesAndTypes) {
  // The type goes in the high nibble and the instance in the low one; instance 17 keeps only its
  // low nibble 1, giving 0x31 again, while type 11 is refused.
  EXPECT_EQ(Board::MakeId(3, 1), 0x31u);
  EXPECT_EQ(Board::MakeId(10, 15), 0xAFu);
  EXPECT_EQ(Board::MakeId(3, 17), 0x31u);
  ExpectVevaError([] { (void)Board::MakeId(11, 0); }, kBoardFile, " -- Invalid board type 11");
  SimBoard axi(3, 1, veva::kInitHardwareMode);
  // The name is "board#" plus the id as four hex digits: 0x31 gives board#0031 and type 8 instance
  // 0 gives board#0080.
  EXPECT_EQ(axi.GetName(), "board#0031");
  EXPECT_EQ(axi.GetInstance(), 1u);
  SimBoard nohw(8, 0, veva::kInitSoftwareMode);
  EXPECT_EQ(nohw.GetTypeName(), "nohw");
  EXPECT_EQ(nohw.GetName(), "board#0080");
}

// The least a family must provide, over any id and driver.
struct MinimalBoard : Board {
  MinimalBoard(uint32_t id, veva::IpDriver* driver) : Board(id, 0, driver, 0) {}
  int GetSerialNumber(std::string&) override { return 0; }
  int SetSerialNumber(const std::string&) override { return 0; }
  int ConfigRead(unsigned, uint32_t&, void*) override { return 0; }
  int ConfigRead64(unsigned, uint64_t&, void*) override { return 0; }
  int ConfigWrite(unsigned, uint32_t, void*) override { return 0; }
  int ConfigWrite64(unsigned, uint64_t, void*) override { return 0; }
  int StatusRead(unsigned, uint32_t&, void*) override { return 0; }
  int StatusRead64(unsigned, uint64_t&, void*) override { return 0; }
  uint32_t StatusReadClusterReg(unsigned) override { return 0; }
  int DoConnect() override { return 0; }
  int DoDisconnect() override { return 0; }
  veva::Connection* DoAttach(int, int, const veva::rxtx_config_t&, bool) override { return nullptr; }
};

TEST_F(BoardTest, ConstructionRefusesBadTypeAndMissingDriver) {
  // Id 0xC0 carries type 12, reported in decimal as 192; a null driver is refused separately.
  ExpectVevaError([] { MinimalBoard b(0xC0, veva_test::SharedFakeDriver()); }, kBoardFile,
                  " -- Invalid type in board ID 192");
  ExpectVevaError([] { MinimalBoard b(0x30, nullptr); }, kBoardFile,
                  "m_driver != NULL -- No driver provided for board");
  veva_test::SharedFakeDriver()->numStreams = 6;
  MinimalBoard ok(0x30, veva_test::SharedFakeDriver());
  EXPECT_EQ(ok.ConfigGetNumStreams(), 6u);
  // The fake driver is shared between tests, so its stream count goes back to 0.
  veva_test::SharedFakeDriver()->numStreams = 0;
  veva::IpDriver::mapper_stats_t stats;
  stats.reads = 5;
  // The base GetMapperStats clears the statistics: the preset 5 reads back as 0.
  ok.GetMapperStats(stats, 0);
  EXPECT_EQ(stats.reads, 0u);
}

TEST_F(BoardTest, DefaultsByFamily) {
  SimBoard none(3, 0, 0, /*features=*/0);
  SimBoard all(3, 1, 0, SimBoard::kAllFeatures);
  // Feature stubs: fail without the feature, notice and neutral value with it.
  struct Case {
    std::string feature;
    std::string function;
    std::function<void(Board&)> call;
  };
  const std::vector<Case> stubs = {
      {"Flash", "FlashProgram", [](Board& b) { EXPECT_EQ(b.FlashProgram("x.mcs"), -1); }},
      {"Flash", "FlashErase", [](Board& b) { EXPECT_EQ(b.FlashErase(0, 1), -1); }},
      {"EmbeddedMemory", "EmbeddedMemoryGetSize", [](Board& b) { EXPECT_EQ(b.EmbeddedMemoryGetSize(), 0u); }},
      {"Sensor", "SensorRead", [](Board& b) { EXPECT_EQ(b.SensorRead(0), 0); }},
      {"Boot", "BootSelectBackupImage", [](Board& b) { b.BootSelectBackupImage(); }},
  };
  // Each stub call fails on the board without features, and on the board with all features prints
  // its notice and returns a neutral value.
  for (const Case& c : stubs) {
    SCOPED_TRACE(c.function);
    ExpectVevaError([&] { c.call(none); }, kBoardFile, "Board doesn't support feature '" + c.feature + "'");
    EXPECT_EQ(Captured([&] { c.call(all); }), Stub(c.function));
  }
  // Feature checks: silent with the feature.
  const std::vector<std::pair<std::string, std::function<void(Board&)>>> checks = {
      {"Boot", [](Board& b) { EXPECT_EQ(b.BootGetImage(), -1); }},
      {"BufferMemory", [](Board& b) { EXPECT_EQ(b.BufferMemoryGetSize(), 0u); }},
      {"EEProm", [](Board& b) { EXPECT_EQ(b.EEPromGetSize(), 0u); }},
      {"Cpld", [](Board& b) { EXPECT_EQ(b.CpldGetVersion(), 0); }},
  };
  // These feature checks fail without the feature and print nothing when it is present.
  for (const auto& check : checks) {
    SCOPED_TRACE(check.first);
    const auto& call = check.second;
    ExpectVevaError([&] { call(none); }, kBoardFile, "Board doesn't support feature '" + check.first + "'");
    EXPECT_EQ(Captured([&] { call(all); }), "");
  }
  // Not supported, whatever the features.
  ExpectVevaError([&] { all.RouteClear(); }, kBoardPublicFile, "Call not supported");
  ExpectVevaError([&] { (void)all.RouteOneStream(1); }, kBoardPublicFile, "Call not supported");
  // Public bitstreams: disabling is fine, enabling fails.
  EXPECT_EQ(Captured([&] { all.ConfigEnablePublicBitstream(false); }), "");
  ExpectVevaError([&] { all.ConfigEnablePublicBitstream(true); }, kBoardPublicFile,
                  "Board doesn't support public bitstreams");
  // Trivial ones.
  const std::string stats = all.DumpStats("any");
  EXPECT_EQ(stats.size(), 27u);
  EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 13);
  std::string text;
  EXPECT_EQ(all.GetProductNumber(text), 0);
  EXPECT_EQ(text, "n/a");
  EXPECT_EQ(all.GetDmaDriverName(text), 1);
  EXPECT_TRUE(all.ConfigBackupImageLoaded());
}

TEST_F(BoardTest, CardMemoryCorruptionAndClose) {
  SimBoard board(3, 0, 0, SimBoard::kAllFeatures);
  // Marking the memory corrupted prints the two digest-setter notices, in this order, and raises
  // the flag that Close then clears.
  EXPECT_EQ(Captured([&] { board.EmbeddedMemoryMarkCorrupted(); }),
            Stub("ConfigSetReferenceDigest") + Stub("ConfigSetCrc32cDigest"));
  EXPECT_TRUE(board.EmbeddedMemoryIsCorrupted());
  (void)Captured([&] { board.EmbeddedMemoryClose(); });
  EXPECT_FALSE(board.EmbeddedMemoryIsCorrupted());
  SimBoard bare(3, 1, 0, 0);
  (void)Captured([&] { bare.EmbeddedMemoryMarkCorrupted(); });
  // Without the feature, marking still succeeds but Close fails, so the flag stays raised.
  ExpectVevaError([&] { bare.EmbeddedMemoryClose(); }, kBoardFile, "'EmbeddedMemory'");
  EXPECT_TRUE(bare.EmbeddedMemoryIsCorrupted());
}

TEST_F(BoardTest, ConnectCountsOnlySuccessfulFamilyCalls) {
  SimBoard board(3, 2, 0);
  // With the count at zero, Disconnect returns without calling the family.
  board.Disconnect();  // nothing to undo: the family is not called
  EXPECT_EQ(board.GetConnectCount(), 0);
  board.Connect();
  board.Connect();
  EXPECT_TRUE(board.IsOpen());
  EXPECT_EQ(board.GetConnectCount(), 2);
  board.Disconnect();
  // Each successful Connect adds one and each Disconnect takes one away; the board stays open
  // while the count is above zero.
  EXPECT_TRUE(board.IsOpen());
  board.FailConnectWith(5);
  // While the family fails, Connect and Disconnect both print the failure with the board id and
  // leave the count at 1.
  EXPECT_EQ(Captured([&] { board.Connect(); }), "Connect to board 0x32 failed with code 5\n");
  EXPECT_EQ(Captured([&] { board.Disconnect(); }), "Connect to board 0x32 failed with code 5\n");
  EXPECT_EQ(board.GetConnectCount(), 1);
  board.FailConnectWith(0);
  board.Disconnect();
  EXPECT_FALSE(board.IsOpen());
  EXPECT_EQ(board.GetConnectCount(), 0);
}

TEST_F(BoardTest, StreamOwnerTable) {
  SimBoard board(3, 0, 0, SimBoard::kAllFeatures, 4);
  board.AllocateStream(2, 7);
  EXPECT_TRUE(board.IsStreamAllocated(2));
  ExpectVevaError([&] { board.AllocateStream(2, 7); }, kBoardFile, " -- Stream 2 already allocated");
  board.DeallocateStream(2);
  ExpectVevaError([&] { board.DeallocateStream(2); }, kBoardFile, " -- Stream 2 not allocated");
  // The board was built with 4 streams, so 0 to 3 are valid.
  ExpectVevaError([&] { (void)board.IsStreamAllocated(4); }, kBoardFile, " -- Invalid stream 4 (max is 3)");
  board.AllocateStream(1, 3);
  // A new image with another stream count frees every stream.
  board.SetImage({1, 1}, {});
  EXPECT_FALSE(board.IsStreamAllocated(1));
  SimBoard none(3, 1, 0, SimBoard::kAllFeatures, 0);
  ExpectVevaError([&] { none.AllocateStream(0, 1); }, kBoardFile, " -- No stream detected");
}

TEST_F(BoardTest, AfuMasksAndStreamsForAfu) {
  SimBoard board(3, 2, 0);
  EXPECT_EQ(board.GetStreamMaskForAfuList(1), 0u);   // image without AFUs
  // The first list holds one AFU mask per stream and the second one per cluster, so the loaded
  // AFUs are 0x1|0x2|0x3|0x10|0x1 = 0x13.
  board.SetImage({0x1, 0x2, 0x3}, {0x10, 0x1});
  EXPECT_TRUE(board.ConfigHasAfuMask(0));
  EXPECT_TRUE(board.ConfigHasAfuMask(0x13));
  EXPECT_FALSE(board.ConfigHasAfuMask(0x20));
  EXPECT_TRUE(board.ConfigHasAfu(4));
  EXPECT_FALSE(board.ConfigHasAfu(40));
  // Streams 1 (0x2) and 2 (0x3) carry AFU bit 1, giving 0x6; only cluster 1 (0x1) carries bit 0,
  // giving 0x2.
  EXPECT_EQ(board.GetStreamMaskForAfuList(0x2), 0x6u);
  EXPECT_EQ(board.GetClusterMaskForAfuList(0x1), 0x2u);
  std::vector<int> vstreams = {99};
  // AFU 0 is on streams 0 and 2, which are appended as 32 and 34 after the existing 99; the return
  // value is the vector's new size, 3.
  EXPECT_EQ(board.ConfigGetStreamsForAfu(0, vstreams), 3);
  EXPECT_EQ(vstreams, (std::vector<int>{99, 32, 34}));
  board.SetAfuInUse(1);
  // The base class version is called directly and refuses detection while an AFU is in use.
  ExpectVevaError([&] { (void)board.Board::ConfigDetectAfu(-1); }, kBoardFile,
                  "m_afuInUse == 0 -- AFU detection requested while AFU in use");
}

TEST_F(BoardTest, DumpLines) {
  SimBoard board(3, 1, veva::kInitHardwareMode | 0x4, 0x101);
  board.SetImage({0x3}, {});
  board.Connect();
  std::ostringstream os;
  board.Dump(os, "> ");
  EXPECT_EQ(os.str(),
            "> Board board#0031\n"
            ">   type=3, instance=1  features=0x101, model=yes, num connections=1\n"
            ">   AFU loaded=0x3, AFU in use=0x0\n");
}

TEST_F(BoardTest, SimulatedSensorSwings) {
  SimBoard board(3, 0, 0);
  // Before any value is set the fake sensor reads -999.
  EXPECT_EQ(board.SensorReadFake(0), -999);
  std::vector<int> seen;
  // The three outputs always match: they climb from 73 by one to 99 over 27 reads, fall back to 73
  // over the next 26, then climb for 32 reads to 105.
  for (int i = 0; i < 27 + 26 + 32; ++i) {
    int a = 0, b = 0, c = 0;
    board.SensorReadSetFake(0, a, b, c);
    ASSERT_TRUE(a == b && b == c);
    seen.push_back(a);
  }
  EXPECT_EQ(seen.front(), 73);
  EXPECT_EQ(seen[1], 74);
  EXPECT_EQ(seen[26], 99);            // first peak
  EXPECT_EQ(seen[27 + 25], 73);       // back down
  EXPECT_EQ(seen.back(), 105);        // then up to the later peak
  int a, b, c;
  ExpectVevaError([&] { board.SensorReadSetFake(1, a, b, c); }, kBoardFile, " -- sensor 1 not supported");
}

TEST_F(BoardTest, BitstreamPrefixes) {
  SimBoard board(3, 0, 0);
  const std::string release = getHardwareVersion(3);
  const std::string dir = root() + "/opt/talvek/bitstream/" + release;
  EXPECT_EQ(board.GetBitstreamPathPrefix(1, 4), dir + "/0000");
  EXPECT_EQ(board.GetBitstreamPathPrefix(6, 3), dir + "/0070");
  EXPECT_EQ(board.GetBitstreamPathPrefix(0, 4), dir + "/");
  EXPECT_EQ(board.GetBitstreamPathPrefix(15, 4), "");
  EXPECT_EQ(board.GetBitstreamPathPrefix(-1, 4), "");
  EXPECT_EQ(board.GetBlankBitstreamPathPrefix(), dir + "/0099");
  EXPECT_EQ(board.GetMcsDirectory(), dir);
  // Once a base path is registered, both prefixes use it, but the MCS directory stays under the
  // release directory.
  ASSERT_TRUE(veva::VEVA_RegisterBitstream(0, "base", "/images/"));
  EXPECT_EQ(board.GetBitstreamPathPrefix(1, 4), "/images/0000");
  EXPECT_EQ(board.GetBlankBitstreamPathPrefix(), "/images/0099");
  EXPECT_EQ(board.GetMcsDirectory(), dir);
}

TEST_F(BoardTest, ReadSysFile) {
  Put("/sys/x/value", "1f\n");
  Put("/sys/x/word", "hello world\n");
  uint32_t number = 0;
  // The value file is parsed as hex, so "1f" gives 31; the string form keeps only the first word.
  EXPECT_TRUE(Board::ReadSysFile(root() + "/sys/x", "value", number));
  EXPECT_EQ(number, 31u);
  std::string word;
  EXPECT_TRUE(Board::ReadSysFile(root() + "/sys/x", "word", word));
  EXPECT_EQ(word, "hello");
  word = "kept";
  // A missing file prints the error and leaves the output string as it was.
  const std::string out = Captured([&] { EXPECT_FALSE(Board::ReadSysFile(root() + "/sys/x", "missing", word)); });
  EXPECT_EQ(out, "Can't open file " + root() + "/sys/x/missing: No such file or directory\n");
  EXPECT_EQ(word, "kept");
}

TEST_F(BoardTest, ConfigFileRecordsModeAndLinks) {
  std::vector<veva::VardexRegister> regs(2);
  regs[0].m_address = 0x100;
  regs[0].m_values = {7, 8};
  const std::string path = root() + "/engines.cfg";
  ::umask(0);
  Board::ConfigMakeConfigFile(&regs, path);
  ::umask(022);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each value is written as a 4-byte little-endian address and value: 0x100 with 7, then 0x104
  // with 8; the second register has no values and adds nothing.
  const std::string expected("\x00\x01\x00\x00\x07\x00\x00\x00\x04\x01\x00\x00\x08\x00\x00\x00", 16);
  EXPECT_EQ(bytes, expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A planted link is not followed: its target stays untouched.
  const std::string target = root() + "/target";
  runfold_test::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (root() + "/link.cfg").c_str()), 0);
  // The existing link at this path must not lead the write to its target.
  Board::ConfigMakeConfigFile(&regs, root() + "/link.cfg");
  std::ifstream t(target);
  std::string kept;
  t >> kept;
  EXPECT_EQ(kept, "keep");
  ExpectVevaError([] { Board::ConfigMakeConfigFile(nullptr, "x"); }, kBoardFile, "regs != NULL -- ");
  ExpectVevaError([&] { Board::ConfigMakeConfigFile(&regs, root() + "/no/such/dir/f"); }, kBoardFile,
                  "ERROR: You do not have permissions to create " + root() + "/no/such/dir/f");
}

TEST_F(BoardTest, ConfigQueryKeys) {
  SimBoard board(3, 0, 0);
  board.SetQuery("b", "2");
  board.SetQuery("a", "1");
  // Keys are listed in sorted order whatever order they were set in; an unknown key prints an
  // empty line.
  EXPECT_EQ(Captured([&] { board.ConfigQuery("list"); }), "a\nb\n");
  EXPECT_EQ(Captured([&] { board.ConfigQuery("all"); }), "a: 1\nb: 2\n");
  EXPECT_EQ(Captured([&] { board.ConfigQuery("b"); }), "2\n");
  EXPECT_EQ(Captured([&] { board.ConfigQuery("zz"); }), "\n");
}

TEST_F(BoardTest, ReloadImageChoosesFromThePreviousAfus) {
  const struct {
    unsigned mask;
    int image;
  } cases[] = {{1u << 7, 3}, {(1u << 5) | (1u << 6) | (1u << 8), 4}, {1u << 6, 1}, {0, 1}, {1u << 1, 2}, {0x3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    SimBoard board(3, 0, 0);
    board.SetPrologMask(c.mask);
    testing::internal::CaptureStderr();
    // Each prolog mask leads to exactly one LoadImage call with the image number from the table,
    // for example bit 7 alone gives image 3 and an empty mask image 1; the stderr output is
    // captured and discarded.
    EXPECT_EQ(board.PartialReconfigReloadImage(), 0);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(board.Calls(), std::vector<std::string>{"LoadImage " + std::to_string(c.image) + " 0x4"});
  }
  SimBoard bare(3, 0, 0, 0);
  ExpectVevaError([&] { (void)bare.PartialReconfigReloadImage(); }, kBoardFile, "'PartialReconfig'");
}

TEST_F(BoardTest, PciBarWritability) {
  SimBoard board(3, 0, 0);
  EXPECT_TRUE(board.PciBarIsWritable(0x40, 0xFFFFFFFF));
  EXPECT_EQ(board.PciBarRead(0x40), 0x5A5A5A5Au);
  // A probe with an empty mask counts as writable.
  EXPECT_TRUE(board.PciBarIsWritable(0x44, 0));
  board.SetReadOnlyBits(0x48, 0x1);
  // A single read-only bit makes a full-mask probe fail.
  EXPECT_FALSE(board.PciBarIsWritable(0x48, 0xFFFFFFFF));
  SimBoard noPci(3, 1, 0, 0);
  ExpectVevaError([&] { (void)noPci.PciBarIsWritable(0, 1); }, kBoardFile, "'Pci'");
}

TEST_F(BoardTest, SystemMutexOfTheBoard) {
  SimBoard board(3, 7, 0);
  EXPECT_EQ(board.GetSystemMutex(3), 47);
  // Board 8 with n=0 works out to mutex 48, which is refused.
  ExpectVevaError([] { (void)Board::GetSystemMutexForBoard(8, 0); }, kBoardFile, "Invalid VEVA mutex 48, board 8, n=0");
}

}  // namespace

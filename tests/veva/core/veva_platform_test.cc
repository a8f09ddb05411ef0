/*
 * Tests platform detection against a fake file tree. It covers reading board ids from the driver's
 * per-board pciid files, building boards from a PCI device listing through registered family
 * factories, and picking a board type or platform. PlatformTest installs a non-legacy driver
 * version before each test and clears every family factory afterwards, so a factory registered in
 * one test never serves the next. PciId and PciDevice write the fake files the code under test
 * reads. Scan takes ownership of the raw boards that VEVA_PciScan returns.
 */
#include "veva/core/veva_platform.h"

#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/internal/platform_detection.h"
#include "veva/veva_test_support.h"

namespace {

using veva_test::ExpectVevaError;
using veva_test::FakeBoard;
using veva_test::kIntfFile;

// Output fields of one VEVA_GetBoardInfo call. The defaults (ok false, type -1, zero ids, empty
// strings) show which fields a failed call left untouched.
struct BoardInfo {
  bool ok = false;
  uint16_t vendor = 0;
  uint16_t device = 0;
  int type = -1;
  std::string name;
  std::string path;
};

// Each call starts from a fresh BoardInfo, so a field set by an earlier call can never pass the
// check of a later one.
BoardInfo Info(unsigned index) {
  BoardInfo i;
  i.ok = veva::VEVA_GetBoardInfo(index, i.vendor, i.device, i.type, i.name, i.path);
  return i;
}

// A board family of the tests: records the construction record it was given.
template <uint32_t kType>
veva::Board* MakeTestBoard(int boardIndex, int flags, void* id) {
  // The factory's type comes from the template argument. The id pointer is read as the pci_id_t
  // record the scan matched, and its fields are copied so the test can see which record and index
  // each board received.
  auto* board = new FakeBoard(kType, static_cast<uint32_t>(boardIndex));
  const auto* record = static_cast<const veva::pci_id_t*>(id);
  board->syspath = record->syspath;
  board->vendor = record->vendor;
  board->device = record->device;
  board->index = boardIndex;
  // The flags the factory receives must be the ones Scan passes to VEVA_PciScan.
  EXPECT_EQ(flags, veva::kInitHardwareMode);
  return board;
}

// A factory that always fails, used to check that the scan treats a null board as an error.
veva::Board* MakeNothing(int, int, void*) { return nullptr; }

class PlatformTest : public veva_test::HardwareLayerTest {
 protected:
  // Version 1.4.5 selects the non-legacy paths. Tests that install 1.3.2 get the legacy behaviour
  // instead.
  void SetUp() override {
    HardwareLayerTest::SetUp();
    InstallDriver("1.4.5");
  }
  void TearDown() override {
    // Resets every family slot to null, including those a test never touched.
    for (uint32_t t = 0; t < veva::kBoardTypes; ++t) (void)veva::RegisterBoardFamily(t, nullptr);
    HardwareLayerTest::TearDown();
  }
  void PciId(unsigned index, const std::string& content) {
    // The file's first line is vendor:device in hex. An optional second line is the board's path,
    // as the tests below write it.
    Put("/proc/VARDEX" + std::to_string(index) + "/pciid", content);
  }
  // One PCI function of the fake device tree.
  void PciDevice(const std::string& address, uint16_t vendor, uint16_t device) {
    // Each id is written as four hex digits with a prefix and a newline, so vendor 0x1d0f becomes
    // "0x1d0f\n".
    char ids[2][16];
    std::snprintf(ids[0], sizeof ids[0], "0x%04x\n", vendor);
    std::snprintf(ids[1], sizeof ids[1], "0x%04x\n", device);
    const std::string dir = "/sys/bus/pci/devices/" + address;
    Put(dir + "/vendor", ids[0]);
    Put(dir + "/device", ids[1]);
    Put(dir + "/config", std::string(64, '\0'));  // a plain endpoint header
    // A numa_node of -1 gives the device no node.
    Put(dir + "/numa_node", "-1\n");
  }
  std::vector<std::unique_ptr<veva::Board>> Scan() {
    std::vector<std::unique_ptr<veva::Board>> owned;
    // Wrapping each raw pointer in a unique_ptr frees every board when the test ends, even after a
    // failed assertion.
    for (veva::Board* b : veva::VEVA_PciScan(veva::kInitHardwareMode)) owned.emplace_back(b);
    return owned;
  }
};

TEST_F(PlatformTest, TableRowsKeepTheirOrderAndPlaceholdersCannotBeRealDevices) {
  int rows = 0;
  // The table ends at the first row whose vendor is 0, so that row is not counted among the 11.
  for (const veva::platform_t* row = veva::g_platforms; row->vendor != 0; ++row) ++rows;
  EXPECT_EQ(rows, 11);
  EXPECT_STREQ(veva::g_platforms[3].name, "aws");
  EXPECT_EQ(veva::g_platforms[3].vendor, 0x1d0f);
  EXPECT_EQ(veva::g_platforms[9].device, 0x5005);
  // The absent-function answer of the PCI bus, never listed by the kernel.
  EXPECT_EQ(veva::kOwnCardVendor, 0xFFFF);
  EXPECT_EQ(veva::kSecondCardVendor, 0xFFFF);
  std::set<uint16_t> ownDevices;
  for (const veva::platform_t* row = veva::g_platforms; row->vendor != 0; ++row) {
    if (row->vendor == 0xFFFF) {
      // insert() reports false for a device id already seen, and the message then names the
      // duplicate row.
      EXPECT_TRUE(ownDevices.insert(row->device).second) << row->name;
    }
  }
  EXPECT_EQ(ownDevices.size(), 6u);
}

TEST_F(PlatformTest, BoardInformationFromTheDriversPciIdFiles) {
  PciId(0, "10ee:903f\n0000:3b:00.0\n");
  PciId(1, "10EE:4B27\n");                // upper-case digits; no path line
  PciId(2, "ffff:ff01\n/dev/card2\n");    // the platform's own AXI card
  // Board 0 has both lines: its ids are read as hex, and the second line becomes the path.
  BoardInfo i = Info(0);
  EXPECT_TRUE(i.ok);
  EXPECT_EQ(i.vendor, 0x10ee);
  EXPECT_EQ(i.device, 0x903f);
  EXPECT_EQ(i.type, 6);
  EXPECT_EQ(i.name, "u200");
  EXPECT_EQ(i.path, "0000:3b:00.0");
  i = Info(1);
  EXPECT_TRUE(i.ok);
  EXPECT_EQ(i.type, 7);
  EXPECT_EQ(i.path, "");
  i = Info(2);
  EXPECT_TRUE(i.ok);
  EXPECT_EQ(i.name, "osprelaxi");
  EXPECT_EQ(i.type, 3);
}

TEST_F(PlatformTest, UnusableBoardInformation) {
  const struct {
    const char* pciid;   // null: no pciid file
    bool asPlainFile;    // the board's entry is a plain file, not a folder
    std::string out;
  } cases[] = {
      {nullptr, false, ""},
      {nullptr, true, ""},
      {" 10ee:903f\n", false, "Unable to decode PCI ID fields in ' 10ee:903f'\n"},
      {"10ee:903f trailing\n", false, "Unable to decode PCI ID fields in '10ee:903f trailing'\n"},
      {"10ee\n", false, "Unable to decode PCI ID fields in '10ee'\n"},
      {"110ee:903f\n", false, "Unable to decode PCI ID fields in '110ee:903f'\n"},  // too wide for an id
      {"ffffffffff:1\n", false, "Unable to decode PCI ID fields in 'ffffffffff:1'\n"},
      {"1234:5678\n", false, "Unable to find board for PCI 1234:5678\n"},
  };
  // Indexes 11 and up give each case its own /proc/VARDEX folder, with no file left behind by an
  // earlier case.
  unsigned index = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pciid ? c.pciid : "none");
    ++index;
    // A plain file where the board's folder belongs means no pciid file can exist beneath it.
    if (c.asPlainFile) Put("/proc/VARDEX" + std::to_string(index), "not a folder");
    if (c.pciid) PciId(index, c.pciid);
    testing::internal::CaptureStdout();
    const BoardInfo i = Info(index);
    // A missing file prints nothing, a malformed line prints the decode message, and a well-formed
    // but unknown pair prints the lookup message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_FALSE(i.ok);
  }
  // An unmatched pair keeps the ids that were read.
  PciId(4, "1234:5678\n/x\n");
  testing::internal::CaptureStdout();
  const BoardInfo i = Info(4);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(i.vendor, 0x1234);
  EXPECT_EQ(i.device, 0x5678);
  EXPECT_EQ(i.path, "/x");
  // A folder without a readable pciid file.
  MakeDirs("/proc/VARDEX5");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Info(5).ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to read board info at " + root() + "/proc/VARDEX5/pciid\n");
}

TEST_F(PlatformTest, TheXilinxRuntimeAnswersForBoardZeroOnly) {
  (void)veva::system_bridge::SetXrtProbeForTesting(&OneDevice);
  PciId(0, "10ee:903f\n/ignored\n");
  BoardInfo i = Info(0);
  EXPECT_TRUE(i.ok);
  EXPECT_EQ(i.vendor, 0x10ee);
  EXPECT_EQ(i.device, 0x5005);
  EXPECT_EQ(i.type, 9);
  EXPECT_EQ(i.name, "u250");
  EXPECT_EQ(i.path, "");
  // Only board 0 is answered by the probe, so board 1 has no information.
  EXPECT_FALSE(Info(1).ok);
}

TEST_F(PlatformTest, LegacyDriverRefusesBoardInformation) {
  InstallDriver("1.3.2");
  // With driver 1.3.2, any board information request raises the legacy-driver error.
  ExpectVevaError([] { (void)Info(0); }, kIntfFile, " -- Invalid call with legacy driver");
}

TEST_F(PlatformTest, PciScanBuildsBoardsInTableOrderThenListingOrder) {
  (void)veva::RegisterBoardFamily(veva::kBoardOsprelAxi, &MakeTestBoard<3>);
  (void)veva::RegisterBoardFamily(veva::kBoardAws, &MakeTestBoard<4>);
  (void)veva::RegisterBoardFamily(veva::kBoardAlibaba, &MakeTestBoard<5>);
  // Only families with a registered factory are scanned, which here is three of them.
  PciDevice("0000:81:00.0", 0x1d0f, 0x1042);   // AWS, second AWS row
  PciDevice("0000:05:00.0", 0xffff, 0xff02);   // AWS, first AWS row
  PciDevice("0000:06:00.0", 0x8086, 0xff02);   // another vendor's device with a placeholder device id
  PciDevice("0000:07:00.0", 0x10ee, 0x903f);   // a u200: no factory, not scanned
  PciDevice("0001:0a:1f.7", 0x10ee, 0xd308);   // Alibaba
  // The u200 device and the vendor 0x8086 device build nothing, so three of the five devices
  // become boards.
  const auto boards = Scan();
  ASSERT_EQ(boards.size(), 3u);
  const struct {
    uint32_t type;
    uint16_t vendor;
    uint16_t device;
    std::string address;
  } expected[] = {
      {4, 0xffff, 0xff02, "0000:05:00.0"},
      {4, 0x1d0f, 0x1042, "0000:81:00.0"},
      {5, 0x10ee, 0xd308, "0001:0a:1f.7"},
  };
  // Board indexes run 0, 1, 2 across families in build order, not per family.
  for (int n = 0; n < 3; ++n) {
    auto* b = static_cast<FakeBoard*>(boards[n].get());
    EXPECT_EQ(b->index, n);
    EXPECT_EQ(b->GetType(), expected[n].type);
    EXPECT_EQ(b->vendor, expected[n].vendor);
    EXPECT_EQ(b->device, expected[n].device);
    // The scan reports each board's sysfs folder under the fake root.
    EXPECT_EQ(b->syspath, root() + "/sys/bus/pci/devices/" + expected[n].address);
  }
}

TEST_F(PlatformTest, PciEntryWithoutANumberIsSkippedAndLaterCardsAreFound) {
  (void)veva::RegisterBoardFamily(veva::kBoardAlibaba, &MakeTestBoard<5>);
  // Spoilt and sound entries alternate, so whatever order the listing has,
  // some sound entry comes after a spoilt one.
  for (int n = 0; n < 4; ++n) {
    // Spoilt entries get bus numbers 0x10 to 0x13 and sound ones 0x20 to 0x23, giving eight
    // distinct addresses.
    char bad[32], good[32];
    std::snprintf(bad, sizeof bad, "0000:%02x:00.0", 0x10 + n);
    std::snprintf(good, sizeof good, "0000:%02x:00.0", 0x20 + n);
    PciDevice(bad, 0x10ee, 0xd308);
    // Replacing the vendor file's text with "zz" leaves no number to read, while the device,
    // config and numa_node files stay valid.
    Put("/sys/bus/pci/devices/" + std::string(bad) + "/vendor", "zz\n");
    PciDevice(good, 0x10ee, 0xd308);
  }
  testing::internal::CaptureStdout();
  const auto boards = Scan();
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the four sound entries become boards.
  EXPECT_EQ(boards.size(), 4u);
  size_t warnings = 0;
  // Each search starts one character past the previous match, so every warning line is counted
  // once.
  for (size_t at = 0; (at = out.find("WARNING: skipping a PCI device whose sysfs files hold no number", at)) !=
                      std::string::npos;
       ++at)
    ++warnings;
  // Every scan of the listing (one per table row of the model) warns once per
  // spoilt entry.
  EXPECT_TRUE(warnings > 0 && warnings % 4 == 0) << out;
}

TEST_F(PlatformTest, PciScanWithoutTheFamilyFailsTheBoardCheck) {
  PciDevice("0000:05:00.0", 0x1d0f, 0x1042);
  // No factory is registered for the family, so the scan fails.
  ExpectVevaError([this] { (void)Scan(); }, kIntfFile, " -- board -- ");
  (void)veva::RegisterBoardFamily(veva::kBoardAws, &MakeNothing);
  // A registered factory that returns null fails the same way.
  ExpectVevaError([this] { (void)Scan(); }, kIntfFile, " -- board -- ");
  // The factory returns null for a null id record.
  EXPECT_TRUE(veva::MakeAlibabaBoard(0, 0, nullptr) == nullptr);
}

TEST_F(PlatformTest, DetectBoardType) {
  // No board information: the first supported platform.
  EXPECT_EQ(veva::VEVA_DetectBoardType(), 3);
  PciId(0, "10ee:5005\n");
  // Board 0's pciid 10ee:5005 gives type 9.
  EXPECT_EQ(veva::VEVA_DetectBoardType(), 9);
  veva::g_swMode = true;
  // With g_swMode set, type 0 wins even though a board file is present.
  EXPECT_EQ(veva::VEVA_DetectBoardType(), 0);
}

TEST_F(PlatformTest, DetectBoardTypeWithTheLegacyDriverScansThePciBus) {
  InstallDriver("1.3.2");
  // The legacy driver reads no pciid file. It scans the PCI listing instead, and with no devices
  // it raises an error.
  ExpectVevaError([] { (void)veva::VEVA_DetectBoardType(); }, kIntfFile, " -- No board detected");
  (void)veva::RegisterBoardFamily(veva::kBoardAlibaba, &MakeTestBoard<5>);
  PciDevice("0000:05:00.0", 0x10ee, 0xd308);
  EXPECT_EQ(veva::VEVA_DetectBoardType(), 5);
}

TEST_F(PlatformTest, PlatformNamesDecideTheTypeWhenNoBoardSpeaks) {
  using veva::platform_internal::BoardTypeFromPlatformNames;
  // The first name, osprelaxi, is a known platform, and its type 3 comes back.
  EXPECT_EQ(BoardTypeFromPlatformNames("osprelaxi aws u200"), 3);
  // Upper-case "AWS" still matches, giving 4.
  EXPECT_EQ(BoardTypeFromPlatformNames("AWS"), 4);
  // Surrounding spaces and the unknown word "nothing" are passed over, and "u250-FAT" gives 10.
  EXPECT_EQ(BoardTypeFromPlatformNames("  nothing u250-FAT "), 10);
  ExpectVevaError([] { (void)BoardTypeFromPlatformNames("foo bar"); }, kIntfFile,
                  " -- Unable to detect platform from 'foo bar'");
}

TEST_F(PlatformTest, DetectPlatform) {
  // With no board information and no plugin file, the requested platform comes back unchanged,
  // even an unlisted value like 42.
  EXPECT_EQ(veva::VEVA_DetectPlatform(5), 5);
  EXPECT_EQ(veva::VEVA_DetectPlatform(42), 42);
  PciId(0, "10ee:5005\n");
  // Board 0's pciid 10ee:5005 turns request 11 into 9.
  EXPECT_EQ(veva::VEVA_DetectPlatform(11), 9);
  Put("/opt/xilinx/xrt/lib/libazure_mpd_plugin.so", "");
  // Once the plugin library file exists, both request 11 and request 9 give 12.
  EXPECT_EQ(veva::VEVA_DetectPlatform(11), 12);
  EXPECT_EQ(veva::VEVA_DetectPlatform(9), 12);
}

}  // namespace

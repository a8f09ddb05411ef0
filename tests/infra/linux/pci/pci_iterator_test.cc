// The PCI walk over a fake sysfs tree (the iterator's root is a temporary
// folder) and one smoke run over the machine's own /sys.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/linux/pci_iterator.h"
#include "support/test_support.h"

namespace {

using infra::pcidev_t;
using infra::PciIterator;
using runfold_test::TempDir;
using runfold_test::WriteFile;
using testing::HasSubstr;

// Header-type byte values. Bit 7 (0x80) only flags a multi-function device, which the walk still
// yields; type 0x01 is a bridge, which the walk skips.
constexpr uint8_t kEndpoint = 0x00;
constexpr uint8_t kBridge = 0x01;
constexpr uint8_t kMultiFunctionEndpoint = 0x80;

// One device directory: ids, header type, the two BAR words and numa_node.
struct FakeDevice {
  std::string name;
  std::string vendor;
  std::string device;
  uint8_t headerType;
  uint64_t bars;  // BAR 0 and BAR 1, native byte order
  std::string numa;
  // Set false to leave out the config file, so the walk meets a read error for that directory.
  bool config = true;
};

// Writes one device directory under `root`. The 64-byte config has the header type at byte 14 and
// the eight BAR bytes from byte 16, as in the standard PCI configuration header. The ids and
// numa_node get a trailing newline, as sysfs files do.
void AddDevice(const std::string& root, const FakeDevice& d) {
  const std::string dir = root + "/" + d.name;
  mkdir(dir.c_str(), 0755);
  if (d.config) {
    std::string config(64, '\0');
    config[14] = static_cast<char>(d.headerType);
    std::memcpy(&config[16], &d.bars, sizeof d.bars);
    WriteFile(dir + "/config", config);
  }
  WriteFile(dir + "/vendor", d.vendor + "\n");
  WriteFile(dir + "/device", d.device + "\n");
  WriteFile(dir + "/numa_node", d.numa + "\n");
}

class PciTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    // BAR decoding by example. 0x...0c has low nibble 1100, so type bits 10 mean 64-bit and BAR 0
    // is all 64 bits with the nibble cleared: 0x0000003800000000. In the second device, the low
    // word 0xf7e00008 (on a little-endian host) has type bits 00, so only that word counts:
    // 0xf7e00000.
    const FakeDevice devices[] = {
        // 64-bit memory BAR (type bits 10): all 64 bits, low 4 bits cleared.
        {"0000:03:00.0", "0x1d0f", "0xf000", kEndpoint, 0x000000380000000cULL, "1"},
        // 32-bit BAR whose neighbour register holds unrelated bits.
        {"0000:04:00.1", "0x1d0f", "0xf001", kEndpoint, 0xdeadbeeff7e00008ULL, "0"},
        // A bridge with matching ids is never a device.
        {"0000:00:01.0", "0x1d0f", "0xf000", kBridge, 0, "0"},
        // No NUMA information.
        {"0001:05:1f.7", "0x8086", "0x1234", kMultiFunctionEndpoint, 0xfe000000ULL, "-1"},
        // Unparsable addresses and a device without config space.
        {"10000:06:00.0", "0x1d0f", "0xf000", kEndpoint, 0, "0"},
        {"0000:07:00.16", "0x1d0f", "0xf000", kEndpoint, 0, "0"},
        {"0000:08:00.0", "0x1d0f", "0xf000", kEndpoint, 0, "0", false},
    };
    for (const FakeDevice& d : devices) AddDevice(m_root.path(), d);
  }

  // Walks with the given filter pairs; returns the yielded devices by name and
  // what the walk printed.
  std::map<std::string, pcidev_t> Walk(const std::vector<std::pair<uint16_t, uint16_t>>& filter,
                                        std::string* printed = nullptr) {
    // Every Select adds one vendor/device pair. Stdout is captured because the walk reports
    // entries it skips by printing.
    PciIterator it(m_root.path());
    for (const auto& f : filter) EXPECT_TRUE(it.Select(f.first, f.second));
    std::map<std::string, pcidev_t> found;
    testing::internal::CaptureStdout();
    pcidev_t d;
    while (it.Next(d)) {
      char name[32];
      // The key is rebuilt from the decoded fields, so a wrong module, bus, device or function
      // shows up as a missing or extra name.
      std::snprintf(name, sizeof name, "%04x:%02x:%02x.%d", d.module, d.bus, d.dev, d.func);
      found[name] = d;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    // Calling Next again after the walk has finished must not restart it or yield again.
    EXPECT_FALSE(it.Next(d)) << "the end stays the end";
    return found;
  }

  TempDir m_root;
};

TEST_F(PciTreeTest, AnyIdYieldsEveryReadableEndpointDecoded) {
  std::string printed;
  const auto found = Walk({{PciIterator::kAnyId, PciIterator::kAnyId}}, &printed);
  std::set<std::string> names;
  for (const auto& f : found) names.insert(f.first);
  EXPECT_EQ(names, (std::set<std::string>{"0000:03:00.0", "0000:04:00.1", "0001:05:1f.7"}));

  const pcidev_t& wide = found.at("0000:03:00.0");
  EXPECT_EQ(wide.vendor, 0x1d0f);
  EXPECT_EQ(wide.device, 0xf000);
  EXPECT_EQ(wide.bar0, 0x0000003800000000ULL);
  EXPECT_EQ(wide.numa, 1);
  const pcidev_t& narrow = found.at("0000:04:00.1");
  EXPECT_EQ(narrow.bar0, 0xf7e00000ULL);
  EXPECT_EQ(narrow.func, 1);
  const pcidev_t& noNode = found.at("0001:05:1f.7");
  // A numa_node of -1 comes back truncated to 0xff.
  EXPECT_EQ(noNode.numa, 0xff);
  EXPECT_EQ(noNode.module, 1);
  EXPECT_EQ(noNode.bus, 5);
  EXPECT_EQ(noNode.dev, 0x1f);
  EXPECT_EQ(noNode.func, 7);

  // A module wider than four hex digits, a function of 16 and a missing config are each reported
  // and skipped, and none of them ends the walk early.
  EXPECT_THAT(printed, HasSubstr("unable to extract PCI module from '10000:06:00.0'\n"));
  EXPECT_THAT(printed, HasSubstr("unable to extract PCI function from '0000:07:00.16'\n"));
  EXPECT_THAT(printed, HasSubstr("Error reading device " + m_root.path() + "/0000:08:00.0/config: "));
  EXPECT_THAT(printed, testing::Not(HasSubstr("0000:00:01.0"))) << "bridges are skipped silently";
}

TEST_F(PciTreeTest, FilterTable) {
  struct Case {
    std::vector<std::pair<uint16_t, uint16_t>> filter;
    std::set<std::string> names;
  };
  // An empty filter yields nothing, because without a Select nothing matches. Several pairs match
  // if any one does, kAnyId stands for either field on its own, and an unknown vendor yields
  // nothing.
  const Case cases[] = {
      {{}, {}},
      {{{0x1d0f, 0xf000}}, {"0000:03:00.0"}},
      {{{0x1d0f, PciIterator::kAnyId}}, {"0000:03:00.0", "0000:04:00.1"}},
      {{{PciIterator::kAnyId, 0x1234}}, {"0001:05:1f.7"}},
      {{{0x1d0f, 0xf001}, {0x8086, 0x1234}}, {"0000:04:00.1", "0001:05:1f.7"}},
      {{{0x10de, PciIterator::kAnyId}}, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    for (const auto& f : Walk(c.filter)) names.insert(f.first);
    EXPECT_EQ(names, c.names) << c.filter.size();
  }
}

TEST_F(PciTreeTest, MalformedNumberInASysfsFileIsAConversionError) {
  // A non-numeric vendor file makes Next throw std::invalid_argument instead of skipping the
  // device.
  WriteFile(m_root.path() + "/0000:03:00.0/vendor", "vendor?\n");
  PciIterator it(m_root.path());
  (void)it.Select(PciIterator::kAnyId, PciIterator::kAnyId);
  pcidev_t d;
  testing::internal::CaptureStdout();
  bool threw = false;
  try {
    while (it.Next(d)) {
    }
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(threw);
}

TEST(PciReadSys, Table) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    uint32_t value;
    const char* printed;
  };
  // ReadSys accepts hex with a 0x or 0X prefix, or decimal, and ignores trailing text. "-1" wraps
  // to 0xffffffff, and 0x100000001 keeps its low 32 bits, giving 1. An empty or missing file
  // returns false, leaves the value at 7 and prints a reason after "ReadSys to <path> ".
  const Case cases[] = {
      {"0x1d0f\n", true, 0x1d0f, ""},   {"4096", true, 4096, ""},       {"-1\n", true, 0xffffffffu, ""},
      {"0X00ff extra", true, 0xff, ""}, {"0x100000001", true, 1, ""},    {"", false, 7, "failed: no data found\n"},
      {nullptr, false, 7, "failed: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("value");
    // Removing the file first keeps the missing-file case from reading what the previous case
    // wrote.
    unlink(path.c_str());
    if (c.content != nullptr) WriteFile(path, c.content);
    uint32_t value = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(PciIterator::ReadSys(path, value), c.ok) << (c.content ? c.content : "(none)");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, c.value) << (c.content ? c.content : "(none)");
    if (*c.printed == '\0') {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, "ReadSys to " + path + " " + c.printed);
    }
  }
}

TEST(PciRealSys, WalkOfThisMachineEndsAndYieldsListedDevices) {
  PciIterator it;
  (void)it.Select(PciIterator::kAnyId, PciIterator::kAnyId);
  pcidev_t d;
  int n = 0;
  testing::internal::CaptureStdout();
  // The 4096 cap stops a walk that never ends, and EXPECT_LT then fails. Each yielded address must
  // exist as a directory under PCIDEV_ROOT.
  while (it.Next(d) && n < 4096) {
    char name[32];
    std::snprintf(name, sizeof name, "%04x:%02x:%02x.%d", d.module, d.bus, d.dev, d.func);
    struct stat st;
    EXPECT_EQ(stat((infra::PCIDEV_ROOT + "/" + name).c_str(), &st), 0) << name;
    ++n;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_LT(n, 4096);
  it.Stop();
  // A fresh iterator that was never given a Select yields nothing.
  EXPECT_FALSE(PciIterator().Next(d)) << "no filter, nothing yielded";
}

}  // namespace

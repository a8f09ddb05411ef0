// The VFIO driver against an in-memory kernel: adding devices through their
// groups, the refusals with their texts, no-IOMMU mode only when allowed,
// IOVA windows per device, configuration space and capability walk.
#include "veva/dma/vfio/vfio_driver.h"

#include <sys/stat.h>

#include "veva/dma/fake_vfio_kernel.h"
#include "veva/veva_test_support.h"

namespace veva_test {
namespace {

using testing::HasSubstr;

// The source name that ExpectVevaError checks each expected driver error against.
const std::string kVfioFile = "src/host/veva/veva_vfio";
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

class VfioDriverTest : public HardwareLayerTest {
 protected:
  void SetUp() override {
    HardwareLayerTest::SetUp();
    // The module parameter of no-IOMMU mode lives in this test's /sys.
    MakeDirs("/sys/module/vfio/parameters");
  }
  // The driver is destroyed before the checks, so they see what it left behind: every descriptor
  // closed exactly once and no IOVA mapping left. Unsetting the variable keeps one test's setting
  // out of the next.
  void TearDown() override {
    ::unsetenv(veva::VfioDriver::kAllowNoIommuVariable);
    m_driver.reset();
    EXPECT_EQ(kernel.OpenDescriptors(), 0u) << "descriptors left open";
    EXPECT_EQ(kernel.badCloses, 0);
    EXPECT_TRUE(kernel.mappings.empty()) << "IOVA mappings left";
    HardwareLayerTest::TearDown();
  }
  // Built under root(), the same text the fake keys its devices by, so ReadLink finds them.
  std::string DevicePath(const std::string& name) { return root() + "/sys/bus/pci/devices/" + name; }
  // A device in its own viable group.
  std::string AddFakeDevice(const std::string& name, const std::string& group) {
    kernel.devices[DevicePath(name)] = FakeVfioDevice::WithExpressCapability(group);
    kernel.groups[group] = true;
    return DevicePath(name);
  }
  void SetNoIommuMode(bool on) {
    Put("/sys/module/vfio/parameters/enable_unsafe_noiommu_mode", on ? "Y\n" : "N\n");
  }
  // Built on first use, so a test can set the fake's switches before the driver touches it.
  veva::VfioDriver& driver() {
    if (!m_driver) m_driver = std::make_unique<veva::VfioDriver>(kernel);
    return *m_driver;
  }
  // Captures stdout around AddPciDevice, which lists the device's regions and interrupts, and
  // hands that text back when out is given.
  bool Add(const std::string& path, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const bool ok = driver().AddPciDevice(path);
    const std::string text = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return ok;
  }

  FakeVfioKernel kernel;

 private:
  std::unique_ptr<veva::VfioDriver> m_driver;
};

TEST_F(VfioDriverTest, FirstDeviceOpensContainerAndGroupAndSetsTheIommuOnce) {
  const std::string a = AddFakeDevice("0000:03:00.0", "17");
  const std::string b = AddFakeDevice("0000:04:00.0", "18");
  std::string out;
  ASSERT_TRUE(Add(a, &out)) << driver().m_lastError;
  // The first device opens the container before its group; the second adds only /dev/vfio/18,
  // making three paths in all.
  EXPECT_THAT(kernel.opened, testing::ElementsAre(root() + "/dev/vfio/vfio", root() + "/dev/vfio/17"));
  EXPECT_THAT(out, HasSubstr("IOMMU page sizes = 40201000\n"));
  // Regions of size 0 (BAR1, BAR3, BAR5) are kept but not printed.
  EXPECT_THAT(out, HasSubstr("  region 0 (BAR0): flags=7 ( read write mmap), index=0, size=100000, offset=0\n"));
  // Size 100 and offset 70000000000 are hex: 256 bytes, and index 7 shifted left by kRegionShift.
  EXPECT_THAT(out, HasSubstr("  region 7 (config): flags=3 ( read write), index=7, size=100, offset=70000000000\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("(BAR1)")));
  EXPECT_THAT(out, HasSubstr("  irq 0: flags=3 ( eventfd maskable), index=0, count=1\n"));
  // Count 32 comes only for index 2 and maskable only for index 0, as the fake answers.
  EXPECT_THAT(out, HasSubstr("  irq 2: flags=1 ( eventfd), index=2, count=32\n"));
  ASSERT_TRUE(Add(b)) << driver().m_lastError;
  // One VFIO_SET_IOMMU call serves both groups.
  EXPECT_EQ(kernel.setIommuCalls, 1);
  EXPECT_EQ(kernel.opened.size(), 3u) << "the container is opened once";
  EXPECT_EQ(driver().NumDevices(), 2u);
  // Bus mastering went on: memory space, bus master and interrupt disable.
  EXPECT_EQ(kernel.devices[a].config[4] & 0x06, 0x06);
  EXPECT_EQ(kernel.devices[a].config[5] & 0x04, 0x04);
}

TEST_F(VfioDriverTest, RefusedDevicesNameTheReasonAndLeaveOnlyTheContainerOpen) {
  struct Case {
    const char* what;
    // Spoils the freshly added device or group in one way before the add.
    std::function<void(FakeVfioKernel&, const std::string&)> damage;
    std::string error;  // empty: the error starts with the open failure of the group
  };
  const std::vector<Case> cases = {
      {"no group link", [](FakeVfioKernel& k, const std::string& p) { k.devices.erase(p); }, "No iommu_group for device"},
      {"group not viable", [](FakeVfioKernel& k, const std::string&) { k.groups["17"] = false; },
       "VFIO group not viable, are all devices attached to vfio?"},
      {"group file missing", [](FakeVfioKernel& k, const std::string&) { k.groups.erase("17"); }, ""},
      {"IOMMU refused", [](FakeVfioKernel& k, const std::string&) { k.failSetIommu = true; }, "Failed to set IOMMU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Device and group 17 are added again each round, so every damage starts from a working setup.
    const std::string path = AddFakeDevice("0000:03:00.0", "17");
    c.damage(kernel, path);
    EXPECT_FALSE(Add(path));
    if (c.error.empty())
      EXPECT_EQ(driver().m_lastError, "Failed to open " + root() + "/dev/vfio/17, No such file or directory");
    else
      EXPECT_EQ(driver().m_lastError, c.error);
    EXPECT_EQ(driver().NumDevices(), 0u);
    EXPECT_TRUE(driver().ContainerOpen());
    EXPECT_EQ(kernel.OpenDescriptors(), 1u) << "the group was closed again";
    // Resets every switch, map and descriptor record of the fake; the container is recorded again
    // below so the fake's count matches the container the driver still holds, which ContainerOpen
    // reports as open.
    kernel = FakeVfioKernel();
    kernel.opened.clear();
    // The container the driver holds stays open across cases.
    ASSERT_EQ(kernel.Open(root() + "/dev/vfio/vfio"), FakeVfioKernel::kContainerFd);
  }
}

TEST_F(VfioDriverTest, ContainerThatCannotOpenIsReported) {
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  kernel.failContainerOpen = true;
  EXPECT_FALSE(Add(path));
  // The EACCES from failContainerOpen appears as its strerror text, "Permission denied".
  EXPECT_EQ(driver().m_lastError, "Failed to open " + root() + "/dev/vfio/vfio, Permission denied");
  EXPECT_FALSE(driver().ContainerOpen());
}

TEST_F(VfioDriverTest, IommuInfoFailureIsNotedButTheDeviceIsAdded) {
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  kernel.failIommuInfo = true;
  EXPECT_TRUE(Add(path));
  // The information failure is kept as the last error while the add still returns true.
  EXPECT_EQ(driver().m_lastError, "Failed to get IOMMU info");
}

TEST_F(VfioDriverTest, DeviceThatCannotBeOpenedFailsAndIsNotAdded) {
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  kernel.devices[path].failDeviceFd = true;
  // The fake's ENODEV appears in the error as "No such device".
  ExpectVevaError([&] { (void)driver().AddPciDevice(path); }, kVfioFile,
                  "Failed to get VFIO fd for PCI device 0000:03:00.0: No such device");
  EXPECT_EQ(driver().NumDevices(), 0u);
  // Only the container stays open; the group used to look for the device was closed.
  EXPECT_EQ(kernel.OpenDescriptors(), 1u);
}

TEST_F(VfioDriverTest, NoIommuModeNeedsTheOptInAndWarns) {
  SetNoIommuMode(true);
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  // With the kernel in no-IOMMU mode and no opt-in, the add is refused.
  EXPECT_FALSE(Add(path));
  EXPECT_THAT(driver().m_lastError, HasSubstr("no-IOMMU mode"));
  EXPECT_EQ(driver().NumDevices(), 0u);

  driver().AllowNoIommu(true);
  std::string out;
  ASSERT_TRUE(Add(path, &out)) << driver().m_lastError;
  // The fake drops the "noiommu-" prefix, so this path still opens group 17.
  EXPECT_EQ(kernel.opened.back(), root() + "/dev/vfio/noiommu-17");
  EXPECT_EQ(kernel.setIommuCalls, 0) << "no IOMMU type in no-IOMMU mode";
  EXPECT_THAT(out, HasSubstr("WARNING: VFIO device " + path + " is used in unsafe no-IOMMU mode"));
}

TEST_F(VfioDriverTest, NoIommuPermissionComesOnlyFromItsSettingAndIsAnnounced) {
  SetNoIommuMode(true);
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  // An empty value, "0" and "yes" all leave the permission off and print nothing; only "1" below
  // grants it and prints the warning.
  for (const char* value : {"", "0", "yes"}) {
    ::setenv(veva::VfioDriver::kAllowNoIommuVariable, value, 1);
    testing::internal::CaptureStdout();
    driver().ApplySettings();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
    EXPECT_FALSE(Add(path)) << value;
  }
  ::setenv(veva::VfioDriver::kAllowNoIommuVariable, "1", 1);
  testing::internal::CaptureStdout();
  driver().ApplySettings();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: VFIO_ALLOW_NOIOMMU=1: VFIO may use the kernel's unsafe no-IOMMU mode, in which cards reach "
            "all memory of the machine\n");
  std::string out;
  ASSERT_TRUE(Add(path, &out)) << driver().m_lastError;
  EXPECT_THAT(out, HasSubstr("WARNING: VFIO device " + path + " is used in unsafe no-IOMMU mode"));
}

TEST_F(VfioDriverTest, EachDeviceMapsInItsOwnWindowWhichIsNeverOverrun) {
  // Three devices in groups 17, 18 and 19 become devices 0, 1 and 2, in the order they are added.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Add(AddFakeDevice("0000:0" + std::to_string(i + 3) + ":00.0",
                                                             std::to_string(17 + i))));
  // The fake only records this address as vaddr and never touches the memory, so one byte serves
  // for mappings of any size.
  static char memory[1];
  testing::internal::CaptureStdout();
  // Device d's window starts at (4 + d) GiB, so device 2 starts at 6 GiB; each map takes the IOVA
  // after the previous one, 6 GiB + 2 MiB.
  EXPECT_EQ(driver().MapMemory(2, memory, 2 * kMiB), 6 * kGiB);
  EXPECT_EQ(driver().MapMemory(2, memory, 2 * kMiB), 6 * kGiB + 2 * kMiB);
  EXPECT_EQ(driver().MapMemory(0, memory, 2 * kMiB), 4 * kGiB);
  // What is left of device 0's window: 1 GiB - 2 MiB; one byte more is refused.
  EXPECT_EQ(driver().MapMemory(0, memory, kGiB - 2 * kMiB + 1), 0u);
  EXPECT_EQ(driver().MapMemory(0, memory, kGiB - 2 * kMiB), 4 * kGiB + 2 * kMiB);
  // Device 0's window is now exactly full, so even 4096 bytes gets 0 and the "window of device 0
  // is full" warning.
  EXPECT_EQ(driver().MapMemory(0, memory, 4096), 0u);
  // A kernel refusal answers 0 and leaves the next IOVA where it was.
  kernel.failMap = true;
  EXPECT_EQ(driver().MapMemory(1, memory, 2 * kMiB), 0u);
  kernel.failMap = false;
  // After the ENOSPC refusal, device 1 still gets the start of its window, 5 GiB.
  EXPECT_EQ(driver().MapMemory(1, memory, 2 * kMiB), 5 * kGiB);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("WARNING: VFIO memory map failed, IOVA window of device 0 is full\n"));
  EXPECT_THAT(out, HasSubstr("WARNING: VFIO memory map failed, No space left on device\n"));
  EXPECT_EQ(kernel.mappings.count(5 * kGiB), 1u);
  EXPECT_EQ(kernel.mappings.at(6 * kGiB).vaddr, reinterpret_cast<uint64_t>(memory));

  testing::internal::CaptureStdout();
  // Each unmap names an exact IOVA and size from above, as the fake requires; all five mappings
  // go, so TearDown finds none.
  for (const auto& [iova, unit, size] : std::vector<std::tuple<uint64_t, unsigned, uint64_t>>{
           {6 * kGiB, 2, 2 * kMiB}, {6 * kGiB + 2 * kMiB, 2, 2 * kMiB}, {4 * kGiB, 0, 2 * kMiB},
           {4 * kGiB + 2 * kMiB, 0, kGiB - 2 * kMiB}, {5 * kGiB, 1, 2 * kMiB}})
    driver().UnmapMemory(unit, iova, size);
  // Unmapping again finds no mapping, and the fake's EINVAL produces the only warning printed.
  driver().UnmapMemory(1, 5 * kGiB, 2 * kMiB);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: VFIO memory unmap failed, Invalid argument\n");
}

TEST_F(VfioDriverTest, BadDeviceNumbersFailNamingTheLastValidOne) {
  static char memory[1];
  // With no devices, the last valid number is 0 - 1 in unsigned 64-bit arithmetic, 2^64 - 1; with
  // two devices it is 1.
  ExpectVevaError([&] { (void)driver().MapMemory(0, memory, 4096); }, kVfioFile,
                  "Invalid device 0, max is 18446744073709551615");
  ASSERT_TRUE(Add(AddFakeDevice("0000:03:00.0", "17")));
  ASSERT_TRUE(Add(AddFakeDevice("0000:04:00.0", "18")));
  ExpectVevaError([&] { (void)driver().MapMemory(2, memory, 4096); }, kVfioFile, "Invalid device 2, max is 1");
  ExpectVevaError([&] { driver().UnmapMemory(5, 0, 4096); }, kVfioFile, "Invalid device 5, max is 1");
}

TEST_F(VfioDriverTest, ReadCapabilityByNameAndTheCapabilityWalk) {
  const std::string a = AddFakeDevice("0000:03:00.0", "17");
  const std::string b = AddFakeDevice("0000:04:00.0", "18");
  // Device b: a capability list without PCI Express that loops on itself.
  kernel.devices[b].config[0x51] = 0x50;
  ASSERT_TRUE(Add(a));
  ASSERT_TRUE(Add(b));
  uint32_t payload = 99;
  uint32_t request = 99;
  // Device a's Device Control 0x2850 gives payload (0x2850 >> 5) & 7 = 2 and read request (0x2850
  // >> 12) & 7 = 2.
  EXPECT_TRUE(driver().PciGetReadCapability("0000:03:00.0", payload, request));
  EXPECT_EQ(payload, 2u);
  EXPECT_EQ(request, 2u);

  payload = request = 99;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(driver().PciGetReadCapability("0000:04:00.0", payload, request));
  // The walk ends despite the loop, warns, and returns true with both outputs untouched.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: PCIe capabilities not found for device 0000:04:00.0\n");
  EXPECT_EQ(payload, 99u);
  EXPECT_EQ(request, 99u);

  // A name that no added device has gives false and is named in the error.
  EXPECT_FALSE(driver().PciGetReadCapability("0000:09:00.0", payload, request));
  EXPECT_EQ(driver().m_lastError, "No device 0000:09:00.0 found");
}

TEST_F(VfioDriverTest, DeviceThatDoesNotAnswerIsInABadState) {
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  // Vendor ID 0xFFFF is what a PCI device that does not answer reads as, so the add fails.
  kernel.devices[path].config[0] = kernel.devices[path].config[1] = 0xFF;
  ExpectVevaError([&] { (void)driver().AddPciDevice(path); }, kVfioFile,
                  "Unable to read PCI config space, device 0000:03:00.0 in bad state");
  EXPECT_EQ(driver().NumDevices(), 0u);
}

TEST_F(VfioDriverTest, DeviceWithoutInformationHasNoConfigurationRegion) {
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  kernel.devices[path].failDeviceInfo = true;
  std::string out;
  // The expected text ends with the failed check's condition and message: without device
  // information no region is listed, so the configuration region's index lies out of range.
  const std::string tail = "VFIO_PCI_CONFIG_REGION_INDEX < m_regions.size() -- PCI configuration information not available";
  out = ExpectVevaError([&] { (void)driver().AddPciDevice(path); }, kVfioFile, tail);
  // The information failure, EIO shown as "Input/output error", is the last line printed before
  // the error.
  EXPECT_THAT(out, testing::EndsWith("\nFailed to get VFIO device info: Input/output error\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("region")));
}

TEST_F(VfioDriverTest, CapabilityLookupAfterAConfigurationRead) {
  const std::string path = AddFakeDevice("0000:03:00.0", "17");
  testing::internal::CaptureStdout();
  // Builds a device directly from a group descriptor of the fake, with neither the driver nor a
  // container.
  veva::VfioDevice device(kernel, path, kernel.Open(root() + "/dev/vfio/17"));
  device.ReadPciConfig(false);
  (void)testing::internal::GetCapturedStdout();
  // PciFindCapability returns the configuration offset of the capability with that id, or -1 when
  // the walk from 0x34 does not meet it.
  EXPECT_EQ(device.PciFindCapability(0x10), 0x40);
  EXPECT_EQ(device.PciFindCapability(0x01), 0x50);
  EXPECT_EQ(device.PciFindCapability(0x05), -1);
  // These are the default 9 regions and 5 interrupts of FakeVfioDevice.
  EXPECT_EQ(device.regions().size(), 9u);
  EXPECT_EQ(device.irqs().size(), 5u);
}

}  // namespace
}  // namespace veva_test

/*
 * Checks the memory queries against FixtureRoots, which points /proc, /sys and /dev at files the
 * test writes, so each case writes a file and then calls the query. The cases cover page rounding,
 * huge page size and counts parsed from meminfo, the hugetlbfs mount read from mounts, the vfio
 * driver files, and virtual-to-physical translation through a written pagemap.
 */
#include "infra/linux/memory_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixture_roots.h"
#include "infra/util/vardex_exception.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(MemoryInfo, PageArithmetic) {
  // The expected values are built from sysconf's page size, so the cases hold for any page size.
  const int64_t page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(infra::GetKernelPageSize(), page);
  const uint64_t p = static_cast<uint64_t>(page);
  // Rounds up to the next page multiple: with a 4096-byte page, 4097 becomes 8192 and 12287
  // becomes 12288, while 0 stays 0.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, p}, {p, p}, {p + 1, 2 * p}, {3 * p - 1, 3 * p}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(infra::RoundupToKernelPageSize(static_cast<uint32_t>(in)), static_cast<uint32_t>(want)) << in;
    EXPECT_EQ(infra::RoundupToKernelPageSize(in), want) << in;
  }
  EXPECT_EQ(infra::RoundupToKernelPageSize(uint32_t{0xFFFFFFFF}), 0u);  // the 32-bit form wraps
  // The 64-bit overload has room for the carry, so 0xFFFFFFFF rounds up to 0x100000000.
  EXPECT_EQ(infra::RoundupToKernelPageSize(uint64_t{0xFFFFFFFF}), uint64_t{0x100000000});
}

TEST(MemoryInfo, HugePageSize) {
  FixtureRoots roots;
  EXPECT_EQ(infra::GetHugePageSize(), 0u);  // no meminfo
  struct Case {
    std::string meminfo;
    uint32_t want;
  };
  // The key matches in any case, and the unit scales the number: 2048 kB gives 2097152, 1 MB gives
  // 1048576 and b counts bytes. A missing number, unit or key gives 0.
  const Case cases[] = {
      {"MemTotal: 1 kB\nHugepagesize:       2048 kB\n", 2097152},
      {"HUGEPAGESIZE: 1 MB\n", 1048576},
      {"hugepagesize: 512 b\n", 512},
      {"Hugepagesize: kB\n", 0},
      {"Hugepagesize: 2048\n", 0},
      {"MemTotal: 1 kB\n", 0},
  };
  for (const Case& c : cases) {
    roots.Write("proc/meminfo", c.meminfo);
    EXPECT_EQ(infra::GetHugePageSize(), c.want) << c.meminfo;
  }
  roots.Write("proc/meminfo", "Hugepagesize:       1 GB\n");
  // The throwing case also prints its message to stdout, so stdout is captured to compare it with
  // what().
  CaptureStdout();
  try {
    (void)infra::GetHugePageSize();
    FAIL() << "no throw";
  } catch (const infra::InfraException& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Assertion failed in infra/linux/memory_info.cc line ", 0), 0u) << what;
    // GB is not an accepted unit, so the call throws, quoting the text after the colon.
    const std::string tail = " -- Huge page size not recognized in '       1 GB'";
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
    EXPECT_EQ(GetCapturedStdout(), "INFRA error: " + what + "\n");
  }
}

TEST(MemoryInfo, HugePageCounts) {
  FixtureRoots roots;
  uint32_t total = 7, free = 7;
  // With no meminfo the call returns false; the output arguments are not checked here.
  EXPECT_FALSE(infra::GetHugePageStatus(total, free));
  roots.Write("proc/meminfo", "MemTotal: 1 kB\nHugePages_Total:      10\nHugePages_Free:        4\n");
  EXPECT_TRUE(infra::GetHugePageStatus(total, free));
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(free, 4u);

  // Every line in the node file starts with its node, and lines for another node are skipped even
  // when they come first, so 99 is never taken.
  roots.Write("sys/devices/system/node/node0/meminfo",
              "Node 1 HugePages_Total: 99\nNode 0 MemTotal: 5 kB\nNode 0 HugePages_Total:     8\n"
              "Node 0 HugePages_Free:      3\n");
  EXPECT_TRUE(infra::GetHugePageStatusForNode(0, total, free));
  EXPECT_EQ(total, 8u);
  EXPECT_EQ(free, 3u);

  roots.Write("proc/meminfo", "HugePages_Total: 12\n");
  free = 55;
  // Node -1 reads the system-wide meminfo and fills total. Because this file has no HugePages_Free
  // line, free keeps 55 and the call returns false.
  EXPECT_FALSE(infra::GetHugePageStatusForNode(-1, total, free));
  EXPECT_EQ(total, 12u);
  EXPECT_EQ(free, 55u);
  EXPECT_FALSE(infra::GetHugePageStatusForNode(1, total, free));  // no file for node 1
}

TEST(MemoryInfo, HugePageMount) {
  FixtureRoots roots;
  std::string mount, options;
  EXPECT_FALSE(infra::GetHugePageRootInfo(mount, options));
  struct Case {
    std::string mounts;
    bool found;
    std::string mount;
    std::string options;
  };
  // The mount is the second field and the options the fourth of a hugetlbfs line, and a
  // three-field line gives empty options. An empty line before the hugetlbfs line makes the result
  // false, and short lines never match.
  const Case cases[] = {
      {"proc /proc proc rw 0 0\nhugetlbfs /dev/hugepages hugetlbfs rw,relatime,pagesize=2M 0 0\n", true,
       "/dev/hugepages", "rw,relatime,pagesize=2M"},
      {"none /mnt/huge hugetlbfs\n", true, "/mnt/huge", ""},
      {"proc /proc proc rw 0 0\n\nhugetlbfs /dev/hugepages hugetlbfs rw 0 0\n", false, "", ""},
      {"tmpfs /tmp tmpfs rw 0 0\nshort line\n", false, "", ""},
  };
  for (const Case& c : cases) {
    roots.Write("proc/mounts", c.mounts);
    EXPECT_EQ(infra::GetHugePageRootInfo(mount, options), c.found) << c.mounts;
    if (c.found) {
      EXPECT_EQ(mount, c.mount);
      EXPECT_EQ(options, c.options);
    }
  }
}

TEST(MemoryInfo, Vfio) {
  FixtureRoots roots;
  EXPECT_FALSE(infra::VfioDriverPresent());
  EXPECT_EQ(infra::VfioDriverVersion(), "");
  EXPECT_FALSE(infra::VfioDriverNoIommuMode());
  // Presence only needs the device node to exist; an empty file is enough.
  roots.Write("dev/vfio/vfio", "");
  EXPECT_TRUE(infra::VfioDriverPresent());
  roots.Write("sys/bus/pci/drivers/vfio-pci/module/version", "0.2 extra\n");
  // Only the first word of the version file is returned.
  EXPECT_EQ(infra::VfioDriverVersion(), "0.2");
  roots.Write("sys/bus/pci/drivers/vfio-pci/module/version", "");
  EXPECT_EQ(infra::VfioDriverVersion(), "");
  // The mode is on when the first non-blank character is Y in either case; an empty file reads as
  // off.
  const std::pair<std::string, bool> modes[] = {{"Y\n", true}, {"y", true}, {"  Y", true}, {"N\n", false}, {"", false}};
  for (const auto& [text, want] : modes) {
    roots.Write("sys/module/vfio/parameters/enable_unsafe_noiommu_mode", text);
    EXPECT_EQ(infra::VfioDriverNoIommuMode(), want) << text;
  }
}

TEST(MemoryInfo, AddressTranslationFromPageMap) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  {
    FixtureRoots roots;  // no pagemap at all
    infra::AddressTranslator none;
    // Without a pagemap file the translator answers 0 instead of failing.
    EXPECT_EQ(none.PhysAddrFor(reinterpret_cast<void*>(5 * page)), 0u);
  }
  FixtureRoots roots;
  // Entries for virtual pages 0..6: page 5 maps to frame 0x1234 (present bit
  // and soft-dirty bit set, which must be ignored), page 6 has no frame.
  std::string pagemap(7 * 8, '\0');
  const uint64_t entry5 = (uint64_t{1} << 63) | (uint64_t{1} << 55) | 0x1234;
  // Each pagemap entry is 8 bytes, indexed by virtual page number, so page 5's entry starts at
  // byte 40.
  std::memcpy(&pagemap[5 * 8], &entry5, 8);
  roots.Write("proc/self/pagemap", pagemap);
  infra::AddressTranslator translator;
  // The physical address is the frame number times the page size plus the offset in the page:
  // 0x1234 * page + 123.
  EXPECT_EQ(translator.PhysAddrFor(reinterpret_cast<void*>(5 * page + 123)), 0x1234 * page + 123);
  EXPECT_EQ(translator.PhysAddrFor(reinterpret_cast<void*>(6 * page)), 0u);
  EXPECT_EQ(translator.PhysAddrFor(reinterpret_cast<void*>(100 * page)), 0u);  // beyond the file
}

}  // namespace

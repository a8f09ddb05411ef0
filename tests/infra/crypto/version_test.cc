/*
 * Checks how the host version string joins a hardware release, read through a provider that can be
 * replaced, with the software version; with no provider, or for board type 8, the release part is
 * all zeros.
 */
#include "infra/crypto/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Packs 1, 2 and 3 into bits 24 and up, 12 to 23 and 0 to 11, which getHostVersion prints as
// 01.002.003; board type 8 reports 0.
uint32_t TestRelease(uint32_t boardType) { return boardType == 8 ? 0 : (1u << 24) | (2u << 12) | 3u; }

TEST(Version, HostVersionFromRelease) {
  const std::string sw = getSwOnlyVersion();
  EXPECT_TRUE(std::regex_match(sw, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << sw;
  EXPECT_EQ(std::string(getHostVersion(8)), "00.000.000." + sw);
  infra::SetHardwareReleaseProvider(&TestRelease);
  EXPECT_EQ(std::string(getHostVersion(1)), "01.002.003." + sw);
  EXPECT_EQ(std::string(getHostVersion(8)), "00.000.000." + sw);
  infra::SetHardwareReleaseProvider(nullptr);
  EXPECT_EQ(std::string(getHostVersion(1)), "00.000.000." + sw);
}

TEST(Version, InternalVersionIsARevision) {
  EXPECT_TRUE(std::regex_match(getInternalVersion(), std::regex("[0-9a-f]{40}"))) << getInternalVersion();
}

}  // namespace

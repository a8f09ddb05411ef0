/*
 * Table-driven tests of the hardware version texts for board types 0 to 10. Each getter returns a
 * text for the board type; board types past the table raise an error. getHostVersion joins the
 * hardware release with the software-only version. Returned pointers stay valid per thread, since
 * another thread's call does not overwrite them.
 */
#include "veva/core/veva_version.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/crypto/version.h"
#include "veva/veva_test_support.h"

namespace {

// One expected text per getter for a board type; the KPZ text is always "00000000", so it has no
// column.
struct Row {
  uint32_t type;
  const char* release;
  const char* base;
  const char* diag;
  const char* dna;
  const char* rna;
  const char* hmm;
  const char* zip;
  const char* host;  // hardware part of the program's version text
};

// Every board type of the table. The base word of type 5 has hexadecimal
// letters: upper case in that column.
const Row kRows[] = {
    {0, "01.003.044", "01003040", "00000000", "01003043", "01003043", "01003044", "01003044", "01.003.044"},
    {1, "00.000.000", "00000000", "00000000", "00000000", "00000000", "00000000", "00000000", "00.000.000"},
    {2, "00.000.000", "00000000", "00000000", "00000000", "00000000", "00000000", "00000000", "00.000.000"},
    {3, "01.011.608", "01011300", "00000000", "01011608", "01011608", "01011600", "00000000", "01.011.608"},
    {4, "05.021.624", "04261818", "00000000", "05021624", "05021624", "05021620", "05021620", "05.021.624"},
    {5, "06.011.253", "0133C971", "06011253", "06011253", "06011253", "06011253", "06011253", "06.011.253"},
    {6, "07.021.624", "18101306", "07021620", "07021624", "07021624", "07021620", "07021620", "07.021.624"},
    {7, "00.000.000", "00000000", "00000000", "00000000", "00000000", "00000000", "00000000", "00.000.000"},
    {8, "00.000.000", "00000000", "00000000", "00000000", "00000000", "00000000", "00000000", "00.000.000"},
    {9, "09.021.624", "00020001", "09021620", "09021624", "09021624", "09021620", "09021620", "09.021.624"},
    {10, "10.021.624", "21062215", "10021620", "10021624", "10021624", "10021620", "10021620", "10.021.624"},
};

TEST(HardwareVersionTable, TextsOfEveryBoardType) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.type);
    EXPECT_STREQ(getHardwareVersion(r.type), r.release);
    EXPECT_STREQ(getHardwareBaseVersion(r.type), r.base);
    EXPECT_STREQ(getHardwareDiagVersion(r.type), r.diag);
    EXPECT_STREQ(getHardwareDnaMapperVersion(r.type), r.dna);
    EXPECT_STREQ(getHardwareRnaMapperVersion(r.type), r.rna);
    EXPECT_STREQ(getHardwareHmmVersion(r.type), r.hmm);
    EXPECT_STREQ(getHardwareZipVersion(r.type), r.zip);
    EXPECT_STREQ(getHardwareKpzVersion(r.type), "00000000");
    // The host version is the hardware release text, a dot, then the software-only version.
    EXPECT_EQ(std::string(getHostVersion(static_cast<int>(r.type))), std::string(r.host) + "." + getSwOnlyVersion());
  }
  // The release word holds the release text's digits as hexadecimal: 01.011.608 reads as
  // 0x01011608. Types whose text is all zeros give 0.
  EXPECT_EQ(getHardwareRelease(3), 0x01011608u);
  EXPECT_EQ(getHardwareRelease(8), 0u);
}

// Each getter must fail on type 11, one past the table, and name its own position in veva_version.
// The release getter fails the same way on the largest uint32_t.
TEST(HardwareVersionTable, BoardTypesPastTheTableFail) {
  using Fn = const char* (*)(uint32_t);
  const struct {
    Fn fn;
    int line;
  } cases[] = {
      {getHardwareVersion, 68},          {getHardwareBaseVersion, 77},      {getHardwareDiagVersion, 86},
      {getHardwareDnaMapperVersion, 95}, {getHardwareRnaMapperVersion, 104}, {getHardwareHmmVersion, 113},
      {getHardwareZipVersion, 122},      {getHardwareKpzVersion, 131},
  };
  for (const auto& c : cases) {
    veva_test::ExpectVevaError([&] { (void)c.fn(11); }, "src/host/veva/veva_version",
                               " line " + std::to_string(c.line) + " -- Invalid board type 11");
  }
  veva_test::ExpectVevaError([] { (void)getHardwareRelease(0xFFFFFFFFu); }, "src/host/veva/veva_version",
                             " line 61 -- Invalid board type 4294967295");
}

TEST(HardwareVersionTable, EachThreadKeepsItsOwnText) {
  // The pointer is taken before another thread asks for type 9, and must still read type 3's text
  // afterwards.
  const char* mine = getHardwareVersion(3);
  std::thread other([] { EXPECT_STREQ(getHardwareVersion(9), "09.021.624"); });
  other.join();
  EXPECT_STREQ(mine, "01.011.608");
}

}  // namespace

/*
 * Checks the AFU and image tables and the board-memory layout built from them. It covers name,
 * flag and location lookups with their ID range checks, and the engine-type to AFU mapping for
 * each board type. It covers registering and removing custom AFUs and images, and the mask and
 * PR-flag texts. It also checks how region offsets and sizes follow the card size and the per-AFU
 * sizes set through VEVA_SetBoardMemorySizeForAfu. Library failures are matched through
 * ExpectVevaError against the interface file name and the text of the failed check.
 */
#include "veva/core/veva_afu.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/veva_test_support.h"

namespace {

using veva_test::ExpectVevaError;
using veva_test::FakeBoard;
using veva_test::kIntfFile;

// One GiB in bytes. The region sizes below are sums of GiB fractions, for example 21 GiB + 3/4 GiB
// for the HMM bulk.
constexpr uint64_t kGiB = 1ull << 30;

// Adds nothing of its own, so every test here gets only HardwareLayerTest's set-up and tear-down.
class AfuTablesTest : public veva_test::HardwareLayerTest {};

TEST_F(AfuTablesTest, NamesAndTheirIdChecks) {
  // AFU -1 is answered with "?" instead of failing, while -2 and 32 fail the range check below.
  // IDs 16 to 31 with no fixed name read as "afu<N>".
  EXPECT_STREQ(veva::VEVA_GetAfuName(-1), "?");
  EXPECT_STREQ(veva::VEVA_GetAfuName(0), "DNA mapper");
  EXPECT_STREQ(veva::VEVA_GetAfuName(15), "DeepKPZ");
  EXPECT_STREQ(veva::VEVA_GetAfuName(16), "afu16");
  EXPECT_STREQ(veva::VEVA_GetAfuName(31), "afu31");
  EXPECT_STREQ(veva::VEVA_GetImageName(4), "ZIP/UNZIP");
  EXPECT_STREQ(veva::VEVA_GetImageName(14), "hdkimage3");
  // Image 14 is inside the table but has an empty location string. Image 15 is already past the
  // table.
  EXPECT_STREQ(veva::VEVA_GetImageLocation(14), "");
  const std::string afuCheck = " -- (afuid >= 0) and (afuid < veva::AFUS_COUNT_MAX) -- ";
  const std::string imageCheck = " -- (imageid >= 0) and (imageid < veva::IMAGES_COUNT_MAX) -- ";
  ExpectVevaError([] { (void)veva::VEVA_GetAfuName(32); }, kIntfFile, afuCheck);
  ExpectVevaError([] { (void)veva::VEVA_GetAfuName(-2); }, kIntfFile, afuCheck);
  ExpectVevaError([] { (void)veva::VEVA_GetAfuHwFlags(-1); }, kIntfFile, afuCheck);
  ExpectVevaError([] { (void)veva::VEVA_GetImageName(15); }, kIntfFile, imageCheck);
  ExpectVevaError([] { (void)veva::VEVA_GetImageLocation(-1); }, kIntfFile, imageCheck);
}

TEST_F(AfuTablesTest, EngineTypesToAfus) {
  const struct {
    unsigned engine;
    unsigned board;
    int afu;
  } cases[] = {
      {0, 3, 1}, {0, 4, 1}, {0, 0, 0}, {0, 9, 0}, {2, 3, -1}, {12, 0, 7}, {1, 0, 2},
      {7, 9, 15}, {10, 3, 6}, {31, 3, -1}, {32, 3, -1}, {1000, 0, -1},
  };
  // Each case gives an engine type, a board type and the expected AFU, where -1 means no AFU.
  // Engine 0 gives AFU 1 on boards 3 and 4 but AFU 0 on boards 0 and 9, so the board type takes
  // part in the lookup. Engine types 31, 32 and 1000 give -1 instead of raising an error.
  for (const auto& c : cases) EXPECT_EQ(veva::ENGINE2AFUID(c.engine, c.board), c.afu) << c.engine << "/" << c.board;
}

TEST_F(AfuTablesTest, CustomAfuRegistrationAndRemoval) {
  static const char kName[] = "custom";
  // Registers AFU 25 under engine type 20 with 64-bit flags. The flags come back with their upper
  // 32 bits intact, and engine type 20 maps to 25 on both board types 0 and 3.
  EXPECT_TRUE(veva::VEVA_RegisterAfu(25, kName, 20, 0x100000002ull));
  EXPECT_STREQ(veva::VEVA_GetAfuName(25), "custom");
  EXPECT_EQ(veva::VEVA_GetAfuHwFlags(25), 0x100000002ull);
  EXPECT_EQ(veva::ENGINE2AFUID(20, 0), 25);
  EXPECT_EQ(veva::ENGINE2AFUID(20, 3), 25);

  // Unregistering leaves no engine type pointing at the removed AFU, and
  // touches no entry it was not registered under.
  EXPECT_TRUE(veva::VEVA_RegisterAfu(25, nullptr, 0, 0));
  // After unregistering, the name reads as an empty string, not the "afu25" default.
  EXPECT_STREQ(veva::VEVA_GetAfuName(25), "");
  EXPECT_EQ(veva::VEVA_GetAfuHwFlags(25), 0u);
  EXPECT_EQ(veva::ENGINE2AFUID(20, 0), -1);
  EXPECT_EQ(veva::ENGINE2AFUID(25, 3), -1);
  // Engine 0 on board type 3 still maps to its built-in AFU 1.
  EXPECT_EQ(veva::ENGINE2AFUID(0, 3), 1);
}

TEST_F(AfuTablesTest, UnregisteringGivesEngineTypesTheirPreviousAfuBack) {
  static const char kFirst[] = "first";
  static const char kSecond[] = "second";
  // Engine type 3 starts at the HMM engine (AFU 4).
  struct Step {
    int afu;
    const char* name;  // nullptr: unregister
    int expected;      // ENGINE2AFUID(3, 0) afterwards
  };
  // Each scenario runs register and unregister steps on engine type 3. Unregistering hands the
  // type to the newest AFU still registered, or back to AFU 4 when none is left. Registering AFU
  // 25 twice does not stack: a single unregister already returns to 4. In the last scenario,
  // removing the older AFU 25 leaves 26 holding the type.
  const std::vector<std::vector<Step>> scenarios = {
      {{25, kFirst, 25}, {25, nullptr, 4}},
      {{25, kFirst, 25}, {25, kFirst, 25}, {25, nullptr, 4}},
      {{25, kFirst, 25}, {26, kSecond, 26}, {26, nullptr, 25}, {25, nullptr, 4}},
      {{25, kFirst, 25}, {26, kSecond, 26}, {25, nullptr, 26}, {26, nullptr, 4}},
  };
  for (size_t n = 0; n < scenarios.size(); ++n) {
    // Each scenario starts from the default tables. Otherwise a registration left over from the
    // previous scenario would change what engine type 3 falls back to.
    veva::ResetAfuTablesForTesting();
    for (const Step& step : scenarios[n]) {
      EXPECT_TRUE(veva::VEVA_RegisterAfu(step.afu, step.name, 3, 0));
      EXPECT_EQ(veva::ENGINE2AFUID(3, 0), step.expected) << "scenario " << n;
    }
    // Engine 0 on board type 0 keeps AFU 0 through all steps.
    EXPECT_EQ(veva::ENGINE2AFUID(0, 0), 0) << "other engine types stay";
  }
}

TEST_F(AfuTablesTest, RegistrationsOutsideTheTablesAreRefused) {
  static const char kName[] = "custom";
  // Custom AFUs must lie in 24..31, so 5 and 23 are too low and 32 and -1 are out of range. The
  // refusal is a printed line plus a false return, not an error. The flags are printed as their
  // high and low 32-bit halves joined by an underscore.
  for (const int id : {5, 23, 32, -1}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veva::VEVA_RegisterAfu(id, kName, 20, 0x100000002ull));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AFU registration [" + std::to_string(id) + ", 0x1_00000002] failed, need AFU ID between 24 and 31\n");
  }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(veva::VEVA_RegisterAfu(5, kName, 1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AFU registration [5, 0x0_00000000] failed, need AFU ID between 24 and 31\n");
  // The refused attempt leaves built-in AFU 5 with its own name.
  EXPECT_STREQ(veva::VEVA_GetAfuName(5), "unzip");

  // A valid AFU ID with an engine type above 31 raises an error instead of being refused quietly.
  // AFU 26 then keeps its default name.
  ExpectVevaError([] { (void)veva::VEVA_RegisterAfu(26, kName, 32, 0); }, kIntfFile,
                  " -- Invalid engine type 32 for AFU 26 (max is 31)");
  EXPECT_STREQ(veva::VEVA_GetAfuName(26), "afu26");

  // Image IDs out of range raise an error, unlike AFU IDs out of range, which only print a line
  // and return false.
  ExpectVevaError([] { (void)veva::VEVA_RegisterBitstream(15, kName, "/x"); }, kIntfFile,
                  " -- (imageid >= 0) and (imageid < veva::IMAGES_COUNT_MAX) -- ");
  ExpectVevaError([] { (void)veva::VEVA_RegisterBitstream(-1, kName, "/x"); }, kIntfFile,
                  " -- (imageid >= 0) and (imageid < veva::IMAGES_COUNT_MAX) -- ");
}

TEST_F(AfuTablesTest, ImageRegistration) {
  static const char kName[] = "mine";
  static const char kWhere[] = "/images/mine";
  EXPECT_TRUE(veva::VEVA_RegisterBitstream(12, kName, kWhere));
  EXPECT_STREQ(veva::VEVA_GetImageName(12), "mine");
  EXPECT_STREQ(veva::VEVA_GetImageLocation(12), "/images/mine");
  // Unregistering an image leaves a null name, while an unregistered AFU reads as "". The location
  // becomes an empty string.
  EXPECT_TRUE(veva::VEVA_RegisterBitstream(12, nullptr, kWhere));
  EXPECT_EQ(veva::VEVA_GetImageName(12), nullptr);
  EXPECT_STREQ(veva::VEVA_GetImageLocation(12), "");
}

TEST_F(AfuTablesTest, MaskAndFlagTexts) {
  const struct {
    unsigned mask;
    bool all;
    std::string text;
  } masks[] = {
      {0x60f, false, "DNA mapper,RNA mapper"},
      {0x60f, true, "DNA mapper,RNA mapper,VBAM loopback,Simple loopback,DNA config,RNA config"},
      {0, true, ""},
      {0x80000100u, false, "memory,afu31"},
  };
  // Bit n of the mask names AFU n, for example bit 8 gives "memory" and bit 31 gives "afu31". Mask
  // 0x60f has six bits set. With all false only "DNA mapper,RNA mapper" is listed, and with all
  // true all six names are listed.
  for (const auto& m : masks) EXPECT_EQ(veva::VEVA_AfuMaskToString(m.mask, m.all), m.text) << m.mask;
  const struct {
    unsigned flags;
    std::string text;
  } flags[] = {
      {0, "none"}, {0x5, "force,reload"}, {0xF, "force,nocheck,reload,retention"},
      {0x13, "force,nocheck,16?"}, {0x20, "32?"},
  };
  // Bits 1, 2, 4 and 8 are named force, nocheck, reload and retention, and zero gives "none". Any
  // other bit is printed as its decimal value plus "?". For example 0x13 = 1+2+16 gives
  // "force,nocheck,16?".
  for (const auto& f : flags) EXPECT_EQ(veva::VEVA_PrFlagsToString(f.flags), f.text) << f.flags;
}

// Expected region of one AFU on the card: the byte offset and size that the memory query should
// report.
struct Region {
  int afu;
  uint64_t offset;
  uint64_t size;
};

void ExpectLayout(FakeBoard& board, const std::vector<Region>& regions) {
  for (const Region& r : regions) {
    // Starting at 1 makes a query that returns true without writing its outputs fail the checks
    // below.
    uint64_t offset = 1, size = 1;
    EXPECT_TRUE(veva::VEVA_GetBoardMemoryForAfu(&board, r.afu, offset, size)) << r.afu;
    EXPECT_EQ(offset, r.offset) << r.afu;
    EXPECT_EQ(size, r.size) << r.afu;
  }
}

// The reference region (AFUs 0 and 1) is always 32 GiB at offset 0. The shared span is 21.75 +
// 5.75 + 4.5 = 32 GiB. It starts at 32 GiB on the 64 GiB card and at 0 on the 32 GiB card, and
// DeepKPZ ends at the card's last byte in both cases.
TEST_F(AfuTablesTest, CardMemoryLayoutFollowsTheCardSize) {
  FakeBoard big(3, 0, 64 * kGiB), small(3, 1, 32 * kGiB);
  // 64 GiB: the reference first, the shared span after it.
  ExpectLayout(big, {{0, 0, 32 * kGiB},
                     {1, 0, 32 * kGiB},
                     {4, 32 * kGiB, 21 * kGiB + 3 * kGiB / 4},
                     {13, 53 * kGiB + 3 * kGiB / 4, 5 * kGiB + 3 * kGiB / 4},
                     {15, 59 * kGiB + kGiB / 2, 4 * kGiB + kGiB / 2}});
  // Below 64 GiB the span lies over the reference.
  ExpectLayout(small, {{0, 0, 32 * kGiB},
                       {4, 0, 21 * kGiB + 3 * kGiB / 4},
                       {13, 21 * kGiB + 3 * kGiB / 4, 5 * kGiB + 3 * kGiB / 4},
                       {15, 27 * kGiB + kGiB / 2, 4 * kGiB + kGiB / 2}});
  uint64_t offset = 7, size = 7;
  // AFU 2 has no region. The query returns false and sets both outputs to zero instead of leaving
  // 7.
  EXPECT_FALSE(veva::VEVA_GetBoardMemoryForAfu(&big, 2, offset, size));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 0u);
  // Addresses below 32 GiB lie in the reference region, and from 32 GiB on they do not.
  EXPECT_TRUE(veva::VEVA_OverlapsReferenceBoardMemory(&big, 0));
  EXPECT_TRUE(veva::VEVA_OverlapsReferenceBoardMemory(&big, 32 * kGiB - 1));
  EXPECT_FALSE(veva::VEVA_OverlapsReferenceBoardMemory(&big, 32 * kGiB));
}

TEST_F(AfuTablesTest, RegionSizesAndTheirMinimums) {
  // A size of 1 byte is accepted and reported as 256 bytes, so sizes are rounded up to a multiple
  // of 256. The graph's minimum, 6174015488, is exactly its 5.75 GiB default.
  EXPECT_TRUE(veva::VEVA_SetBoardMemorySizeForAfu(13, 1));
  FakeBoard board(3, 0, 64 * kGiB);
  uint64_t offset = 0, size = 0;
  // A graph region of 256 bytes is below its minimum.
  ExpectVevaError([&] { (void)veva::VEVA_GetBoardMemoryForAfu(&board, 13, offset, size); }, kIntfFile,
                  " -- Board memory allocation of 256 bytes for graph is below minimum required of 6174015488");
  EXPECT_TRUE(veva::VEVA_SetBoardMemorySizeForAfu(4, 1));    // accepted, stores nothing
  // AFU 2 has no region, so its size cannot be set.
  EXPECT_FALSE(veva::VEVA_SetBoardMemorySizeForAfu(2, 1));

  // A 12 GiB graph leaves the HMM bulk 15.5 GiB, below its 16 GiB floor.
  EXPECT_TRUE(veva::VEVA_SetBoardMemorySizeForAfu(13, 12 * kGiB));
  ExpectVevaError([&] { (void)veva::VEVA_GetBoardMemoryForAfu(&board, 4, offset, size); }, kIntfFile,
                  " -- Board memory allocation of 16642998272 bytes for HMM is below minimum required of 17179869184");
  // The graph itself is still handed out at its 12 GiB.
  EXPECT_TRUE(veva::VEVA_GetBoardMemoryForAfu(&board, 13, offset, size));
  EXPECT_EQ(size, 12 * kGiB);

  // Regions that no longer fit the shared span are refused, not wrapped.
  EXPECT_TRUE(veva::VEVA_SetBoardMemorySizeForAfu(13, 30 * kGiB));
  // The sum is 30 + 4.5 = 34.5 GiB = 37044092928 bytes, above the 32 GiB span. Each of the three
  // shared regions is refused with the same text.
  for (const int afu : {4, 13, 15}) {
    ExpectVevaError([&] { (void)veva::VEVA_GetBoardMemoryForAfu(&board, afu, offset, size); }, kIntfFile,
                    " -- Board memory allocation of 37044092928 bytes for graph and DeepKPZ exceeds the shared "
                    "region of 34359738368 bytes");
  }
  // The reference region does not depend on the shared sizes and still resolves.
  EXPECT_TRUE(veva::VEVA_GetBoardMemoryForAfu(&board, 0, offset, size));

  // A smaller reference fails its own query and the overlap test.
  EXPECT_TRUE(veva::VEVA_SetBoardMemorySizeForAfu(1, 16 * kGiB + 1));
  // 16 GiB + 1 byte is rounded up to 16 GiB + 256 = 17179869440, which is below the reference
  // minimum of 32 GiB. The overlap test raises the same error because it needs the reference size.
  ExpectVevaError([&] { (void)veva::VEVA_OverlapsReferenceBoardMemory(&board, 0); }, kIntfFile,
                  " -- Board memory allocation of 17179869440 bytes for DNA mapper is below minimum required of "
                  "34359738368");
}

TEST_F(AfuTablesTest, PrintedLayout) {
  FakeBoard board(3, 0, 64 * kGiB);
  testing::internal::CaptureStdout();
  veva::VEVA_PrintBoardMemoryInfo(&board);
  // Addresses print as the high 32 bits, an underscore and the low 32 bits in hex, with ends
  // inclusive. For example, the reference ends at 32 GiB - 1 = 7_ffffffff.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Board memory mapping:\n"
            "  reference: 0_00000000 to 7_ffffffff\n"
            "  HMM bulk : 8_00000000 to d_6fffffff\n"
            "  GRAPH    : d_70000000 to e_dfffffff\n"
            "  DeepKPZ  : e_e0000000 to f_ffffffff\n");
  ExpectVevaError([] { veva::VEVA_PrintBoardMemoryInfo(nullptr); }, kIntfFile, " -- No board selected");
}

}  // namespace
